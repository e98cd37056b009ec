/*
 * Keeps the registry of web windows, by engine id and by native handle, both guarded by the window
 * lock. It creates and sets up those windows and routes engine events, script hooks, stored script
 * values and native messages through them. createWebWindow registers a view, applies the
 * configuration's engine settings and subclasses the native window so wrapperProc can filter input
 * and take dropped files. It then installs the engine callbacks, which return here through static
 * trampolines, loads the URL and sets the icon. Destroying the main window empties the registry
 * and global store and asks the message loop to quit.
 */
#include "ui/window_host.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/window/glib/message_source.h"
#include "ui/script_hooks.h"
#include "ui/tray_icons.h"

namespace win = platform::window;

namespace MBWindow {

// Id, view and native handle are read from the engine once and stay fixed for the record's life,
// which both registry maps rely on.
MBWindowsObj::MBWindowsObj(const ui::EngineApi& api, wkeWebView v, win::HWND parent_handle)
    : id(api.wkeGetWebviewId(v)),
      view(v),
      handle(static_cast<win::HWND>(api.wkeGetWindowHandle(v))),
      parent(parent_handle) {
  // Dropped files reach the window as WM_DROPFILES: there is no other drop
  // target to take them first.
}

MBWindowsObj::~MBWindowsObj() {
  // A record replaced by a new registration of the same native window is handed over and must not
  // close it. Otherwise dropping the last reference asks the window to close.
  if (!handed_over && handle != 0) win::postMessage(handle, win::WM_CLOSE, 0, 0);
  tray_icons.clear();
  store.clear();
}

}  // namespace MBWindow

namespace {

// Starting point of lookUpFunction's walk along a dotted path.
constexpr const char* kGlobalObjectScript = "return globalThis;";
// Asks the page's zWindowCloseing function whether to close. A page without it gives undefined and
// a throw gives true; onWindowClosing lets the window close in both cases.
constexpr const char* kClosingScript =
    "try{"
    "if(typeof zWindowCloseing === 'function'){"
    "return zWindowCloseing();}"
    "}catch(e){return true}";

// The start-up trace of the program (VELOXA_TRACE_STARTUP): the main
// window's first ready document ends the start, as the user sees it.
void traceMainDocumentReady() {
  // Read once, so later changes to the environment are ignored. The line is printed at most once
  // per process.
  static const bool on = std::getenv("VELOXA_TRACE_STARTUP") != nullptr;
  static bool said = false;
  if (!on || said) return;
  said = true;
  std::fprintf(stderr, "startup: main-document-ready\n");
  std::fflush(stderr);
}

// Trampolines from the engine's C callbacks: `param` is the host that createWebWindow passes to
// installCallbacks.
bool closingCallback(wkeWebView view, void* param) { return static_cast<MBWindowHost*>(param)->onWindowClosing(view); }
void destroyedCallback(wkeWebView view, void* param) { static_cast<MBWindowHost*>(param)->onWindowDestroyed(view); }
void documentReadyCallback(wkeWebView view, void* param) { static_cast<MBWindowHost*>(param)->onDocumentReady(view); }
bool loadUrlBeginCallback(wkeWebView view, void* param, const utf8* url, wkeNetJob job) {
  return static_cast<MBWindowHost*>(param)->onLoadUrlBegin(view, url, job);
}

wkeWebView createViewCallback(wkeWebView view, void* param, wkeNavigationType, const wkeString url,
                              const wkeWindowFeatures* features) {
  auto* host = static_cast<MBWindowHost*>(param);
  // A null URL string, or null text from it, becomes the empty URL.
  const utf8* text = url != nullptr ? host->api().wkeGetString(url) : nullptr;
  return host->onCreateView(view, text != nullptr ? text : "", features);
}

// The icon of an icon file's image whose width is nearest `side`.
win::Icon iconNearest(const ZunImage::ICO& ico, std::uint32_t side) {
  // min_element keeps the first of equally near widths. Example: widths 16, 32 and 48 with side 24
  // give 16, which is 8 away as 32 is but comes first. setWindowIcon rules out an empty list
  // before calling.
  const auto& images = ico.images();
  const auto best = std::min_element(images.begin(), images.end(), [side](const auto& a, const auto& b) {
    auto distance = [side](std::uint32_t w) { return w > side ? w - side : side - w; };
    return distance(a.width) < distance(b.width);
  });
  win::Icon icon;
  icon.width = static_cast<int>(best->width);
  icon.height = static_cast<int>(best->height);
  icon.rgba = best->rgba;
  return icon;
}

}  // namespace

