// The page's native functions on the real engine library: node.so bound as
// the program binds it, the functions registered as the program registers
// them, pages of a package on the binary's private X display. The host is
// the process's one instance, so the tests run in order and the last one
// closes the main window.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/ui_start.h"
#include "platform/process.h"
#include "platform/shell_files.h"
#include "platform/window/glib/message_source.h"
#include "platform/window/window.h"
#include "tests/app/engine_host.h"
#include "tests/support/desktop/desktop_session.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"
#include "ui/engine_api.h"
#include "ui/engine_callbacks.h"
#include "ui/window_host.h"

namespace win = platform::window;
using namespace std::chrono_literals;

namespace {

constexpr char kHost[] = "http://E41F7A92-3C6B-4D58-9B0E-A27D65C1F394";

constexpr char kMainPage[] = "<html><head><title>main</title></head><body><script>"
                             "window.S = JSON.stringify.bind(JSON); window.P = JSON.parse.bind(JSON);"
                             "</script></body></html>";
// A page whose document-ready hook shows the hook's user value in its title.
constexpr char kOtherPage[] = "<html><head><title>other</title></head><body><script>"
                              "window.S = JSON.stringify.bind(JSON);"
                              "function gotReady(v) { document.title = 'ready:' + v; }"
                              "</script></body></html>";

// Every native function of the page with the argument count it declares.
const std::vector<std::pair<std::string, int>> kDeclared = {
    {"eWindowMsg", 2}, {"eWindowMsg_other", 3}, {"eHookWindowMsg", 7}, {"eDelHookMsg", 2}, {"eCreateWindow", 9},
    {"eCreatePopMenuWindow", 6}, {"eGetWindowID", 1}, {"eGetParentWindow", 2}, {"eCheckWindowID", 2},
    {"eSetMainWindow", 2}, {"eGetMainWindow", 1}, {"eWindowLoadUrl", 3}, {"eSetWindowIcon", 3},
    {"eSetWindowSize", 4}, {"eGetWindowSize", 2}, {"eMoveWindow", 4}, {"eSetWindowXY", 4},
    {"eSetWindowReverseXY", 4}, {"eSetWindowReverseXY2", 4}, {"eGetWindowXY", 2}, {"eWindowToCenter", 2},
    {"eGetScreenSize", 1}, {"eGetWindowTrayHeight", 1}, {"eFlashWindow", 3}, {"eJSCall", 3}, {"eIsReady", 2},
    {"eSetWindowAlpha", 4}, {"eWindowClearBorder", 2}, {"eSetRoundWindow", 4}, {"eIsWindowEnabled", 2},
    {"eIsWindowVisible", 2}, {"eIsWindowMinimize", 2}, {"eSetDropFiles", 3}, {"eEnableRClick", 3},
    {"eSetGlobalKV", 3}, {"eGetGlobalKV", 2}, {"eIsHaveGlobalKV", 2}, {"eDelGlobalKV", 2}, {"eSetWindowKV", 4},
    {"eGetWindowKV", 3}, {"eIsHaveWindowKV", 3}, {"eDelWindowKV", 3}, {"eCreateNotifyIcon", 4},
    {"eUpNotifyIcon", 4}, {"eDelNotifyIcon", 2}, {"eReadToFile", 2}, {"eWriteToFile", 3}, {"eWriteToFileEnd", 3},
    {"eDelFile", 2}, {"eCreateDir", 2}, {"eDelDir", 1}, {"eGetRunFileName", 1}, {"eGetRunDir", 1},
    {"eGetFileSize", 2}, {"eCheckFileExist", 2}, {"eCheckDirExist", 2}, {"eRunDir", 2}, {"eGetSpecialDir", 2},
    {"eGetFileAttr", 2}, {"eGetFileListData", 2}, {"eFileOpenDialog", 2}, {"eFileSaveDialog", 2},
    {"eSetCspCheck", 3}, {"eSetNpapiPluginsEnabled", 3}, {"eSetNavigationToNewWindowEnable", 3},
    {"eGetFastNodeArea", 2}, {"eGetFastNodeArea2", 4}, {"ePingStart", 3}, {"ePingStop", 3}, {"eLogPingStart", 2},
    {"eLogPingStop", 2}, {"eIsInternetConnection", 2}, {"eQrvsJsonCall", 4}, {"eQrvsGetAccelerateStatus", 1},
    {"eQrvsGetSendReadSize", 1}, {"eQuitApp", 1}, {"eAppRestart", 1}, {"eAppGetVersion", 1},
    {"eAppGetZipVersion", 2}, {"eAppUpdateForFile", 2}, {"eDownload", 4}, {"eDownload_Asyn", 4},
    {"eDownload_Resume", 6}, {"eSetStartUp", 2}, {"eGetStartUp", 1}, {"eRunExe", 2}, {"eIsDevMode", 1},
    {"eGetUINXTimestamp", 2}, {"eGetMachineID", 1}, {"eGetSysVersion", 1}, {"eGetSysStr", 1}, {"eGetChannel", 1},
    {"eGetAllAdapterInfoList", 1}, {"eGetRouterMacAddr", 1}, {"eIsInVirtualMachine", 1}, {"eGetComputerInfo", 1},
};

class NativeFunctionsEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    host_.start({{"eindex.json", R"({"mainwindow":{"x":10,"y":10,"width":320,"height":240,)"
                                                          R"("index":"app/main.html"}})"},
                                          {"app/main.html", kMainPage},
                                          {"app/other.html", kOtherPage},
                                          {"app/frame.html", "<html><body>frame</body></html>"}},
                [](MBWindowHost&) { app::RegisterNativeFunctions(); });
  }

  void SetUp() override {
    if (!host_.skip.empty()) GTEST_SKIP() << host_.skip;
    ASSERT_EQ(host_.error, "");
    main_ = host().viewOf(host().mainWindowId());
    ASSERT_NE(main_, nullptr);
    ASSERT_TRUE(waitFor([&] { return api().wkeIsDocumentReady(main_); }, 40s)) << "the main page never became ready";
  }

  static MBWindowHost& host() { return MBWindowHost::instance(); }
  static const ui::EngineApi& api() { return host().api(); }
  static bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    return test_support::iterateMainLoopUntil(done, limit);
  }

  // Runs a function body in the page and returns its result as text.
  static std::string run(wkeWebView view, const std::string& body) {
    const jsValue result = api().wkeRunJS(view, body.c_str());
    const char* text = api().jsToString(api().wkeGlobalExec(view), result);
    return text != nullptr ? text : "<null>";
  }

  // A second window showing other.html, ready.
  static wkeWebView secondWindow() {
    if (second_ != nullptr && host().isWindow(api().wkeGetWebviewId(second_))) return second_;
    second_ = host().createWebWindow(WKE_WINDOW_TYPE_POPUP, 0, 400, 10, 200, 150, false,
                                     std::string(kHost) + "/app/other.html");
    if (second_ != nullptr) waitFor([] { return api().wkeIsDocumentReady(second_); }, 20s);
    return second_;
  }

  // How many view objects node.so holds.
  static int views() {
    using DebugConfig = const char* (*)(wkeWebView, const char*);
    const char* text = reinterpret_cast<DebugConfig>(reinterpret_cast<void*>(api().wkeGetDebugConfig))(nullptr, "views");
    return text != nullptr ? std::stoi(text) : -1;
  }

  static inline test_support::EngineHost host_;
  static inline wkeWebView second_ = nullptr;
  wkeWebView main_ = nullptr;
};

