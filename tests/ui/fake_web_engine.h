// A fake engine for the UI host's tests: an EngineApi table of plain C
// functions over a table of fake views. Each view is a real window of the
// window system whose procedure behaves like the engine's (WM_CLOSE asks the
// closing callback and destroys the window when allowed, WM_DESTROY reports
// the destroyed callback, input messages are recorded). A page is a global
// object of fake script values: objects with properties, functions the test
// writes in C++, numbers, strings, booleans. wkeRunJS answers
// "return globalThis;", the zWindowCloseing test, the scripts that fetch a
// hook, and the scripts the test gave an answer for; every script text is
// recorded.
//
// One engine per process, reset by the fixture; UI thread only (the test's).
#pragma once

#include <cmath>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/window/window.h"
#include "ui/engine_api.h"

// The fake's own definitions of the engine's opaque types.
struct wkeWebViewImpl {
  int id = 0;
  platform::window::HWND hwnd = 0;
  wkeWindowType type = WKE_WINDOW_TYPE_POPUP;
  jsValue global = 0;
  std::vector<std::string> scripts;        // every script run in the page
  std::vector<std::string> registrations;  // wkeOn* names in call order
  std::vector<platform::window::UINT> input;  // input messages that reached the engine
  std::vector<std::pair<std::string, std::string>> debug_config;
  std::map<std::string, jsValue> answers;  // what a script returns, set by the test
  std::string url;
  bool shown = false;
  bool csp = false;
  bool npapi = false;
  wkeWindowClosingCallback closing = nullptr;
  void* closing_param = nullptr;
  wkeWindowDestroyCallback destroyed = nullptr;
  void* destroyed_param = nullptr;
  wkeDocumentReadyCallback ready = nullptr;
  void* ready_param = nullptr;
};
struct wkeExecStateImpl {
  wkeWebViewImpl* view = nullptr;
  std::vector<jsValue> args;  // a native call's arguments
  bool foreign = false;       // a native call from a frame outside the virtual host
};

