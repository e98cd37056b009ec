// The engine behind node.so's C interface: one WebKit web context, the views,
// the bridge connections to the web processes, the in-process proxy that
// serves the virtual host, and the program-side table of script values.
//
// Windows: each view is a window of the window system (created with the
// state of its type, hidden) shown through the GTK display, which
// initialize() starts after GTK. The engine's window procedure is the last
// of the chain: WM_CLOSE asks the closing callback and destroys the window,
// WM_DESTROY closes the view, input goes on to the page (passInput), the
// rest gets defWindowProc (icons, system commands, the caption drag).
//
// Threads: everything here belongs to the UI thread (the thread that called
// wkeInitializeEx); the C interface refuses calls from other threads before
// they reach the engine.
//
// Re-entrancy: program callbacks (natives, view events, the load-URL
// callback) run nested inside engine calls and may call back into the
// engine. Nothing a caller up the stack still uses is freed while any engine
// call or callback is active: closed views, dead connections, execution
// states and script values are dropped only when the UI thread is back in
// its main loop (the "loop point", a GLib source's prepare step at depth 0).
//
// Waiting: while the UI thread waits for a web process (a script, a value
// operation), it keeps serving the other web processes, the proxy (a page's
// synchronous request to the virtual host) and, after the first moments,
// its whole GLib main context: WebKit's own IPC (a page opening a window or
// showing an alert), our window system's messages, GTK. Every wait has the
// time-out VELOXA_ENGINE_TIMEOUT_MS (default 10000); a web process that
// stays silent past it, breaks the protocol or dies is ended (SIGKILL), its
// pending calls answer undefined, its handles read undefined, and its views
// reload once (a second end within a minute leaves them blank).
//
// Which view answers the virtual host: the proxy cannot tell which page
// asks, so the live view whose load-URL callback was set last answers (the
// program sets the same callback on every view).
//
// window.open: the web extension asks the program first (a notice over the
// bridge, while the opener still serves the program's requests); the view
// the create-view callback makes then gets its page from WebKit, related to
// the opener's. Other new-window navigations (a link with a target) ask the
// program once the loop is back and load the URL into an unrelated view.
#pragma once

#include <gtk/gtk.h>
#include <sys/types.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/window/window.h"
#include "webengine/bridge/endpoint.h"
#include "webengine/include/wke.h"
#include "webengine/node/values.h"

namespace proxy {
class ProxyServer;
}

struct wkeStringImpl {
  std::string utf8;
  std::wstring wide;  // filled on first wide read
};

struct wkeExecStateImpl {
  wkeWebView view = nullptr;
  std::uint64_t page = 0;
  std::vector<jsValue> args;
  // A native call from a frame that is not of the virtual host: the call
  // names no view (jsGetWebView gives none).
  bool foreign = false;
};

template <typename Fn>
struct CallbackSlot {
  Fn fn = nullptr;
  void* param = nullptr;
};

struct wkeWebViewImpl {
  int id = 0;
  int type = 0;
  platform::window::HWND hwnd = 0;
  WebKitWebView* web = nullptr;     // our reference; null until the page is made
  WebKitWebView* opener = nullptr;  // our reference: the page this view was made for
  // The display's GtkWindow of hwnd (owned by the display); null once closed.
  GtkWidget* toplevel = nullptr;
  std::uint64_t page = 0;
  bool closed = false;   // destroyed; the object stays until the loop point
  bool documentReady = false;
  std::string url;       // wkeGetURL's text
  wkeExecStateImpl globalExec;
  std::map<std::string, std::string> debugConfig;
  bool cspCheck = true;
  bool npapiPlugins = false;
  bool newWindows = true;
  // Web process ends: the first is answered with a reload, a second within
  // a minute leaves the view blank for good.
  std::optional<std::chrono::steady_clock::time_point> lastTermination;
  bool blanked = false;
  wkeWebView pendingPopup = nullptr;  // made for this view's window.open, not yet taken
  std::map<std::string, void*> userValues;  // wkeSetUserKeyValue