MBWindowHost::MBWindowHost() : api_(&ui::engineApi()) {
  // Each hook's value is rebuilt in the receiver's context; a hook without a value gets undefined.
  make_script_value_ = [this](jsExecState es, const ui::MyJsValue* value) {
    return value != nullptr ? value->restore(*api_, es) : api_->jsUndefined();
  };
  // Only these messages can get a handler, because setUiMessageHandler refuses any other. A null
  // entry means the message is looked up and ignored.
  for (win::UINT message : {win::WM_ACTIVATE, win::WM_DROPFILES, win::UM_TRAY_NOTIFY, win::UM_QRVS_CALLBACK,
                            win::UM_DOWNLOAD, win::UM_NEW_SELF_RUN, win::UM_NET_CALLBACK, win::UM_DOWNLOAD_EX}) {
    ui_message_handlers_.emplace(message, nullptr);
  }
}

MBWindowHost::~MBWindowHost() = default;

MBWindowHost& MBWindowHost::instance() {
  // Never destroyed: engine callbacks may still arrive while the process ends.
  static MBWindowHost* host = new MBWindowHost();
  return *host;
}

ui::WindowHostCallbacks MBWindowHost::windowHostCallbacks() {
  ui::WindowHostCallbacks callbacks;
  callbacks.window_closing = closingCallback;
  callbacks.window_destroyed = destroyedCallback;
  callbacks.document_ready = documentReadyCallback;
  callbacks.load_url_begin = loadUrlBeginCallback;
  callbacks.create_view = createViewCallback;
  return callbacks;
}

void MBWindowHost::setDeveloperSettings(ui::DeveloperInfo info, std::string program_directory) {
  developer_ = std::move(info);
  program_directory_ = std::move(program_directory);
}

void MBWindowHost::installMessageHook() {
  // Any earlier hook is removed before the new one is set. wrapper_enabled_ then makes setUpWindow
  // subclass only the windows set up after this call.
  win::setCallWndProcHook(nullptr);
  win::setCallWndProcHook([this](const win::CWPSTRUCT& message) { handleSentMessage(message); });
  wrapper_enabled_ = true;
}

// --- windows ---------------------------------------------------------------

wkeWebView MBWindowHost::createWebWindow(wkeWindowType type, HWND parent, int x, int y, int width, int height,
                                         bool center, const std::string& url,
                                         const std::function<void(wkeWebView)>& before_load) {
  const ui::EngineApi& api = *api_;
  wkeWebView view = api.wkeCreateWebWindow(type, parent, x, y, width, height);
  // No view, nothing to set up: an entry for it would name no window.
  if (view == nullptr) return nullptr;
  // The engine's window exists once the call returns; nothing to wait for.
  const std::int32_t id = registerWindow(view, parent);
  // Both settings come from the configuration that createMainWindow loads and apply to every
  // window; they stay false until it is loaded.
  api.wkeSetCspCheckEnable(view, config_.csp_check);
  api.wkeSetNpapiPluginsEnabled(view, config_.npapi_plugins);

  const HWND hwnd = handleOf(id);
  setUpWindow(hwnd);
  // Callbacks go on before the URL loads, so the first document's events reach this host.
  ui::installCallbacks(api, view, callbacks_, this);
  if (center) centerWindow(hwnd);
  // before_load runs after set-up and before the load; createMainWindow passes prepare_main_view_
  // here.
  if (before_load) before_load(view);

  if (!url.empty()) api.wkeLoadURL(view, url.c_str());
  // An empty URL still sets an icon, the main window's, through defaultIcon.
  setIconForUrl(id, url);
  return view;
}

