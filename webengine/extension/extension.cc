// Our web extension, loaded by WebKit into every web process.
//
// It connects to the program's bridge socket (path and token come with the
// initialization data), announces each page, defines the program's native
// functions in frames of the virtual host, and serves the program's
// requests: scripts run as function bodies, calls of the page's functions,
// and a few fixed operations on values (property get/set, new object or
// array, call with a this value, text of a value, table size). The page the
// program automates (its answer to the "cleared" notice) also gets
// `automation` in its main frame.
//
// Objects and functions the page hands to the program stay here, in one
// table per page, until the program releases them; the program names them
// by handle (id, generation). The id's top two bits give the kind (0
// object, 1 function, 2 array); the generation is the page's document
// number, so a handle from an earlier document reads as undefined.
//
// Everything runs on the web process's main thread.
#include <JavaScriptCore/JavaScript.h>
#include <glib-unix.h>
#include <webkit2/webkit-web-extension.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "webengine/bridge/endpoint.h"
#include "webengine/bridge/operations.h"
#include "webengine/include/wke.h"

namespace {

namespace op = bridge::op;
using bridge::Frame;
using bridge::Handle;
using bridge::Reply;
using bridge::ReplyStatus;
using bridge::Value;

constexpr std::uint32_t kIdMask = 0x3FFFFFFF;

// Owns one reference of a GObject.
template <typename T>
class Ref {
 public:
  Ref() = default;
  explicit Ref(T* p) : p_(p) {}  // adopts
  Ref(const Ref& o) : p_(o.p_ ? static_cast<T*>(g_object_ref(o.p_)) : nullptr) {}
  Ref(Ref&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  Ref& operator=(Ref o) noexcept {
    std::swap(p_, o.p_);
    return *this;
  }
  ~Ref() {
    if (p_) g_object_unref(p_);
  }
  T* get() const { return p_; }
  // Gives up the reference to the caller.
  T* release() { return std::exchange(p_, nullptr); }
  explicit operator bool() const { return p_ != nullptr; }

 private:
  T* p_ = nullptr;
};

using JsRef = Ref<JSCValue>;

struct Entry {
  std::uint32_t id;
  JsRef value;
};

// JavaScriptCore objects of the C interface a page keeps for the program's
// scripts, protected from the collector while kept. Released before the
// context they belong to goes.
struct CObjects {
  JSGlobalContextRef context = nullptr;  // the main frame's; held by PageState::context
  JSObjectRef function = nullptr;        // the Function constructor
  JSObjectRef converter = nullptr;       // see convert()
  // Bodies the program ran lately, compiled: the program runs the same few
  // again and again. Functions made by the Function constructor keep no
  // state, so running one again is running the body again.
  std::unordered_map<std::string, JSObjectRef> compiled;

  CObjects() = default;
  CObjects(const CObjects&) = delete;
  CObjects& operator=(const CObjects&) = delete;
  ~CObjects() { reset(); }
  [[nodiscard]] bool ready() const { return context && function && converter; }
  void forget() {
    for (auto& [text, fn] : compiled) JSValueUnprotect(context, fn);
    compiled.clear();
  }
  void reset() {
    if (!context) return;
    forget();
    if (function) JSValueUnprotect(context, function);
    if (converter) JSValueUnprotect(context, converter);
    *this = {};
  }

 private:
  CObjects& operator=(CObjects&&) = default;
};

// A window object of a frame that got the page's natives: the frame,
// weakly, and whether that window object is still the frame's (a frame
// that navigates gets a new one, and the old one's natives stop acting).
struct FrameRef {
  GWeakRef frame;
  const void* key;  // the frame, for identity only
  bool current = true;
  explicit FrameRef(WebKitFrame* f) : key(f) { g_weak_ref_init(&frame, f); }
  ~FrameRef() { g_weak_ref_clear(&frame); }
  FrameRef(const FrameRef&) = delete;
  FrameRef& operator=(const FrameRef&) = delete;
};

struct PageState {
  std::uint64_t id = 0;
  // Every window object of the page's frames that got natives, in order:
  // slot n (from 1) is element n - 1.
  std::vector<std::unique_ptr<FrameRef>> frames;
  Ref<JSCContext> context;  // the main frame's, for the program's requests
  // Taken when the main frame's window object is made, before any page
  // script runs, so a page replacing them changes nothing here.
  JsRef function;           // the Function constructor
  JsRef get, set, text, apply;
  std::uint32_t generation = 0;
  std::uint32_t next = 0;
  std::deque<Entry> table;
  // After `context`: released before it.
  CObjects c;
};

constexpr std::size_t kCompiledKept = 64;
// A global property that lives only while a value crosses between the
// JSCValue and the C interface, before any page script runs.
constexpr char kHandOver[] = "\x01veloxa-hand-over";
constexpr std::size_t kCompiledTextLimit = 4096;

struct Native {
  std::uint64_t page;
  std::uint32_t id;
  std::string name;
  GWeakRef frame; // the frame it was defined in

