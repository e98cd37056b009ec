/*
 * Implements an in-process window system modelled on Win32. Windows live in one registry under a
 * single mutex, and each window is owned by the thread that created it. Each thread gets a queue
 * holding cross-thread sends, posted messages, a quit flag and timers. sendMessage calls the
 * procedure directly on the owning thread; from any other thread it queues the call and waits,
 * answering sends to its own windows meanwhile. getMessage and peekMessage drain sends first, then
 * posted messages, the quit request and due timers. The setters change a window under the lock
 * through changeWindow, which collects observer notifications and WM_* messages in an Effects list
 * and runs them once the lock is released, so observers and procedures may call back in.
 */
#include "platform/window/window.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform::window {
namespace {

using Clock = std::chrono::steady_clock;

// Windows clamps shorter timer periods to this (USER_TIMER_MINIMUM).
constexpr UINT kMinTimerMs = 10;
// Handles stay positive int32 values; the counter wraps below this.
constexpr HWND kFirstHandle = 0x10000;
constexpr HWND kLastHandle = 0x7FFFFFFE;

struct ThreadQueue;

// One cross-thread sendMessage waiting for its answer.
struct SentMessage {
  HWND hwnd = 0;
  UINT message = 0;
  WPARAM wParam = 0;
  LPARAM lParam = 0;
  LRESULT result = 0;
  // done and result are written under Registry::mu by completeLocked; the sender loops on done
  // rather than on the wake-up alone, because its condition variable is also notified for other
  // reasons.
  bool done = false;
  std::shared_ptr<ThreadQueue> sender;  // woken when done
};

// A timer of a window, keyed by hwnd and id; due is when the next WM_TIMER may be taken, and
// period is already raised to kMinTimerMs.
struct TimerEntry {
  HWND hwnd = 0;
  std::uintptr_t id = 0;
  Clock::duration period{};
  Clock::time_point due{};
};

// Everything here is guarded by Registry::mu. Only the owning thread waits
// on cv, so one notify is enough.
struct ThreadQueue {
  explicit ThreadQueue(std::uint64_t tid) : thread_id(tid) {}
  std::uint64_t thread_id;
  std::condition_variable cv;
  // Cross-thread sends waiting for this thread; getMessage and peekMessage handle these before
  // anything posted.
  std::deque<std::shared_ptr<SentMessage>> sent;
  std::deque<MSG> posted;
  std::vector<TimerEntry> timers;
  // Set by postQuitMessage and reported as one WM_QUIT after the posted messages have been taken,
  // then cleared.
  bool quit = false;
  int quit_code = 0;
  int wake_fd = -1;  // an outside loop's eventfd, not owned
};

// One window's state; the registry owns it through a shared_ptr, and every field is read and
// written under Registry::mu.
struct Window {
  HWND hwnd = 0;
  // Id of the creating thread; only that thread runs the procedure for sends, destroys the window,
  // and receives its posted messages and timers.
  std::uint64_t owner = 0;
  // Held by shared_ptr so a call in progress keeps its procedure alive even if setWindowProc
  // replaces it meanwhile.
  std::shared_ptr<const WndProc> proc;
  // Set once destroyWindow starts, so a second destroyWindow, e.g. from the WM_DESTROY handler,
  // returns false.
  bool destroying = false;

  LONG_PTR style = 0;
  LONG_PTR ex_style = 0;
  LONG_PTR user_data = 0;
  // Position and size in one; getClientRect takes its width and height as the client size, since
  // no non-client area is kept.
  RECT rect;
  RECT normal_rect;  // the rectangle to restore after maximising
  HWND parent = 0;
  std::string title;
  std::shared_ptr<const Icon> icon_small;
  std::shared_ptr<const Icon> icon_big;
  std::optional<Region> region;
  std::uint32_t color_key = 0;
  // 255 is fully opaque; layered_flags records which of LWA_COLORKEY and LWA_ALPHA the last
  // setLayeredWindowAttributes gave.
  std::uint8_t alpha = 255;
  UINT layered_flags = 0;

  // A window is top-level unless WS_CHILD is set, even when it has a parent; only top-level
  // windows are in z_order, and activation resolves to them.
  [[nodiscard]] bool topLevel() const { return (style & WS_CHILD) == 0; }
  [[nodiscard]] bool topmost() const { return (ex_style & WS_EX_TOPMOST) != 0; }
};

struct Registry {
  std::mutex mu;
  std::unordered_map<HWND, std::shared_ptr<Window>> windows;
  std::unordered_map<std::uint64_t, std::shared_ptr<ThreadQueue>> queues;
  // Starts two below kFirstHandle, so the first window gets kFirstHandle; handles then advance by
  // two, so all are even, and wrap back to kFirstHandle after passing kLastHandle.
  HWND last_handle = kFirstHandle - 2;
  // Thread ids are handed out from 1 upwards, so 0 never names a thread.
  std::atomic<std::uint64_t> last_thread_id{0};

  std::vector<HWND> z_order;  // top-level windows, topmost band first
  // The active top-level window, 0 when none; also reported as the foreground window.
  HWND active = 0;
  HWND capture = 0;
  // Observer and providers are shared_ptrs so they can be copied out under the lock and called
  // after it is released.
  std::shared_ptr<const StateObserver> observer;
  std::shared_ptr<const std::function<std::optional<ScreenSize>()>> screen_provider;
  std::shared_ptr<const std::function<std::optional<POINT>()>> cursor_provider;
};

// Never destroyed: threads (and thread-exit clean-up) may still use it while
// static objects are torn down at process exit.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// Wakes the owner thread, whether it waits in getMessage or in an outside
// event loop polling its wake descriptor.
void wakeLocked(ThreadQueue& q) {
  // The condition variable serves waits in getMessage, sendMessage and waitHandlingSentMessages;
  // the write adds 1 to the eventfd counter of an outside poll loop.
  q.cv.notify_one();
  if (q.wake_fd >= 0) {
    const std::uint64_t one = 1;
    // A full counter (never in practice) already means "readable".
    [[maybe_unused]] ssize_t n = ::write(q.wake_fd, &one, sizeof one);
  }
}

// Hands the result to the waiting sendMessage through the sender's own queue condition variable,
// which is what its wait loop sleeps on.
void completeLocked(SentMessage& sent, LRESULT result) {
  sent.result = result;
  sent.done = true;
  sent.sender->cv.notify_one();
}

// Releases every sender waiting on hwnd (all of them when hwnd is 0).
void failSentLocked(ThreadQueue& q, HWND hwnd) {
  auto& sent = q.sent;
  for (auto it = sent.begin(); it != sent.end();) {
    if (hwnd == 0 || (*it)->hwnd == hwnd) {
      completeLocked(**it, 0);
      it = sent.erase(it);
    } else {
      ++it;
    }
  }
}

// Drops a window from the shared Z order, active and capture state.
void forgetStateLocked(Registry& r, HWND hwnd) {
  std::erase(r.z_order, hwnd);
  if (r.active == hwnd) r.active = 0;
  if (r.capture == hwnd) r.capture = 0;
}

// Removes a window and everything its owner's queue still holds for it: pending sends are answered
// with 0, and the window's posted messages and timers are discarded.
void forgetWindowLocked(Registry& r, HWND hwnd, std::uint64_t owner) {
  r.windows.erase(hwnd);
  forgetStateLocked(r, hwnd);
  auto qit = r.queues.find(owner);
  if (qit == r.queues.end()) return;
  ThreadQueue& q = *qit->second;
  failSentLocked(q, hwnd);
  std::erase_if(q.posted, [hwnd](const MSG& m) { return m.hwnd == hwnd; });
  std::erase_if(q.timers, [hwnd](const TimerEntry& t) { return t.hwnd == hwnd; });
}

// Drops the queue and every window of a thread without running procedures.
void dropThreadLocked(Registry& r, std::uint64_t tid) {
  for (auto it = r.windows.begin(); it != r.windows.end();) {
    if (it->second->owner == tid) {
      forgetStateLocked(r, it->first);
      it = r.windows.erase(it);
    } else {
      ++it;
    }
  }
  auto qit = r.queues.find(tid);
  if (qit == r.queues.end()) return;
  // Threads blocked in sendMessage to this thread are released with result 0 before its queue is
  // erased.
  failSentLocked(*qit->second, 0);
  r.queues.erase(qit);
}

// Per-thread state created on first use by self(). The id is fixed at construction; has_queue says
// whether the registry holds a queue under this id, which the destructor then drops.
struct ThreadState {
  std::uint64_t id = 0;
  std::shared_ptr<const CallWndProcHook> hook;
  bool has_queue = false;
  int wake_fd = -1;  // guarded by Registry::mu

