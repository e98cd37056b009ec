// A small window system of our own: window handles owned by a thread, each
// carrying a window procedure; one message queue per thread; synchronous
// sendMessage and asynchronous postMessage; a message loop; and a per-thread
// hook that sees every message sent to a window of that thread.
//
// It follows user32's rules where the program relies on them:
// - A window belongs to the thread that created it. Its procedure only ever
//   runs on that thread.
// - sendMessage to a window of the calling thread calls the procedure
//   directly. To a window of another thread it queues the message and blocks
//   until the owner thread has handled it; while blocked, the sender still
//   handles messages that other threads send to the sender's own windows, so
//   two threads sending to each other do not deadlock.
// - A thread handles sent messages inside getMessage (before posted ones)
//   and inside its own blocking sendMessage.
// - postQuitMessage makes the thread's next getMessage return false once the
//   queue holds no other posted message.
// - A window's messages and its pending sends die with it: a sender waiting
//   on a window that is destroyed (or whose thread releases its windows or
//   ends) before handling the message gets 0 back instead of hanging.
//
// Threads: every function may be called from any thread unless its comment
// says otherwise. Window procedures and hooks always run on the thread that
// owns the window, and never while the window system holds a lock, so they
// may call any function here (including sendMessage and destroyWindow).
// A thread's queue is created on its first use of the window system and is
// dropped when the thread ends (its windows then vanish without WM_DESTROY,
// as the thread can no longer run their procedures) or calls releaseThread.
//
// The UI messages 0x0DC4-0x0DC9 and the WM_* codes keep their Windows numbers.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform::window {

using HWND = std::uintptr_t;  // 0 is "no window"
using UINT = std::uint32_t;
using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;
using LRESULT = std::intptr_t;

inline constexpr UINT WM_NULL = 0x0000;
inline constexpr UINT WM_CREATE = 0x0001;
inline constexpr UINT WM_DESTROY = 0x0002;
inline constexpr UINT WM_CLOSE = 0x0010;
inline constexpr UINT WM_QUIT = 0x0012;
inline constexpr UINT WM_TIMER = 0x0113;
inline constexpr UINT WM_USER = 0x0400;

// UI messages of the web host.
inline constexpr UINT UM_TRAY_CALLBACK = 0x0DC4;
inline constexpr UINT UM_TRAY_NOTIFY = UM_TRAY_CALLBACK;  // the name the UI host uses
inline constexpr UINT UM_QRVS_CALLBACK = 0x0DC5;
inline constexpr UINT UM_DOWNLOAD = 0x0DC6;
inline constexpr UINT UM_NEW_SELF_RUN = 0x0DC7;
inline constexpr UINT UM_NET_CALLBACK = 0x0DC8;
inline constexpr UINT UM_DOWNLOAD_EX = 0x0DC9;

inline constexpr UINT WM_MOVE = 0x0003;
inline constexpr UINT WM_SIZE = 0x0005;
inline constexpr UINT WM_ACTIVATE = 0x0006;
inline constexpr UINT WM_SETFOCUS = 0x0007;
inline constexpr UINT WM_KILLFOCUS = 0x0008;
inline constexpr UINT WM_SETTEXT = 0x000C;
inline constexpr UINT WM_PAINT = 0x000F;
inline constexpr UINT WM_SHOWWINDOW = 0x0018;
inline constexpr UINT WM_COPYDATA = 0x004A;
inline constexpr UINT WM_SETICON = 0x0080;
inline constexpr UINT WM_NCLBUTTONDOWN = 0x00A1;
inline constexpr UINT WM_KEYDOWN = 0x0100;
inline constexpr UINT WM_KEYUP = 0x0101;
inline constexpr UINT WM_CHAR = 0x0102;
inline constexpr UINT WM_SYSKEYDOWN = 0x0104;
inline constexpr UINT WM_SYSKEYUP = 0x0105;
inline constexpr UINT WM_IME_STARTCOMPOSITION = 0x010D;
inline constexpr UINT WM_SYSCOMMAND = 0x0112;
inline constexpr UINT WM_MOUSEMOVE = 0x0200;
inline constexpr UINT WM_LBUTTONDOWN = 0x0201;
inline constexpr UINT WM_LBUTTONUP = 0x0202;
inline constexpr UINT WM_LBUTTONDBLCLK = 0x0203;
inline constexpr UINT WM_RBUTTONDOWN = 0x0204;
inline constexpr UINT WM_RBUTTONUP = 0x0205;
inline constexpr UINT WM_RBUTTONDBLCLK = 0x0206;
inline constexpr UINT WM_MBUTTONDOWN = 0x0207;
inline constexpr UINT WM_MBUTTONUP = 0x0208;
inline constexpr UINT WM_MBUTTONDBLCLK = 0x0209;
inline constexpr UINT WM_MOUSEWHEEL = 0x020A;
inline constexpr UINT WM_DROPFILES = 0x0233;