TEST_F(NativeFunctionsEngineTest, EveryFunctionIsBoundWithItsDeclaredCount) {
  std::string names = "[";
  for (const auto& [name, count] : kDeclared) names += "['" + name + "'," + std::to_string(count) + "],";
  names += "]";
  EXPECT_EQ(run(main_, "const bad = []; for (const [n, c] of " + names +
                           ") { const f = window[n]; if (typeof f !== 'function' || f.length !== c) "
                           "bad.push(n + ':' + (typeof f) + ':' + (f && f.length)); } return bad.join(' ');"),
            "");
}

// The shared conventions: a failed check gives the default, 0 is the
// calling window, an unknown id gives the default and does nothing.
TEST_F(NativeFunctionsEngineTest, ChecksCallerIdAndUnknownIds) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"return String(eWindowMsg(5));", "undefined"},
      {"return String(eQrvsJsonCall(0, 'x', '{}'));", "false"},
      {"const r = eHookWindowMsg(); return [r.success, r.error, r.id].join();", "false,87,0"},
      {"const r = eReadToFile(); return [r.success, r.error, r.text === ''].join();", "false,87,true"},
      {"const r = eGetFileSize(7); return [r.success, r.error, r.len].join();", "false,87,0"},
      {"return String(eDelHookMsg('1'));", "false"},
      {"return String(eSetWindowKV(99, 'k', 1));", "false"},
      {"return String(eGetWindowSize(99));", "undefined"},
      {"return String(eIsWindowVisible(99));", "0"},
      {"return String(eCheckWindowID(0)) + String(eCheckWindowID(99));", "truefalse"},
      {"return String(eGetWindowID() === eGetMainWindow());", "true"},
      {"const r = eReadToFile('/nonexistent/veloxa'); return [r.success, r.error].join();", "false,3"},
      {"return typeof eGetSysVersion().Major + typeof eGetMachineID() + Array.isArray(eGetRouterMacAddr());",
       "numberstringtrue"},
      {"const r = eGetComputerInfo(); const m = eIsInVirtualMachine(); return Array.isArray(r.adapterinfo) + ':' +"
       " (r.machinetype === m) + ':' + ['VMware', 'VirtualBox', 'PhysicalMachine'].includes(m);",
       "true:true:true"},
  };
  for (const auto& [script, expected] : cases) EXPECT_EQ(run(main_, script), expected) << script;

  int width = 0, height = 0;
  ASSERT_TRUE(host().sizeOf(host().mainWindowId(), &width, &height));
  EXPECT_EQ(run(main_, "const s = eGetWindowSize(0); return s.width + 'x' + s.height;"),
            std::to_string(width) + "x" + std::to_string(height));

  const int before = views();
  EXPECT_EQ(run(main_, "return String(eCreateWindow(0, 99, 'frame.html', 0, 0, 100, 100, false));"), "undefined");
  EXPECT_EQ(views(), before);
}

