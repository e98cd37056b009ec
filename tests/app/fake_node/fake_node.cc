// A stand-in for node.so for the start-up tests: its web windows are plain
// windows of the window system, its pages run no script (every script value
// is undefined), and it reports what the program asked of it on standard
// error as "fake-node: ..." lines. A window's document is ready once the
// loop runs after its URL was loaded. Every other export is a stub.
#include <cstdio>
#include <map>
#include <memory>
#include <string>

#include "platform/window/window.h"
#include "webengine/include/wke.h"

namespace win = platform::window;

// Per-window state behind the opaque wkeWebView handle: an id, the window handle, and the closing,
// destroy and ready callbacks with their params. Each callback stays null until its wkeOn call
// sets it.
struct wkeWebViewImpl {
  int id = 0;
  win::HWND hwnd = 0;
  wkeWindowClosingCallback closing = nullptr;
  void* closing_param = nullptr;
  wkeWindowDestroyCallback destroyed = nullptr;
  void* destroyed_param = nullptr;
  wkeDocumentReadyCallback ready = nullptr;
  void* ready_param = nullptr;
};

namespace {

// A private message posted by wkeLoadURL; the window procedure answers it by calling the ready
// callback.
constexpr win::UINT kDocumentReady = win::WM_USER + 0x300;

// Owns every view by id; created on first use, and nothing here erases an entry, so the raw
// pointers handed out stay valid.
std::map<int, std::unique_ptr<wkeWebViewImpl>>& views() {
  static std::map<int, std::unique_ptr<wkeWebViewImpl>> all;
  return all;
}

}  // namespace

extern "C" {

WKE_API void wkeInitializeEx(const wkeSettings*) { std::fprintf(stderr, "fake-node: initialized\n"); }

WKE_API wkeWebView wkeCreateWebWindow(wkeWindowType type, wkeWindowHandle parent, int x, int y, int width,
                                      int height) {
  // Ids start at 1 and rise by one per window; the getters return 0 for a null view.
  static int next_id = 1;
  auto view = std::make_unique<wkeWebViewImpl>();
  wkeWebViewImpl* v = view.get();
  v->id = next_id++;
  win::CreateParams params;
  params.style = win::WS_POPUP;
  params.rect = win::RECT{x, y, x + width, y + height};
  params.parent = static_cast<win::HWND>(parent);
  v->hwnd = win::createWindowEx(
      [v](win::HWND hwnd, win::UINT msg, win::WPARAM w, win::LPARAM l) -> win::LRESULT {
        switch (msg) {
          case win::WM_CLOSE:
            std::fprintf(stderr, "fake-node: window %d asked to close\n", v->id);
            // With no closing callback, or one that returns true, the window is destroyed, which
            // runs the destroy callback; false keeps the window open.
            if (v->closing == nullptr || v->closing(v, v->closing_param)) win::destroyWindow(hwnd);
            return 0;
          case win::WM_DESTROY:
            if (v->destroyed != nullptr) v->destroyed(v, v->destroyed_param);
            return 0;
          case kDocumentReady:
            if (v->ready != nullptr) v->ready(v, v->ready_param);
            return 0;
          default:
            return win::defWindowProc(hwnd, msg, w, l);
        }
      },
      params);
  std::fprintf(stderr, "fake-node: window %d type %d at %d,%d size %dx%d\n", v->id, static_cast<int>(type), x, y,
               width, height);
  // The map takes ownership only after the window exists; the returned pointer is the handle
  // callers keep.
  views()[v->id] = std::move(view);
  return v;
}

// Null views give 0 for both the handle and the id.
WKE_API wkeWindowHandle wkeGetWindowHandle(wkeWebView view) { return view != nullptr ? view->hwnd : 0; }
WKE_API int wkeGetWebviewId(wkeWebView view) { return view != nullptr ? view->id : 0; }

WKE_API void wkeShowWindow(wkeWebView view, bool show) {
  win::showWindow(view->hwnd, show ? win::SW_SHOW : win::SW_HIDE);
  std::fprintf(stderr, "fake-node: window %d %s\n", view->id, show ? "shown" : "hidden");
}

WKE_API void wkeLoadURL(wkeWebView view, const utf8* url) {
  std::fprintf(stderr, "fake-node: window %d loads %s\n", view->id, url);
  // Posting instead of calling means the ready callback runs only when the loop next runs, after
  // wkeLoadURL has returned, so a callback registered after the load still fires.
  win::postMessage(view->hwnd, kDocumentReady, 0, 0);
}

WKE_API void wkeOnWindowClosing(wkeWebView view, wkeWindowClosingCallback cb, void* param) {
  view->closing = cb;
  view->closing_param = param;
}
WKE_API void wkeOnWindowDestroy(wkeWebView view, wkeWindowDestroyCallback cb, void* param) {
  view->destroyed = cb;
  view->destroyed_param = param;
}
WKE_API void wkeOnDocumentReady(wkeWebView view, wkeDocumentReadyCallback cb, void* param) {
  view->ready = cb;
  view->ready_param = param;
}

WKE_API jsValue wkeRunJS(wkeWebView view, const utf8* script) {
  std::fprintf(stderr, "fake-node: window %d runs %s\n", view != nullptr ? view->id : 0, script);
  // 0 stands for every script result, and the js functions below treat any value as undefined and
  // as false.
  return 0;
}
WKE_API jsType jsTypeOf(jsValue) { return JSTYPE_UNDEFINED; }
WKE_API bool jsIsUndefined(jsValue) { return true; }
WKE_API jsValue jsUndefined(void) { return 0; }
WKE_API bool jsToBoolean(jsExecState, jsValue) { return false; }

}  // extern "C"
