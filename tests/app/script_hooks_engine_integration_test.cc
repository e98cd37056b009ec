// The page's script hooks on the real engine library: node.so bound as the
// program binds it, a page that records every hook call, UI messages sent
// from other threads as the program's threads send them, real focus changes
// on the binary's private X display under a window manager, and window.open.
// The host's windows live for the whole suite (the host is the process's
// one instance), so the tests run in order; the last one stalls the page.
#include <gtest/gtest.h>
#include <json/json.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/json_text.h"
#include "platform/window/glib/message_source.h"
#include "platform/window/gtk/window_gtk.h"
#include "platform/window/window.h"
#include "tests/app/engine_host.h"
#include "tests/support/desktop/desktop_session.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"
#include "ui/engine_api.h"
#include "ui/engine_callbacks.h"
#include "ui/script_hooks.h"
#include "ui/window_host.h"
// clang-format off
#include <gdk/gdkx.h>
#include "tests/app/x_windows.h"
// clang-format on

namespace win = platform::window;
using namespace std::chrono_literals;

namespace {

constexpr char kHost[] = "http://e41f7a92-3c6b-4d58-9b0e-a27d65c1f394";
constexpr auto kEngineTimeout = 2000ms;

// Every hook records its name and arguments in `calls`; the test reads and
// empties the list. zDownload answers window.downloadAnswer, zCreateView
// window.refuseViews.
constexpr char kRecordingScript[] =
    "window.calls = [];"
    "function record(name, args) { calls.push([name].concat(Array.from(args))); }"
    "function zQrvsCallBack() { record('zQrvsCallBack', arguments); }"
    "function zNetCallBack() { record('zNetCallBack', arguments); }"
    "function zDownload() { record('zDownload', arguments); return window.downloadAnswer; }"
    "function zDownloadEx() { record('zDownloadEx', arguments); return 2; }"
    "function zWindowsActivate() { record('zWindowsActivate', arguments); }"
    "function zCreateView() { record('zCreateView', arguments); return window.refuseViews; }";

std::string page(const std::string& title) {
  return "<html><head><title>" + title + "</title></head><body style='margin:0;background:#246'><script>" +
         kRecordingScript + "</script></body></html>";
}

Window xidOf(win::HWND hwnd) {
  GtkWidget* top = win::gtk::toplevelOf(hwnd);
  GdkWindow* gdk = top != nullptr ? gtk_widget_get_window(top) : nullptr;
  return gdk != nullptr ? gdk_x11_window_get_xid(gdk) : 0;
}

class ScriptHooksEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Read when the engine starts: a stalled page is given up quickly.
    ::setenv("VELOXA_ENGINE_TIMEOUT_MS", std::to_string(kEngineTimeout.count()).c_str(), 1);
    host_.start({{"eindex.json", R"({"mainwindow":{"x":60,"y":70,"width":300,"height":200,"index":"app/main.html"}})"},
             {"app/main.html", page("main")},
             {"app/second.html", page("second")},
             {"app/popup.html", page("popup")}},
                [](MBWindowHost& host) { ui::installScriptHooks(host); });
  }

  static void TearDownTestSuite() { test_support::stopOpenbox(&wm_); }


  void SetUp() override {
    if (!host_.skip.empty()) GTEST_SKIP() << host_.skip;
    ASSERT_EQ(host_.error, "");
    ASSERT_TRUE(x_.ok());
    main_ = MBWindowHost::instance().mainWindowHandle();
    ASSERT_NE(main_, 0u);
    ASSERT_TRUE(waitFor([&] { return win::isWindowVisible(main_) && win::getWindowText(main_) == "main"; }, 40s))
        << "the main page never became ready";
    calls(mainView());
  }

  static bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return test_support::iterateMainLoopUntil(done, limit);
  }
  static const ui::EngineApi& api() { return MBWindowHost::instance().api(); }
  static wkeWebView mainView() { return MBWindowHost::instance().viewOfHandle(MBWindowHost::instance().mainWindowHandle()); }

  // The hook calls the page recorded since the last look, each as
  // [name, arguments...].
  static Json::Value calls(wkeWebView view) {
    const jsValue text = api().wkeRunJS(view, "var c = window.calls || []; window.calls = []; return JSON.stringify(c);");
    const char* utf8 = api().jsToString(api().wkeGlobalExec(view), text);
    Json::Value parsed;
    std::string errors;
    std::unique_ptr<Json::CharReader> reader(Json::CharReaderBuilder().newCharReader());
    const std::string json = utf8 != nullptr ? utf8 : "";
    EXPECT_TRUE(reader->parse(json.data(), json.data() + json.size(), &parsed, &errors)) << json;
    return parsed;
  }
  // The calls a page records until it holds at least `count` of them
  // (bounded), plus any that follow within a moment: a focus change shows
  // as the active window before its WM_ACTIVATE pair has reached the pages.
  static Json::Value callsUntil(wkeWebView view, Json::ArrayIndex count) {
    Json::Value all(Json::arrayValue);
    auto take = [&] {
      for (const auto& c : calls(view)) all.append(c);
      return all.size() >= count;
    };
    waitFor(take, 5s);
    waitFor([] { return false; }, 200ms);
    take();
    return all;
  }
  // Compared as compact JSON text: the reader's number types need not be
  // the writer's.
  static std::string compact(const Json::Value& value) { return base::writeCompactJson(value); }
  static Json::Value call(const std::vector<Json::Value>& parts) {
    Json::Value out(Json::arrayValue);
    for (const Json::Value& p : parts) out.append(p);
    return out;
  }

  // Sends from a thread of its own while this (the UI) thread runs its
  // loop; sendMessage's result once the sender is released, nullopt when it
  // is still blocked after `limit`.
  static std::optional<win::LRESULT> sendFromThread(win::HWND hwnd, win::UINT msg, win::WPARAM w, win::LPARAM l,
                                                    std::chrono::milliseconds limit = 10s) {
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto result = std::make_shared<win::LRESULT>(-1);
    std::thread sender([=] {
      *result = win::sendMessage(hwnd, msg, w, l);
      *done = true;
    });
    const bool released = waitFor([&] { return done->load(); }, limit);
    if (!released) {
      sender.detach();
      return std::nullopt;
    }
    sender.join();
    return *result;
  }

  // Starts openbox on the display for the rest of the suite; false when it
  // is not installed.
  static bool startWindowManager() { return test_support::startOpenbox(&wm_); }

  // The registered web window whose title is `title`; 0 when none.
  static win::HWND windowTitled(const std::string& title) {
    for (std::int32_t id = 1; id < 64; ++id) {
      const win::HWND hwnd = MBWindowHost::instance().handleOf(id);
      if (hwnd != 0 && win::getWindowText(hwnd) == title) return hwnd;
    }
    return 0;
  }

  static inline pid_t wm_ = -1;
  static inline test_support::EngineHost host_;
  test_support::XWindows x_;
  win::HWND main_ = 0;
};

