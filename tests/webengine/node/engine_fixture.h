// Shared by the engine library's tests: loads node.so the way the program
// does (dlopen + dlsym), starts it on the test binary's shared desktop
// session, serves test pages on the virtual host and offers a few native
// functions whose bodies each test sets.
//
// Threads: the gtest main thread is the UI thread.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/window/glib/message_source.h"
#include "tests/support/desktop/desktop_session.h"
#include "webengine/include/wke.h"

namespace engine_test {

#define ENGINE_TEST_FUNCTIONS(X)                                                                               \
  X(wkeInitializeEx) X(wkeJsBindFunction) X(wkeCreateWebWindow) X(wkeGetWindowHandle) X(wkeGetWebviewId)       \
  X(wkeIsWebviewAlive) X(wkeShowWindow) X(wkeSetWindowTitle) X(wkeSetWindowTitleW) X(wkeLoadURL) X(wkeGetURL)  \
  X(wkeIsDocumentReady) X(wkeSetDebugConfig) X(wkeGetDebugConfig) X(wkeSetNavigationToNewWindowEnable)         \
  X(wkeRunJS) X(wkeRunJSW) X(wkeGlobalExec) X(wkeGetString) X(wkeGetStringW) X(wkeNetSetData)                  \
  X(wkeOnWindowClosing) X(wkeOnWindowDestroy) X(wkeOnDocumentReady) X(wkeOnTitleChanged) X(wkeOnCreateView)    \
  X(wkeOnLoadUrlBegin) X(wkeOnConsole) X(jsArgCount) X(jsArgType) X(jsArg) X(jsTypeOf) X(jsIsUndefined)         \
  X(jsToInt) X(jsToDouble) X(jsToBoolean) X(jsToString) X(jsToStringW) X(jsInt) X(jsDouble) X(jsBoolean)        \
  X(jsUndefined) X(jsNull) X(jsString) X(jsStringW) X(jsEmptyObject) X(jsEmptyArray) X(jsGet) X(jsSet)          \
  X(jsSetAt) X(jsGetWebView) X(jsCall) X(wkeSetUserKeyValue) X(wkeGetUserKeyValue)

struct Api {
#define ENGINE_TEST_MEMBER(name) decltype(&::name) name = nullptr;
  ENGINE_TEST_FUNCTIONS(ENGINE_TEST_MEMBER)
#undef ENGINE_TEST_MEMBER
};

// The virtual host as pages see it, and the URL of a test page.
inline const std::string kBase = "http://E41F7A92-3C6B-4D58-9B0E-A27D65C1F394/";
inline std::string pageUrl(const std::string& path) { return kBase + path; }

// Pages served on the virtual host, by path. Anything else: 404.
inline std::map<std::string, std::string>& pages() {
  static std::map<std::string, std::string> p;
  return p;
}

// Native functions bound before the first view: n0..n3 (declared lengths
// 0..3) run natives()[i] when the page calls them.
using Native = std::function<jsValue(jsExecState)>;
inline Native& native(int i) {
  static Native n[4];
  return n[i];
}

inline bool loadUrlBegin(wkeWebView, void*, const utf8* url, wkeNetJob job);
inline jsValue jsUndefinedBits();

// What the engine starts with (null by default); a test program that wants
// other settings sets them before its first api() call.
inline const wkeSettings*& startSettings() {
  static const wkeSettings* settings = nullptr;
  return settings;
}

// Loads node.so (once) and starts the engine; null (test failed) when it
// cannot.
inline Api* api() {
  static Api* loaded = [] () -> Api* {
    std::string skip, error;
    if (!test_support::sharedDesktopSession(&skip, &error)) return nullptr;
    void* lib = dlopen(VELOXA_BIN_DIR "/node.so", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      ADD_FAILURE() << dlerror();
      return nullptr;
    }
    auto* a = new Api();
#define ENGINE_TEST_RESOLVE(name) a->name = reinterpret_cast<decltype(&::name)>(dlsym(lib, #name));
    ENGINE_TEST_FUNCTIONS(ENGINE_TEST_RESOLVE)
#undef ENGINE_TEST_RESOLVE
    a->wkeInitializeEx(startSettings());
    for (int i = 0; i < 4; ++i) {
      const std::string name = "n" + std::to_string(i);
      a->wkeJsBindFunction(name.c_str(),
                           [](jsExecState es, void* param) -> jsValue {
                             Native& fn = native(static_cast<int>(reinterpret_cast<std::intptr_t>(param)));
                             return fn ? fn(es) : jsUndefinedBits();
                           },
                           reinterpret_cast<void*>(static_cast<std::intptr_t>(i)), static_cast<unsigned>(i));
    }
    // Posted window messages (WM_CLOSE from the close button) reach the
    // engine's window procedure through the GLib loop.
    new platform::window::GlibMessageSource();
    return a;
  }();
  return loaded;
}

inline jsValue jsUndefinedBits() { return api()->jsUndefined(); }

inline bool loadUrlBegin(wkeWebView, void*, const utf8* url, wkeNetJob job) {
  std::string u(url);
  const auto slash = u.find('/', u.find("://") + 3);
  std::string path = slash == std::string::npos ? "" : u.substr(slash + 1);
  auto it = pages().find(path);
  if (it == pages().end()) return false;
  api()->wkeNetSetData(job, it->second.data(), static_cast<int>(it->second.size()));
  return true;
}

// Counts document-ready events per view.
inline std::map<wkeWebView, int>& readyCount() {
  static std::map<wkeWebView, int> c;
  return c;
}

inline bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) {
  return test_support::iterateMainLoopUntil(done, limit);
}

