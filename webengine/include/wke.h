// The C interface of node.so, our engine library (WebKitGTK backend).
//
// The program loads node.so at run time (dlopen) and resolves these names
// with dlsym; it never links against it. Only the calls declared here are
// implemented; every other exported name (wke_exports.inc) answers a zero
// value of its kind.
//
// Threads: every function must be called on the UI thread, the thread that
// called wkeInitializeEx; every callback runs there. A call from any other
// thread does nothing and returns a zero value (0, false, null, undefined).
//
// Text: narrow strings are UTF-8. The wide forms take and give wchar_t
// text (UTF-32 on Linux); our own code uses the narrow forms only.
//
// Lifetimes: a `const char*` returned by the library stays valid until the
// UI thread is back in its message loop (or until the next call of the same
// function for the same object, whichever comes first); copy it at once.
// Script values and execution states are valid at least until the UI
// thread is back in its message loop.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#define WKE_API __attribute__((visibility("default")))

typedef char utf8;

// Opaque objects of the library.
typedef struct wkeWebViewImpl* wkeWebView;    // one per web window; 0 = none
typedef struct wkeExecStateImpl* jsExecState; // a page's script context
typedef struct wkeStringImpl* wkeString;      // engine-owned text
typedef void* wkeNetJob;                      // one URL request of a page
typedef void* wkeWebFrameHandle;

// The window system's window handle (platform/window HWND).
typedef uintptr_t wkeWindowHandle;

// A script value: a number is its IEEE double's bits (NaN always as
// 0x7FF8000000000000); undefined, null, true, false, strings, objects and
// functions are other bit patterns that no number has. Compare kinds with
// jsTypeOf, never by the bits.
typedef int64_t jsValue;

typedef enum {
  JSTYPE_NUMBER = 0,
  JSTYPE_STRING = 1,
  JSTYPE_BOOLEAN = 2,
  JSTYPE_OBJECT = 3,
  JSTYPE_FUNCTION = 4,
  JSTYPE_UNDEFINED = 5,
  JSTYPE_ARRAY = 6,
  JSTYPE_NULL = 7,
} jsType;

typedef enum {
  WKE_WINDOW_TYPE_POPUP = 0,        // a normal top-level window
  WKE_WINDOW_TYPE_TRANSPARENT = 1,  // layered: menus and shaped windows
  WKE_WINDOW_TYPE_CONTROL = 2,      // a child window
} wkeWindowType;

typedef enum {
  WKE_NAVIGATION_TYPE_LINKCLICK = 0,
  WKE_NAVIGATION_TYPE_FORMSUBMITTE = 1,
  WKE_NAVIGATION_TYPE_BACKFORWARD = 2,
  WKE_NAVIGATION_TYPE_RELOAD = 3,
  WKE_NAVIGATION_TYPE_FORMRESUBMITT = 4,
  WKE_NAVIGATION_TYPE_OTHER = 5,
} wkeNavigationType;

// Console levels as the console callback reports them.
typedef enum {
  wkeLevelLog = 1,
  wkeLevelWarning = 2,
  wkeLevelError = 3,  // also uncaught exceptions
  wkeLevelDebug = 4,
  wkeLevelInfo = 5,
  wkeLevelRevokedError = 6,
} wkeConsoleLevel;

typedef enum {
  WKE_LOADING_SUCCEEDED = 0,
  WKE_LOADING_FAILED = 1,
  WKE_LOADING_CANCELED = 2,
} wkeLoadingResult;

typedef struct {
  int x, y, width, height;
  bool menuBarVisible, statusBarVisible, toolBarVisible, locationBarVisible, scrollbarsVisible;
  bool resizable, fullscreen;
} wkeWindowFeatures;

// A native function bound with wkeJsBindFunction: runs on the UI thread
// while the page waits; es names the calling page and its arguments.
typedef jsValue (*wkeJsNativeFunction)(jsExecState es, void* param);

