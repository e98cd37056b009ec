/*
 * Tests the process filter, which finds the process owning an outbound IPv4 TCP or UDP packet's
 * local socket and turns that process's listed kind into a target. Unit tests drive it through
 * FakeOwners, a scripted owner table whose snapshot can be held in the middle of a refresh. They
 * also use wrap and run, which build a filter_packet and read back its target and state. A first
 * pass that misses is deferred, and the resumed pass triggers one shared table refresh. System
 * tests read the real kernel tables through SystemSocketOwners, using forked children, dual-stack
 * sockets and copies of this binary that act as client or launcher when VX_TREE_ROLE is set.
 */
#include "engine/filters/process_filter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/reader.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <poll.h>

#include <atomic>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/filters/address_filters.h"
#include "engine/filters/builtin_filter_factories.h"
#include "engine/filters/filter_framework.h"
#include "engine/filters/rule_parser.h"
#include "tests/support/packet_builder.h"
#include "tests/support/temp_dir.h"

namespace {

using ::filter::filter_packet;
using ::filter::filter_process;
using ::filter::FilterPacketPtr;
using test_support::Bytes;
using test_support::PacketBuilder;

// Returns the address in network byte order, the form the owner rows and packet headers use. A
// parse failure becomes a test failure, and the zeroed address is returned.
std::uint32_t ip(const char* text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  return a.s_addr;
}

// Copies and parses the bytes, marks the packet as coming from the local side with no target
// chosen yet, and sets resumed for the filter's second pass after a deferral. inbound flips the
// divert direction, which the filter ignores.
FilterPacketPtr wrap(const Bytes& bytes, std::int32_t resumed, bool inbound = false) {
  auto packet = std::make_shared<tunnel::ip_packet>(static_cast<std::uint32_t>(bytes.size()));
  std::memcpy(packet->data(), bytes.data(), bytes.size());
  packet->parseHeaders();
  packet->addressRecord.Direction = inbound ? divert::kDirectionInbound : divert::kDirectionOutbound;
  auto fp = std::make_shared<filter_packet>();
  fp->packet = packet;
  fp->from = ::filter::kTargetLocal;
  fp->to = ::filter::kTargetDefault;
  fp->resumed = resumed;
  return fp;
}

// Every scripted socket row and every built packet use these two ends. A packet from kMe:port to
// kPeer:443 matches exactly the row that addTcp(port, pid) creates.
constexpr const char* kMe = "100.64.0.5";
constexpr const char* kPeer = "8.8.4.4";

// A scripted owner table; counts how often it is read and how many reads
// overlap, and can hold one snapshot after it has read the tables.
class FakeOwners : public platform::SocketOwnerSource {
 public:
  // Wraps the base snapshot with bookkeeping. active_ counts calls in flight and maxActive_ keeps
  // the highest count seen, so a test can show that refreshes never overlap. When the gate is
  // armed, this call flips it to kHolding after the read, wakes waitUntilHeld and blocks until
  // release(). That lets a test add sockets while a refresh is known to be in flight.
  bool snapshot(platform::OwnerSnapshot& out) override {
    const int active = ++active_;
    // Lock-free maximum: a failed compare_exchange_weak reloads most, so the loop retries until
    // maxActive_ is at least active. For example, with active 2 and most 1 it stores 2.
    for (int most = maxActive_; active > most && !maxActive_.compare_exchange_weak(most, active);) {
    }
    const bool ok = SocketOwnerSource::snapshot(out);
    ++snapshots_;
    if (slowReads_) std::this_thread::sleep_for(std::chrono::microseconds(200));  // widens any overlap
    {
      std::unique_lock lock(gateMutex_);
      if (gate_ == Gate::kArmed) {
        gate_ = Gate::kHolding;
        gateChanged_.notify_all();
        // The 20 s limit keeps a test that never calls release() from hanging forever.
        gateChanged_.wait_for(lock, std::chrono::seconds(20), [&] { return gate_ == Gate::kOpen; });
      }
    }
    --active_;
    return ok;
  }
  // The next snapshot stops after reading until release().
  void holdNextSnapshot() {
    std::lock_guard lock(gateMutex_);
    gate_ = Gate::kArmed;
  }
  // True once the held snapshot has read the tables (at most 10 s).
  bool waitUntilHeld() {
    std::unique_lock lock(gateMutex_);
    return gateChanged_.wait_for(lock, std::chrono::seconds(10), [&] { return gate_ == Gate::kHolding; });
  }
  // Besides freeing the held snapshot, this leaves the gate open, so every later snapshot passes
  // straight through.
  void release() {
    std::lock_guard lock(gateMutex_);
    gate_ = Gate::kOpen;
    gateChanged_.notify_all();
  }
  void slowReads() { slowReads_ = true; }
  int snapshots() const { return snapshots_; }
  int maxActive() const { return maxActive_; }

  // The rows are copied even on failure, so only the false return tells the refresh that the TCP
  // table is unusable.
  bool tcpTable(std::vector<platform::TcpOwnerRow>& rows) override {
    std::lock_guard lock(mutex_);
    rows = data_.tcp;
    return !failTcp_;
  }
  bool udpTable(std::vector<platform::UdpOwnerRow>& rows) override {
    std::lock_guard lock(mutex_);
    rows = data_.udp;
    return true;
  }
  // reads_ counts process-list reads, which the tests treat as the number of refreshes performed.
  bool processes(std::vector<platform::ProcessEntry>& list) override {
    std::lock_guard lock(mutex_);
    ++reads_;
    list = data_.processes;
    return true;
  }

