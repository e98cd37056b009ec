// processPacket per packet through a chain of three cheap filters that look
// at the headers and decide nothing, into a tunnel that drops the packet.
// Remote: source translation (an existing flow) and checksums; local: no
// translation. The baseline restores the packet and recomputes its
// checksums only, so the ratio shows what the framework adds.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "engine/filters/filter_framework.h"

namespace {

class DropTunnel : public tunnel::ip_tunnel {
 public:
  explicit DropTunnel(std::uint32_t address) : address_(address) {}
  bool start() override { return true; }
  void stop() override {}
  bool send(const tunnel::PacketPtr& packet) override {
    benchmark::DoNotOptimize(packet->data());
    return true;
  }
  std::uint32_t address() override { return address_; }

 private:
  std::uint32_t address_;
};

// Reads a header field and leaves the packet undecided.
class PeekFilter : public filter::filter {
 public:
  explicit PeekFilter(std::uint16_t port) : port_(htons(port)) {}
  void filterPacket(const ::filter::FilterPacketPtr& p) override {
    const auto* tcp = p->packet->tcpHeader;
    if (tcp != nullptr && tcp->dstPort == port_) p->applyTarget({::filter::kTargetBlock, 1});
  }
  std::int32_t kind() const override { return ::filter::kKindIpData; }

 private:
  std::uint16_t port_;
};

// An IPv4 TCP packet 192.168.1.5:50000 -> 1.2.3.4:443 with `payload` bytes.
std::vector<std::uint8_t> tcpPacket(std::size_t payload) {
  std::vector<std::uint8_t> b(40 + payload, 0);
  b[0] = 0x45;
  const auto total = static_cast<std::uint16_t>(b.size());
  b[2] = static_cast<std::uint8_t>(total >> 8);
  b[3] = static_cast<std::uint8_t>(total);
  b[8] = 64;
  b[9] = 6;
  const std::uint8_t src[4] = {192, 168, 1, 5}, dst[4] = {1, 2, 3, 4};
  std::memcpy(&b[12], src, 4);
  std::memcpy(&b[16], dst, 4);
  b[20] = 50000 >> 8;
  b[21] = 50000 & 0xFF;
  b[22] = 443 >> 8;
  b[23] = 443 & 0xFF;
  b[32] = 0x50;
  b[33] = 0x10;
  for (std::size_t i = 40; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(i);
  return b;
}

struct Setup {
  Setup() {
    if (framework.addTunnel("local", std::make_shared<DropTunnel>(htonl(0xC0A80105))) != 1 ||
        framework.addTunnel("default", std::make_shared<DropTunnel>(htonl(0x0A000002))) != 2) {
      std::abort();
    }
    framework.addFilter(10, 0, std::make_shared<PeekFilter>(1));
    framework.addFilter(11, 1, std::make_shared<PeekFilter>(2));
    framework.addFilter(12, 2, std::make_shared<PeekFilter>(3));
  }
  filter::filter_framework framework;
};

Setup& shared() {
  static Setup setup;
  return setup;
}

void runChain(benchmark::State& state, std::int32_t to) {
  Setup& setup = shared();
  const auto bytes = tcpPacket(static_cast<std::size_t>(state.range(0)));
  auto packet = std::make_shared<tunnel::ip_packet>(static_cast<std::uint32_t>(bytes.size()));
  for (auto _ : state) {
    std::memcpy(packet->data(), bytes.data(), bytes.size());
    setup.framework.processPacket(1, to, packet);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ProcessPacketRemote(benchmark::State& state) { runChain(state, filter::kTargetDefault); }
void BM_ProcessPacketLocal(benchmark::State& state) { runChain(state, filter::kTargetLocal); }

void BM_ChecksumsOnly(benchmark::State& state) {
  const auto bytes = tcpPacket(static_cast<std::size_t>(state.range(0)));
  auto packet = std::make_shared<tunnel::ip_packet>(static_cast<std::uint32_t>(bytes.size()));
  for (auto _ : state) {
    std::memcpy(packet->data(), bytes.data(), bytes.size());
    benchmark::DoNotOptimize(packet->recalcChecksums());
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ChecksumsOnly)->Arg(0)->Arg(1360);
BENCHMARK(BM_ProcessPacketRemote)->Arg(0)->Arg(1360);
BENCHMARK(BM_ProcessPacketLocal)->Arg(0)->Arg(1360);
BENCHMARK(BM_ProcessPacketRemote)->Arg(1360)->Threads(2)->UseRealTime();

}  // namespace
