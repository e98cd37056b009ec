// A stand-in for node.so: reports the calls the binding tests care about to
// an observer the test sets, keeps the callbacks registered on the view, and
// fires the title and console events on request.

#include <map>
#include <string>
#include <utility>

#include "webengine/include/wke.h"

// The engine's opaque string is one std::string here; wkeGetString returns its c_str, so that
// pointer lasts only as long as the object, and each fire function keeps its strings on its own
// stack for the length of the callback.
struct wkeStringImpl {
  std::string text;
};

namespace {

using Observer = void (*)(const char* event, const void* argument);

// Null until fakeEngineReset sets it; report does nothing while it is null, so calls made before
// the reset reach no observer.
Observer g_observer = nullptr;
// The view given to the latest registration of any kind; both fire functions pass this one view to
// their callback, whichever view registered that callback.
wkeWebView g_view = nullptr;
// Registration name -> callback and user parameter.
std::map<std::string, std::pair<void*, void*>> g_callbacks;

void report(const char* event, const void* argument) {
  if (g_observer != nullptr) g_observer(event, argument);
}

// A second registration under the same name replaces the earlier callback and parameter; the
// observer is told the registration name and the user parameter.
void registerCallback(const char* name, wkeWebView view, void* callback, void* param) {
  g_view = view;
  g_callbacks[name] = {callback, param};
  report(name, param);
}

// Casts the stored pointer back to the caller's callback type; when the name was never registered
// it returns false and leaves both outputs as they were.
template <class Callback>
bool registered(const char* name, Callback& callback, void*& param) {
  const auto found = g_callbacks.find(name);
  if (found == g_callbacks.end()) return false;
  callback = reinterpret_cast<Callback>(found->second.first);
  param = found->second.second;
  return true;
}

}  // namespace

extern "C" {

// Test controls.
WKE_API void fakeEngineReset(Observer observer) {
  // Clearing the callbacks means the fire functions do nothing after a reset until a wkeOn* export
  // registers again.
  g_observer = observer;
  g_view = nullptr;
  g_callbacks.clear();
}

WKE_API void fakeEngineFireTitle(const char* title) {
  wkeTitleChangedCallback callback = nullptr;
  void* param = nullptr;
  if (!registered("wkeOnTitleChanged", callback, param)) return;
  wkeStringImpl text{title};
  callback(g_view, param, &text);
}

WKE_API void fakeEngineFireConsole(int level, const char* message) {
  wkeConsoleCallback callback = nullptr;
  void* param = nullptr;
  if (!registered("wkeOnConsole", callback, param)) return;
  wkeStringImpl text{message};
  wkeStringImpl source{"http://page/script.js"};
  wkeStringImpl stack{"at page"};
  callback(g_view, param, static_cast<wkeConsoleLevel>(level), &text, &source, 7, &stack);
}

// The engine's own exports.
WKE_API void wkeInitializeEx(const wkeSettings* settings) { report("wkeInitializeEx", settings); }

// A null string yields a null pointer rather than text.
WKE_API const utf8* wkeGetString(const wkeString string) { return string != nullptr ? string->text.c_str() : nullptr; }

WKE_API void wkeSetWindowTitle(wkeWebView, const utf8* title) { report("wkeSetWindowTitle", title); }

// #name turns the export's own name into the key, e.g. wkeOnConsole registers under
// "wkeOnConsole", the same text fakeEngineFireConsole looks up.
#define FAKE_REGISTRATION(name, Callback) \
  WKE_API void name(wkeWebView view, Callback cb, void* param) { registerCallback(#name, view, reinterpret_cast<void*>(cb), param); }
FAKE_REGISTRATION(wkeOnDidCreateScriptContext, wkeDidCreateScriptContextCallback)
FAKE_REGISTRATION(wkeOnWindowClosing, wkeWindowClosingCallback)
FAKE_REGISTRATION(wkeOnWindowDestroy, wkeWindowDestroyCallback)
FAKE_REGISTRATION(wkeOnDocumentReady, wkeDocumentReadyCallback)
FAKE_REGISTRATION(wkeOnTitleChanged, wkeTitleChangedCallback)
FAKE_REGISTRATION(wkeOnCreateView, wkeCreateViewCallback)
FAKE_REGISTRATION(wkeOnLoadUrlBegin, wkeLoadUrlBeginCallback)
FAKE_REGISTRATION(wkeOnLoadUrlEnd, wkeLoadUrlEndCallback)
FAKE_REGISTRATION(wkeOnLoadingFinish, wkeLoadingFinishCallback)
FAKE_REGISTRATION(wkeOnDocumentReady2, wkeDocumentReady2Callback)
FAKE_REGISTRATION(wkeOnPaintUpdated, wkePaintUpdatedCallback)
FAKE_REGISTRATION(wkeOnNavigation, wkeNavigationCallback)
FAKE_REGISTRATION(wkeOnConsole, wkeConsoleCallback)
#undef FAKE_REGISTRATION

}  // extern "C"
