// The engine events the program installs on every web window, and the
// callbacks of its own that fill some of them.
//
// Threads: everything here runs on the UI thread (engine callbacks are
// delivered there).
//
// The built-in callbacks reach the engine through the process's table,
// engineApi(), not through their user parameter: that parameter belongs to
// the window host, which every slot of a window shares.
#pragma once

#include <optional>

#include "base/log_sink.h"
#include "ui/engine_api.h"

namespace ui {

// Thirteen slots in installation order, each empty (null) or one callback.
struct EngineCallbackTable {
  wkeDidCreateScriptContextCallback script_context_created = nullptr;  // 1
  wkeWindowClosingCallback window_closing = nullptr;                   // 2
  wkeWindowDestroyCallback window_destroyed = nullptr;                 // 3
  wkeDocumentReadyCallback document_ready = nullptr;                   // 4
  wkeTitleChangedCallback title_changed = nullptr;                     // 5
  wkeCreateViewCallback create_view = nullptr;                         // 6
  wkeLoadUrlBeginCallback load_url_begin = nullptr;                    // 7
  wkeLoadUrlEndCallback load_url_end = nullptr;                        // 8
  wkeLoadingFinishCallback loading_finished = nullptr;                 // 9
  wkeDocumentReady2Callback document_ready2 = nullptr;                 // 10
  wkePaintUpdatedCallback paint_updated = nullptr;                     // 11
  wkeNavigationCallback navigation = nullptr;                          // 12
  wkeConsoleCallback console = nullptr;                                // 13
};

// The slots the window host serves.
struct WindowHostCallbacks {
  wkeWindowClosingCallback window_closing = nullptr;
  wkeWindowDestroyCallback window_destroyed = nullptr;
  wkeDocumentReadyCallback document_ready = nullptr;
  wkeCreateViewCallback create_view = nullptr;
  wkeLoadUrlBeginCallback load_url_begin = nullptr;
};

// The table the program installs: slots 1 and 8 do nothing, 5 copies the
// title, 2, 3, 4, 6 and 7 come from host, 13 is the console bridge in
// developer mode only, and 9 to 12 stay empty.
[[nodiscard]] EngineCallbackTable fillCallbackTable(bool developer_mode, const WindowHostCallbacks& host);

// For every non-empty slot, in slot order, calls its registration function
// (wkeOnDidCreateScriptContext ... wkeOnConsole) with view, the callback and
// user. A slot whose registration export is missing is skipped.
void installCallbacks(const EngineApi& api, wkeWebView view, const EngineCallbackTable& table, void* user);

// Slots 1 and 8: nothing to do.
void ignoreScriptContextCreated(wkeWebView view, void* param, wkeWebFrameHandle frame, void* context,
                                int extension_group, int world_id);
void ignoreLoadUrlEnd(wkeWebView view, void* param, const utf8* url, wkeNetJob job, void* buf, int len);

// Slot 5: the view's native title becomes the page's title.
void copyTitle(wkeWebView view, void* param, const wkeString title);

// Slot 13: the message text goes to the console log at the level
// consoleLogLevel gives; other levels, the source, line and stack are
// dropped.
void bridgeConsole(wkeWebView view, void* param, wkeConsoleLevel level, const wkeString message,
                   const wkeString source_name, unsigned source_line, const wkeString stack_trace);

// The log level of an engine console level: 1 log and 5 info Info,
// 2 warning Warn, 3 error Error, 4 debug Debug, 6 revoked error Fatal;
// nullopt for any other value.
[[nodiscard]] std::optional<base::LogLevel> consoleLogLevel(int engine_level);

// Where the console bridge writes; the program connects it to its "Console"
// logger. Empty (the default) drops the messages.
void setConsoleLog(base::LogSink sink);

}  // namespace ui