namespace fake_engine {

namespace win = platform::window;

using Function = std::function<jsValue(const std::vector<jsValue>& args)>;

struct Value {
  jsType type = JSTYPE_UNDEFINED;
  double number = 0;
  bool boolean = false;
  std::string text;
  std::map<std::string, jsValue> properties;
  Function call;
  bool throws = false;  // a function that throws when called
};

struct Binding {
  std::string name;
  wkeJsNativeFunction fn = nullptr;
  void* param = nullptr;
  unsigned count = 0;
};

struct Engine {
  std::vector<Binding> bindings;  // wkeJsBindFunction calls in order
  std::vector<Value> values;  // jsValue = index + 1
  std::vector<std::unique_ptr<wkeWebViewImpl>> views;
  std::vector<std::unique_ptr<wkeExecStateImpl>> states;
  int next_id = 1;
  bool fail_create = false;
  std::vector<std::string> net_data;  // bodies given with wkeNetSetData
};

inline Engine& engine() {
  static Engine e;
  return e;
}

inline jsValue make(Value v) {
  engine().values.push_back(std::move(v));
  return static_cast<jsValue>(engine().values.size());
}
inline Value& at(jsValue v) {
  static Value undefined;
  undefined = Value{};
  auto& values = engine().values;
  return v >= 1 && static_cast<std::size_t>(v) <= values.size() ? values[static_cast<std::size_t>(v - 1)] : undefined;
}

// --- the C functions -------------------------------------------------------

inline jsValue valueOf(jsType type, const std::function<void(Value&)>& fill = nullptr) {
  Value v;
  v.type = type;
  if (fill) fill(v);
  return make(std::move(v));
}
inline jsValue undefinedValue() { return valueOf(JSTYPE_UNDEFINED); }
inline jsValue boolValue(bool b) { return valueOf(JSTYPE_BOOLEAN, [b](Value& v) { v.boolean = b; }); }
inline jsValue numberValue(double d) { return valueOf(JSTYPE_NUMBER, [d](Value& v) { v.number = d; }); }
inline jsValue objectValue() { return valueOf(JSTYPE_OBJECT); }
inline jsValue stringValue(std::string text) {
  return valueOf(JSTYPE_STRING, [&](Value& v) { v.text = std::move(text); });
}
inline jsValue functionValue(Function f, bool throws = false) {
  return valueOf(JSTYPE_FUNCTION, [&](Value& v) {
    v.call = std::move(f);
    v.throws = throws;
  });
}

inline jsType typeOf(jsValue v) { return at(v).type; }
inline bool isUndefined(jsValue v) { return at(v).type == JSTYPE_UNDEFINED; }
inline bool toBoolean(jsExecState, jsValue v) {
  const Value& value = at(v);
  switch (value.type) {
    case JSTYPE_BOOLEAN: return value.boolean;
    case JSTYPE_NUMBER: return value.number != 0 && !std::isnan(value.number);
    case JSTYPE_STRING: return !value.text.empty();
    case JSTYPE_UNDEFINED:
    case JSTYPE_NULL: return false;
    default: return true;
  }
}
inline jsValue jsUndefinedFn() { return undefinedValue(); }
inline jsValue jsBooleanFn(bool b) { return boolValue(b); }
inline jsValue get(jsExecState, jsValue object, const char* name) {
  const Value& holder = at(object);
  const auto found = holder.properties.find(name);
  return found == holder.properties.end() ? undefinedValue() : found->second;
}
inline jsValue call(jsExecState, jsValue function, jsValue, jsValue* args, int count) {
  Value copy = at(function);
  if (copy.type != JSTYPE_FUNCTION || copy.throws) return undefinedValue();
  return copy.call(std::vector<jsValue>(args, args + count));
}

inline jsExecState globalExec(wkeWebView view) {
  engine().states.push_back(std::make_unique<wkeExecStateImpl>(wkeExecStateImpl{view, {}, false}));
  return engine().states.back().get();
}

inline int toInt(jsExecState, jsValue v) {
  const Value& value = at(v);
  return value.type == JSTYPE_NUMBER && std::isfinite(value.number) ? static_cast<int>(value.number) : 0;
}

// The hook name of a script that fetches one
// ("try{if(typeof NAME === 'function'){return NAME;}}catch(e){return 0}").
inline std::optional<std::string> fetchedHook(const std::string& text) {
  const std::string head = "try{if(typeof ";
  const auto typed = text.find(" === 'function'){return ");
  if (!text.starts_with(head) || typed == std::string::npos) return std::nullopt;
  const std::string name = text.substr(head.size(), typed - head.size());
  if (text != head + name + " === 'function'){return " + name + ";}}catch(e){return 0}") return std::nullopt;
  return name;
}

inline jsValue runJS(wkeWebView view, const utf8* script) {
  view->scripts.emplace_back(script);
  const std::string text(script);
  if (text == "return globalThis;") return view->global;
  if (const auto hook = fetchedHook(text)) {
    const jsValue function = get(nullptr, view->global, hook->c_str());
    return at(function).type == JSTYPE_FUNCTION ? function : numberValue(0);
  }
  // Any other script answers what the test queued for the view.
  if (view->answers.contains(text)) return view->answers[text];
  if (text ==
      "try{if(typeof zWindowCloseing === 'function'){return zWindowCloseing();}}catch(e){return true}") {
    const jsValue function = get(nullptr, view->global, "zWindowCloseing");
    if (at(function).type != JSTYPE_FUNCTION) return undefinedValue();
    if (at(function).throws) return boolValue(true);
    return call(nullptr, function, 0, nullptr, 0);
  }
  return undefinedValue();
}

inline bool isInput(win::UINT msg) {
  return (msg >= win::WM_KEYDOWN && msg <= win::WM_IME_STARTCOMPOSITION) ||
         (msg >= win::WM_MOUSEMOVE && msg <= win::WM_MOUSEWHEEL);
}

inline wkeWebView createWebWindow(wkeWindowType type, wkeWindowHandle parent, int x, int y, int width, int height) {
  if (engine().fail_create) return nullptr;
  auto view = std::make_unique<wkeWebViewImpl>();
  wkeWebViewImpl* v = view.get();
  v->id = engine().next_id++;
  v->type = type;
  v->global = objectValue();
  win::CreateParams params;
  params.style = type == WKE_WINDOW_TYPE_CONTROL ? win::WS_CHILD : win::WS_POPUP;
  params.rect = win::RECT{x, y, x + width, y + height};
  params.parent = static_cast<win::HWND>(parent);
  v->hwnd = win::createWindowEx(
      [v](win::HWND hwnd, win::UINT msg, win::WPARAM w, win::LPARAM l) -> win::LRESULT {
        if (isInput(msg)) v->input.push_back(msg);
        if (msg == win::WM_CLOSE) {
          if (v->closing == nullptr || v->closing(v, v->closing_param)) win::destroyWindow(hwnd);
          return 0;
        }
        if (msg == win::WM_DESTROY) {
          if (v->destroyed != nullptr) v->destroyed(v, v->destroyed_param);
          return 0;
        }
        return win::defWindowProc(hwnd, msg, w, l);
      },
      params);
  engine().views.push_back(std::move(view));
  return v;
}

// --- the table -----------------------------------------------------------------

inline ui::EngineApi api() {
  ui::EngineApi a;
  a.wkeCreateWebWindow = createWebWindow;
  a.wkeGetWindowHandle = [](wkeWebView v) -> wkeWindowHandle { return v != nullptr ? v->hwnd : 0; };
  a.wkeGetWebviewId = [](wkeWebView v) { return v != nullptr ? v->id : 0; };
  a.wkeShowWindow = [](wkeWebView v, bool show) {
    v->shown = show;
    win::showWindow(v->hwnd, show ? win::SW_SHOW : win::SW_HIDE);
  };
  a.wkeLoadURL = [](wkeWebView v, const utf8* url) { v->url = url; };
  a.wkeSetCspCheckEnable = [](wkeWebView v, bool on) { v->csp = on; };
  a.wkeSetNpapiPluginsEnabled = [](wkeWebView v, bool on) { v->npapi = on; };
  a.wkeSetDebugConfig = [](wkeWebView v, const char* key, const char* value) {
    v->debug_config.emplace_back(key, value);
  };
  a.wkeRunJS = runJS;
  a.wkeGlobalExec = globalExec;
  a.wkeNetSetData = [](wkeNetJob, void* buf, int len) {
    engine().net_data.emplace_back(static_cast<const char*>(buf), static_cast<std::size_t>(len));
  };
  a.wkeOnWindowClosing = [](wkeWebView v, wkeWindowClosingCallback cb, void* param) {
    v->registrations.emplace_back("wkeOnWindowClosing");
    v->closing = cb;
    v->closing_param = param;
  };
  a.wkeOnWindowDestroy = [](wkeWebView v, wkeWindowDestroyCallback cb, void* param) {
    v->registrations.emplace_back("wkeOnWindowDestroy");
    v->destroyed = cb;
    v->destroyed_param = param;
  };
  a.wkeOnDocumentReady = [](wkeWebView v, wkeDocumentReadyCallback cb, void* param) {
    v->registrations.emplace_back("wkeOnDocumentReady");
    v->ready = cb;
    v->ready_param = param;
  };
  a.wkeOnLoadUrlBegin = [](wkeWebView v, wkeLoadUrlBeginCallback, void*) {
    v->registrations.emplace_back("wkeOnLoadUrlBegin");
  };
  a.jsTypeOf = typeOf;
  a.jsIsUndefined = isUndefined;
  a.jsToBoolean = toBoolean;
  a.jsUndefined = jsUndefinedFn;
  a.jsBoolean = jsBooleanFn;
  a.jsGet = get;
  a.jsCall = call;
  a.wkeJsBindFunction = [](const char* name, wkeJsNativeFunction fn, void* param, unsigned count) {
    engine().bindings.push_back(Binding{name, fn, param, count});
  };
  a.wkeGetURL = [](wkeWebView v) -> const utf8* { return v->url.c_str(); };
  a.jsGetWebView = [](jsExecState es) -> wkeWebView { return es->foreign ? nullptr : es->view; };
  a.jsArgCount = [](jsExecState es) { return static_cast<int>(es->args.size()); };
  a.jsArg = [](jsExecState es, int i) {
    return i >= 0 && static_cast<std::size_t>(i) < es->args.size() ? es->args[static_cast<std::size_t>(i)]
                                                                  : undefinedValue();
  };
  a.jsArgType = [](jsExecState es, int i) {
    return i >= 0 && static_cast<std::size_t>(i) < es->args.size() ? typeOf(es->args[static_cast<std::size_t>(i)])
                                                                  : JSTYPE_UNDEFINED;
  };
  a.jsToDouble = [](jsExecState, jsValue v) { return at(v).number; };
  a.jsToInt = toInt;
  a.jsToTempString = [](jsExecState, jsValue v) -> const utf8* { return at(v).text.c_str(); };
  a.jsInt = [](int n) { return numberValue(n); };
  a.jsDouble = numberValue;
  a.jsString = [](jsExecState, const utf8* text) { return stringValue(text); };
  a.jsEmptyObject = [](jsExecState) { return objectValue(); };
  a.jsSet = [](jsExecState, jsValue object, const char* name, jsValue v) { at(object).properties[name] = v; };
  return a;
}

inline void reset() {
  Engine& e = engine();
  e.values.clear();
  e.views.clear();
  e.states.clear();
  e.next_id = 1;
  e.fail_create = false;
  e.net_data.clear();
  e.bindings.clear();
}

// Page helpers: sets global.<name> (or a nested path's last object) to v.
inline void setGlobal(wkeWebView view, const std::string& name, jsValue v) {
  at(view->global).properties[name] = v;
}

}  // namespace fake_engine
