// Ping sessions started and stopped by a real page (ePingStart, ePingStop,
// zNetCallBack) in the program's own host, whose thread lives in the client
// namespace of a chain: router 1 delays forwarded packets 20 ms and drops
// echoes to 10.62.0.9; the target answers all of 10.62.0.0/24.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "tests/app/app_page_fixture.h"
#include "tests/support/chain_topology.h"

namespace {

using namespace std::chrono_literals;

// The page keeps every notification; window.slow makes its hook take that
// many milliseconds (a page busy while reports keep coming).
constexpr char kPage[] = R"(<html><body><script>
window.notes = [];
window.slow = 0;
function zNetCallBack(text) {
  notes.push(JSON.parse(text));
  const end = Date.now() + slow;
  while (Date.now() < end) {}
}
function last(id) { const n = notes.filter(x => x.id === id); return n[n.length - 1]; }
</script></body></html>)";

constexpr char kHost[] = "http://E41F7A92-3C6B-4D58-9B0E-A27D65C1F394";

std::unique_ptr<test_support::ChainTopology> chain_;
int home_netns_ = -1;

std::size_t threadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

class PingPageTest : public test_support::AppPageTest {
 protected:
  static void SetUpTestSuite() {
    if (!test_support::netnsUnavailableReason().empty()) return;
    std::string skip, error;
    if (test_support::sharedDesktopSession(&skip, &error) == nullptr) return;
    test_support::ChainOptions options;
    options.routers = {test_support::ChainRouter{20, {"10.62.0.9"}, false}};
    chain_ = std::make_unique<test_support::ChainTopology>(options);
    if (!chain_->ok()) return;
    // The UI thread (and the engine's processes it starts) in the client
    // namespace: the sessions' sockets open there.
    home_netns_ = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
    const int client = ::open(("/var/run/netns/" + chain_->client().name()).c_str(), O_RDONLY | O_CLOEXEC);
    if (client < 0 || ::setns(client, CLONE_NEWNET) != 0) return;
    ::close(client);
    test_support::startAppPage(kPage, {{"app/second.html", kPage}});
  }

  static void TearDownTestSuite() {
    if (home_netns_ >= 0) {
      ::setns(home_netns_, CLONE_NEWNET);
      ::close(home_netns_);
      home_netns_ = -1;
    }
    // The namespaces go now, not at exit (their cleanup also ends the
    // engine's processes that live in the client namespace); `ip netns`
    // needs root's capabilities, which the bound engine withholds from
    // this thread's children.
    const test_support::RootChildren root;
    chain_.reset();
  }

  void SetUp() override {
    VX_SKIP_UNLESS_NETNS();
    ASSERT_TRUE(chain_ && chain_->ok()) << (chain_ ? chain_->error() : "no chain");
    AppPageTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    run("window.notes = []; window.slow = 0; return '';");
  }

  int start(const std::string& document, int window = 0) {
    return std::stoi(run("return String(ePingStart(" + std::to_string(window) + ", JSON.stringify(" + document +
                         ")));"));
  }
  std::string stop(int id, bool wait) {
    return run("return String(ePingStop(" + std::to_string(id) + ", " + (wait ? "true" : "false") + "));");
  }
};

// Three targets: behind the delay line, dropped, unresolvable. Every
// notification lists them in IPID order; every round trip is at least the
// delay; the dropped one only counts sends and never has more than one echo
// in flight; the unresolvable one is never sent to.
TEST_F(PingPageTest, PeriodicSessionOverThreeKindsOfTarget) {
  const int id = start(R"({Context: "c1", CallBackTime: 100, SendWait: 50, PingTimeOut: 200, MaxEchoCount: 1,
      DomainList: [{Domain: "10.62.0.5", Context: 1}, {Domain: "10.62.0.9", Context: 2},
                   {Domain: "nowhere.invalid", Context: 3}]})");
  ASSERT_GT(id, 0);
  const std::string last = "last(" + std::to_string(id) + ")";
  ASSERT_TRUE(waitFor([&] { return run("const n = " + last + "; return String(!!n && n.List[0].RecvTotalCount >= 5 "
                                       "&& n.List[1].SendTotalCount >= 2);") == "true"; },
                      20s))
      << run("return JSON.stringify(" + last + ");");
  EXPECT_EQ(stop(id, true), "true");
  EXPECT_EQ(stop(id, true), "false");

  EXPECT_EQ(run("return String(notes.every(n => n.type === 'zPingList' && n.id === " + std::to_string(id) +
                " && n.context === 'c1' && n.success === true && n.ListCount === 3 && "
                "n.List.map(t => t.IPID).join() === '1,2,3' && n.List.map(t => t.DoaminContext).join() === '1,2,3'));"),
            "true");
  EXPECT_EQ(run("return String(notes.every(n => n.List[0].RecvTotalCount === 0 || "
                "(n.List[0].AvrgRoundTripTime >= 20 && n.List[0].LastRoundTripTime >= 20)));"),
            "true");
  EXPECT_EQ(run("const t = " + last + ".List[0]; return [t.Domain, t.IpAddr, t.BestRoundTripTime >= 20].join();"),
            "10.62.0.5,83901962,true");
  EXPECT_EQ(run("return String(notes.every(n => n.List[1].RecvTotalCount === 0 && n.List[1].EchoCount <= 1));"),
            "true");
  EXPECT_EQ(run("const t = " + last + ".List[2]; return [t.IpAddr, t.SendTotalCount, t.RecvTotalCount, t.EchoCount, "
                "t.AvrgRoundTripTime, t.LastRoundTripTime].join();"),
            "0,0,0,0,4294967295,-1");
  const std::string count = run("return String(notes.length);");
  waitFor([] { return false; }, 300ms);
  EXPECT_EQ(run("return String(notes.length);"), count) << "a stopped session reported again";
}