  CallbackSlot<wkeDidCreateScriptContextCallback> onScriptContext;
  CallbackSlot<wkeWindowClosingCallback> onClosing;
  CallbackSlot<wkeWindowDestroyCallback> onDestroy;
  CallbackSlot<wkeDocumentReadyCallback> onDocumentReady;
  CallbackSlot<wkeTitleChangedCallback> onTitleChanged;
  CallbackSlot<wkeCreateViewCallback> onCreateView;
  CallbackSlot<wkeLoadUrlBeginCallback> onLoadUrlBegin;
  CallbackSlot<wkeLoadUrlEndCallback> onLoadUrlEnd;
  CallbackSlot<wkeLoadingFinishCallback> onLoadingFinish;
  CallbackSlot<wkeDocumentReady2Callback> onDocumentReady2;
  CallbackSlot<wkePaintUpdatedCallback> onPaintUpdated;
  CallbackSlot<wkeNavigationCallback> onNavigation;
  CallbackSlot<wkeConsoleCallback> onConsole;
  std::uint64_t loadUrlOrder = 0;  // when the load-URL callback was set
};

namespace webnode {

struct Connection;

struct Binding {
  std::string name;
  wkeJsNativeFunction fn = nullptr;
  void* param = nullptr;
  unsigned argCount = 0;
};

class Engine {
 public:
  // The engine of this process, created by the first initialize() call.
  static Engine* instance();
  // Settings (wke.h) are read on the first call only.
  static bool initialize(const wkeSettings* settings);
  [[nodiscard]] static bool onUiThread();

  // --- views
  wkeWebView createView(int type, platform::window::HWND parent, int x, int y, int width, int height);
  // A live (not closed, not freed) view, or null.
  wkeWebView live(wkeWebView view) const;
  // A view that was created and not yet freed (closed ones included).
  [[nodiscard]] bool known(wkeWebView view) const;
  void loadUrl(wkeWebView view, const std::string& url);
  void show(wkeWebView view, bool visible);
  void setTitle(wkeWebView view, const std::string& title);
  void setDebugConfig(wkeWebView view, const std::string& key, const std::string& value);
  const char* debugConfig(wkeWebView view, const std::string& key);
  [[nodiscard]] bool viewIdAlive(int id) const;

  void setUserValue(wkeWebView view, const std::string& key, void* value);
  void* userValue(wkeWebView view, const std::string& key) const;

  // --- automation (wke.h): on only with settings that ask for it, and only
  // for the view marked under WKE_AUTOMATION_VIEW_KEY.
  [[nodiscard]] bool automated(wkeWebView view) const;

  // --- bindings
  void bind(const char* name, wkeJsNativeFunction fn, void* param, unsigned argCount);

  // --- scripts and values
  jsValue runScript(wkeWebView view, const std::string& body);
  jsType typeOf(jsValue v) const;
  const char* toText(wkeExecStateImpl* es, jsValue v);
  const wchar_t* toWide(wkeExecStateImpl* es, jsValue v);
  double toNumber(jsValue v) const;
  bool toBoolean(jsValue v) const;
  jsValue newString(std::string text) { return values_.addString(std::move(text)); }
  jsValue newObject(wkeExecStateImpl* es, bool array);
  jsValue get(wkeExecStateImpl* es, jsValue object, const std::string& prop);
  void set(wkeExecStateImpl* es, jsValue object, jsValue key, jsValue v);
  jsValue call(wkeExecStateImpl* es, jsValue func, jsValue thisObject, const jsValue* args, int argCount);
  wkeExecStateImpl* checkExec(wkeExecStateImpl* es) const;
  // The execution state of a native call, kept until the loop point.
  wkeExecStateImpl* newExecState(wkeWebView view, std::uint64_t page);
  std::uint64_t nextLoadUrlOrder() { return nextLoadUrlOrder_++; }

  // --- strings handed out until the loop point
  const char* keep(std::string text);
  const wchar_t* keepWide(const std::string& utf8);
  static std::string narrow(const wchar_t* text);

  // --- network
  void setNetData(wkeNetJob job, const void* buf, int len);

