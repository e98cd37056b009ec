// eGetUINXTimestamp from a real page, once the process's time source has
// asked a chronyd whose clock faketime put three hours ahead (in namespaces
// of the test's own).
#include <linux/securebits.h>
#include <stdlib.h>
#include <sys/prctl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "app/ui_start.h"
#include "probes/time_source.h"
#include "tests/app/engine_host.h"
#include "tests/support/netns.h"
#include "tests/support/ntp_server.h"

namespace {

using namespace std::chrono_literals;

// Suite-wide host, started once in SetUpTestSuite; SetUp reads its skip and error fields before
// any test touches the page, while host() and api() reach the running window through
// MBWindowHost::instance().
test_support::EngineHost host_;

// Wall-clock milliseconds since the epoch, read just before and just after the page calls so the
// page's shifted time can be bracketed.
long long systemMilliseconds() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class TimeEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The config names one main window loading app/main.html, and the callback registers the
    // native functions, which is how the page gets eGetUINXTimestamp.
    host_.start({{"eindex.json", R"({"mainwindow":{"x":10,"y":10,"width":320,"height":240,"index":"app/main.html"}})"},
                 {"app/main.html", "<html><body>time</body></html>"}},
                [](MBWindowHost&) { app::RegisterNativeFunctions(); });
  }

  void SetUp() override {
    // The namespace check comes first, then the host's own skip reason, so a test only fails on a
    // host error when it could actually run.
    VX_SKIP_UNLESS_NETNS();
    if (!host_.skip.empty()) GTEST_SKIP() << host_.skip;
    ASSERT_EQ(host_.error, "");
    main_ = host().viewOf(host().mainWindowId());
    ASSERT_NE(main_, nullptr);
    // run() needs a ready document, so this waits up to 40s for the main view to finish loading.
    ASSERT_TRUE(test_support::iterateMainLoopUntil([&] { return api().wkeIsDocumentReady(main_); }, 40s));
  }

  static MBWindowHost& host() { return MBWindowHost::instance(); }
  static const ui::EngineApi& api() { return host().api(); }
  // Runs the body in the main view and converts the result to a string in that view's global exec
  // state; a null conversion comes back as "<null>" so comparisons still print something.
  std::string run(const std::string& body) {
    const jsValue result = api().wkeRunJS(main_, body.c_str());
    const char* text = api().jsToString(api().wkeGlobalExec(main_), result);
    return text != nullptr ? text : "<null>";
  }

  wkeWebView main_ = nullptr;
};

TEST_F(TimeEngineTest, PageGetsTheServersTimeInSecondsAndMilliseconds) {
  const test_support::RootChildren root;  // first in, last out: the namespaces go before it
  test_support::Netns client("tmc");
  test_support::Netns server("tms");
  ASSERT_TRUE(client.ok()) << client.error();
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_TRUE(test_support::addVeth({&client, "tm0", "10.79.1.1/24", ""}, {&server, "tm1", "10.79.1.2/24", ""}));
  // chronyd listens in the server namespace, with its clock shifted three hours ahead.
  test_support::ChronyServer chrony(server, "10.79.1.2", 3h);
  ASSERT_TRUE(chrony.ok()) << chrony.error();

  // The process's time source, started as the program starts it, with its
  // threads in the client namespace.
  ::setenv("VELOXA_NTP_SERVERS", "10.79.1.2", 1);
  // The server variable is set before TimeSourceStart and removed only after the query, and
  // running inside the client namespace puts the source's threads there; waitForQuery blocks until
  // a query is done.
  ASSERT_TRUE(client.runInside([] {
    probes::TimeSourceStart();
    probes::timeSource().waitForQuery();
  }));
  ::unsetenv("VELOXA_NTP_SERVERS");
  // On failure the chrony log is printed to show what the server saw.
  ASSERT_TRUE(probes::timeSource().synchronised()) << chrony.log();

  // 3 * 3600 * 1000 = 10,800,000 ms, the server's offset.
  constexpr long long kShiftMs = 3 * 3600 * 1000;
  const long long before = systemMilliseconds();
  const std::string ms = run("return eGetUINXTimestamp(false);");
  const std::string seconds = run("return eGetUINXTimestamp(true);");
  const long long after = systemMilliseconds();
  ASSERT_FALSE(ms.empty());
  // The millisecond answer must fall between before and after, both shifted, with 20 ms of slack
  // on each side.
  EXPECT_GE(std::stoll(ms), before + kShiftMs - 20) << ms;
  EXPECT_LE(std::stoll(ms), after + kShiftMs + 20) << ms;
  // The same bounds, integer-divided by 1000: a lower bound of 12,345,678 ms becomes 12,345 s.
  EXPECT_GE(std::stoll(seconds), (before + kShiftMs - 20) / 1000) << seconds;
  EXPECT_LE(std::stoll(seconds), (after + kShiftMs + 20) / 1000) << seconds;
  EXPECT_EQ(run("return typeof eGetUINXTimestamp(true);"), "string");

  // Without a boolean the answer is empty.
  for (const char* call : {"eGetUINXTimestamp()", "eGetUINXTimestamp(1)", "eGetUINXTimestamp('true')"}) {
    // typeof r + ':' + r gives "string:" only when r is the empty string, so each non-boolean call
    // must return exactly "".
    EXPECT_EQ(run(std::string("const r = ") + call + "; return typeof r + ':' + r;"), "string:") << call;
  }
}

}  // namespace