// Two sessions and `ping` at 100 echoes a second to one target: each
// session counts only its own echoes.
TEST_F(PingPageTest, OtherSessionsAndPingInflateNoCount) {
  const pid_t ping = chain_->client().start({"ping", "-i", "0.01", "-c", "300", "-q", "10.62.0.7"});
  ASSERT_GT(ping, 0);
  const std::string document =
      R"({CallBackTime: 100, SendWait: 100, PingTimeOut: 500, MaxEchoCount: 1, DomainList: [{Domain: "10.62.0.7"}]})";
  const auto begin = std::chrono::steady_clock::now();
  const int first = start(document);
  const int second = start(document);
  ASSERT_GT(first, 0);
  ASSERT_GT(second, 0);
  waitFor([] { return false; }, 1500ms);
  EXPECT_EQ(stop(first, true), "true");
  EXPECT_EQ(stop(second, true), "true");
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
  chain_->client().stop(ping);
  const long most = elapsed.count() / 100 + 2;
  for (int id : {first, second}) {
    const std::string counts = run("const t = last(" + std::to_string(id) +
                                   ").List[0]; return [t.SendTotalCount, t.RecvTotalCount].join();");
    const int sent = std::stoi(counts.substr(0, counts.find(',')));
    const int received = std::stoi(counts.substr(counts.find(',') + 1));
    EXPECT_GE(sent, 5) << counts;
    EXPECT_LE(sent, most) << counts;
    EXPECT_EQ(received, sent) << counts;
  }
}

// The page stops a session from its own script while reports come every
// 100 ms and its hook is slow, so the session's consumer is often blocked
// sending a report to this very thread: the stop still returns, after every
// session thread has ended.
TEST_F(PingPageTest, StopWithWaitWhileReportsFlow) {
  run("window.slow = 40; return '';");
  // Threads of sessions stopped earlier without waiting end on their own:
  // count from a settled state.
  std::size_t settled = threadCount();
  for (int look = 0; look < 50; ++look) {
    waitFor([] { return false; }, 100ms);
    const std::size_t now = threadCount();
    if (now == settled) break;
    settled = now;
  }
  for (int round = 0; round < 6; ++round) {
    const std::size_t threads_before = threadCount();
    const int id = start(R"({CallBackTime: 1, SendWait: 10, PingTimeOut: 200, DomainList: [
        {Domain: "10.62.0.5"}, {Domain: "10.62.0.6"}, {Domain: "10.62.0.9"}]})");
    ASSERT_GT(id, 0);
    const std::string seen = run("return String(notes.length);");
    ASSERT_TRUE(waitFor([&] { return run("return String(notes.length);") != seen; }, 10s));
    waitFor([] { return false; }, std::chrono::milliseconds(37 * round));
    EXPECT_EQ(stop(id, true), "true");
    EXPECT_EQ(threadCount(), threads_before) << "round " << round;
  }
}

// The page stops its session from inside zNetCallBack, while the session's
// consumer waits for that very hook to return.
TEST_F(PingPageTest, HookStopsItsOwnSession) {
  run("window.stopped = []; window.zNetCallBack = function(text) { const n = JSON.parse(text); notes.push(n); "
      "if (n.id === window.target) stopped.push(ePingStop(n.id, true), ePingStop(n.id, true)); }; return '';");
  const int id = start(R"({CallBackTime: 100, SendWait: 10, DomainList: [{Domain: "10.62.0.5"}]})");
  ASSERT_GT(id, 0);
  run("window.target = " + std::to_string(id) + "; return '';");
  ASSERT_TRUE(waitFor([&] { return run("return stopped.join();") == "true,false"; }, 10s))
      << run("return stopped.join();");
  EXPECT_EQ(host().pingSessions().size(), 0U);
  run("window.zNetCallBack = function(text) { notes.push(JSON.parse(text)); }; return '';");
}

// A window's sessions end with it: the registry forgets them and their
// ids no longer stop anything.
TEST_F(PingPageTest, DestroyedWindowStopsItsSessions) {
  wkeWebView second = host().createWebWindow(WKE_WINDOW_TYPE_POPUP, 0, 400, 80, 200, 150, false,
                                             std::string(kHost) + "/app/second.html");
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(waitFor([&] { return api().wkeIsDocumentReady(second); }, 40s));
  const int id = std::stoi(run(R"(return String(ePingStart(0, JSON.stringify({CallBackTime: 100, SendWait: 20,
      DomainList: [{Domain: "10.62.0.5"}, {Domain: "10.62.0.9"}]})));)",
                               second));
  ASSERT_GT(id, 0);
  ASSERT_TRUE(waitFor([&] { return run("return String(notes.length > 2);", second) == "true"; }, 10s));
  host().windowCommand(api().wkeGetWindowHandle(second), "close");
  ASSERT_TRUE(waitFor([&] { return host().pingSessions().size() == 0; }, 20s));
  EXPECT_EQ(stop(id, false), "false");
}

}  // namespace
