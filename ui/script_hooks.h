// The script hooks: optional global functions of a page, named z..., that
// the program calls when something happens, and the UI messages by which
// other threads hand those events to the UI thread.
//
// A page defines only the hooks it cares about. Every hook is looked up
// anew for every event (a page may define, replace or delete one at any
// time); a hook that is missing or throws counts as absent and never
// disturbs the program.
//
// Two ways of calling a hook:
// - direct script: a script that tests for the hook and calls it with
//   literal arguments, run in the page. Only numbers ever go into these
//   scripts.
// - fetch and call: a script that only returns the hook function; when it
//   is a function it is called (this undefined) with one string argument in
//   the page's global execution state. Texts from messages travel only this
//   way, as string values, never as script text: they arrive unchanged
//   (quotes, backslashes, line and paragraph separators, characters beyond
//   U+FFFF). A text is passed up to its first NUL byte, and bytes that are
//   not valid UTF-8 arrive as U+FFFD.
//
// UI messages (sent with sendMessage, so the sender waits until the hook has
// returned; whatever wParam points to is the sender's and stays valid until
// then). A message whose wParam is 0, or whose lParam is 0 where it must be
// non-zero, is skipped; one whose target window no longer exists is
// dropped, and the sender is released all the same.
//
//   UM_TRAY_NOTIFY   wParam tray icon id (low 16 bits), lParam the mouse
//                    message (low 16 bits): WM_LBUTTONUP calls
//                    zNotify_LButtonUp(icon, x, y), WM_RBUTTONUP
//                    zNotify_RButtonUp(icon, x, y) in the page of the window
//                    the message was sent to; x, y is the pointer's position
//                    when handled (0, 0 when unknown).
//   UM_QRVS_CALLBACK wParam: const std::string* (a command-channel reply),
//                    lParam non-zero. zQrvsCallBack(text) in the page of
//                    the window the message was sent to.
//   UM_DOWNLOAD      wParam: DownloadReport*, lParam non-zero.
//                    zDownload(status, all, done, context) in the page of
//                    the window named by the task record; the result,
//                    converted to an integer, becomes the report's answer
//                    (0 when the hook returns nothing, is missing or throws).
//   UM_NEW_SELF_RUN  wParam: the window id (the main window), lParam 0.
//                    zNewSelfRun() in that window's page.
//   UM_NET_CALLBACK  wParam: const std::string* (a JSON text), lParam 0.
//                    zNetCallBack(text) in the page of the window the
//                    message was sent to.
//   UM_DOWNLOAD_EX   wParam: DownloadExReport*, lParam non-zero.
//                    zDownloadEx(text) with the document as compact JSON, in
//                    the page of the window the report names; the result
//                    converted to an integer becomes the answer, 0 when
//                    the hook returns nothing, is missing or throws.
//   WM_ACTIVATE      zWindowsActivate(state, other) in the page of the
//                    window being activated or deactivated: state the low
//                    16 bits of wParam (0 inactive, 1 active, 2 by a click),
//                    other the window id of lParam's window when it is a
//                    web window, 0 for a window of another kind, -1 for none.
//
// Threads: the handlers and every function here run on the UI thread (the
// thread message hook runs there); the record types may be filled on any
// thread by the sender.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <json/json.h>

#include "ui/engine_api.h"

class MBWindowHost;

namespace ui {

// What a download carries for its page: the window to notify and the
// number the page gave when it started the download.
struct DownloadTaskRecord {
  std::int32_t window_id = 0;
  std::uint32_t context = 0;
};

// The report a UM_DOWNLOAD carries, in this order.
struct DownloadReport {
  std::int32_t status = 0;
  std::uint32_t done = 0;   // bytes done
  std::uint32_t all = 0;    // bytes in all
  const DownloadTaskRecord* task = nullptr;
  std::int32_t answer = 0;  // the page's answer; 0 before the call
};

// The report a UM_DOWNLOAD_EX carries: the document for the page, the
// window whose page gets it, and the page's answer.
struct DownloadExReport {
  std::int32_t window_id = 0;
  Json::Value document;
  std::int32_t answer = 0;  // 0 before the call
};

// Hook names.
inline constexpr std::string_view kQrvsCallbackHook = "zQrvsCallBack";
inline constexpr std::string_view kNetCallbackHook = "zNetCallBack";
inline constexpr std::string_view kDownloadExHook = "zDownloadEx";
inline constexpr std::string_view kCreateViewHook = "zCreateView";

// The script that returns the named hook when it is a function:
// "try{if(typeof NAME === 'function'){return NAME;}}catch(e){return 0}".
[[nodiscard]] std::string fetchHookScript(std::string_view name);

// The direct scripts, numbers in plain decimal.
[[nodiscard]] std::string windowsActivateScript(std::uint32_t state, std::int32_t other);
[[nodiscard]] std::string notifyScript(bool left_button, std::int32_t icon, int x, int y);
[[nodiscard]] std::string newSelfRunScript();
[[nodiscard]] std::string downloadScript(std::int32_t status, std::uint32_t all, std::uint32_t done,
                                         std::uint32_t context);

// Fetches the named hook in the view's page and, when it is a function,
// calls it with `text` as a string; the call's result, or nullopt when the
// hook is absent (or the view is null).
std::optional<jsValue> callHookWithText(const EngineApi& api, wkeWebView view, std::string_view name,
                                        const std::string& text);

// How many UM_NET_CALLBACK messages the calling thread is handling right
// now (nested hook calls count each). A thread that is inside one may be
// holding up the thread that sent it.
[[nodiscard]] int netCallbackDepth();

// Installs the handlers of WM_ACTIVATE and the UI messages above on the
// host's thread message hook. The host's engine table must be set.
void installScriptHooks(MBWindowHost& host);

}  // namespace ui
