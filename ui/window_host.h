// The UI host: the registry of web windows, window creation and set-up, the
// main window, the window commands and positioning operations behind the
// page's window functions, the window-event hooks, the routing of native
// window messages to the page and the message loop.
//
// Every window of the user interface is a web window of the engine showing
// a page of the UI package. The host reaches the engine only through an
// EngineApi table whose exports it calls are all present (the process entry
// checks that before the first window).
//
// Threads: everything runs on the UI thread (the thread that creates the
// windows and runs the loop) except the lookups by id or handle (view of,
// handle of, is window, popup-menu flag of, size/position of), which any
// thread may make: the registry maps are guarded by the window lock, held
// for the map operation only. No engine call and no script run happens under
// it. Other threads reach the page only by sending a UI message to a web
// window.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/image/ico.h"
#include "platform/window/window.h"
#include "ui/developer_file.h"
#include "ui/engine_api.h"
#include "ui/engine_callbacks.h"
#include "ui/hook_manager.h"
#include "ui/my_js_value.h"
#include "ui/ping_sessions.h"
#include "ui/ui_config.h"
#include "ui/ui_package.h"

namespace MBWindow {

class NotufyIcon;  // a tray icon owned by a window

using JsValueStore = std::unordered_map<std::string, std::shared_ptr<ui::MyJsValue>>;

// One live web window. Shared: the registry holds it by id and by handle,
// and callers may keep it a little longer.
class MBWindowsObj {
 public:
  // Reads id and native handle from the view.
  MBWindowsObj(const ui::EngineApi& api, wkeWebView view, platform::window::HWND parent);
  // Posts WM_CLOSE to the native window (unless the window was handed over
  // to a newer entry), then releases the tray icons (removing them from
  // the desktop) and the store.
  virtual ~MBWindowsObj();
  MBWindowsObj(const MBWindowsObj&) = delete;
  MBWindowsObj& operator=(const MBWindowsObj&) = delete;

  std::int32_t id = 0;
  wkeWebView view = nullptr;
  platform::window::HWND handle = 0;
  platform::window::HWND parent = 0;
  // The current icon, empty until one is set. UI thread only.
  std::shared_ptr<ZunImage::ICO> icon;
  // The per-window key-value store. UI thread only.
  JsValueStore store;
  // The window's tray icons by id. UI thread only.
  std::unordered_map<std::int32_t, std::shared_ptr<NotufyIcon>> tray_icons;
  // 1 for popup menus (shown by their creator), else 0.
  std::int32_t popup_menu_flag = 0;
  // Set when a newer entry for the same native window replaced this one:
  // the window lives on, so this entry must not close it.
  bool handed_over = false;
};

}  // namespace MBWindow

class MBWindowHost {
 public:
  using HWND = platform::window::HWND;

  // Native window state bits in the user-data word.
  static constexpr platform::window::LONG_PTR kInputEnabled = 1;   // keyboard, left/middle mouse
  static constexpr platform::window::LONG_PTR kAcceptFiles = 2;    // dropped files
  static constexpr platform::window::LONG_PTR kRightButton = 4;    // right mouse button

  static constexpr platform::window::UINT kTrayCallbackMessage = platform::window::UM_TRAY_NOTIFY;
  static constexpr platform::window::WPARAM kVkF12 = 0x7B;
  // Height reported for the taskbar: the desktop has none we can measure.
  static constexpr int kDefaultTaskbarHeight = 30;

  MBWindowHost();
  ~MBWindowHost();
  MBWindowHost(const MBWindowHost&) = delete;
  MBWindowHost& operator=(const MBWindowHost&) = delete;

  // The process's host.
  static MBWindowHost& instance();

  // --- set-up (UI thread, before the first window) ---------------------
  // The engine table the host calls; not owned, must outlive the host's use.
  void setEngineApi(const ui::EngineApi* api) { api_ = api; }
  [[nodiscard]] const ui::EngineApi& api() const { return *api_; }
  ui::UiPackage& package() { return package_; }
  // The callbacks this host serves (closing, destroyed, document ready and
  // the package server); their user parameter is the host.
  [[nodiscard]] static ui::WindowHostCallbacks windowHostCallbacks();
  // The table installed on every window created from now on.
  void setCallbackTable(const ui::EngineCallbackTable& table) { callbacks_ = table; }
  // Developer mode and the developer tools, with the program directory the
  // tools path and F12 refer to.
  void setDeveloperSettings(ui::DeveloperInfo info, std::string program_directory);
  [[nodiscard]] bool developerMode() const { return developer_.developerMode(); }
  // Installs the thread message hook on the calling (UI) thread, replacing
  // an earlier one, and turns on the wrapper procedure for windows created
  // from now on.
  void installMessageHook();
  [[nodiscard]] const ui::UiConfiguration& configuration() const { return config_; }

