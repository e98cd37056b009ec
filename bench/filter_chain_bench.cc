// processPacket per packet, into a tunnel that drops the packet. The
// baseline (BM_ChecksumsOnly) restores the packet and recomputes its
// checksums only, so each ratio to it shows what classification,
// translation and delivery add.
//
// BM_RuleChain*: the session's chain as a rule document builds it: the
// IPv6 blocker and the local-network keeper added as the session adds them,
// then a "dns" section and an "ip_data" section of 10 000 addresses (200 of
// them masks) read by the real RuleParser and built by the real factories.
// The packet's destination matches a mask and was looked up once before the
// timed loop (warm cache), so every timed packet is decided remote on the
// first pass, finds its flow in the NAT table, gets fresh checksums and is
// dropped by the tunnel. Goal: at most 4x the checksums alone.
//
// BM_RuleChainBothWays: the two receiving threads of a session on the same
// chain: one hands captured packets out (as BM_RuleChainRemote), the other
// hands the node's replies in (reply translation, the chain, local
// delivery). With one thread the two kinds alternate.
//
// The ->Threads(2) runs report the packets of both threads per second of
// wall time; BM_ChecksumsOnly/1360/threads:2, two threads that share
// nothing, shows how much of the second core the machine gives at the time
// of the run.
//
// BM_ProcessPacket*: three cheap filters that look at the headers and decide
// nothing. Remote: source translation (an existing flow) and checksums;
// local: no translation.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <json/value.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "engine/filters/address_filters.h"
#include "engine/filters/builtin_filter_factories.h"
#include "engine/filters/filter_dns.h"
#include "engine/filters/filter_framework.h"
#include "engine/filters/rule_parser.h"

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

// The rule document of the scenario: a "dns" section with a few patterns
// and an "ip_data" section whose remote list holds 9 800 single addresses
// and 200 /16 masks, the last of which covers 1.2.3.4.
Json::Value scenarioRules() {
  Json::Value dns;
  dns["type"] = "dns";
  dns["priority"] = 0;
  dns["default_target"] = "continue";
  for (const char* pattern : {"(.+\\.)?example\\.com", "(.+\\.)?video\\.example\\.net", "cdn[0-9]+\\.example\\.org"}) {
    dns["remote_dns_list"].append(pattern);
  }
  dns["local_dns_list"].append("(.+\\.)?intranet\\.example");

  Json::Value ipData;
  ipData["type"] = "ip_data";
  ipData["priority"] = 1;
  ipData["default_target"] = "local";
  Json::Value& remote = ipData["remote_ip_list"];
  for (std::uint32_t i = 0; i < 9800; ++i) {
    const std::uint32_t a = 0x2D000000u + i * 7919u;  // spread over 45.0.0.0/8 and above
    remote.append(std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." +
                  std::to_string((a >> 8) & 0xFF) + "." + std::to_string(a & 0xFF));
  }
  for (std::uint32_t i = 0; i < 199; ++i) remote.append("100." + std::to_string(i) + ".0.0/16");
  remote.append("1.2.0.0/16");

  Json::Value rule;
  rule["type"] = "rule";
  rule["rules"].append(dns);
  rule["rules"].append(ipData);
  return rule;
}

struct RuleSetup {
  RuleSetup() {
    if (framework.addTunnel("local", std::make_shared<DropTunnel>(htonl(0xC0A80105))) != 1 ||
        framework.addTunnel("default", std::make_shared<DropTunnel>(htonl(0x0A000002))) != 2) {
      std::abort();
    }
    auto localNetwork = std::make_shared<filter::filter_local_netword>();
    localNetwork->setLocalAddress(htonl(0xC0A80105));  // 192.168.1.5
    localNetwork->addExemptAddress(htonl(0xCB007107));  // the node, 203.0.113.7
    framework.addFilter(filter::kSectionBlockIpv6, -100, std::make_shared<filter::filter_block_ipv6>());
    framework.addFilter(filter::kSectionLocalNetwork, -99, localNetwork);

    RuleParser parser;
    registerDnsFilterFactory(parser);
    filter::registerIpDataAndProcessFactories(parser);
    parser.parse(scenarioRules(), &framework);
    if (!framework.getFilter(filter::kSectionDns) || !framework.getFilter(filter::kSectionIpData)) std::abort();

    // One packet of the flow before timing: the address list defers it to a
    // worker, which matches the masks and caches the destination, and the
    // flow gets its NAT entry.
    const auto bytes = tcpPacket(0);
    auto packet = std::make_shared<tunnel::ip_packet>(static_cast<std::uint32_t>(bytes.size()));
    std::memcpy(packet->data(), bytes.data(), bytes.size());
    framework.processPacket(1, filter::kTargetDefault, packet);
    auto ipData = std::dynamic_pointer_cast<filter::filter_ip_data>(framework.getFilter(filter::kSectionIpData));
    std::int32_t kind = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ipData->decidedKind(htonl(0x01020304), kind)) {
      if (std::chrono::steady_clock::now() > deadline) std::abort();
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (kind != filter::kListRemote) std::abort();
  }
  filter::filter_framework framework;
};