  void addProcess(std::uint32_t pid, const char* name, std::uint32_t parent) {
    std::lock_guard lock(mutex_);
    data_.processes.push_back({pid, name, parent});
  }
  // A TCP connection kMe:port -> kPeer:443 owned by pid.
  void addTcp(std::uint16_t port, std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    // Port and addresses are stored in network order to match ip() and the packet headers.
    data_.tcp.push_back({ip(kMe), htons(port), ip(kPeer), htons(443), pid});
  }
  void addUdp(std::uint16_t port, std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    // A UDP row has a local address of 0, a port and no peer. A UDP packet therefore matches on
    // its source port whatever its destination.
    data_.udp.push_back({0, htons(port), pid});
  }
  void removeProcess(std::uint32_t pid) {
    std::lock_guard lock(mutex_);
    // Only the process entry goes; its socket rows stay. This models a socket whose owner vanished
    // before the refresh read the process list.
    std::erase_if(data_.processes, [&](const auto& p) { return p.pid == pid; });
  }
  void failTcp(bool on) { failTcp_ = on; }
  int reads() const { return reads_; }

 private:
  std::mutex mutex_;
  platform::OwnerSnapshot data_;
  std::atomic<bool> failTcp_{false};
  std::atomic<int> reads_{0};
  std::atomic<bool> slowReads_{false};
  std::atomic<int> snapshots_{0};
  std::atomic<int> active_{0};
  std::atomic<int> maxActive_{0};
  // kOpen lets snapshots through, kArmed marks the next one to be held, and kHolding means that
  // snapshot has read the tables and is now blocked.
  enum class Gate { kOpen, kArmed, kHolding };
  std::mutex gateMutex_;
  std::condition_variable gateChanged_;
  Gate gate_ = Gate::kOpen;
};

// These build packets that line up with the rows from addTcp and addUdp: TCP to kPeer:443, and UDP
// to port 9000, which no row restricts.
Bytes tcpFrom(std::uint16_t port) { return PacketBuilder::ipv4(kMe, kPeer).tcp(port, 443).build(); }
Bytes udpFrom(std::uint16_t port) { return PacketBuilder::ipv4(kMe, kPeer).udp(port, 9000).build(); }

// The outcome of one filter pass: the target the packet was sent to and the state the filter left
// it in.
struct Decision {
  std::int32_t to;
  std::int32_t state;
};
// No decision at all: the target is untouched and the state is undecided.
constexpr Decision kUnchanged{::filter::kTargetDefault, ::filter::kStateUndecided};
// The filter asks to see the packet again on a resumed pass.
constexpr Decision kDeferred{::filter::kTargetDefault, ::filter::kStateDeferred};
// Decided while keeping kTargetDefault; this is what a process listed remote produces.
constexpr Decision kRemote{::filter::kTargetDefault, ::filter::kStateDecided};
constexpr Decision kBlocked{::filter::kTargetBlock, ::filter::kStateDecided};
// The default target used below: kind 0 sends packets local.
constexpr ::filter::Target kDefaultLocal{::filter::kTargetLocal, 1};
// What an owner of kind 0 gets under kDefaultLocal: decided, sent local.
constexpr Decision kDefault{::filter::kTargetLocal, ::filter::kStateDecided};

// Runs one fresh packet through the filter and returns where it ended up. No state is kept between
// calls except inside f.
Decision run(filter_process& f, const Bytes& bytes, std::int32_t resumed, bool inbound = false) {
  auto fp = wrap(bytes, resumed, inbound);
  f.filterPacket(fp);
  return {fp->to, fp->state};
}

// Checks both fields and tags each failure with what. actual is evaluated once into a_, and the
// do/while(0) keeps the macro a single statement.
#define EXPECT_DECISION(actual, expected, what)  \
  do {                                           \
    const Decision a_ = (actual);                \
    EXPECT_EQ(a_.to, (expected).to) << (what);   \
    EXPECT_EQ(a_.state, (expected).state) << (what); \
  } while (0)

// A process tree:
//   1 systemd
//   ├─ 100 Game (listed remote)
//   │   ├─ 101 helper ── 102 worker         (inherit remote)
//   │   └─ 110 gnome-shell ── 111 editor    (built-in launcher: kind 0)
//   ├─ 120 blocked-app (listed block) ── 121 child
//   ├─ 300 other                            (unlisted: kind 0)
//   ├─ 400 loopa <-> 401 loopb              (parent loop)
//   └─ 500 orphan, parent 999 gone
class ProcessFilterTree : public ::testing::Test {
 protected:
  // Each pid p owns TCP port 10000+p and UDP port 20000+p; for example, pid 101 owns TCP 10101 and
  // UDP 20101. Pid 600 is its own parent, and 500's parent is absent. "GAME" is listed in upper
  // case while the process is "game", so list matching does not depend on case.
  void SetUp() override {
    owners_->addProcess(1, "systemd", 0);
    owners_->addProcess(100, "game", 1);
    owners_->addProcess(101, "helper", 100);
    owners_->addProcess(102, "worker", 101);
    owners_->addProcess(110, "gnome-shell", 100);
    owners_->addProcess(111, "editor", 110);
    owners_->addProcess(120, "blocked-app", 1);
    owners_->addProcess(121, "child", 120);
    owners_->addProcess(300, "other", 1);
    owners_->addProcess(400, "loopa", 401);
    owners_->addProcess(401, "loopb", 400);
    owners_->addProcess(500, "orphan", 999);
    owners_->addProcess(600, "self", 600);
    for (std::uint32_t pid : {100u, 101u, 102u, 110u, 111u, 120u, 121u, 300u, 400u, 401u, 500u, 600u}) {
      owners_->addTcp(static_cast<std::uint16_t>(10000 + pid), pid);
      owners_->addUdp(static_cast<std::uint16_t>(20000 + pid), pid);
    }
    filter_.addName("GAME", ::filter::kListRemote);
    filter_.addName("blocked-app", ::filter::kListBlock);
  }

