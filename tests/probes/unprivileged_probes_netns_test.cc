// The probes in a process without CAP_NET_RAW (dropped with capsh), in the
// client namespace of a chain of two routers: where ping_group_range admits
// the process, ping sessions, the fastest area, route traces and ping logs
// work over the kernel's ICMP datagram sockets as they do over raw ones;
// where it does not, each answers its own "no ICMP socket" code.
//
// One child case (this binary run again under capsh) drives all four
// features and prints one line per feature, "<feature> key=value ..."; the
// parent tests read those lines.
#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/json_text.h"
#include "platform/icmp_socket.h"
#include "probes/fastest_area.h"
#include "probes/ping_engine.h"
#include "probes/ping_log.h"
#include "probes/ping_natives.h"
#include "probes/route_trace.h"
#include "tests/support/chain_topology.h"
#include "ui/window_host.h"

namespace {

using namespace std::chrono_literals;
using test_support::ChainOptions;
using test_support::ChainRouter;
using test_support::ChainTopology;
using Clock = std::chrono::steady_clock;

// Set (to the target's address) for the child only.
constexpr const char* kChildVariable = "VX_UNPRIVILEGED_PROBES_TARGET";
// Router 1 holds echoes 10 ms, router 2 another 30 ms.
constexpr int kNearDelayMs = 10;
constexpr int kFarDelayMs = kNearDelayMs + 30;

// --- the child ---------------------------------------------------------

void say(const std::string& line) {
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

std::string hopList(const std::vector<probes::TraceHop>& hops) {
  std::string out;
  for (const probes::TraceHop& hop : hops) out += (out.empty() ? "" : ",") + hop.text();
  return out.empty() ? "-" : out;
}

// The engine's log lines, kept (and echoed to stderr for the parent's
// failure output).
class RecordedLog {
 public:
  void add(std::string_view line) {
    std::lock_guard lock(mutex_);
    lines_.emplace_back(line);
    std::fprintf(stderr, "log: %.*s\n", static_cast<int>(line.size()), line.data());
  }
  bool has(const std::string& line) const {
    std::lock_guard lock(mutex_);
    for (const std::string& seen : lines_) {
      if (seen == line) return true;
    }
    return false;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

std::string socketLine() {
  const auto socket = platform::openIcmpSocket();
  return std::string("socket kind=") + (!socket ? "none" : socket->raw() ? "raw" : "datagram");
}

// A periodic session to the target until three replies are counted (5 s at
// most), then the page's entry point once.
std::string pingLine(const std::string& target) {
  struct Seen {
    std::mutex mutex;
    std::condition_variable changed;
    Json::Value entry;
  };
  auto seen = std::make_shared<Seen>();
  probes::PingParameters parameters;
  parameters.targets = {probes::PingTarget{target, 0}};
  parameters.SendWait = 100;
  parameters.CallBackTime = 300;
  parameters.callback = [seen](const Json::Value& document, std::uint32_t) {
    if (base::jsonTextOf(document["StaticText"]) != "success") return;
    std::lock_guard lock(seen->mutex);
    seen->entry = document["List"][0];
    seen->changed.notify_all();
  };
  std::unique_ptr<probes::STRUCT_PINGDATA> session;
  const int start = probes::startPeriodicSession(session, parameters);
  Json::Value entry;
  if (start == probes::kStartOk) {
    {
      std::unique_lock lock(seen->mutex);
      seen->changed.wait_for(lock, 5s, [&] { return seen->entry["RecvTotalCount"].asUInt() >= 3; });
      entry = seen->entry;
    }
    probes::PingSessionStop(session, probes::kPeriodicTag, true);
  }
  // No window: its notifications go nowhere, only the start's answer counts.
  MBWindowHost host;
  const std::int32_t page =
      probes::startPagePingSession(host, 0, R"({"Context":"c","DomainList":[{"Domain":")" + target + R"("}]})");
  if (page != 0) probes::stopPagePingSession(host, page, true);
  return "ping start=" + std::to_string(start) + " page=" + std::to_string(page) +
         " recv=" + std::to_string(entry["RecvTotalCount"].asUInt()) +
         " rtt=" + std::to_string(entry["LastRoundTripTime"].asUInt());
}

std::string areaLine(const std::string& near, const std::string& far, const RecordedLog& log) {
  const probes::FastestAreaResult result = probes::GetFastNodeArea(
      R"({"lines":{"node_area":[{"area_id":1,"area_name":"far","speed_address":")" + far + R"("},)"
      R"({"area_id":2,"area_name":"near","speed_address":")" + near + R"("}]}})");
  return "area success=" + std::to_string(result.success) + " error=" + std::to_string(result.error) +
         " id=" + std::to_string(result.area_id) + " ping=" + std::to_string(result.ping) +
         " start_refused=" + std::to_string(log.has("[GetFastNodeArea]Ping3_Start:4"));
}

std::string traceLine(const std::string& target) {
  std::string line = "trace";
  for (const bool pre_check : {true, false}) {
    probes::TraceParameters parameters;
    parameters.host = target;
    parameters.pre_check = pre_check;
    std::vector<probes::TraceHop> hops;
    const int result = probes::TraceRoute(parameters, hops);
    const std::string name = pre_check ? "checked" : "unchecked";
    line += " " + name + "=" + std::to_string(result) + " " + name + "_hops=" + hopList(hops);
  }
  return line;
}

// A ping log of the target whose reports go to an injected post; waits for
// the first report (20 s at most), then stops it and lets its report
// threads end.
std::string logLine(const std::string& target) {
  struct Posted {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::string> bodies;
  };
  auto posted = std::make_shared<Posted>();
  probes::PingLogEnvironment env;
  env.report_url = [] { return std::string("https://reports.invalid/ping"); };
  env.post = [posted](const std::string&, const std::string& body) {
    std::lock_guard lock(posted->mutex);
    posted->bodies.push_back(body);
    posted->arrived.notify_all();
  };
  probes::setPingLogEnvironment(env);
  const probes::PingLogStart start = probes::startPingLog(
      R"({"data":{"countryCode.list":["ALL"],"interval.in.seconds":0,"sendCount":1,"log.seconds":1},)"
      R"("NowCountryCode":"CN","ip":")" + target + R"(","UserName":"u1","session_id":"s1"})");
  std::vector<std::string> bodies;
  if (start.success) {
    {
      std::unique_lock lock(posted->mutex);
      posted->arrived.wait_for(lock, 20s, [&] { return !posted->bodies.empty(); });
      bodies = posted->bodies;
    }
    probes::stopPingLog(start.id);
    const auto until = Clock::now() + 15s;
    while (probes::reportThreadsRunning() > 0 && Clock::now() < until) std::this_thread::sleep_for(20ms);
  }
  probes::setPingLogEnvironment({});

  std::string line = "log success=" + std::to_string(start.success) + " error=" + std::to_string(start.error) +
                     " reports=" + std::to_string(bodies.size());
  if (bodies.empty()) return line;
  Json::Value outer;
  Json::Value envelope;
  if (!base::readJsonText(bodies.front(), outer) || !base::readJsonText(outer["data"].asString(), envelope)) {
    return line + " body=unreadable";
  }
  const Json::Value& data = envelope["data"];
  std::string route;
  for (const Json::Value& hop : data["Tracert"]) route += (route.empty() ? "" : ",") + hop["ip"].asString();
  return line + " recv=" + std::to_string(data["RecvTotalCount"].asUInt()) +
         " sent=" + std::to_string(data["SendTotalCount"].asUInt()) + " tracert=" + (route.empty() ? "-" : route);
}

// Runs only as the child of the tests below.
TEST(UnprivilegedProbesChild, EveryFeature) {
  const char* target = std::getenv(kChildVariable);
  if (target == nullptr) GTEST_SKIP() << "runs as a child only";
  auto log = std::make_shared<RecordedLog>();
  probes::setPingLog([log](base::LogLevel, std::string_view line) { log->add(line); });
  say(socketLine());
  say(pingLine(target));
  say(areaLine(ChainTopology::routerAddress(2), target, *log));
  say(traceLine(target));
  say(logLine(target));
  // Sessions the fastest area stops in the background may still be ending:
  // leave without running the destructors of what they use.
  std::_Exit(0);
}

// --- the parent --------------------------------------------------------

// "<feature> key=value ..." lines of the child's output, by feature.
using Features = std::map<std::string, std::map<std::string, std::string>>;

Features readFeatures(const std::string& output) {
  Features features;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string feature;
    words >> feature;
    if (feature != "socket" && feature != "ping" && feature != "area" && feature != "trace" && feature != "log") {
      continue;
    }
    std::map<std::string, std::string> values;
    std::string word;
    while (words >> word) {
      const std::size_t equals = word.find('=');
      if (equals == std::string::npos) continue;
      values[word.substr(0, equals)] = word.substr(equals + 1);
    }
    if (!values.empty()) features[feature] = values;
  }
  return features;
}

int number(const std::map<std::string, std::string>& values, const std::string& key) {
  const auto found = values.find(key);
  return found == values.end() ? -99999 : std::atoi(found->second.c_str());
}

class UnprivilegedProbes : public ::testing::Test {
 protected:
  void SetUp() override {
    VX_SKIP_UNLESS_NETNS();
    ChainOptions options{std::vector<ChainRouter>(2)};
    options.routers[0].delay_ms = kNearDelayMs;
    options.routers[1].delay_ms = kFarDelayMs - kNearDelayMs;
    chain_ = std::make_unique<ChainTopology>(options);
    ASSERT_TRUE(chain_->ok()) << chain_->error();
  }

  // Runs the child without CAP_NET_RAW under this ping_group_range; its
  // feature lines (every feature must have answered).
  Features runChild(const std::string& range) {
    EXPECT_TRUE(chain_->client().setSysctl("net.ipv4.ping_group_range", range));
    const std::string child =
        test_support::currentExecutable() + " --gtest_filter=UnprivilegedProbesChild.EveryFeature";
    const auto result = chain_->client().exec({"env", std::string(kChildVariable) + "=" + chain_->targetAddress(),
                                               "capsh", "--drop=cap_net_raw", "--", "-c", child},
                                              90s);
    output_ = result.output;
    EXPECT_EQ(result.exitCode, 0);
    Features features = readFeatures(output_);
    for (const char* feature : {"socket", "ping", "area", "trace", "log"}) {
      EXPECT_EQ(features.count(feature), 1U) << feature;
    }
    return features;
  }

  // The child's whole output once, when something failed.
  void TearDown() override {
    if (HasFailure()) std::fprintf(stderr, "child output:\n%s\n", output_.c_str());
  }

  std::string route() const {
    return ChainTopology::routerAddress(1) + "," + ChainTopology::routerAddress(2) + "," + chain_->targetAddress();
  }

  std::unique_ptr<ChainTopology> chain_;
  std::string output_;
};

TEST_F(UnprivilegedProbes, AdmittedByPingGroupRangeEveryFeatureWorks) {
  Features f = runChild("0 2147483647");
  EXPECT_EQ(f["socket"]["kind"], "datagram");

  // Replies counted with the round trip through both delay lines.
  EXPECT_EQ(number(f["ping"], "start"), probes::kStartOk);
  EXPECT_GE(number(f["ping"], "recv"), 3);
  EXPECT_GE(number(f["ping"], "rtt"), kFarDelayMs);
  EXPECT_LT(number(f["ping"], "rtt"), 1000);
  EXPECT_GT(number(f["ping"], "page"), 0);

  // The near area (behind router 1 only) wins.
  EXPECT_EQ(number(f["area"], "success"), 1);
  EXPECT_EQ(number(f["area"], "error"), 0);
  EXPECT_EQ(number(f["area"], "id"), 2);
  EXPECT_GE(number(f["area"], "ping"), kNearDelayMs);
  EXPECT_LT(number(f["area"], "ping"), kFarDelayMs);

  for (const std::string kind : {"checked", "unchecked"}) {
    EXPECT_EQ(number(f["trace"], kind), probes::kTraceDone) << kind;
    EXPECT_EQ(f["trace"][kind + "_hops"], route()) << kind;
  }

  EXPECT_EQ(number(f["log"], "success"), 1);
  EXPECT_GE(number(f["log"], "reports"), 1);
  EXPECT_GE(number(f["log"], "recv"), 1);
  EXPECT_GE(number(f["log"], "sent"), number(f["log"], "recv"));
  EXPECT_EQ(f["log"]["tracert"], route());
}

TEST_F(UnprivilegedProbes, RefusedByPingGroupRangeEachFeatureAnswersItsCode) {
  Features f = runChild("1 0");
  EXPECT_EQ(f["socket"]["kind"], "none");

  EXPECT_EQ(number(f["ping"], "start"), probes::kStartIcmpFailed);
  EXPECT_EQ(number(f["ping"], "page"), 0);

  EXPECT_EQ(number(f["area"], "success"), 0);
  EXPECT_EQ(number(f["area"], "error"), 0);
  EXPECT_EQ(number(f["area"], "ping"), -1);
  EXPECT_EQ(number(f["area"], "start_refused"), 1);

  EXPECT_EQ(number(f["trace"], "checked"), probes::kTraceHopMissing);
  EXPECT_EQ(number(f["trace"], "unchecked"), probes::kTraceNoSocket);
  EXPECT_EQ(f["trace"]["checked_hops"], "-");
  EXPECT_EQ(f["trace"]["unchecked_hops"], "-");

  EXPECT_EQ(number(f["log"], "success"), 0);
  EXPECT_EQ(number(f["log"], "error"), 4);
  EXPECT_EQ(number(f["log"], "reports"), 0);
}

}  // namespace
