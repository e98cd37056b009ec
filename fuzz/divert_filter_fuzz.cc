// Fuzzes the diversion filter compiler with arbitrary text, evaluates every
// filter that compiles on a few fixed packets, and checks the compiled
// program's promises: the entry is the first test, every jump goes forward,
// and the loopback/direction answers hold on those packets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/divert/filter.h"

namespace {

// IPv4 TCP SYN 192.168.1.10:50000 -> 93.184.216.34:443, then IPv4 UDP
// 192.168.1.10:5353 -> 8.8.8.8:53 with a short DNS query, then an IPv6
// ICMPv6 echo request ::1 -> ::1. Checksums do not matter here.
std::vector<std::vector<std::uint8_t>> fixedPackets() {
  return {
      {0x45, 0x00, 0x00, 0x28, 0x12, 0x34, 0x40, 0x00, 0x40, 0x06, 0x00, 0x00, 0xc0, 0xa8,
       0x01, 0x0a, 0x5d, 0xb8, 0xd8, 0x22, 0xc3, 0x50, 0x01, 0xbb, 0x00, 0x00, 0x03, 0xe8,
       0x00, 0x00, 0x00, 0x00, 0x50, 0x02, 0xff, 0xff, 0x00, 0x00, 0x00, 0x00},
      {0x45, 0x00, 0x00, 0x2d, 0x00, 0x01, 0x00, 0x00, 0x40, 0x11, 0x00, 0x00, 0xc0, 0xa8,
       0x01, 0x0a, 0x08, 0x08, 0x08, 0x08, 0x14, 0xe9, 0x00, 0x35, 0x00, 0x19, 0x00, 0x00,
       0x00, 0x07, 0x01, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
       0x01, 0x00, 0x01},
      {0x60, 0x00, 0x00, 0x00, 0x00, 0x08, 0x3a, 0x40, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
       0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0x80, 0x00, 0x00, 0x00, 0x00,
       0x01, 0x00, 0x01},
  };
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static std::vector<std::vector<std::uint8_t>> packets = fixedPackets();
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  divert::FilterError error;
  const auto filter = divert::Filter::compile(text, &error);
  if (!filter) {
    if (error.message.empty() || error.position > size) std::abort();
    return 0;
  }
  const auto tests = filter->tests();
  if (!tests.empty() && filter->entry() != 0) std::abort();
  for (std::size_t i = 0; i < tests.size(); ++i) {
    for (int target : {tests[i].onTrue, tests[i].onFalse}) {
      if (target < 0 ? (target != divert::FilterTest::kAccept && target != divert::FilterTest::kReject)
                     : (target <= static_cast<int>(i) || target >= static_cast<int>(tests.size()))) {
        std::abort();
      }
    }
  }
  for (auto& packet : packets) {
    for (int flags = 0; flags < 4; ++flags) {
      divert::Address address{};
      address.Direction = flags & 1;
      address.Loopback = (flags >> 1) & 1;
      const bool match = filter->evaluate(packet.data(), packet.size(), address);
      if (match && address.Loopback && filter->excludesLoopback()) std::abort();
      if (match && address.Direction == divert::kDirectionInbound && filter->matchesOnlyOutbound()) std::abort();
      if (match && address.Direction == divert::kDirectionOutbound && filter->matchesOnlyInbound()) std::abort();
    }
  }
  return 0;
}
