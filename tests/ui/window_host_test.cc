/*
 * Tests the window host and its hook manager against a fake web engine and a fake window platform.
 * Each fixture test fixes the screen at 1000x800, resets the fake engine, hands the host the
 * fake's function table and callback table, and installs the host's thread message hook; teardown
 * takes the hook away, empties the registry and releases the thread. Hook manager tests build
 * managers directly. Host tests create windows through the host, feed it engine events, window
 * messages and commands, and read the results back from the fake engine's views and the fake
 * platform's window state.
 */
#include "ui/window_host.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"
#include "tests/ui/fake_web_engine.h"

namespace {

namespace win = platform::window;
using test_support::ZipEntry;
using Hooks = MBHookManager;

// An icon file of one w x h image of one colour.
std::string iconFile(std::uint32_t w, std::uint32_t h, std::uint8_t red) {
  ZunImage::ICO ico;
  ZunImage::Image image{w, h, {}};
  // Four bytes per pixel, so a 16x16 icon holds 1024 bytes; callers read rgba[0] back as the red
  // value.
  for (std::uint32_t i = 0; i < w * h; ++i) image.rgba.insert(image.rgba.end(), {red, 0, 0, 255});
  // A refused image is flagged here, but the bytes are still encoded and returned.
  EXPECT_TRUE(ico.addImage(image));
  const auto bytes = ico.encode();
  return std::string(bytes.begin(), bytes.end());
}

class WindowHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Every geometry expectation below, such as centring and the edge cases of reverse
    // positioning, is worked out from this 1000x800 screen.
    setenv("VELOXA_SCREEN", "1000x800", 1);
    // Resetting before copying the table means each test starts with no views or globals left from
    // an earlier one.
    fake_engine::reset();
    api_ = fake_engine::api();
    host_.setEngineApi(&api_);
    ui::WindowHostCallbacks own = MBWindowHost::windowHostCallbacks();
    // Created windows register their engine slots from this table; the creation test checks which
    // slots were registered and in what order.
    host_.setCallbackTable(ui::fillCallbackTable(false, own));
    // The thread hook test and the UI message handlers rely on this hook; TearDown removes it
    // before anything else.
    host_.installMessageHook();
  }
  void TearDown() override {
    // The hook goes first, so the host's windows are dropped while nothing is forwarding messages
    // to it.
    win::setCallWndProcHook(nullptr);
    host_.clearRegistry();
    win::releaseThread();
    unsetenv("VELOXA_SCREEN");
  }

  // A window of the fake engine made by the host, at (x, y) with size w x h.
  wkeWebView window(int x = 100, int y = 100, int w = 200, int h = 100, const std::string& url = "") {
    // On failure the null view is still returned after the expectation fails, so callers that
    // dereference it crash instead of stopping cleanly.
    wkeWebView view = host_.createWebWindow(WKE_WINDOW_TYPE_POPUP, 0, x, y, w, h, false, url);
    EXPECT_NE(view, nullptr);
    return view;
  }
  // Page function global.<name> that records its call under `name` and
  // returns `result`.
  void pageFunction(wkeWebView view, const std::string& name, jsValue result, bool throws = false) {
    // The function is set on the page's global object, where the host looks hook and page
    // functions up by name.
    fake_engine::setGlobal(view, name,
                           fake_engine::functionValue(
                               [this, name, result](const std::vector<jsValue>&) {
                                 // The order of names in calls_ is what the closing and destroy
                                 // tests use to count and order the hooks that ran.
                                 calls_.push_back(name);
                                 return result;
                               },
                               throws));
  }
  void openPackage(const std::vector<ZipEntry>& entries) {
    const std::string path = (dir_.path() / "view.gip").string();
    // An ASSERT in a void helper only leaves the helper, so the calling test goes on even when the
    // package could not be written or opened.
    ASSERT_TRUE(test_support::writeZip(path, entries));
    // The package reader returns 0 when the open succeeds.
    ASSERT_EQ(host_.package().open(path), 0);
  }
  // Handles what is queued for this thread without waiting.
  static void pump() {
    win::MSG msg;
    while (win::peekMessage(&msg) && msg.message != win::WM_QUIT) win::dispatchMessage(&msg);
  }

  // The host keeps a pointer to this table, so it is declared before host_ and therefore outlives
  // it.
  ui::EngineApi api_;
  MBWindowHost host_;
  // Holds the test package and serves as the developer directory in the F12 test.
  test_support::TempDir dir_;
  // Names of page functions, in the order they were called.
  std::vector<std::string> calls_;
};

