/*
 * Tests the filter framework by handing it hand-built IPv4 and IPv6 packets through processPacket
 * and checking what fake tunnels receive. RecordingTunnel copies each sent packet under a lock and
 * lets a test wait for a count, because deferred packets finish on worker threads. ScriptedFilter
 * logs each call with the packet's resumed value and thread, then sets a target or defers. The
 * fixture registers a local and a default tunnel first; tests then add filters by section and
 * priority and check call order, the chosen tunnel, address and port translation, and checksums.
 * The last tests run real filters on cut and corrupted packets, and feed packets from several
 * threads during set-up.
 */
#include "engine/filters/filter_framework.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/filters/address_filters.h"
#include "engine/filters/filter_dns.h"
#include "tests/support/packet_builder.h"

namespace {

using test_support::Bytes;
using test_support::PacketBuilder;
using namespace std::chrono_literals;

// Returns the address in network byte order, as inet_pton writes it; on a parse failure the test
// is marked failed and the zero-initialised value 0 is returned.
std::uint32_t ip(const char* text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  return a.s_addr;
}

// Allocates a packet of exactly the byte count and copies the bytes in; the copy is skipped for an
// empty vector, whose data() need not point anywhere. The direction flag goes into the address
// record.
tunnel::PacketPtr makePacket(const Bytes& bytes, bool inbound) {
  auto packet = std::make_shared<tunnel::ip_packet>(static_cast<std::uint32_t>(bytes.size()));
  if (!bytes.empty()) std::memcpy(packet->data(), bytes.data(), bytes.size());
  packet->addressRecord.Direction = inbound ? divert::kDirectionInbound : divert::kDirectionOutbound;
  return packet;
}

// A tunnel that records what the framework sends through it.
class RecordingTunnel : public tunnel::ip_tunnel {
 public:
  explicit RecordingTunnel(const char* address) : address_(ip(address)) {}
  bool start() override { return true; }
  void stop() override {}
  std::uint32_t address() override { return address_; }
  // Copies the bytes at send time, so a later change to the shared packet cannot alter what was
  // recorded. Notifying under the lock wakes any waitFor blocked on the condition.
  bool send(const tunnel::PacketPtr& packet) override {
    std::lock_guard lock(mutex_);
    sent_.emplace_back(packet->data(), packet->data() + packet->size());
    changed_.notify_all();
    return true;
  }
  // Returns a copy, so callers can index it without holding the lock while a worker thread may
  // still append.
  std::vector<Bytes> sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // Waits (bounded) until `count` packets were sent.
  bool waitFor(std::size_t count, std::chrono::milliseconds limit = 5s) {
    std::unique_lock lock(mutex_);
    // The predicate form covers spurious wakeups and a count already reached before the wait. On
    // timeout it returns false, so an ASSERT fails instead of hanging.
    return changed_.wait_for(lock, limit, [&] { return sent_.size() >= count; });
  }

 private:
  std::uint32_t address_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Bytes> sent_;
};

// One entry of a filter call log: the filter's name, the packet's resumed value at that call, and
// the thread the call ran on.
struct Call {
  std::string name;
  std::int32_t resumed;
  std::thread::id thread;
};

// Records every call in a shared log, then runs its action.
class ScriptedFilter : public ::filter::filter {
 public:
  using Action = std::function<void(::filter::filter_packet&)>;
  ScriptedFilter(std::string name, std::vector<Call>* log, std::mutex* logLock, Action action = {},
                 std::int32_t kind = ::filter::kKindIpData)
      : name_(std::move(name)), log_(log), logLock_(logLock), action_(std::move(action)), kind_(kind) {}
  // Logs before running the action, so a call that defers the packet still shows up. All filters
  // of a test share one log and one lock because calls can come from worker threads.
  void filterPacket(const ::filter::FilterPacketPtr& packet) override {
    {
      std::lock_guard lock(*logLock_);
      log_->push_back({name_, packet->resumed, std::this_thread::get_id()});
    }
    if (action_) action_(*packet);
  }
  std::int32_t kind() const override { return kind_; }

