// The ping engine over a scripted ICMP socket: statistics, worker split,
// both session kinds, refusals, drain and stop.
#include "probes/ping_engine.h"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/probes/fake_icmp_socket.h"

namespace {

using namespace std::chrono_literals;
using test_support::FakeIcmpNetwork;
using test_support::ipv4;
using test_support::ScriptedAnswer;

// Every document a session hands its callback, from any thread.
class Documents {
 public:
  probes::PingResultCallback callback() {
    return [this](const Json::Value& document, std::uint32_t context) {
      std::lock_guard lock(mu_);
      documents_.push_back(document);
      contexts_.push_back(context);
    };
  }
  void clear() {
    std::lock_guard lock(mu_);
    documents_.clear();
    contexts_.clear();
  }
  std::vector<Json::Value> all() {
    std::lock_guard lock(mu_);
    return documents_;
  }
  std::vector<std::uint32_t> contexts() {
    std::lock_guard lock(mu_);
    return contexts_;
  }
  // The latest document that satisfies `match`, waiting up to `limit`.
  std::optional<Json::Value> waitFor(const std::function<bool(const Json::Value&)>& match,
                                     std::chrono::milliseconds limit = 5s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      {
        std::lock_guard lock(mu_);
        for (auto it = documents_.rbegin(); it != documents_.rend(); ++it) {
          if (match(*it)) return *it;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    return std::nullopt;
  }
  std::vector<Json::Value> errors(int code) {
    std::vector<Json::Value> found;
    for (const Json::Value& d : all()) {
      if (d["RetCode"].asInt() == 1 && d["ErrorCode"].asInt() == code) found.push_back(d);
    }
    return found;
  }

 private:
  std::mutex mu_;
  std::vector<Json::Value> documents_;
  std::vector<std::uint32_t> contexts_;
};

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return done();
}

class PingEngineTest : public ::testing::Test {
 protected:
  void SetUp() override { probes::setIcmpOpener(network_->opener()); }
  void TearDown() override {
    if (handle_) probes::PingSessionStop(handle_, handle_->tag, true);
    probes::setIcmpOpener({});
  }

  probes::PingParameters parameters(std::vector<const char*> hosts) {
    probes::PingParameters p;
    std::int32_t context = 100;
    for (const char* host : hosts) p.targets.push_back({host, context++});
    p.SendWait = 5;
    p.CallBackTime = 20;
    p.PingTimeOut = 10;
    p.MaxEchoCount = 1;
    p.callback = documents_.callback();
    p.context = 77;
    return p;
  }