using WndProc = std::function<LRESULT(HWND, UINT, WPARAM, LPARAM)>;

struct MSG {
  HWND hwnd = 0;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
};

// What a call-window-procedure hook sees: a message about to be handled by
// a window procedure because it was sent (not posted).
struct CWPSTRUCT {
  LPARAM lParam;
  WPARAM wParam;
  UINT message;
  HWND hwnd;
};
using CallWndProcHook = std::function<void(const CWPSTRUCT&)>;

// Creates a window owned by the calling thread. Returns 0 when proc is empty.
// Handles come from a growing counter (a destroyed handle is not handed out
// again for a long time) and are positive values that fit in an int32, so
// they survive being stored as a 32-bit window number.
[[nodiscard]] HWND createWindow(WndProc proc);
// Destroys a window of the calling thread: its procedure receives WM_DESTROY
// (sent, so the thread's hook sees it), then the handle becomes invalid, its
// posted messages and timers are dropped and senders still waiting on it get
// 0. Returns false for an unknown handle, one of another thread, or a window
// already being destroyed.
bool destroyWindow(HWND hwnd);
// True for a live window (also while its WM_DESTROY is being handled).
bool isWindow(HWND hwnd);
// Replaces the window procedure (sub-classing); returns the previous one, or
// an empty function when the handle is unknown or proc is empty (nothing
// changes then). Messages already being handled finish with the old one.
WndProc setWindowProc(HWND hwnd, WndProc proc);
// Calls the given procedure the way sub-classing chains to the previous one;
// 0 when proc is empty. Calls it on the calling thread, without the hook.
LRESULT callWindowProc(const WndProc& proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Default handling for messages a procedure does not handle: WM_CLOSE
// destroys the window (when called on its thread); everything else gives 0.
LRESULT defWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Id of the thread that owns the window, 0 for an unknown handle.
std::uint64_t windowThreadId(HWND hwnd);
// Id of the calling thread as the window system knows it (never 0).
std::uint64_t currentThreadId();

// Synchronous send. Returns the procedure's result, 0 when the window does
// not exist or is destroyed before the owner handled the message. To a
// window of the calling thread it calls the thread's hook and then the
// procedure directly. To another thread's window it blocks until the owner
// handled the message (in getMessage, peekMessage or its own sendMessage);
// meanwhile the caller handles messages sent to its own windows. Data passed
// by address stays the sender's and only needs to live until the return.
LRESULT sendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Queues the message for the owner thread; false for an unknown window.
// hwnd 0 posts a thread message to the calling thread.
bool postMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Queues a message with no window for the given thread; false when that
// thread has no queue (it never used the window system, or it ended).
bool postThreadMessage(std::uint64_t thread_id, UINT msg, WPARAM wParam, LPARAM lParam);
// Waits for the next message of the calling thread, handling sent messages
// meanwhile. Order: sent messages, posted messages (in posting order), the
// quit request, due timers. Returns false when it took WM_QUIT (msg->wParam
// is then the exit code) or when msg is null.
bool getMessage(MSG* msg);
// Like getMessage without waiting: handles pending sent messages, then true
// when a message was taken (WM_QUIT included: check msg->message), false
// when nothing was there.
bool peekMessage(MSG* msg);
// Calls the target window's procedure with a posted message (no hook). Only
// for windows of the calling thread; 0 otherwise or for hwnd 0.
LRESULT dispatchMessage(const MSG* msg);
// Asks the calling thread's message loop to end: getMessage returns false
// with this code once no posted message is left before it.
void postQuitMessage(int exit_code);

// Timer of a window: after every elapse_ms (at least 10) milliseconds the
// owner thread's getMessage yields WM_TIMER with wParam = id, when nothing
// else is waiting; a timer never has more than one WM_TIMER due. Setting an
// existing (hwnd, id) again restarts it with the new period. False for an
// unknown window.
bool setTimer(HWND hwnd, std::uintptr_t id, UINT elapse_ms);
// Stops a timer; false when there was no such timer.
bool killTimer(HWND hwnd, std::uintptr_t id);

// Installs the calling thread's call-window-procedure hook (replacing any
// earlier one); an empty function removes it. It runs on this thread for
// every message sent (not posted) to a window of this thread, just before
// the procedure, and cannot stop the message.
void setCallWndProcHook(CallWndProcHook hook);

// Hooks for an outside event loop (see glib_message_source.h) that runs the
// calling thread's messages instead of getMessage.
//
// Registers a descriptor the window system writes an 8-byte 1 to (an
// eventfd) whenever something is queued for the calling thread: a sent or
// posted message, a thread message, the quit request or a timer change. -1
// removes it. The caller keeps owning the descriptor; once this returns with
// -1 the window system no longer writes to the old one, so it may be closed.
// The registration outlives releaseThread (a fresh queue keeps it).
void setThreadWakeFd(int fd);
// How long the calling thread may sleep before peekMessage has something
// for it: 0 when a sent or posted message or the quit request is waiting or
// a timer is due, the milliseconds until the next timer otherwise (rounded
// up), -1 when nothing is scheduled.
int messageWaitTimeoutMs();

// Waits until `done` returns true, handling meanwhile the messages other
// threads send to the calling thread's windows, as a thread blocked in
// sendMessage does; posted messages, timers and the quit request stay
// queued. For a thread that must wait for work whose threads may be sending
// to it. `done` runs with the window system's lock held: it must be quick
// and must not call into the window system. Whoever makes it true calls
// wakeThread(this thread's id) afterwards. Rechecks at least every
// `recheck` as well.
void waitHandlingSentMessages(const std::function<bool()>& done,
                              std::chrono::milliseconds recheck = std::chrono::milliseconds(50));
// Wakes waitHandlingSentMessages (and getMessage) on that thread; false
// when the thread has no queue.
bool wakeThread(std::uint64_t thread_id);

// Destroys every window of the calling thread (each gets WM_DESTROY), drops
// its queue and releases every sender still waiting on it with 0; meant for
// the end of a thread that owned windows. The thread may use the window
// system again afterwards (it then gets a fresh queue).
void releaseThread();


// ---------------------------------------------------------------------------
// Window state
//
// Every window carries the state user32 keeps for it: style and extended
// style, a user-data word, its rectangle in screen pixels, parent, title,
// small and large icon, region, layered alpha and colour key, and, for
// top-level windows, a place in one Z order (windows with WS_EX_TOPMOST form
// a band above the others). The system-wide active window, the mouse
// capture and the screen size live here too.
//
// The state is the truth; a display backend (the GTK mirror) shows it. It
// registers one StateObserver and hears about every change after it was
// made, on the thread that made it, with no lock of the window system held.
//
// Messages: the calls below send the notifications the procedures expect
// (WM_SHOWWINDOW, WM_MOVE, WM_SIZE, WM_ACTIVATE, WM_SETTEXT is not sent),
// synchronously and after the state changed. defWindowProc gives the default
// handling: WM_SETICON stores the icon, WM_SYSCOMMAND minimises, maximises,
// restores or closes, WM_NCLBUTTONDOWN on the caption starts a move drag,
// WM_CLOSE destroys the window.
//
// Threads: any thread, like the rest of this header; an unknown handle gives
// false, 0 or an empty value and changes nothing.

using LONG_PTR = std::intptr_t;

struct RECT {
  int left = 0;
  int top = 0;
  int right = 0;
  int bottom = 0;
  [[nodiscard]] int width() const { return right - left; }
  [[nodiscard]] int height() const { return bottom - top; }
  friend bool operator==(const RECT&, const RECT&) = default;
};

inline constexpr int GWL_STYLE = -16;
inline constexpr int GWL_EXSTYLE = -20;
inline constexpr int GWL_USERDATA = -21;

inline constexpr LONG_PTR WS_POPUP = 0x80000000L;
inline constexpr LONG_PTR WS_CHILD = 0x40000000L;
inline constexpr LONG_PTR WS_MINIMIZE = 0x20000000L;
inline constexpr LONG_PTR WS_VISIBLE = 0x10000000L;
inline constexpr LONG_PTR WS_DISABLED = 0x08000000L;
inline constexpr LONG_PTR WS_CLIPSIBLINGS = 0x04000000L;
inline constexpr LONG_PTR WS_CLIPCHILDREN = 0x02000000L;
inline constexpr LONG_PTR WS_MAXIMIZE = 0x01000000L;
inline constexpr LONG_PTR WS_CAPTION = 0x00C00000L;
inline constexpr LONG_PTR WS_SYSMENU = 0x00080000L;
inline constexpr LONG_PTR WS_THICKFRAME = 0x00040000L;
inline constexpr LONG_PTR WS_MINIMIZEBOX = 0x00020000L;
inline constexpr LONG_PTR WS_MAXIMIZEBOX = 0x00010000L;
inline constexpr LONG_PTR WS_OVERLAPPEDWINDOW = 0x00CF0000L;

inline constexpr LONG_PTR WS_EX_TOPMOST = 0x00000008L;
inline constexpr LONG_PTR WS_EX_ACCEPTFILES = 0x00000010L;
inline constexpr LONG_PTR WS_EX_TOOLWINDOW = 0x00000080L;
inline constexpr LONG_PTR WS_EX_APPWINDOW = 0x00040000L;
inline constexpr LONG_PTR WS_EX_LAYERED = 0x00080000L;

// showWindow commands.
inline constexpr int SW_HIDE = 0;
inline constexpr int SW_SHOWNORMAL = 1;
inline constexpr int SW_SHOWMINIMIZED = 2;
inline constexpr int SW_SHOWMAXIMIZED = 3;
inline constexpr int SW_MAXIMIZE = 3;
inline constexpr int SW_SHOWNOACTIVATE = 4;
inline constexpr int SW_SHOW = 5;
inline constexpr int SW_MINIMIZE = 6;
inline constexpr int SW_SHOWMINNOACTIVE = 7;
inline constexpr int SW_SHOWNA = 8;
inline constexpr int SW_RESTORE = 9;

// setWindowPos.
inline constexpr HWND HWND_TOP = 0;
inline constexpr HWND HWND_BOTTOM = 1;
inline constexpr HWND HWND_TOPMOST = static_cast<HWND>(-1);
inline constexpr HWND HWND_NOTOPMOST = static_cast<HWND>(-2);
inline constexpr UINT SWP_NOSIZE = 0x0001;
inline constexpr UINT SWP_NOMOVE = 0x0002;
inline constexpr UINT SWP_NOZORDER = 0x0004;
inline constexpr UINT SWP_NOREDRAW = 0x0008;
inline constexpr UINT SWP_NOACTIVATE = 0x0010;
inline constexpr UINT SWP_FRAMECHANGED = 0x0020;
inline constexpr UINT SWP_SHOWWINDOW = 0x0040;
inline constexpr UINT SWP_HIDEWINDOW = 0x0080;

// WM_SIZE wParam.
inline constexpr WPARAM SIZE_RESTORED = 0;
inline constexpr WPARAM SIZE_MINIMIZED = 1;
inline constexpr WPARAM SIZE_MAXIMIZED = 2;
// WM_ACTIVATE wParam (low word).
inline constexpr WPARAM WA_INACTIVE = 0;
inline constexpr WPARAM WA_ACTIVE = 1;
inline constexpr WPARAM WA_CLICKACTIVE = 2;
// WM_SETICON wParam.
inline constexpr WPARAM ICON_SMALL = 0;
inline constexpr WPARAM ICON_BIG = 1;
// WM_SYSCOMMAND wParam.
inline constexpr WPARAM SC_MINIMIZE = 0xF020;
inline constexpr WPARAM SC_MAXIMIZE = 0xF030;
inline constexpr WPARAM SC_CLOSE = 0xF060;
inline constexpr WPARAM SC_RESTORE = 0xF120;
// WM_NCLBUTTONDOWN wParam.
inline constexpr WPARAM HTCAPTION = 2;
// setLayeredWindowAttributes flags.
inline constexpr UINT LWA_COLORKEY = 0x1;
inline constexpr UINT LWA_ALPHA = 0x2;
// getSystemMetrics.
inline constexpr int SM_CXSCREEN = 0;
inline constexpr int SM_CYSCREEN = 1;

// Packs two 16-bit values the way Windows packs coordinates into lParam.
constexpr LPARAM makeLParam(int low, int high) {
  return static_cast<LPARAM>(static_cast<std::uint32_t>(static_cast<std::uint16_t>(low)) |
                             (static_cast<std::uint32_t>(static_cast<std::uint16_t>(high)) << 16));
}
constexpr int loWord(LPARAM l) { return static_cast<std::int16_t>(static_cast<std::uint16_t>(l & 0xFFFF)); }
constexpr int hiWord(LPARAM l) { return static_cast<std::int16_t>(static_cast<std::uint16_t>((l >> 16) & 0xFFFF)); }

// A window icon: straight (not premultiplied) RGBA rows, top row first.
struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
};