  Native(std::uint64_t p, std::uint32_t i, std::string n, WebKitFrame* f) : page(p), id(i), name(std::move(n)) {
    g_weak_ref_init(&frame, f);
  }
  ~Native() { g_weak_ref_clear(&frame); }
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;
};

struct Extension {
  std::unique_ptr<bridge::Endpoint> endpoint;
  std::string host;
  std::vector<std::pair<std::string, unsigned>> functions;
  std::unordered_map<std::uint64_t, std::unique_ptr<PageState>> pages;
};

Extension* gExt = nullptr;

PageState* pageState(std::uint64_t id) {
  auto it = gExt->pages.find(id);
  return it == gExt->pages.end() ? nullptr : it->second.get();
}

bool connected() { return gExt && gExt->endpoint && gExt->endpoint->alive(); }

Handle keepValue(PageState& p, JSCValue* v, std::uint32_t kind) {
  const std::uint32_t id = (p.next++ & kIdMask) | (kind << 30);
  p.table.push_back(Entry{id, JsRef(static_cast<JSCValue*>(g_object_ref(v)))});
  return Handle{id, p.generation};
}

// Position of `h` in the page's table, or -1.
long indexOf(const PageState& p, Handle h) {
  if (h.generation != p.generation || p.table.empty()) return -1;
  const std::uint32_t index = ((h.id & kIdMask) - (p.table.front().id & kIdMask)) & kIdMask;
  if (index >= p.table.size() || p.table[index].id != h.id) return -1;
  return static_cast<long>(index);
}

Value toWire(PageState& p, JSCValue* v) {
  // Every test takes the engine's lock: the common kinds go first.
  if (!v) return {};
  if (jsc_value_is_number(v)) return Value(jsc_value_to_double(v));
  if (jsc_value_is_string(v)) {
    GBytes* bytes = jsc_value_to_string_as_bytes(v);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    Value out(std::string(data ? data : "", size));
    g_bytes_unref(bytes);
    return out;
  }
  if (jsc_value_is_undefined(v)) return {};
  if (jsc_value_is_null(v)) return Value(bridge::Null{});
  if (jsc_value_is_boolean(v)) return Value(static_cast<bool>(jsc_value_to_boolean(v)));
  const std::uint32_t kind = jsc_value_is_array(v) ? 2 : jsc_value_is_function(v) ? 1 : 0;
  return Value(keepValue(p, v, kind));
}

JsRef fromWire(PageState* p, JSCContext* ctx, const Value& v) {
  if (v.isNull()) return JsRef(jsc_value_new_null(ctx));
  if (v.isBool()) return JsRef(jsc_value_new_boolean(ctx, v.asBool()));
  if (v.isNumber()) return JsRef(jsc_value_new_number(ctx, v.asNumber()));
  if (v.isString()) {
    GBytes* bytes = g_bytes_new(v.asString().data(), v.asString().size());
    JsRef s(jsc_value_new_string_from_bytes(ctx, bytes));
    g_bytes_unref(bytes);
    return s;
  }
  if (v.isHandle() && p) {
    const long i = indexOf(*p, v.asHandle());
    if (i >= 0) return p->table[static_cast<std::size_t>(i)].value;
  }
  return JsRef(jsc_value_new_undefined(ctx));
}

// Runs `call` and turns a thrown exception into a kThrew reply.
template <typename Fn>
Reply guarded(PageState& p, JSCContext* ctx, Fn call) {
  jsc_context_clear_exception(ctx);
  JsRef result = call();
  if (JSCException* ex = jsc_context_get_exception(ctx)) {
    const char* message = jsc_exception_get_message(ex);
    Reply r{ReplyStatus::kThrew, Value(message ? message : "")};
    jsc_context_clear_exception(ctx);
    return r;
  }
  return Reply{ReplyStatus::kValue, toWire(p, result.get())};
}

JsRef callFunction(JSCValue* fn, std::vector<JsRef>& args) {
  std::vector<JSCValue*> raw;
  for (auto& a : args) raw.push_back(a.get());
  return JsRef(jsc_value_function_callv(fn, static_cast<guint>(raw.size()), raw.data()));
}

Reply runOperation(PageState& p, JSCContext* ctx, const std::string& name, const std::vector<Value>& wire) {
  std::vector<JsRef> args;
  for (const Value& v : wire) args.push_back(fromWire(&p, ctx, v));
  if (name == op::kGet && args.size() == 2) return guarded(p, ctx, [&] { return callFunction(p.get.get(), args); });
  if (name == op::kSet && args.size() == 3) {
    Reply r = guarded(p, ctx, [&] { return callFunction(p.set.get(), args); });
    return r.ok() ? Reply{ReplyStatus::kValue, {}} : r;
  }
  if (name == op::kObject) return guarded(p, ctx, [&] { return JsRef(jsc_value_new_object(ctx, nullptr, nullptr)); });
  if (name == op::kArray) return guarded(p, ctx, [&] { return JsRef(jsc_value_new_array(ctx, G_TYPE_NONE)); });
  if (name == op::kString && args.size() == 1) {
    return guarded(p, ctx, [&] { return callFunction(p.text.get(), args); });
  }
  if (name == op::kCall && args.size() >= 2) {
    GPtrArray* list = g_ptr_array_new();
    for (std::size_t i = 2; i < args.size(); ++i) g_ptr_array_add(list, args[i].get());
    JsRef array(jsc_value_new_array_from_garray(ctx, list));
    g_ptr_array_unref(list);
    std::vector<JsRef> applyArgs{args[0], args[1], array};
    return guarded(p, ctx, [&] { return callFunction(p.apply.get(), applyArgs); });
  }
  if (name == op::kHandles) return Reply{ReplyStatus::kValue, Value(static_cast<double>(p.table.size()))};
  return Reply{ReplyStatus::kNoResult, {}};
}

// Runs a body the program sent through the C interface (PageState::c).
Reply runBody(PageState& p, const std::string& text);

Reply onEval(const Frame& f) {
  PageState* p = pageState(f.page);
  if (!p || !p->context) return Reply{ReplyStatus::kNoResult, {}};
  JSCContext* ctx = p->context.get();
  if (f.target.isHandle()) {
    JsRef fn = fromWire(p, ctx, f.target);
    if (!jsc_value_is_function(fn.get())) return Reply{ReplyStatus::kNoResult, {}};
    std::vector<JsRef> args;
    for (const Value& v : f.args) args.push_back(fromWire(p, ctx, v));
    return guarded(*p, ctx, [&] { return callFunction(fn.get(), args); });
  }
  const std::string& text = f.target.asString();
  if (!text.empty() && text[0] == op::kMarker) return runOperation(*p, ctx, text, f.args);
  // The body is compiled by the saved Function constructor: text that tries
  // to close the function early is a syntax error like any other.
  if (p->c.ready()) return runBody(*p, text);
  return guarded(*p, ctx, [&] {
    std::vector<JsRef> body{fromWire(p, ctx, Value(text))};
    std::vector<JSCValue*> raw{body[0].get()};
    JsRef fn(jsc_value_constructor_callv(p->function.get(), 1, raw.data()));
    if (jsc_context_get_exception(ctx) || !jsc_value_is_function(fn.get())) return fn;
    return JsRef(jsc_value_function_callv(fn.get(), 0, nullptr));
  });
}

void onRelease(std::uint64_t page, Handle upTo) {
  PageState* p = pageState(page);
  if (!p) return;
  const long i = indexOf(*p, upTo);
  if (i < 0) return;
  p->table.erase(p->table.begin(), p->table.begin() + i + 1);
}

// A request that got its reply may leave the program's next frames read
// but unhandled, where the socket no longer signals them: serve them from
// the main loop.
void serveLeftovers() {
  static bool scheduled = false;
  if (scheduled || !connected() || !gExt->endpoint->buffered()) return;
  scheduled = true;
  g_idle_add(
      [](gpointer) -> gboolean {
        scheduled = false;
        if (connected()) gExt->endpoint->serve(std::chrono::milliseconds(0));
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

Reply callProgram(std::uint64_t page, std::uint32_t function, std::string name, std::vector<Value> args) {
  Reply r = gExt->endpoint->call(page, function, std::move(name), std::move(args));
  serveLeftovers();
  return r;
}

// Internal notices to the program: function id 0.
void notify(std::uint64_t page, std::string_view what, std::vector<Value> args = {}) {
  if (!connected()) return;
  (void)callProgram(page, op::kNoticeFunction, std::string(what), std::move(args));
}

bool hostIs(const char* uri, const std::string& host);

// Whether the native's frame still shows a page of the virtual host: a
// frame that navigated elsewhere keeps its old window object alive for
// whoever holds it, but its natives no longer act.
bool ofVirtualHost(const GWeakRef& ref) {
  auto* frame = static_cast<WebKitFrame*>(g_weak_ref_get(const_cast<GWeakRef*>(&ref)));
  if (!frame) return false;
  const bool ours = hostIs(webkit_frame_get_uri(frame), gExt->host);
  g_object_unref(frame);
  return ours;
}

JSCValue* nativeCall(GPtrArray* args, gpointer data) {
  const auto* n = static_cast<const Native*>(data);
  JSCContext* ctx = jsc_context_get_current();
  PageState* p = pageState(n->page);
  if (!p || !connected()) return jsc_value_new_undefined(ctx);
  std::vector<Value> wire;
  wire.reserve(args->len);
  for (guint i = 0; i < args->len; ++i) wire.push_back(toWire(*p, static_cast<JSCValue*>(args->pdata[i])));
  const std::uint32_t function = ofVirtualHost(n->frame) ? n->id : n->id | op::kForeignFrame;
  Reply r = callProgram(n->page, function, n->name, std::move(wire));
  // The page may have gone while the program answered.
  p = pageState(n->page);
  if (!r.ok() || !p) return jsc_value_new_undefined(ctx);
  return fromWire(p, ctx, r.value).release();
}

// ---- natives through JavaScriptCore's C interface
//
// A call through a JSCValue function costs a GClosure, libffi and a JSCValue
// per argument and result, more than the rest of a call. So the page's
// natives are functions of the C interface, bound to (token, converter):
// the token names the page and the native; the converter is a JSCValue
// function of the frame that turns what the C side cannot (objects, which
// live in the page's table as JSCValues, and strings that are not plain
// UTF-16 or UTF-8) to and from the wire exactly as the JSCValue path does.

// Page, frame slot and native in one token: exact in a double while the
// page id is below 2^20 (a frame past slot 2^16 - 1 gets the JSCValue
// natives instead).
constexpr std::uint64_t kTokenNatives = 1u << 16;
constexpr std::uint64_t kTokenFrames = 1u << 16;
constexpr std::uint64_t kTokenPages = 1ull << 20;

// The converter's hand-over, on the one thread: what it made of a value
// for the wire, and the wire value it is to turn into the frame's.
Value gConverted;
Value gToPage;

JSCValue* convert(GPtrArray* args, gpointer data) {
  const auto page = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(data));
  JSCContext* ctx = jsc_context_get_current();
  PageState* p = pageState(page);
  if (args->len > 0) {
    gConverted = p ? toWire(*p, static_cast<JSCValue*>(args->pdata[0])) : Value();
    return jsc_value_new_undefined(ctx);
  }
  return fromWire(p, ctx, gToPage).release();
}

// UTF-16 without lone surrogates to UTF-8; false for anything else (which
// the converter handles the engine's way).
bool plainUtf8(const JSChar* text, std::size_t length, std::string& out) {
  out.clear();
  out.reserve(length);
  for (std::size_t i = 0; i < length; ++i) {
    std::uint32_t c = text[i];
    if (c >= 0xD800 && c <= 0xDFFF) {
      if (c >= 0xDC00 || i + 1 == length || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) return false;
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00u);
    }
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return true;
}

// Valid UTF-8 (shortest forms, no surrogates) to UTF-16; false otherwise.
bool plainUtf16(const std::string& text, std::vector<JSChar>& out) {
  out.clear();
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    const int extra = b < 0x80 ? 0 : (b >> 5) == 6 ? 1 : (b >> 4) == 14 ? 2 : (b >> 3) == 30 ? 3 : -1;
    if (extra < 0 || text.size() - i <= static_cast<std::size_t>(extra)) return false;
    std::uint32_t c = extra == 0 ? b : b & (0x3Fu >> extra);
    for (int k = 1; k <= extra; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
      if ((cc & 0xC0) != 0x80) return false;
      c = (c << 6) | (cc & 0x3Fu);
    }
    static constexpr std::uint32_t kLeast[] = {0, 0x80, 0x800, 0x10000};
    if (c < kLeast[extra] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    if (c < 0x10000) {
      out.push_back(static_cast<JSChar>(c));
    } else {
      out.push_back(static_cast<JSChar>(0xD800 + ((c - 0x10000) >> 10)));
      out.push_back(static_cast<JSChar>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    }
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

Value wireOf(JSContextRef ctx, JSObjectRef converter, JSValueRef v) {
  switch (JSValueGetType(ctx, v)) {
    case kJSTypeUndefined: return {};
    case kJSTypeNull: return Value(bridge::Null{});
    case kJSTypeBoolean: return Value(JSValueToBoolean(ctx, v));
    case kJSTypeNumber: return Value(JSValueToNumber(ctx, v, nullptr));
    case kJSTypeString: {
      JSStringRef s = JSValueToStringCopy(ctx, v, nullptr);
      std::string text;
      const bool plain = s && plainUtf8(JSStringGetCharactersPtr(s), JSStringGetLength(s), text);
      if (s) JSStringRelease(s);
      if (plain) return Value(std::move(text));
      break;
    }
    default: break;
  }
  gConverted = Value();
  (void)JSObjectCallAsFunction(ctx, converter, nullptr, 1, &v, nullptr);
  return std::move(gConverted);
}

JSValueRef pageValueOf(JSContextRef ctx, JSObjectRef converter, const Value& v) {
  if (v.isUndefined()) return JSValueMakeUndefined(ctx);
  if (v.isNull()) return JSValueMakeNull(ctx);
  if (v.isBool()) return JSValueMakeBoolean(ctx, v.asBool());
  if (v.isNumber()) return JSValueMakeNumber(ctx, v.asNumber());
  if (v.isString()) {
    std::vector<JSChar> text;
    if (plainUtf16(v.asString(), text)) {
      JSStringRef s = JSStringCreateWithCharacters(text.data(), text.size());
      JSValueRef out = JSValueMakeString(ctx, s);
      JSStringRelease(s);
      return out;
    }
  }
  gToPage = v;
  JSValueRef out = JSObjectCallAsFunction(ctx, converter, nullptr, 0, nullptr, nullptr);
  gToPage = Value();
  return out ? out : JSValueMakeUndefined(ctx);
}

// The page's call of a native: arguments[0] is the token, [1] the frame's
// converter, the page's own arguments follow.
// Whether natives defined in that window object act: it is still its
// frame's (which showed a page of the virtual host when they were defined),
// and the frame lives.
bool stillActs(const FrameRef& ref) {
  if (!ref.current) return false;
  GObject* frame = static_cast<GObject*>(g_weak_ref_get(const_cast<GWeakRef*>(&ref.frame)));
  if (!frame) return false;
  g_object_unref(frame);
  return true;
}

JSValueRef fastNativeCall(JSContextRef ctx, JSObjectRef, JSObjectRef, std::size_t argc, const JSValueRef argv[],
                          JSValueRef*) {
  if (argc < 2 || !JSValueIsObject(ctx, argv[1])) return JSValueMakeUndefined(ctx);
  const auto token = static_cast<std::uint64_t>(JSValueToNumber(ctx, argv[0], nullptr));
  const auto id = static_cast<std::uint32_t>(token % kTokenNatives);
  const std::uint64_t slot = token / kTokenNatives % kTokenFrames;
  const std::uint64_t page = token / kTokenNatives / kTokenFrames;
  JSObjectRef converter = JSValueToObject(ctx, argv[1], nullptr);
  PageState* p = pageState(page);
  if (!p || !connected() || id == 0 || id > gExt->functions.size() || slot == 0 || slot > p->frames.size()) {
    return JSValueMakeUndefined(ctx);
  }
  const std::uint32_t function = stillActs(*p->frames[slot - 1]) ? id : id | op::kForeignFrame;
  std::vector<Value> wire;
  wire.reserve(argc - 2);
  for (std::size_t i = 2; i < argc; ++i) wire.push_back(wireOf(ctx, converter, argv[i]));
  Reply r = callProgram(page, function, gExt->functions[id - 1].first, std::move(wire));
  // The page may have gone while the program answered.
  if (!r.ok() || !pageState(page)) return JSValueMakeUndefined(ctx);
  return pageValueOf(ctx, converter, r.value);
}

// The message of what a script threw, as the JSCValue interface gives it:
// the thrown object's "message" as text, empty when there is none.
std::string thrownMessage(JSContextRef ctx, JSObjectRef converter, JSValueRef thrown) {
  if (!JSValueIsObject(ctx, thrown)) return {};
  JSStringRef name = JSStringCreateWithUTF8CString("message");
  JSValueRef inner = nullptr;
  JSValueRef message = JSObjectGetProperty(ctx, JSValueToObject(ctx, thrown, nullptr), name, &inner);
  JSStringRelease(name);
  if (inner || !message || JSValueIsUndefined(ctx, message)) return {};
  JSStringRef text = JSValueToStringCopy(ctx, message, &inner);
  if (!text) return {};
  JSValueRef asString = JSValueMakeString(ctx, text);
  JSStringRelease(text);
  Value wire = wireOf(ctx, converter, asString);
  return wire.isString() ? wire.asString() : std::string();
}

Reply runBody(PageState& p, const std::string& text) {
  JSGlobalContextRef ctx = p.c.context;
  JSObjectRef fn = nullptr;
  JSValueRef thrown = nullptr;
  if (auto it = p.c.compiled.find(text); it != p.c.compiled.end()) {
    fn = it->second;
  } else {
    JSValueRef body = pageValueOf(ctx, p.c.converter, Value(text));
    JSObjectRef made = JSObjectCallAsConstructor(ctx, p.c.function, 1, &body, &thrown);
    if (thrown) return Reply{ReplyStatus::kThrew, Value(thrownMessage(ctx, p.c.converter, thrown))};
    if (!made || !JSObjectIsFunction(ctx, made)) return Reply{ReplyStatus::kValue, {}};
    fn = made;
    if (text.size() <= kCompiledTextLimit) {
      if (p.c.compiled.size() >= kCompiledKept) p.c.forget();
      JSValueProtect(ctx, fn);
      p.c.compiled.emplace(text, fn);
    }
  }
  // Kept for the call, which may serve the program's requests: `p` is not
  // used after it.
  JSObjectRef converter = p.c.converter;
  JSGlobalContextRetain(p.c.context);
  JSValueProtect(ctx, fn);
  JSValueProtect(ctx, converter);
  JSValueRef result = JSObjectCallAsFunction(ctx, fn, nullptr, 0, nullptr, &thrown);
  Reply reply = thrown ? Reply{ReplyStatus::kThrew, Value(thrownMessage(ctx, converter, thrown))}
                       : Reply{ReplyStatus::kValue, wireOf(ctx, converter, result)};
  JSValueUnprotect(ctx, converter);
  JSValueUnprotect(ctx, fn);
  JSGlobalContextRelease(ctx);
  return reply;
}

// window.open as the page sees it asks the program first (through this
// native), while this process still serves the program's requests: WebKit's
// own request for the new window blocks the page until the program has
// answered it.
JSCValue* askOpen(GPtrArray* args, gpointer data) {
  const auto page = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(data));
  JSCContext* ctx = jsc_context_get_current();
  auto textAt = [args](guint i) -> std::string {
    if (args->len <= i || !jsc_value_is_string(static_cast<JSCValue*>(args->pdata[i]))) return {};
    char* text = jsc_value_to_string(static_cast<JSCValue*>(args->pdata[i]));
    std::string out = text ? text : "";
    g_free(text);
    return out;
  };
  Reply r = connected()
                ? callProgram(page, op::kNoticeFunction, std::string(op::kOpen), {Value(textAt(0)), Value(textAt(1))})
                : Reply{};
  return jsc_value_new_boolean(ctx, r.ok() && r.value.isBool() && r.value.asBool());
}

JsRef compile(JSCValue* function, std::initializer_list<const char*> parts, JSCContext* ctx) {
  std::vector<JsRef> args;
  std::vector<JSCValue*> raw;
  for (const char* s : parts) {
    args.emplace_back(jsc_value_new_string(ctx, s));
    raw.push_back(args.back().get());
  }
  return JsRef(jsc_value_constructor_callv(function, static_cast<guint>(raw.size()), raw.data()));
}

// The automated page's `automation` object (wke.h): a frozen object of two
// natives, a read-only, non-configurable global made with the frame's own
// Object before any of its scripts ran.
JSCValue* automationEmit(GPtrArray* args, gpointer data) {
  const auto page = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(data));
  JSCContext* ctx = jsc_context_get_current();
  std::string text = "undefined";
  if (args->len > 0) {
    // String(text); a toString that throws leaves its exception to the page.
    GBytes* bytes = jsc_value_to_string_as_bytes(static_cast<JSCValue*>(args->pdata[0]));
    if (!bytes || jsc_context_get_exception(ctx)) {
      if (bytes) g_bytes_unref(bytes);
      return jsc_value_new_undefined(ctx);
    }
    gsize size = 0;
    const auto* raw = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    // A text over the cap never crosses whole: one byte more than the cap
    // tells the program it was too long.
    text.assign(raw ? raw : "", std::min<gsize>(size, WKE_AUTOMATION_TEXT_CAP + 1));
    g_bytes_unref(bytes);
  }
  if (connected()) {
    (void)callProgram(page, op::kNoticeFunction, std::string(op::kAutomationEmit), {Value(std::move(text))});
  }
  return jsc_value_new_undefined(ctx);
}

JSCValue* automationSnapshot(GPtrArray*, gpointer data) {
  const auto page = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(data));
  if (connected()) (void)callProgram(page, op::kNoticeFunction, std::string(op::kAutomationSnapshot), {});
  return jsc_value_new_undefined(jsc_context_get_current());
}

void defineAutomation(JSCContext* ctx, JSCValue* global, std::uint64_t page) {
  const gpointer id = reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(page));
  JsRef emit(jsc_value_new_function_variadic(ctx, "emit", G_CALLBACK(automationEmit), id, nullptr, JSC_TYPE_VALUE));
  JsRef snapshot(
      jsc_value_new_function_variadic(ctx, "snapshot", G_CALLBACK(automationSnapshot), id, nullptr, JSC_TYPE_VALUE));
  JsRef frameFunction(jsc_context_get_value(ctx, "Function"));
  JsRef object(jsc_context_get_value(ctx, "Object"));
  JsRef make = compile(frameFunction.get(),
                       {"g", "emit", "snapshot", "O",
                        "O.defineProperty(g, 'automation', {value: O.freeze({emit: emit, snapshot: snapshot}),"
                        " writable: false, enumerable: false, configurable: false});"},
                       ctx);
  if (jsc_value_is_function(make.get())) {
    JsRef self(static_cast<JSCValue*>(g_object_ref(global)));
    std::vector<JsRef> parts{self, emit, snapshot, object};
    (void)callFunction(make.get(), parts);
  }
  jsc_context_clear_exception(ctx);
}

bool hostIs(const char* uri, const std::string& host) {
  if (!uri) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (!parsed) return false;
  const char* h = g_uri_get_host(parsed);
  const bool same = h && g_ascii_strcasecmp(h, host.c_str()) == 0 && g_strcmp0(g_uri_get_scheme(parsed), "http") == 0;
  g_uri_unref(parsed);
  return same;
}

void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer) {
  PageState* p = pageState(webkit_web_page_get_id(page));
  if (!p) return;
  // The frame's earlier window objects are no longer its own.
  for (const auto& f : p->frames) {
    if (f->key == frame) f->current = false;
  }
  bool automated = false;
  Ref<JSCContext> ctx(webkit_frame_get_js_context_for_script_world(frame, world));
  if (webkit_frame_is_main_frame(frame)) {
    p->c.reset();
    p->context = ctx;
    ++p->generation;
    p->table.clear();
    JSCContext* c = ctx.get();
    p->function = JsRef(jsc_context_get_value(c, "Function"));
    p->get = compile(p->function.get(), {"o", "k", "return o[k]"}, c);
    p->set = compile(p->function.get(), {"o", "k", "v", "o[k] = v"}, c);
    p->text = compile(p->function.get(), {"v", "try { return `${v}`; } catch (e) { return ''; }"}, c);
    JsRef reflect(jsc_context_get_value(c, "Reflect"));
    JsRef apply(jsc_value_object_get_property(reflect.get(), "apply"));
    JsRef wrap = compile(p->function.get(), {"apply", "return function (f, t, a) { return apply(f, t, a); };"}, c);
    std::vector<JsRef> wrapArgs{apply};
    p->apply = callFunction(wrap.get(), wrapArgs);
    // The program's scripts run through the C interface: the saved Function
    // constructor, and the converter for results the C side cannot turn
    // into wire values itself. The converter reaches the C side through a
    // global property that lives only for these lines.
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    JSGlobalContextRef cctx = webkit_frame_get_javascript_context_for_script_world(frame, world);
    G_GNUC_END_IGNORE_DEPRECATIONS
    if (cctx) {
      p->c.context = cctx;
      JSObjectRef cglobal = JSContextGetGlobalObject(cctx);
      JSStringRef name = JSStringCreateWithUTF8CString("Function");
      JSValueRef function = JSObjectGetProperty(cctx, cglobal, name, nullptr);
      JSStringRelease(name);
      if (function && JSValueIsObject(cctx, function)) {
        p->c.function = JSValueToObject(cctx, function, nullptr);
        JSValueProtect(cctx, p->c.function);
      }
      JsRef converter(jsc_value_new_function_variadic(c, nullptr, G_CALLBACK(convert),
                                                      reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(p->id)),
                                                      nullptr, JSC_TYPE_VALUE));
      JsRef jglobal(jsc_context_get_global_object(c));
      jsc_value_object_set_property(jglobal.get(), kHandOver, converter.get());
      name = JSStringCreateWithUTF8CString(kHandOver);
      JSValueRef handed = JSObjectGetProperty(cctx, cglobal, name, nullptr);
      JSObjectDeleteProperty(cctx, cglobal, name, nullptr);
      JSStringRelease(name);
      if (handed && JSValueIsObject(cctx, handed) && JSObjectIsFunction(cctx, JSValueToObject(cctx, handed, nullptr))) {
        p->c.converter = JSValueToObject(cctx, handed, nullptr);
        JSValueProtect(cctx, p->c.converter);
      }
    }
    jsc_context_clear_exception(c);
#ifdef VELOXA_WEBEXT_FAULTS
    // Test builds only: __veloxaFault() breaks the protocol the way a
    // faulty web process would, with a reply to a request never made.
    JSCValue* (*strayReply)(GPtrArray*, gpointer) = [](GPtrArray*, gpointer) -> JSCValue* {
      Frame stray;
      stray.type = bridge::FrameType::kReply;
      stray.request = 0x7FFFFFFF;
      stray.reply = Reply{ReplyStatus::kValue, {}};
      std::string bytes;
      std::size_t done = 0;
      if (bridge::encodeFrame(stray, bytes)) {
        (void)bridge::writeSome(gExt->endpoint->fd(), bytes.data(), bytes.size(), done);
      }
      return jsc_value_new_undefined(jsc_context_get_current());
    };
    JsRef fault(jsc_value_new_function_variadic(c, "__veloxaFault", G_CALLBACK(strayReply), nullptr, nullptr,
                                                JSC_TYPE_VALUE));
    JsRef faultGlobal(jsc_context_get_global_object(c));
    jsc_value_object_set_property(faultGlobal.get(), "__veloxaFault", fault.get());
#endif
    // The program's answer says whether this page is the automated one.
    if (connected()) {
      const Reply r = callProgram(p->id, op::kNoticeFunction, std::string(op::kCleared), {});
      automated = r.ok() && r.value.isBool() && r.value.asBool();
    }
  }
  JsRef global(jsc_context_get_global_object(ctx.get()));
  {
    // Made from this frame's own Function and Reflect.apply, taken before
    // any of its scripts ran; the original open is called from script so
    // WebKit sees an ordinary call.
    JsRef frameFunction(jsc_context_get_value(ctx.get(), "Function"));
    JsRef reflect(jsc_context_get_value(ctx.get(), "Reflect"));
    JsRef apply(jsc_value_object_get_property(reflect.get(), "apply"));
    JsRef original(jsc_value_object_get_property(global.get(), "open"));
    JsRef ask(jsc_value_new_function_variadic(ctx.get(), "open", G_CALLBACK(askOpen),
                                              reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(p->id)),
                                              nullptr, JSC_TYPE_VALUE));
    JsRef make = compile(frameFunction.get(),
                         {"ask", "original", "apply",
                          "return function open(url, target, features) {"
                          "  var u = '', f = '';"
                          "  try { u = new URL(url === undefined ? '' : String(url), document.baseURI).href; }"
                          "  catch (e) {}"
                          "  try { f = features === undefined ? '' : String(features); } catch (e) {}"
                          "  return ask(u, f) ? apply(original, this, arguments) : null;"
                          "};"},
                         ctx.get());
    if (jsc_value_is_function(make.get()) && jsc_value_is_function(original.get())) {
      std::vector<JsRef> parts{ask, original, apply};
      JsRef open = callFunction(make.get(), parts);
      if (open && jsc_value_is_function(open.get())) jsc_value_object_set_property(global.get(), "open", open.get());
    }
    jsc_context_clear_exception(ctx.get());
  }
  if (!hostIs(webkit_frame_get_uri(frame), gExt->host)) return;
  if (automated) defineAutomation(ctx.get(), global.get(), p->id);
  // The page's natives: functions of the C interface bound to their token
  // and the frame's converter (Function.prototype.bind as it is before any
  // of the frame's scripts ran). The JSCValue function is the way when the
  // page id does not fit a token.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSGlobalContextRef cctx = webkit_frame_get_javascript_context_for_script_world(frame, world);
  G_GNUC_END_IGNORE_DEPRECATIONS
  JsRef dispatch, makeBound, converter;
  std::uint64_t frame_slot = 0;
  if (cctx && p->id < kTokenPages && p->frames.size() + 1 < kTokenFrames) {
    p->frames.push_back(std::make_unique<FrameRef>(frame));
    frame_slot = p->frames.size();
    // The C interface's function reaches this side through a global
    // property that lives only for these lines.
    JSObjectRef global_object = JSContextGetGlobalObject(cctx);
    JSStringRef slot = JSStringCreateWithUTF8CString(kHandOver);
    JSObjectSetProperty(cctx, global_object, slot, JSObjectMakeFunctionWithCallback(cctx, nullptr, fastNativeCall),
                        kJSPropertyAttributeDontEnum, nullptr);
    dispatch = JsRef(jsc_context_get_value(ctx.get(), kHandOver));
    JSObjectDeleteProperty(cctx, global_object, slot, nullptr);
    JSStringRelease(slot);
    JsRef frameFunction(jsc_context_get_value(ctx.get(), "Function"));
    makeBound = compile(frameFunction.get(), {"d", "t", "c", "return d.bind(undefined, t, c);"}, ctx.get());
    converter = JsRef(jsc_value_new_function_variadic(ctx.get(), nullptr, G_CALLBACK(convert),
                                                      reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(p->id)),
                                                      nullptr, JSC_TYPE_VALUE));
    jsc_context_clear_exception(ctx.get());
  }
  const bool fast = jsc_value_is_function(dispatch.get()) && jsc_value_is_function(makeBound.get()) &&
                    jsc_value_is_function(converter.get());
  for (std::size_t i = 0; i < gExt->functions.size(); ++i) {
    const auto& [name, argCount] = gExt->functions[i];
    JsRef fn;
    if (fast) {
      JsRef token(
          jsc_value_new_number(ctx.get(), static_cast<double>((p->id * kTokenFrames + frame_slot) * kTokenNatives + i + 1)));
      std::vector<JsRef> parts{dispatch, token, converter};
      fn = callFunction(makeBound.get(), parts);
      jsc_context_clear_exception(ctx.get());
    }
    if (jsc_value_is_function(fn.get())) {
      JsRef label(jsc_value_new_string(ctx.get(), name.c_str()));
      jsc_value_object_define_property_data(fn.get(), "name", JSC_VALUE_PROPERTY_CONFIGURABLE, label.get());
    } else {
      auto* native = new Native(p->id, static_cast<std::uint32_t>(i + 1), name, frame);
      fn = JsRef(jsc_value_new_function_variadic(ctx.get(), name.c_str(), G_CALLBACK(nativeCall), native,
                                                 [](gpointer d) { delete static_cast<Native*>(d); }, JSC_TYPE_VALUE));
    }
    JsRef length(jsc_value_new_number(ctx.get(), argCount));
    jsc_value_object_define_property_data(fn.get(), "length", JSC_VALUE_PROPERTY_CONFIGURABLE, length.get());
    jsc_value_object_set_property(global.get(), name.c_str(), fn.get());
  }
}

