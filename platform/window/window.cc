#include "platform/window/window.h"

#include <unistd.h>

#include <algorithm>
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
  bool done = false;
  std::shared_ptr<ThreadQueue> sender;  // woken when done
};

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
  std::deque<std::shared_ptr<SentMessage>> sent;
  std::deque<MSG> posted;
  std::vector<TimerEntry> timers;
  bool quit = false;
  int quit_code = 0;
  int wake_fd = -1;  // an outside loop's eventfd, not owned
};

struct Window {
  HWND hwnd = 0;
  std::uint64_t owner = 0;
  std::shared_ptr<const WndProc> proc;
  bool destroying = false;
};

struct Registry {
  std::mutex mu;
  std::unordered_map<HWND, std::shared_ptr<Window>> windows;
  std::unordered_map<std::uint64_t, std::shared_ptr<ThreadQueue>> queues;
  HWND last_handle = kFirstHandle - 2;
  std::atomic<std::uint64_t> last_thread_id{0};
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
  q.cv.notify_one();
  if (q.wake_fd >= 0) {
    const std::uint64_t one = 1;
    // A full counter (never in practice) already means "readable".
    [[maybe_unused]] ssize_t n = ::write(q.wake_fd, &one, sizeof one);
  }
}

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

void forgetWindowLocked(Registry& r, HWND hwnd, std::uint64_t owner) {
  r.windows.erase(hwnd);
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
      it = r.windows.erase(it);
    } else {
      ++it;
    }
  }
  auto qit = r.queues.find(tid);
  if (qit == r.queues.end()) return;
  failSentLocked(*qit->second, 0);
  r.queues.erase(qit);
}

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

ThreadState& self() {
  thread_local ThreadState state;
  return state;
}

ThreadQueue& queueLocked(Registry& r, ThreadState& st) {
  auto& slot = r.queues[st.id];
  if (!slot) {
    slot = std::make_shared<ThreadQueue>(st.id);
    slot->wake_fd = st.wake_fd;
  }
  st.has_queue = true;
  return *slot;
}

std::shared_ptr<ThreadQueue> myQueueLocked(Registry& r) {
  ThreadState& st = self();
  queueLocked(r, st);
  return r.queues[st.id];
}

// A message sent to a window of this thread: the hook first, then the
// procedure. Never called with the registry lock held.
LRESULT deliverSent(const std::shared_ptr<const WndProc>& proc, HWND hwnd, UINT msg, WPARAM wParam,
                    LPARAM lParam) {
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
  auto wit = r.windows.find(sent->hwnd);
  if (wit == r.windows.end()) {
    completeLocked(*sent, 0);
    return true;
  }
  std::shared_ptr<const WndProc> proc = wit->second->proc;
  lock.unlock();
  LRESULT result = deliverSent(proc, sent->hwnd, sent->message, sent->wParam, sent->lParam);
  lock.lock();
  completeLocked(*sent, result);
  return true;
}

std::vector<TimerEntry>::iterator earliestTimerLocked(ThreadQueue& q) {
  return std::min_element(q.timers.begin(), q.timers.end(),
                          [](const TimerEntry& a, const TimerEntry& b) { return a.due < b.due; });
}

// Takes the next posted message, the quit request or a due timer. Returns
// the time the next timer falls due when there is nothing to take now.
bool takeMessageLocked(ThreadQueue& q, MSG* msg, std::optional<Clock::time_point>* next_due) {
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
  if (earliest->due <= now) {
    // Periods that passed unseen collapse into this one WM_TIMER.
    earliest->due = now + earliest->period;
    *msg = MSG{earliest->hwnd, WM_TIMER, earliest->id, 0};
    return true;
  }
  if (next_due) *next_due = earliest->due;
  return false;
}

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

HWND createWindow(WndProc proc) {
  if (!proc) return 0;
  auto w = std::make_shared<Window>();
  w->proc = std::make_shared<const WndProc>(std::move(proc));
  ThreadState& st = self();
  w->owner = st.id;
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  queueLocked(r, st);
  HWND h = r.last_handle;
  do {
    h += 2;
    if (h > kLastHandle) h = kFirstHandle;
  } while (r.windows.count(h) != 0);
  r.last_handle = h;
  w->hwnd = h;
  r.windows.emplace(h, std::move(w));
  return h;
}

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
  deliverSent(proc, hwnd, WM_DESTROY, 0, 0);
  std::lock_guard lock(r.mu);
  forgetWindowLocked(r, hwnd, me);
  return true;
}

bool isWindow(HWND hwnd) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  return r.windows.count(hwnd) != 0;
}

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

LRESULT callWindowProc(const WndProc& proc, HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
  if (!proc) return 0;
  return proc(hwnd, msg, wParam, lParam);
}

LRESULT defWindowProc(HWND hwnd, UINT msg, WPARAM /*wParam*/, LPARAM /*lParam*/) {
  if (msg == WM_CLOSE) destroyWindow(hwnd);
  return 0;
}

std::uint64_t windowThreadId(HWND hwnd) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.windows.find(hwnd);
  return it == r.windows.end() ? 0 : it->second->owner;
}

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

bool postMessage(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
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

bool postThreadMessage(std::uint64_t thread_id, UINT msg, WPARAM wParam, LPARAM lParam) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  auto qit = r.queues.find(thread_id);
  if (qit == r.queues.end()) return false;
  qit->second->posted.push_back(MSG{0, msg, wParam, lParam});
  wakeLocked(*qit->second);
  return true;
}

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
      q->cv.wait_until(lock, *next_due);
    } else {
      q->cv.wait(lock);
    }
  }
}

bool peekMessage(MSG* msg) {
  if (msg == nullptr) return false;
  Registry& r = registry();
  std::unique_lock lock(r.mu);
  std::shared_ptr<ThreadQueue> q = myQueueLocked(r);
  while (handleOneSent(r, *q, lock)) {
  }
  return takeMessageLocked(*q, msg, nullptr);
}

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

void postQuitMessage(int exit_code) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::shared_ptr<ThreadQueue> q = myQueueLocked(r);
  q->quit = true;
  q->quit_code = exit_code;
  wakeLocked(*q);
}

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

void setCallWndProcHook(CallWndProcHook hook) {
  self().hook = hook ? std::make_shared<const CallWndProcHook>(std::move(hook)) : nullptr;
}

void setThreadWakeFd(int fd) {
  ThreadState& st = self();
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  st.wake_fd = fd;
  queueLocked(r, st).wake_fd = fd;
}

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

}  // namespace platform::window