  // --- windows -----------------------------------------------------------
  // Creates, registers and sets up a web window (hidden until its document
  // is ready); starts loading `url` when it is not empty and gives the
  // window the package's favicon of that URL, else the default icon. Null
  // when the engine made no view.
  // `before_load`, when given, runs with the new view before it starts
  // loading.
  wkeWebView createWebWindow(wkeWindowType type, HWND parent, int x, int y, int width, int height, bool center,
                             const std::string& url, const std::function<void(wkeWebView)>& before_load = {});
  // Reads eindex.json and creates the main window from it (type 1, no
  // parent, the index URL or the package root). False when no view was made.
  // The main-view preparer, when set, runs before the first load.
  bool createMainWindow();
  void setMainViewPreparer(std::function<void(wkeWebView)> prepare) { prepare_main_view_ = std::move(prepare); }
  [[nodiscard]] std::int32_t mainWindowId() const;
  [[nodiscard]] HWND mainWindowHandle() const;
  void setMainWindow(std::int32_t id, HWND handle);
  [[nodiscard]] platform::window::UINT trayCallbackMessage() const { return tray_callback_message_; }

  // Registers the view (replacing an earlier entry of its id) and returns
  // its id.
  std::int32_t registerWindow(wkeWebView view, HWND parent);
  // Drops the hooks watched on the window, then its registry entry and the
  // owner entries of its tray icons (the entry's end removes the icons).
  void unregisterWindow(std::int32_t id);
  [[nodiscard]] std::shared_ptr<MBWindow::MBWindowsObj> windowOf(std::int32_t id) const;
  [[nodiscard]] std::shared_ptr<MBWindow::MBWindowsObj> windowOfHandle(HWND hwnd) const;
  [[nodiscard]] wkeWebView viewOf(std::int32_t id) const;
  [[nodiscard]] HWND handleOf(std::int32_t id) const;
  [[nodiscard]] wkeWebView viewOfHandle(HWND hwnd) const;
  [[nodiscard]] bool isWindow(std::int32_t id) const;
  bool setPopupMenuFlag(std::int32_t id, bool popup);
  // 1, 0, or -1 for an unknown id.
  [[nodiscard]] int popupMenuFlag(std::int32_t id) const;
  // Empties both registry maps and the tray icon owners (the windows'
  // entries close their windows and remove their icons).
  void clearRegistry();

  // Decodes an icon file and makes it the window's icon (small, then big).
  // False, nothing changed, for an unknown id or bytes that do not decode.
  bool setWindowIcon(std::int32_t id, std::span<const std::uint8_t> icon_file);
  // The main window's icon as an icon file; empty when it has none.
  [[nodiscard]] std::vector<std::uint8_t> defaultIcon() const;
  // Gives the window the package's favicon of `url` (its directory's
  // favicon.ico), else the default icon.
  void setIconForUrl(std::int32_t id, const std::string& url);
  // Starts loading `url` in the window and sets its icon for the URL; a
  // popup menu is then made a topmost tool window and brought to front.
  // False for an unknown id.
  bool loadUrl(std::int32_t id, const std::string& url);

  // --- tray icons (ui/tray_icons.h) ---------------------------------------
  // Shows a tray icon of the window: the icon file's small image and the
  // tip (shown empty when longer than 120 UTF-16 units). Returns the new
  // id; 0 for an unknown window, bytes that are no icon file, no free id or
  // a desktop that refused.
  std::int32_t createTrayIcon(std::int32_t window_id, std::span<const std::uint8_t> icon_file,
                              std::u16string_view tip);
  // Gives the icon the file's deepest image (none when the bytes are no
  // icon file) and the tip. False when the icon or its window is unknown.
  bool updateTrayIcon(std::int32_t icon_id, std::span<const std::uint8_t> icon_file, std::u16string_view tip);
  // Removes the icon. False when it is unknown or its window is gone.
  bool deleteTrayIcon(std::int32_t icon_id);
  // The window id owning a live tray icon; 0 for none. Any thread.
  [[nodiscard]] std::int32_t trayIconOwner(std::int32_t icon_id) const;