// Replies and JSON texts sent from another thread reach zQrvsCallBack and
// zNetCallBack exactly as sent; bytes that are not UTF-8 arrive as U+FFFD.
// A zero wParam asks nothing.
TEST_F(ScriptHooksEngineTest, TextsFromAnotherThreadArriveUnchanged) {
  struct Case {
    const char* name;
    std::string sent;
    std::string arrives;
  };
  const Case cases[] = {
      {"quotes and backslashes", R"({"q":"a\"b\\c'd`e${x}"})", R"({"q":"a\"b\\c'd`e${x}"})"},
      {"line breaks", "l1\nl2\r\n</script>", "l1\nl2\r\n</script>"},
      {"line and paragraph separators", "a\u2028b\u2029c", "a\u2028b\u2029c"},
      {"beyond U+FFFF", "\U0001F600\U0001D11E", "\U0001F600\U0001D11E"},
      {"not UTF-8", "a\xFF\xC0z", "a\uFFFD\uFFFDz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto text = reinterpret_cast<win::WPARAM>(&c.sent);
    EXPECT_TRUE(sendFromThread(main_, win::UM_QRVS_CALLBACK, text, static_cast<win::LPARAM>(main_)).has_value());
    EXPECT_TRUE(sendFromThread(main_, win::UM_NET_CALLBACK, text, 0).has_value());
    EXPECT_TRUE(sendFromThread(main_, win::UM_QRVS_CALLBACK, 0, static_cast<win::LPARAM>(main_)).has_value());
    Json::Value expected(Json::arrayValue);
    expected.append(call({"zQrvsCallBack", c.arrives}));
    expected.append(call({"zNetCallBack", c.arrives}));
    EXPECT_EQ(compact(calls(mainView())), compact(expected));
  }
}