 private:
  std::string name_;
  std::vector<Call>* log_;
  std::mutex* logLock_;
  Action action_;
  std::int32_t kind_;
};

// Captures the target by value, so the returned action can outlive the caller's argument.
ScriptedFilter::Action applying(::filter::Target target) {
  return [target](::filter::filter_packet& p) { p.applyTarget(target); };
}

class FrameworkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The reserved names must get the reserved ids, which are the 1 and 2 the tests pass to
    // processPacket.
    ASSERT_EQ(framework_.addTunnel("local", local_), ::filter::kTargetLocal);
    ASSERT_EQ(framework_.addTunnel("default", remote_), ::filter::kTargetDefault);
  }

  // A refused addFilter is recorded with EXPECT, so the test goes on and the returned filter is
  // simply never called.
  std::shared_ptr<ScriptedFilter> add(std::int32_t section, std::int32_t priority, const std::string& name,
                                       ScriptedFilter::Action action = {}) {
    auto f = std::make_shared<ScriptedFilter>(name, &log_, &logLock_, std::move(action));
    EXPECT_TRUE(framework_.addFilter(section, priority, f));
    return f;
  }

  std::vector<std::string> callNames() {
    std::lock_guard lock(logLock_);
    std::vector<std::string> names;
    // A "+" suffix marks a call on a resumed packet, so "slow+" is slow's second call after
    // deferral.
    for (const auto& c : log_) names.push_back(c.name + (c.resumed ? "+" : ""));
    return names;
  }

  // An outbound TCP packet from the local machine to the internet.
  static Bytes outboundTcp() {
    // The source equals the local tunnel's address, so only translation can change it to the
    // default tunnel's 10.0.0.2.
    return PacketBuilder::ipv4("192.168.1.5", "1.2.3.4").tcp(50000, 443).payload("hello").build();
  }

  std::vector<Call> log_;
  std::mutex logLock_;
  std::shared_ptr<RecordingTunnel> local_ = std::make_shared<RecordingTunnel>("192.168.1.5");
  std::shared_ptr<RecordingTunnel> remote_ = std::make_shared<RecordingTunnel>("10.0.0.2");
  ::filter::filter_framework framework_;
};

// Header length is the low nibble times 4, for example 0x45 gives 20 bytes. A one's-complement sum
// over a header that includes its own checksum is 0 when that checksum is valid.
bool checksumsValid(const Bytes& b) {
  const std::size_t ihl = (b[0] & 0x0F) * 4u;
  if (test_support::referenceChecksum(b.data(), ihl) != 0) return false;
  const std::uint8_t protocol = b[9];
  // Protocols other than TCP and UDP only have the IP header checked.
  if (protocol != divert::kProtoTcp && protocol != divert::kProtoUdp) return true;
  // The pseudo-header takes the 4-byte source and destination at offsets 12 and 16, with the
  // protocol and the transport length, which is the total size minus the IP header.
  return test_support::referenceTransportChecksum(&b[12], &b[16], 4, protocol, b.data() + ihl, b.size() - ihl) == 0;
}

// Bytes 12 to 15 of an IPv4 header hold the source address and 16 to 19 the destination, printed
// here as dotted text.
std::string srcOf(const Bytes& b) { return std::to_string(b[12]) + "." + std::to_string(b[13]) + "." + std::to_string(b[14]) + "." + std::to_string(b[15]); }
std::string dstOf(const Bytes& b) { return std::to_string(b[16]) + "." + std::to_string(b[17]) + "." + std::to_string(b[18]) + "." + std::to_string(b[19]); }
// Ports are the first two big-endian 16-bit fields after the IP header; 50000, for example, is the
// bytes 0xC3 0x50.
std::uint16_t srcPortOf(const Bytes& b) { const std::size_t o = (b[0] & 0x0F) * 4u; return static_cast<std::uint16_t>(b[o] << 8 | b[o + 1]); }
std::uint16_t dstPortOf(const Bytes& b) { const std::size_t o = (b[0] & 0x0F) * 4u + 2; return static_cast<std::uint16_t>(b[o] << 8 | b[o + 1]); }

// Reserved names take fixed ids whatever their case. Other names count up from 4, so id 3 stays
// unused. Duplicates and a null tunnel get 0.
TEST(FrameworkTunnels, IdsFollowNamesAndNeverCollide) {
  ::filter::filter_framework framework;
  auto t = [] { return std::make_shared<RecordingTunnel>("10.0.0.1"); };
  struct Case {
    const char* name;
    std::int32_t id;
  } cases[] = {
      {"extra", 4},     // first other name: above the reserved ids
      {"Local", 1},     // reserved names in any case
      {"DEFAULT", 2},
      {"another", 5},
      {"extra", 0},     // name taken
      {"local", 0},     // a different spelling of a reserved name: id 1 is taken
      {"third", 6},
  };
  // One framework serves all rows, so each row sees the tunnels that earlier rows added.
  for (const auto& c : cases) EXPECT_EQ(framework.addTunnel(c.name, t()), c.id) << c.name;
  EXPECT_EQ(framework.addTunnel("empty", nullptr), 0);
  // The stored name keeps the spelling of the first registration, because the later "local" was
  // refused.
  EXPECT_EQ(framework.findTunnel(1)->name, "Local");
  EXPECT_EQ(framework.findTunnel(3), nullptr);
}

