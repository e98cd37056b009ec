// Ping-log reports from the client namespace of a router chain to a real
// https receiver: each decodes to {"data": envelope} with the keys in the
// service's order, a fresh uid, and the route (routers, then the target).
// A service whose packets are dropped holds one report thread at a time.
#include "probes/ping_log.h"

#include <gtest/gtest.h>
#include <json/json.h>
#include <stdlib.h>

#include <chrono>
#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "net/report_payload.h"
#include "probes/ping_engine.h"
#include "tests/support/chain_topology.h"
#include "tests/support/http_fixtures.h"

namespace {

using namespace std::chrono_literals;
using test_support::ChainOptions;
using test_support::ChainRouter;
using test_support::ChainTopology;

Json::Value parse(const std::string& text) {
  Json::Value value;
  std::istringstream in(text);
  std::string errors;
  EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &value, &errors)) << errors << text;
  return value;
}

// Whether the keys appear in the text in this order.
bool inOrder(const std::string& text, const std::vector<std::string>& keys) {
  std::size_t at = 0;
  for (const std::string& key : keys) {
    const std::size_t found = text.find("\"" + key + "\":", at);
    if (found == std::string::npos) return false;
    at = found;
  }
  return true;
}

TEST(PingLogNetns, ReportsReachTheServiceWithTheRoute) {
  VX_SKIP_UNLESS_NETNS();
  ChainTopology chain(ChainOptions{std::vector<ChainRouter>(2)});
  ASSERT_TRUE(chain.ok()) << chain.error();
  test_support::TestCertificates certs;
  ASSERT_TRUE(certs.ok()) << certs.error();
  ::setenv("VELOXA_CA_FILE", certs.caFile().c_str(), 1);
  // The receiver listens on the client namespace's own loopback.
  auto receiver = chain.client().runInside([&] { return std::make_unique<test_support::HttpsReceiver>(certs.server()); });
  ASSERT_TRUE(receiver.has_value() && (*receiver)->ok());
  const std::string url = (*receiver)->url("/ping");

  probes::PingLogEnvironment env;
  env.facts = [] { return probes::ReporterFacts{"machine-id", "1.0.0.1", "channel-x", "Debian GNU/Linux 12"}; };
  env.rule_mode = [] { return std::string("smart"); };
  env.report_url = [url] { return url; };
  probes::setPingLogEnvironment(env);

  const std::string target = chain.targetAddress();
  const auto started = chain.client().runInside([&] {
    return probes::startPingLog(R"({"data":{"countryCode.list":["ALL"],"interval.in.seconds":0,"sendCount":1,)"
                                R"("log.seconds":1},"NowCountryCode":"CN","ip":")" + target +
                                R"(","UserName":"u1","session_id":"s1"})");
  });
  ASSERT_TRUE(started.has_value() && started->success);
  const auto until = std::chrono::steady_clock::now() + 30s;
  while ((*receiver)->requests().size() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(probes::stopPingLog(started->id));
  const auto quiet = std::chrono::steady_clock::now() + 15s;
  while (probes::reportThreadsRunning() > 0 && std::chrono::steady_clock::now() < quiet) {
    std::this_thread::sleep_for(20ms);
  }
  probes::setPingLogEnvironment({});
  ::unsetenv("VELOXA_CA_FILE");

  const std::vector<test_support::RecordedRequest> requests = (*receiver)->requests();
  ASSERT_GE(requests.size(), 2u);
  std::set<std::string> uids;
  for (const test_support::RecordedRequest& request : requests) {
    EXPECT_EQ(request.method, "POST");
    const std::string plain = test_support::decodeReportForm(request.body, std::string(net::kDefaultReportKey),
                                                              std::string(net::kDefaultReportIv));
    const Json::Value outer = parse(plain);
    ASSERT_TRUE(outer["data"].isString()) << plain;
    const std::string envelope_text = outer["data"].asString();
    EXPECT_TRUE(inOrder(envelope_text, {"time", "clientType", "uid", "mac", "version", "channel", "system",
                                        "manufacturer", "deviceModel", "type", "data"}))
        << envelope_text;
    EXPECT_TRUE(inOrder(envelope_text, {"username", "session_id", "ip", "country_code", "time", "delay", "EchoCount",
                                        "Domain", "AvrgRoundTripTime", "BestRoundTripTime", "RecvTotalCount",
                                        "SendTotalCount", "WorstRoundTripTime", "StDevRoundTripTime", "RuleMode",
                                        "qrvSendSize", "qrvSendSizeStr", "qrvReadSize", "qrvReadSizeStr", "Tracert"}))
        << envelope_text;
    const Json::Value envelope = parse(envelope_text);
    uids.insert(envelope["uid"].asString());
    EXPECT_EQ(envelope["mac"].asString(), "machine-id");
    const Json::Value& data = envelope["data"];
    EXPECT_EQ(data["ip"].asString(), target);
    EXPECT_EQ(data["username"].asString(), "u1");
    ASSERT_EQ(data["Tracert"].size(), 3u) << envelope_text;
    EXPECT_EQ(data["Tracert"][0]["ip"].asString(), ChainTopology::routerAddress(1));
    EXPECT_EQ(data["Tracert"][1]["ip"].asString(), ChainTopology::routerAddress(2));
    EXPECT_EQ(data["Tracert"][2]["ip"].asString(), target);
    EXPECT_EQ(data["Tracert"][2]["Nr"].asInt(), 3);
  }
  EXPECT_EQ(uids.size(), requests.size());
}