typedef void (*wkeDidCreateScriptContextCallback)(wkeWebView view, void* param, wkeWebFrameHandle frame,
                                                  void* context, int extensionGroup, int worldId);
typedef bool (*wkeWindowClosingCallback)(wkeWebView view, void* param);
typedef void (*wkeWindowDestroyCallback)(wkeWebView view, void* param);
typedef void (*wkeDocumentReadyCallback)(wkeWebView view, void* param);
typedef void (*wkeTitleChangedCallback)(wkeWebView view, void* param, const wkeString title);
typedef wkeWebView (*wkeCreateViewCallback)(wkeWebView view, void* param, wkeNavigationType navigationType,
                                            const wkeString url, const wkeWindowFeatures* features);
// True: the request is handled (wkeNetSetData gave its body, or it stays
// empty); false: declined.
typedef bool (*wkeLoadUrlBeginCallback)(wkeWebView view, void* param, const utf8* url, wkeNetJob job);
typedef void (*wkeLoadUrlEndCallback)(wkeWebView view, void* param, const utf8* url, wkeNetJob job, void* buf,
                                      int len);
typedef void (*wkeLoadingFinishCallback)(wkeWebView view, void* param, const wkeString url,
                                         wkeLoadingResult result, const wkeString failedReason);
typedef void (*wkeDocumentReady2Callback)(wkeWebView view, void* param, wkeWebFrameHandle frame);
typedef void (*wkePaintUpdatedCallback)(wkeWebView view, void* param, const void* hdc, int x, int y, int cx,
                                        int cy);
typedef bool (*wkeNavigationCallback)(wkeWebView view, void* param, wkeNavigationType navigationType,
                                      wkeString url);
typedef void (*wkeConsoleCallback)(wkeWebView view, void* param, wkeConsoleLevel level, const wkeString message,
                                   const wkeString sourceName, unsigned sourceLine, const wkeString stackTrace);

// --- automation -----------------------------------------------------------
// A program that drives its main page from outside (a test harness) turns
// automation on here, and only here: with settings given to wkeInitializeEx.
// It then marks the one view to automate with wkeSetUserKeyValue under
// WKE_AUTOMATION_VIEW_KEY (a non-null value) before the view loads its
// first page. That view's main frame, while it shows a page of the virtual
// host, gets a frozen global `automation` object, defined before any of the
// page's scripts run:
//   automation.emit(text)   hands String(text) to the callback (EVENT)
//   automation.snapshot()   starts a picture of the view as rendered; the
//                           callback gets SNAPSHOT_STARTED at once and then
//                           exactly one SNAPSHOT (PNG bytes, width, height)
//                           or SNAPSHOT_FAILED (a message), later
// No other view, frame, page or setting can make the object appear. Both
// calls return undefined at once.

// Texts longer than this many bytes never cross whole: an event text is cut
// to WKE_AUTOMATION_TEXT_CAP + 1 bytes, so the receiver sees it was longer.
#define WKE_AUTOMATION_TEXT_CAP 1048576u
#define WKE_AUTOMATION_VIEW_KEY "veloxa.automation.view"

typedef enum {
  WKE_AUTOMATION_EVENT = 1,             // data: the text (UTF-8)
  WKE_AUTOMATION_SNAPSHOT_STARTED = 2,  // no data
  WKE_AUTOMATION_SNAPSHOT = 3,          // data: PNG bytes; width, height in pixels
  WKE_AUTOMATION_SNAPSHOT_FAILED = 4,   // data: why (UTF-8)
} wkeAutomationNotice;

// Runs on the UI thread; data is valid for the call only.
typedef void (*wkeAutomationCallback)(void* param, wkeAutomationNotice notice, const char* data, size_t length,
                                      int width, int height);

struct wkeSettingsImpl {
  size_t size;  // sizeof(wkeSettings)
  bool automation;
  wkeAutomationCallback automationCallback;
  void* automationParam;
};
typedef struct wkeSettingsImpl wkeSettings;