// With no filters, outbound traffic goes to the default tunnel with its source rewritten to that
// tunnel's address, and inbound traffic reaches the local tunnel byte for byte.
TEST_F(FrameworkTest, WithoutFiltersOutboundGoesRemoteAndInboundIsReinjected) {
  const Bytes inbound = PacketBuilder::ipv4("1.2.3.4", "192.168.1.5").udp(53, 40000).payload("x").build();
  framework_.processPacket(1, 2, makePacket(outboundTcp(), false));
  framework_.processPacket(1, 1, makePacket(inbound, true));

  ASSERT_EQ(remote_->sent().size(), 1u);
  EXPECT_EQ(srcOf(remote_->sent()[0]), "10.0.0.2");
  ASSERT_EQ(local_->sent().size(), 1u);
  EXPECT_EQ(local_->sent()[0], inbound);
}

// Five bytes are shorter than any IPv4 header and start with version 0; an empty packet has no
// bytes at all. Filter a would block anything it saw, so both reaching the tunnel proves the chain
// was skipped.
TEST_F(FrameworkTest, PacketsWithoutIpHeaderSkipTheFilters) {
  add(10, 0, "a", applying({::filter::kTargetBlock, 1}));
  const Bytes garbage = {0x00, 0x01, 0x02, 0x03, 0x04};
  framework_.processPacket(1, 2, makePacket(garbage, false));
  framework_.processPacket(1, 2, makePacket({}, false));
  EXPECT_TRUE(callNames().empty());
  // Nothing to translate: they leave as they came.
  ASSERT_EQ(remote_->sent().size(), 2u);
  EXPECT_EQ(remote_->sent()[0], garbage);
}

// Lower priorities run first and equal priorities keep the order they were added in, so p5-first
// runs before p5-second.
TEST_F(FrameworkTest, ChainRunsByPriorityThenInsertionOrder) {
  add(10, 5, "p5-first");
  add(11, -1, "p-1");
  add(12, 5, "p5-second");
  add(13, 0, "p0");
  // A section can hold only one filter: section 12 is refused even with a different priority.
  EXPECT_FALSE(framework_.addFilter(12, 0, std::make_shared<ScriptedFilter>("dup", &log_, &logLock_)));
  // A null filter is refused and leaves nothing stored under its section.
  EXPECT_FALSE(framework_.addFilter(14, 0, nullptr));
  EXPECT_EQ(framework_.getFilter(14), nullptr);

  framework_.processPacket(1, 2, makePacket(outboundTcp(), false));
  EXPECT_EQ(callNames(), (std::vector<std::string>{"p-1", "p0", "p5-first", "p5-second"}));
}

TEST_F(FrameworkTest, FirstFinalDecisionWins) {
  using ::filter::Target;
  struct Case {
    const char* what;
    Target first;
    Target second;
    // Expected deliveries for one packet; 0 for both tunnels means it was dropped.
    int toLocal, toRemote;  // packets each tunnel receives
    std::vector<std::string> calls;
  } cases[] = {
      {"continue_local overridden by block", {1, 0}, {3, 1}, 0, 0, {"a", "b"}},
      {"continue_local kept by continue", {1, 0}, {0, 0}, 1, 0, {"a", "b"}},
      {"local is final", {1, 1}, {3, 1}, 1, 0, {"a"}},
      {"return keeps the default and ends", {0, 1}, {1, 1}, 0, 1, {"a"}},
      {"block drops", {3, 1}, {1, 1}, 0, 0, {"a"}},
  };
  // Going by the case names, a non-final local choice survives a plain continue but is replaced by
  // a later final block. A final choice ends the chain, so b is never called.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto localTunnel = std::make_shared<RecordingTunnel>("192.168.1.5");
    auto remoteTunnel = std::make_shared<RecordingTunnel>("10.0.0.2");
    ::filter::filter_framework framework;
    ASSERT_EQ(framework.addTunnel("local", localTunnel), 1);
    ASSERT_EQ(framework.addTunnel("default", remoteTunnel), 2);
    std::vector<Call> log;
    std::mutex lock;
    framework.addFilter(10, 0, std::make_shared<ScriptedFilter>("a", &log, &lock, applying(c.first)));
    framework.addFilter(11, 1, std::make_shared<ScriptedFilter>("b", &log, &lock, applying(c.second)));

    framework.processPacket(1, 2, makePacket(outboundTcp(), false));
    EXPECT_EQ(localTunnel->sent().size(), static_cast<std::size_t>(c.toLocal));
    EXPECT_EQ(remoteTunnel->sent().size(), static_cast<std::size_t>(c.toRemote));
    std::vector<std::string> names;
    for (const auto& call : log) names.push_back(call.name);
    EXPECT_EQ(names, c.calls);
  }
}