// zDownload's answer becomes the report's, no answer gives 0; zDownloadEx
// gets the document as compact JSON and its answer is stored.
TEST_F(ScriptHooksEngineTest, DownloadAnswersAreStored) {
  MBWindowHost& host = MBWindowHost::instance();
  const std::int32_t id = host.mainWindowId();
  ui::DownloadTaskRecord task{id, 4000000001u};
  for (const char* answer : {"3", "undefined"}) {
    SCOPED_TRACE(answer);
    api().wkeRunJS(mainView(), (std::string("window.downloadAnswer = ") + answer + ";").c_str());
    ui::DownloadReport report{-2, 10, 4000000000u, &task, 0};
    ASSERT_TRUE(sendFromThread(main_, win::UM_DOWNLOAD, reinterpret_cast<win::WPARAM>(&report), 1).has_value());
    EXPECT_EQ(report.answer, answer == std::string("3") ? 3 : 0);
    Json::Value expected(Json::arrayValue);
    expected.append(call({"zDownload", -2, 4000000000u, 10, 4000000001u}));
    EXPECT_EQ(compact(calls(mainView())), compact(expected));
  }

  ui::DownloadExReport ex;
  ex.window_id = id;
  ex.document["Type"] = "DownLoadEx";
  ex.document["ETag"] = "\"e\u2028\"";
  ex.document["NowBytes"] = 5u;
  ASSERT_TRUE(sendFromThread(main_, win::UM_DOWNLOAD_EX, reinterpret_cast<win::WPARAM>(&ex), 1).has_value());
  EXPECT_EQ(ex.answer, 2);
  Json::Value expected(Json::arrayValue);
  expected.append(call({"zDownloadEx", "{\"ETag\":\"\\\"e\u2028\\\"\",\"NowBytes\":5,\"Type\":\"DownLoadEx\"}"}));
  EXPECT_EQ(compact(calls(mainView())), compact(expected));
}

// window.open asks zCreateView(url) in the opener's page: true opens
// nothing (open gives null); false opens a shown window of the size the
// page asked for (its opener's when it asked for none), centred on the
// screen, loading the URL.
TEST_F(ScriptHooksEngineTest, CreateViewDecidesWindowOpen) {
  const std::string url = std::string(kHost) + "/app/popup.html";
  api().wkeRunJS(mainView(), "window.refuseViews = true;");
  const jsValue refused =
      api().wkeRunJS(mainView(), "return window.open('popup.html', '_blank', 'width=320,height=240') === null;");
  EXPECT_TRUE(api().jsToBoolean(api().wkeGlobalExec(mainView()), refused));
  Json::Value asked(Json::arrayValue);
  asked.append(call({"zCreateView", url}));
  EXPECT_EQ(compact(calls(mainView())), compact(asked));
  waitFor([] { return false; }, 500ms);
  EXPECT_EQ(windowTitled("popup"), 0u);

  api().wkeRunJS(mainView(), "window.refuseViews = false;");
  const jsValue opened =
      api().wkeRunJS(mainView(), "return window.open('popup.html', '_blank', 'width=320, height=240') !== null;");
  EXPECT_TRUE(api().jsToBoolean(api().wkeGlobalExec(mainView()), opened));
  // The opener also hears that the new window took the focus.
  Json::Value create_calls(Json::arrayValue);
  for (const Json::Value& c : calls(mainView())) {
    if (c[0] == "zCreateView") create_calls.append(c);
  }
  EXPECT_EQ(compact(create_calls), compact(asked));
  win::HWND popup = 0;
  ASSERT_TRUE(waitFor([&] { return (popup = windowTitled("popup")) != 0 && win::isWindowVisible(popup); }, 20s));
  win::RECT rect;
  ASSERT_TRUE(win::getWindowRect(popup, &rect));
  EXPECT_EQ(rect.width(), 320);
  EXPECT_EQ(rect.height(), 240);
  const win::ScreenSize screen = win::screenSize();
  EXPECT_EQ(rect.left, (screen.width - 320) / 2);
  EXPECT_EQ(rect.top, (screen.height - 240) / 2);
  EXPECT_EQ(win::getParent(popup), 0u);
  // The new page is the opener's: it sees window.opener.
  wkeWebView view = MBWindowHost::instance().viewOfHandle(popup);
  EXPECT_TRUE(api().jsToBoolean(api().wkeGlobalExec(view), api().wkeRunJS(view, "return window.opener !== null;")));

  win::sendMessage(popup, win::WM_CLOSE, 0, 0);
  EXPECT_TRUE(waitFor([&] { return !win::isWindow(popup); }, 10s));

  // Without a size the window takes its opener's (300 x 200), not none.
  api().wkeRunJS(mainView(), "window.open('popup.html');");
  ASSERT_TRUE(waitFor([&] { return (popup = windowTitled("popup")) != 0 && win::isWindowVisible(popup); }, 20s));
  ASSERT_TRUE(win::getWindowRect(popup, &rect));
  EXPECT_EQ(rect.width(), 300);
  EXPECT_EQ(rect.height(), 200);
  win::sendMessage(popup, win::WM_CLOSE, 0, 0);
  EXPECT_TRUE(waitFor([&] { return !win::isWindow(popup); }, 10s));
}

