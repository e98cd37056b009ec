/*
 * Builds the per-window table of engine event callbacks, installs it through the registration
 * exports in engineApi(), and supplies the program's own handlers for the title, console and
 * ignored slots. fillCallbackTable runs first, and its result then goes to installCallbacks with
 * the view and the host's user pointer. The console bridge writes through one process-wide sink,
 * which setConsoleLog replaces and bridgeConsole reads on each message.
 */
#include "ui/engine_callbacks.h"

#include <utility>

namespace ui {
namespace {

// Function-local static, so the sink exists on first use by either setConsoleLog or bridgeConsole;
// it starts empty.
base::LogSink& consoleLog() {
  static base::LogSink sink;
  return sink;
}

template <class Register, class Callback>
void install(Register registration, wkeWebView view, Callback callback, void* user) {
  // A null callback leaves the slot unregistered, and a null registration export (one the library
  // lacks) is skipped rather than called.
  if (callback != nullptr && registration != nullptr) registration(view, callback, user);
}

}  // namespace

EngineCallbackTable fillCallbackTable(bool developer_mode, const WindowHostCallbacks& host) {
  EngineCallbackTable table;
  table.script_context_created = ignoreScriptContextCreated;
  table.window_closing = host.window_closing;
  table.window_destroyed = host.window_destroyed;
  table.document_ready = host.document_ready;
  table.title_changed = copyTitle;
  table.create_view = host.create_view;
  table.load_url_begin = host.load_url_begin;
  table.load_url_end = ignoreLoadUrlEnd;
  // Outside developer mode slot 13 stays null, so installCallbacks registers no console handler at
  // all.
  if (developer_mode) table.console = bridgeConsole;
  return table;
}

void installCallbacks(const EngineApi& api, wkeWebView view, const EngineCallbackTable& table, void* user) {
  install(api.wkeOnDidCreateScriptContext, view, table.script_context_created, user);
  install(api.wkeOnWindowClosing, view, table.window_closing, user);
  install(api.wkeOnWindowDestroy, view, table.window_destroyed, user);
  install(api.wkeOnDocumentReady, view, table.document_ready, user);
  install(api.wkeOnTitleChanged, view, table.title_changed, user);
  install(api.wkeOnCreateView, view, table.create_view, user);
  install(api.wkeOnLoadUrlBegin, view, table.load_url_begin, user);
  install(api.wkeOnLoadUrlEnd, view, table.load_url_end, user);
  install(api.wkeOnLoadingFinish, view, table.loading_finished, user);
  install(api.wkeOnDocumentReady2, view, table.document_ready2, user);
  install(api.wkeOnPaintUpdated, view, table.paint_updated, user);
  install(api.wkeOnNavigation, view, table.navigation, user);
  install(api.wkeOnConsole, view, table.console, user);
}

void ignoreScriptContextCreated(wkeWebView, void*, wkeWebFrameHandle, void*, int, int) {}

void ignoreLoadUrlEnd(wkeWebView, void*, const utf8*, wkeNetJob, void*, int) {}

void copyTitle(wkeWebView view, void*, const wkeString title) {
  const EngineApi& api = engineApi();
  // If either export is missing, the native title is left as it is.
  if (api.wkeGetString == nullptr || api.wkeSetWindowTitle == nullptr) return;
  const utf8* text = api.wkeGetString(title);
  // A null string from the engine becomes an empty title.
  api.wkeSetWindowTitle(view, text != nullptr ? text : "");
}

void bridgeConsole(wkeWebView, void*, wkeConsoleLevel level, const wkeString message, const wkeString, unsigned,
                   const wkeString) {
  const std::optional<base::LogLevel> log_level = consoleLogLevel(level);
  const base::LogSink& sink = consoleLog();
  const EngineApi& api = engineApi();
  // Unknown levels, an empty sink or a missing wkeGetString drop the message before any text is
  // fetched.
  if (!log_level || !sink || api.wkeGetString == nullptr) return;
  const utf8* text = api.wkeGetString(message);
  sink(*log_level, text != nullptr ? text : "");
}

std::optional<base::LogLevel> consoleLogLevel(int engine_level) {
  // For example, wkeLevelInfo maps to kInfo, while a value such as 7 maps to nullopt, which makes
  // bridgeConsole drop the message.
  switch (engine_level) {
    case wkeLevelLog:
    case wkeLevelInfo:
      return base::LogLevel::kInfo;
    case wkeLevelWarning:
      return base::LogLevel::kWarn;
    case wkeLevelError:
      return base::LogLevel::kError;
    case wkeLevelDebug:
      return base::LogLevel::kDebug;
    case wkeLevelRevokedError:
      return base::LogLevel::kFatal;
    default:
      return std::nullopt;
  }
}

void setConsoleLog(base::LogSink sink) { consoleLog() = std::move(sink); }

}  // namespace ui
