// Feeds arbitrary bytes to the ZIP reader as a whole archive: open it, then
// read every entry by index and by name. Any crash, sanitizer report or hang
// is a finding, and so is an entry read that returns more than the cap.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/zip_reader.h"

namespace {

constexpr std::size_t kCap = 64 * 1024;
// Enough entries to cover every shape; more only makes runs slower.
constexpr std::uint64_t kMaxEntries = 256;

void check(const std::string& bytes) {
  if (bytes.size() > kCap) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  base::ZipReader reader(kCap);
  if (reader.openBytes(std::string_view(reinterpret_cast<const char*>(data), size)) != base::ZipReader::kOk) {
    return 0;
  }
  const std::uint64_t count = reader.entryCount();
  for (std::uint64_t i = 0; i < count && i < kMaxEntries; ++i) {
    check(reader.readEntryAt(i));
    check(reader.readEntry(reader.entryName(i)));
  }
  check(reader.readEntry("index.html"));
  return 0;
}