void MBWindowHost::setIconForUrl(std::int32_t id, const std::string& url) {
  std::string icon_file;
  if (!url.empty()) {
    // The favicon is looked up in the page's directory, so "<base>a/b.html" reads entry
    // "a/favicon.ico". A URL with no slash asks for "/favicon.ico", which pageFileEntryName
    // reduces to "favicon.ico".
    const auto slash = url.rfind('/');
    const std::string directory = slash == std::string::npos ? std::string() : url.substr(0, slash);
    icon_file = package_.readPageFile(directory + "/favicon.ico");
  }
  std::vector<std::uint8_t> icon_bytes(icon_file.begin(), icon_file.end());
  // A missing or empty favicon falls back to the main window's icon, encoded again.
  if (icon_bytes.empty()) icon_bytes = defaultIcon();
  setWindowIcon(id, icon_bytes);
}

bool MBWindowHost::loadUrl(std::int32_t id, const std::string& url) {
  const auto window = windowOf(id);
  if (!window) return false;
  api_->wkeLoadURL(window->view, url.c_str());
  setIconForUrl(id, url);
  // A window whose pop-up menu flag is 1 becomes a topmost tool window again after every load.
  if (popupMenuFlag(id) == 1) showAsTopmostToolWindow(window->handle);
  return true;
}

void MBWindowHost::setUpWindow(HWND hwnd) {
  if (!win::isWindow(hwnd)) return;
  // The input and right-button bits live in the window's user data, where wrapperProc reads them
  // on every message.
  win::setWindowLong(hwnd, win::GWL_STYLE, win::getWindowLong(hwnd, win::GWL_STYLE) | win::WS_MINIMIZEBOX);
  win::setWindowLong(hwnd, win::GWL_USERDATA,
                     win::getWindowLong(hwnd, win::GWL_USERDATA) | kInputEnabled | kRightButton);
  // Dropped files are refused until a page asks for them.
  win::setWindowLong(hwnd, win::GWL_EXSTYLE, win::getWindowLong(hwnd, win::GWL_EXSTYLE) & ~win::WS_EX_ACCEPTFILES);
  win::setWindowLong(hwnd, win::GWL_USERDATA, win::getWindowLong(hwnd, win::GWL_USERDATA) & ~kAcceptFiles);
  if (!wrapper_enabled_) return;

  // Each window chains to the procedure it had: the engine's procedures may
  // be made per window. The first one is kept as the engine's procedure for
  // a window that has none of its own.
  auto own = std::make_shared<win::WndProc>();
  win::WndProc previous =
      win::setWindowProc(hwnd, [this, own](HWND h, win::UINT msg, win::WPARAM w, win::LPARAM l) -> win::LRESULT {
        // `own` is still empty while setWindowProc runs. A message arriving then goes to the first
        // engine procedure, or to defWindowProc while none is known.
        return wrapperProc(*own ? *own : engine_window_proc_, h, msg, w, l);
      });
  // With no previous procedure, messages keep falling back to engine_window_proc_.
  if (!previous) return;
  *own = previous;
  if (!engine_window_proc_) engine_window_proc_ = std::move(previous);
}

void MBWindowHost::centerWindow(HWND hwnd) {
  win::RECT rect;
  if (!win::getWindowRect(hwnd, &rect)) return;
  // Top-level windows are centred on the screen and child windows in their parent's client area.
  // Example: a 1920x1080 screen and an 800x600 window give (560, 240).
  int area_width = win::getSystemMetrics(win::SM_CXSCREEN);
  int area_height = win::getSystemMetrics(win::SM_CYSCREEN);
  if ((win::getWindowLong(hwnd, win::GWL_STYLE) & win::WS_CHILD) != 0) {
    win::RECT client;
    if (!win::getClientRect(win::getParent(hwnd), &client)) return;
    area_width = client.width();
    area_height = client.height();
  }
  win::setWindowPos(hwnd, 0, (area_width - rect.width()) / 2, (area_height - rect.height()) / 2, 0, 0,
                    win::SWP_NOSIZE | win::SWP_NOZORDER | win::SWP_NOREDRAW);
}