  ThreadState() : id(registry().last_thread_id.fetch_add(1) + 1) {}
  ThreadState(const ThreadState&) = delete;
  ThreadState& operator=(const ThreadState&) = delete;
  // A thread that ends can no longer run its procedures: its windows vanish
  // and senders waiting on them are released.
  ~ThreadState() {
    if (!has_queue) return;
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    dropThreadLocked(r, id);
  }
};

// The calling thread's state, constructed lazily and destroyed at thread exit.
ThreadState& self() {
  thread_local ThreadState state;
  return state;
}

// Finds or creates the thread's queue; a new queue takes the wake descriptor stored earlier by
// setThreadWakeFd, so one set before the queue existed still applies.
ThreadQueue& queueLocked(Registry& r, ThreadState& st) {
  auto& slot = r.queues[st.id];
  if (!slot) {
    slot = std::make_shared<ThreadQueue>(st.id);
    slot->wake_fd = st.wake_fd;
  }
  st.has_queue = true;
  return *slot;
}

// Same as queueLocked, but returns the shared_ptr so the caller holds the queue while the lock is
// dropped during waits and procedure calls.
std::shared_ptr<ThreadQueue> myQueueLocked(Registry& r) {
  ThreadState& st = self();
  queueLocked(r, st);
  return r.queues[st.id];
}

// A message sent to a window of this thread: the hook first, then the
// procedure. Never called with the registry lock held.
LRESULT deliverSent(const std::shared_ptr<const WndProc>& proc, HWND hwnd, UINT msg, WPARAM wParam,
                    LPARAM lParam) {
  // The hook only observes: the procedure receives the original arguments whatever the hook does.
  if (std::shared_ptr<const CallWndProcHook> hook = self().hook) {
    (*hook)(CWPSTRUCT{lParam, wParam, msg, hwnd});
  }
  return (*proc)(hwnd, msg, wParam, lParam);
}

// Takes one pending sent message of the calling thread and handles it.
// Called and returns with `lock` held; drops it around the procedure.
// Returns false when nothing was pending.
bool handleOneSent(Registry& r, ThreadQueue& q, std::unique_lock<std::mutex>& lock) {
  if (q.sent.empty()) return false;
  std::shared_ptr<SentMessage> sent = std::move(q.sent.front());
  q.sent.pop_front();
  // The window may be gone by the time the message is taken; the sender then gets 0.
  auto wit = r.windows.find(sent->hwnd);
  if (wit == r.windows.end()) {
    completeLocked(*sent, 0);
    return true;
  }
  // Copied before unlocking so a setWindowProc during the call cannot free the procedure being
  // run.
  std::shared_ptr<const WndProc> proc = wit->second->proc;
  lock.unlock();
  LRESULT result = deliverSent(proc, sent->hwnd, sent->message, sent->wParam, sent->lParam);
  lock.lock();
  completeLocked(*sent, result);
  return true;
}

// Linear scan for the timer due first; both callers check that the list is not empty.
std::vector<TimerEntry>::iterator earliestTimerLocked(ThreadQueue& q) {
  return std::min_element(q.timers.begin(), q.timers.end(),
                          [](const TimerEntry& a, const TimerEntry& b) { return a.due < b.due; });
}

// Takes the next posted message, the quit request or a due timer. Returns
// the time the next timer falls due when there is nothing to take now.
bool takeMessageLocked(ThreadQueue& q, MSG* msg, std::optional<Clock::time_point>* next_due) {
  // Posted messages come first, then the quit request, then timers, so WM_QUIT waits until
  // everything posted before or after postQuitMessage has been taken.
  if (!q.posted.empty()) {
    *msg = q.posted.front();
    q.posted.pop_front();
    return true;
  }
  if (q.quit) {
    q.quit = false;
    *msg = MSG{0, WM_QUIT, static_cast<WPARAM>(q.quit_code), 0};
    return true;
  }
  if (q.timers.empty()) return false;
  auto earliest = earliestTimerLocked(q);
  Clock::time_point now = Clock::now();
  // Example: a 10 ms timer due at t=100 and read at t=135 gives one WM_TIMER and is next due at
  // t=145, not t=110.
  if (earliest->due <= now) {
    // Periods that passed unseen collapse into this one WM_TIMER.
    earliest->due = now + earliest->period;
    *msg = MSG{earliest->hwnd, WM_TIMER, earliest->id, 0};
    return true;
  }
  if (next_due) *next_due = earliest->due;
  return false;
}

// Z order: r.z_order lists top-level windows, the topmost band first.
std::size_t bandEndLocked(const Registry& r) {
  // Counts the leading topmost windows; the first non-topmost or unknown entry ends the band, so
  // the result is the index where the normal band begins.
  std::size_t i = 0;
  while (i < r.z_order.size()) {
    auto it = r.windows.find(r.z_order[i]);
    if (it == r.windows.end() || !it->second->topmost()) break;
    ++i;
  }
  return i;
}

void insertTopOfBandLocked(Registry& r, const Window& w) {
  // The window is removed first, so the band end is computed without it; a topmost window goes to
  // index 0, a normal one just after the topmost band. Example: z_order {T1, T2, N1} plus normal
  // N2 gives {T1, T2, N2, N1}.
  std::erase(r.z_order, w.hwnd);
  const auto at = w.topmost() ? 0 : bandEndLocked(r);
  r.z_order.insert(r.z_order.begin() + static_cast<std::ptrdiff_t>(at), w.hwnd);
}

// Defined in the window-state section below; defWindowProc uses both.
bool setIcon(HWND hwnd, WPARAM which, const Icon* icon);
void notifyBeginMoveDrag(HWND hwnd);

}  // namespace