TEST_F(NativeFunctionsEngineTest, StoredValuesAreCopiesRestoredInTheReadingPage) {
  wkeWebView other = secondWindow();
  ASSERT_NE(other, nullptr);
  const std::string other_id = std::to_string(api().wkeGetWebviewId(other));

  EXPECT_EQ(run(main_, "window.o = {n: 7, a: [1, 'x']}; return String(eSetGlobalKV('o', o));"), "true");
  EXPECT_EQ(run(other, "return S(eGetGlobalKV('o'));"), R"({"n":7,"a":[1,"x"]})");
  EXPECT_EQ(run(main_, "const v = eGetGlobalKV('o'); return String(v !== o && v.n === 7);"), "true");

  EXPECT_EQ(run(main_, "return String(eSetGlobalKV('f', function add(a, b) { return a + b; }));"), "true");
  EXPECT_EQ(run(other, "const v = eGetGlobalKV('f'); return typeof v + ':' + v;"),
            "string:function add(a, b) { return a + b; }");

  EXPECT_EQ(run(main_, "const c = {}; c.self = c; return String(eSetGlobalKV('c', c));"), "true");
  EXPECT_EQ(run(other, "return String(eGetGlobalKV('c')) + ':' + eIsHaveGlobalKV('c');"), "undefined:true");

  // The page's own stringify is what is used, also when it throws.
  EXPECT_EQ(run(main_, "const keep = JSON.stringify; JSON.stringify = () => '{\"mine\":1}';"
                       "const r = eSetGlobalKV('r', {x: 1}); JSON.stringify = keep; return String(r);"),
            "true");
  EXPECT_EQ(run(other, "return S(eGetGlobalKV('r'));"), R"({"mine":1})");
  EXPECT_EQ(run(main_, "const keep = JSON.stringify; JSON.stringify = () => { throw new Error('no'); };"
                       "const r = eSetGlobalKV('t', {x: 1}); JSON.stringify = keep; return String(r);"),
            "true");
  EXPECT_EQ(run(other, "return String(eGetGlobalKV('t'));"), "undefined");

  // Primitives, and the stores of one window seen from another.
  EXPECT_EQ(run(main_, "eSetGlobalKV('p', 'text é'); eSetWindowKV(" + other_id +
                           ", 'k', [1, null, true]); eSetWindowKV(0, 'n', -0.5); return String(eGetWindowKV(0, 'n'));"),
            "-0.5");
  EXPECT_EQ(run(other, "return eGetGlobalKV('p') + ':' + S(eGetWindowKV(0, 'k')) + ':' + eIsHaveWindowKV(0, 'n');"),
            "text é:[1,null,true]:false");
  EXPECT_EQ(run(main_, "eDelGlobalKV('p'); return String(eIsHaveGlobalKV('p')) + eGetGlobalKV('p');"),
            "falseundefined");

  // A 64 MiB string goes in and comes back whole.
  EXPECT_EQ(run(main_, "return String(eSetGlobalKV('big', 'ab'.repeat(32 << 20)));"), "true");
  EXPECT_EQ(run(other, "const v = eGetGlobalKV('big'); return v.length + ':' + v.slice(-3);"),
            std::to_string(64 << 20) + ":bab");
  EXPECT_EQ(run(main_, "return String(eDelGlobalKV('big'));"), "true");
}