  // --- window commands and positioning -----------------------------------
  // Runs one window command (case-insensitive name; unknown names do nothing).
  void windowCommand(HWND hwnd, std::string_view command);
  // A tool window (no taskbar entry), topmost, brought to front: how a
  // popup menu with a page shows.
  void showAsTopmostToolWindow(HWND hwnd);
  [[nodiscard]] bool sizeOf(std::int32_t id, int* width, int* height) const;
  [[nodiscard]] bool positionOf(std::int32_t id, int* left, int* top) const;
  bool setSize(std::int32_t id, int width, int height);
  bool move(std::int32_t id, int dx, int dy);
  bool setPosition(std::int32_t id, int x, int y);
  // Beside a point, opening up and to the left where it would not fit.
  bool reversePosition(std::int32_t id, int x, int y);
  // Beside another window (a sub-menu beside its menu).
  bool reversePositionBeside(std::int32_t id, std::int32_t other_id, int offset);
  bool center(std::int32_t id);
  bool roundCorners(std::int32_t id, int ellipse_width, int ellipse_height);
  // Layered window with the alpha and/or colour key given.
  bool setAlpha(std::int32_t id, std::optional<std::uint8_t> alpha, std::optional<std::uint32_t> color_key);
  bool clearBorder(std::int32_t id);
  bool flash(std::int32_t id, bool invert);
  [[nodiscard]] static platform::window::ScreenSize screenSize();
  [[nodiscard]] static int taskbarHeight() { return kDefaultTaskbarHeight; }

  // --- window-event hooks ------------------------------------------------
  MBHookManager& hooks() { return hooks_; }
  // Registers a hook after checking that both windows exist.
  MBHookManager::Registration registerHook(std::int32_t receiver_id, std::int32_t watched_id,
                                           std::string_view event_name, std::string function_name,
                                           std::shared_ptr<ui::MyJsValue> user_value, std::int32_t stop_flag);
  struct DispatchResult {
    jsValue result = 0;         // the last call's result (undefined when none ran)
    bool decided = false;       // a hook with stop flag 1 ran
    wkeWebView receiver = nullptr;  // its page, when decided
  };
  // Runs the hooks of one event watched on the view, in order. A hook's
  // function name is looked up as a property path ("a.b.c") of its
  // receiver page's global object and called with the hook's user value
  // when it names a function; otherwise the hook is passed over. The name
  // never becomes script text.
  DispatchResult dispatchHookEvent(wkeWebView watched, std::int32_t event_code);
  // Turns a stored value into a value of a page; MyJsValue's restore
  // unless replaced (a null value reads as undefined).
  using ScriptValueMaker = std::function<jsValue(jsExecState, const ui::MyJsValue*)>;
  void setScriptValueMaker(ScriptValueMaker maker) { make_script_value_ = std::move(maker); }

  // --- engine events (installed through windowHostCallbacks) -------------
  // Whether the window may close: the hooks of event 1, else the page's
  // zWindowCloseing.
  bool onWindowClosing(wkeWebView view);
  // Hooks of event 2, ping sessions, hooks and entry of the window; the
  // main window's end also clears the registry and the global store and
  // ends the message loop.
  void onWindowDestroyed(wkeWebView view);
  // Hooks of event 3, then shows the window unless decided false or a popup.
  void onDocumentReady(wkeWebView view);
  // Serves the virtual host from the package.
  bool onLoadUrlBegin(wkeWebView view, const char* url, wkeNetJob job);
  // A page asks for a new window for `url` (window.open). zCreateView(url)
  // in the opener's page decides: true refuses (null). Otherwise a new web
  // window of type 0, no parent, with the size the page asked for (the
  // opener's size where it asked for none), centred, without a URL of its
  // own, shown at once, is returned for the engine to load the URL into.
  wkeWebView onCreateView(wkeWebView opener, const std::string& url, const wkeWindowFeatures* features);