bool MBWindowHost::createMainWindow() {
  // The result is ignored: fields read before a failure keep their values, and the rest keep their
  // defaults.
  ui::loadPackageConfiguration(package_, config_);
  // Text that is not JSON leaves the start page empty: the package root.
  if (config_.index_url.empty()) config_.index_url = std::string(ui::kBaseUrl);
  tray_callback_message_ = kTrayCallbackMessage;
  wkeWebView view = createWebWindow(WKE_WINDOW_TYPE_TRANSPARENT, 0, config_.x, config_.y, config_.width,
                                    config_.height, config_.to_center, config_.index_url, prepare_main_view_);
  if (view == nullptr) return false;
  setMainWindow(api_->wkeGetWebviewId(view), static_cast<HWND>(api_->wkeGetWindowHandle(view)));
  return true;
}

std::int32_t MBWindowHost::mainWindowId() const {
  std::lock_guard lock(window_lock_);
  return main_window_id_;
}

MBWindowHost::HWND MBWindowHost::mainWindowHandle() const {
  std::lock_guard lock(window_lock_);
  return main_window_handle_;
}

void MBWindowHost::setMainWindow(std::int32_t id, HWND handle) {
  std::lock_guard lock(window_lock_);
  main_window_id_ = id;
  main_window_handle_ = handle;
}

std::int32_t MBWindowHost::registerWindow(wkeWebView view, HWND parent) {
  // The record is built outside the lock. A second registration of the same id replaces the first,
  // whose handle entry is then dropped.
  auto window = std::make_shared<MBWindow::MBWindowsObj>(*api_, view, parent);
  const std::int32_t id = window->id;
  std::shared_ptr<MBWindow::MBWindowsObj> replaced;  // released after the lock
  std::lock_guard lock(window_lock_);
  const auto old = by_id_.find(id);
  if (old != by_id_.end()) {
    replaced = std::move(old->second);
    by_handle_.erase(replaced->handle);
    // The same native window registered again stays open.
    if (replaced->handle == window->handle) replaced->handed_over = true;
  }
  // Written after that erase, so a re-registration of the same handle ends up pointing at the new
  // record.
  by_handle_[window->handle] = window;
  by_id_[id] = std::move(window);
  return id;
}

void MBWindowHost::unregisterWindow(std::int32_t id) {
  // Hooks that watch this window are dropped first, outside the window lock.
  hooks_.dropWatched(id);
  std::shared_ptr<MBWindow::MBWindowsObj> gone;
  std::lock_guard lock(window_lock_);
  const auto found = by_id_.find(id);
  if (found == by_id_.end()) return;
  // The record moves into `gone`, which is declared before the guard. Its destructor may post
  // WM_CLOSE and drops icons and stored values, and it runs only after the lock is released.
  gone = std::move(found->second);
  by_id_.erase(found);
  // Every tray icon id owned by the window leaves the owner map with it.
  std::erase_if(tray_icon_owners_, [id](const auto& entry) { return entry.second == id; });
  const auto by_handle = by_handle_.find(gone->handle);
  // The handle entry is removed only while it still points at this record; after a re-registration
  // it belongs to the newer one.
  if (by_handle != by_handle_.end() && by_handle->second == gone) by_handle_.erase(by_handle);
}

// Returns a shared reference, so the record stays alive for the caller even if it is unregistered
// meanwhile.
std::shared_ptr<MBWindow::MBWindowsObj> MBWindowHost::windowOf(std::int32_t id) const {
  std::lock_guard lock(window_lock_);
  const auto found = by_id_.find(id);
  return found == by_id_.end() ? nullptr : found->second;
}