// On its first call slow sees resumed 0 and defers. A worker then calls slow again with resumed
// set and goes on to after, while before is not run again.
TEST_F(FrameworkTest, DeferredPacketResumesAtTheDeferringFilterOnAWorker) {
  add(10, 0, "before");
  add(11, 1, "slow", [](::filter::filter_packet& p) {
    if (p.resumed == 0) {
      p.state = ::filter::kStateDeferred;
    } else {
      p.applyTarget({::filter::kTargetLocal, 0});  // decided on the worker, chain goes on
    }
  });
  add(12, 2, "after");

  framework_.processPacket(1, 2, makePacket(outboundTcp(), false));
  // Waits because delivery happens on the worker, after processPacket has already returned.
  ASSERT_TRUE(local_->waitFor(1));
  EXPECT_EQ(callNames(), (std::vector<std::string>{"before", "slow", "slow+", "after+"}));
  {
    std::lock_guard lock(logLock_);
    // Entry 1 is slow's first call on the test thread; entry 2 is its resumed call on another
    // thread.
    EXPECT_EQ(log_[1].thread, std::this_thread::get_id());
    EXPECT_NE(log_[2].thread, std::this_thread::get_id());
  }
  // Delivered to the tunnel the resumed chain chose, untranslated.
  EXPECT_EQ(local_->sent()[0], outboundTcp());
  EXPECT_TRUE(remote_->sent().empty());
}

// The packet enters with 1 as its second id, yet the resumed filter's final choice of the default
// tunnel decides where it goes. The packet is translated for that tunnel and "after" is never
// reached.
TEST_F(FrameworkTest, DeferredPacketStopsAtAFinalDecisionAndIsTranslated) {
  add(10, 0, "slow", [](::filter::filter_packet& p) {
    if (p.resumed == 0) p.state = ::filter::kStateDeferred;
    else p.applyTarget({::filter::kTargetDefault, 1});
  });
  add(11, 1, "after");
  framework_.processPacket(1, 1, makePacket(outboundTcp(), false));
  ASSERT_TRUE(remote_->waitFor(1));
  EXPECT_EQ(callNames(), (std::vector<std::string>{"slow", "slow+"}));
  EXPECT_EQ(srcOf(remote_->sent()[0]), "10.0.0.2");
  EXPECT_TRUE(checksumsValid(remote_->sent()[0]));
}

TEST_F(FrameworkTest, RefusedDeferralDropsThePacket) {
  add(10, 0, "slow", [](::filter::filter_packet& p) { p.state = ::filter::kStateDeferred; });
  // Stopping the workers first means the deferral cannot be handed over, and the test expects no
  // tunnel to get the packet.
  framework_.workers()->stop(true);
  framework_.processPacket(1, 2, makePacket(outboundTcp(), false));
  EXPECT_TRUE(remote_->sent().empty());
  EXPECT_TRUE(local_->sent().empty());
}

TEST_F(FrameworkTest, UnknownDestinationDrops) {
  // Only ids 1 and 2 are registered, so a final target of 7 has no tunnel to go to.
  add(10, 0, "elsewhere", [](::filter::filter_packet& p) { p.applyTarget({7, 1}); });
  framework_.processPacket(1, 2, makePacket(outboundTcp(), false));
  EXPECT_TRUE(remote_->sent().empty());
  EXPECT_TRUE(local_->sent().empty());
}

// Flows that leave through the node tunnel get its address as source and a
// port of their own; replies from the node get the original destination
// back. Checksums are checked with an independent sum.
TEST_F(FrameworkTest, RemoteFlowsAreTranslatedBothWaysWithValidChecksums) {
  struct Case {
    const char* what;
    PacketBuilder out;
    PacketBuilder reply;
    // Source port the translated outbound packet must carry.
    std::uint16_t expectedPort;
  } cases[] = {
      {"tcp", PacketBuilder::ipv4("192.168.1.5", "1.2.3.4").tcp(50000, 443).payload("hello"),
       PacketBuilder::ipv4("1.2.3.4", "10.0.0.2").tcp(443, 50000).payload("world!"), 50000},
      // Another local address with the same port towards the same server
      // gets the next candidate: the port's first header byte advances
      // (0xC350 -> 0xC450).
      {"tcp second address", PacketBuilder::ipv4("192.168.1.6", "1.2.3.4").tcp(50000, 443),
       PacketBuilder::ipv4("1.2.3.4", "10.0.0.2").tcp(443, 50256), 50256},
      {"udp", PacketBuilder::ipv4("192.168.1.5", "8.8.4.4").udp(40000, 53).payload("query"),
       PacketBuilder::ipv4("8.8.4.4", "10.0.0.2").udp(53, 40000).payload("answer"), 40000},
  };
  // All rows share the fixture framework in order, so the second row's flow meets the mapping the
  // first row left for the same server and port.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Bytes out = c.out.build();
    // Counts are compared with a snapshot because the remote tunnel keeps packets from earlier
    // rows.
    const std::size_t before = remote_->sent().size();
    framework_.processPacket(1, 2, makePacket(out, false));
    ASSERT_EQ(remote_->sent().size(), before + 1);
    const Bytes sent = remote_->sent().back();
    EXPECT_EQ(srcOf(sent), "10.0.0.2");
    EXPECT_EQ(dstOf(sent), dstOf(out));
    EXPECT_EQ(srcPortOf(sent), c.expectedPort);
    EXPECT_TRUE(checksumsValid(sent));

    const std::size_t localBefore = local_->sent().size();
    // The reply enters with the ids swapped and is addressed to the node's address and translated
    // port. It must come back with the original local address and port as its destination, the
    // server as its source, and valid checksums.
    framework_.processPacket(2, 1, makePacket(c.reply.build(), true));
    ASSERT_EQ(local_->sent().size(), localBefore + 1);
    const Bytes back = local_->sent().back();
    EXPECT_EQ(dstOf(back), srcOf(out));
    EXPECT_EQ(dstPortOf(back), srcPortOf(out));
    EXPECT_EQ(srcOf(back), dstOf(out));
    EXPECT_TRUE(checksumsValid(back));
  }
}

