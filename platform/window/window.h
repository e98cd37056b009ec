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

#include <cstdint>
#include <functional>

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

// Destroys every window of the calling thread (each gets WM_DESTROY), drops
// its queue and releases every sender still waiting on it with 0; meant for
// the end of a thread that owned windows. The thread may use the window
// system again afterwards (it then gets a fresh queue).
void releaseThread();

}  // namespace platform::window