std::shared_ptr<MBWindow::MBWindowsObj> MBWindowHost::windowOfHandle(HWND hwnd) const {
  std::lock_guard lock(window_lock_);
  const auto found = by_handle_.find(hwnd);
  return found == by_handle_.end() ? nullptr : found->second;
}

wkeWebView MBWindowHost::viewOf(std::int32_t id) const {
  const auto window = windowOf(id);
  return window ? window->view : nullptr;
}

MBWindowHost::HWND MBWindowHost::handleOf(std::int32_t id) const {
  const auto window = windowOf(id);
  return window ? window->handle : 0;
}

wkeWebView MBWindowHost::viewOfHandle(HWND hwnd) const {
  const auto window = windowOfHandle(hwnd);
  return window ? window->view : nullptr;
}

bool MBWindowHost::isWindow(std::int32_t id) const { return windowOf(id) != nullptr; }

bool MBWindowHost::setPopupMenuFlag(std::int32_t id, bool popup) {
  std::lock_guard lock(window_lock_);
  const auto found = by_id_.find(id);
  if (found == by_id_.end()) return false;
  found->second->popup_menu_flag = popup ? 1 : 0;
  return true;
}

int MBWindowHost::popupMenuFlag(std::int32_t id) const {
  std::lock_guard lock(window_lock_);
  const auto found = by_id_.find(id);
  // The -1 sets an unknown window apart from the flags 0 and 1.
  return found == by_id_.end() ? -1 : found->second->popup_menu_flag;
}

void MBWindowHost::clearRegistry() {
  // Records are swapped out under the lock and destroyed after it, when `gone` goes out of scope.
  std::unordered_map<std::int32_t, std::shared_ptr<MBWindow::MBWindowsObj>> gone;
  std::lock_guard lock(window_lock_);
  gone.swap(by_id_);
  by_handle_.clear();
  tray_icon_owners_.clear();
}

bool MBWindowHost::setWindowIcon(std::int32_t id, std::span<const std::uint8_t> icon_file) {
  const auto window = windowOf(id);
  if (!window) return false;
  auto decoded = ZunImage::ICO::decode(icon_file);
  if (!decoded || decoded->images().empty()) return false;
  // The small image is the one nearest 16 pixels and the big one the one nearest the largest
  // encodable side. Their pixels are copied, so they do not depend on the decoded file that moves
  // into the record next.
  const win::Icon small = iconNearest(*decoded, 16);
  const win::Icon big = iconNearest(*decoded, ZunImage::ICO::kMaxEncodedSide);
  window->icon = std::make_shared<ZunImage::ICO>(std::move(*decoded));
  // Sent, not posted: the message carries the address of a local icon, which must still exist
  // while it is handled.
  win::sendMessage(window->handle, win::WM_SETICON, win::ICON_SMALL, reinterpret_cast<win::LPARAM>(&small));
  win::sendMessage(window->handle, win::WM_SETICON, win::ICON_BIG, reinterpret_cast<win::LPARAM>(&big));
  return true;
}

std::vector<std::uint8_t> MBWindowHost::defaultIcon() const {
  // The main window's decoded icon, encoded again. Empty when there is no main window or it has no
  // icon yet.
  const auto main = windowOf(mainWindowId());
  if (!main || !main->icon) return {};
  return main->icon->encode();
}

// --- hooks ---------------------------------------------------------------------

MBHookManager::Registration MBWindowHost::registerHook(std::int32_t receiver_id, std::int32_t watched_id,
                                                       std::string_view event_name, std::string function_name,
                                                       std::shared_ptr<ui::MyJsValue> user_value,
                                                       std::int32_t stop_flag) {
  // The last argument tells the manager whether both windows are registered at this moment.
  return hooks_.add(receiver_id, watched_id, event_name, std::move(function_name), std::move(user_value), stop_flag,
                    isWindow(receiver_id) && isWindow(watched_id));
}

