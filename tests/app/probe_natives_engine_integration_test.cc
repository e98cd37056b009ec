// The probe functions called by a real page (node.so on Xvfb), over a
// scripted ICMP network: eGetFastNodeArea answers in the call,
// eGetFastNodeArea2 later through zNetCallBack with the page's context,
// eLogPingStart/eLogPingStop with their codes.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "probes/ping_engine.h"
#include "probes/ping_log.h"
#include "tests/app/app_page_fixture.h"
#include "tests/probes/fake_icmp_socket.h"

namespace {

using namespace std::chrono_literals;
using test_support::ScriptedAnswer;

// Keeps every document the zNetCallBack hook receives, parsed, so the test can read later reports
// from window.notes.
constexpr char kPage[] = R"(<html><body><script>
window.notes = [];
function zNetCallBack(text) { notes.push(JSON.parse(text)); }
</script></body></html>)";

constexpr char kAreas[] = R"({"context":"ctx-7","lines":{"node_area":[)"
                          R"({"area_id":21,"area_name":"far","speed_address":"10.0.0.1"},)"
                          R"({"area_id":22,"area_name":"near","speed_address":"10.0.0.2"}]}})";

class ProbeNativesEngineTest : public test_support::AppPageTest {
 protected:
  // One page serves the whole suite, and each test reuses it.
  static void SetUpTestSuite() { test_support::startAppPage(kPage); }

  void SetUp() override {
    AppPageTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // The network is scripted before the notes are cleared, so every test starts with unused
    // answers and no earlier reports.
    scriptNetwork();
    run("window.notes = []; return '';");
  }
  void scriptNetwork() {
    network_ = std::make_shared<test_support::FakeIcmpNetwork>();
    // There are 200 answers per address, and one selection's continuous senders can use them all
    // up, which is why the first test scripts a new network before its second selection.
    network_->script("10.0.0.1", std::vector<ScriptedAnswer>(200, ScriptedAnswer{30}));
    network_->script("10.0.0.2", std::vector<ScriptedAnswer>(200, ScriptedAnswer{4}));
    // Every ICMP socket the probes open from here on comes from this fake network.
    probes::setIcmpOpener(network_->opener());
  }
  void TearDown() override {
    // Stops the ping log with id -1, an id the last test shows eLogPingStop accepts, then clears
    // the opener so later code no longer reaches this network.
    probes::stopPingLog(-1);
    probes::setIcmpOpener({});
  }

  std::shared_ptr<test_support::FakeIcmpNetwork> network_;
};

TEST_F(ProbeNativesEngineTest, FastestAreaInTheCallAndLater) {
  EXPECT_EQ(run(std::string("const r = eGetFastNodeArea('") + kAreas +
                "'); return [r.success, r.error, r.id, r.ping].join();"),
            "true,0,22,4");
  // An empty document and a missing argument each fail with their own code.
  EXPECT_EQ(run("const r = eGetFastNodeArea('{}'); return [r.success, r.error, r.ping].join();"), "false,3,-1");
  EXPECT_EQ(run("const r = eGetFastNodeArea(); return [r.success, r.error].join();"), "false,87");

  // A fresh scripted network: the fake answers at once, so the first
  // selection's continuous senders have used up their scripts.
  scriptNetwork();
  // The call only accepts the work; its result arrives later as one zFastNodeArea2 report, which
  // needs the main loop to run.
  EXPECT_EQ(run(std::string("return String(eGetFastNodeArea2(0, '") + kAreas + "'));"), "true");
  ASSERT_TRUE(test_support::iterateMainLoopUntil([&] { return run("return String(notes.length);") == "1"; }, 20s));
  EXPECT_EQ(run("const n = notes[0]; return [n.type, n.context, n.id, n.success, n.error, n.ping, "
                "n.log.selected_area_info.area_name].join();"),
            "zFastNodeArea2,ctx-7,22,true,0,4,near");
}

TEST_F(ProbeNativesEngineTest, PingLogStartAndStopCodes) {
  // Text that is not JSON, a current country outside the list, and no argument each fail with a
  // distinct code.
  EXPECT_EQ(run("const r = eLogPingStart('x'); return [r.success, r.error].join();"), "false,2");
  EXPECT_EQ(run("const r = eLogPingStart(JSON.stringify({data: {'countryCode.list': ['CN']}, NowCountryCode: 'JP'}));"
                "return [r.success, r.error].join();"),
            "false,3");
  EXPECT_EQ(run("const r = eLogPingStart(); return [r.success, r.error].join();"), "false,87");
  const std::string id = run(
      "const r = eLogPingStart(JSON.stringify({data: {'countryCode.list': ['all'], 'interval.in.seconds': 1,"
      " sendCount: 1, 'log.seconds': 60}, NowCountryCode: 'CN', ip: '10.0.0.2', UserName: 'u', session_id: 's'}));"
      "return r.success ? String(r.id) : 'failed ' + r.error;");
  // rfind at position 0 checks only for a leading "failed".
  ASSERT_NE(id.rfind("failed", 0), 0u) << id;
  EXPECT_EQ(run("return String(eLogPingStop(" + id + "));"), "true");
  // A second stop of the same id finds nothing and gives false.
  EXPECT_EQ(run("return String(eLogPingStop(" + id + "));"), "false");
  EXPECT_EQ(run("return String(eLogPingStop(-1));"), "true");
}

}  // namespace