  std::shared_ptr<FakeIcmpNetwork> network_ = std::make_shared<FakeIcmpNetwork>();
  Documents documents_;
  std::unique_ptr<probes::STRUCT_PINGDATA> handle_;
};

// Replies of 10, 20 and 30 ms: the largest under "Best", the smallest under
// "Avrg", the running average under "Worst", deviation sqrt(125 / 3). A
// target that never answers keeps one echo in flight (MaxEchoCount 1) and
// its "no reply yet" values; its drain gives up at the stop.
TEST_F(PingEngineTest, StatisticsOfRepliesAndOfATargetThatNeverAnswers) {
  network_->script("10.0.0.1", {{10}, {20}, {30}});
  ASSERT_EQ(probes::startPeriodicSession(handle_, parameters({"10.0.0.1", "10.0.0.2"})), probes::kStartOk);

  const auto document = documents_.waitFor(
      [](const Json::Value& d) { return d["RetCode"].asInt64() == 0 && d["List"][0]["RecvTotalCount"].asInt64() == 3; });
  ASSERT_TRUE(document);
  EXPECT_EQ((*document)["StaticText"], "success");
  EXPECT_EQ((*document)["ListCount"].asInt64(), 2);
  const Json::Value& answered = (*document)["List"][0];
  EXPECT_EQ(answered["IPID"].asInt64(), 1);
  EXPECT_EQ(answered["Domain"], "10.0.0.1");
  EXPECT_EQ(answered["IpAddr"].asUInt(), ipv4("10.0.0.1"));
  EXPECT_EQ(answered["DoaminContext"].asInt64(), 100);
  EXPECT_EQ(answered["SendTotalCount"].asInt64(), 3);
  EXPECT_EQ(answered["LastRoundTripTime"].asInt64(), 30);
  EXPECT_EQ(answered["BestRoundTripTime"].asInt64(), 30);
  EXPECT_EQ(answered["AvrgRoundTripTime"].asInt64(), 10);
  EXPECT_EQ(answered["WorstRoundTripTime"].asInt64(), 20);
  EXPECT_EQ(answered["StDevRoundTripTime"].asInt64(), 6);
  const Json::Value& silent = (*document)["List"][1];
  EXPECT_EQ(silent["IPID"].asInt64(), 2);
  EXPECT_EQ(silent["SendTotalCount"].asInt64(), 0);
  EXPECT_EQ(silent["RecvTotalCount"].asInt64(), 0);
  EXPECT_EQ(silent["LastRoundTripTime"].asUInt(), probes::kNoRoundTrip);
  EXPECT_EQ(silent["AvrgRoundTripTime"].asUInt(), probes::kNoRoundTrip);
  EXPECT_EQ(silent["StDevRoundTripTime"].asInt64(), 0);
  EXPECT_EQ(silent["EchoCount"].asInt64(), 1);
  EXPECT_EQ(network_->mostInFlight("10.0.0.2"), 1U);
  EXPECT_EQ(documents_.contexts().front(), 77U);

  ASSERT_EQ(probes::PingSessionStop(handle_, probes::kPeriodicTag, true), 0);
  EXPECT_EQ(handle_, nullptr);
  // Both targets were left with one echo that never completes: each drain
  // reports its own leak (one worker serves both here).
  const auto leaks = documents_.errors(probes::kErrorLeak);
  ASSERT_EQ(leaks.size(), 1U);
  EXPECT_EQ(leaks[0]["Mess"], "APC泄漏,泄漏个数:2");
  EXPECT_EQ(leaks[0]["StaticText"], "error");
  // Every thread has ended: their sockets are gone and nothing reports.
  EXPECT_EQ(network_->openSockets(), 0U);
  const std::size_t seen = documents_.all().size();
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(documents_.all().size(), seen);
}

TEST_F(PingEngineTest, StartAndStopRefusals) {
  struct Case {
    const char* what;
    std::function<void(probes::PingParameters&)> change;
  };
  const Case cases[] = {
      {"no target", [](auto& p) { p.targets.clear(); }},
      {"no callback", [](auto& p) { p.callback = nullptr; }},
      {"SendSize 0", [](auto& p) { p.SendSize = 0; }},
      {"SendCount -1", [](auto& p) { p.SendCount = -1; }},
      {"SendWait 0", [](auto& p) { p.SendWait = 0; }},
      {"no targets per worker", [](auto& p) { p.targets_per_worker = 0; }},
  };
  for (const Case& c : cases) {
    probes::PingParameters p = parameters({"10.0.0.1"});
    c.change(p);
    EXPECT_EQ(probes::startPeriodicSession(handle_, p), probes::kStartInvalid) << c.what;
    EXPECT_EQ(handle_, nullptr) << c.what;
  }
  network_->failOpening(EPERM);
  EXPECT_EQ(probes::startPeriodicSession(handle_, parameters({"10.0.0.1"})), probes::kStartIcmpFailed);
  EXPECT_EQ(handle_, nullptr);
  network_->failOpening(0);

  std::unique_ptr<probes::STRUCT_PINGDATA> none;
  EXPECT_EQ(probes::PingSessionStop(none, probes::kPeriodicTag, true), 1);
  ASSERT_EQ(probes::startPeriodicSession(handle_, parameters({"10.0.0.1"})), probes::kStartOk);
  EXPECT_EQ(probes::PingSessionStop(handle_, probes::kPerReplyTag, true), 6);
  ASSERT_NE(handle_, nullptr) << "a refused stop leaves the handle with its owner";
  EXPECT_EQ(probes::PingSessionStop(handle_, probes::kPeriodicTag, true), 0);
}

// n targets, k per worker: floor(n / k) + 1 workers, each with the next k
// targets in order; when k divides n the last one has none and runs anyway.
TEST_F(PingEngineTest, WorkersTakeTargetsPerWorkerInOrder) {
  struct Case {
    std::uint32_t per_worker;
    std::size_t targets;
    std::vector<std::set<int>> expected;  // last octets per worker
  };
  const Case cases[] = {
      {3, 6, {{1, 2, 3}, {4, 5, 6}, {}}},
      {3, 7, {{1, 2, 3}, {4, 5, 6}, {7}}},
      {4294967295U, 2, {{1, 2}}},
  };
  for (const Case& c : cases) {
    network_ = std::make_shared<FakeIcmpNetwork>();
    probes::setIcmpOpener(network_->opener());
    std::vector<std::string> hosts;
    for (std::size_t i = 1; i <= c.targets; ++i) hosts.push_back("10.0.1." + std::to_string(i));
    probes::PingParameters p = parameters({});
    for (const std::string& host : hosts) p.targets.push_back({host, 0});
    p.targets_per_worker = c.per_worker;
    ASSERT_EQ(probes::startPeriodicSession(handle_, p), probes::kStartOk);
    EXPECT_EQ(handle_->worker_count, c.expected.size());
    ASSERT_TRUE(waitUntil([&] {
      for (const std::string& host : hosts) {
        if (network_->sends(host.c_str()) == 0) return false;
      }
      return true;
    }));
    std::vector<std::set<int>> served;
    for (const auto& destinations : network_->destinationsBySocket()) {
      std::set<int> octets;
      for (std::uint32_t address : destinations) octets.insert(static_cast<int>(address >> 24));
      served.push_back(octets);
    }
    EXPECT_EQ(served, c.expected) << c.targets << " targets, " << c.per_worker << " per worker";
    ASSERT_EQ(probes::PingSessionStop(handle_, probes::kPeriodicTag, true), 0);
  }
}

// Per-reply mode reports every completion at once and sends again as soon
// as a target has room: 3 answers and MaxEchoCount 2 make 5 sends in all.
TEST_F(PingEngineTest, PerReplySessionReportsEachResultAndRefills) {
  network_->script("10.0.2.1", {{5}, {0, platform::kIpDestHostUnreachable}, {7}});
  probes::PingParameters p = parameters({"10.0.2.1"});
  p.SendCount = 2;
  p.MaxEchoCount = 2;
  p.SendWait = 1;  // replaced: per-reply sessions use no timer
  ASSERT_EQ(probes::Ping3_Start(handle_, p), probes::kStartOk);
  ASSERT_TRUE(waitUntil([&] { return network_->sends("10.0.2.1") == 5; }));
  std::this_thread::sleep_for(40ms);
  EXPECT_EQ(network_->sends("10.0.2.1"), 5U);
  EXPECT_EQ(network_->mostInFlight("10.0.2.1"), 2U);
  ASSERT_EQ(probes::PingSessionStop(handle_, probes::kPerReplyTag, true), 0);

  std::vector<std::pair<std::uint32_t, int>> results;
  for (const Json::Value& d : documents_.all()) {
    if (d["RetCode"].asInt64() != 0) continue;
    EXPECT_EQ(d["IPID"].asInt64(), 1);
    EXPECT_EQ(d["Domain"], "10.0.2.1");
    EXPECT_EQ(d["DoaminContext"].asInt64(), 100);
    EXPECT_EQ(d["IpAddr"].asUInt(), ipv4("10.0.2.1"));
    results.emplace_back(d["Status"].asUInt(), d["RoundTripTime"].asInt());
  }
  EXPECT_EQ(results, (std::vector<std::pair<std::uint32_t, int>>{{0, 5}, {11003, 0}, {0, 7}}));
}

// A send refused by the socket, or a payload past one IPv4 datagram, is an
// error document per send (nothing allocated or sent for the latter); the
// echo is not counted in flight.
TEST_F(PingEngineTest, RefusedSendsAreReportedAndNotCounted) {
  struct Case {
    int send_size;
    int refusal;  // errno the fake refuses with, 0 for none
    const char* mess;
  };
  const Case cases[] = {
      {70000, 0, "发送ICMP数据失败:0|90"},
      {2147483647, 0, "发送ICMP数据失败:0|90"},
      {32, EPERM, "发送ICMP数据失败:0|1"},
  };
  for (const Case& c : cases) {
    network_ = std::make_shared<FakeIcmpNetwork>();
    probes::setIcmpOpener(network_->opener());
    documents_.clear();
    if (c.refusal != 0) network_->refuse("10.0.3.1", c.refusal);
    probes::PingParameters p = parameters({"10.0.3.1"});
    p.SendSize = c.send_size;
    ASSERT_EQ(probes::startPeriodicSession(handle_, p), probes::kStartOk);
    ASSERT_TRUE(waitUntil([&] { return documents_.errors(probes::kErrorSend).size() >= 2; }));
    // A refused echo may show in flight for the instant of its send; what
    // must hold is that it does not stay counted.
    const auto statistics = documents_.waitFor([](const Json::Value& d) {
      return d["RetCode"].asInt64() == 0 && d["List"][0]["EchoCount"].asInt64() == 0;
    });
    EXPECT_TRUE(statistics) << "a refused echo stayed counted in flight";
    ASSERT_EQ(probes::PingSessionStop(handle_, probes::kPeriodicTag, true), 0);
    EXPECT_EQ(documents_.errors(probes::kErrorSend)[0]["Mess"], c.mess);
    EXPECT_EQ(network_->sends("10.0.3.1"), 0U);
  }
}

TEST(ResolveTargetTest, LiteralsAndRefusals) {
  int error = -1;
  EXPECT_EQ(probes::ResolveTarget("1.2.3.4", &error), 67305985U);
  EXPECT_EQ(error, 0);
  EXPECT_EQ(probes::ResolveTarget("::1", &error), 0U);
  EXPECT_EQ(error, 1);
  EXPECT_EQ(probes::ResolveTarget("2001:db8::5", &error), 0U);
  EXPECT_EQ(error, 1);
}

}  // namespace
