// The C interface of node.so (webengine/include/wke.h). Every function
// refuses calls from threads other than the UI thread with a zero value,
// before touching any engine state.
#include <string>

#include "webengine/include/wke.h"
#include "webengine/node/engine.h"

using webnode::Engine;
using webnode::Kind;

namespace {

// The undefined value's bits, computed once; functions that return a jsValue give it back as their
// zero value when they refuse a call.
const jsValue kUndefined = webnode::tagBits(Kind::kUndefined);

// Every entry point starts here: off the UI thread this yields null, and each caller turns that
// null into its zero value before any engine state is read.
Engine* ui() { return Engine::onUiThread() ? Engine::instance() : nullptr; }

// A null engine (wrong thread) gives null too, so callers test one pointer; the caller's handle is
// used only through what Engine::live returns for it.
wkeWebView liveView(Engine* e, wkeWebView v) { return e ? e->live(v) : nullptr; }

// One setter serves every plain callback registration: the member pointer picks the slot, and fn
// and param are stored together, so a null cb stores null. For example, wkeOnConsole(view, cb, p)
// sets v->onConsole to {cb, p}.
template <typename Slot, typename Fn>
void setSlot(wkeWebView view, Slot wkeWebViewImpl::*slot, Fn cb, void* param) {
  Engine* e = ui();
  wkeWebView v = liveView(e, view);
  // Wrong thread or a handle that live rejects: nothing is stored.
  if (!v) return;
  (v->*slot).fn = cb;
  (v->*slot).param = param;
}

}  // namespace