std::uint64_t currentThreadId() {
  // Giving out the id makes the thread addressable, so it gets its queue now
  // and postThreadMessage to it cannot be lost.
  ThreadState& st = self();
  if (!st.has_queue) {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    queueLocked(r, st);
  }
  return st.id;
}

HWND createWindow(WndProc proc) { return createWindowEx(std::move(proc), CreateParams{}); }

// Returns 0 for an empty procedure. The window is owned by the calling thread, which gets its
// queue here. A top-level window goes to the top of its band without being activated, and creation
// sends no message and does not call the observer.
HWND createWindowEx(WndProc proc, const CreateParams& params) {
  if (!proc) return 0;
  auto w = std::make_shared<Window>();
  w->proc = std::make_shared<const WndProc>(std::move(proc));
  w->style = params.style;
  w->ex_style = params.exStyle;
  w->rect = params.rect;
  w->normal_rect = params.rect;
  w->parent = params.parent;
  w->title = params.title;
  ThreadState& st = self();
  w->owner = st.id;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  queueLocked(r, st);
  HWND h = r.last_handle;
  // Skips handles still in use, which only happens after the counter has wrapped.
  do {
    h += 2;
    if (h > kLastHandle) h = kFirstHandle;
  } while (r.windows.count(h) != 0);
  r.last_handle = h;
  w->hwnd = h;
  if (w->topLevel()) insertTopOfBandLocked(r, *w);
  r.windows.emplace(h, std::move(w));
  return h;
}

// Only the owning thread can destroy a window; other threads, unknown handles and windows already
// being destroyed get false.
bool destroyWindow(HWND hwnd) {
  Registry& r = registry();
  std::shared_ptr<const WndProc> proc;
  std::uint64_t me = self().id;
  {
    std::lock_guard lock(r.mu);
    auto it = r.windows.find(hwnd);
    if (it == r.windows.end() || it->second->owner != me || it->second->destroying) return false;
    it->second->destroying = true;
    proc = it->second->proc;
  }
  // WM_DESTROY runs with the lock released and the window still registered, so its handler can
  // still query and change the window.
  deliverSent(proc, hwnd, WM_DESTROY, 0, 0);
  std::shared_ptr<const StateObserver> observer;
  {
    std::lock_guard lock(r.mu);
    // Pending sends, posted messages and timers of the window go with it.
    forgetWindowLocked(r, hwnd, me);
    observer = r.observer;
  }
  // The observer hears kDestroyed only after the window has left the registry, so it can no longer
  // read the window's state.
  if (observer) (*observer)(hwnd, StateChange::kDestroyed);
  return true;
}

bool isWindow(HWND hwnd) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.windows.count(hwnd) != 0;
}

// Returns the previous procedure; returns an empty one, changing nothing, when proc is empty or
// the window is unknown. Any thread may replace it, and the new one applies to calls that start
// afterwards.
WndProc setWindowProc(HWND hwnd, WndProc proc) {
  if (!proc) return {};
  auto next = std::make_shared<const WndProc>(std::move(proc));
  std::shared_ptr<const WndProc> previous;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.windows.find(hwnd);
    if (it == r.windows.end()) return {};
    previous = std::exchange(it->second->proc, std::move(next));
  }
  return *previous;
}

// Calls a procedure directly, such as the one setWindowProc returned, to chain to it; an empty
// procedure yields 0.
LRESULT callWindowProc(const WndProc& proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (!proc) return 0;
  return proc(hwnd, msg, wParam, lParam);
}

// Every message not listed here, and every unlisted SC_ code, returns 0 with no effect.
LRESULT defWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  switch (msg) {
    case WM_CLOSE:
      // On a thread other than the owner, destroyWindow refuses and the close does nothing.
      destroyWindow(hwnd);
      return 0;
    case WM_SETICON:
      return setIcon(hwnd, wParam, reinterpret_cast<const Icon*>(lParam)) ? 1 : 0;
    case WM_SYSCOMMAND:
      // The low four bits of wParam are ignored when matching the SC_ codes.
      switch (wParam & 0xFFF0) {
        case SC_MINIMIZE:
          showWindow(hwnd, SW_MINIMIZE);
          break;
        case SC_MAXIMIZE:
          showWindow(hwnd, SW_MAXIMIZE);
          break;
        case SC_RESTORE:
          showWindow(hwnd, SW_RESTORE);
          break;
        case SC_CLOSE:
          sendMessage(hwnd, WM_CLOSE, 0, 0);
          break;
        default:
          break;
      }
      return 0;
    case WM_NCLBUTTONDOWN:
      // A press on the caption only records kBeginMoveDrag for the observer, which starts the drag
      // in the display.
      if (wParam == HTCAPTION) notifyBeginMoveDrag(hwnd);
      return 0;
    default:
      return 0;
  }
}

// 0 for an unknown window; thread ids start at 1, so 0 is never an owner.
std::uint64_t windowThreadId(HWND hwnd) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.windows.find(hwnd);
  return it == r.windows.end() ? 0 : it->second->owner;
}

// On the owning thread, the hook and procedure run at once without the lock. From another thread,
// the message is queued on the owner's queue and the caller blocks until it is handled. It returns
// 0 when the window is unknown, the owner has no queue, or the window or owner goes away first.
LRESULT sendMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  auto wit = r.windows.find(hwnd);
  if (wit == r.windows.end()) return 0;
  std::uint64_t me = self().id;
  if (wit->second->owner == me) {
    std::shared_ptr<const WndProc> proc = wit->second->proc;
    lock.unlock();
    return deliverSent(proc, hwnd, msg, wParam, lParam);
  }
  auto target = r.queues.find(wit->second->owner);
  if (target == r.queues.end()) return 0;  // owner thread already gone
  // The sender needs a queue of its own: it waits on that queue's condition variable, and other
  // threads can send to it meanwhile.
  std::shared_ptr<ThreadQueue> mine = myQueueLocked(r);
  auto sent = std::make_shared<SentMessage>();
  sent->hwnd = hwnd;
  sent->message = msg;
  sent->wParam = wParam;
  sent->lParam = lParam;
  sent->sender = mine;
  target->second->sent.push_back(sent);
  wakeLocked(*target->second);
  // While waiting, handle what other threads send to our own windows, so
  // threads sending to each other (and nested sends) make progress.
  while (!sent->done) {
    if (!handleOneSent(r, *mine, lock)) mine->cv.wait(lock);
  }
  return sent->result;
}