TEST(HookManagerTest, RegistrationChecksTheEventNameThenTheWindows) {
  struct Case {
    const char* event;
    bool windows_exist;
    int error;
    int code;
  };
  // Event names match regardless of letter case but must match in full, so "DocumentReady2" is
  // refused. The name is checked before the windows: "NoSuchEvent" with no windows gives
  // kUnknownEvent, not kUnknownWindow.
  const Case cases[] = {
      {"zWindowCloseing", true, Hooks::kOk, Hooks::kEventClosing},
      {"windowdestroy", true, Hooks::kOk, Hooks::kEventDestroyed},
      {"DOCUMENTREADY", true, Hooks::kOk, Hooks::kEventDocumentReady},
      {"DocumentReady2", true, Hooks::kUnknownEvent, 0},
      {"", true, Hooks::kUnknownEvent, 0},
      {"NoSuchEvent", false, Hooks::kUnknownEvent, 0},
      {"DocumentReady", false, Hooks::kUnknownWindow, 0},
  };
  for (const Case& c : cases) {
    Hooks hooks;
    // The hook is filed under window 2, and watchedOf reports 2 for the new id.
    const auto r = hooks.add(1, 2, c.event, "f", nullptr, 0, c.windows_exist);
    EXPECT_EQ(r.error, c.error) << c.event;
    if (c.error != Hooks::kOk) {
      // A refused registration leaves no list behind for the watched window.
      EXPECT_TRUE(hooks.hooksOf(2).empty()) << c.event;
      continue;
    }
    // A fresh manager hands out 1 as its first id.
    EXPECT_EQ(r.hook_id, 1);
    ASSERT_EQ(hooks.hooksOf(2).size(), 1u);
    EXPECT_EQ(hooks.hooksOf(2)[0].event_code, c.code) << c.event;
    EXPECT_EQ(hooks.watchedOf(r.hook_id), 2);
  }
}

TEST(HookManagerTest, IdsWrapBackToOneAndSkipIdsInUse) {
  Hooks hooks(Hooks::kMaxHookId - 1);
  // The counter starts one below the top, so ids run kMaxHookId, then wrap to 1 (never 0), then 2.
  EXPECT_EQ(hooks.add(1, 1, "DocumentReady", "a", nullptr, 0, true).hook_id, Hooks::kMaxHookId);
  EXPECT_EQ(hooks.add(1, 1, "DocumentReady", "b", nullptr, 0, true).hook_id, 1);
  EXPECT_EQ(hooks.add(1, 1, "DocumentReady", "c", nullptr, 0, true).hook_id, 2);

  // The counter comes round again: ids still in use are skipped.
  Hooks round(Hooks::kMaxHookId - 1);
  const int top = round.add(1, 1, "DocumentReady", "a", nullptr, 0, true).hook_id;
  const int one = round.add(1, 1, "DocumentReady", "b", nullptr, 0, true).hook_id;
  // Rewinding the counter makes the next candidate kMaxHookId (held by "a"), then 1 (held by "b"),
  // so the first free id is 2.
  round.setLastHookId(Hooks::kMaxHookId - 1);
  EXPECT_EQ(round.add(1, 1, "DocumentReady", "c", nullptr, 0, true).hook_id, 2) << top << " and " << one << " in use";

  // Deleting drops a list left empty; unknown ids are ignored.
  round.remove(one);
  round.remove(12345);
  // Removing "b" and an id that was never issued leaves "a" and "c" on window 1.
  EXPECT_EQ(round.hooksOf(1).size(), 2u);
  round.remove(top);
  round.remove(2);
  EXPECT_TRUE(round.hooksOf(1).empty());
  // Once its hook is removed, id 2 no longer maps to any watched window.
  EXPECT_EQ(round.watchedOf(2), 0);
}

TEST_F(WindowHostTest, CreatedWindowIsSetUpRegisteredAndHidden) {
  // CspCheck and NpapiPlugins come through to the view as its csp and npapi flags.
  openPackage({{"eindex.json", R"({"webset":{"CspCheck":true,"NpapiPlugins":false}})"}});
  ASSERT_TRUE(host_.createMainWindow());
  wkeWebView view = host_.viewOf(host_.mainWindowId());
  ASSERT_NE(view, nullptr);
  const win::HWND hwnd = host_.handleOf(view->id);

  EXPECT_EQ(view->type, WKE_WINDOW_TYPE_TRANSPARENT);
  EXPECT_EQ(host_.mainWindowHandle(), hwnd);
  EXPECT_EQ(host_.viewOfHandle(hwnd), view);
  EXPECT_EQ(host_.trayCallbackMessage(), win::UM_TRAY_NOTIFY);
  EXPECT_TRUE(view->csp);
  EXPECT_FALSE(view->npapi);
  EXPECT_NE(win::getWindowLong(hwnd, win::GWL_STYLE) & win::WS_MINIMIZEBOX, 0);
  // Both input bits are set on a new window; the input wrapper test clears them one at a time.
  EXPECT_EQ(win::getWindowLong(hwnd, win::GWL_USERDATA), MBWindowHost::kInputEnabled | MBWindowHost::kRightButton);
  // The window stays hidden until document ready shows it.
  EXPECT_FALSE(win::isWindowVisible(hwnd));
  // Slots in order; the test table serves closing, destroy, ready and the
  // package (the fake records only these registrations).
  EXPECT_EQ(view->registrations, (std::vector<std::string>{"wkeOnWindowClosing", "wkeOnWindowDestroy",
                                                           "wkeOnDocumentReady", "wkeOnLoadUrlBegin"}));
  // No start page configured: the package root.
  EXPECT_EQ(view->url, std::string(ui::kBaseUrl));
}

