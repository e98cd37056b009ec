// The page's native functions: the global functions whose names begin with
// "e" through which the page talks to the program.
//
// Each function is one row of a table: its name, the argument count the
// engine declares for it, the arguments a call must supply (a type per
// position: 'n' number, 's' string, 'b' boolean, 'a' any), its handler and
// its default result. Every call first passes the shared check: the calling
// frame must be one of the virtual host (the engine gives no calling view
// otherwise), at least as many arguments as positions must be given, and
// each position must have its type. A call that fails the check does
// nothing and returns the default result.
//
// Threads: everything here runs on the UI thread, inside the engine's call.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ui/engine_api.h"

class MBWindowHost;

namespace MBWindow {
class MBWindowsObj;
}

namespace ui {

// Error code of a result object whose call failed the argument check.
inline constexpr int kInvalidParameter = 87;

// One call of a native function as its handler sees it.
class NativeCall {
 public:
  NativeCall(MBWindowHost& host, jsExecState es);

  [[nodiscard]] MBWindowHost& host() const { return host_; }
  [[nodiscard]] const EngineApi& api() const { return api_; }
  [[nodiscard]] jsExecState state() const { return es_; }
  // The calling page's view (never null inside a handler).
  [[nodiscard]] wkeWebView view() const { return view_; }
  // The calling page's window id.
  [[nodiscard]] std::int32_t callerId() const;

  [[nodiscard]] int count() const;
  [[nodiscard]] jsType type(int index) const;
  [[nodiscard]] jsValue arg(int index) const;
  [[nodiscard]] double number(int index) const;
  // The argument as a 32-bit integer (script ToInt32).
  [[nodiscard]] int integer(int index) const;
  [[nodiscard]] bool boolean(int index) const;
  // The argument's UTF-8 text ("" when it has none).
  [[nodiscard]] std::string text(int index) const;
  // A window id argument: 0 stands for the calling page's window.
  [[nodiscard]] std::int32_t windowId(int index) const;
  // The window a window id argument names; null when it is not registered.
  [[nodiscard]] std::shared_ptr<MBWindow::MBWindowsObj> window(int index) const;

  // --- results ---
  [[nodiscard]] jsValue undefined() const;
  [[nodiscard]] jsValue boolValue(bool b) const;
  [[nodiscard]] jsValue numberValue(double d) const;
  [[nodiscard]] jsValue intValue(int n) const;
  // A string of the text; ill-formed UTF-8 sequences become U+FFFD, and the
  // engine takes the text up to its first NUL byte.
  [[nodiscard]] jsValue string(const std::string& text) const;
  using Field = std::pair<const char*, std::variant<bool, double, std::string, jsValue>>;
  // A new object with the fields in order (a jsValue field is set as is).
  [[nodiscard]] jsValue object(std::initializer_list<Field> fields) const;
  [[nodiscard]] jsValue object(const std::vector<Field>& fields) const;
  // A new array of the values.
  [[nodiscard]] jsValue array(const std::vector<jsValue>& values) const;
  // {success: false, error: 87, extra fields at their defaults}: the
  // default result of a function returning a result object. A field named
  // "text" defaults to "", any other extra field to 0.
  [[nodiscard]] jsValue failedCheck(std::initializer_list<const char*> extra_fields = {}) const;

 private:
  MBWindowHost& host_;
  const EngineApi& api_;
  jsExecState es_;
  wkeWebView view_;
};

using NativeHandler = jsValue (*)(NativeCall& call);

struct NativeFunction {
  const char* name;
  unsigned declared;      // the count given to the engine (the function's length)
  std::string_view check; // per checked position: 'n', 's', 'b' or 'a'
  NativeHandler handler;
  NativeHandler fallback; // the default result
};

// The default results most functions share.
jsValue undefinedResult(NativeCall& call);
jsValue falseResult(NativeCall& call);
jsValue trueResult(NativeCall& call);
jsValue zeroResult(NativeCall& call);
jsValue emptyTextResult(NativeCall& call);
jsValue failedCheckResult(NativeCall& call);  // {success, error: 87}

// Whether a call with the arguments of `es` passes `function`'s check.
[[nodiscard]] bool passesCheck(const EngineApi& api, jsExecState es, const NativeFunction& function);
// Runs one call of `function` as the engine delivers it: the check, then
// the handler or the default result.
jsValue runNative(const NativeFunction& function, MBWindowHost& host, jsExecState es);

// Binds every function of the tables with wkeJsBindFunction(name, ...,
// &host, declared). A name bound twice keeps its last row; a second call
// replaces what an earlier call bound. Returns how many
// rows were bound (rows past the framework's capacity are not).
std::size_t bindNativeFunctions(MBWindowHost& host, std::initializer_list<std::span<const NativeFunction>> tables);

// Makes the program directory the current directory, so that relative
// paths of the page are relative to it. Best effort.
void enterProgramDirectory();

// The tables of the UI host itself.
[[nodiscard]] std::span<const NativeFunction> windowFunctions();       // windows, web settings, scripts
[[nodiscard]] std::span<const NativeFunction> storeFunctions();        // key-value stores
[[nodiscard]] std::span<const NativeFunction> fileFunctions();         // files and directories
[[nodiscard]] std::span<const NativeFunction> shellFunctions();        // autostart, launching
[[nodiscard]] std::span<const NativeFunction> trayFunctions();         // tray icons
[[nodiscard]] std::span<const NativeFunction> pendingFunctions();      // signature and default only, for now

// The URL resolution of the window functions: `path` against the URL of
// the calling page (`page_url`). A path starting with "/" is joined to the
// package root ("/" alone gives the root itself); any other path to the
// page's directory with one "/" between.
[[nodiscard]] std::string resolvePageUrl(std::string_view page_url, std::string_view path);

}  // namespace ui