// Never waits, and returns false when the window or its owner's queue is gone; the message reaches
// the procedure only through the owner's getMessage and dispatchMessage.
bool postMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  // hwnd 0 posts a thread message to the calling thread.
  if (hwnd == 0) return postThreadMessage(currentThreadId(), msg, wParam, lParam);
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto wit = r.windows.find(hwnd);
  if (wit == r.windows.end()) return false;
  auto qit = r.queues.find(wit->second->owner);
  if (qit == r.queues.end()) return false;
  qit->second->posted.push_back(MSG{hwnd, msg, wParam, lParam});
  wakeLocked(*qit->second);
  return true;
}

// False when the thread has no queue yet (currentThreadId, creating a window or a message call
// makes one) or has released it.
bool postThreadMessage(std::uint64_t thread_id, UINT msg, WPARAM wParam, LPARAM lParam) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto qit = r.queues.find(thread_id);
  if (qit == r.queues.end()) return false;
  qit->second->posted.push_back(MSG{0, msg, wParam, lParam});
  wakeLocked(*qit->second);
  return true;
}

// Blocks until a posted message, WM_QUIT or a due timer is ready, answering incoming sends
// meanwhile. Returns false only for WM_QUIT or a null msg, so a getMessage/dispatchMessage loop
// ends after postQuitMessage.
bool getMessage(MSG* msg) {
  if (msg == nullptr) return false;
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  std::shared_ptr<ThreadQueue> q = myQueueLocked(r);
  for (;;) {
    if (handleOneSent(r, *q, lock)) continue;
    std::optional<Clock::time_point> next_due;
    if (takeMessageLocked(*q, msg, &next_due)) return msg->message != WM_QUIT;
    if (next_due) {
      // Woken early by any post, send or setTimer on this queue; the loop then examines the queue
      // again.
      q->cv.wait_until(lock, *next_due);
    } else {
      q->cv.wait(lock);
    }
  }
}

// Never waits: handles every pending send, then takes at most one message, and returns false when
// none is ready.
bool peekMessage(MSG* msg) {
  if (msg == nullptr) return false;
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  std::shared_ptr<ThreadQueue> q = myQueueLocked(r);
  while (handleOneSent(r, *q, lock)) {
  }
  return takeMessageLocked(*q, msg, nullptr);
}

// Dispatches only to windows of the calling thread; thread messages (hwnd 0) and other threads'
// windows return 0, and unlike a send the call hook is not run.
LRESULT dispatchMessage(const MSG* msg) {
  if (msg == nullptr || msg->hwnd == 0) return 0;
  std::shared_ptr<const WndProc> proc;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.windows.find(msg->hwnd);
    if (it == r.windows.end() || it->second->owner != self().id) return 0;
    proc = it->second->proc;
  }
  return (*proc)(msg->hwnd, msg->message, msg->wParam, msg->lParam);
}

// Only flags the calling thread's queue; getMessage yields the WM_QUIT after all posted messages,
// with the exit code in wParam.
void postQuitMessage(int exit_code) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::shared_ptr<ThreadQueue> q = myQueueLocked(r);
  q->quit = true;
  q->quit_code = exit_code;
  wakeLocked(*q);
}

// Periods under kMinTimerMs are raised to it, so 0 or 5 ms both give 10 ms. Setting an existing
// hwnd and id again replaces the period and restarts the timer from now. The timer lives on the
// owner's queue, so WM_TIMER arrives on the owner thread.
bool setTimer(HWND hwnd, std::uintptr_t id, UINT elapse_ms) {
  Clock::duration period = std::chrono::milliseconds(std::max(elapse_ms, kMinTimerMs));
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto wit = r.windows.find(hwnd);
  if (wit == r.windows.end()) return false;
  auto qit = r.queues.find(wit->second->owner);
  if (qit == r.queues.end()) return false;
  ThreadQueue& q = *qit->second;
  Clock::time_point due = Clock::now() + period;
  auto it = std::find_if(q.timers.begin(), q.timers.end(),
                         [&](const TimerEntry& t) { return t.hwnd == hwnd && t.id == id; });
  if (it != q.timers.end()) {
    it->period = period;
    it->due = due;
  } else {
    q.timers.push_back(TimerEntry{hwnd, id, period, due});
  }
  // The owner may be waiting for a later deadline.
  wakeLocked(q);
  return true;
}

// True only when a timer with that window and id existed.
bool killTimer(HWND hwnd, std::uintptr_t id) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto wit = r.windows.find(hwnd);
  if (wit == r.windows.end()) return false;
  auto qit = r.queues.find(wit->second->owner);
  if (qit == r.queues.end()) return false;
  return std::erase_if(qit->second->timers,
                       [&](const TimerEntry& t) { return t.hwnd == hwnd && t.id == id; }) != 0;
}

// Per thread: it sees messages sent to this thread's windows, including same-thread sends and
// WM_DESTROY, but not dispatched posted ones; an empty hook removes it.
void setCallWndProcHook(CallWndProcHook hook) {
  self().hook = hook ? std::make_shared<const CallWndProcHook>(std::move(hook)) : nullptr;
}

// Stored in both the thread state and its queue, so a queue created later, e.g. after
// releaseThread, gets it too; the descriptor is not owned, and a negative value stops the writes.
void setThreadWakeFd(int fd) {
  ThreadState& st = self();
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  st.wake_fd = fd;
  queueLocked(r, st).wake_fd = fd;
}

// For outside event loops. Returns 0 when something is ready, -1 when only a post or send can wake
// the thread, and otherwise the milliseconds until the earliest timer, rounded up so the loop
// never wakes early. For example, 2.3 ms left gives 3. The result is capped at INT_MAX.
int messageWaitTimeoutMs() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  ThreadQueue& q = queueLocked(r, self());
  if (!q.sent.empty() || !q.posted.empty() || q.quit) return 0;
  if (q.timers.empty()) return -1;
  auto earliest = earliestTimerLocked(q);
  Clock::duration left = earliest->due - Clock::now();
  if (left <= Clock::duration::zero()) return 0;
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return static_cast<int>(std::min<decltype(ms)>(ms, std::numeric_limits<int>::max()));
}

// Waits until done() is true while still answering sends to this thread's windows. done() is
// called with the registry lock held, so it must not call functions of this module. It is polled
// every recheck, since nothing else signals it.
void waitHandlingSentMessages(const std::function<bool()>& done, std::chrono::milliseconds recheck) {
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  std::shared_ptr<ThreadQueue> q = myQueueLocked(r);
  for (;;) {
    if (handleOneSent(r, *q, lock)) continue;
    if (done()) return;
    q->cv.wait_for(lock, recheck);
  }
}