// A view with the test's callbacks; its page loaded (document ready) when
// `path` is given.
inline wkeWebView openView(const std::string& path = {}, wkeWindowType type = WKE_WINDOW_TYPE_POPUP) {
  Api* a = api();
  wkeWebView v = a->wkeCreateWebWindow(type, 0, 0, 0, 400, 300);
  if (!v) return nullptr;
  readyCount()[v] = 0;  // the address may be a freed view's
  a->wkeOnLoadUrlBegin(v, loadUrlBegin, nullptr);
  a->wkeOnDocumentReady(v, [](wkeWebView view, void*) { ++readyCount()[view]; }, nullptr);
  if (!path.empty()) {
    const int before = readyCount()[v];
    a->wkeLoadURL(v, pageUrl(path).c_str());
    EXPECT_TRUE(waitFor([&] { return readyCount()[v] > before; })) << "page " << path << " did not get ready";
  }
  return v;
}

// Destroys the view the way the program's close path does.
inline void closeView(wkeWebView v) {
  platform::window::sendMessage(static_cast<platform::window::HWND>(api()->wkeGetWindowHandle(v)),
                                platform::window::WM_CLOSE, 0, 0);
}

inline std::string text(jsExecState es, jsValue v) {
  const char* s = api()->jsToString(es, v);
  return s ? std::string(s) : std::string("<null>");
}

inline pid_t webProcessPid(wkeWebView v) {
  const char* s = api()->wkeGetDebugConfig(v, "web-process-pid");
  return s ? static_cast<pid_t>(std::stol(s)) : -1;
}

inline long engineCounter(const char* key) {
  const char* s = api()->wkeGetDebugConfig(nullptr, key);
  return s ? std::stol(s) : -1;
}

// Lets the UI thread return to its loop once, so the engine drops what it
// keeps only until then.
inline void turnLoop() {
  for (int i = 0; i < 3; ++i) g_main_context_iteration(nullptr, FALSE);
}

}  // namespace engine_test

#define ENGINE_TEST_SETUP(a)              \
  VX_SHARED_DESKTOP_SESSION(session_);    \
  ::engine_test::Api* a = ::engine_test::api(); \
  ASSERT_NE(a, nullptr)