// A window region; only the shapes the program makes exist.
struct Region {
  RECT rect;              // window coordinates
  int ellipseWidth = 0;   // rounded corners (0: a plain rectangle)
  int ellipseHeight = 0;
  friend bool operator==(const Region&, const Region&) = default;
};

struct CreateParams {
  LONG_PTR style = 0;
  LONG_PTR exStyle = 0;
  RECT rect;
  HWND parent = 0;
  std::string title;
};

// Like createWindow(proc) with the given initial state. A window without
// WS_CHILD joins the Z order at the top of its band. No message is sent.
[[nodiscard]] HWND createWindowEx(WndProc proc, const CreateParams& params);

// GWL_STYLE, GWL_EXSTYLE or GWL_USERDATA; 0 for another index. Setting
// returns the previous value. Changing WS_EX_TOPMOST this way moves the
// window between the bands.
LONG_PTR getWindowLong(HWND hwnd, int index);
LONG_PTR setWindowLong(HWND hwnd, int index, LONG_PTR value);

bool getWindowRect(HWND hwnd, RECT* rect);
// (0, 0, width, height): the window system keeps no non-client area.
bool getClientRect(HWND hwnd, RECT* rect);
// Moves, sizes, shows, hides and reorders as Windows does (flags above).
// Sends WM_MOVE and WM_SIZE (SIZE_RESTORED) for what changed.
bool setWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags);
bool moveWindow(HWND hwnd, int x, int y, int width, int height, bool repaint);
// Returns whether the window was visible before. Hiding the active window
// activates none; SW_SHOW, SW_SHOWNORMAL, SW_SHOWMAXIMIZED and SW_RESTORE
// activate the window and raise it in its band; minimising an active
// window deactivates it.
bool showWindow(HWND hwnd, int command);
bool isWindowVisible(HWND hwnd);
bool isIconic(HWND hwnd);
bool isZoomed(HWND hwnd);
bool enableWindow(HWND hwnd, bool enable);  // returns whether it was disabled
bool isWindowEnabled(HWND hwnd);