// Focus moving between two web windows on the display (under a window
// manager) tells both pages: the one losing it gets (0, other's id), the
// one getting it (1, other's id).
TEST_F(ScriptHooksEngineTest, RealFocusChangesReachZWindowsActivate) {
  MBWindowHost& host = MBWindowHost::instance();
  ASSERT_TRUE(startWindowManager()) << "openbox is not installed";
  ASSERT_TRUE(waitFor([&] { return x_.windowManagerReady(); }, 10s)) << "openbox did not finish starting";
  wkeWebView second =
      host.createWebWindow(WKE_WINDOW_TYPE_POPUP, 0, 420, 80, 200, 150, false, std::string(kHost) + "/app/second.html");
  ASSERT_NE(second, nullptr);
  const win::HWND hwnd = host.api().wkeGetWindowHandle(second);
  ASSERT_TRUE(waitFor([&] { return win::isWindowVisible(hwnd) && win::getWindowText(hwnd) == "second"; }, 20s));
  const int main_id = host.mainWindowId();
  const int second_id = api().wkeGetWebviewId(second);

  // The window manager may still give the new window the focus on its own
  // after the main window got it: start only once the main window has kept
  // the focus for a while, with what that late move told the pages dropped.
  bool settled = false;
  for (int attempt = 0; attempt < 5 && !settled; ++attempt) {
    x_.focus(xidOf(main_));
    ASSERT_TRUE(waitFor([&] { return win::getActiveWindow() == main_; }, 10s));
    waitFor([] { return false; }, 300ms);
    calls(mainView());
    calls(second);
    waitFor([] { return false; }, 300ms);
    settled = win::getActiveWindow() == main_ && calls(mainView()).empty() && calls(second).empty();
  }
  ASSERT_TRUE(settled) << "the main window does not keep the focus";

  x_.focus(xidOf(hwnd));
  ASSERT_TRUE(waitFor([&] { return win::getActiveWindow() == hwnd; }, 10s));
  Json::Value lost(Json::arrayValue), got(Json::arrayValue);
  lost.append(call({"zWindowsActivate", 0, second_id}));
  got.append(call({"zWindowsActivate", 1, main_id}));
  EXPECT_EQ(compact(callsUntil(mainView(), lost.size())), compact(lost));
  EXPECT_EQ(compact(callsUntil(second, got.size())), compact(got));

  win::sendMessage(hwnd, win::WM_CLOSE, 0, 0);
  EXPECT_TRUE(waitFor([&] { return !win::isWindow(hwnd); }, 10s));
}

// A hook that never returns: the sender is released once the engine gives
// the page up, and the program goes on (the page comes back and hears the
// next message).
TEST_F(ScriptHooksEngineTest, HookThatNeverReturnsReleasesTheSender) {
  api().wkeRunJS(mainView(), "window.zQrvsCallBack = function () { for (;;) {} };");
  const std::string text = "stall";
  const auto start = std::chrono::steady_clock::now();
  const auto released = sendFromThread(main_, win::UM_QRVS_CALLBACK, reinterpret_cast<win::WPARAM>(&text),
                                       static_cast<win::LPARAM>(main_), kEngineTimeout * 5);
  ASSERT_TRUE(released.has_value()) << "the sender is still blocked";
  EXPECT_GE(std::chrono::steady_clock::now() - start, kEngineTimeout - 200ms);

  // The page is loaded afresh: its own hooks are back.
  ASSERT_TRUE(waitFor(
      [&] {
        const jsValue back = api().wkeRunJS(mainView(), "return String(window.zQrvsCallBack).indexOf('record') >= 0;");
        return api().jsToBoolean(api().wkeGlobalExec(mainView()), back);
      },
      30s))
      << "the page never came back";
  const std::string again = "again";
  ASSERT_TRUE(sendFromThread(main_, win::UM_QRVS_CALLBACK, reinterpret_cast<win::WPARAM>(&again),
                             static_cast<win::LPARAM>(main_))
                  .has_value());
  Json::Value expected(Json::arrayValue);
  expected.append(call({"zQrvsCallBack", "again"}));
  EXPECT_EQ(compact(calls(mainView())), compact(expected));
}

}  // namespace
