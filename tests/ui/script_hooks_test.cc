// Routing of WM_ACTIVATE and the UI messages to the page's hooks, on the
// fake engine: which page is asked, with which script or argument, what is
// skipped, and what becomes of the answers. Senders run on threads of their
// own, as the program's do.
#include "ui/script_hooks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/ui/fake_web_engine.h"
#include "ui/window_host.h"

namespace {

namespace win = platform::window;
using namespace std::chrono_literals;

class ScriptHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_engine::reset();
    api_ = fake_engine::api();
    host_.setEngineApi(&api_);
    host_.setCallbackTable(ui::fillCallbackTable(false, MBWindowHost::windowHostCallbacks()));
    host_.installMessageHook();
    ui::installScriptHooks(host_);
  }
  void TearDown() override {
    win::setCallWndProcHook(nullptr);
    host_.clearRegistry();
    win::releaseThread();
  }

  wkeWebView window() {
    wkeWebView view = host_.createWebWindow(WKE_WINDOW_TYPE_POPUP, 0, 10, 10, 100, 100, false, "");
    EXPECT_NE(view, nullptr);
    return view;
  }
  // global.<name> records its arguments (strings as text, numbers as
  // decimals) and returns `result`.
  void hook(wkeWebView view, const std::string& name, std::optional<double> result = std::nullopt,
            bool throws = false) {
    fake_engine::setGlobal(view, name,
                           fake_engine::functionValue(
                               [this, name, result](const std::vector<jsValue>& args) {
                                 std::string call = name + "(";
                                 for (jsValue a : args) {
                                   const fake_engine::Value& v = fake_engine::at(a);
                                   call += v.type == JSTYPE_STRING ? v.text : std::to_string(v.number);
                                 }
                                 calls_.push_back(call + ")");
                                 return result ? fake_engine::numberValue(*result) : fake_engine::undefinedValue();
                               },
                               throws));
  }
  // Sends from another thread while this (the UI) thread serves messages;
  // returns sendMessage's result once the sender is released.
  static win::LRESULT sendFromThread(win::HWND hwnd, win::UINT msg, win::WPARAM w, win::LPARAM l) {
    std::atomic<bool> done{false};
    win::LRESULT result = -1;
    std::thread sender([&] {
      result = win::sendMessage(hwnd, msg, w, l);
      done = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    win::MSG m;
    while (!done && std::chrono::steady_clock::now() < deadline) {
      while (win::peekMessage(&m)) win::dispatchMessage(&m);
      std::this_thread::sleep_for(1ms);
    }
    sender.join();
    return result;
  }
  // Scripts run in the page other than the fetch of a hook.
  static std::vector<std::string> directScripts(wkeWebView view) {
    std::vector<std::string> out;
    for (const std::string& s : view->scripts) {
      if (!fake_engine::fetchedHook(s) && s != "return globalThis;") out.push_back(s);
    }
    return out;
  }

  ui::EngineApi api_;
  MBWindowHost host_;
  std::vector<std::string> calls_;
};

// The text hooks get the sender's text as a string in the page of the
// window the message was sent to; a zero wParam, or a zero lParam where one
// is required, asks nothing. Hooks are looked up at every message.
TEST_F(ScriptHooksTest, TextMessagesReachTheirHookInTheTargetPage) {
  wkeWebView main = window();
  wkeWebView other = window();
  hook(main, "zQrvsCallBack");
  hook(main, "zNetCallBack");
  hook(other, "zQrvsCallBack");
  const std::string reply = "{\"a\":\"q\\\"\\\\\n\"}";
  const win::HWND target = main->hwnd;
  const auto text = reinterpret_cast<win::WPARAM>(&reply);

  EXPECT_EQ(sendFromThread(target, win::UM_QRVS_CALLBACK, text, static_cast<win::LPARAM>(target)), 0);
  EXPECT_EQ(sendFromThread(target, win::UM_NET_CALLBACK, text, 0), 0);
  sendFromThread(target, win::UM_QRVS_CALLBACK, 0, static_cast<win::LPARAM>(target));
  sendFromThread(target, win::UM_QRVS_CALLBACK, text, 0);
  sendFromThread(target, win::UM_NET_CALLBACK, 0, 0);
  EXPECT_EQ(calls_, (std::vector<std::string>{"zQrvsCallBack(" + reply + ")", "zNetCallBack(" + reply + ")"}));

  // Replaced and deleted hooks are seen at once.
  hook(main, "zQrvsCallBack", 5);
  fake_engine::at(main->global).properties.erase("zNetCallBack");
  calls_.clear();
  sendFromThread(target, win::UM_QRVS_CALLBACK, text, 1);
  sendFromThread(target, win::UM_NET_CALLBACK, text, 0);
  EXPECT_EQ(calls_, std::vector<std::string>{"zQrvsCallBack(" + reply + ")"});
}

// zDownload's answer (an integer) is stored in the report; no answer, a
// missing hook or an exception leave 0; a task naming a window that is gone
// asks nobody. The script carries status, all, done and context in that
// order.
TEST_F(ScriptHooksTest, DownloadAnswerIsStored) {
  wkeWebView page = window();
  wkeWebView gone = window();
  const std::int32_t gone_id = gone->id;
  host_.unregisterWindow(gone_id);
  const std::string script = "try{if(typeof zDownload === 'function'){return zDownload(-3,4000000000,17,9);}}"
                             "catch(e){return 0}";
  struct Case {
    const char* name;
    std::optional<double> answer;  // what the script returns; nullopt: undefined
    std::int32_t window_id;
    std::int32_t expected;
    bool asked;
  };
  const Case cases[] = {
      {"answer 2", 2.9, page->id, 2, true},
      {"negative", -1, page->id, -1, true},
      {"nothing", std::nullopt, page->id, 0, true},
      {"window gone", 2, gone_id, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    page->scripts.clear();
    page->answers[script] = c.answer ? fake_engine::numberValue(*c.answer) : fake_engine::undefinedValue();
    ui::DownloadTaskRecord task{c.window_id, 9};
    ui::DownloadReport report{-3, 17, 4000000000u, &task, 0};
    sendFromThread(page->hwnd, win::UM_DOWNLOAD, reinterpret_cast<win::WPARAM>(&report), 1);
    EXPECT_EQ(report.answer, c.expected);
    EXPECT_EQ(directScripts(page), c.asked ? std::vector<std::string>{script} : std::vector<std::string>{});
  }
}

// zDownloadEx gets the document as compact JSON and its integer answer is
// stored; a missing or throwing hook answers 0.
TEST_F(ScriptHooksTest, DownloadExPassesCompactJsonAndStoresTheAnswer) {
  wkeWebView page = window();
  ui::DownloadExReport report;
  report.window_id = page->id;
  report.document["Type"] = "DownLoadEx";
  report.document["Code"] = 2;
  report.document["ETag"] = "x\"y";
  const auto wparam = reinterpret_cast<win::WPARAM>(&report);

  hook(page, "zDownloadEx", 2);
  sendFromThread(page->hwnd, win::UM_DOWNLOAD_EX, wparam, 1);
  EXPECT_EQ(report.answer, 2);
  EXPECT_EQ(calls_, std::vector<std::string>{R"(zDownloadEx({"Code":2,"ETag":"x\"y","Type":"DownLoadEx"}))"});

  for (const bool throws : {true, false}) {
    report.answer = 7;
    if (throws) {
      hook(page, "zDownloadEx", 2, true);
    } else {
      fake_engine::at(page->global).properties.erase("zDownloadEx");
    }
    sendFromThread(page->hwnd, win::UM_DOWNLOAD_EX, wparam, 1);
    EXPECT_EQ(report.answer, 0) << (throws ? "throws" : "missing");
  }
}

// zNewSelfRun runs in the window whose id is wParam; an unknown id or 0
// runs nothing, and the sender goes on.
TEST_F(ScriptHooksTest, NewSelfRunAsksTheWindowNamedByWParam) {
  wkeWebView main = window();
  wkeWebView other = window();
  const std::string script = "try{if(typeof zNewSelfRun === 'function'){return zNewSelfRun();}}catch(e){}";
  sendFromThread(other->hwnd, win::UM_NEW_SELF_RUN, static_cast<win::WPARAM>(main->id), 0);
  sendFromThread(main->hwnd, win::UM_NEW_SELF_RUN, 0, 0);
  sendFromThread(main->hwnd, win::UM_NEW_SELF_RUN, 999, 0);
  EXPECT_EQ(directScripts(main), std::vector<std::string>{script});
  EXPECT_TRUE(directScripts(other).empty());
}

// A message for a window that is destroyed before its thread handles it
// releases the sender with 0, and no page is asked.
TEST_F(ScriptHooksTest, GoneTargetReleasesTheSender) {
  wkeWebView page = window();
  hook(page, "zQrvsCallBack");
  const win::HWND hwnd = page->hwnd;
  const std::string text = "late";
  std::atomic<bool> done{false};
  win::LRESULT result = -1;
  std::thread sender([&] {
    result = win::sendMessage(hwnd, win::UM_QRVS_CALLBACK, reinterpret_cast<win::WPARAM>(&text), 1);
    done = true;
  });
  // The message is queued (not handled: this thread serves nothing) when
  // the window goes.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(done);
  win::destroyWindow(hwnd);
  sender.join();
  EXPECT_EQ(result, 0);
  EXPECT_TRUE(calls_.empty());
}

// zWindowsActivate(state, other): state is wParam's low word; other is -1
// without a window, 0 for a window that is not a web window, else that web
// window's id. Activation of a window that is not a web window asks no page.
TEST_F(ScriptHooksTest, ActivationNamesTheOtherWindow) {
  wkeWebView page = window();
  wkeWebView other = window();
  const win::HWND plain = win::createWindow([](win::HWND h, win::UINT m, win::WPARAM w, win::LPARAM l) {
    return win::defWindowProc(h, m, w, l);
  });
  auto script = [](const std::string& args) {
    return "try{if(typeof zWindowsActivate === 'function'){zWindowsActivate(" + args + ");;}}catch(e){}";
  };
  struct Case {
    win::WPARAM wparam;
    win::HWND other;
    std::string args;
  };
  const Case cases[] = {
      {win::WA_ACTIVE, 0, "1,-1"},
      {0x00010000u | win::WA_CLICKACTIVE, plain, "2,0"},
      {win::WA_INACTIVE, other->hwnd, "0," + std::to_string(other->id)},
  };
  for (const Case& c : cases) {
    page->scripts.clear();
    win::sendMessage(page->hwnd, win::WM_ACTIVATE, c.wparam, static_cast<win::LPARAM>(c.other));
    EXPECT_EQ(directScripts(page), std::vector<std::string>{script(c.args)});
  }
  other->scripts.clear();
  win::sendMessage(plain, win::WM_ACTIVATE, win::WA_ACTIVE, static_cast<win::LPARAM>(other->hwnd));
  EXPECT_TRUE(directScripts(other).empty());
  win::destroyWindow(plain);
}

// A tray icon's button-up reaches zNotify_LButtonUp or zNotify_RButtonUp
// with the icon id and the pointer's position; other mouse messages ask
// nothing.
TEST_F(ScriptHooksTest, TrayButtonUpCallsTheNotifyHooks) {
  wkeWebView page = window();
  win::setCursorPosProvider([] { return win::POINT{321, 654}; });
  const win::WPARAM icon = 0x50007;  // the id is the low word
  sendFromThread(page->hwnd, win::UM_TRAY_NOTIFY, icon, win::WM_LBUTTONUP);
  sendFromThread(page->hwnd, win::UM_TRAY_NOTIFY, icon, 0x10000 | win::WM_RBUTTONUP);
  sendFromThread(page->hwnd, win::UM_TRAY_NOTIFY, icon, win::WM_MOUSEMOVE);
  win::setCursorPosProvider(nullptr);
  EXPECT_EQ(directScripts(page),
            (std::vector<std::string>{
                "try{if(typeof zNotify_LButtonUp === 'function'){zNotify_LButtonUp(7,321,654);;}}catch(e){}",
                "try{if(typeof zNotify_RButtonUp === 'function'){zNotify_RButtonUp(7,321,654);;}}catch(e){}"}));
}

}  // namespace
