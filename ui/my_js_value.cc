/*
 * Turns script values into MyJsValue records and back through the engine API. capture reads the
 * value's type and keeps numbers, strings and booleans directly, objects and arrays through the
 * page's JSON.stringify, and functions through their string form. restore rebuilds a value from
 * the kept type. Both JSON helpers share pageJsonFunction, which finds the page's JSON object and
 * one of its methods before each call.
 */
#include "ui/my_js_value.h"

namespace ui {

namespace {

// The page's JSON object and one of its functions; undefined when the page
// replaced JSON by something without it.
bool pageJsonFunction(const EngineApi& api, jsExecState es, const char* name, jsValue* json, jsValue* function) {
  wkeWebView view = api.jsGetWebView(es);
  if (view == nullptr) return false;
  *json = api.wkeRunJS(view, "return JSON;");
  if (api.jsTypeOf(*json) != JSTYPE_OBJECT) return false;
  *function = api.jsGet(es, *json, name);
  return api.jsTypeOf(*function) == JSTYPE_FUNCTION;
}

}  // namespace

std::optional<std::string> pageJsonStringify(const EngineApi& api, jsExecState es, jsValue value) {
  jsValue json = 0;
  jsValue stringify = 0;
  if (!pageJsonFunction(api, es, "stringify", &json, &stringify)) return std::nullopt;
  // JSON is passed as the this value and the value as the only argument.
  const jsValue result = api.jsCall(es, stringify, json, &value, 1);
  if (api.jsTypeOf(result) != JSTYPE_STRING) return std::nullopt;
  const char* text = api.jsToTempString(es, result);
  return text != nullptr ? std::optional<std::string>(text) : std::nullopt;
}

jsValue pageJsonParse(const EngineApi& api, jsExecState es, const std::string& text) {
  jsValue json = 0;
  jsValue parse = 0;
  if (!pageJsonFunction(api, es, "parse", &json, &parse)) return api.jsUndefined();
  jsValue argument = api.jsString(es, text.c_str());
  return api.jsCall(es, parse, json, &argument, 1);
}

std::shared_ptr<MyJsValue> MyJsValue::capture(const EngineApi& api, jsExecState es, jsValue value) {
  auto kept = std::make_shared<MyJsValue>();
  kept->type = api.jsTypeOf(value);
  switch (kept->type) {
    case JSTYPE_NUMBER:
      kept->number = api.jsToDouble(es, value);
      break;
    case JSTYPE_STRING:
      if (const char* text = api.jsToTempString(es, value)) kept->text = text;
      break;
    case JSTYPE_BOOLEAN:
      kept->flag = api.jsToBoolean(es, value);
      break;
    case JSTYPE_OBJECT:
    case JSTYPE_ARRAY:
      // A failed stringify leaves json empty while type stays object or array, so restore still
      // takes the JSON branch for it.
      kept->json = pageJsonStringify(api, es, value).value_or(std::string());
      break;
    case JSTYPE_FUNCTION:
      if (const char* source = api.jsToString(es, value)) kept->json = source;
      break;
    default:
      break;
  }
  return kept;
}

jsValue MyJsValue::restore(const EngineApi& api, jsExecState es) const {
  switch (type) {
    case JSTYPE_NUMBER: return api.jsDouble(number);
    case JSTYPE_STRING: return api.jsString(es, text.c_str());
    case JSTYPE_BOOLEAN: return api.jsBoolean(flag);
    case JSTYPE_OBJECT:
    case JSTYPE_ARRAY: return pageJsonParse(api, es, json);
    case JSTYPE_FUNCTION: return api.jsString(es, json.c_str());
    // Null is kept by its type alone; undefined and every type not listed here come back as
    // undefined.
    case JSTYPE_NULL: return api.jsNull();
    default: return api.jsUndefined();
  }
}

}  // namespace ui