  std::shared_ptr<FakeOwners> owners_ = std::make_shared<FakeOwners>();
  // The third argument is false, so decisions need an owner lookup. The tests that pass true are
  // decided without touching the tables.
  filter_process filter_{owners_, kDefaultLocal, false};
};

// Each pid goes through a resumed pass that must decide, then a first pass on TCP and on UDP that
// must hit the cache. Only pid 100, the first case, also tries a first pass before any refresh.
TEST_F(ProcessFilterTree, OwnersDecideAfterOneDeferral) {
  struct Case {
    std::uint32_t pid;
    Decision expected;
  };
  const std::vector<Case> cases = {
      {100, kRemote},  {101, kRemote},  {102, kRemote},   {110, kDefault}, {111, kDefault}, {120, kBlocked},
      {121, kBlocked}, {300, kDefault}, {400, kDefault},  {401, kDefault}, {500, kDefault}, {600, kDefault},
  };
  for (const auto& c : cases) {
    const auto port = static_cast<std::uint16_t>(10000 + c.pid);
    const std::string what = "tcp pid " + std::to_string(c.pid);
    // The receiving thread never reads the tables: an unknown owner defers.
    if (c.pid == 100) {
      EXPECT_DECISION(run(filter_, tcpFrom(port), 0), kDeferred, what);
      // A deferred first pass performs no table read.
      EXPECT_EQ(owners_->reads(), 0);
    }
    EXPECT_DECISION(run(filter_, tcpFrom(port), 1), c.expected, what);
    // Now cached: decided on the first pass, TCP and UDP alike.
    EXPECT_DECISION(run(filter_, tcpFrom(port), 0), c.expected, what + " cached");
    EXPECT_DECISION(run(filter_, udpFrom(static_cast<std::uint16_t>(20000 + c.pid)), 0), c.expected,
                    "udp pid " + std::to_string(c.pid));
  }
  // The first resumed pass saw every row at once, so each later pid was already cached and no
  // second refresh ran.
  EXPECT_EQ(owners_->reads(), 1);  // one refresh learned every socket
  // Entries come straight from the process list, including the loop pair 400/401, whose parents
  // point at each other.
  ASSERT_NE(filter_.process(400), nullptr);
  EXPECT_EQ(filter_.process(400)->parentPid, 401u);
  EXPECT_EQ(filter_.process(100)->name, "game");
}

// Every packet here is outside what the filter attributes, so none may be touched.
TEST_F(ProcessFilterTree, UnknownSocketsAndIneligiblePacketsGetNoDecision) {
  // A connection whose four fields differ from every row.
  const Bytes otherRemote = PacketBuilder::ipv4(kMe, kPeer).tcp(10100, 444).build();
  EXPECT_DECISION(run(filter_, otherRemote, 1), kUnchanged, "other remote port");
  EXPECT_DECISION(run(filter_, tcpFrom(12345), 1), kUnchanged, "no such socket");
  // The same socket as the cached-to-be TCP row, but the inbound direction alone keeps it
  // undecided.
  EXPECT_DECISION(run(filter_, tcpFrom(10100), 0, /*inbound=*/true), kUnchanged, "inbound");
  EXPECT_DECISION(run(filter_, PacketBuilder::ipv4(kMe, kPeer).icmp(8, 0).build(), 0), kUnchanged, "icmp");
  EXPECT_DECISION(run(filter_, PacketBuilder::ipv6("fd00::1", "fd00::2").tcp(10100, 443).build(), 0), kUnchanged,
                  "ipv6");
  // A packet that does not come from the local side is left undecided even though its socket is
  // known.
  auto fromNode = wrap(tcpFrom(10100), 0);
  fromNode->from = ::filter::kTargetDefault;
  filter_.filterPacket(fromNode);
  EXPECT_EQ(fromNode->state, ::filter::kStateUndecided);
}

// The socket row for 10300 remains, but without a process entry the refresh attributes nothing and
// stores no record for 300.
TEST_F(ProcessFilterTree, SocketOfAVanishedProcessIsNotAttributed) {
  owners_->removeProcess(300);
  EXPECT_DECISION(run(filter_, tcpFrom(10300), 1), kUnchanged, "owner gone before the refresh");
  EXPECT_EQ(filter_.process(300), nullptr);
}

// A failing TCP table discards the whole refresh, UDP rows included, so neither protocol learns
// anything. Once the table reads again, the next resumed miss refreshes and decides.
TEST_F(ProcessFilterTree, UnreadableTableStopsTheRefresh) {
  owners_->failTcp(true);
  EXPECT_DECISION(run(filter_, tcpFrom(10100), 1), kUnchanged, "tcp table fails");
  EXPECT_DECISION(run(filter_, udpFrom(20100), 1), kUnchanged, "udp learns nothing either");
  EXPECT_EQ(filter_.process(100), nullptr);
  owners_->failTcp(false);
  EXPECT_DECISION(run(filter_, tcpFrom(10100), 1), kRemote, "recovered");
}

// Pid 300 is first cached as "other", kind 0. A new socket under the same pid, now named "Game",
// misses the cache. The refresh then replaces the record, stores the name lower-cased and hands
// out the listed remote kind.
TEST_F(ProcessFilterTree, ReusedPidWithAnotherNameIsRebuilt) {
  EXPECT_DECISION(run(filter_, tcpFrom(10300), 1), kDefault, "other");
  owners_->removeProcess(300);
  owners_->addProcess(300, "Game", 1);
  owners_->addTcp(30300, 300);
  EXPECT_DECISION(run(filter_, tcpFrom(30300), 1), kRemote, "new program under the old pid");
  EXPECT_EQ(filter_.process(300)->name, "game");
}

// The parent's name is built in, but once it is also listed, its child inherits the listed remote
// kind rather than the built-in kind 0.
TEST(ProcessFilter, ListedBuiltinNameTakesTheRuleKind) {
  auto owners = std::make_shared<FakeOwners>();
  owners->addProcess(10, "systemd", 0);
  owners->addProcess(11, "app", 10);
  owners->addTcp(1011, 11);
  filter_process f(owners, kDefaultLocal, false);
  f.addName("systemd", ::filter::kListRemote);
  EXPECT_DECISION(run(f, tcpFrom(1011), 1), kRemote, "child of a listed built-in");
}

// settings.builtinNames replaces the built-in list, and "My-Launcher" matches "my-launcher"
// regardless of case. Inheritance from the listed "game" therefore stops there, and "tool" gets
// kind 0, which means the default target local.
TEST(ProcessFilter, BuiltinNamesAreSettings) {
  auto owners = std::make_shared<FakeOwners>();
  owners->addProcess(10, "game", 0);
  owners->addProcess(11, "my-launcher", 10);
  owners->addProcess(12, "tool", 11);
  owners->addTcp(1012, 12);
  ::filter::ProcessFilterSettings settings;
  settings.builtinNames = {"My-Launcher"};
  filter_process f(owners, kDefaultLocal, false, settings);
  f.addName("game", ::filter::kListRemote);
  EXPECT_DECISION(run(f, tcpFrom(1012), 1), kDefault, "launcher stops inheritance");
}

// With the default target kTargetDefault and true passed, outbound TCP and UDP are decided on the
// first pass without a single process-list read. Inbound packets still get no decision.
TEST(ProcessFilter, SameTargetAppliesTheDefaultWithoutLookup) {
  auto owners = std::make_shared<FakeOwners>();
  filter_process f(owners, {::filter::kTargetDefault, 1}, true);
  EXPECT_DECISION(run(f, tcpFrom(5555), 0), kRemote, "tcp");
  EXPECT_DECISION(run(f, udpFrom(5555), 0), kRemote, "udp");
  EXPECT_DECISION(run(f, tcpFrom(5555), 0, true), kUnchanged, "inbound");
  EXPECT_EQ(owners->reads(), 0);
}

// A 198-deep chain under the listed "game". Four threads each take every fourth pid on resumed
// passes at the same time, and every packet must come out decided remote however their refreshes
// interleave.
TEST(ProcessFilter, ConcurrentResumedPassesAgree) {
  auto owners = std::make_shared<FakeOwners>();
  owners->addProcess(1, "game", 0);
  for (std::uint32_t pid = 2; pid < 200; ++pid) {
    owners->addProcess(pid, "proc", pid - 1);
    owners->addTcp(static_cast<std::uint16_t>(1000 + pid), pid);
  }
  filter_process f(owners, kDefaultLocal, false);
  f.addName("game", ::filter::kListRemote);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (std::uint32_t pid = 2 + t; pid < 200; pid += 4) {
        auto fp = wrap(tcpFrom(static_cast<std::uint16_t>(1000 + pid)), 1);
        f.filterPacket(fp);
        if (fp->to != ::filter::kTargetDefault || fp->state != ::filter::kStateDecided) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Packets that miss while a refresh runs may not use it (it read the tables
// before their sockets were known) and wait for the next one, which all of
// them share.
TEST(ProcessFilter, MissesDuringARefreshShareTheNextOne) {
  auto owners = std::make_shared<FakeOwners>();
  owners->addProcess(1, "game", 0);
  filter_process f(owners, kDefaultLocal, false);
  f.addName("game", ::filter::kListRemote);

  // The starter's socket 40000 is in no table. Its refresh reads the tables and is then held.
  owners->holdNextSnapshot();
  Decision first{};
  std::thread starter([&] { first = run(f, udpFrom(40000), 1); });
  const bool held = owners->waitUntilHeld();

  constexpr int kLate = 6;
  // These sockets appear only after the held refresh has read the tables, so that refresh cannot
  // know them.
  for (int i = 0; i < kLate; ++i) owners->addUdp(static_cast<std::uint16_t>(41000 + i), 1);
  std::vector<Decision> late(kLate);
  std::vector<std::thread> threads;
  for (int i = 0; i < kLate; ++i) {
    // Each thread misses on one late socket while the held refresh is still running.
    threads.emplace_back([&, i] { late[i] = run(f, udpFrom(static_cast<std::uint16_t>(41000 + i)), 1); });
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Waits, for up to 10 s, until the starter and all six late misses are counted as waiting before
  // releasing.
  while (f.refreshCounters().waiting < kLate + 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const auto waiting = f.refreshCounters().waiting;
  owners->release();
  starter.join();
  for (auto& t : threads) t.join();

  ASSERT_TRUE(held);
  // kLate + 1 is the six late misses plus the starter blocked in the held refresh.
  EXPECT_EQ(waiting, kLate + 1u);
  EXPECT_DECISION(first, kUnchanged, "the socket is in no table");
  for (int i = 0; i < kLate; ++i) EXPECT_DECISION(late[i], kRemote, "late miss " + std::to_string(i));
  // Two snapshots in all: the held one and a single one shared by all six late misses, never
  // running side by side.
  EXPECT_EQ(owners->snapshots(), 2);
  EXPECT_EQ(owners->maxActive(), 1);
  EXPECT_EQ(f.refreshCounters().started, 2u);
  EXPECT_EQ(f.refreshCounters().waiting, 0u);
}

// A flood of packets whose owner is never found: every one is deferred and
// misses again when resumed, yet refreshes never overlap and none starts
// without a miss waiting for it.
TEST(ProcessFilter, UnownedFloodNeverRunsRefreshesSideBySide) {
  auto owners = std::make_shared<FakeOwners>();
  owners->addProcess(1, "game", 0);
  owners->slowReads();
  filter_process f(owners, kDefaultLocal, false);
  constexpr int kThreads = 4;
  constexpr int kPackets = 100;
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPackets; ++i) {
        const Bytes bytes = udpFrom(static_cast<std::uint16_t>(50000 + t * kPackets + i));
        const Decision deferred = run(f, bytes, 0);
        const Decision resumed = run(f, bytes, 1);
        // A deferral on the first pass and no decision after the resumed miss are the only
        // acceptable outcomes.
        if (deferred.state != kDeferred.state || resumed.state != kUnchanged.state) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(owners->maxActive(), 1);
  // There is at least one refresh and at most one per resumed miss (4 × 100 = 400).
  EXPECT_GE(owners->snapshots(), 1);
  EXPECT_LE(owners->snapshots(), kThreads * kPackets);
  // Every started refresh made exactly one snapshot call, and no miss is left waiting at the end.
  EXPECT_EQ(f.refreshCounters().started, static_cast<std::uint64_t>(owners->snapshots()));
  EXPECT_EQ(f.refreshCounters().waiting, 0u);
}

TEST(FilterFactories, RuleSectionsBecomeConfiguredFilters) {
  auto owners = std::make_shared<FakeOwners>();
  owners->addProcess(7, "game", 1);
  owners->addTcp(4007, 7);
  RuleParser parser;
  ::filter::registerIpDataAndProcessFactories(parser, owners);
  Json::Value rule;
  Json::Reader reader;
  ASSERT_TRUE(reader.parse(R"({"type": "Rule", "rules": [
      {"type": "ip_data", "priority": 5, "default_target": "block", "remote_ip_list": ["1.1.1.1"],
       "local_ip_list": ["1.1.1.1", "2.2.0.0/16"]},
      {"type": "PROCESS", "default_target": "local", "match_target": "remote", "process_name_list": ["GAME"]}]})",
                           rule));
  ::filter::filter_framework framework;
  parser.parse(rule, &framework);

  auto ipData = framework.getFilter(::filter::kSectionIpData);
  ASSERT_NE(ipData, nullptr);
  EXPECT_EQ(ipData->kind(), ::filter::kKindIpData);
  auto fp = wrap(PacketBuilder::ipv4(kMe, "1.1.1.1").tcp(1000, 443).build(), 0);
  ipData->filterPacket(fp);
  EXPECT_EQ(fp->to, ::filter::kTargetDefault) << "remote list is added after the local list";
  EXPECT_EQ(fp->state, ::filter::kStateDecided);
  fp = wrap(PacketBuilder::ipv4(kMe, "2.2.3.3").tcp(1000, 443).build(), 1);
  ipData->filterPacket(fp);
  EXPECT_EQ(fp->to, ::filter::kTargetLocal);
  fp = wrap(PacketBuilder::ipv4(kMe, "3.3.3.3").tcp(1000, 443).build(), 1);
  ipData->filterPacket(fp);
  EXPECT_EQ(fp->to, ::filter::kTargetBlock) << "default target";

  auto process = framework.getFilter(::filter::kSectionProcess);
  ASSERT_NE(process, nullptr);
  EXPECT_EQ(process->kind(), ::filter::kKindProcess);
  // Pid 7, named "game", matches the listed "GAME" and is sent remote with match_target.
  fp = wrap(tcpFrom(4007), 1);
  process->filterPacket(fp);
  EXPECT_EQ(fp->to, ::filter::kTargetDefault);
  EXPECT_EQ(fp->state, ::filter::kStateDecided);
}

// ---- the running kernel ----

// Roles of this binary when the process-tree test starts it again under
// another name (VX_TREE_ROLE set): they run before any test and exit.
//   client:   connects to 127.0.0.1:VX_TREE_PORT, writes {parent pid, local
//             port} to fd 3 and holds the connection until its standard
//             input closes (at most 60 s).
//   launcher: starts VX_TREE_CLIENT as a client and waits for it.
struct TreeReport {
  // The parent pid of the reporting client; the test uses it to tell the direct child from the
  // launcher's child.
  std::uint32_t parent = 0;
  std::uint16_t port = 0;  // network order
};

// alarm(60) bounds every helper's life even if the test never ends it. The launcher forks and
// execs VX_TREE_CLIENT as a client, so that client's parent is the launcher. The child inherits fd
// 3 and standard input. A client connects, reports its parent pid and local port on fd 3, and then
// blocks reading standard input until end of file.
[[noreturn]] void runTreeRole(const std::string& role) {
  alarm(60);
  if (role == "launcher") {
    const char* client = std::getenv("VX_TREE_CLIENT");
    if (client == nullptr) _exit(2);
    const pid_t child = fork();
    if (child == 0) {
      setenv("VX_TREE_ROLE", "client", 1);
      execl(client, client, static_cast<char*>(nullptr));
      _exit(127);
    }
    if (child > 0) waitpid(child, nullptr, 0);
    // Exits 0 only if the fork succeeded; the client's status is not looked at.
    _exit(child > 0 ? 0 : 1);
  }
  const char* port = std::getenv("VX_TREE_PORT");
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // An unset VX_TREE_PORT gives port 0, and connect then fails, so the helper exits 1.
  peer.sin_port = htons(static_cast<std::uint16_t>(port != nullptr ? std::atoi(port) : 0));
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
    _exit(1);
  }
  const TreeReport report{static_cast<std::uint32_t>(getppid()), local.sin_port};
  if (write(3, &report, sizeof report) != static_cast<ssize_t>(sizeof report)) _exit(1);
  char byte;
  // Blocks until the test closes the write end of the hold pipe, or until the alarm fires.
  while (read(STDIN_FILENO, &byte, 1) > 0) {
  }
  _exit(0);
}

// This initializer runs when the binary loads, before any test, so a copy started with
// VX_TREE_ROLE set runs only its role and exits.
const bool kTreeRoleChecked = [] {
  if (const char* role = std::getenv("VX_TREE_ROLE")) runTreeRole(role);
  return true;
}();

// Lower-cased, as the filter stores names, so it can be both listed and compared with a stored
// name.
std::string ownExecutableName() {
  std::string name = std::filesystem::read_symlink("/proc/self/exe").filename().string();
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// A TCP listener on 127.0.0.1 at a port the kernel chose (in addr); -1 on
// failure.
int loopbackListener(sockaddr_in& addr) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd >= 0 && (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 8) != 0 ||
                  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)) {
    close(fd);
    return -1;
  }
  return fd;
}