// Only notifies the condition variable, which wakes a thread blocked in one of this module's
// waits; the wake descriptor is not written.
bool wakeThread(std::uint64_t thread_id) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto qit = r.queues.find(thread_id);
  if (qit == r.queues.end()) return false;
  qit->second->cv.notify_one();
  return true;
}

// Destroys the calling thread's windows in ascending handle order, each with its WM_DESTROY, then
// drops the queue; calling into the module again gives the thread a new queue.
void releaseThread() {
  ThreadState& st = self();
  Registry& r = registry();
  std::vector<HWND> mine;
  {
    std::lock_guard lock(r.mu);
    for (const auto& [hwnd, w] : r.windows) {
      if (w->owner == st.id) mine.push_back(hwnd);
    }
  }
  std::sort(mine.begin(), mine.end());
  for (HWND hwnd : mine) destroyWindow(hwnd);
  std::lock_guard lock(r.mu);
  // Windows made by a WM_DESTROY handler above go silently with the queue.
  dropThreadLocked(r, st.id);
  st.has_queue = false;
}


// ---------------------------------------------------------------------------
// Window state

namespace {

// What a state change must tell others once the lock is released: the
// observer first (the display follows the state), then the notifications
// sent to the procedures.
class Effects {
 public:
  void changed(HWND hwnd, StateChange what) { changes_.push_back({hwnd, what}); }
  void send(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) { sends_.push_back(MSG{hwnd, msg, wParam, lParam}); }

  // Call with the registry lock released.
  void run(const std::shared_ptr<const StateObserver>& observer) const {
    if (observer) {
      for (const auto& [hwnd, what] : changes_) (*observer)(hwnd, what);
    }
    // These go through sendMessage, so a notification for another thread's window blocks until its
    // owner handles it.
    for (const MSG& m : sends_) sendMessage(m.hwnd, m.message, m.wParam, m.lParam);
  }

 private:
  std::vector<std::pair<HWND, StateChange>> changes_;
  std::vector<MSG> sends_;
};

// The pointer is valid only while the registry lock is held.
Window* findLocked(Registry& r, HWND hwnd) {
  auto it = r.windows.find(hwnd);
  return it == r.windows.end() ? nullptr : it->second.get();
}

// Runs `change` on the window under the lock, then the effects it recorded.
// False for an unknown window or when `change` says so.
template <typename F>
bool changeWindow(HWND hwnd, F&& change) {
  Registry& r = registry();
  Effects effects;
  std::shared_ptr<const StateObserver> observer;
  {
    std::lock_guard lock(r.mu);
    Window* w = findLocked(r, hwnd);
    // The lambda runs under the lock and must not call functions that take it; the observer is
    // copied so it can be called after unlocking.
    if (w == nullptr || !change(r, *w, effects)) return false;
    observer = r.observer;
  }
  effects.run(observer);
  return true;
}

// The WM_SIZE wParam for the current show state; minimised wins if both bits are set.
WPARAM sizeKind(const Window& w) {
  if (w.style & WS_MINIMIZE) return SIZE_MINIMIZED;
  if (w.style & WS_MAXIMIZE) return SIZE_MAXIMIZED;
  return SIZE_RESTORED;
}

// A top-level window always moves to the top of its band, even when the flag did not change.
void setTopmostLocked(Registry& r, Window& w, bool on, Effects& effects) {
  const LONG_PTR before = w.ex_style;
  w.ex_style = on ? (w.ex_style | WS_EX_TOPMOST) : (w.ex_style & ~WS_EX_TOPMOST);
  if (w.ex_style != before) effects.changed(w.hwnd, StateChange::kStyle);
  if (w.topLevel()) insertTopOfBandLocked(r, w);
}

// Follows parent links up to 64 levels to the first window without WS_CHILD or without a parent;
// gives 0 for an unknown window or a longer or circular chain.
HWND topLevelOfLocked(Registry& r, HWND hwnd) {
  for (int depth = 0; depth < 64; ++depth) {
    Window* w = findLocked(r, hwnd);
    if (w == nullptr) return 0;
    if (w->topLevel() || w->parent == 0) return hwnd;
    hwnd = w->parent;
  }
  return 0;
}

// Makes `hwnd` (0: none) the active window; records the WM_ACTIVATE pair.
HWND activateLocked(Registry& r, HWND hwnd, Effects& effects) {
  // A child activates its top-level window; when that cannot be resolved hwnd becomes 0, so
  // nothing is active afterwards.
  if (hwnd != 0) hwnd = topLevelOfLocked(r, hwnd);
  const HWND old = r.active;
  if (hwnd == old) return old;
  r.active = hwnd;
  if (old != 0) {
    // The old window is told first, with the new one in lParam, then the new one with the old;
    // both messages go out after the lock is released, and activation also raises the new window.
    effects.send(old, WM_ACTIVATE, WA_INACTIVE, static_cast<LPARAM>(hwnd));
    effects.changed(old, StateChange::kActive);
  }
  if (hwnd != 0) {
    if (Window* w = findLocked(r, hwnd)) {
      insertTopOfBandLocked(r, *w);
      effects.changed(hwnd, StateChange::kZOrder);
    }
    effects.send(hwnd, WM_ACTIVATE, WA_ACTIVE, static_cast<LPARAM>(old));
    effects.changed(hwnd, StateChange::kActive);
  }
  return old;
}

// Only a real change notifies: a move sends WM_MOVE, a size change WM_SIZE, and either gives one
// kRect. Example: {0,0,800,600} to {10,0,810,600} is a move only.
void setRectLocked(Window& w, const RECT& rect, Effects& effects) {
  const bool moved = rect.left != w.rect.left || rect.top != w.rect.top;
  const bool sized = rect.width() != w.rect.width() || rect.height() != w.rect.height();
  if (!moved && !sized) return;
  w.rect = rect;
  // While minimised or maximised, normal_rect keeps the rectangle to restore to.
  if ((w.style & (WS_MINIMIZE | WS_MAXIMIZE)) == 0) w.normal_rect = rect;
  effects.changed(w.hwnd, StateChange::kRect);
  if (moved) effects.send(w.hwnd, WM_MOVE, 0, makeLParam(rect.left, rect.top));
  if (sized) effects.send(w.hwnd, WM_SIZE, sizeKind(w), makeLParam(rect.width(), rect.height()));
}

void setVisibleLocked(Registry& r, Window& w, bool visible, Effects& effects) {
  const bool was = (w.style & WS_VISIBLE) != 0;
  if (was == visible) return;
  w.style = visible ? (w.style | WS_VISIBLE) : (w.style & ~WS_VISIBLE);
  effects.changed(w.hwnd, StateChange::kVisibility);
  effects.send(w.hwnd, WM_SHOWWINDOW, visible ? 1 : 0, 0);
  // Hiding the active window leaves no window active; activation does not pass to another window.
  if (!visible && r.active == w.hwnd) activateLocked(r, 0, effects);
}

// Applies minimised/maximised/restored; `bits` is WS_MINIMIZE, WS_MAXIMIZE
// or 0. `screen` is the maximised size, read before the lock was taken
// (screenSize() takes it too and calls the display's provider).
void setShowStateLocked(Window& w, LONG_PTR bits, const ScreenSize& screen, Effects& effects) {
  const LONG_PTR before = w.style & (WS_MINIMIZE | WS_MAXIMIZE);
  if (before == bits) return;
  // Leaving the normal state saves its rectangle; switching between minimised and maximised keeps
  // the rectangle saved before.
  if (before == 0) w.normal_rect = w.rect;
  w.style = (w.style & ~(WS_MINIMIZE | WS_MAXIMIZE)) | bits;
  effects.changed(w.hwnd, StateChange::kShowState);
  RECT target = w.normal_rect;
  if (bits == WS_MAXIMIZE) {
    target = RECT{0, 0, screen.width, screen.height};
  }
  // Example: rect {100,100,900,700} maximised on a 1920x1080 screen gives rect {0,0,1920,1080},
  // WM_MOVE(0,0) and WM_SIZE SIZE_MAXIMIZED 1920x1080; restoring returns to {100,100,900,700}.
  if (bits != WS_MINIMIZE && !(target == w.rect)) {
    w.rect = target;
    effects.changed(w.hwnd, StateChange::kRect);
    effects.send(w.hwnd, WM_MOVE, 0, makeLParam(target.left, target.top));
  }
  // WM_SIZE goes out on every show-state change, also when minimising, where the rectangle stays
  // as it was.
  effects.send(w.hwnd, WM_SIZE, sizeKind(w), makeLParam(w.rect.width(), w.rect.height()));
}

// The variable fixes the screen as WIDTHxHEIGHT; trailing text, a missing number or a non-positive
// size makes it ignored, so 1280x720 works and 1280x720px does not.
std::optional<ScreenSize> screenFromEnvironment() {
  const char* text = std::getenv("VELOXA_SCREEN");
  if (text == nullptr) return std::nullopt;
  int width = 0;
  int height = 0;
  char tail = 0;
  if (std::sscanf(text, "%dx%d%c", &width, &height, &tail) != 2 || width <= 0 || height <= 0) return std::nullopt;
  return ScreenSize{width, height};
}

// The icon is copied before the lock is taken, and null clears the slot; any wParam other than
// ICON_BIG sets the small icon.
bool setIcon(HWND hwnd, WPARAM which, const Icon* icon) {
  auto copy = icon != nullptr ? std::make_shared<const Icon>(*icon) : nullptr;
  return changeWindow(hwnd, [&](Registry&, Window& w, Effects& effects) {
    (which == ICON_BIG ? w.icon_big : w.icon_small) = std::move(copy);
    effects.changed(w.hwnd, StateChange::kIcon);
    return true;
  });
}

void notifyBeginMoveDrag(HWND hwnd) {
  changeWindow(hwnd, [](Registry&, Window& w, Effects& effects) {
    effects.changed(w.hwnd, StateChange::kBeginMoveDrag);
    return true;
  });
}

}  // namespace