extern "C" {

WKE_API void wkeInitializeEx(const wkeSettings* settings) {
  // The first caller becomes the UI thread; later calls (any thread) do nothing.
  Engine::initialize(settings);
}

WKE_API void wkeJsBindFunction(const char* name, wkeJsNativeFunction fn, void* param, unsigned int argCount) {
  // The name, fn and argCount go to Engine::bind unchecked here; only the thread is tested.
  if (Engine* e = ui()) e->bind(name, fn, param, argCount);
}

WKE_API wkeWebView wkeCreateWebWindow(wkeWindowType type, wkeWindowHandle parent, int x, int y, int width,
                                      int height) {
  Engine* e = ui();
  // The window type is passed on as its int value; the result of createView is returned unchanged.
  return e ? e->createView(static_cast<int>(type), parent, x, y, width, height) : nullptr;
}

WKE_API wkeWindowHandle wkeGetWindowHandle(wkeWebView view) {
  wkeWebView v = liveView(ui(), view);
  // 0 when the view is not live or the call comes from another thread.
  return v ? v->hwnd : 0;
}

WKE_API int wkeGetWebviewId(wkeWebView view) {
  wkeWebView v = liveView(ui(), view);
  return v ? v->id : 0;
}

WKE_API bool wkeIsWebviewAlive(int id) {
  Engine* e = ui();
  // Short-circuits to false off the UI thread without asking the engine.
  return e && e->viewIdAlive(id);
}

WKE_API void wkeShowWindow(wkeWebView view, bool show) {
  // The raw handle is forwarded: unlike the getters, no liveView check is made here, so
  // Engine::show does its own lookup.
  if (Engine* e = ui()) e->show(view, show);
}

WKE_API void wkeSetWindowTitle(wkeWebView view, const utf8* title) {
  // A null title is set as the empty string.
  if (Engine* e = ui()) e->setTitle(view, title ? title : "");
}

WKE_API void wkeSetWindowTitleW(wkeWebView view, const wchar_t* title) {
  // The wide title goes through Engine::narrow to UTF-8; a null pointer is not tested here.
  if (Engine* e = ui()) e->setTitle(view, Engine::narrow(title));
}

WKE_API void wkeLoadURL(wkeWebView view, const utf8* url) {
  // A null URL is ignored; the view handle is checked inside loadUrl.
  if (Engine* e = ui(); e && url) e->loadUrl(view, url);
}

WKE_API const utf8* wkeGetURL(wkeWebView view) {
  wkeWebView v = liveView(ui(), view);
  if (!v) return nullptr;
  // Without a web widget or before any page, the URI is null and the answer becomes "".
  const char* uri = v->web ? webkit_web_view_get_uri(v->web) : nullptr;
  // Copying into the view's own url field keeps the returned pointer valid after this call, until
  // the next wkeGetURL for the same view overwrites it.
  v->url = uri ? uri : "";
  return v->url.c_str();
}

WKE_API bool wkeIsDocumentReady(wkeWebView view) {
  wkeWebView v = liveView(ui(), view);
  return v && v->documentReady;
}

WKE_API void wkeSetCspCheckEnable(wkeWebView view, bool enable) {
  // These three setters only record a flag on the view object; nothing here applies it to the
  // engine.
  if (wkeWebView v = liveView(ui(), view)) v->cspCheck = enable;
}

WKE_API void wkeSetNpapiPluginsEnabled(wkeWebView view, bool enable) {
  if (wkeWebView v = liveView(ui(), view)) v->npapiPlugins = enable;
}

WKE_API void wkeSetNavigationToNewWindowEnable(wkeWebView view, bool enable) {
  if (wkeWebView v = liveView(ui(), view)) v->newWindows = enable;
}

WKE_API void wkeSetDebugConfig(wkeWebView view, const char* key, const char* value) {
  // A null key is ignored; a null value is recorded as "".
  if (Engine* e = ui(); e && key) e->setDebugConfig(view, key, value ? value : "");
}

WKE_API const char* wkeGetDebugConfig(wkeWebView view, const char* key) {
  Engine* e = ui();
  // A null key or a foreign thread gives null without a lookup.
  return e && key ? e->debugConfig(view, key) : nullptr;
}

WKE_API void wkeSetUserKeyValue(wkeWebView view, const char* key, void* value) {
  // value is forwarded even when null, which the header defines as removal.
  if (Engine* e = ui(); e && key) e->setUserValue(view, key, value);
}

WKE_API void* wkeGetUserKeyValue(wkeWebView view, const char* key) {
  Engine* e = ui();
  return e && key ? e->userValue(view, key) : nullptr;
}

WKE_API jsValue wkeRunJS(wkeWebView view, const utf8* script) {
  Engine* e = ui();
  // A null script gives undefined without running anything.
  return e && script ? e->runScript(view, script) : kUndefined;
}

WKE_API jsValue wkeRunJSW(wkeWebView view, const wchar_t* script) {
  Engine* e = ui();
  // The script is narrowed to UTF-8 and then takes the same path as wkeRunJS.
  return e && script ? e->runScript(view, Engine::narrow(script)) : kUndefined;
}

WKE_API jsExecState wkeGlobalExec(wkeWebView view) {
  wkeWebView v = liveView(ui(), view);
  // The state is a member of the view object itself, so the pointer refers to that view's storage.
  return v ? &v->globalExec : nullptr;
}

WKE_API const utf8* wkeGetString(const wkeString string) {
  if (!ui() || !string) return nullptr;
  // Returns the string's own UTF-8 buffer; no copy is made.
  return string->utf8.c_str();
}

WKE_API const wchar_t* wkeGetStringW(const wkeString string) {
  Engine* e = ui();
  if (!e || !string) return nullptr;
  // keepWide converts the text and keeps the wide copy inside the engine, so the returned pointer
  // outlives this call.
  return e->keepWide(string->utf8);
}

WKE_API void wkeNetSetData(wkeNetJob job, void* buf, int len) {
  // Job, buffer and length go to the engine unchecked.
  if (Engine* e = ui()) e->setNetData(job, buf, len);
}

WKE_API void wkeOnDidCreateScriptContext(wkeWebView view, wkeDidCreateScriptContextCallback cb, void* param) {
  setSlot(view, &wkeWebViewImpl::onScriptContext, cb, param);
}
WKE_API void wkeOnWindowClosing(wkeWebView view, wkeWindowClosingCallback cb, void* param) {
  setSlot(view, &wkeWebViewImpl::onClosing, cb, param);
}
WKE_API void wkeOnWindowDestroy(wkeWebView view, wkeWindowDestroyCallback cb, void* param) {
  setSlot(view, &wkeWebViewImpl::onDestroy, cb, param);
}
WKE_API void wkeOnDocumentReady(wkeWebView view, wkeDocumentReadyCallback cb, void* param) {
  setSlot(view, &wkeWebViewImpl::onDocumentReady, cb, param);
}
WKE_API void wkeOnTitleChanged(wkeWebView view, wkeTitleChangedCallback cb, void* param) {
  setSlot(view, &wkeWebViewImpl::onTitleChanged, cb, param);
}
WKE_API void wkeOnCreateView(wkeWebView view, wkeCreateViewCallback cb, void* param) {
  setSlot(view, &wkeWebViewImpl::onCreateView, cb, param);
}
// Written out instead of using setSlot because each registration, even one with a null cb, also
// stamps the view with the engine's next load-URL order number, taken after the slot is set.
WKE_API void wkeOnLoadUrlBegin(wkeWebView view, wkeLoadUrlBeginCallback cb, void* param) {
  Engine* e = ui();
  wkeWebView v = liveView(e, view);
  if (!v) return;
  v->onLoadUrlBegin = {cb, param};
  v->loadUrlOrder = e->nextLoadUrlOrder();
}
WKE_API void wkeOnLoadUrlEnd(wkeWebView view, wkeLoadUrlEndCallback cb, void* param) {
  setSlot(view, &wkeWebViewImpl::onLoadUrlEnd, cb, param);
}
WKE_API void wkeOnLoadingFinish(wkeWebView view, wkeLoadingFinishCallback cb, void* param) {
  setSlot(view, &wkeWebViewImpl::onLoadingFinish, cb, param);
}
WKE_API void wkeOnDocumentReady2(wkeWebView view, wkeDocumentReady2Callback cb, void* param) {
  setSlot(view, &wkeWebViewImpl::onDocumentReady2, cb, param);
}
WKE_API void wkeOnPaintUpdated(wkeWebView view, wkePaintUpdatedCallback cb, void* param) {
  setSlot(view, &wkeWebViewImpl::onPaintUpdated, cb, param);
}
WKE_API void wkeOnNavigation(wkeWebView view, wkeNavigationCallback cb, void* param) {
  setSlot(view, &wkeWebViewImpl::onNavigation, cb, param);
}
WKE_API void wkeOnConsole(wkeWebView view, wkeConsoleCallback cb, void* param) {
  setSlot(view, &wkeWebViewImpl::onConsole, cb, param);
}

WKE_API int jsArgCount(jsExecState es) {
  Engine* e = ui();
  // An execution state that checkExec rejects counts as having no arguments.
  return e && e->checkExec(es) ? static_cast<int>(es->args.size()) : 0;
}

WKE_API jsValue jsArg(jsExecState es, int index) {
  Engine* e = ui();
  // A negative index or one past the end gives undefined: with two arguments, index 2 returns
  // undefined and never reads the vector.
  if (!e || !e->checkExec(es) || index < 0 || static_cast<std::size_t>(index) >= es->args.size()) {
    return kUndefined;
  }
  return es->args[static_cast<std::size_t>(index)];
}

WKE_API jsType jsArgType(jsExecState es, int index) {
  Engine* e = ui();
  // Off the UI thread JSTYPE_NUMBER, the enum's zero value; an out-of-range index reports the type
  // of undefined.
  return e ? e->typeOf(jsArg(es, index)) : JSTYPE_NUMBER;
}

WKE_API jsType jsTypeOf(jsValue v) {
  Engine* e = ui();
  return e ? e->typeOf(v) : JSTYPE_NUMBER;
}

WKE_API bool jsIsUndefined(jsValue v) {
  Engine* e = ui();
  return e && e->typeOf(v) == JSTYPE_UNDEFINED;
}

WKE_API int jsToInt(jsExecState, jsValue v) {
  Engine* e = ui();
  // The execution state is unused; the value is converted to a number and then narrowed with
  // webnode::toInt32.
  return e ? webnode::toInt32(e->toNumber(v)) : 0;
}

WKE_API double jsToDouble(jsExecState, jsValue v) {
  Engine* e = ui();
  return e ? e->toNumber(v) : 0;
}

WKE_API bool jsToBoolean(jsExecState, jsValue v) {
  Engine* e = ui();
  return e && e->toBoolean(v);
}

WKE_API const utf8* jsToString(jsExecState es, jsValue v) {
  Engine* e = ui();
  // es is passed on because turning a value into text can run script (String(v)).
  return e ? e->toText(es, v) : nullptr;
}

// The temporary forms share the plain forms' result and lifetime.
WKE_API const utf8* jsToTempString(jsExecState es, jsValue v) { return jsToString(es, v); }

WKE_API const wchar_t* jsToStringW(jsExecState es, jsValue v) {
  Engine* e = ui();
  return e ? e->toWide(es, v) : nullptr;
}

WKE_API const wchar_t* jsToTempStringW(jsExecState es, jsValue v) { return jsToStringW(es, v); }

// Numbers are encoded by numberBits; jsUndefined alone skips the thread check, since undefined is
// itself the zero value.
WKE_API jsValue jsInt(int n) { return ui() ? webnode::numberBits(n) : kUndefined; }
WKE_API jsValue jsDouble(double d) { return ui() ? webnode::numberBits(d) : kUndefined; }
WKE_API jsValue jsBoolean(bool b) { return ui() ? webnode::tagBits(b ? Kind::kTrue : Kind::kFalse) : kUndefined; }
WKE_API jsValue jsUndefined(void) { return kUndefined; }
WKE_API jsValue jsNull(void) { return ui() ? webnode::tagBits(Kind::kNull) : kUndefined; }

WKE_API jsValue jsString(jsExecState, const utf8* text) {
  Engine* e = ui();
  // A null text gives undefined rather than an empty string.
  return e && text ? e->newString(text) : kUndefined;
}

WKE_API jsValue jsStringW(jsExecState, const wchar_t* text) {
  Engine* e = ui();
  return e && text ? e->newString(Engine::narrow(text)) : kUndefined;
}

WKE_API jsValue jsEmptyObject(jsExecState es) {
  Engine* e = ui();
  // The flag chooses the kind: false makes an object, jsEmptyArray passes true for an array.
  return e ? e->newObject(es, false) : kUndefined;
}

WKE_API jsValue jsEmptyArray(jsExecState es) {
  Engine* e = ui();
  return e ? e->newObject(es, true) : kUndefined;
}

WKE_API jsValue jsGet(jsExecState es, jsValue object, const char* prop) {
  Engine* e = ui();
  return e && prop ? e->get(es, object, prop) : kUndefined;
}

WKE_API void jsSet(jsExecState es, jsValue object, const char* prop, jsValue v) {
  Engine* e = ui();
  // The property name is first made a script string, so set takes every key as a value; jsSetAt
  // passes a number key instead.
  if (e && prop) e->set(es, object, e->newString(prop), v);
}

WKE_API void jsSetAt(jsExecState es, jsValue object, int index, jsValue v) {
  if (Engine* e = ui()) e->set(es, object, webnode::numberBits(index), v);
}

WKE_API wkeWebView jsGetWebView(jsExecState es) {
  Engine* e = ui();
  // Null for an invalid state or one marked foreign, so the program never receives a view for a
  // call from another origin.
  return e && e->checkExec(es) && !es->foreign ? es->view : nullptr;
}

WKE_API jsValue jsCall(jsExecState es, jsValue func, jsValue thisObject, jsValue* args, int argCount) {
  Engine* e = ui();
  // args and argCount go to Engine::call unchecked.
  return e ? e->call(es, func, thisObject, args, argCount) : kUndefined;
}

}  // extern "C"