  // The loop point: drops what is no longer reachable. Public for the GLib
  // source; does nothing while an engine call or callback is active.
  void atLoopPoint();
  // Frames a connection read but has not handled (see Endpoint::buffered),
  // served from the same GLib source.
  [[nodiscard]] bool hasBufferedFrames() const;
  void serveBufferedFrames();

  // Marks an engine call or program callback on the stack.
  class Active {
   public:
    explicit Active(Engine& e) : e_(e) { ++e_.depth_; }
    ~Active() { --e_.depth_; }
    Active(const Active&) = delete;
    Active& operator=(const Active&) = delete;

   private:
    Engine& e_;
  };

 private:
  Engine() = default;
  bool start();

  // Connections.
  void acceptConnections();
  void serveConnection(const std::shared_ptr<Connection>& c);
  void connectionFailed(const std::shared_ptr<Connection>& c);
  void syncWatches();
  std::shared_ptr<Connection> ownerOf(std::uint64_t page);
  bridge::Reply onCall(Connection& c, const bridge::Frame& f);
  bridge::Reply evalIn(std::uint64_t page, bridge::Value target, std::vector<bridge::Value> args,
                       std::uint64_t* connection = nullptr);

  // Values across the bridge.
  bridge::Value toBridge(jsValue v, std::uint64_t page, std::uint64_t connection) const;
  jsValue fromBridge(const bridge::Value& v, std::uint64_t page, Connection& c);
  jsValue fromReply(const bridge::Reply& r, std::uint64_t page, std::uint64_t connection);
  const Entry* liveEntry(jsValue v) const;

  // Views.
  wkeWebView viewOfPage(std::uint64_t page) const;
  wkeWebView viewOfHwnd(platform::window::HWND hwnd) const;
  platform::window::LRESULT engineProc(platform::window::HWND hwnd, platform::window::UINT msg,
                                       platform::window::WPARAM wParam, platform::window::LPARAM lParam);
  void closeView(wkeWebView v);
  // Makes the view's WebKitWebView (related to `related` when given).
  void attachPage(wkeWebView v, WebKitWebView* related);
  void freeView(wkeWebView v);
  static void onTitle(WebKitWebView*, GParamSpec*, gpointer self);
  bool offerPopup(wkeWebView v, const std::string& url, const std::string& features);
  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction*, gpointer self);
  static void onTerminated(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
  static void onLoadChanged(WebKitWebView*, WebKitLoadEvent, gpointer self);
  static void onInitializeExtensions(WebKitWebContext*, gpointer self);
  bool loadVirtualUrl(const std::string& url, std::string& body);
  // The automated page's calls (defined in automation.cc).
  void automationEmit(const std::string& text);
  void takeSnapshot(wkeWebView v);
  void automationNotice(wkeAutomationNotice notice, const char* data, std::size_t length, int width, int height);
  void serveProxy();

  WebKitWebContext* context_ = nullptr;
  std::string socketDir_;
  std::string dataDir_;
  std::string socketPath_;
  std::string token_;
  bridge::UniqueFd listener_;
  std::unique_ptr<proxy::ProxyServer> proxy_;
  bridge::PageRegistry registry_;
  std::vector<std::shared_ptr<Connection>> connections_;
  std::vector<std::shared_ptr<Connection>> deadConnections_;
  std::uint64_t nextConnection_ = 1;

  std::vector<std::unique_ptr<wkeWebViewImpl>> views_;
  int nextViewId_ = 1;
  std::uint64_t nextLoadUrlOrder_ = 1;
  WebKitWebView* relatedTo_ = nullptr;  // set while a create-view callback runs

  std::vector<Binding> bindings_;
  ValueTable values_;
  std::deque<std::unique_ptr<wkeExecStateImpl>> execStates_;
  std::deque<std::string> kept_;
  std::deque<std::wstring> keptWide_;
  int depth_ = 0;
  GSource* loopSource_ = nullptr;
  bool inProxy_ = false;
  bool automation_ = false;
  wkeAutomationCallback automationCallback_ = nullptr;
  void* automationParam_ = nullptr;

};

}  // namespace webnode