// 0 for an unknown window or index, which cannot be told apart from a stored 0.
LONG_PTR getWindowLong(HWND hwnd, int index) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  const Window* w = findLocked(r, hwnd);
  if (w == nullptr) return 0;
  switch (index) {
    case GWL_STYLE:
      return w->style;
    case GWL_EXSTYLE:
      return w->ex_style;
    case GWL_USERDATA:
      return w->user_data;
    default:
      return 0;
  }
}

// Returns the previous value, or 0 for an unknown window or index. Toggling WS_CHILD moves the
// window into or out of z_order, and toggling WS_EX_TOPMOST moves it to the top of its new band.
// No message goes to the procedure; only the observer hears kStyle or kZOrder.
LONG_PTR setWindowLong(HWND hwnd, int index, LONG_PTR value) {
  LONG_PTR previous = 0;
  changeWindow(hwnd, [&](Registry& r, Window& w, Effects& effects) {
    switch (index) {
      case GWL_STYLE: {
        previous = w.style;
        const bool was_top = w.topLevel();
        w.style = value;
        if (was_top != w.topLevel()) {
          if (w.topLevel()) {
            insertTopOfBandLocked(r, w);
          } else {
            std::erase(r.z_order, w.hwnd);
          }
          effects.changed(w.hwnd, StateChange::kZOrder);
        }
        if (previous != value) effects.changed(w.hwnd, StateChange::kStyle);
        return true;
      }
      case GWL_EXSTYLE:
        previous = w.ex_style;
        w.ex_style = value;
        if ((previous ^ value) & WS_EX_TOPMOST) {
          if (w.topLevel()) insertTopOfBandLocked(r, w);
          effects.changed(w.hwnd, StateChange::kZOrder);
        }
        if (previous != value) effects.changed(w.hwnd, StateChange::kStyle);
        return true;
      case GWL_USERDATA:
        previous = w.user_data;
        w.user_data = value;
        return true;
      default:
        return false;
    }
  });
  return previous;
}

bool getWindowRect(HWND hwnd, RECT* rect) {
  if (rect == nullptr) return false;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  const Window* w = findLocked(r, hwnd);
  if (w == nullptr) return false;
  *rect = w->rect;
  return true;
}

// The client origin is always 0,0, and its size is the window rectangle's size.
bool getClientRect(HWND hwnd, RECT* rect) {
  RECT window;
  if (rect == nullptr || !getWindowRect(hwnd, &window)) return false;
  *rect = RECT{0, 0, window.width(), window.height()};
  return true;
}

