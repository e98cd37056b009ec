// Cost of classifying one DNS query by name in filter::filter_dns, with a
// short and a long pattern list.
//
// Each list holds N patterns of four shapes ("(.+\.)?siteN\.com",
// "cdnN-[0-9]+\.example\.net", "(.*\.)*groupN\.org", "[a-z]+\.shopN\.io")
// and N canonical names learned from CNAME answers fed through the filter.
// The timed names cycle through 64 names: a quarter match a "site" pattern,
// a quarter a "cdn" pattern, a quarter are learned names and a quarter match
// nothing (every pattern is tried).
//
// BM_ClassifyName/N: findDomain. Goal: N = 10 000 costs at most 2x N = 10.
// BM_ClassifyNameStdRegex/N: the same lists as one std::regex per entry
// (learned names compiled as patterns), tried in order: the cost of a
// backtracking matcher walking the list, for comparison.
// BM_ClassifyFreshName/N: findDomain of names never asked before (a new
// host under a listed site, or under an unlisted one, alternately): the
// matcher cannot reuse what it learned from earlier names.
// BM_ClassifyQuery/N: filterPacket of an IPv4 UDP query carrying the name
// (decode and decision included).
// BM_AddPatterns/N: adding N patterns one by one, then the first lookup
// (which compiles them).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "engine/dns/dns.h"
#include "engine/filters/filter_dns.h"

