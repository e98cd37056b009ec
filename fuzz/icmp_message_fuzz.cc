// ICMP messages as a raw socket (with IP header) and as the datagram kind
// (without) receive them: short and truncated packets, bad header lengths,
// errors quoting cut headers, foreign ids. Nothing may read out of bounds;
// what parses must be consistent with the bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "platform/icmp_socket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);
  for (const bool with_ip_header : {true, false}) {
    const auto message = platform::parseIcmpMessage(bytes, with_ip_header);
    if (!message) continue;
    // A reply needs at least the 8-byte ICMP header; an error also a quoted
    // 20-byte IP header and 8 bytes of the quoted echo.
    const std::size_t least = (with_ip_header ? 20 : 0) + 8 +
                              (message->kind == platform::IcmpMessage::Kind::kError ? 28 : 0);
    if (size < least) std::abort();
    (void)platform::ipStatusOf(message->type, message->code);
  }
  return 0;
}