jsValue MBWindowHost::lookUpFunction(wkeWebView view, std::string_view path) {
  const ui::EngineApi& api = *api_;
  jsExecState es = api.wkeGlobalExec(view);
  // The walk starts at the global object and reads each dot-separated name from the value before.
  // Example: "a.b.f" reads globalThis.a, then .b, then .f. An empty name, as in "a..f" or after a
  // trailing dot, or a step through a non-object gives undefined.
  jsValue value = api.wkeRunJS(view, kGlobalObjectScript);
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = path.find('.', start);
    const std::string segment(path.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    const jsType holder = api.jsTypeOf(value);
    if (segment.empty() || (holder != JSTYPE_OBJECT && holder != JSTYPE_FUNCTION)) return api.jsUndefined();
    value = api.jsGet(es, value, segment.c_str());
    if (dot == std::string_view::npos) return value;
    start = dot + 1;
  }
}

MBWindowHost::DispatchResult MBWindowHost::dispatchHookEvent(wkeWebView watched, std::int32_t event_code) {
  const ui::EngineApi& api = *api_;
  DispatchResult dispatch;
  dispatch.result = api.jsUndefined();
  // Hooks run in stored order, and only those for this event count. A receiver that is gone, or a
  // path that is not a function, is skipped. result keeps the value of the last call made.
  for (const MBHookObj& hook : hooks_.hooksOf(api.wkeGetWebviewId(watched))) {
    if (hook.event_code != event_code) continue;
    wkeWebView receiver = viewOf(hook.receiver_id);
    if (receiver == nullptr) continue;
    const jsValue function = lookUpFunction(receiver, hook.function_name);
    if (api.jsTypeOf(function) != JSTYPE_FUNCTION) continue;
    jsExecState es = api.wkeGlobalExec(receiver);
    jsValue argument = make_script_value_ ? make_script_value_(es, hook.user_value.get()) : api.jsUndefined();
    dispatch.result = api.jsCall(es, function, api.jsUndefined(), &argument, 1);
    // A hook with stop_flag 1 ends the run and its result becomes the decision. Otherwise later
    // hooks run and decided stays false.
    if (hook.stop_flag == 1) {
      dispatch.decided = true;
      dispatch.receiver = receiver;
      break;
    }
  }
  return dispatch;
}

// --- engine events ---------------------------------------------------------------

bool MBWindowHost::onWindowClosing(wkeWebView view) {
  const ui::EngineApi& api = *api_;
  const DispatchResult hooks = dispatchHookEvent(view, MBHookManager::kEventClosing);
  if (hooks.decided) {
    // A deciding hook that returns undefined lets the window close.
    if (api.jsIsUndefined(hooks.result)) return true;
    return api.jsToBoolean(api.wkeGlobalExec(hooks.receiver), hooks.result);
  }
  // Without a deciding hook, the page itself is asked through kClosingScript.
  const jsValue answer = api.wkeRunJS(view, kClosingScript);
  if (api.jsIsUndefined(answer)) return true;
  return api.jsToBoolean(api.wkeGlobalExec(view), answer);
}

void MBWindowHost::stopPingSessionsOf(std::int32_t window_id) {
  for (ui::PingSessionRecord& record : ping_sessions_.takeWindow(window_id)) {
    if (record.stop) record.stop(true);
  }
}

void MBWindowHost::onWindowDestroyed(wkeWebView view) {
  const std::int32_t id = api_->wkeGetWebviewId(view);
  // Hooks hear of the destruction while the window is still registered, so viewOf can still find
  // receivers.
  dispatchHookEvent(view, MBHookManager::kEventDestroyed);
  stopPingSessionsOf(id);
  unregisterWindow(id);
  // The check on 0 keeps a view without an id from matching a main id that was already reset to 0.
  if (id != 0 && id == mainWindowId()) {
    setMainWindow(0, 0);
    // The main id is cleared first. The remaining records are then dropped, which may post
    // WM_CLOSE to their windows, and stored values go before the loop is asked to quit.
    clearRegistry();
    clearGlobalStore();
    win::postQuitMessage(0);
  }
}