void onDocumentLoaded(WebKitWebPage* page, gpointer) { notify(webkit_web_page_get_id(page), op::kReady); }

G_GNUC_BEGIN_IGNORE_DEPRECATIONS
void onConsole(WebKitWebPage* page, WebKitConsoleMessage* message, gpointer) {
  int level = 1;
  switch (webkit_console_message_get_level(message)) {
    case WEBKIT_CONSOLE_MESSAGE_LEVEL_INFO: level = 5; break;
    case WEBKIT_CONSOLE_MESSAGE_LEVEL_LOG: level = 1; break;
    case WEBKIT_CONSOLE_MESSAGE_LEVEL_WARNING: level = 2; break;
    case WEBKIT_CONSOLE_MESSAGE_LEVEL_ERROR: level = 3; break;
    case WEBKIT_CONSOLE_MESSAGE_LEVEL_DEBUG: level = 4; break;
  }
  const char* text = webkit_console_message_get_text(message);
  const char* source = webkit_console_message_get_source_id(message);
  notify(webkit_web_page_get_id(page), op::kConsole,
         {Value(level), Value(text ? text : ""), Value(source ? source : ""),
          Value(static_cast<double>(webkit_console_message_get_line(message)))});
}
G_GNUC_END_IGNORE_DEPRECATIONS