TEST_F(WindowHostTest, MainWindowTakesGeometryCentreAndStartPageFromThePackage) {
  openPackage({{"eindex.json",
                R"({"mainwindow":{"x":5,"y":6,"width":400,"height":300,"ToCenter":true,"index":"app/main.html"}})"}});
  ASSERT_TRUE(host_.createMainWindow());
  wkeWebView view = host_.viewOf(host_.mainWindowId());
  win::RECT rect;
  ASSERT_TRUE(win::getWindowRect(view->hwnd, &rect));
  EXPECT_EQ(rect, (win::RECT{300, 250, 700, 550}));  // centred on 1000x800
  // The start page's index is resolved against the virtual host's base URL.
  EXPECT_EQ(view->url, std::string(ui::kBaseUrl) + "app/main.html");

  MBWindowHost other;
  other.setEngineApi(&api_);
  // A host whose engine fails to create a window reports failure and keeps no main window id.
  fake_engine::engine().fail_create = true;
  EXPECT_FALSE(other.createMainWindow());
  EXPECT_EQ(other.mainWindowId(), 0);
}

TEST_F(WindowHostTest, FaviconOfThePageElseTheMainWindowsIcon) {
  const std::string favicon = iconFile(16, 16, 200);
  openPackage({{"pages/main.html", "<html></html>"}, {"pages/favicon.ico", favicon}, {"broken/favicon.ico", "no icon"}});
  const std::string base(ui::kBaseUrl);
  wkeWebView main = window(0, 0, 10, 10, base + "pages/main.html");
  // The page's favicon beside pages/main.html becomes both the small and the big icon; a red value
  // of 200 shows it is that file.
  host_.setMainWindow(main->id, main->hwnd);
  const auto main_icon = win::getWindowIcon(main->hwnd, win::ICON_SMALL);
  ASSERT_NE(main_icon, nullptr);
  EXPECT_EQ(main_icon->width, 16);
  EXPECT_EQ(main_icon->rgba[0], 200);
  ASSERT_NE(win::getWindowIcon(main->hwnd, win::ICON_BIG), nullptr);

  // No favicon beside the page, or no URL: the main window's icon.
  for (const std::string& url : {base + "other/page.html", std::string()}) {
    wkeWebView view = window(0, 0, 10, 10, url);
    const auto icon = win::getWindowIcon(view->hwnd, win::ICON_BIG);
    ASSERT_NE(icon, nullptr) << url;
    EXPECT_EQ(icon->rgba, main_icon->rgba) << url;
  }
  // A favicon that is no icon leaves the window without one.
  EXPECT_EQ(win::getWindowIcon(window(0, 0, 10, 10, base + "broken/page.html")->hwnd, win::ICON_BIG), nullptr);
  // Bytes that are no icon change nothing.
  EXPECT_FALSE(host_.setWindowIcon(main->id, std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ(win::getWindowIcon(main->hwnd, win::ICON_SMALL)->rgba, main_icon->rgba);
}

TEST_F(WindowHostTest, RegistryAnswersByIdAndHandleAndKeepsAWindowRegisteredTwice) {
  wkeWebView view = window();
  EXPECT_TRUE(host_.isWindow(view->id));
  // The popup menu flag reads 0 or 1 for a known window and -1 for an unknown id.
  EXPECT_EQ(host_.popupMenuFlag(view->id), 0);
  EXPECT_TRUE(host_.setPopupMenuFlag(view->id, true));
  EXPECT_EQ(host_.popupMenuFlag(view->id), 1);
  EXPECT_EQ(host_.popupMenuFlag(999), -1);
  EXPECT_FALSE(host_.setPopupMenuFlag(999, true));
  EXPECT_EQ(host_.viewOf(999), nullptr);
  EXPECT_EQ(host_.handleOf(999), 0u);

  // The replaced entry names the same window: it must stay open.
  EXPECT_EQ(host_.registerWindow(view, 0), view->id);
  pump();
  EXPECT_TRUE(win::isWindow(view->hwnd));
  EXPECT_EQ(host_.viewOfHandle(view->hwnd), view);

  // Unregistering removes both the id lookup and the handle lookup.
  host_.unregisterWindow(view->id);
  EXPECT_FALSE(host_.isWindow(view->id));
  EXPECT_EQ(host_.viewOfHandle(view->hwnd), nullptr);
}

// Closing asks the hooks first: every hook of the event runs in order and a
// stop-1 hook's result decides. Without a decision the page's
// zWindowCloseing decides.
TEST_F(WindowHostTest, ClosingDecision) {
  struct Case {
    const char* what;
    std::vector<int> stops;  // hooks on the window, each returning `hook_result`
    const char* hook_result;
    const char* page;  // zWindowCloseing: "none", "throws", "false", "true", "undefined", "zero"
    bool closes;
    int hooks_run;
  };
  const Case cases[] = {
      {"no hooks, no page function", {}, "", "none", true, 0},
      {"page function throws", {}, "", "throws", true, 0},
      {"page function says false", {}, "", "false", false, 0},
      {"page function says 0", {}, "", "zero", false, 0},
      {"page function says undefined", {}, "", "undefined", true, 0},
      {"third hook decides false", {0, 0, 1}, "false", "true", false, 3},
      {"third hook decides true", {0, 0, 1}, "true", "false", true, 3},
      {"deciding hook returns undefined", {1}, "undefined", "false", true, 1},
      {"hooks without stop leave it to the page", {0, 0}, "true", "false", false, 2},
      {"first hook stops the list", {1, 1}, "false", "true", false, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    calls_.clear();
    wkeWebView closing = window();
    wkeWebView receiver = window();
    // "none" and "throws" fall through to undefined; with "throws" the function throws instead of
    // returning its value.
    auto value = [](const std::string& kind) {
      if (kind == "false") return fake_engine::boolValue(false);
      if (kind == "true") return fake_engine::boolValue(true);
      if (kind == "zero") return fake_engine::numberValue(0);
      return fake_engine::undefinedValue();
    };
    if (std::string(c.page) != "none") {
      // The page function sits on the closing window itself, while the hooks live in the
      // receiver's page.
      pageFunction(closing, "zWindowCloseing", value(c.page), std::string(c.page) == "throws");
    }
    // Hooks are named onClose0, onClose1 and so on, and each is registered with its own stop
    // value. For {0, 0, 1} returning "false", all three run and the third decides, overriding the
    // page's "true".
    for (std::size_t i = 0; i < c.stops.size(); ++i) {
      const std::string name = "onClose" + std::to_string(i);
      pageFunction(receiver, name, value(c.hook_result));
      ASSERT_EQ(host_.registerHook(receiver->id, closing->id, "zWindowCloseing", name, nullptr, c.stops[i]).error, 0);
    }
    // true means the window may close; a falsy answer (false or 0) keeps it open, while undefined
    // counts as no objection.
    EXPECT_EQ(host_.onWindowClosing(closing), c.closes);
    int hooks_run = 0;
    // Only hook calls are counted; the page's own zWindowCloseing call is left out.
    for (const auto& call : calls_) hooks_run += call.starts_with("onClose") ? 1 : 0;
    EXPECT_EQ(hooks_run, c.hooks_run);
  }
}

TEST_F(WindowHostTest, HookNamesAreLookedUpNeverRunAsScript) {
  wkeWebView watched = window();
  wkeWebView receiver = window();
  jsValue ns = fake_engine::objectValue();
  fake_engine::at(ns).properties["onReady"] = fake_engine::functionValue([this](const std::vector<jsValue>& args) {
    calls_.push_back("ns.onReady/" + std::to_string(args.size()));
    return fake_engine::boolValue(true);
  });
  fake_engine::setGlobal(receiver, "ns", ns);
  fake_engine::setGlobal(receiver, "notAFunction", fake_engine::numberValue(1));

  // All seven names are accepted at registration, but on document ready only the dotted path that
  // resolves to a function is called. Script text, an empty segment, a non-function, a missing
  // path and an empty name are skipped without error.
  for (const char* name : {"alert(1)//", "x;y", "ns..onReady", "notAFunction", "missing.path", "", "ns.onReady"}) {
    ASSERT_EQ(host_.registerHook(receiver->id, watched->id, "DocumentReady", name, nullptr, 0).error, 0);
  }
  host_.onDocumentReady(watched);

  // The one call receives one argument.
  EXPECT_EQ(calls_, (std::vector<std::string>{"ns.onReady/1"}));
  // The host runs no script but one that fetches the global object, then walks the name's parts
  // through properties.
  for (const std::string& script : receiver->scripts) EXPECT_EQ(script, "return globalThis;");
  // The skipped hooks do not stop the window being shown.
  EXPECT_TRUE(watched->shown);
}

TEST_F(WindowHostTest, DocumentReadyShowsTheWindowUnlessKeptHidden) {
  struct Case {
    const char* what;
    int stop;           // -1: no hook
    const char* result;
    bool popup;
    bool shown;
  };
  const Case cases[] = {
      {"no hook", -1, "", false, true},
      {"deciding hook says false", 1, "false", false, false},
      {"deciding hook says 0", 1, "zero", false, false},
      {"deciding hook says undefined", 1, "undefined", false, true},
      {"deciding hook says true", 1, "true", false, true},
      {"hook without stop says false", 0, "false", false, true},
      {"popup menu", -1, "", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    wkeWebView view = window();
    const std::string r = c.result;
    // As with closing, false and 0 keep the window hidden, while undefined and true let it show.
    const jsValue result = r == "false"  ? fake_engine::boolValue(false)
                           : r == "zero" ? fake_engine::numberValue(0)
                           : r == "true" ? fake_engine::boolValue(true)
                                         : fake_engine::undefinedValue();
    if (c.stop >= 0) {
      pageFunction(view, "ready", result);
      // The event name is given in lower case, and the window watches itself.
      ASSERT_EQ(host_.registerHook(view->id, view->id, "documentready", "ready", nullptr, c.stop).error, 0);
    }
    // With the popup menu flag set, the window stays hidden even with no hook.
    host_.setPopupMenuFlag(view->id, c.popup);
    // Calls the document ready slot the window registered, as the engine would.
    view->ready(view, view->ready_param);
    EXPECT_EQ(view->shown, c.shown);
    EXPECT_EQ(win::isWindowVisible(view->hwnd), c.shown);
  }
}

// The real loop: closing a secondary window leaves it running, the main
// window's end stops it and clears the host.
TEST_F(WindowHostTest, DestroyingTheMainWindowEndsTheLoopASecondaryOneDoesNot) {
  wkeWebView main = window();
  host_.setMainWindow(main->id, main->hwnd);
  wkeWebView secondary = window();
  // When the secondary window goes, its destroy hook calls onGone in the main window's page.
  pageFunction(main, "onGone", fake_engine::undefinedValue());
  ASSERT_EQ(host_.registerHook(main->id, secondary->id, "WindowDestroy", "onGone", nullptr, 0).error, 0);
  // "never" is no page function and adds nothing to calls_, so the expected list holds only
  // onGone.
  ASSERT_EQ(host_.registerHook(secondary->id, main->id, "WindowDestroy", "never", nullptr, 0).error, 0);
  std::vector<std::int32_t> stopped;
  for (wkeWebView view : {secondary, main}) {
    // One ping session per window; each must be stopped with wait set, first the secondary's and
    // then the main window's.
    const std::int32_t record = host_.pingSessions().insert("", view->hwnd, view->id);
    host_.pingSessions().attach(record, [&stopped, id = view->id](bool wait) {
      EXPECT_TRUE(wait);
      stopped.push_back(id);
    });
  }
  bool after_secondary = false;
  // When the marker's WM_USER arrives, this records whether the secondary window has already been
  // destroyed. The test then knows the loop went on past the secondary window's end.
  const win::HWND marker = win::createWindow([&](win::HWND, win::UINT msg, win::WPARAM, win::LPARAM) -> win::LRESULT {
    if (msg == win::WM_USER) after_secondary = !win::isWindow(secondary->hwnd);
    return 0;
  });

  // The secondary window is closed, the marker is posted, and then the main window is closed
  // ("CLOSE" shows commands ignore letter case). The loop returns 0 once the main window has
  // ended.
  host_.windowCommand(secondary->hwnd, "close");
  win::postMessage(marker, win::WM_USER, 0, 0);
  host_.windowCommand(main->hwnd, "CLOSE");
  EXPECT_EQ(host_.runMessageLoop(), 0);

  EXPECT_TRUE(after_secondary) << "the loop ran on after the secondary window went";
  EXPECT_EQ(calls_, (std::vector<std::string>{"onGone"}));
  EXPECT_EQ(stopped, (std::vector<std::int32_t>{secondary->id, main->id}));
  EXPECT_FALSE(win::isWindow(main->hwnd));
  EXPECT_EQ(host_.mainWindowId(), 0);
  EXPECT_FALSE(host_.isWindow(secondary->id));
  // The main window's hooks are removed along with it.
  EXPECT_TRUE(host_.hooks().hooksOf(main->id).empty());
}

TEST_F(WindowHostTest, CommandsChangeTheWindowState) {
  struct Case {
    const char* command;
    std::function<bool(win::HWND)> holds;
  };
  auto topmost = [](win::HWND h) { return (win::getWindowLong(h, win::GWL_EXSTYLE) & win::WS_EX_TOPMOST) != 0; };
  auto input = [](win::HWND h) { return (win::getWindowLong(h, win::GWL_USERDATA) & MBWindowHost::kInputEnabled) != 0; };
  wkeWebView view = window();
  wkeWebView other = window();
  const win::HWND hwnd = view->hwnd;
  // The commands act one after another on the same window, so each check depends on the steps
  // before it. "max" restores a zoomed window and "MAX" zooms it again. "MinSize" restores, while
  // "min" minimises. An unknown command leaves the state alone.
  const Case cases[] = {
      {"Show", [](win::HWND h) { return win::isWindowVisible(h) && win::getActiveWindow() == h; }},
      {"Hide", [](win::HWND h) { return !win::isWindowVisible(h); }},
      {"show", [](win::HWND h) { return win::isWindowVisible(h); }},
      {"MaxSize", [](win::HWND h) { return win::isZoomed(h); }},
      {"max", [](win::HWND h) { return !win::isZoomed(h); }},
      {"MAX", [](win::HWND h) { return win::isZoomed(h); }},
      {"MinSize", [](win::HWND h) { return !win::isZoomed(h) && !win::isIconic(h); }},
      {"min", [](win::HWND h) { return win::isIconic(h); }},
      {"MinSize", [](win::HWND h) { return !win::isIconic(h); }},
      {"Top", topmost},
      {"UnTop", [&](win::HWND h) { return !topmost(h); }},
      {"UnEnable", [&](win::HWND h) { return !input(h); }},
      {"enable", input},
      {"no-such-command", input},
  };
  for (const Case& c : cases) {
    host_.windowCommand(hwnd, c.command);
    pump();
    // The pump runs anything a command posted before its state is checked.
    EXPECT_TRUE(c.holds(hwnd)) << c.command;
  }

  // Z order: "MoveTop" raises without activating; "Activa" activates.
  win::showWindow(other->hwnd, win::SW_SHOW);
  host_.windowCommand(hwnd, "MoveTop");
  EXPECT_EQ(win::zOrder().front(), hwnd);
  EXPECT_EQ(win::getActiveWindow(), other->hwnd);
  host_.windowCommand(hwnd, "Activa");
  EXPECT_EQ(win::getActiveWindow(), hwnd);

  // "close" goes through the closing protocol: the page keeps it open.
  pageFunction(view, "zWindowCloseing", fake_engine::boolValue(false));
  host_.windowCommand(hwnd, "close");
  pump();
  EXPECT_TRUE(win::isWindow(hwnd));
}

TEST_F(WindowHostTest, PositioningOperations) {
  struct Case {
    const char* what;
    std::function<bool(MBWindowHost&, std::int32_t id)> run;
    win::RECT expected;
  };
  // window() defaults to (100, 100) with size 200x100, which the expected rects below start from.
  wkeWebView anchor = window(850, 700, 100, 50);  // right edge at 950, bottom at 750
  const std::int32_t anchor_id = anchor->id;
  // setSize keeps the origin, move is relative and setPosition is absolute. In the reverse cases
  // 799+200 = 999 keeps the window right of the point while 800+200 = 1000 flips it left, and
  // 101-100 = 1 keeps it above while 100-100 = 0 puts it below.
  const Case cases[] = {
      {"size", [](MBWindowHost& h, std::int32_t id) { return h.setSize(id, 50, 60); }, {100, 100, 150, 160}},
      {"move", [](MBWindowHost& h, std::int32_t id) { return h.move(id, -10, 5); }, {90, 105, 290, 205}},
      {"position", [](MBWindowHost& h, std::int32_t id) { return h.setPosition(id, 7, 8); }, {7, 8, 207, 108}},
      {"reverse fits", [](MBWindowHost& h, std::int32_t id) { return h.reversePosition(id, 799, 300); },
       {799, 200, 999, 300}},
      {"reverse at the right edge", [](MBWindowHost& h, std::int32_t id) { return h.reversePosition(id, 800, 100); },
       {600, 100, 800, 200}},
      {"reverse near the top", [](MBWindowHost& h, std::int32_t id) { return h.reversePosition(id, 10, 101); },
       {10, 1, 210, 101}},
      {"beside, no room right or below",
       [=](MBWindowHost& h, std::int32_t id) { return h.reversePositionBeside(id, anchor_id, 10); },
       {650, 610, 850, 710}},
      {"centre", [](MBWindowHost& h, std::int32_t id) { return h.center(id); }, {400, 350, 600, 450}},
  };
  for (const Case& c : cases) {
    wkeWebView view = window();
    ASSERT_TRUE(c.run(host_, view->id)) << c.what;
    win::RECT rect;
    ASSERT_TRUE(win::getWindowRect(view->hwnd, &rect));
    EXPECT_EQ(rect, c.expected) << c.what;
    int w = 0, h = 0, x = 0, y = 0;
    // sizeOf and positionOf must report the same rect as the platform.
    ASSERT_TRUE(host_.sizeOf(view->id, &w, &h));
    ASSERT_TRUE(host_.positionOf(view->id, &x, &y));
    EXPECT_EQ((win::RECT{x, y, x + w, y + h}), c.expected) << c.what;
  }

  wkeWebView beside = window(0, 0, 200, 100);
  wkeWebView small_anchor = window(10, 20, 30, 40);
  // With room on both sides, the window goes at the anchor's right edge (40) and the anchor's top
  // plus the gap (20+5).
  ASSERT_TRUE(host_.reversePositionBeside(beside->id, small_anchor->id, 5));
  win::RECT rect;
  ASSERT_TRUE(win::getWindowRect(beside->hwnd, &rect));
  EXPECT_EQ(rect, (win::RECT{40, 25, 240, 125}));

  wkeWebView shaped = window();
  const win::HWND hwnd = shaped->hwnd;
  win::setWindowLong(hwnd, win::GWL_STYLE, win::WS_OVERLAPPEDWINDOW | win::WS_VISIBLE | win::WS_POPUP);
  win::setWindowLong(hwnd, win::GWL_EXSTYLE, win::WS_EX_TOOLWINDOW);
  // The region covers the whole 200x100 window with 8 and 6 as its corner values.
  ASSERT_TRUE(host_.roundCorners(shaped->id, 8, 6));
  EXPECT_EQ(win::getWindowRgn(hwnd), (win::Region{{0, 0, 200, 100}, 8, 6}));
  // With no colour key, only LWA_ALPHA is set.
  ASSERT_TRUE(host_.setAlpha(shaped->id, 128, std::nullopt));
  std::uint32_t key = 0;
  std::uint8_t alpha = 0;
  win::UINT flags = 0;
  ASSERT_TRUE(win::getLayeredWindowAttributes(hwnd, &key, &alpha, &flags));
  EXPECT_EQ(alpha, 128);
  EXPECT_EQ(flags, win::LWA_ALPHA);
  // The frame bits and WS_POPUP are stripped while visibility, the system menu and both boxes
  // stay; every extended style, WS_EX_TOOLWINDOW included, is cleared.
  ASSERT_TRUE(host_.clearBorder(shaped->id));
  EXPECT_EQ(win::getWindowLong(hwnd, win::GWL_STYLE),
            win::WS_VISIBLE | win::WS_SYSMENU | win::WS_MINIMIZEBOX | win::WS_MAXIMIZEBOX);
  EXPECT_EQ(win::getWindowLong(hwnd, win::GWL_EXSTYLE), 0);

  // The width comes from VELOXA_SCREEN; the taskbar height of 30 comes from the fake platform.
  EXPECT_EQ(MBWindowHost::screenSize().width, 1000);
  EXPECT_EQ(MBWindowHost::taskbarHeight(), 30);
  EXPECT_FALSE(host_.setSize(999, 1, 1));
  EXPECT_FALSE(host_.reversePositionBeside(shaped->id, 999, 0));
}

// Keyboard and left/middle mouse need bit 0, the right button bits 0 and 2;
// dropped files never reach the engine.
TEST_F(WindowHostTest, WrapperSwallowsInputByTheUserDataBits) {
  wkeWebView view = window();
  const win::HWND hwnd = view->hwnd;
  std::vector<win::HWND> dropped;
  host_.setDroppedFilesHandler([&](win::HWND h, win::WPARAM) { dropped.push_back(h); });
  auto deliver = [&] {
    view->input.clear();
    for (win::UINT msg : {win::WM_KEYDOWN, win::WM_LBUTTONDOWN, win::WM_MOUSEWHEEL, win::WM_RBUTTONUP}) {
      // sendMessage delivers each message synchronously, so view->input is complete on return.
      win::sendMessage(hwnd, msg, 0, 0);
    }
    return view->input;
  };
  using Input = std::vector<win::UINT>;
  EXPECT_EQ(deliver(), (Input{win::WM_KEYDOWN, win::WM_LBUTTONDOWN, win::WM_MOUSEWHEEL, win::WM_RBUTTONUP}));
  // UnEnable clears bit 0, so all four messages are swallowed; Enable sets it again.
  host_.windowCommand(hwnd, "UnEnable");
  EXPECT_EQ(deliver(), Input{});
  host_.windowCommand(hwnd, "Enable");
  // Bit 2 is now off, so only WM_RBUTTONUP is held back.
  win::setWindowLong(hwnd, win::GWL_USERDATA, MBWindowHost::kInputEnabled);  // right button off
  EXPECT_EQ(deliver(), (Input{win::WM_KEYDOWN, win::WM_LBUTTONDOWN, win::WM_MOUSEWHEEL}));

  // The dropped files message goes to the handler along with its window.
  win::sendMessage(hwnd, win::WM_DROPFILES, 0, 0);
  EXPECT_EQ(dropped, std::vector<win::HWND>{hwnd});
}

TEST_F(WindowHostTest, ThreadHookHandsUiMessagesToTheirHandlers) {
  wkeWebView view = window();
  std::vector<win::UINT> seen;
  // Handlers are accepted for every message from UM_TRAY_NOTIFY through UM_DOWNLOAD_EX, and for
  // WM_ACTIVATE.
  for (win::UINT msg = win::UM_TRAY_NOTIFY; msg <= win::UM_DOWNLOAD_EX; ++msg) {
    EXPECT_TRUE(host_.setUiMessageHandler(msg, [&](const win::CWPSTRUCT& m) { seen.push_back(m.message); }));
  }
  EXPECT_TRUE(host_.setUiMessageHandler(win::WM_ACTIVATE, [&](const win::CWPSTRUCT& m) { seen.push_back(m.message); }));
  // WM_USER is refused, and its handler fails the test if it ever runs.
  EXPECT_FALSE(host_.setUiMessageHandler(win::WM_USER, [&](const win::CWPSTRUCT&) { ADD_FAILURE(); }));
  win::sendMessage(view->hwnd, win::UM_QRVS_CALLBACK, 0, 1);
  win::sendMessage(view->hwnd, win::UM_DOWNLOAD_EX, 0, 1);
  win::sendMessage(view->hwnd, win::WM_USER, 0, 0);
  // Activation sends WM_ACTIVATE, which the thread hook passes to its handler after the two sent
  // UI messages.
  win::setActiveWindow(view->hwnd);
  EXPECT_EQ(seen, (std::vector<win::UINT>{win::UM_QRVS_CALLBACK, win::UM_DOWNLOAD_EX, win::WM_ACTIVATE}));
}

TEST_F(WindowHostTest, F12OpensDeveloperToolsOnlyInDeveloperMode) {
  wkeWebView view = window();
  const win::MSG f12{view->hwnd, win::WM_KEYUP, MBWindowHost::kVkF12, 0};
  const auto before = std::filesystem::current_path();

  // With empty developer settings, F12 and OpenDev leave the debug configuration untouched.
  host_.setDeveloperSettings(ui::DeveloperInfo{}, dir_.str());
  EXPECT_FALSE(host_.filterInput(view->hwnd, f12));
  host_.windowCommand(view->hwnd, "OpenDev");
  EXPECT_TRUE(view->debug_config.empty());

  ui::DeveloperInfo developer;
  developer.level = 51;
  developer.tools_path = "inspector/index.html";
  developer.tools_key = "showDevTools";
  host_.setDeveloperSettings(developer, dir_.str());
  // F12 still returns false, so the key goes on through the loop. It also makes the developer
  // directory current and sets the tools key to a file URL of that directory plus the tools path.
  EXPECT_FALSE(host_.filterInput(view->hwnd, f12));
  EXPECT_EQ(std::filesystem::current_path(), dir_.path());
  // The directory is put back so later tests are not run from the temporary one.
  std::filesystem::current_path(before);
  const std::string url = "file://" + dir_.str() + "/inspector/index.html";
  ASSERT_EQ(view->debug_config.size(), 1u);
  EXPECT_EQ(view->debug_config[0], std::make_pair(std::string("showDevTools"), url));
  // Commands ignore letter case, and each OpenDev adds one more entry.
  host_.windowCommand(view->hwnd, "opendev");
  EXPECT_EQ(view->debug_config.size(), 2u);

  // Dropped files are taken out of the loop; other input goes on.
  int dropped = 0;
  host_.setDroppedFilesHandler([&](win::HWND, win::WPARAM) { ++dropped; });
  // A dropped files message returns true, so it is taken out of the loop, and the handler runs
  // once.
  EXPECT_TRUE(host_.filterInput(view->hwnd, win::MSG{view->hwnd, win::WM_DROPFILES, 7, 0}));
  EXPECT_FALSE(host_.filterInput(view->hwnd, win::MSG{view->hwnd, win::WM_KEYUP, 0x41, 0}));
  EXPECT_EQ(dropped, 1);
}

TEST_F(WindowHostTest, PackageServesTheVirtualHost) {
  openPackage({{"index.html", "<html>hi</html>"}});
  wkeWebView view = window();
  // Every URL under the base URL is handled, even one the package lacks, which is served an empty
  // body; other hosts are left to the engine.
  EXPECT_TRUE(host_.onLoadUrlBegin(view, (std::string(ui::kBaseUrl) + "index.html").c_str(), nullptr));
  EXPECT_TRUE(host_.onLoadUrlBegin(view, (std::string(ui::kBaseUrl) + "missing.html").c_str(), nullptr));
  EXPECT_FALSE(host_.onLoadUrlBegin(view, "http://example.com/index.html", nullptr));
  EXPECT_EQ(fake_engine::engine().net_data, (std::vector<std::string>{"<html>hi</html>", ""}));
}

}  // namespace