void MBWindowHost::onDocumentReady(wkeWebView view) {
  const ui::EngineApi& api = *api_;
  // Only the main window's first ready document is traced.
  if (api.wkeGetWebviewId(view) == mainWindowId()) traceMainDocumentReady();
  const DispatchResult hooks = dispatchHookEvent(view, MBHookManager::kEventDocumentReady);
  // A deciding hook keeps the window hidden only by returning a false value; undefined counts as
  // showing it.
  if (hooks.decided && !api.jsIsUndefined(hooks.result) &&
      !api.jsToBoolean(api.wkeGlobalExec(hooks.receiver), hooks.result)) {
    return;
  }
  // Windows whose pop-up menu flag is 1 are not shown here.
  if (popupMenuFlag(api.wkeGetWebviewId(view)) == 1) return;
  api.wkeShowWindow(view, true);
}

bool MBWindowHost::onLoadUrlBegin(wkeWebView, const char* url, wkeNetJob job) {
  const ui::VirtualHostResponse response = ui::serveVirtualHost(package_, url != nullptr ? url : "");
  if (!response.handled) return false;
  // The engine is handed the data of a local, non-const copy of the body.
  std::string body = response.body;
  api_->wkeNetSetData(job, body.data(), static_cast<int>(body.size()));
  return true;
}

wkeWebView MBWindowHost::onCreateView(wkeWebView opener, const std::string& url, const wkeWindowFeatures* features) {
  const ui::EngineApi& api = *api_;
  // The opener's page may refuse the new window: a true answer from the hook gives no view.
  const std::optional<jsValue> answer = ui::callHookWithText(api, opener, ui::kCreateViewHook, url);
  if (answer && api.jsToBoolean(api.wkeGlobalExec(opener), *answer)) return nullptr;

  int width = features != nullptr ? features->width : 0;
  int height = features != nullptr ? features->height : 0;
  // A page that names no size gets its opener's: a window of no size could
  // not be seen.
  int opener_width = 0;
  int opener_height = 0;
  // Only the missing dimensions are taken from the opener. When its size cannot be read, they stay
  // as they are.
  if ((width <= 0 || height <= 0) && sizeOf(api.wkeGetWebviewId(opener), &opener_width, &opener_height)) {
    if (width <= 0) width = opener_width;
    if (height <= 0) height = opener_height;
  }
  const int x = features != nullptr ? features->x : 0;
  const int y = features != nullptr ? features->y : 0;
  // Centring replaces the given x and y, and no URL is loaded here.
  wkeWebView view = createWebWindow(WKE_WINDOW_TYPE_POPUP, 0, x, y, width, height, true, std::string());
  if (view != nullptr) api.wkeShowWindow(view, true);
  return view;
}

// --- stores --------------------------------------------------------------------------

void MBWindowHost::clearGlobalStore() {
  // Values are destroyed after the lock is released, because `gone` outlives the guard.
  MBWindow::JsValueStore gone;
  std::lock_guard lock(global_store_lock_);
  gone.swap(global_store_);
}

std::size_t MBWindowHost::globalStoreSize() const {
  std::lock_guard lock(global_store_lock_);
  return global_store_.size();
}

void MBWindowHost::setGlobalValue(const std::string& key, std::shared_ptr<ui::MyJsValue> value) {
  std::shared_ptr<ui::MyJsValue> old;  // released after the lock
  std::lock_guard lock(global_store_lock_);
  auto& slot = global_store_[key];
  // The previous value moves into `old`, so it is also released after the lock.
  old = std::exchange(slot, std::move(value));
}

std::shared_ptr<ui::MyJsValue> MBWindowHost::globalValue(const std::string& key) const {
  std::lock_guard lock(global_store_lock_);
  const auto found = global_store_.find(key);
  return found == global_store_.end() ? nullptr : found->second;
}

bool MBWindowHost::deleteGlobalValue(const std::string& key) {
  std::shared_ptr<ui::MyJsValue> old;
  std::lock_guard lock(global_store_lock_);
  const auto found = global_store_.find(key);
  if (found == global_store_.end()) return false;
  old = std::move(found->second);
  global_store_.erase(found);
  return true;
}

// --- message routing ---------------------------------------------------------------

