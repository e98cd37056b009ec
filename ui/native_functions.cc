/*
 * Implements the call path of every native function: bindNativeFunctions puts each table row in a
 * slot and binds that slot's function under the row's name, the engine calls the slot, and
 * runNative builds a NativeCall, applies the row's argument check and runs the handler or the
 * fallback. NativeCall wraps the engine's argument reads and result builders for one call.
 * Alongside sit the shared default results, the program-directory switch and page URL resolution.
 */
#include "ui/native_functions.h"

#include <algorithm>
#include <array>
#include <filesystem>
#include <system_error>
#include <utility>

#include "base/utf8_text.h"
#include "platform/process.h"

#include "ui/ui_package.h"
#include "ui/window_host.h"

namespace ui {

namespace {

// The engine calls a native with its execution state and one user
// parameter (the host), never with the row it was bound for: each bound row
// gets a slot of its own, a function that knows its index.
constexpr std::size_t kSlots = 192;
// The row of each slot, written by bindNativeFunctions; a slot must have its row set before the
// engine calls it.
std::array<const NativeFunction*, kSlots> gSlotRows{};

template <std::size_t I>
jsValue slot(jsExecState es, void* host) {
  // The user parameter is the host pointer given to wkeJsBindFunction at binding.
  return runNative(*gSlotRows[I], *static_cast<MBWindowHost*>(host), es);
}

template <std::size_t... I>
constexpr std::array<wkeJsNativeFunction, kSlots> makeSlots(std::index_sequence<I...>) {
  // Expands to 192 distinct instantiations, so each slot index has its own function address.
  return {&slot<I>...};
}
constexpr std::array<wkeJsNativeFunction, kSlots> kSlotFunctions = makeSlots(std::make_index_sequence<kSlots>());

// 'a', and any character other than 'n', 's' or 'b', accepts every argument type.
bool hasType(const EngineApi& api, jsExecState es, int index, char wanted) {
  switch (wanted) {
    case 'n': return api.jsArgType(es, index) == JSTYPE_NUMBER;
    case 's': return api.jsArgType(es, index) == JSTYPE_STRING;
    case 'b': return api.jsArgType(es, index) == JSTYPE_BOOLEAN;
    default: return true;
  }
}

}  // namespace

// --- NativeCall ----------------------------------------------------------------

NativeCall::NativeCall(MBWindowHost& host, jsExecState es)
    : host_(host), api_(host.api()), es_(es), view_(host.api().jsGetWebView(es)) {}

std::int32_t NativeCall::callerId() const { return api_.wkeGetWebviewId(view_); }

int NativeCall::count() const { return api_.jsArgCount(es_); }
jsType NativeCall::type(int index) const { return api_.jsArgType(es_, index); }
jsValue NativeCall::arg(int index) const { return api_.jsArg(es_, index); }
double NativeCall::number(int index) const { return api_.jsToDouble(es_, arg(index)); }
int NativeCall::integer(int index) const { return api_.jsToInt(es_, arg(index)); }
bool NativeCall::boolean(int index) const { return api_.jsToBoolean(es_, arg(index)); }

std::string NativeCall::text(int index) const {
  const char* text = api_.jsToTempString(es_, arg(index));
  return text != nullptr ? std::string(text) : std::string();
}

std::int32_t NativeCall::windowId(int index) const {
  const std::int32_t id = integer(index);
  // Any argument whose ToInt32 is 0, such as a non-numeric string, names the caller's window.
  return id == 0 ? callerId() : id;
}

std::shared_ptr<MBWindow::MBWindowsObj> NativeCall::window(int index) const { return host_.windowOf(windowId(index)); }

jsValue NativeCall::undefined() const { return api_.jsUndefined(); }
jsValue NativeCall::boolValue(bool b) const { return api_.jsBoolean(b); }
jsValue NativeCall::numberValue(double d) const { return api_.jsDouble(d); }
jsValue NativeCall::intValue(int n) const { return api_.jsInt(n); }
jsValue NativeCall::string(const std::string& text) const {
  // The engine takes UTF-8 only (other bytes would lose the whole text).
  return api_.jsString(es_, base::replaceInvalidUtf8(text).c_str());
}

jsValue NativeCall::object(std::initializer_list<Field> fields) const {
  return object(std::vector<Field>(fields));
}

jsValue NativeCall::object(const std::vector<Field>& fields) const {
  const jsValue result = api_.jsEmptyObject(es_);
  for (const auto& [name, value] : fields) {
    jsValue v = 0;
    // A variant holds one alternative, so exactly one of these four tests sets v.
    if (const bool* b = std::get_if<bool>(&value)) v = boolValue(*b);
    if (const double* d = std::get_if<double>(&value)) v = numberValue(*d);
    if (const std::string* s = std::get_if<std::string>(&value)) v = string(*s);
    if (const jsValue* j = std::get_if<jsValue>(&value)) v = *j;
    api_.jsSet(es_, result, name, v);
  }
  return result;
}

jsValue NativeCall::array(const std::vector<jsValue>& values) const {
  const jsValue result = api_.jsEmptyArray(es_);
  for (std::size_t i = 0; i < values.size(); ++i) api_.jsSetAt(es_, result, static_cast<int>(i), values[i]);
  return result;
}

jsValue NativeCall::failedCheck(std::initializer_list<const char*> extra_fields) const {
  // Extras come after success and error in the order given.
  std::vector<Field> fields{{"success", false}, {"error", 0.0}};
  for (const char* name : extra_fields) {
    fields.emplace_back(name, std::string_view(name) == "text" ? Field::second_type(std::string())
                                                               : Field::second_type(0.0));
  }
  // Every field exists with its default before the error is filled in.
  const jsValue result = object(fields);
  // The error is overwritten as an engine integer 87, replacing the 0.0 placeholder.
  api_.jsSet(es_, result, "error", intValue(kInvalidParameter));
  return result;
}

// --- defaults ------------------------------------------------------------------

jsValue undefinedResult(NativeCall& call) { return call.undefined(); }
jsValue falseResult(NativeCall& call) { return call.boolValue(false); }
jsValue trueResult(NativeCall& call) { return call.boolValue(true); }
jsValue zeroResult(NativeCall& call) { return call.intValue(0); }
jsValue emptyTextResult(NativeCall& call) { return call.string(std::string()); }
jsValue failedCheckResult(NativeCall& call) { return call.failedCheck(); }

// --- calls and binding ---------------------------------------------------------------

bool passesCheck(const EngineApi& api, jsExecState es, const NativeFunction& function) {
  // Only as many positions as the check string has are tested; extra arguments pass unchecked, and
  // an empty check passes every call. For example "nsa" needs at least three arguments, the first
  // a number and the second a string.
  const int positions = static_cast<int>(function.check.size());
  if (api.jsArgCount(es) < positions) return false;
  for (int i = 0; i < positions; ++i) {
    if (!hasType(api, es, i, function.check[static_cast<std::size_t>(i)])) return false;
  }
  return true;
}

jsValue runNative(const NativeFunction& function, MBWindowHost& host, jsExecState es) {
  // The view is read in the constructor, so the test below sees whether the call came with a
  // calling view.
  NativeCall call(host, es);
  // No calling view: the call did not come from a page of the virtual host
  // (or its window is gone). Such a call does nothing.
  if (call.view() == nullptr || !passesCheck(host.api(), es, function)) return function.fallback(call);
  return function.handler(call);
}

std::size_t bindNativeFunctions(MBWindowHost& host, std::initializer_list<std::span<const NativeFunction>> tables) {
  std::size_t used = 0;
  for (const auto& table : tables) {
    for (const NativeFunction& row : table) {
      // Binding stops at 192 rows; the rest of this table and every later table stays unbound.
      if (used == kSlots) return used;
      // Slots are filled from index 0 on each call, so a second call repoints the slots an earlier
      // call used.
      gSlotRows[used] = &row;
      host.api().wkeJsBindFunction(row.name, kSlotFunctions[used], &host, row.declared);
      ++used;
    }
  }
  return used;
}

void enterProgramDirectory() {
  std::error_code ignored;  // a directory that cannot be entered leaves the current one
  // The error_code overload reports failure instead of throwing.
  std::filesystem::current_path(platform::programDirectory(), ignored);
}

// --- URLs ----------------------------------------------------------------------------

std::string resolvePageUrl(std::string_view page_url, std::string_view path) {
  if (!path.empty() && path.front() == '/') {
    std::string url(kBaseUrl);
    if (url.ends_with('/')) url.pop_back();
    // The base loses a trailing '/' before the path is added, so base "r/" with "/a.ico" gives
    // "r/a.ico"; "/" alone returns the base unchanged, trailing slash kept.
    return path == "/" ? std::string(kBaseUrl) : url + std::string(path);
  }
  std::string page(page_url);
  // Backslashes become '/' before the last '/' is sought, so "d\p.html" with "a.ico" gives
  // "d/a.ico".
  std::replace(page.begin(), page.end(), '\\', '/');
  const auto slash = page.rfind('/');
  // With no '/' the whole page URL is kept, and an empty path still gets the joining '/'.
  if (slash != std::string::npos) page.resize(slash);
  return page + "/" + std::string(path);
}

}  // namespace ui
