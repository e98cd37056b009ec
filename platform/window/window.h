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
HWND createWindow(WndProc proc);
// Destroys a window of the calling thread (its procedure receives WM_DESTROY
// first). Returns false for an unknown handle or one of another thread.
bool destroyWindow(HWND hwnd);
bool isWindow(HWND hwnd);
// Replaces the window procedure; returns the previous one (empty on failure).
WndProc setWindowProc(HWND hwnd, WndProc proc);
// Calls the given procedure the way sub-classing chains to the previous one.
LRESULT callWindowProc(const WndProc& proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Id of the thread that owns the window, 0 for an unknown handle.
std::uint64_t windowThreadId(HWND hwnd);
// Id of the calling thread as the window system knows it (never 0).
std::uint64_t currentThreadId();

// Synchronous send. Returns the procedure's result, 0 when the window does
// not exist or is destroyed before the owner handled the message.
LRESULT sendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Queues the message for the owner thread; false for an unknown window.
bool postMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam);
// Queues a message with no window for the given thread.
bool postThreadMessage(std::uint64_t thread_id, UINT msg, WPARAM wParam, LPARAM lParam);
// Waits for the next posted message of the calling thread, handling sent
// messages meanwhile. Returns false when it took WM_QUIT.
bool getMessage(MSG* msg);
// Like getMessage without waiting: true when a posted message was taken.
bool peekMessage(MSG* msg);
// Calls the target window's procedure with a posted message.
LRESULT dispatchMessage(const MSG* msg);
void postQuitMessage(int exit_code);

// Installs the calling thread's call-window-procedure hook (replacing any
// earlier one); an empty function removes it.
void setCallWndProcHook(CallWndProcHook hook);

// Destroys every window of the calling thread and drops its queue; meant for
// the end of a thread that owned windows.
void releaseThread();

}  // namespace platform::window