bool MBWindowHost::setUiMessageHandler(win::UINT message, UiMessageHandler handler) {
  // Only the messages entered by the constructor have slots; a handler for any other message is
  // refused, not added.
  const auto slot = ui_message_handlers_.find(message);
  if (slot == ui_message_handlers_.end()) return false;
  slot->second = std::move(handler);
  return true;
}

void MBWindowHost::handleSentMessage(const win::CWPSTRUCT& message) {
  const auto slot = ui_message_handlers_.find(message.message);
  // Called by the message hook for each sent message; empty slots are skipped.
  if (slot != ui_message_handlers_.end() && slot->second) slot->second(message);
}

win::LRESULT MBWindowHost::wrapperProc(const win::WndProc& engine_proc, HWND hwnd, win::UINT msg,
                                        win::WPARAM wParam, win::LPARAM lParam) {
  // With no engine procedure to chain to, the default procedure handles the message and no input
  // filtering applies.
  if (!engine_proc) return win::defWindowProc(hwnd, msg, wParam, lParam);
  const win::LONG_PTR bits = win::getWindowLong(hwnd, win::GWL_USERDATA);
  switch (msg) {
    case win::WM_KEYDOWN:
    case win::WM_KEYUP:
    case win::WM_CHAR:
    case win::WM_SYSKEYDOWN:
    case win::WM_SYSKEYUP:
    case win::WM_IME_STARTCOMPOSITION:
    case win::WM_MOUSEMOVE:
    case win::WM_LBUTTONDOWN:
    case win::WM_LBUTTONUP:
    case win::WM_LBUTTONDBLCLK:
    case win::WM_MBUTTONDOWN:
    case win::WM_MBUTTONUP:
    case win::WM_MBUTTONDBLCLK:
    case win::WM_MOUSEWHEEL:
      // Keyboard, IME-start and mouse messages are swallowed while input is disabled, as after the
      // "UnEnable" command.
      if ((bits & kInputEnabled) == 0) return 0;
      break;
    case win::WM_RBUTTONDOWN:
    case win::WM_RBUTTONUP:
    case win::WM_RBUTTONDBLCLK:
      // Right-button messages need both bits, which setUpWindow sets.
      if ((bits & (kInputEnabled | kRightButton)) != (kInputEnabled | kRightButton)) return 0;
      break;
    case win::WM_DROPFILES:
      // Dropped files never reach the engine; without a handler they are simply consumed.
      if (dropped_files_) dropped_files_(hwnd, wParam);
      return 0;
    default:
      break;
  }
  return win::callWindowProc(engine_proc, hwnd, msg, wParam, lParam);
}

bool MBWindowHost::filterInput(HWND hwnd, const win::MSG& msg) {
  // On F12 release the developer tools open only in developer mode, and the message still goes on,
  // since false is returned.
  if (msg.message == win::WM_KEYUP && msg.wParam == kVkF12) {
    // Best effort: a directory that cannot be entered leaves the current one.
    std::error_code ignored;
    if (!program_directory_.empty()) std::filesystem::current_path(program_directory_, ignored);
    if (developerMode()) openDeveloperTools(viewOfHandle(hwnd));
    return false;
  }
  if (msg.message == win::WM_DROPFILES) {
    if (dropped_files_) dropped_files_(hwnd, msg.wParam);
    // Dropped files are taken here and reported as handled.
    return true;
  }
  return false;
}

void MBWindowHost::openDeveloperTools(wkeWebView view) {
  if (!developerMode() || view == nullptr) return;
  // The tools URL is built from the program directory and given to the engine together with the
  // configured key.
  const std::string url = ui::developerToolsUrl(program_directory_, developer_.tools_path);
  api_->wkeSetDebugConfig(view, developer_.tools_key.c_str(), url.c_str());
}

int MBWindowHost::runMessageLoop() {
  win::GlibMessageSource source;
  // Returns -1 when the message source could not be attached.
  if (!source.attached()) return -1;
  return win::runMessageLoop(source);
}