  // --- stores --------------------------------------------------------------
  // The global store: any thread, under its own lock. Setting a key
  // replaces its old value.
  void clearGlobalStore();
  [[nodiscard]] std::size_t globalStoreSize() const;
  void setGlobalValue(const std::string& key, std::shared_ptr<ui::MyJsValue> value);
  // Null when the key is absent.
  [[nodiscard]] std::shared_ptr<ui::MyJsValue> globalValue(const std::string& key) const;
  // False when the key was absent.
  bool deleteGlobalValue(const std::string& key);

  // --- message routing -----------------------------------------------------
  using UiMessageHandler = std::function<void(const platform::window::CWPSTRUCT&)>;
  // Sets the handler of one message the thread hook handles: WM_ACTIVATE,
  // WM_DROPFILES and the UI messages 0x0DC4-0x0DC9. False for another one.
  bool setUiMessageHandler(platform::window::UINT message, UiMessageHandler handler);
  // The thread hook's body: passes the message to its handler, if any.
  void handleSentMessage(const platform::window::CWPSTRUCT& message);
  // The wrapper procedure: filters input by the user-data bits, sends
  // dropped files to the dropped-file handler, else calls `engine_proc`.
  platform::window::LRESULT wrapperProc(const platform::window::WndProc& engine_proc, HWND hwnd,
                                        platform::window::UINT msg, platform::window::WPARAM wParam,
                                        platform::window::LPARAM lParam);
  // What the message loop does with an input message before it is
  // dispatched; true when it is consumed (dropped files), false when it
  // goes on. An F12 key-up first makes the program directory current and,
  // in developer mode, opens the developer tools of its window.
  bool filterInput(HWND hwnd, const platform::window::MSG& msg);
  // Where dropped files go (window, drop handle).
  void setDroppedFilesHandler(std::function<void(HWND, platform::window::WPARAM)> handler) {
    dropped_files_ = std::move(handler);
  }
  // Ping sessions started from pages. A destroyed window's sessions are
  // taken out and stopped with wait (see stopPingSessionsOf).
  ui::PingSessionRegistry& pingSessions() { return ping_sessions_; }
  // Takes the window's records out and stops each session with wait.
  void stopPingSessionsOf(std::int32_t window_id);
  // Opens the developer tools for the view, in developer mode only.
  void openDeveloperTools(wkeWebView view);
  // Runs the UI thread's messages on GLib's default context until a quit
  // message; returns its exit code (-1 when the loop could not start).
  int runMessageLoop();

 private:
  void setUpWindow(HWND hwnd);
  void centerWindow(HWND hwnd);
  bool placeWindow(std::int32_t id, const std::function<platform::window::RECT(const platform::window::RECT&)>& place);
  void bringToFront(HWND hwnd);
  [[nodiscard]] jsValue lookUpFunction(wkeWebView view, std::string_view path);

  const ui::EngineApi* api_;
  ui::UiPackage package_;
  ui::UiConfiguration config_;
  ui::EngineCallbackTable callbacks_;
  ui::DeveloperInfo developer_;
  std::string program_directory_;
  platform::window::UINT tray_callback_message_ = 0;

  mutable std::mutex window_lock_;
  std::int32_t main_window_id_ = 0;
  HWND main_window_handle_ = 0;
  std::unordered_map<std::int32_t, std::shared_ptr<MBWindow::MBWindowsObj>> by_id_;
  std::unordered_map<HWND, std::shared_ptr<MBWindow::MBWindowsObj>> by_handle_;
  std::int32_t tray_icon_counter_ = 0;              // the last tray icon id handed out
  std::map<std::int32_t, std::int32_t> tray_icon_owners_;  // tray icon id -> window id

  mutable std::mutex global_store_lock_;
  MBWindow::JsValueStore global_store_;

  MBHookManager hooks_;
  ScriptValueMaker make_script_value_;

  bool wrapper_enabled_ = false;
  platform::window::WndProc engine_window_proc_;  // saved from the first window
  std::unordered_map<platform::window::UINT, UiMessageHandler> ui_message_handlers_;
  std::function<void(HWND, platform::window::WPARAM)> dropped_files_;
  ui::PingSessionRegistry ping_sessions_;
  std::function<void(wkeWebView)> prepare_main_view_;
};