void onPageGone(gpointer data, GObject*) {
  const auto id = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(data));
  gExt->pages.erase(id);
  if (connected()) gExt->endpoint->announcePage(id, false);
}

void onPageCreated(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  const std::uint64_t id = webkit_web_page_get_id(page);
  auto state = std::make_unique<PageState>();
  state->id = id;
  gExt->pages[id] = std::move(state);
  g_signal_connect(page, "document-loaded", G_CALLBACK(onDocumentLoaded), nullptr);
  g_signal_connect(page, "console-message-sent", G_CALLBACK(onConsole), nullptr);
  g_object_weak_ref(G_OBJECT(page), onPageGone, reinterpret_cast<gpointer>(static_cast<std::uintptr_t>(id)));
  if (connected()) gExt->endpoint->announcePage(id, true);
}

// After serving the program, the socket alone is watched a moment longer:
// the program often sends its next request right away (a run of scripts or
// property reads), and a turn of this process's main loop costs more than
// the request itself. Bounded in rounds, so WebKit's own work keeps its
// turn however busy the program is.
constexpr std::chrono::microseconds kLinger{500};
constexpr int kLingerRounds = 32;

gboolean onSocket(gint, GIOCondition, gpointer) {
  bridge::Endpoint& endpoint = *gExt->endpoint;
  if (!endpoint.serve()) return G_SOURCE_REMOVE;
  for (int round = 0; round < kLingerRounds; ++round) {
    const std::uint64_t before = endpoint.handledFrames();
    if (!endpoint.serve(kLinger)) return G_SOURCE_REMOVE;
    if (endpoint.handledFrames() == before) break;
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(WebKitWebExtension* extension,
                                                                              const GVariant* data) {
  if (gExt || !data || !g_variant_is_of_type(const_cast<GVariant*>(data), G_VARIANT_TYPE("(sssa(su))"))) return;
  gExt = new Extension();
  const char* path = nullptr;
  const char* token = nullptr;
  const char* host = nullptr;
  GVariantIter* functions = nullptr;
  g_variant_get(const_cast<GVariant*>(data), "(&s&s&sa(su))", &path, &token, &host, &functions);
  gExt->host = host;
  const char* name = nullptr;
  guint32 argCount = 0;
  while (g_variant_iter_next(functions, "(&su)", &name, &argCount)) gExt->functions.emplace_back(name, argCount);
  g_variant_iter_free(functions);

  // The web process waits for the program without a time-out: the program
  // may be showing a dialog inside a native call.
  gExt->endpoint = std::make_unique<bridge::Endpoint>(bridge::connectTo(path), bridge::Role::kWebProcess,
                                                      bridge::EndpointOptions{.timeout = std::chrono::milliseconds(-1)});
  if (!gExt->endpoint->handshake(token)) return;
  serveLeftovers();
  gExt->endpoint->setHandler(onEval);
  gExt->endpoint->setReleaseHandler(onRelease);
  g_unix_fd_add(gExt->endpoint->fd(), static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), onSocket, nullptr);

  g_signal_connect(extension, "page-created", G_CALLBACK(onPageCreated), nullptr);
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared", G_CALLBACK(onWindowObjectCleared),
                   nullptr);
}