// --- start ----------------------------------------------------------------
// Initialises GTK and the engine on the calling thread, which becomes the UI
// thread. settings: null, or automation as above (copied; the callback must
// stay callable for the life of the process). Calling it again does nothing.
WKE_API void wkeInitializeEx(const wkeSettings* settings);

// --- binding --------------------------------------------------------------
// The name becomes a global function in every page of the virtual host
// (frames of other origins do not see it); calling it runs fn with the
// page's execution state. argCount is the function's declared length.
WKE_API void wkeJsBindFunction(const char* name, wkeJsNativeFunction fn, void* param, unsigned int argCount);

// --- windows --------------------------------------------------------------
// A hidden web window of the given type; parent 0 for none. 0 on failure.
WKE_API wkeWebView wkeCreateWebWindow(wkeWindowType type, wkeWindowHandle parent, int x, int y, int width,
                                      int height);
WKE_API wkeWindowHandle wkeGetWindowHandle(wkeWebView view);
// Positive, unique among live views; 0 for no view.
WKE_API int wkeGetWebviewId(wkeWebView view);
// Whether a view with this id exists and has not been destroyed.
WKE_API bool wkeIsWebviewAlive(int id);
WKE_API void wkeShowWindow(wkeWebView view, bool show);
WKE_API void wkeSetWindowTitle(wkeWebView view, const utf8* title);
WKE_API void wkeSetWindowTitleW(wkeWebView view, const wchar_t* title);

// --- loading --------------------------------------------------------------
WKE_API void wkeLoadURL(wkeWebView view, const utf8* url);
WKE_API const utf8* wkeGetURL(wkeWebView view);
// True once the main frame's DOMContentLoaded has fired for the current page.
WKE_API bool wkeIsDocumentReady(wkeWebView view);

// --- settings -------------------------------------------------------------
WKE_API void wkeSetCspCheckEnable(wkeWebView view, bool enable);
WKE_API void wkeSetNpapiPluginsEnabled(wkeWebView view, bool enable);
WKE_API void wkeSetNavigationToNewWindowEnable(wkeWebView view, bool enable);
// Opens the engine's inspector for the view; developer extras stay on for
// it from then on. The key and value are recorded.
WKE_API void wkeSetDebugConfig(wkeWebView view, const char* key, const char* value);
// A recorded debug setting of the view, or null. Also answers questions
// about the engine itself, for diagnostics and tests:
//   view given:  "developer-extras" ("1"/"0"), "web-process-pid" (the pid
//                of the web process serving the page), "handles" (entries
//                the web process keeps for the page's script values)
//   view null:   "values" (script values the library holds), "views"
//                (view objects, closed ones not yet freed included),
//                "connections" (web processes connected), "engine-socket"
//                (the bridge socket's path)
WKE_API const char* wkeGetDebugConfig(wkeWebView view, const char* key);

// A value kept for the view under a key (copied); null removes it. The
// engine reads WKE_AUTOMATION_VIEW_KEY itself (see automation above).
WKE_API void wkeSetUserKeyValue(wkeWebView view, const char* key, void* value);
WKE_API void* wkeGetUserKeyValue(wkeWebView view, const char* key);

// --- scripts --------------------------------------------------------------
// Runs the script as a function body in the view's main frame and returns
// its return value; undefined when it throws or does not compile.
WKE_API jsValue wkeRunJS(wkeWebView view, const utf8* script);
WKE_API jsValue wkeRunJSW(wkeWebView view, const wchar_t* script);
WKE_API jsExecState wkeGlobalExec(wkeWebView view);

// --- strings --------------------------------------------------------------
WKE_API const utf8* wkeGetString(const wkeString string);
WKE_API const wchar_t* wkeGetStringW(const wkeString string);

// --- network --------------------------------------------------------------
// Inside the load-URL-begin callback: the job's response body.
WKE_API void wkeNetSetData(wkeNetJob job, void* buf, int len);

