// A test program's main page in the program's own UI host on the real
// engine: every native function the program registers and its script
// hooks, the page's text the test's own. Each test starts with the main
// view's document ready. Threads: the gtest main thread only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "app/ui_start.h"
#include "tests/app/engine_host.h"
#include "ui/script_hooks.h"

namespace test_support {

// The one host of the test program.
inline EngineHost& appPageHost() {
  static EngineHost host;
  return host;
}

// Starts the host (once per test program, from SetUpTestSuite) with `page`
// as app/main.html, plus `more` package entries.
inline void startAppPage(const std::string& page, std::vector<ZipEntry> more = {}) {
  std::vector<ZipEntry> entries = {
      {"eindex.json", R"({"mainwindow":{"x":10,"y":10,"width":320,"height":240,"index":"app/main.html"}})"},
      {"app/main.html", page}};
  for (ZipEntry& entry : more) entries.push_back(std::move(entry));
  appPageHost().start(entries, [](MBWindowHost& host) {
    app::RegisterNativeFunctions();
    ui::installScriptHooks(host);
  });
}

class AppPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const EngineHost& started = appPageHost();
    if (!started.skip.empty()) GTEST_SKIP() << started.skip;
    ASSERT_EQ(started.error, "");
    main_ = host().viewOf(host().mainWindowId());
    ASSERT_NE(main_, nullptr);
    ASSERT_TRUE(waitFor([&] { return api().wkeIsDocumentReady(main_); }, std::chrono::seconds(40)));
  }

  static MBWindowHost& host() { return MBWindowHost::instance(); }
  static const ui::EngineApi& api() { return host().api(); }
  static bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return iterateMainLoopUntil(done, limit);
  }
  // Runs `body` as a function body in `view` (the main view by default);
  // the result as text.
  std::string run(const std::string& body, wkeWebView view = nullptr) {
    if (view == nullptr) view = main_;
    const jsValue result = api().wkeRunJS(view, body.c_str());
    const char* text = api().jsToString(api().wkeGlobalExec(view), result);
    return text != nullptr ? text : "<null>";
  }

  wkeWebView main_ = nullptr;
};

}  // namespace test_support
