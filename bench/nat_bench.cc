// Source translation per packet: the lookup of an existing flow plus the
// in-place rewrite, as the framework does for every packet that leaves
// through a remote tunnel (checksums recomputed separately).
//
// The translation of a known flow must not allocate: this program replaces
// the global operator new/delete with counting ones, and the benchmarks of
// known flows fail (SkipWithError) when anything was allocated inside their
// timed loop.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "engine/packet/ip_packet.h"
#include "engine/packet/nat_map.h"

namespace {

std::atomic<std::uint64_t> gAllocations{0};

void* countedAllocate(std::size_t size) noexcept {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(size == 0 ? 1 : size);
}

void* countedAllocateAligned(std::size_t size, std::align_val_t alignment) noexcept {
  gAllocations.fetch_add(1, std::memory_order_relaxed);
  const auto align = static_cast<std::size_t>(alignment);
  // aligned_alloc wants a size that is a multiple of the alignment.
  return std::aligned_alloc(align, (size + align - 1) / align * align);
}

}  // namespace

void* operator new(std::size_t size) {
  if (void* p = countedAllocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size) {
  if (void* p = countedAllocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return countedAllocate(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return countedAllocate(size); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  if (void* p = countedAllocateAligned(size, alignment)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  if (void* p = countedAllocateAligned(size, alignment)) return p;
  throw std::bad_alloc();
}
// These deletes pair with the news above, which allocate with malloc; GCC
// cannot see that once it inlines the replacement new into its callers.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
#pragma GCC diagnostic pop

namespace {

// Fails the benchmark when its timed loop allocated.
void requireNoAllocation(benchmark::State& state, std::uint64_t before) {
  const std::uint64_t allocated = gAllocations.load(std::memory_order_relaxed) - before;
  state.counters["allocs"] = static_cast<double>(allocated);
  if (allocated != 0) {
    state.SkipWithError(("allocated " + std::to_string(allocated) + " times in the timed loop").c_str());
  }
}

// A 60-byte IPv4/TCP packet from src:sport to dst:443.
void buildTcp(tunnel::ip_packet& packet, std::uint32_t src, std::uint16_t sport,
              std::uint32_t dst = inet_addr("1.2.3.4")) {
  std::uint8_t bytes[60] = {};
  bytes[0] = 0x45;
  bytes[3] = sizeof bytes;
  bytes[8] = 64;
  bytes[9] = 6;
  std::memcpy(bytes + 12, &src, 4);
  std::memcpy(bytes + 16, &dst, 4);
  const std::uint16_t sp = htons(sport);
  const std::uint16_t dp = htons(443);
  std::memcpy(bytes + 20, &sp, 2);
  std::memcpy(bytes + 22, &dp, 2);
  bytes[32] = 0x50;
  packet.resize(0, false);
  packet.append(bytes, sizeof bytes);
  (void)packet.parseHeaders();
}

// Flow i: from 192.168.x.y, source port 1024 + i % 1000, to one of many
// servers (1000 flows per server), as a busy client's flows spread.
void buildFlow(tunnel::ip_packet& packet, std::uint32_t i) {
  buildTcp(packet, htonl(0xC0A80000u + i), static_cast<std::uint16_t>(1024 + i % 1000), htonl(0x01020000u + i / 1000));
}

// Translates packets of `flows` known flows round-robin.
void BM_SnatTranslateKnownFlow(benchmark::State& state) {
  const auto flows = static_cast<std::uint32_t>(state.range(0));
  const std::uint64_t setupStart = gAllocations.load(std::memory_order_relaxed);
  NetNAT::SnatTable table;
  const std::uint32_t tunnelIp = inet_addr("10.0.0.2");
  std::vector<tunnel::ip_packet> packets(flows);
  for (std::uint32_t i = 0; i < flows; ++i) {
    buildFlow(packets[i], i);
    tunnel::ip_packet probe;
    buildFlow(probe, i);
    (void)table.translateOutbound(probe, tunnelIp);
  }
  // Keep the untranslated bytes to restore each packet cheaply.
  std::vector<std::uint32_t> sources(flows);
  std::vector<std::uint16_t> ports(flows);
  for (std::uint32_t i = 0; i < flows; ++i) {
    sources[i] = packets[i].ipHeader->srcAddr;
    ports[i] = packets[i].tcpHeader->srcPort;
  }
  std::uint32_t i = 0;
  const std::uint64_t before = gAllocations.load(std::memory_order_relaxed);
  // New flows allocate their entries: a counter that saw nothing while the
  // table was filled would prove nothing below.
  if (before == setupStart) state.SkipWithError("the allocation counter is not counting");
  for (auto _ : state) {
    tunnel::ip_packet& p = packets[i];
    p.ipHeader->srcAddr = sources[i];
    p.tcpHeader->srcPort = ports[i];
    benchmark::DoNotOptimize(table.translateOutbound(p, tunnelIp));
    if (++i == flows) i = 0;
  }
  requireNoAllocation(state, before);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SnatTranslateKnownFlow)->Arg(1)->Arg(1000)->Arg(100000);

// Reply direction: reverse lookup and rewrite of the destination.
void BM_SnatTranslateReply(benchmark::State& state) {
  const auto flows = static_cast<std::uint32_t>(state.range(0));
  NetNAT::SnatTable table;
  const std::uint32_t tunnelIp = inet_addr("10.0.0.2");
  for (std::uint32_t i = 0; i < flows; ++i) {
    tunnel::ip_packet probe;
    buildFlow(probe, i);
    (void)table.translateOutbound(probe, tunnelIp);
  }
  tunnel::ip_packet reply;
  buildTcp(reply, htonl(0x01020000u), 443);  // from the first server
  const std::uint16_t sport = htons(443);
  const std::uint16_t dport = htons(1024);
  const std::uint64_t before = gAllocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    reply.ipHeader->dstAddr = tunnelIp;
    reply.tcpHeader->srcPort = sport;
    reply.tcpHeader->dstPort = dport;
    benchmark::DoNotOptimize(table.translateReply(reply, tunnelIp));
  }
  requireNoAllocation(state, before);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SnatTranslateReply)->Arg(1000)->Arg(100000);

// The full per-packet cost on the way out: translation plus checksums.
void BM_SnatTranslateAndChecksum(benchmark::State& state) {
  NetNAT::SnatTable table;
  const std::uint32_t tunnelIp = inet_addr("10.0.0.2");
  tunnel::ip_packet packet;
  buildTcp(packet, inet_addr("192.168.1.5"), 50000);
  const std::uint32_t source = packet.ipHeader->srcAddr;
  (void)table.translateOutbound(packet, tunnelIp);  // the flow exists before timing
  const std::uint64_t before = gAllocations.load(std::memory_order_relaxed);
  for (auto _ : state) {
    packet.ipHeader->srcAddr = source;
    benchmark::DoNotOptimize(table.translateOutbound(packet, tunnelIp));
    benchmark::DoNotOptimize(packet.recalcChecksums());
  }
  requireNoAllocation(state, before);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SnatTranslateAndChecksum);

}  // namespace