// The service's address drops every packet (an OUTPUT rule in the client
// namespace): each post gives up after its time-out, the statistics go on
// meanwhile (their reports are dropped, with a log line), there is never
// more than one report thread, and the stop returns at once.
TEST(PingLogNetns, UnreachableServiceHoldsOneReportThreadAtATime) {
  VX_SKIP_UNLESS_NETNS();
  ChainTopology chain(ChainOptions{std::vector<ChainRouter>(1)});
  ASSERT_TRUE(chain.ok()) << chain.error();
  const auto rule = chain.client().exec({"iptables", "-A", "OUTPUT", "-p", "tcp", "-d", "127.0.0.1", "--dport", "9",
                                         "-j", "DROP"});
  ASSERT_EQ(rule.exitCode, 0) << rule.output;

  std::mutex mutex;
  int dropped = 0;
  probes::setPingLog([&](base::LogLevel, std::string_view line) {
    if (line.find("dropped: the previous one is still running") == std::string::npos) return;
    std::lock_guard lock(mutex);
    ++dropped;
  });
  probes::PingLogEnvironment env;
  env.facts = [] { return probes::ReporterFacts{"machine-id", "1.0.0.1", "channel-x", "Debian GNU/Linux 12"}; };
  env.rule_mode = [] { return std::string("smart"); };
  env.report_url = [] { return std::string("https://127.0.0.1:9/ping"); };
  probes::setPingLogEnvironment(env);

  const auto started = chain.client().runInside([&] {
    return probes::startPingLog(R"({"data":{"countryCode.list":["ALL"],"interval.in.seconds":0,"sendCount":1,)"
                                R"("log.seconds":1},"NowCountryCode":"CN","ip":")" + chain.targetAddress() +
                                R"(","UserName":"u1","session_id":"s1"})");
  });
  ASSERT_TRUE(started.has_value() && started->success);
  // Watch the report threads until a post has given up and the next report
  // has begun (bounded well past the post's 10 s time-out).
  int most = 0;
  bool began = false, ended = false, began_again = false;
  const auto until = std::chrono::steady_clock::now() + 40s;
  while (!began_again && std::chrono::steady_clock::now() < until) {
    const int running = probes::reportThreadsRunning();
    most = std::max(most, running);
    if (running > 0) {
      began_again = ended;
      began = true;
    } else {
      ended = began;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(began_again) << "began " << began << ", ended " << ended;
  EXPECT_EQ(most, 1);
  {
    std::lock_guard lock(mutex);
    EXPECT_GE(dropped, 5) << "reports fall due every second while a post waits";
  }
  // A post is waiting now: the stop does not wait for it.
  ASSERT_EQ(probes::reportThreadsRunning(), 1);
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(probes::stopPingLog(started->id));
  EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);

  const auto quiet = std::chrono::steady_clock::now() + 20s;
  while (probes::reportThreadsRunning() > 0 && std::chrono::steady_clock::now() < quiet) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(probes::reportThreadsRunning(), 0);
  probes::setPingLogEnvironment({});
  probes::setPingLog({});
}

}  // namespace
