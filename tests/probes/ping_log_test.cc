#include "probes/ping_log.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "probes/ping_engine.h"
#include "tests/probes/fake_icmp_socket.h"

namespace {

using namespace std::chrono_literals;
using test_support::FakeIcmpNetwork;
using test_support::ScriptedAnswer;

Json::Value parse(const std::string& text) {
  Json::Value value;
  std::istringstream in(text);
  std::string errors;
  EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors)) << errors;
  return value;
}

// The countries text is inserted raw, so callers pass JSON array text, or a bare string to test a
// non-array list; sendCount is always 1.
std::string startDocument(const std::string& countries, const std::string& now, int interval, int log_seconds,
                          const std::string& ip = "10.0.0.1") {
  return R"({"data":{"countryCode.list":)" + countries + R"(,"interval.in.seconds":)" + std::to_string(interval) +
         R"(,"sendCount":1,"log.seconds":)" + std::to_string(log_seconds) + R"(},"NowCountryCode":")" + now +
         R"(","ip":")" + ip + R"(","UserName":"user","session_id":"sid"})";
}

// Records the posted reports; a post may be made to block, as an unreachable
// service does for its whole time-out.
struct Service {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> bodies;
  // Each post sleeps this long when it is positive; in_post counts posts under way and
  // most_in_post keeps their high-water mark.
  std::atomic<int> block_ms{0};
  std::atomic<int> in_post{0}, most_in_post{0};

  probes::PingLogEnvironment environment() {
    probes::PingLogEnvironment env;
    env.facts = [] { return probes::ReporterFacts{"machine", "1.2.3.4", "channel", "Debian"}; };
    env.traffic = [] { return probes::TrafficFigures{1536, 512, 1, 2, 3, 4}; };
    env.rule_mode = [] { return std::string("smart"); };
    env.now_ms = [] { return std::int64_t{1784118896789}; };
    env.report_url = [] { return std::string("https://service.invalid/report"); };
    env.post = [this](const std::string&, const std::string& body) {
      const int now = ++in_post;
      int most = most_in_post.load();
      // On failure compare_exchange_weak reloads most, so the loop stops once the stored maximum
      // is at least now.
      while (now > most && !most_in_post.compare_exchange_weak(most, now)) {
      }
      if (const int ms = block_ms.load(); ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      --in_post;
      // A body is recorded only after its delay, so bodies holds finished posts only and waitFor
      // wakes on completion.
      std::lock_guard lock(mutex);
      bodies.push_back(body);
      changed.notify_all();
    };
    return env;
  }
  // Returns false if count bodies have not arrived within the limit.
  bool waitFor(std::size_t count, std::chrono::seconds limit = 20s) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, limit, [&] { return bodies.size() >= count; });
  }
};

class PingLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    probes::setIcmpOpener(network_->opener());
    // 400 answers are enough for the fastest pace used here; every answer is 7 ms, which is why
    // the reports carry delay 7.
    network_->script("10.0.0.1", std::vector<ScriptedAnswer>(400, ScriptedAnswer{7}));
    probes::setPingLogEnvironment(service_.environment());
  }
  void TearDown() override {
    // Id -1 stops every running log, and it returns true even when none runs.
    probes::stopPingLog(-1);
    // A report thread still posting uses service_: let it finish first.
    const auto until = std::chrono::steady_clock::now() + 10s;
    while ((service_.in_post.load() > 0 || probes::reportThreadsRunning() > 0) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(10ms);
    }
    probes::setPingLogEnvironment({});
    probes::setIcmpOpener({});
  }
  std::shared_ptr<FakeIcmpNetwork> network_ = std::make_shared<FakeIcmpNetwork>();
  Service service_;
};

TEST_F(PingLogTest, CountriesDecideWhetherLoggingStarts) {
  struct Case {
    std::string document;
    int error;
  };
  // Error 2 means the document does not parse, and error 3 means the current country is not
  // allowed: not in the list, an empty list, a list that is not an array, or an empty country.
  // Matching ignores case ("us" against "US"), and "all" admits any country.
  const Case cases[] = {
      {"not json", 2},
      {startDocument(R"(["CN"])", "JP", 1, 1), 3},
      {startDocument(R"([])", "JP", 1, 1), 3},
      {startDocument(R"("CN")", "CN", 1, 1), 3},
      {startDocument(R"(["CN"])", "", 1, 1), 3},
      {startDocument(R"(["CN","US"])", "us", 1, 1), 0},
      {startDocument(R"(["all"])", "XX", 1, 1), 0},
  };
  for (const Case& c : cases) {
    const probes::PingLogStart start = probes::startPingLog(c.document);
    EXPECT_EQ(start.error, c.error) << c.document;
    EXPECT_EQ(start.success, c.error == 0) << c.document;
    if (start.success) {
      EXPECT_GT(start.id, 0);
      EXPECT_TRUE(probes::stopPingLog(start.id));
      // Once an id is stopped it is unknown, so a second stop of it returns false.
      EXPECT_FALSE(probes::stopPingLog(start.id));
    }
  }
  EXPECT_TRUE(probes::stopPingLog(-1));  // nothing runs: still true
}