namespace {

std::string pattern(std::size_t i) {
  const std::string n = std::to_string(i);
  switch (i % 4) {
    case 0: return "(.+\\.)?site" + n + "\\.com";
    case 1: return "cdn" + n + "-[0-9]+\\.example\\.net";
    case 2: return "(.*\\.)*group" + n + "\\.org";
    default: return "[a-z]+\\.shop" + n + "\\.io";
  }
}

std::string learnedName(std::size_t i) { return "e" + std::to_string(i) + ".edge.learned-cdn.net"; }

// The 64 timed names for a list of n patterns and n learned names.
std::vector<std::string> timedNames(std::size_t n) {
  std::vector<std::string> names;
  for (std::size_t j = 0; j < 64; ++j) {
    const std::size_t spread = (j * 2654435761u) % n;
    const std::size_t site = spread - spread % 4;  // an index of shape 0
    switch (j % 4) {
      case 0: names.push_back("www.site" + std::to_string(site) + ".com"); break;
      case 1: names.push_back("cdn" + std::to_string(site + 1 < n ? site + 1 : 1) + "-" + std::to_string(j) + ".example.net"); break;
      case 2: names.push_back(learnedName(spread)); break;
      default: names.push_back("host" + std::to_string(j) + ".unlisted-name.org"); break;
    }
  }
  return names;
}

// An IPv4 UDP packet 192.168.1.5 <-> 192.168.1.1 carrying `payload`.
std::vector<std::uint8_t> udpPacket(bool query, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> b(28 + payload.size(), 0);
  b[0] = 0x45;
  const auto total = static_cast<std::uint16_t>(b.size());
  b[2] = static_cast<std::uint8_t>(total >> 8);
  b[3] = static_cast<std::uint8_t>(total);
  b[8] = 64;
  b[9] = 17;
  const std::uint8_t app[4] = {192, 168, 1, 5}, server[4] = {192, 168, 1, 1};
  std::memcpy(&b[12], query ? app : server, 4);
  std::memcpy(&b[16], query ? server : app, 4);
  const std::uint16_t srcPort = query ? 40000 : 53, dstPort = query ? 53 : 40000;
  b[20] = static_cast<std::uint8_t>(srcPort >> 8);
  b[21] = static_cast<std::uint8_t>(srcPort);
  b[22] = static_cast<std::uint8_t>(dstPort >> 8);
  b[23] = static_cast<std::uint8_t>(dstPort);
  const auto udpLength = static_cast<std::uint16_t>(8 + payload.size());
  b[24] = static_cast<std::uint8_t>(udpLength >> 8);
  b[25] = static_cast<std::uint8_t>(udpLength);
  std::memcpy(&b[28], payload.data(), payload.size());
  return b;
}

std::vector<std::uint8_t> encoded(ZunDNS::DNS& message) {
  auto pack = message.encode();
  return {pack->data(), pack->data() + pack->size()};
}

std::vector<std::uint8_t> queryPacket(const std::string& name) {
  ZunDNS::DNS message;
  message.id = 7;
  message.rd = 1;
  message.addQuestion(name, 1, 1);
  return udpPacket(true, encoded(message));
}

void feed(filter::filter_dns& dns, const std::vector<std::uint8_t>& bytes, bool inbound) {
  auto ip = std::make_shared<tunnel::ip_packet>(static_cast<std::uint32_t>(bytes.size()));
  std::memcpy(ip->data(), bytes.data(), bytes.size());
  if (!ip->parseHeaders()) std::abort();
  ip->addressRecord.Direction = inbound ? divert::kDirectionInbound : divert::kDirectionOutbound;
  auto packet = std::make_shared<filter::filter_packet>();
  packet->packet = ip;
  packet->from = filter::kTargetLocal;
  packet->to = filter::kTargetDefault;
  dns.filterPacket(packet);
}

// A filter with n patterns and n learned names, and a lookup already done.
std::unique_ptr<filter::filter_dns> makeFilter(std::size_t n) {
  auto dns = std::make_unique<filter::filter_dns>(filter::Target{}, htonl(0x08080808));
  for (std::size_t i = 0; i < n; ++i) {
    if (!dns->addDomain(pattern(i), 1 + static_cast<std::int32_t>(i % 3))) std::abort();
  }
  for (std::size_t i = 0; i < n; ++i) {
    ZunDNS::DNS answer;
    answer.id = 9;
    answer.qr = 1;
    answer.addQuestion("www.site0.com", 1, 1);
    answer.addAnswerCNAME("www.site0.com", learnedName(i), 1, 60);
    answer.addAnswerA(learnedName(i), htonl(0x0A000000u + static_cast<std::uint32_t>(i)), 1, 60);
    feed(*dns, udpPacket(false, encoded(answer)), true);
  }
  if (!dns->findDomain(learnedName(n - 1)) || !dns->findDomain("www.site0.com")) std::abort();
  return dns;
}

void BM_ClassifyName(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto dns = makeFilter(n);
  const auto names = timedNames(n);
  std::size_t next = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(dns->findDomain(names[next]));
    next = (next + 1) % names.size();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ClassifyFreshName(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto dns = makeFilter(n);
  std::size_t next = 0;
  std::string name;
  for (auto _ : state) {
    name = "h" + std::to_string(next) + (next % 2 == 0 ? ".site0.com" : ".unlisted-name.org");
    benchmark::DoNotOptimize(dns->findDomain(name));
    ++next;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ClassifyNameStdRegex(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  struct Entry {
    std::regex expression;
    std::int32_t kind;
  };
  std::vector<Entry> entries;
  for (std::size_t i = 0; i < n; ++i) {
    entries.push_back({std::regex(pattern(i), std::regex::ECMAScript), 1 + static_cast<std::int32_t>(i % 3)});
  }
  for (std::size_t i = 0; i < n; ++i) entries.push_back({std::regex(learnedName(i), std::regex::ECMAScript), 1});
  const auto names = timedNames(n);
  std::size_t next = 0;
  for (auto _ : state) {
    std::int32_t kind = 0;
    for (const auto& entry : entries) {
      if (std::regex_match(names[next], entry.expression)) {
        kind = entry.kind;
        break;
      }
    }
    benchmark::DoNotOptimize(kind);
    next = (next + 1) % names.size();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_ClassifyQuery(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const auto dns = makeFilter(n);
  std::vector<std::vector<std::uint8_t>> packets;
  for (const auto& name : timedNames(n)) packets.push_back(queryPacket(name));
  auto ip = std::make_shared<tunnel::ip_packet>(2048);
  auto packet = std::make_shared<filter::filter_packet>();
  packet->packet = ip;
  std::size_t next = 0;
  for (auto _ : state) {
    const auto& bytes = packets[next];
    ip->resize(static_cast<std::uint32_t>(bytes.size()), false);
    std::memcpy(ip->data(), bytes.data(), bytes.size());
    if (!ip->parseHeaders()) std::abort();
    ip->addressRecord.Direction = divert::kDirectionOutbound;
    packet->from = filter::kTargetLocal;
    packet->to = filter::kTargetDefault;
    packet->state = filter::kStateUndecided;
    dns->filterPacket(packet);
    benchmark::DoNotOptimize(packet->to);
    next = (next + 1) % packets.size();
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AddPatterns(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    filter::filter_dns dns;
    for (std::size_t i = 0; i < n; ++i) (void)dns.addDomain(pattern(i), 1);
    benchmark::DoNotOptimize(dns.findDomain("www.site0.com"));
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

BENCHMARK(BM_ClassifyName)->Arg(10)->Arg(10000);
BENCHMARK(BM_ClassifyFreshName)->Arg(10)->Arg(10000);
BENCHMARK(BM_ClassifyNameStdRegex)->Arg(10)->Arg(10000);
BENCHMARK(BM_ClassifyQuery)->Arg(10)->Arg(10000);
BENCHMARK(BM_AddPatterns)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace
