/*
 * Runs built packets through the IPv6 block filter, the local-network filter and the IP list
 * filter, and checks the target and state each filter leaves on the packet. Each packet is wrapped
 * for the chain with an origin and a resumed flag, and a case table runs its rows through one
 * filter instance, so state the filter keeps from one row carries into the next. The tests show
 * the first pass deferring what only a worker can decide and the resumed pass deciding it and
 * caching the result. The last test runs the local-network filter first and consults the list only
 * while the packet is undecided.
 */
#include "engine/filters/address_filters.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/engine/filters/chain_packet.h"
#include "tests/support/packet_builder.h"

namespace {

using ::filter::filter_packet;
using ::filter::FilterPacketPtr;
using test_support::Bytes;
using test_support::PacketBuilder;
using test_support::ip;

// Origin values for wrapForChain: the local-network and list filters leave packets from the node
// untouched, while the IPv6 block filter still blocks them.
constexpr std::int32_t kFromCapture = 1;
constexpr std::int32_t kFromNode = 2;

// By default a packet comes from capture on a first pass (resumed 0).
FilterPacketPtr wrap(const Bytes& bytes, bool inbound, std::int32_t from = kFromCapture, std::int32_t resumed = 0) {
  return test_support::wrapForChain(bytes, inbound, from, resumed);
}

// The source port is fixed at 40000 and the destination defaults to 443, so rows differ only in
// their addresses.
Bytes tcp(const char* src, const char* dst, std::uint16_t dport = 443) {
  return PacketBuilder::ipv4(src, dst).tcp(40000, dport).build();
}
Bytes udp(const char* src, const char* dst, std::uint16_t sport, std::uint16_t dport) {
  return PacketBuilder::ipv4(src, dst).udp(sport, dport).build();
}

// The target and state a case expects on the packet after filterPacket.
struct Decision {
  std::int32_t to;
  std::int32_t state;
};
// The tests expect this pair on packets a filter does not act on.
constexpr Decision kUnchanged{::filter::kTargetDefault, ::filter::kStateUndecided};
constexpr Decision kLocal{::filter::kTargetLocal, ::filter::kStateDecided};
constexpr Decision kBlocked{::filter::kTargetBlock, ::filter::kStateDecided};
// Target unchanged, but the state marks the packet as needing a worker, as the list filter does
// for masks and unknown destinations on its first pass.
constexpr Decision kDeferred{::filter::kTargetDefault, ::filter::kStateDeferred};
// A remote decision keeps the default target and only marks the state decided.
constexpr Decision kRemote{::filter::kTargetDefault, ::filter::kStateDecided};

struct Case {
  std::string name;
  Bytes bytes;
  bool inbound = false;
  std::int32_t from = kFromCapture;
  Decision expected;
};

// Every row goes through the same filter, so results the filter caches in earlier rows affect
// later ones; `resumed` applies to all rows, and a failure names the row.
void runTable(::filter::filter& f, const std::vector<Case>& cases, std::int32_t resumed = 0) {
  for (const auto& c : cases) {
    auto fp = wrap(c.bytes, c.inbound, c.from, resumed);
    f.filterPacket(fp);
    EXPECT_EQ(fp->to, c.expected.to) << c.name;
    EXPECT_EQ(fp->state, c.expected.state) << c.name;
  }
}

TEST(BlockIpv6Filter, BlocksEveryIpv6PacketAndNothingElse) {
  ::filter::filter_block_ipv6 f;
  EXPECT_EQ(f.kind(), ::filter::kKindBlockIpv6);
  // The literal 1 in these rows equals kFromCapture.
  runTable(f, {
                  {"v6 tcp out", PacketBuilder::ipv6("fd00::1", "fd00::2").tcp(1, 2).build(), false, 1, kBlocked},
                  {"v6 udp from node", PacketBuilder::ipv6("fd00::1", "fd00::2").udp(1, 2).build(), true,
                   kFromNode, kBlocked},
                  {"v6 icmp in", PacketBuilder::ipv6("fd00::1", "fd00::2").icmp(128, 0).build(), true, 1, kBlocked},
                  {"v4 tcp", tcp("1.1.1.1", "2.2.2.2"), false, 1, kUnchanged},
              });
}

TEST(LocalNetworkFilter, DecisionTableWithLocalAddressSet) {
  ::filter::filter_local_netword f;
  f.setLocalAddress(ip("100.64.0.5"));
  // The exempt address is decided local even though it is public, as the "exempt node" row shows.
  f.addExemptAddress(ip("203.0.113.9"));  // the node
  const char* me = "100.64.0.5";
  runTable(f, {
                  {"public tcp", tcp(me, "8.8.4.4"), false, 1, kUnchanged},
                  {"from node is not looked at", tcp("1.2.3.4", "10.0.0.1"), true, kFromNode, kUnchanged},
                  {"icmp", PacketBuilder::ipv4(me, "8.8.4.4").icmp(8, 0).build(), false, 1, kLocal},
                  {"other protocol", PacketBuilder::ipv4(me, "8.8.4.4").protocol(47).payloadSize(8).build(), false,
                   1, kLocal},
                  {"not from the local address", tcp("100.64.0.6", "8.8.4.4"), false, 1, kLocal},
                  {"to the local address", tcp(me, me), false, 1, kLocal},
                  {"dns query left to dns filters", udp(me, "8.8.8.8", 5353, 53), false, 1, kUnchanged},
                  {"dns from port 53", udp(me, "8.8.8.8", 53, 5000), false, 1, kUnchanged},
                  {"dhcp out", udp(me, "8.8.8.8", 68, 67), false, 1, kLocal},
                  {"dhcp in", udp("8.8.8.8", me, 67, 68), true, 1, kLocal},
                  {"inbound tcp", tcp("8.8.4.4", me), true, 1, kLocal},
                  {"lan 192.168", tcp(me, "192.168.1.1"), false, 1, kLocal},
                  {"10/8", tcp(me, "10.1.2.3"), false, 1, kLocal},
                  {"loopback", tcp(me, "127.0.0.2"), false, 1, kLocal},
                  {"link-local", tcp(me, "169.254.10.1"), false, 1, kLocal},
                  {"172.16", tcp(me, "172.16.0.1"), false, 1, kLocal},
                  {"172.31", tcp(me, "172.31.255.255"), false, 1, kLocal},
                  {"172.32 is public", tcp(me, "172.32.0.1"), false, 1, kUnchanged},
                  {"172.15 is public", tcp(me, "172.15.0.1"), false, 1, kUnchanged},
                  {"multicast", udp(me, "239.1.1.1", 5000, 5000), false, 1, kLocal},
                  {"broadcast", udp(me, "255.255.255.255", 5000, 5000), false, 1, kLocal},
                  {"223 is public", tcp(me, "223.1.1.1"), false, 1, kUnchanged},
                  {"exempt node", tcp(me, "203.0.113.9"), false, 1, kLocal},
              });
}

// With no local address the source check is skipped, so a public destination from any source stays
// unchanged while self-addressed and LAN traffic still goes local.
TEST(LocalNetworkFilter, WithoutLocalAddressOnlyLaterStepsApply) {
  ::filter::filter_local_netword f;
  runTable(f, {
                  {"any public source", tcp("100.64.0.6", "8.8.4.4"), false, 1, kUnchanged},
                  {"to itself", tcp("100.64.0.6", "100.64.0.6"), false, 1, kLocal},
                  {"lan", tcp("100.64.0.6", "192.168.0.10"), false, 1, kLocal},
              });
}

TEST(IpDataFilter, FirstPassDefersUnknownAndDecidesKnownDestinations) {
  ::filter::filter_ip_data f({::filter::kTargetLocal, 0});
  EXPECT_EQ(f.kind(), ::filter::kKindIpData);
  // Single-address entries decide on the first pass; the /16 entry does not.
  f.addEntry("1.1.1.1", ::filter::kListRemote);
  f.addEntry("2.2.2.2", ::filter::kListBlock);
  f.addEntry("3.3.3.3", ::filter::kListLocal);
  f.addEntry("5.5.0.0/16", ::filter::kListBlock);
  const char* me = "100.64.0.5";
  // UDP to port 53 is never touched, while UDP from port 53 is decided like any other destination.
  runTable(f, {
                  {"remote single", tcp(me, "1.1.1.1"), false, 1, kRemote},
                  {"block single", udp(me, "2.2.2.2", 4000, 4000), false, 1, kBlocked},
                  {"local single", tcp(me, "3.3.3.3"), false, 1, kLocal},
                  {"masked needs a worker", tcp(me, "5.5.1.1"), false, 1, kDeferred},
                  {"unknown needs a worker", tcp(me, "9.9.9.9"), false, 1, kDeferred},
                  {"udp to 53 never decided", udp(me, "1.1.1.1", 4000, 53), false, 1, kUnchanged},
                  {"udp from 53 is decided", udp(me, "1.1.1.1", 53, 4000), false, 1, kRemote},
                  {"inbound", tcp("1.1.1.1", me), true, 1, kUnchanged},
                  {"from node", tcp(me, "1.1.1.1"), false, kFromNode, kUnchanged},
                  {"to itself", tcp("1.1.1.1", "1.1.1.1"), false, 1, kUnchanged},
                  {"icmp", PacketBuilder::ipv4(me, "1.1.1.1").icmp(8, 0).build(), false, 1, kUnchanged},
              });
}

TEST(IpDataFilter, ResumedPassMatchesMasksInOrderAndCachesTheResult) {
  ::filter::filter_ip_data f({::filter::kTargetBlock, 1});
  f.addEntry("5.5.0.0/16", ::filter::kListLocal);
  f.addEntry("5.0.0.0/8", ::filter::kListRemote);  // later and wider: loses for 5.5.x.x
  const char* me = "100.64.0.5";
  runTable(f,
           {
               {"first mask wins", tcp(me, "5.5.1.1"), false, 1, kLocal},
               {"second mask", tcp(me, "5.6.1.1"), false, 1, kRemote},
               {"no match takes the default target", tcp(me, "9.9.9.9"), false, 1, kBlocked},
           },
           /*resumed=*/1);
  std::int32_t kind = -1;
  ASSERT_TRUE(f.decidedKind(ip("5.5.1.1"), kind));
  EXPECT_EQ(kind, ::filter::kListLocal);
  ASSERT_TRUE(f.decidedKind(ip("9.9.9.9"), kind));
  EXPECT_EQ(kind, ::filter::kListNone);
  EXPECT_FALSE(f.decidedKind(ip("5.7.0.0"), kind));

  // Once cached, the first pass decides without a worker.
  runTable(f, {
                  {"cached mask result", tcp(me, "5.6.1.1"), false, 1, kRemote},
                  {"cached miss", tcp(me, "9.9.9.9"), false, 1, kBlocked},
              });
}

// With kTargetNone as default, a miss on the resumed pass leaves target and state as wrapped.
TEST(IpDataFilter, DefaultTargetNoneKeepsDestinationAndState) {
  ::filter::filter_ip_data f({::filter::kTargetNone, 0});
  runTable(f, {{"continue", tcp("100.64.0.5", "9.9.9.9"), false, 1, kUnchanged}}, 1);
}

TEST(IpDataFilter, EntryForms) {
  struct EntryCase {
    const char* text;
    const char* matches;     // a destination the entry decides (null: none)
    const char* misses;      // a destination it must not decide (null: skip)
  };
  const std::vector<EntryCase> cases = {
      {"1.2.3.0/24", "1.2.3.200", "1.2.4.1"},
      {"1.2.3.77/24", "1.2.3.1", "1.2.4.1"},  // address is masked on entry
      {"1.2.3.0:255.255.255.0", "1.2.3.9", "1.2.2.9"},
      {"1.2.3.4/0", "1.2.3.4", "1.2.3.5"},      // prefix 0 means a single address
      {"1.2.3.4/32", "1.2.3.4", "1.2.3.5"},
      {"1.2.3.4/abc", "1.2.3.4", "1.2.3.5"},    // not a number: full mask
      {"1.2.3.4/99", "1.2.3.4", "1.2.3.5"},     // past 32: full mask
      {"1.2.3.4/-3", "1.2.3.4", "1.2.3.5"},
      {"1.2.0.0/16xyz", "1.2.200.1", "1.3.0.1"},  // leading number read
      {"1.2.3.4:255.255.255.255", "1.2.3.4", "1.2.3.5"},
      {"6.6.6.6", "6.6.6.6", "6.6.6.7"},
      {"", nullptr, nullptr},
      {"not an address", nullptr, nullptr},
      {"::1", nullptr, nullptr},
      {"2001:db8::/32", nullptr, nullptr},
      {"1.2.3.4:junk", nullptr, nullptr},
      {"junk:255.0.0.0", nullptr, nullptr},
      {"1.2.3/24", nullptr, nullptr},
  };
  for (const auto& c : cases) {
    ::filter::filter_ip_data f;
    f.addEntry(c.text, ::filter::kListBlock);
    const char* probes[] = {c.matches, c.misses, "1.2.3.4", "6.6.6.6"};
    for (const char* probe : probes) {
      if (probe == nullptr) continue;
      auto fp = wrap(tcp("100.64.0.5", probe), false, 1, 1);
      f.filterPacket(fp);
      const bool blocked = fp->to == ::filter::kTargetBlock;
      const bool shouldMatch = c.matches != nullptr && std::string(probe) == c.matches;
      if (shouldMatch) {
        EXPECT_TRUE(blocked) << c.text << " should decide " << probe;
      }
      if (c.matches == nullptr || (c.misses != nullptr && std::string(probe) == c.misses)) {
        EXPECT_FALSE(blocked) << c.text << " must not decide " << probe;
      }
    }
  }
}

// For the same single address, the later kind replaces the earlier one.
TEST(IpDataFilter, LaterSingleAddressEntryReplacesEarlierKind) {
  ::filter::filter_ip_data f;
  f.addEntry("4.4.4.4", ::filter::kListLocal);
  f.addEntry("4.4.4.4", ::filter::kListRemote);
  runTable(f, {{"remote wins", tcp("100.64.0.5", "4.4.4.4"), false, 1, kRemote}});
}

TEST(AddressFilters, LocalNetworkRunsBeforeARemoteListForPrivateDestinations) {
  ::filter::filter_local_netword local;
  local.setLocalAddress(ip("100.64.0.5"));
  ::filter::filter_ip_data list;
  list.addEntry("10.0.0.0/8", ::filter::kListRemote);
  auto fp = wrap(tcp("100.64.0.5", "10.1.2.3"), false);
  local.filterPacket(fp);
  if (fp->state != ::filter::kStateDecided) list.filterPacket(fp);
  EXPECT_EQ(fp->to, ::filter::kTargetLocal);
  EXPECT_EQ(fp->state, ::filter::kStateDecided);
}

}  // namespace
