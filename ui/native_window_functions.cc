// The page's window functions, web settings and cross-window scripts.
#include <cstdint>
#include <optional>
#include <string>

#include "ui/native_functions.h"
#include "ui/window_host.h"

namespace win = platform::window;

namespace ui {

namespace {

using Window = std::shared_ptr<MBWindow::MBWindowsObj>;

// Gives an empty string when the engine reports no URL for the calling view, so URL resolution
// never reads a null pointer.
std::string callerUrl(const NativeCall& call) {
  const char* url = call.api().wkeGetURL(call.view());
  return url != nullptr ? std::string(url) : std::string();
}

// Resolves the page's text at the given argument against the calling page's own URL, so relative
// paths count from where that page was loaded.
std::string resolveArgument(const NativeCall& call, int index) {
  return resolvePageUrl(callerUrl(call), call.text(index));
}

// 1 when the user-data bit is set, 2 when not, 0 for an unknown window.
jsValue userDataState(NativeCall& call, win::LONG_PTR bit) {
  const Window window = call.window(0);
  if (!window || !win::isWindow(window->handle)) return call.intValue(0);
  // The mask tests only the requested bit; other user-data bits set on the same window do not
  // change the answer.
  return call.intValue((win::getWindowLong(window->handle, win::GWL_USERDATA) & bit) != 0 ? 1 : 2);
}

// Sets or clears one bit of the window's user-data word and leaves the other bits alone: with bits
// 0b101 and bit 0b010, on gives 0b111 and off leaves 0b101. Returns false, changing nothing, when
// the handle is no longer a window.
bool setUserDataBit(win::HWND hwnd, win::LONG_PTR bit, bool on) {
  if (!win::isWindow(hwnd)) return false;
  const win::LONG_PTR bits = win::getWindowLong(hwnd, win::GWL_USERDATA);
  win::setWindowLong(hwnd, win::GWL_USERDATA, on ? bits | bit : bits & ~bit);
  return true;
}

// --- windows -------------------------------------------------------------------

jsValue windowMsg(NativeCall& call) {
  // Sends the command text to the caller's own window, found through its caller id; the result is
  // always undefined.
  call.host().windowCommand(call.host().handleOf(call.callerId()), call.text(0));
  return call.undefined();
}

jsValue windowMsgOther(NativeCall& call) {
  // An unknown window id makes this a no-op, and the script still gets undefined.
  if (const Window window = call.window(0)) call.host().windowCommand(window->handle, call.text(1));
  return call.undefined();
}

jsValue hookWindowMsg(NativeCall& call) {
  // Arguments 0 and 1 are read as window ids, 2 and 3 as texts, 4 as a captured script value and 5
  // as an integer, in the order registerHook takes them.
  const std::int32_t receiver = call.windowId(0);
  const std::int32_t watched = call.windowId(1);
  const auto value = MyJsValue::capture(call.api(), call.state(), call.arg(4));
  const auto registration = call.host().registerHook(receiver, watched, call.text(2), call.text(3), value,
                                                     call.integer(5));
  // success is true only when the error equals kOk; error and id are reported as numbers in every
  // case, so a page can read why a registration failed.
  return call.object({{"success", registration.error == MBHookManager::kOk},
                      {"error", static_cast<double>(registration.error)},
                      {"id", static_cast<double>(registration.hook_id)}});
}
jsValue hookWindowMsgDefault(NativeCall& call) { return call.failedCheck({"id"}); }

// Answers true whether or not the hook id was registered.
jsValue delHookMsg(NativeCall& call) {
  call.host().hooks().remove(call.integer(0));
  return call.boolValue(true);
}

// Maps the page's type number: 2 gives a transparent window, 3 a control, and any other value, 0
// and 1 included, a popup.
wkeWindowType engineWindowType(int type) {
  switch (type) {
    case 2: return WKE_WINDOW_TYPE_TRANSPARENT;
    case 3: return WKE_WINDOW_TYPE_CONTROL;
    default: return WKE_WINDOW_TYPE_POPUP;
  }
}

jsValue createWindow(NativeCall& call) {
  MBWindowHost& host = call.host();
  win::HWND parent = 0;
  // A parent id of 0 means no parent; a non-zero id that names no window ends the call with
  // undefined before any window is made.
  if (const std::int32_t parent_id = call.integer(1); parent_id != 0) {
    parent = host.handleOf(parent_id);
    if (parent == 0) return call.undefined();
  }
  // The URL is used only when argument 2 is a string; otherwise the window is created with an
  // empty URL.
  const std::string url = call.type(2) == JSTYPE_STRING ? resolveArgument(call, 2) : std::string();
  wkeWebView view = host.createWebWindow(engineWindowType(call.integer(0)), parent, call.integer(3), call.integer(4),
                                         call.integer(5), call.integer(6), call.boolean(7), url);
  if (view == nullptr) return call.undefined();
  return call.intValue(call.api().wkeGetWebviewId(view));
}

jsValue createPopMenuWindow(NativeCall& call) {
  enterProgramDirectory();
  MBWindowHost& host = call.host();
  const std::string url = call.type(0) == JSTYPE_STRING ? resolveArgument(call, 0) : std::string();
  const int x = call.integer(1);
  const int y = call.integer(2);
  const int width = call.integer(3);
  const int height = call.integer(4);
  // Placement with a 1920-pixel-wide screen: x 1800 and width 200 give 2000, which is not below
  // 1920, so left becomes 1600 and the menu opens to the left of the point; x 100 keeps left at
  // 100.
  const int left = x + width < MBWindowHost::screenSize().width ? x : x - width;
  // The menu goes above the point when it fits: y 500 with height 300 gives top 200, while y 100
  // with height 300 would give -200, so top stays 100 and the menu opens below.
  const int top = y - height > 0 ? y - height : y;
  wkeWebView view = host.createWebWindow(WKE_WINDOW_TYPE_TRANSPARENT, 0, left, top, width, height, false, url);
  if (view == nullptr) return call.undefined();
  const std::int32_t id = call.api().wkeGetWebviewId(view);
  host.setPopupMenuFlag(id, true);
  // Only a menu window with a URL is shown as a topmost tool window; without one it stays as
  // created.
  if (!url.empty()) host.showAsTopmostToolWindow(host.handleOf(id));
  return call.intValue(id);
}

jsValue getWindowId(NativeCall& call) { return call.intValue(call.callerId()); }

jsValue getParentWindow(NativeCall& call) {
  const Window window = call.window(0);
  if (!window) return call.intValue(0);
  // The parent handle is mapped back to a web window; a parent of another kind, no parent, or an
  // unknown window id all give 0.
  const Window parent = call.host().windowOfHandle(win::getParent(window->handle));
  return call.intValue(parent ? parent->id : 0);
}

jsValue checkWindowId(NativeCall& call) { return call.boolValue(call.host().isWindow(call.windowId(0))); }

jsValue setMainWindow(NativeCall& call) {
  const Window window = call.window(0);
  if (!window) return call.boolValue(false);
  // Returns false only when the id names no window; otherwise the host's main window is replaced
  // and the call returns true.
  call.host().setMainWindow(window->id, window->handle);
  return call.boolValue(true);
}

jsValue getMainWindow(NativeCall& call) { return call.intValue(call.host().mainWindowId()); }

jsValue windowLoadUrl(NativeCall& call) {
  const std::int32_t id = call.windowId(0);
  if (!call.host().isWindow(id)) return call.boolValue(false);
  return call.boolValue(call.host().loadUrl(id, resolveArgument(call, 1)));
}

jsValue setWindowIcon(NativeCall& call) {
  const std::int32_t id = call.windowId(0);
  if (!call.host().isWindow(id)) return call.boolValue(false);
  // The resolved URL is read from the host's package, and its bytes are copied into a byte vector
  // for the host.
  const std::string file = call.host().package().readPageFile(resolveArgument(call, 1));
  const std::vector<std::uint8_t> bytes(file.begin(), file.end());
  return call.boolValue(call.host().setWindowIcon(id, bytes));
}

jsValue setWindowSize(NativeCall& call) {
  return call.boolValue(call.host().setSize(call.windowId(0), call.integer(1), call.integer(2)));
}

jsValue getWindowSize(NativeCall& call) {
  int width = 0;
  int height = 0;
  // When the host cannot report a size, the page gets undefined, not an object of zeros.
  if (!call.host().sizeOf(call.windowId(0), &width, &height)) return call.undefined();
  return call.object({{"width", static_cast<double>(width)}, {"height", static_cast<double>(height)}});
}

jsValue moveWindow(NativeCall& call) {
  return call.boolValue(call.host().move(call.windowId(0), call.integer(1), call.integer(2)));
}

jsValue setWindowXY(NativeCall& call) {
  return call.boolValue(call.host().setPosition(call.windowId(0), call.integer(1), call.integer(2)));
}

jsValue setWindowReverseXY(NativeCall& call) {
  return call.boolValue(call.host().reversePosition(call.windowId(0), call.integer(1), call.integer(2)));
}

jsValue setWindowReverseXY2(NativeCall& call) {
  return call.boolValue(call.host().reversePositionBeside(call.windowId(0), call.windowId(1), call.integer(2)));
}

jsValue getWindowXY(NativeCall& call) {
  int left = 0;
  int top = 0;
  if (!call.host().positionOf(call.windowId(0), &left, &top)) return call.undefined();
  // The keys are upper-case X and Y, unlike the lower-case width and height of the size objects.
  return call.object({{"X", static_cast<double>(left)}, {"Y", static_cast<double>(top)}});
}

jsValue windowToCenter(NativeCall& call) { return call.boolValue(call.host().center(call.windowId(0))); }

jsValue getScreenSize(NativeCall& call) {
  const win::ScreenSize screen = MBWindowHost::screenSize();
  return call.object({{"width", static_cast<double>(screen.width)}, {"height", static_cast<double>(screen.height)}});
}

jsValue getWindowTrayHeight(NativeCall& call) { return call.intValue(MBWindowHost::taskbarHeight()); }

jsValue flashWindow(NativeCall& call) {
  return call.boolValue(call.host().flash(call.windowId(0), call.boolean(1)));
}

jsValue jsCall(NativeCall& call) {
  const Window window = call.window(0);
  const std::string script = call.text(1);
  // An unknown window or an empty script returns undefined without running anything.
  if (!window || script.empty()) return call.undefined();
  return call.api().wkeRunJS(window->view, script.c_str());
}

jsValue isReady(NativeCall& call) {
  const Window window = call.window(0);
  // False both for an unknown window and for a document that is not ready yet.
  return call.boolValue(window && call.api().wkeIsDocumentReady(window->view));
}

jsValue setWindowAlpha(NativeCall& call) {
  std::optional<std::uint8_t> alpha;
  std::optional<std::uint32_t> color_key;
  // Each optional part is taken only when it is present and a number; otherwise it reaches the
  // host as nullopt. The cast to 8 bits keeps only the low byte of the alpha.
  if (call.count() > 1 && call.type(1) == JSTYPE_NUMBER) alpha = static_cast<std::uint8_t>(call.integer(1));
  if (call.count() > 2 && call.type(2) == JSTYPE_NUMBER) color_key = static_cast<std::uint32_t>(call.integer(2));
  return call.boolValue(call.host().setAlpha(call.windowId(0), alpha, color_key));
}

jsValue windowClearBorder(NativeCall& call) { return call.boolValue(call.host().clearBorder(call.windowId(0))); }

jsValue setRoundWindow(NativeCall& call) {
  return call.boolValue(call.host().roundCorners(call.windowId(0), call.integer(1), call.integer(2)));
}

jsValue isWindowEnabled(NativeCall& call) { return userDataState(call, MBWindowHost::kInputEnabled); }

jsValue isWindowVisible(NativeCall& call) {
  const Window window = call.window(0);
  if (!window || !win::isWindow(window->handle)) return call.intValue(0);
  return call.intValue(win::isWindowVisible(window->handle) ? 1 : 2);
}

jsValue isWindowMinimize(NativeCall& call) {
  const Window window = call.window(0);
  if (!window || !win::isWindow(window->handle)) return call.intValue(0);
  // The codes run the other way from the visibility check: 2 means minimized, 1 not minimized, and
  // 0 an unknown window.
  return call.intValue(win::isIconic(window->handle) ? 2 : 1);
}

jsValue setDropFiles(NativeCall& call) {
  const Window window = call.window(0);
  if (!window) return call.boolValue(false);
  const bool on = call.boolean(1);
  const win::HWND hwnd = window->handle;
  // The user-data bit is changed first; when the handle is gone the call fails here and the
  // extended style is left untouched.
  if (!setUserDataBit(hwnd, MBWindowHost::kAcceptFiles, on)) return call.boolValue(false);
  const win::LONG_PTR ex = win::getWindowLong(hwnd, win::GWL_EXSTYLE);
  // WS_EX_ACCEPTFILES is turned on or off with the same flag, so the window's extended style
  // follows the user-data bit.
  win::setWindowLong(hwnd, win::GWL_EXSTYLE, on ? ex | win::WS_EX_ACCEPTFILES : ex & ~win::WS_EX_ACCEPTFILES);
  return call.boolValue(true);
}

jsValue enableRClick(NativeCall& call) {
  const Window window = call.window(0);
  // False for an unknown window or for a handle that is no longer a window; true once the bit is
  // set or cleared.
  return call.boolValue(window && setUserDataBit(window->handle, MBWindowHost::kRightButton, call.boolean(1)));
}

// --- web settings ----------------------------------------------------------------

template <void (*EngineApi::*Setting)(wkeWebView, bool)>
jsValue webSetting(NativeCall& call) {
  // Setting points to an EngineApi member holding a function that takes a view and a flag; each
  // instantiation switches one engine setting for the window named by argument 0.
  const Window window = call.window(0);
  if (!window) return call.boolValue(false);
  (call.api().*Setting)(window->view, call.boolean(1));
  return call.boolValue(true);
}

// Each entry pairs the name a page calls with the handler above that serves it; the three web
// settings reuse webSetting, each with a different engine member.
constexpr NativeFunction kWindowFunctions[] = {
    {"eWindowMsg", 2, "s", windowMsg, undefinedResult},
    {"eWindowMsg_other", 3, "ns", windowMsgOther, undefinedResult},
    {"eHookWindowMsg", 7, "nnsssn", hookWindowMsg, hookWindowMsgDefault},
    {"eDelHookMsg", 2, "n", delHookMsg, falseResult},
    {"eCreateWindow", 9, "naaaaaaa", createWindow, undefinedResult},
    {"eCreatePopMenuWindow", 6, "annnn", createPopMenuWindow, undefinedResult},
    {"eGetWindowID", 1, "", getWindowId, zeroResult},
    {"eGetParentWindow", 2, "n", getParentWindow, zeroResult},
    {"eCheckWindowID", 2, "n", checkWindowId, falseResult},
    {"eSetMainWindow", 2, "n", setMainWindow, falseResult},
    {"eGetMainWindow", 1, "", getMainWindow, zeroResult},
    {"eWindowLoadUrl", 3, "ns", windowLoadUrl, falseResult},
    {"eSetWindowIcon", 3, "ns", setWindowIcon, falseResult},
    {"eSetWindowSize", 4, "nnn", setWindowSize, falseResult},
    {"eGetWindowSize", 2, "n", getWindowSize, undefinedResult},
    {"eMoveWindow", 4, "nnn", moveWindow, falseResult},
    {"eSetWindowXY", 4, "nnn", setWindowXY, falseResult},
    {"eSetWindowReverseXY", 4, "nnn", setWindowReverseXY, falseResult},
    {"eSetWindowReverseXY2", 4, "nnn", setWindowReverseXY2, falseResult},
    {"eGetWindowXY", 2, "n", getWindowXY, undefinedResult},
    {"eWindowToCenter", 2, "n", windowToCenter, falseResult},
    {"eGetScreenSize", 1, "", getScreenSize, undefinedResult},
    {"eGetWindowTrayHeight", 1, "", getWindowTrayHeight, undefinedResult},
    {"eFlashWindow", 3, "nb", flashWindow, falseResult},
    {"eJSCall", 3, "ns", jsCall, undefinedResult},
    {"eIsReady", 2, "n", isReady, falseResult},
    // Alpha and colour key are each optional: eSetWindowAlpha(id, 200) sets
    // the alpha alone.
    {"eSetWindowAlpha", 4, "n", setWindowAlpha, falseResult},
    {"eWindowClearBorder", 2, "n", windowClearBorder, falseResult},
    {"eSetRoundWindow", 4, "nnn", setRoundWindow, falseResult},
    {"eIsWindowEnabled", 2, "n", isWindowEnabled, zeroResult},
    {"eIsWindowVisible", 2, "n", isWindowVisible, zeroResult},
    {"eIsWindowMinimize", 2, "n", isWindowMinimize, zeroResult},
    {"eSetDropFiles", 3, "nb", setDropFiles, falseResult},
    {"eEnableRClick", 3, "nb", enableRClick, falseResult},
    {"eSetCspCheck", 3, "nb", webSetting<&EngineApi::wkeSetCspCheckEnable>, falseResult},
    {"eSetNpapiPluginsEnabled", 3, "nb", webSetting<&EngineApi::wkeSetNpapiPluginsEnabled>, falseResult},
    {"eSetNavigationToNewWindowEnable", 3, "nb", webSetting<&EngineApi::wkeSetNavigationToNewWindowEnable>,
     falseResult},
};

}  // namespace

// The span views the static table, so it stays valid for the whole run of the program.
std::span<const NativeFunction> windowFunctions() { return kWindowFunctions; }

}  // namespace ui
