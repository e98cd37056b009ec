// The page's key-value stores: one global store (it lives until the main
// window goes) and one store per window. Values are kept as MyJsValue, so a
// value read back is a copy restored into the reading page.
#include <string>

#include "ui/native_functions.h"
#include "ui/window_host.h"

namespace ui {

namespace {

jsValue restored(NativeCall& call, const std::shared_ptr<MyJsValue>& value) {
  return value ? value->restore(call.api(), call.state()) : call.undefined();
}

jsValue setGlobalKV(NativeCall& call) {
  const std::string key = call.text(0);
  // The old entry goes first: capturing may run page script (toJSON) that
  // reads the store.
  call.host().deleteGlobalValue(key);
  call.host().setGlobalValue(key, MyJsValue::capture(call.api(), call.state(), call.arg(1)));
  return call.boolValue(true);
}

jsValue getGlobalKV(NativeCall& call) { return restored(call, call.host().globalValue(call.text(0))); }

jsValue isHaveGlobalKV(NativeCall& call) { return call.boolValue(call.host().globalValue(call.text(0)) != nullptr); }

jsValue delGlobalKV(NativeCall& call) {
  call.host().deleteGlobalValue(call.text(0));
  return call.boolValue(true);
}

jsValue setWindowKV(NativeCall& call) {
  const auto window = call.window(0);
  if (!window) return call.boolValue(false);
  const std::string key = call.text(1);
  window->store.erase(key);
  auto value = MyJsValue::capture(call.api(), call.state(), call.arg(2));
  window->store[key] = std::move(value);
  return call.boolValue(true);
}

jsValue getWindowKV(NativeCall& call) {
  const auto window = call.window(0);
  if (!window) return call.undefined();
  const auto found = window->store.find(call.text(1));
  return found == window->store.end() ? call.undefined() : restored(call, found->second);
}

jsValue isHaveWindowKV(NativeCall& call) {
  const auto window = call.window(0);
  return call.boolValue(window && window->store.contains(call.text(1)));
}

jsValue delWindowKV(NativeCall& call) {
  const auto window = call.window(0);
  if (!window) return call.boolValue(false);
  window->store.erase(call.text(1));
  return call.boolValue(true);
}

constexpr NativeFunction kStoreFunctions[] = {
    {"eSetGlobalKV", 3, "sa", setGlobalKV, falseResult},
    {"eGetGlobalKV", 2, "s", getGlobalKV, undefinedResult},
    {"eIsHaveGlobalKV", 2, "s", isHaveGlobalKV, falseResult},
    {"eDelGlobalKV", 2, "s", delGlobalKV, falseResult},
    {"eSetWindowKV", 4, "nsa", setWindowKV, falseResult},
    {"eGetWindowKV", 3, "ns", getWindowKV, undefinedResult},
    {"eIsHaveWindowKV", 3, "ns", isHaveWindowKV, falseResult},
    {"eDelWindowKV", 3, "ns", delWindowKV, falseResult},
};

}  // namespace

std::span<const NativeFunction> storeFunctions() { return kStoreFunctions; }

}  // namespace ui
