/*
 * Turns UI-thread messages into calls of page hooks. Each handler checks the message's pointers
 * and finds the target view by handle or by window id. It then either runs a guarded script built
 * only from numbers, or fetches the hook and calls it with a text value. guarded builds the
 * try/typeof wrapper that every script shares, and installScriptHooks registers one lambda per
 * message on the host. Answers are written back into the report that wParam points to while the
 * sender is still waiting.
 */
#include "ui/script_hooks.h"

#include <string>

#include "base/json_text.h"
#include "base/utf8_text.h"
#include "platform/window/window.h"
#include "ui/window_host.h"

namespace win = platform::window;

namespace ui {
namespace {

// Kept per thread, so a nested UM_NET_CALLBACK on one thread never changes the count another
// thread sees.
thread_local int net_callback_depth = 0;

// Example: guarded("f", "f(1);", "") gives try{if(typeof f === 'function'){f(1);}}catch(e){};
// on_error runs only when the test or the body throws.
std::string guarded(std::string_view name, const std::string& body, std::string_view on_error) {
  std::string script = "try{if(typeof ";
  script += name;
  script += " === 'function'){";
  script += body;
  script += "}}catch(e){";
  script += on_error;
  script += "}";
  return script;
}

const std::string* textOf(win::WPARAM wParam) { return reinterpret_cast<const std::string*>(wParam); }

void onTrayNotify(MBWindowHost& host, const win::CWPSTRUCT& m) {
  // Only the low 16 bits of lParam carry the mouse message; any mouse message other than a left or
  // right button-up is ignored.
  const auto mouse = static_cast<win::UINT>(m.lParam & 0xFFFF);
  if (mouse != win::WM_LBUTTONUP && mouse != win::WM_RBUTTONUP) return;
  wkeWebView view = host.viewOfHandle(m.hwnd);
  if (view == nullptr) return;
  win::POINT cursor;
  win::getCursorPos(&cursor);
  const std::string script = notifyScript(mouse == win::WM_LBUTTONUP, static_cast<std::int32_t>(m.wParam & 0xFFFF),
                                          cursor.x, cursor.y);
  host.api().wkeRunJS(view, script.c_str());
}

void onText(MBWindowHost& host, const win::CWPSTRUCT& m, std::string_view hook, bool needs_lparam) {
  // lParam is tested only when needs_lparam is set, because UM_NET_CALLBACK sends 0 there.
  if (m.wParam == 0 || (needs_lparam && m.lParam == 0)) return;
  callHookWithText(host.api(), host.viewOfHandle(m.hwnd), hook, *textOf(m.wParam));
}

void onDownload(MBWindowHost& host, const win::CWPSTRUCT& m) {
  if (m.wParam == 0 || m.lParam == 0) return;
  auto* report = reinterpret_cast<DownloadReport*>(m.wParam);
  // A report with no task record names no window, so no hook runs and the answer is left as the
  // sender set it.
  if (report->task == nullptr) return;
  wkeWebView view = host.viewOf(report->task->window_id);
  if (view == nullptr) return;
  const EngineApi& api = host.api();
  const std::string script = downloadScript(report->status, report->all, report->done, report->task->context);
  const jsValue result = api.wkeRunJS(view, script.c_str());
  report->answer = api.jsIsUndefined(result) ? 0 : api.jsToInt(api.wkeGlobalExec(view), result);
}

void onNewSelfRun(MBWindowHost& host, const win::CWPSTRUCT& m) {
  if (m.wParam == 0) return;
  wkeWebView view = host.viewOf(static_cast<std::int32_t>(m.wParam));
  if (view == nullptr) return;
  host.api().wkeRunJS(view, newSelfRunScript().c_str());
}

void onDownloadEx(MBWindowHost& host, const win::CWPSTRUCT& m) {
  if (m.wParam == 0 || m.lParam == 0) return;
  auto* report = reinterpret_cast<DownloadExReport*>(m.wParam);
  wkeWebView view = host.viewOf(report->window_id);
  const EngineApi& api = host.api();
  // A null view is passed on; callHookWithText answers nullopt for it, which turns into an answer
  // of 0.
  const std::optional<jsValue> result =
      callHookWithText(api, view, kDownloadExHook, base::writeCompactJson(report->document));
  report->answer = !result || api.jsIsUndefined(*result) ? 0 : api.jsToInt(api.wkeGlobalExec(view), *result);
}

void onActivate(MBWindowHost& host, const win::CWPSTRUCT& m) {
  wkeWebView view = host.viewOfHandle(m.hwnd);
  if (view == nullptr) return;
  const auto other_hwnd = static_cast<win::HWND>(m.lParam);
  std::int32_t other = -1;
  if (other_hwnd != 0) {
    wkeWebView other_view = host.viewOfHandle(other_hwnd);
    other = other_view != nullptr ? host.api().wkeGetWebviewId(other_view) : 0;
  }
  const std::string script = windowsActivateScript(static_cast<std::uint32_t>(m.wParam & 0xFFFF), other);
  host.api().wkeRunJS(view, script.c_str());
}

}  // namespace

std::string fetchHookScript(std::string_view name) {
  std::string body = "return ";
  body += name;
  body += ";";
  return guarded(name, body, "return 0");
}

std::string windowsActivateScript(std::uint32_t state, std::int32_t other) {
  return guarded("zWindowsActivate",
                 "zWindowsActivate(" + std::to_string(state) + "," + std::to_string(other) + ");;", "");
}

std::string notifyScript(bool left_button, std::int32_t icon, int x, int y) {
  const std::string name = left_button ? "zNotify_LButtonUp" : "zNotify_RButtonUp";
  return guarded(name,
                 name + "(" + std::to_string(icon) + "," + std::to_string(x) + "," + std::to_string(y) + ");;", "");
}

std::string newSelfRunScript() { return guarded("zNewSelfRun", "return zNewSelfRun();", ""); }

std::string downloadScript(std::int32_t status, std::uint32_t all, std::uint32_t done, std::uint32_t context) {
  return guarded("zDownload",
                 "return zDownload(" + std::to_string(status) + "," + std::to_string(all) + "," +
                     std::to_string(done) + "," + std::to_string(context) + ");",
                 "return 0");
}

int netCallbackDepth() { return net_callback_depth; }

std::optional<jsValue> callHookWithText(const EngineApi& api, wkeWebView view, std::string_view name,
                                        const std::string& text) {
  if (view == nullptr) return std::nullopt;
  const jsValue hook = api.wkeRunJS(view, fetchHookScript(name).c_str());
  // The 0 from the catch branch and a missing hook both fail this test, so only a real function is
  // ever called.
  if (api.jsTypeOf(hook) != JSTYPE_FUNCTION) return std::nullopt;
  jsExecState es = api.wkeGlobalExec(view);
  // The engine makes no string of ill-formed UTF-8 at all.
  jsValue argument = api.jsString(es, base::replaceInvalidUtf8(text).c_str());
  return api.jsCall(es, hook, api.jsUndefined(), &argument, 1);
}

void installScriptHooks(MBWindowHost& host) {
  MBWindowHost* h = &host;
  // The lambdas hold a raw pointer to the host, so the host must outlive the installed handlers.
  host.setUiMessageHandler(win::WM_ACTIVATE, [h](const win::CWPSTRUCT& m) { onActivate(*h, m); });
  host.setUiMessageHandler(win::UM_TRAY_NOTIFY, [h](const win::CWPSTRUCT& m) { onTrayNotify(*h, m); });
  host.setUiMessageHandler(win::UM_QRVS_CALLBACK,
                           [h](const win::CWPSTRUCT& m) { onText(*h, m, kQrvsCallbackHook, true); });
  host.setUiMessageHandler(win::UM_DOWNLOAD, [h](const win::CWPSTRUCT& m) { onDownload(*h, m); });
  host.setUiMessageHandler(win::UM_NEW_SELF_RUN, [h](const win::CWPSTRUCT& m) { onNewSelfRun(*h, m); });
  host.setUiMessageHandler(win::UM_NET_CALLBACK,
                           [h](const win::CWPSTRUCT& m) {
                             // Counted around the call so code that the hook triggers on this
                             // thread can see, through netCallbackDepth, that it is inside a net
                             // callback.
                             ++net_callback_depth;
                             onText(*h, m, kNetCallbackHook, false);
                             --net_callback_depth;
                           });
  host.setUiMessageHandler(win::UM_DOWNLOAD_EX, [h](const win::CWPSTRUCT& m) { onDownloadEx(*h, m); });
}

}  // namespace ui