HWND getParent(HWND hwnd);
// Returns the previous parent; 0 on failure.
HWND setParent(HWND hwnd, HWND parent);

bool setWindowText(HWND hwnd, const std::string& text);
std::string getWindowText(HWND hwnd);

// ICON_SMALL or ICON_BIG; null when none is set.
std::shared_ptr<const Icon> getWindowIcon(HWND hwnd, WPARAM which);

// nullopt removes the region.
bool setWindowRgn(HWND hwnd, std::optional<Region> region, bool redraw);
std::optional<Region> getWindowRgn(HWND hwnd);

// Fails unless the window has WS_EX_LAYERED. Keeps the alpha and the key of
// flags not given.
bool setLayeredWindowAttributes(HWND hwnd, std::uint32_t colorKey, std::uint8_t alpha, UINT flags);
bool getLayeredWindowAttributes(HWND hwnd, std::uint32_t* colorKey, std::uint8_t* alpha, UINT* flags);

// Asks the display to repaint the window (and its frame).
bool redrawWindow(HWND hwnd);
// Flashes the window's taskbar entry once (invert: on, else off).
bool flashWindow(HWND hwnd, bool invert);

// Top-level windows, topmost band first, each band top to bottom.
std::vector<HWND> zOrder();
// Raises a window to the top of its band.
bool bringWindowToTop(HWND hwnd);