// The default tunnel reports address 0, and the test expects the IPv4 packet not to be sent there.
TEST(FrameworkDelivery, Ipv4PacketIsDroppedWhenTheTunnelHasNoAddressYet) {
  ::filter::filter_framework framework;
  auto local = std::make_shared<RecordingTunnel>("192.168.1.5");
  auto remote = std::make_shared<RecordingTunnel>("0.0.0.0");
  ASSERT_EQ(framework.addTunnel("local", local), 1);
  ASSERT_EQ(framework.addTunnel("default", remote), 2);
  framework.processPacket(1, 2, makePacket(PacketBuilder::ipv4("192.168.1.5", "1.2.3.4").udp(1, 2).build(), false));
  EXPECT_TRUE(remote->sent().empty());
}

class RecordingForwarder : public ::filter::dns_forwarder {
 public:
  void onInbound(const ::filter::FilterPacketPtr& p) override { inbound.push_back(p->packet->size()); }
  void onOutbound(const ::filter::FilterPacketPtr& p) override {
    outbound.push_back(p->packet->size());
    // A rewriteTo of 0 means no rewrite. Otherwise the destination is changed after
    // classification, so any checksum has to be fixed later, at delivery.
    if (rewriteTo != 0 && p->packet->ipHeader) p->packet->ipHeader->dstAddr = rewriteTo;
  }
  std::vector<std::uint32_t> inbound, outbound;
  std::uint32_t rewriteTo = 0;
};

// Keeps every forwarder pointer it is given, in order, and counts its filterPacket calls.
class ForwarderUser : public ::filter::filter, public ::filter::dns_forwarder_user {
 public:
  void filterPacket(const ::filter::FilterPacketPtr&) override { ++calls; }
  std::int32_t kind() const override { return ::filter::kKindDns; }
  void setForwarder(::filter::DnsForwarderPtr f) override { given.push_back(std::move(f)); }
  std::vector<::filter::DnsForwarderPtr> given;
  int calls = 0;
};

TEST_F(FrameworkTest, DnsForwarderSeesInboundFirstAndOutboundAtDelivery) {
  auto forwarder = std::make_shared<RecordingForwarder>();
  auto early = std::make_shared<ForwarderUser>();
  // Added before any forwarder is set, so it first gets an empty pointer and then the forwarder
  // once setDnsForwarder runs.
  ASSERT_TRUE(framework_.addFilter(::filter::kSectionServiceDns, -98, early));
  framework_.setDnsForwarder(forwarder);
  auto late = std::make_shared<ForwarderUser>();
  ASSERT_TRUE(framework_.addFilter(::filter::kSectionDns, 0, late));
  ASSERT_EQ(early->given.size(), 2u);  // empty on add, then the forwarder
  EXPECT_EQ(early->given.back(), forwarder);
  // Added after the forwarder was set, it gets it exactly once, when it is added.
  ASSERT_EQ(late->given.size(), 1u);
  EXPECT_EQ(late->given.back(), forwarder);

  const Bytes in = PacketBuilder::ipv4("1.2.3.4", "192.168.1.5").udp(53, 40000).payload("abc").build();
  framework_.processPacket(1, 1, makePacket(in, true));
  // The inbound packet reaches the forwarder on the inbound side only, and with its size
  // unchanged.
  EXPECT_EQ(forwarder->inbound, std::vector<std::uint32_t>{static_cast<std::uint32_t>(in.size())});
  EXPECT_TRUE(forwarder->outbound.empty());

  // An outbound packet kept local, its destination rewritten by the
  // forwarder: it leaves with checksums that match the new address.
  forwarder->rewriteTo = ip("5.6.7.8");
  add(20, 0, "keep-local", applying({::filter::kTargetLocal, 1}));
  framework_.processPacket(1, 2, makePacket(outboundTcp(), false));
  ASSERT_EQ(forwarder->outbound.size(), 1u);
  // The local tunnel now holds the earlier inbound packet plus this kept-local one.
  ASSERT_EQ(local_->sent().size(), 2u);
  EXPECT_EQ(dstOf(local_->sent()[1]), "5.6.7.8");
  EXPECT_TRUE(checksumsValid(local_->sent()[1]));
  // The DNS-section filter is called for both the inbound and the outbound packet.
  EXPECT_EQ(early->calls, 2);
}