// A hook's user value reaches the hook function in the receiver's page.
TEST_F(NativeFunctionsEngineTest, HookGetsItsUserValue) {
  wkeWebView other = secondWindow();
  ASSERT_NE(other, nullptr);
  const win::HWND hwnd = host().handleOf(api().wkeGetWebviewId(other));
  EXPECT_EQ(run(other, "const r = eHookWindowMsg(0, 0, 'documentready', 'gotReady', 'payload', 0);"
                       "return [r.success, r.error, r.id > 0].join();"),
            "true,0,true");
  EXPECT_EQ(run(other, "return String(eWindowLoadUrl(0, 'other.html'));"), "true");
  EXPECT_TRUE(waitFor([&] { return win::getWindowText(hwnd) == "ready:payload"; }, 20s)) << win::getWindowText(hwnd);
}

TEST_F(NativeFunctionsEngineTest, CrossWindowScripts) {
  wkeWebView other = secondWindow();
  ASSERT_NE(other, nullptr);
  const std::string id = std::to_string(api().wkeGetWebviewId(other));
  EXPECT_EQ(run(main_, "return String(eJSCall(" + id + ", 'return 6 * 7;'));"), "42");
  EXPECT_EQ(run(main_, "return String(eJSCall(" + id + ", 'return document.title.length > 0 ? \"t\" : \"f\";'));"), "t");
  EXPECT_EQ(run(main_, "return String(eIsReady(" + id + "));"), "true");
  for (const char* script : {"", "return (;", "throw new Error('x');"}) {
    EXPECT_EQ(run(main_, "return String(eJSCall(" + id + ", " + "'" + script + "'));"), "undefined") << script;
  }
}

// Paths the page gives are relative to the program directory; a tree
// removal never follows a link out of its tree; kind 0 is the desktop.
TEST_F(NativeFunctionsEngineTest, FilesAndDirectoriesFromThePage) {
  namespace fs = std::filesystem;
  const std::string top = "vx-natives-" + std::to_string(::getpid());
  const fs::path under = fs::path(platform::programDirectory()) / top;
  test_support::TempDir outside;
  std::ofstream(outside.path() / "keep.txt") << "outside";

  EXPECT_EQ(run(main_, "return String(eCreateDir('" + top + "/a/b/c'));"), "true");
  EXPECT_TRUE(fs::is_directory(under / "a/b/c"));
  EXPECT_EQ(run(main_, "const r = eReadToFile('" + top + "/a/missing.txt'); return [r.success, r.error].join();"),
            "false,2");
  EXPECT_EQ(run(main_, "const r = eWriteToFile('" + top + "/a/f.txt', 'x'); return [r.success, r.error].join();"),
            "true,0");
  fs::create_directory_symlink(outside.path(), under / "a/b/link");
  EXPECT_EQ(run(main_, "return String(eDelDir('" + top + "'));"), "true");
  EXPECT_FALSE(fs::exists(under));
  EXPECT_TRUE(fs::exists(outside.path() / "keep.txt"));

  const std::string desktop = platform::knownFolder(0);
  EXPECT_FALSE(desktop.empty());
  EXPECT_EQ(run(main_, "return eGetSpecialDir(0);"), desktop);
  std::error_code ignored;
  fs::remove_all(under, ignored);
}

// What eReadToFile gives for bytes that are not plain text.
TEST_F(NativeFunctionsEngineTest, ReadToFileOfBinaryBytes) {
  test_support::TempDir dir;
  const std::string nul = (dir.path() / "nul.bin").string();
  const std::string bad = (dir.path() / "bad.bin").string();
  std::ofstream(nul, std::ios::binary) << std::string("ab\0cd", 5);
  std::ofstream(bad, std::ios::binary) << std::string("x\xff\xfey", 4);
  auto read = [&](const std::string& path) {
    return run(main_, "const r = eReadToFile('" + path + "'); return [r.success, r.error, r.text.length, "
                      "Array.from(r.text, c => c.charCodeAt(0)).join('.')].join();");
  };
  // The text stops at the first NUL byte: the engine takes strings as
  // NUL-terminated text.
  EXPECT_EQ(read(nul), "true,0,2,97.98");
  // Bytes that are not UTF-8 arrive as replacement characters (the engine
  // would refuse the whole text).
  EXPECT_EQ(read(bad), "true,0,4,120.65533.65533.121");
}

