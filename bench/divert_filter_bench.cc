// Per-packet costs of the diversion layer's user-mode helpers: the session's
// capture filter on a parsed packet, parsing plus filtering, and the
// checksum helper on a full-size TCP segment.
#include <arpa/inet.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "platform/divert/filter.h"
#include "platform/divert/packet_helpers.h"

namespace {

constexpr const char* kSessionFilter =
    "!loopback and ((outbound and ip.DstAddr!=203.0.113.5 and ip.SrcAddr==192.168.1.10) or "
    "(inbound and ip.DstAddr==192.168.1.10 and ip.SrcAddr!=203.0.113.5))";

// An IPv4 TCP packet of `total` bytes, ACK set, checksums computed.
std::vector<std::uint8_t> tcpPacket(const char* src, const char* dst, std::size_t total) {
  // Every byte starts as 0x5A so the TCP payload is non-zero; the IPv4 and TCP headers are then
  // written over the first 40 bytes.
  std::vector<std::uint8_t> b(total, 0x5A);
  // Version 4 with a 5-word (20-byte) header, so the TCP header starts at byte 20.
  b[0] = 0x45;
  b[1] = 0;
  const std::uint16_t len = htons(static_cast<std::uint16_t>(total));
  std::memcpy(&b[2], &len, 2);
  // Identification and flags/fragment offset are zero, so the packet is one unfragmented datagram.
  b[4] = b[5] = b[6] = b[7] = 0;
  b[8] = 64;
  b[9] = 6;
  inet_pton(AF_INET, src, &b[12]);
  inet_pton(AF_INET, dst, &b[16]);
  // Ports 50000 to 443, sequence 1000, ack 1, a 5-word header with only ACK set, window 0xFFFF;
  // the checksum and urgent bytes stay zero until calcChecksums fills them in.
  const std::uint8_t tcp[20] = {0xC3, 0x50, 0x01, 0xBB, 0, 0, 0x03, 0xE8, 0, 0, 0, 1, 0x50, 0x10, 0xFF, 0xFF};
  std::memcpy(&b[20], tcp, sizeof tcp);
  (void)divert::calcChecksums(b.data(), b.size(), nullptr, 0);
  return b;
}

void BM_SessionFilterParsedPacket(benchmark::State& state) {
  // The filter is compiled and the packet parsed once, outside the loop, so the timing covers
  // evaluate() alone.
  const auto filter = divert::Filter::compile(kSessionFilter);
  // Arg 0: a packet the filter takes; arg 1: one it leaves alone (the node).
  auto packet = tcpPacket("192.168.1.10", state.range(0) == 0 ? "93.184.216.34" : "203.0.113.5", 60);
  divert::ParsedPacket parsed;
  if (!filter || !divert::parsePacket(packet.data(), packet.size(), parsed)) {
    state.SkipWithError("setup failed");
    return;
  }
  divert::Address address{};
  for (auto _ : state) {
    benchmark::DoNotOptimize(filter->evaluate(parsed, address));
  }
}
BENCHMARK(BM_SessionFilterParsedPacket)->Arg(0)->Arg(1);

void BM_ParseAndSessionFilter(benchmark::State& state) {
  const auto filter = divert::Filter::compile(kSessionFilter);
  auto packet = tcpPacket("192.168.1.10", "93.184.216.34", 60);
  divert::Address address{};
  for (auto _ : state) {
    // A fresh ParsedPacket each pass, so every iteration pays for a full parse.
    divert::ParsedPacket parsed;
    benchmark::DoNotOptimize(divert::parsePacket(packet.data(), packet.size(), parsed));
    benchmark::DoNotOptimize(filter->evaluate(parsed, address));
  }
}
BENCHMARK(BM_ParseAndSessionFilter);

void BM_CompileSessionFilter(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(divert::Filter::compile(kSessionFilter));
  }
}
BENCHMARK(BM_CompileSessionFilter);

void BM_CalcChecksumsTcp1400(benchmark::State& state) {
  auto packet = tcpPacket("192.168.1.10", "93.184.216.34", 1400);
  for (auto _ : state) {
    benchmark::DoNotOptimize(divert::calcChecksums(packet.data(), packet.size(), nullptr, 0));
    // Keeps the checksum stores into the packet from being treated as dead between iterations.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * 1400);
}
BENCHMARK(BM_CalcChecksumsTcp1400);

}  // namespace