// An IPv6 packet is passed to the filters, and the default tunnel receives its bytes unchanged.
TEST_F(FrameworkTest, Ipv6PacketsReachTheFiltersAndLeaveUntranslated) {
  add(10, 0, "seen");
  const Bytes v6 = PacketBuilder::ipv6("fd00::1", "2001:db8::1").udp(1000, 2000).payload("six").build();
  framework_.processPacket(1, 2, makePacket(v6, false));
  EXPECT_EQ(callNames(), std::vector<std::string>{"seen"});
  ASSERT_EQ(remote_->sent().size(), 1u);
  EXPECT_EQ(remote_->sent()[0], v6);
}

// Packets enter from two receiving threads while the filter defers every
// other one to the workers: every packet comes out exactly once.
TEST(FrameworkConcurrency, TwoReceiversWithDeferralLoseNothing) {
  ::filter::filter_framework framework;
  auto local = std::make_shared<RecordingTunnel>("192.168.1.5");
  auto remote = std::make_shared<RecordingTunnel>("10.0.0.2");
  ASSERT_EQ(framework.addTunnel("local", local), 1);
  ASSERT_EQ(framework.addTunnel("default", remote), 2);
  std::vector<Call> log;
  std::mutex logLock;
  std::atomic<int> calls{0};
  // The source port decides: odd ports defer; resumed packets go local.
  framework.addFilter(10, 0, std::make_shared<ScriptedFilter>("mixed", &log, &logLock, [&](::filter::filter_packet& p) {
    calls.fetch_add(1);
    const bool odd = (p.packet->tcpHeader->src() & 1) != 0;
    if (odd && p.resumed == 0) p.state = ::filter::kStateDeferred;
    else if (odd) p.applyTarget({::filter::kTargetLocal, 1});
  }));

  // Each thread sends 400 consecutive ports: 10000 to 10399 and 20000 to 20399, so they never
  // overlap. That gives 200 odd and 200 even per thread, 400 of each in all. Calls come to 400 for
  // even ports plus 2 × 400 for odd ports, which is 1200 = 3 × kPerThread.
  constexpr int kPerThread = 400;
  auto feed = [&](int base) {
    for (int i = 0; i < kPerThread; ++i) {
      const auto port = static_cast<std::uint16_t>(base + i);
      framework.processPacket(1, 2, makePacket(PacketBuilder::ipv4("192.168.1.5", "1.2.3.4").tcp(port, 80).build(), false));
    }
  };
  std::thread a(feed, 10000), b(feed, 20000);
  a.join();
  b.join();
  // Joining the feeders does not cover deferred packets, which can still be finishing on the
  // workers.
  ASSERT_TRUE(local->waitFor(kPerThread));
  ASSERT_TRUE(remote->waitFor(kPerThread));
  EXPECT_EQ(local->sent().size(), static_cast<std::size_t>(kPerThread));
  EXPECT_EQ(remote->sent().size(), static_cast<std::size_t>(kPerThread));
  EXPECT_EQ(calls.load(), 3 * kPerThread);
}