// Natives act only for frames of the virtual host: a data: frame has none,
// and a native kept from a frame that then left the virtual host does
// nothing.
TEST_F(NativeFunctionsEngineTest, NativesActOnlyForFramesOfTheVirtualHost) {
  run(main_, "window.seen = ''; addEventListener('message', e => { window.seen = String(e.data); });"
             "const d = document.createElement('iframe');"
             "d.src = 'data:text/html,<script>parent.postMessage(typeof eSetGlobalKV, \"*\")</script>';"
             "document.body.appendChild(d); return '';");
  ASSERT_TRUE(waitFor([&] { return run(main_, "return window.seen;") != ""; }, 10s));
  EXPECT_EQ(run(main_, "return window.seen;"), "undefined");

  run(main_, "const f = document.createElement('iframe'); f.id = 'v'; f.src = 'frame.html';"
             "document.body.appendChild(f); return '';");
  // Read the natives once the frame shows its page, not from its load
  // event: the event's timing says nothing about what the frame holds.
  std::string seen;
  const bool loaded = waitFor(
      [&] {
        seen = run(main_, "const w = document.getElementById('v').contentWindow;"
                          "return w.location.pathname.endsWith('frame.html') && w.document.readyState === 'complete'"
                          "  ? typeof w.eSetGlobalKV : '';");
        return !seen.empty();
      },
      10s);
  ASSERT_TRUE(loaded) << "the frame never showed frame.html";
  ASSERT_EQ(seen, "function");
  run(main_, "window.kept = document.getElementById('v').contentWindow.eSetGlobalKV; return '';");
  EXPECT_EQ(run(main_, "return String(window.kept('from-frame', 1));"), "true");
  run(main_, "window.left = false; const f = document.getElementById('v'); f.onload = () => { window.left = true; };"
             "f.src = 'data:text/html,elsewhere'; return '';");
  ASSERT_TRUE(waitFor([&] { return run(main_, "return String(window.left);") == "true"; }, 10s));
  EXPECT_EQ(run(main_, "return String(window.kept('foreign', 1)) + ':' + eIsHaveGlobalKV('foreign');"), "false:false");
}

// Every function given missing, extra or wrongly typed arguments returns
// (nothing crashes or hangs) and the page goes on working.
TEST_F(NativeFunctionsEngineTest, BadArgumentsNeitherCrashNorHang) {
  const std::string probe = "veloxa-bad-input-probe";
  std::string names = "[";
  for (const auto& [name, count] : kDeclared) {
    // Functions that would take the test's windows away, or touch the
    // host's diversion rule sets, are left out.
    if (name == "eWindowMsg" || name == "eWindowMsg_other" || name == "eAppRestart" || name == "eAppUpdateForFile") {
      continue;
    }
    names += "['" + name + "'," + std::to_string(count) + "],";
  }
  names += "]";
  const std::string result = run(
      main_, "const values = [undefined, {}, [], '" + probe + "', 1.5, NaN, -1, 1e300, true, null, () => 1];"
             "let calls = 0, threw = 0;"
             "for (const [n, c] of " + names + ") {"
             "  const lists = [[]];"
             "  for (const v of values) { lists.push(Array(c).fill(v)); lists.push(Array(c + 3).fill(v)); }"
             "  lists.push(values);"
             "  for (const args of lists) { try { window[n](...args); } catch (e) { ++threw; } ++calls; }"
             "}"
             "return calls + ':' + threw;");
  EXPECT_NE(result.find(":0"), std::string::npos) << result;
  EXPECT_EQ(run(main_, "return String(eCheckWindowID(0));"), "true");
  // eQuitApp asked to end the loop; the test's loop goes on.
  (void)host_.source->takeQuit();
  std::error_code ignored;
  std::filesystem::remove_all(std::filesystem::path(platform::programDirectory()) / probe, ignored);
}

// Last: closing the main window empties the global store.
TEST_F(NativeFunctionsEngineTest, GlobalStoreGoesWithTheMainWindow) {
  EXPECT_EQ(run(main_, "return String(eSetGlobalKV('last', 1));"), "true");
  ASSERT_GT(host().globalStoreSize(), 0u);
  host().windowCommand(host().mainWindowHandle(), "close");
  std::optional<int> quit;
  EXPECT_TRUE(waitFor([&] { return (quit = host_.source->takeQuit()).has_value(); }, 10s));
  EXPECT_EQ(host().globalStoreSize(), 0u);
  EXPECT_EQ(host().mainWindowId(), 0);
}

}  // namespace
