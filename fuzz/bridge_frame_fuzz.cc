// Feeds arbitrary bytes to the bridge's frame decoder, as a web process
// could send them, frame after frame. Every frame that decodes must encode
// back to exactly the bytes it came from (the encoding is canonical). Any
// crash, sanitizer report or mismatch is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "webengine/bridge/frame.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t offset = 0;
  while (offset < size) {
    bridge::Frame frame;
    std::size_t used = 0;
    const auto result = bridge::decodeFrame({data + offset, size - offset}, frame, used);
    if (result != bridge::DecodeResult::kFrame) break;
    if (used < bridge::kHeaderBytes || used > size - offset) std::abort();
    std::string again;
    if (!bridge::encodeFrame(frame, again)) std::abort();
    if (again.size() != used || std::memcmp(again.data(), data + offset, used) != 0) std::abort();
    offset += used;
  }
  return 0;
}