// Move, size, Z order, show and hide are applied in that order in one locked step, with width and
// height clamped to 0. Z order changes only for top-level windows without SWP_NOZORDER. An
// insertAfter that is neither one of the HWND_ constants nor another top-level window leaves the
// order as it was but still reports kZOrder.
bool setWindowPos(HWND hwnd, HWND insertAfter, int x, int y, int cx, int cy, UINT flags) {
  return changeWindow(hwnd, [&](Registry& r, Window& w, Effects& effects) {
    RECT rect = w.rect;
    if ((flags & SWP_NOMOVE) == 0) rect = RECT{x, y, x + rect.width(), y + rect.height()};
    if ((flags & SWP_NOSIZE) == 0) rect = RECT{rect.left, rect.top, rect.left + std::max(cx, 0), rect.top + std::max(cy, 0)};
    setRectLocked(w, rect, effects);

    if ((flags & SWP_NOZORDER) == 0 && w.topLevel()) {
      if (insertAfter == HWND_TOPMOST) {
        setTopmostLocked(r, w, true, effects);
      } else if (insertAfter == HWND_NOTOPMOST) {
        setTopmostLocked(r, w, false, effects);
      } else if (insertAfter == HWND_TOP) {
        insertTopOfBandLocked(r, w);
      } else if (insertAfter == HWND_BOTTOM) {
        // HWND_BOTTOM also clears topmost, then puts the window last.
        setTopmostLocked(r, w, false, effects);
        std::erase(r.z_order, w.hwnd);
        r.z_order.push_back(w.hwnd);
      } else if (const Window* after = findLocked(r, insertAfter); after != nullptr && after->topLevel() &&
                                                                     insertAfter != hwnd) {
        // Below a window of the other band: a topmost window placed after
        // a normal one stops being topmost; a normal one placed after a
        // topmost one goes to the top of its own band.
        if (!after->topmost()) setTopmostLocked(r, w, false, effects);
        // Example: with {T1, N1, N2}, placing T1 after N1 first makes T1 normal and puts it at the
        // top of the normal band, giving {T1, N1, N2}, then moves it below N1 for {N1, T1, N2};
        // placing N2 after T1 puts N2 at the top of the normal band instead.
        if (after->topmost() == w.topmost()) {
          std::erase(r.z_order, w.hwnd);
          auto pos = std::find(r.z_order.begin(), r.z_order.end(), insertAfter);
          r.z_order.insert(pos + 1, w.hwnd);
        } else {
          insertTopOfBandLocked(r, w);
        }
      }
      effects.changed(w.hwnd, StateChange::kZOrder);
    }
    if (flags & SWP_SHOWWINDOW) {
      setVisibleLocked(r, w, true, effects);
      // Showing activates unless SWP_NOACTIVATE is given; hiding never activates anything.
      if ((flags & SWP_NOACTIVATE) == 0) activateLocked(r, w.hwnd, effects);
    }
    if (flags & SWP_HIDEWINDOW) setVisibleLocked(r, w, false, effects);
    if (flags & SWP_FRAMECHANGED) effects.changed(w.hwnd, StateChange::kStyle);
    return true;
  });
}

// Moves and sizes without changing Z order or activating; repaint only decides SWP_NOREDRAW.
bool moveWindow(HWND hwnd, int x, int y, int width, int height, bool repaint) {
  return setWindowPos(hwnd, 0, x, y, width, height, SWP_NOZORDER | SWP_NOACTIVATE | (repaint ? 0 : SWP_NOREDRAW));
}

// Returns whether the window was visible before, false for an unknown window; commands not listed
// below change nothing.
bool showWindow(HWND hwnd, int command) {
  bool was_visible = false;
  // Only maximising needs the screen, and reading it takes the registry
  // lock (and asks the display), so it is read here and only then.
  const ScreenSize screen = command == SW_SHOWMAXIMIZED ? screenSize() : ScreenSize{};
  changeWindow(hwnd, [&](Registry& r, Window& w, Effects& effects) {
    was_visible = (w.style & WS_VISIBLE) != 0;
    const LONG_PTR current = w.style & (WS_MINIMIZE | WS_MAXIMIZE);
    bool activate = false;
    switch (command) {
      case SW_HIDE:
        setVisibleLocked(r, w, false, effects);
        return true;
      case SW_SHOWNORMAL:
      case SW_RESTORE:
        setShowStateLocked(w, 0, screen, effects);
        activate = true;
        break;
      case SW_SHOWNOACTIVATE:
        setShowStateLocked(w, 0, screen, effects);
        break;
      case SW_SHOWMAXIMIZED:
        setShowStateLocked(w, WS_MAXIMIZE, screen, effects);
        activate = true;
        break;
      case SW_SHOWMINIMIZED:
      case SW_MINIMIZE:
      case SW_SHOWMINNOACTIVE:
        setShowStateLocked(w, WS_MINIMIZE, screen, effects);
        // Minimising the active window leaves none active.
        if (r.active == w.hwnd) activateLocked(r, 0, effects);
        break;
      case SW_SHOW:
        // Plain SW_SHOW activates unless the window is minimised; SW_SHOWNA never activates.
        activate = current != WS_MINIMIZE;
        break;
      case SW_SHOWNA:
        break;
      default:
        return true;
    }
    setVisibleLocked(r, w, true, effects);
    if (activate) activateLocked(r, w.hwnd, effects);
    return true;
  });
  return was_visible;
}

namespace {
bool styleHas(HWND hwnd, LONG_PTR bit) { return (getWindowLong(hwnd, GWL_STYLE) & bit) != 0; }
}  // namespace

bool isWindowVisible(HWND hwnd) { return styleHas(hwnd, WS_VISIBLE); }
bool isIconic(HWND hwnd) { return styleHas(hwnd, WS_MINIMIZE); }
bool isZoomed(HWND hwnd) { return styleHas(hwnd, WS_MAXIMIZE); }
// An unknown window counts as not enabled, although styleHas alone would report no WS_DISABLED.
bool isWindowEnabled(HWND hwnd) { return isWindow(hwnd) && !styleHas(hwnd, WS_DISABLED); }

// Returns whether the window was disabled before; the observer hears kEnabled only on a change.
bool enableWindow(HWND hwnd, bool enable) {
  bool was_disabled = false;
  changeWindow(hwnd, [&](Registry&, Window& w, Effects& effects) {
    was_disabled = (w.style & WS_DISABLED) != 0;
    if (was_disabled == !enable) return true;
    w.style = enable ? (w.style & ~WS_DISABLED) : (w.style | WS_DISABLED);
    effects.changed(w.hwnd, StateChange::kEnabled);
    return true;
  });
  return was_disabled;
}

HWND getParent(HWND hwnd) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  const Window* w = findLocked(r, hwnd);
  return w == nullptr ? 0 : w->parent;
}

// Rejects the window itself and unknown parents and then returns 0, the same value as for a
// previous parent of 0; parent 0 detaches. Only the observer hears kParent.
HWND setParent(HWND hwnd, HWND parent) {
  HWND previous = 0;
  const bool ok = changeWindow(hwnd, [&](Registry& r, Window& w, Effects& effects) {
    if (parent != 0 && (parent == hwnd || findLocked(r, parent) == nullptr)) return false;
    previous = w.parent;
    w.parent = parent;
    effects.changed(w.hwnd, StateChange::kParent);
    return true;
  });
  return ok ? previous : 0;
}

// kTitle is reported even when the text is unchanged.
bool setWindowText(HWND hwnd, const std::string& text) {
  return changeWindow(hwnd, [&](Registry&, Window& w, Effects& effects) {
    w.title = text;
    effects.changed(w.hwnd, StateChange::kTitle);
    return true;
  });
}

std::string getWindowText(HWND hwnd) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  const Window* w = findLocked(r, hwnd);
  return w == nullptr ? std::string() : w->title;
}

std::shared_ptr<const Icon> getWindowIcon(HWND hwnd, WPARAM which) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  const Window* w = findLocked(r, hwnd);
  if (w == nullptr) return nullptr;
  return which == ICON_BIG ? w->icon_big : w->icon_small;
}