// Interval 0 sends every 100 ms and log.seconds 0 reports at that pace; each
// report is {"data": envelope} with the data document, a fresh uid and the
// route.
TEST_F(PingLogTest, ReportsFollowTheSendPeriodAndCarryEverything) {
  // With interval 0 and log.seconds 0, sends and reports both run at the 100 ms pace.
  const probes::PingLogStart start = probes::startPingLog(startDocument(R"(["ALL"])", "CN", 0, 0));
  ASSERT_TRUE(start.success);
  ASSERT_TRUE(service_.waitFor(3));
  EXPECT_TRUE(probes::stopPingLog(start.id));
  std::vector<std::string> bodies;
  {
    std::lock_guard lock(service_.mutex);
    bodies = service_.bodies;
  }
  std::set<std::string> uids;
  for (const std::string& body : bodies) {
    const Json::Value outer = parse(body);
    ASSERT_TRUE(outer["data"].isString());
    const Json::Value envelope = parse(outer["data"].asString());
    EXPECT_EQ(envelope["type"].asString(), "all.ping");
    EXPECT_EQ(envelope["clientType"].asString(), "pc");
    EXPECT_EQ(envelope["mac"].asString(), "machine");
    EXPECT_EQ(envelope["time"].asString().substr(0, 10), "2026-07-15");
    uids.insert(envelope["uid"].asString());
    const Json::Value& data = envelope["data"];
    EXPECT_EQ(data["ip"].asString(), "10.0.0.1");
    EXPECT_EQ(data["username"].asString(), "user");
    EXPECT_EQ(data["country_code"].asString(), "CN");
    EXPECT_EQ(data["RuleMode"].asString(), "smart");
    EXPECT_EQ(data["qrvSendSizeStr"].asString(), "1.00KB");
    EXPECT_EQ(data["delay"].asInt(), 7);
    ASSERT_TRUE(data["Tracert"].isArray());  // the fake answers every echo from the target: one hop
    ASSERT_EQ(data["Tracert"].size(), 1u);
    EXPECT_EQ(data["Tracert"][0]["ip"].asString(), "10.0.0.1");
  }
  // Each report gets a uid of its own.
  EXPECT_EQ(uids.size(), bodies.size());
}

// A service that takes long to answer: never more than one report thread
// per log, reports due meanwhile are dropped, and the stop returns at once.
TEST_F(PingLogTest, SlowServiceGetsOneReportAtATime) {
  // Each post takes 600 ms, which is far longer than the 100 ms report pace, so many reports fall
  // due while a post is still running.
  service_.block_ms = 600;
  const probes::PingLogStart start = probes::startPingLog(startDocument(R"(["ALL"])", "CN", 0, 0));
  ASSERT_TRUE(start.success);
  ASSERT_TRUE(service_.waitFor(2));
  // A peak of 1 shows that reports due while a post runs are dropped rather than posted in
  // parallel.
  EXPECT_EQ(service_.most_in_post.load(), 1);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(probes::stopPingLog(start.id));
  // The bound is shorter than one post's delay, so the stop cannot be waiting for the post in
  // progress.
  EXPECT_LT(std::chrono::steady_clock::now() - before, 500ms);
}

// No ICMP socket opens: the ping log does not start (error 4).
TEST_F(PingLogTest, NoSocketGivesErrorFour) {
  // Every ICMP socket open now fails with EACCES.
  network_->failOpening(EACCES);
  const probes::PingLogStart start = probes::startPingLog(startDocument(R"(["ALL"])", "CN", 1, 1));
  EXPECT_FALSE(start.success);
  EXPECT_EQ(start.error, 4);
  // A failed start leaves no log registered.
  EXPECT_EQ(probes::pingLogCount(), 0u);
}

}  // namespace