// The active window (0: none of ours). Activating sends WM_ACTIVATE
// (WA_INACTIVE, lParam = the new one) to the old window and (WA_ACTIVE,
// lParam = the old one) to the new one, then raises the new one in its
// band. Returns the previous active window. 0 deactivates (focus went to
// another program).
HWND getActiveWindow();
HWND setActiveWindow(HWND hwnd);
HWND getForegroundWindow();
bool setForegroundWindow(HWND hwnd);

HWND getCapture();
HWND setCapture(HWND hwnd);  // returns the previous capture
bool releaseCapture();

// Screen size in pixels: VELOXA_SCREEN=WIDTHxHEIGHT when set and valid,
// else what the display backend's provider reports (the primary monitor),
// else 1920x1080.
struct ScreenSize {
  int width = 0;
  int height = 0;
};
ScreenSize screenSize();
void setScreenSizeProvider(std::function<std::optional<ScreenSize>()> provider);
int getSystemMetrics(int index);

// The mouse pointer in screen pixels, as the display backend's provider
// reports it; false (and *point unchanged) when there is no provider or it
// cannot tell (a backend may answer only on its UI thread).
struct POINT {
  int x = 0;
  int y = 0;
};
bool getCursorPos(POINT* point);
void setCursorPosProvider(std::function<std::optional<POINT>()> provider);
// While it lives, getCursorPos on the creating thread reports `point`
// instead of asking the provider: a message that stands for a click
// elsewhere (a tray icon clicked on a panel that reports where) carries
// the click's position to the code that asks for the pointer. Scopes nest;
// destroy on the creating thread, innermost first.
class ScopedCursorPos {
 public:
  explicit ScopedCursorPos(POINT point);
  ~ScopedCursorPos();
  ScopedCursorPos(const ScopedCursorPos&) = delete;
  ScopedCursorPos& operator=(const ScopedCursorPos&) = delete;

 private:
  std::optional<POINT> previous_;
};

// What changed, for the display backend.
enum class StateChange : std::uint32_t {
  kCreated,
  kDestroyed,
  kStyle,       // style or extended style (topmost, layered, ...)
  kRect,
  kVisibility,  // shown or hidden
  kShowState,   // minimised, maximised or restored
  kZOrder,
  kParent,
  kTitle,
  kIcon,
  kRegion,
  kLayered,     // alpha or colour key
  kRedraw,
  kFlash,
  kActive,      // became the active window
  kEnabled,
  kBeginMoveDrag,  // the caption was pressed: the user drags the window
  kCapture,
};
using StateObserver = std::function<void(HWND, StateChange)>;
// One observer for the process (an empty function removes it).
void setStateObserver(StateObserver observer);

}  // namespace platform::window