// nullopt removes the region; redraw adds a kRedraw after the kRegion.
bool setWindowRgn(HWND hwnd, std::optional<Region> region, bool redraw) {
  return changeWindow(hwnd, [&](Registry&, Window& w, Effects& effects) {
    w.region = region;
    effects.changed(w.hwnd, StateChange::kRegion);
    if (redraw) effects.changed(w.hwnd, StateChange::kRedraw);
    return true;
  });
}

std::optional<Region> getWindowRgn(HWND hwnd) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  const Window* w = findLocked(r, hwnd);
  return w == nullptr ? std::nullopt : w->region;
}

// Only for windows with WS_EX_LAYERED. A value whose flag is not given keeps its old value, but
// layered_flags becomes exactly the flags given now.
bool setLayeredWindowAttributes(HWND hwnd, std::uint32_t colorKey, std::uint8_t alpha, UINT flags) {
  return changeWindow(hwnd, [&](Registry&, Window& w, Effects& effects) {
    if ((w.ex_style & WS_EX_LAYERED) == 0) return false;
    if (flags & LWA_COLORKEY) w.color_key = colorKey;
    if (flags & LWA_ALPHA) w.alpha = alpha;
    w.layered_flags = flags & (LWA_COLORKEY | LWA_ALPHA);
    effects.changed(w.hwnd, StateChange::kLayered);
    return true;
  });
}

bool getLayeredWindowAttributes(HWND hwnd, std::uint32_t* colorKey, std::uint8_t* alpha, UINT* flags) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  const Window* w = findLocked(r, hwnd);
  if (w == nullptr || (w->ex_style & WS_EX_LAYERED) == 0) return false;
  if (colorKey != nullptr) *colorKey = w->color_key;
  if (alpha != nullptr) *alpha = w->alpha;
  if (flags != nullptr) *flags = w->layered_flags;
  return true;
}

bool redrawWindow(HWND hwnd) {
  return changeWindow(hwnd, [](Registry&, Window& w, Effects& effects) {
    effects.changed(w.hwnd, StateChange::kRedraw);
    return true;
  });
}

bool flashWindow(HWND hwnd, bool invert) {
  return changeWindow(hwnd, [&](Registry&, Window& w, Effects& effects) {
    // The display shows one flash; which phase it starts in does not matter.
    static_cast<void>(invert);
    effects.changed(w.hwnd, StateChange::kFlash);
    return true;
  });
}

// A copy of the top-level order, topmost band first.
std::vector<HWND> zOrder() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.z_order;
}

// For a child window it returns true with no change; a top-level window is raised within its band
// without being activated.
bool bringWindowToTop(HWND hwnd) {
  return changeWindow(hwnd, [](Registry& r, Window& w, Effects& effects) {
    if (!w.topLevel()) return true;
    insertTopOfBandLocked(r, w);
    effects.changed(w.hwnd, StateChange::kZOrder);
    return true;
  });
}

HWND getActiveWindow() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.active;
}

// 0 deactivates. Returns the previous active window; for an unknown hwnd it returns 0 and changes
// nothing.
HWND setActiveWindow(HWND hwnd) {
  Registry& r = registry();
  Effects effects;
  std::shared_ptr<const StateObserver> observer;
  HWND previous = 0;
  {
    std::lock_guard lock(r.mu);
    if (hwnd != 0 && findLocked(r, hwnd) == nullptr) return 0;
    previous = activateLocked(r, hwnd, effects);
    observer = r.observer;
  }
  effects.run(observer);
  return previous;
}

HWND getForegroundWindow() { return getActiveWindow(); }

// Activation and foreground are the same state here.
bool setForegroundWindow(HWND hwnd) {
  if (!isWindow(hwnd)) return false;
  setActiveWindow(hwnd);
  return true;
}

HWND getCapture() {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.capture;
}

// Any window of any thread may take the capture; returns the previous holder, or 0 for an unknown
// hwnd.
HWND setCapture(HWND hwnd) {
  HWND previous = 0;
  changeWindow(hwnd, [&](Registry& r, Window& w, Effects& effects) {
    previous = std::exchange(r.capture, w.hwnd);
    effects.changed(w.hwnd, StateChange::kCapture);
    return true;
  });
  return previous;
}

// Always true; the observer hears kCapture only when some window held the capture.
bool releaseCapture() {
  Registry& r = registry();
  HWND released = 0;
  std::shared_ptr<const StateObserver> observer;
  {
    std::lock_guard lock(r.mu);
    released = std::exchange(r.capture, 0);
    observer = r.observer;
  }
  if (released != 0 && observer) (*observer)(released, StateChange::kCapture);
  return true;
}

// The environment wins, then a provider result with positive sizes, and otherwise 1920x1080; the
// provider is called without the lock held.
ScreenSize screenSize() {
  if (auto fixed = screenFromEnvironment()) return *fixed;
  std::shared_ptr<const std::function<std::optional<ScreenSize>()>> provider;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    provider = r.screen_provider;
  }
  if (provider) {
    if (auto size = (*provider)(); size && size->width > 0 && size->height > 0) return *size;
  }
  return ScreenSize{1920, 1080};
}

void setScreenSizeProvider(std::function<std::optional<ScreenSize>()> provider) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.screen_provider =
      provider ? std::make_shared<const std::function<std::optional<ScreenSize>()>>(std::move(provider)) : nullptr;
}

namespace {
// Per thread, so a ScopedCursorPos affects only getCursorPos on its own thread.
thread_local std::optional<POINT> cursor_override;
}  // namespace

// Scopes nest: each one restores the override that was in effect before it.
ScopedCursorPos::ScopedCursorPos(POINT point) : previous_(cursor_override) { cursor_override = point; }
ScopedCursorPos::~ScopedCursorPos() { cursor_override = previous_; }

// The override wins over the provider; returns false when point is null or neither gives a
// position.
bool getCursorPos(POINT* point) {
  if (point != nullptr && cursor_override) {
    *point = *cursor_override;
    return true;
  }
  std::shared_ptr<const std::function<std::optional<POINT>()>> provider;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    provider = r.cursor_provider;
  }
  if (point == nullptr || !provider) return false;
  const std::optional<POINT> where = (*provider)();
  if (!where) return false;
  *point = *where;
  return true;
}

void setCursorPosProvider(std::function<std::optional<POINT>()> provider) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.cursor_provider =
      provider ? std::make_shared<const std::function<std::optional<POINT>()>>(std::move(provider)) : nullptr;
}

// Only the screen width and height are known; any other index gives 0.
int getSystemMetrics(int index) {
  const ScreenSize size = screenSize();
  switch (index) {
    case SM_CXSCREEN:
      return size.width;
    case SM_CYSCREEN:
      return size.height;
    default:
      return 0;
  }
}

// Stored as a shared_ptr, so a setter that copied the old observer under the lock can still call
// it after a replacement; an empty observer removes it.
void setStateObserver(StateObserver observer) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  r.observer = observer ? std::make_shared<const StateObserver>(std::move(observer)) : nullptr;
}

}  // namespace platform::window