// --- events (callback invoked on the UI thread for that view) -------------
WKE_API void wkeOnDidCreateScriptContext(wkeWebView view, wkeDidCreateScriptContextCallback cb, void* param);
WKE_API void wkeOnWindowClosing(wkeWebView view, wkeWindowClosingCallback cb, void* param);
WKE_API void wkeOnWindowDestroy(wkeWebView view, wkeWindowDestroyCallback cb, void* param);
WKE_API void wkeOnDocumentReady(wkeWebView view, wkeDocumentReadyCallback cb, void* param);
WKE_API void wkeOnTitleChanged(wkeWebView view, wkeTitleChangedCallback cb, void* param);
WKE_API void wkeOnCreateView(wkeWebView view, wkeCreateViewCallback cb, void* param);
WKE_API void wkeOnLoadUrlBegin(wkeWebView view, wkeLoadUrlBeginCallback cb, void* param);
WKE_API void wkeOnLoadUrlEnd(wkeWebView view, wkeLoadUrlEndCallback cb, void* param);
WKE_API void wkeOnLoadingFinish(wkeWebView view, wkeLoadingFinishCallback cb, void* param);
WKE_API void wkeOnDocumentReady2(wkeWebView view, wkeDocumentReady2Callback cb, void* param);
WKE_API void wkeOnPaintUpdated(wkeWebView view, wkePaintUpdatedCallback cb, void* param);
WKE_API void wkeOnNavigation(wkeWebView view, wkeNavigationCallback cb, void* param);
WKE_API void wkeOnConsole(wkeWebView view, wkeConsoleCallback cb, void* param);

// --- arguments of a native call -------------------------------------------
WKE_API int jsArgCount(jsExecState es);
WKE_API jsType jsArgType(jsExecState es, int index);
WKE_API jsValue jsArg(jsExecState es, int index);

// --- values ---------------------------------------------------------------
WKE_API jsType jsTypeOf(jsValue v);
WKE_API bool jsIsUndefined(jsValue v);
WKE_API int jsToInt(jsExecState es, jsValue v);
WKE_API double jsToDouble(jsExecState es, jsValue v);
WKE_API bool jsToBoolean(jsExecState es, jsValue v);
// The value as text (String(v)); "" when that throws or v is a Symbol.
WKE_API const utf8* jsToString(jsExecState es, jsValue v);
WKE_API const utf8* jsToTempString(jsExecState es, jsValue v);
WKE_API const wchar_t* jsToStringW(jsExecState es, jsValue v);
WKE_API const wchar_t* jsToTempStringW(jsExecState es, jsValue v);
WKE_API jsValue jsInt(int n);
WKE_API jsValue jsDouble(double d);
WKE_API jsValue jsBoolean(bool b);
WKE_API jsValue jsUndefined(void);
WKE_API jsValue jsNull(void);
WKE_API jsValue jsString(jsExecState es, const utf8* text);
WKE_API jsValue jsStringW(jsExecState es, const wchar_t* text);
WKE_API jsValue jsEmptyObject(jsExecState es);
WKE_API jsValue jsEmptyArray(jsExecState es);
WKE_API jsValue jsGet(jsExecState es, jsValue object, const char* prop);
WKE_API void jsSet(jsExecState es, jsValue object, const char* prop, jsValue v);
WKE_API void jsSetAt(jsExecState es, jsValue object, int index, jsValue v);
// The view of the page the call came from; null when the native's frame
// is not of the virtual host (the program must not act for such a call).
WKE_API wkeWebView jsGetWebView(jsExecState es);
// Calls func with thisObject and args[0..argCount); undefined when it
// throws or func is not a function of that page.
WKE_API jsValue jsCall(jsExecState es, jsValue func, jsValue thisObject, jsValue* args, int argCount);

#ifdef __cplusplus
}  // extern "C"
#endif