// Session set-up racing with traffic: filters, a tunnel and the DNS
// forwarder are added while two receiving threads hand packets in. Packets
// already on their way may miss a filter added meanwhile, but none is lost
// or delivered twice, and once set-up is done every packet sees the whole
// chain and the forwarder.
TEST(FrameworkConcurrency, SetUpWhilePacketsFlowLosesNothing) {
  ::filter::filter_framework framework;
  auto local = std::make_shared<RecordingTunnel>("192.168.1.5");
  auto remote = std::make_shared<RecordingTunnel>("10.0.0.2");
  ASSERT_EQ(framework.addTunnel("local", local), 1);
  ASSERT_EQ(framework.addTunnel("default", remote), 2);

  class CountingFilter : public ::filter::filter {
   public:
    void filterPacket(const ::filter::FilterPacketPtr&) override { calls.fetch_add(1); }
    std::int32_t kind() const override { return ::filter::kKindIpData; }
    std::atomic<int> calls{0};
  };
  class CountingForwarder : public ::filter::dns_forwarder {
   public:
    void onInbound(const ::filter::FilterPacketPtr&) override { inbound.fetch_add(1); }
    void onOutbound(const ::filter::FilterPacketPtr&) override { outbound.fetch_add(1); }
    std::atomic<int> inbound{0}, outbound{0};
  };

  // Both feeders spin on go, so their traffic starts together with the set-up loop.
  constexpr int kPerThread = 300;
  std::atomic<bool> go{false};
  auto feed = [&](bool inbound) {
    while (!go.load()) std::this_thread::yield();
    for (int i = 0; i < kPerThread; ++i) {
      const auto port = static_cast<std::uint16_t>(10000 + i);
      const Bytes bytes = inbound ? PacketBuilder::ipv4("1.2.3.4", "192.168.1.5").udp(80, port).build()
                                  : PacketBuilder::ipv4("192.168.1.5", "1.2.3.4").tcp(port, 80).build();
      framework.processPacket(1, inbound ? 1 : 2, makePacket(bytes, inbound));
    }
  };
  std::thread out(feed, false), in(feed, true);
  std::vector<std::shared_ptr<CountingFilter>> filters;
  std::vector<std::shared_ptr<CountingForwarder>> forwarders;
  go = true;
  for (int i = 0; i < 8; ++i) {
    filters.push_back(std::make_shared<CountingFilter>());
    // Priorities go from 8 down to 1, so each new filter sorts ahead of all earlier ones.
    EXPECT_TRUE(framework.addFilter(100 + i, 8 - i, filters.back()));  // each new one goes first
    forwarders.push_back(std::make_shared<CountingForwarder>());
    framework.setDnsForwarder(forwarders.back());
    // Ids 1 and 2 are taken and 3 is skipped, so extra tunnel i gets 4 + i; i = 7 gives 11,
    // checked at the end.
    EXPECT_EQ(framework.addTunnel("extra" + std::to_string(i), std::make_shared<RecordingTunnel>("10.0.1.1")), 4 + i);
    std::this_thread::yield();
  }
  out.join();
  in.join();
  // No counting filter sets a target, so the 300 outbound packets go to the default tunnel and the
  // 300 inbound ones to the local tunnel.
  EXPECT_EQ(remote->sent().size(), static_cast<std::size_t>(kPerThread));
  EXPECT_EQ(local->sent().size(), static_cast<std::size_t>(kPerThread));

  // After both threads have joined, one packet in each direction must pass all 8 filters, so every
  // count rises by exactly 2. Only the last forwarder set is expected to see them.
  std::vector<int> before;
  for (const auto& f : filters) before.push_back(f->calls.load());
  const auto& forwarder = *forwarders.back();
  const int inboundBefore = forwarder.inbound.load();
  const int outboundBefore = forwarder.outbound.load();
  framework.processPacket(1, 2, makePacket(PacketBuilder::ipv4("192.168.1.5", "1.2.3.4").tcp(9, 80).build(), false));
  framework.processPacket(1, 1, makePacket(PacketBuilder::ipv4("1.2.3.4", "192.168.1.5").udp(80, 9).build(), true));
  for (std::size_t i = 0; i < filters.size(); ++i) EXPECT_EQ(filters[i]->calls.load(), before[i] + 2) << i;
  EXPECT_EQ(forwarder.inbound.load(), inboundBefore + 1);
  EXPECT_EQ(forwarder.outbound.load(), outboundBefore + 1);
  EXPECT_EQ(framework.findTunnel(11)->name, "extra7");
}