// The forked child is this program, so its name is the listed block name, and both of its sockets
// must be blocked. The child is killed and reaped before any ASSERT, so a failed check does not
// leave it running.
TEST(ProcessFilterSystem, FindsTheSocketsOfAForkedChild) {
  // The child opens a UDP socket and a TCP connection to our listener,
  // reports both local ports, then waits to be killed.
  sockaddr_in addr{};
  const int listener = loopbackListener(addr);
  ASSERT_GE(listener, 0);
  const std::uint16_t listenPort = addr.sin_port;

  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(pipeFds[0]);
    close(listener);
    std::uint16_t ports[2] = {0, 0};
    const int u = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t l = sizeof local;
    if (u < 0 || bind(u, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        getsockname(u, reinterpret_cast<sockaddr*>(&local), &l) != 0) {
      _exit(1);
    }
    ports[0] = local.sin_port;
    // The connection completes against the listener's backlog, and the parent's accept only takes
    // it off the queue.
    const int t = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in peer = addr;
    l = sizeof local;
    if (t < 0 || connect(t, reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0 ||
        getsockname(t, reinterpret_cast<sockaddr*>(&local), &l) != 0) {
      _exit(1);
    }
    ports[1] = local.sin_port;
    if (write(pipeFds[1], ports, sizeof ports) != sizeof ports) _exit(1);
    // The loop is bounded so the child cannot outlive a test that stops early.
    for (int i = 0; i < 600; ++i) sleep(1);  // bounded: the parent kills us well before
    _exit(0);
  }
  close(pipeFds[1]);
  std::uint16_t ports[2] = {0, 0};
  const bool gotPorts = read(pipeFds[0], ports, sizeof ports) == static_cast<ssize_t>(sizeof ports);
  close(pipeFds[0]);
  const int accepted = accept(listener, nullptr, nullptr);

  auto source = std::make_shared<platform::SystemSocketOwners>();
  filter_process f(source, kDefaultLocal, false);
  // The child is a fork of this process, so the listed name matches the child itself.
  f.addName(ownExecutableName(), ::filter::kListBlock);
  Decision udpDecision{}, tcpDecision{};
  if (gotPorts) {
    const Bytes udpPacket = PacketBuilder::ipv4("127.0.0.1", "127.0.0.1").udp(ntohs(ports[0]), 9).build();
    const Bytes tcpPacket =
        PacketBuilder::ipv4("127.0.0.1", "127.0.0.1").tcp(ntohs(ports[1]), ntohs(listenPort)).build();
    udpDecision = run(f, udpPacket, 1);
    tcpDecision = run(f, tcpPacket, 1);
  }
  // The record is read before the kill, while the refresh's view of the child is still current.
  const auto info = f.process(static_cast<std::uint32_t>(child));

  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  if (accepted >= 0) close(accepted);
  close(listener);

  ASSERT_TRUE(gotPorts);
  EXPECT_DECISION(udpDecision, kBlocked, "child's udp socket");
  EXPECT_DECISION(tcpDecision, kBlocked, "child's tcp connection");
  ASSERT_NE(info, nullptr);
  EXPECT_EQ(info->parentPid, static_cast<std::uint32_t>(getpid()));
  EXPECT_EQ(info->name, ownExecutableName());
}

// Programs that carry IPv4 over AF_INET6 sockets with IPV6_V6ONLY off: a TCP
// connection to an IPv4-mapped address, a UDP socket bound to the wildcard
// [::] and one connected to a mapped address. Their packets are plain IPv4
// and must find this (listed) program as their owner.
TEST(ProcessFilterSystem, DualStackSocketsFindTheirOwner) {
  // The probe only checks that AF_INET6 sockets can be created at all; otherwise the test is
  // skipped.
  if (const int probe = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0); probe >= 0) {
    close(probe);
  } else {
    GTEST_SKIP() << "this kernel has no IPv6 sockets";
  }
  sockaddr_in addr{};
  const int listener = loopbackListener(addr);
  ASSERT_GE(listener, 0);

  std::vector<int> fds{listener};
  // Closes every socket on any way out, including an ASSERT returning early.
  struct Close {
    std::vector<int>& fds;
    ~Close() {
      for (int fd : fds) close(fd);
    }
  } closer{fds};
  // A dual-stack socket connected to 127.0.0.1:port (port 0: only bound to
  // [::]); returns its local port in network order, 0 on failure.
  auto dualStack = [&](int type, std::uint16_t port) -> std::uint16_t {
    // port is in network order; 0 means bind to [::] on a kernel-chosen port instead of
    // connecting. IPV6_V6ONLY must be off before bind or connect so the socket carries IPv4. UDP
    // connect also binds the socket, so getsockname yields its port in both cases.
    const int fd = socket(AF_INET6, type | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    fds.push_back(fd);
    const int off = 0;
    sockaddr_in6 peer{};
    peer.sin6_family = AF_INET6;
    peer.sin6_port = port;
    inet_pton(AF_INET6, "::ffff:127.0.0.1", &peer.sin6_addr);
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;  // [::]:0
    socklen_t l = sizeof local;
    if (setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off) != 0) return 0;
    const int done = port != 0 ? connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof peer)
                               : bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    if (done != 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&local), &l) != 0) return 0;
    return local.sin6_port;
  };
  const std::uint16_t tcpPort = dualStack(SOCK_STREAM, addr.sin_port);
  const std::uint16_t udpWildcardPort = dualStack(SOCK_DGRAM, 0);
  const std::uint16_t udpConnectedPort = dualStack(SOCK_DGRAM, htons(9));
  ASSERT_NE(tcpPort, 0);
  ASSERT_NE(udpWildcardPort, 0);
  ASSERT_NE(udpConnectedPort, 0);

  filter_process f(std::make_shared<platform::SystemSocketOwners>(), kDefaultLocal, false);
  f.addName(ownExecutableName(), ::filter::kListRemote);
  const Bytes tcpPacket =
      PacketBuilder::ipv4("127.0.0.1", "127.0.0.1").tcp(ntohs(tcpPort), ntohs(addr.sin_port)).build();
  // Although the sockets are AF_INET6, their IPv4 packets must still lead to this program.
  EXPECT_DECISION(run(f, tcpPacket, 0), kDeferred, "first pass before any refresh");
  EXPECT_DECISION(run(f, tcpPacket, 1), kRemote, "tcp to a mapped address");
  for (const std::uint16_t port : {udpWildcardPort, udpConnectedPort}) {
    EXPECT_DECISION(run(f, PacketBuilder::ipv4("127.0.0.1", "127.0.0.1").udp(ntohs(port), 9).build(), 1), kRemote,
                    "udp from port " + std::to_string(ntohs(port)));
  }
}