RuleSetup& ruleSetup() {
  static RuleSetup setup;
  return setup;
}

void BM_RuleChainRemote(benchmark::State& state) {
  RuleSetup& setup = ruleSetup();
  const auto bytes = tcpPacket(static_cast<std::size_t>(state.range(0)));
  auto packet = std::make_shared<tunnel::ip_packet>(static_cast<std::uint32_t>(bytes.size()));
  for (auto _ : state) {
    std::memcpy(packet->data(), bytes.data(), bytes.size());
    setup.framework.processPacket(1, filter::kTargetDefault, packet);
  }
  // The last packet must have left translated, not been kept local or
  // deferred.
  if (packet->ipHeader == nullptr || packet->ipHeader->srcAddr != htonl(0x0A000002)) {
    state.SkipWithError("packet was not sent through the remote tunnel");
  }
  state.SetItemsProcessed(state.iterations());
}

// The reply of the flow BM_RuleChainRemote sends: 1.2.3.4:443 -> the
// tunnel's address and the flow's port.
std::vector<std::uint8_t> tcpReply(std::size_t payload) {
  std::vector<std::uint8_t> b = tcpPacket(payload);
  const std::uint8_t src[4] = {1, 2, 3, 4}, dst[4] = {10, 0, 0, 2};
  std::memcpy(&b[12], src, 4);
  std::memcpy(&b[16], dst, 4);
  b[20] = 443 >> 8;
  b[21] = 443 & 0xFF;
  b[22] = 50000 >> 8;
  b[23] = 50000 & 0xFF;
  return b;
}

void BM_RuleChainBothWays(benchmark::State& state) {
  RuleSetup& setup = ruleSetup();
  const auto out = tcpPacket(static_cast<std::size_t>(state.range(0)));
  const auto in = tcpReply(static_cast<std::size_t>(state.range(0)));
  auto outPacket = std::make_shared<tunnel::ip_packet>(static_cast<std::uint32_t>(out.size()));
  auto inPacket = std::make_shared<tunnel::ip_packet>(static_cast<std::uint32_t>(in.size()));
  inPacket->addressRecord.Direction = divert::kDirectionInbound;
  const bool alternate = state.threads() == 1;
  bool outbound = state.thread_index() == 0;
  for (auto _ : state) {
    if (outbound) {
      std::memcpy(outPacket->data(), out.data(), out.size());
      setup.framework.processPacket(filter::kTargetLocal, filter::kTargetDefault, outPacket);
    } else {
      std::memcpy(inPacket->data(), in.data(), in.size());
      setup.framework.processPacket(filter::kTargetDefault, filter::kTargetLocal, inPacket);
    }
    if (alternate) outbound = !outbound;
  }
  // What was sent last must have been translated: out from the tunnel's
  // address, in back to the local address and port.
  const auto& last = (state.threads() == 1 || state.thread_index() == 0) ? outPacket : inPacket;
  if (last->ipHeader == nullptr) {
    state.SkipWithError("packet lost its headers");
  } else if (last == outPacket ? last->ipHeader->srcAddr != htonl(0x0A000002)
                               : last->ipHeader->dstAddr != htonl(0xC0A80105)) {
    state.SkipWithError("packet was not translated");
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_ChecksumsOnly)->Arg(0)->Arg(1360);
// What two threads that share nothing get on this machine right now: the
// ceiling for the two-thread runs below.
BENCHMARK(BM_ChecksumsOnly)->Arg(1360)->Threads(2)->UseRealTime();
BENCHMARK(BM_RuleChainRemote)->Arg(0)->Arg(1360);
BENCHMARK(BM_RuleChainRemote)->Arg(1360)->Threads(2)->UseRealTime();
BENCHMARK(BM_RuleChainBothWays)->Arg(1360)->Threads(1)->Threads(2)->UseRealTime();
BENCHMARK(BM_ProcessPacketRemote)->Arg(0)->Arg(1360);
BENCHMARK(BM_ProcessPacketLocal)->Arg(0)->Arg(1360);
BENCHMARK(BM_ProcessPacketRemote)->Arg(1360)->Threads(2)->UseRealTime();

}  // namespace
