// A script value kept by the program between page calls: the key-value
// stores and the window-event hooks hold them, and they are restored into
// whichever page asks later.
//
// Objects and arrays are kept as the JSON text the capturing page's own
// JSON.stringify gave (so a restored object is a copy, never the same
// object); a function is kept as its source text and comes back as a
// string. A value that cannot be stringified (a cycle, a throwing toJSON or
// stringify) keeps empty text and restores as undefined.
//
// Threads: capture and restore call the engine, so they run on the UI
// thread; a captured value is immutable and may be shared by any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ui/engine_api.h"

namespace ui {

class MyJsValue {
 public:
  // Script type codes (jsTypeOf); kUndefinedType when nothing was captured.
  static constexpr std::int32_t kUndefinedType = JSTYPE_UNDEFINED;

  MyJsValue() = default;
  virtual ~MyJsValue() = default;

  // Captures `value` of the page of `es`.
  [[nodiscard]] static std::shared_ptr<MyJsValue> capture(const EngineApi& api, jsExecState es, jsValue value);
  // A new value of the page of `es` holding this one (see the header).
  [[nodiscard]] jsValue restore(const EngineApi& api, jsExecState es) const;

  std::int32_t type = kUndefinedType;
  double number = 0;
  bool flag = false;
  std::string text;  // a string's UTF-8 text
  std::string json;  // an object's or array's JSON text, a function's source text (UTF-8)
};

// The page's own JSON.stringify of `value` (found by running "return JSON;"
// in the view of `es`); nullopt when any step fails or the result is not a
// string.
[[nodiscard]] std::optional<std::string> pageJsonStringify(const EngineApi& api, jsExecState es, jsValue value);
// The page's own JSON.parse of `text`; undefined when any step fails.
[[nodiscard]] jsValue pageJsonParse(const EngineApi& api, jsExecState es, const std::string& text);

}  // namespace ui