// A real process tree: this test program (listed remote) starts a client
// directly and a launcher (a built-in name) that starts another client. The
// clients are this binary under other names, each holding a TCP connection.
// The direct child inherits the listed kind; the launcher's child gets kind
// 0, the default target; the same-target shortcut decides without a lookup.
TEST(ProcessFilterSystem, ChildrenInheritTheListedKindUnlessABuiltinNameIsBetween) {
  test_support::TempDir dir("vx-tree");
  ASSERT_FALSE(dir.path().empty());
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string client = (dir.path() / "vxclient").string();
  const std::string launcher = (dir.path() / "vxlauncher").string();
  for (const std::string& name : {client, launcher}) {
    std::error_code error;
    std::filesystem::create_hard_link(self, name, error);
    if (error) std::filesystem::copy_file(self, name, error);  // another file system
    ASSERT_FALSE(error) << name << ": " << error.message();
  }

  sockaddr_in addr{};
  const int listener = loopbackListener(addr);
  ASSERT_GE(listener, 0);

  int report[2];
  int hold[2];
  // O_CLOEXEC keeps these pipes out of exec'd helpers. dup2 then gives each helper its own
  // standard input and fd 3, because a duplicate does not keep the close-on-exec flag.
  ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(hold, O_CLOEXEC), 0);
  // Ends the helpers (end of input) and reaps them whatever the outcome.
  std::vector<pid_t> started;
  // Closing hold[1] ends the clients' wait on standard input. All helpers share one 5 s deadline
  // to exit and are killed and reaped after it. The -1 slots are skipped.
  struct Cleanup {
    std::vector<pid_t>& pids;
    int fds[5];
    ~Cleanup() {
      for (int fd : fds) {
        if (fd >= 0) close(fd);
      }
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      for (pid_t pid : pids) {
        while (waitpid(pid, nullptr, WNOHANG) == 0) {
          if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            break;
          }
          usleep(10000);
        }
      }
    }
  } cleanup{started, {hold[1], report[0], listener, -1, -1}};

  auto start = [&](const std::string& path, const char* role) {
    const pid_t child = fork();
    if (child == 0) {
      dup2(hold[0], STDIN_FILENO);
      dup2(report[1], 3);
      setenv("VX_TREE_ROLE", role, 1);
      setenv("VX_TREE_PORT", std::to_string(ntohs(addr.sin_port)).c_str(), 1);
      setenv("VX_TREE_CLIENT", client.c_str(), 1);
      // The copies live outside the build tree, where the binary's $ORIGIN
      // library path does not reach the project's shared libraries.
      setenv("LD_LIBRARY_PATH", VELOXA_BIN_DIR, 1);
      execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    if (child > 0) started.push_back(child);
    return child;
  };
  // The direct client's parent is this test process; the launcher starts the second client itself.
  const pid_t direct = start(client, "client");
  const pid_t viaLauncher = start(launcher, "launcher");
  ASSERT_GT(direct, 0);
  ASSERT_GT(viaLauncher, 0);
  // The parent drops its copies so that closing hold[1] gives the clients end of file, and a
  // helper that dies closes the report pipe.
  close(hold[0]);
  close(report[1]);

  std::uint16_t directPort = 0;
  std::uint16_t launchedPort = 0;
  // One report arrives from each client, in either order. Each write is far smaller than PIPE_BUF,
  // so reports never interleave. The parent pid tells them apart.
  for (int got = 0; got < 2;) {
    pollfd entry{report[0], POLLIN, 0};
    // The 10 s poll limit turns a helper that never reports into a failure instead of a blocked
    // read.
    ASSERT_EQ(poll(&entry, 1, 10000), 1) << "a helper did not report";
    TreeReport r;
    ASSERT_EQ(read(report[0], &r, sizeof r), static_cast<ssize_t>(sizeof r));
    if (r.parent == static_cast<std::uint32_t>(getpid())) directPort = r.port;
    if (r.parent == static_cast<std::uint32_t>(viaLauncher)) launchedPort = r.port;
    ++got;
  }
  ASSERT_NE(directPort, 0);
  ASSERT_NE(launchedPort, 0);
  auto packetFrom = [&](std::uint16_t port) {
    return PacketBuilder::ipv4("127.0.0.1", "127.0.0.1").tcp(ntohs(port), ntohs(addr.sin_port)).build();
  };

  auto owners = std::make_shared<platform::SystemSocketOwners>();
  ::filter::ProcessFilterSettings settings;
  // Makes the launcher a built-in name so that inheritance stops there.
  settings.builtinNames = {"vxlauncher"};
  filter_process f(owners, kDefaultLocal, false, settings);
  f.addName(ownExecutableName(), ::filter::kListRemote);
  // The direct client inherits this listed program's remote kind. The launcher's client gets kind
  // 0, which means local under kDefaultLocal. Once learned, the direct socket is decided even on a
  // first pass.
  EXPECT_DECISION(run(f, packetFrom(directPort), 0), kDeferred, "first pass before any refresh");
  EXPECT_DECISION(run(f, packetFrom(directPort), 1), kRemote, "child of the listed program");
  EXPECT_DECISION(run(f, packetFrom(launchedPort), 1), kDefault, "child of the built-in launcher");
  EXPECT_DECISION(run(f, packetFrom(directPort), 0), kRemote, "cached for the first pass");
  ASSERT_NE(f.process(static_cast<std::uint32_t>(viaLauncher)), nullptr);
  EXPECT_EQ(f.process(static_cast<std::uint32_t>(viaLauncher))->name, "vxlauncher");
  EXPECT_EQ(f.process(static_cast<std::uint32_t>(direct))->name, "vxclient");

  // The same-target filter decides on the first pass without reading the tables, so it never
  // learns any process.
  filter_process same(owners, {::filter::kTargetDefault, 1}, true, settings);
  EXPECT_DECISION(run(same, packetFrom(launchedPort), 0), kRemote, "same target: no lookup, no deferral");
  EXPECT_EQ(same.process(static_cast<std::uint32_t>(direct)), nullptr);
}

}  // namespace