// Captured bytes are outside input: cut-off headers and length fields that
// lie must pass the real chain (every built-in and rule filter, the DNS
// forwarder, translation and checksums) without harm, and the chain must
// still work afterwards.
TEST(FrameworkBadInput, CutAndLyingPacketsPassTheRealChainWithoutHarm) {
  auto local = std::make_shared<RecordingTunnel>("192.168.1.5");
  auto remote = std::make_shared<RecordingTunnel>("10.0.0.2");
  ::filter::filter_framework framework;
  ASSERT_EQ(framework.addTunnel("local", local), 1);
  ASSERT_EQ(framework.addTunnel("default", remote), 2);
  auto localNetwork = std::make_shared<::filter::filter_local_netword>();
  localNetwork->setLocalAddress(ip("192.168.1.5"));
  auto dns = std::make_shared<::filter::filter_dns>(::filter::Target{}, ip("8.8.8.8"));
  ASSERT_TRUE(dns->addDomain("(.+\\.)?example\\.com", ::filter::kListRemote));
  auto list = std::make_shared<::filter::filter_ip_data>(::filter::Target{::filter::kTargetLocal, 1});
  list->addEntry("1.2.0.0/16", ::filter::kListRemote);
  ASSERT_TRUE(framework.addFilter(::filter::kSectionBlockIpv6, -100, std::make_shared<::filter::filter_block_ipv6>()));
  ASSERT_TRUE(framework.addFilter(::filter::kSectionLocalNetwork, -99, localNetwork));
  ASSERT_TRUE(framework.addFilter(::filter::kSectionDns, 0, dns));
  ASSERT_TRUE(framework.addFilter(::filter::kSectionIpData, 1, list));
  framework.setDnsForwarder(std::make_shared<::filter::filter_dns_forward>());

  struct Sample {
    Bytes bytes;
    bool inbound;
  };
  // Samples cover a DNS query, its A-record response, a TCP packet and an IPv6 DNS query. Each is
  // cut and corrupted below.
  const Sample samples[] = {
      {PacketBuilder::ipv4("192.168.1.5", "1.1.1.1").udp(5353, 53).payload(test_support::dnsQuery(7, "www.example.com")).build(), false},
      {PacketBuilder::ipv4("1.1.1.1", "192.168.1.5").udp(53, 5353)
           .payload(test_support::dnsResponseA(7, "www.example.com", {"1.2.3.4", "1.2.3.5"})).build(), true},
      {PacketBuilder::ipv4("192.168.1.5", "1.2.3.4").tcp(50000, 443).payload("hello").build(), false},
      {PacketBuilder::ipv6("fd00::1", "2001:db8::1").udp(1000, 53).payload(test_support::dnsQuery(8, "a.example.com")).build(), false},
  };
  // Field corruptions: offset -> value (applied when the packet is long
  // enough). IPv4 header length and total length, UDP length, TCP data
  // offset, DNS counts and a DNS name that is a pointer past the end.
  const std::pair<std::size_t, std::uint8_t> corruptions[] = {
      {0, 0x4F}, {0, 0x41}, {2, 0xFF}, {3, 0xFF}, {2, 0x00}, {3, 0x08}, {9, 0x11}, {9, 0x06},
      {24, 0xFF}, {25, 0xFF}, {24, 0x00}, {25, 0x03}, {32, 0xF0}, {32, 0x00},
      {32, 0xFF}, {33, 0xFF}, {34, 0xFF}, {40, 0xC0}, {41, 0xFF}, {4, 0xFF}, {5, 0xFF},
  };

  std::size_t processed = 0;
  auto feed = [&](const Bytes& bytes, bool inbound) {
    // Inbound samples enter with ids 2, 1 and outbound ones with 1, 2, matching the translation
    // test.
    framework.processPacket(inbound ? 2 : 1, inbound ? 1 : 2, makePacket(bytes, inbound));
    ++processed;
  };
  for (const auto& sample : samples) {
    // Feeds every strict prefix, from 0 bytes up to one byte short, so each header is cut at every
    // position.
    for (std::size_t cut = 0; cut < sample.bytes.size(); ++cut) {
      feed(Bytes(sample.bytes.begin(), sample.bytes.begin() + static_cast<std::ptrdiff_t>(cut)), sample.inbound);
    }
    for (const auto& [offset, value] : corruptions) {
      // Each corruption is applied alone to a fresh copy; offsets past the sample's end are
      // skipped.
      if (offset >= sample.bytes.size()) continue;
      Bytes bad = sample.bytes;
      bad[offset] = value;
      feed(bad, sample.inbound);
    }
  }
  // Deferred packets finish on the workers; stopping waits for them.
  framework.workers()->stop(true);
  // Any input may be dropped, but no input may produce more than one output.
  EXPECT_LE(local->sent().size() + remote->sent().size(), processed) << "a packet came out twice";

  // The chain still classifies and translates a good packet.
  ::filter::filter_framework fresh;
  ASSERT_EQ(fresh.addTunnel("local", local), 1);
  ASSERT_EQ(fresh.addTunnel("default", remote), 2);
  ASSERT_TRUE(fresh.addFilter(::filter::kSectionLocalNetwork, -99, localNetwork));
  ASSERT_TRUE(fresh.addFilter(::filter::kSectionIpData, 1, list));
  const std::size_t before = remote->sent().size();
  fresh.processPacket(1, 2, makePacket(samples[2].bytes, false));  // may be deferred once
  // Waits because the good packet may finish on a worker after processPacket returns.
  ASSERT_TRUE(remote->waitFor(before + 1));
  EXPECT_EQ(remote->sent().size(), before + 1);
  EXPECT_EQ(srcOf(remote->sent().back()), "10.0.0.2");
  EXPECT_TRUE(checksumsValid(remote->sent().back()));
}

}  // namespace
