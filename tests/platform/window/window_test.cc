/*
 * Tests a Win32-style window and message layer. It covers creating windows with procedures,
 * same-thread and cross-thread sendMessage, posted and quit messages, CallWndProc hooks,
 * subclassing and timers. Every fixture test runs under a Watchdog that ends the process if the
 * test hangs, so a deadlock in the cross-thread paths becomes a failure instead of a stuck run.
 * Threads that make windows or send messages call releaseThread before they exit, directly,
 * through ReleaseOnExit or through TearDown. OwnerThread supplies a helper thread that owns one
 * window and pumps its loop until WM_QUIT.
 */
#include "platform/window/window.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

namespace platform::window {
namespace {

using namespace std::chrono_literals;

// Private message numbers above WM_USER, so the tests' own messages cannot be confused with system
// messages such as WM_DESTROY or WM_TIMER.
constexpr UINT kPing = WM_USER + 1;
constexpr UINT kPong = WM_USER + 2;

// A deadlock must fail the test, not hang the run: past the deadline the
// whole test program ends with an error.
class Watchdog {
 public:
  // The watcher waits on cv_ for up to limit; if done_ is still false it prints and calls
  // std::_Exit(3), which ends the process at once without destructors, so a thread stuck in a send
  // cannot block shutdown.
  explicit Watchdog(std::chrono::seconds limit)
      : thread_([this, limit] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, limit, [this] { return done_; })) {
            std::fprintf(stderr, "watchdog: test hung (deadlock?)\n");
            std::_Exit(3);
          }
        }) {}
  // done_ is set under the lock before notifying, so the predicate wait sees it even if the notify
  // happens before the watcher starts waiting; join then waits for the watcher to return.
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_one();
    thread_.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  // Declared last so mu_, cv_ and done_ are already constructed when the watcher thread starts
  // using them.
  std::thread thread_;
};

// Windows of the test thread whose procedures capture locals of a test must
// go before those locals: declare this after them.
struct ReleaseOnExit {
  ReleaseOnExit() = default;
  ReleaseOnExit(const ReleaseOnExit&) = delete;
  ReleaseOnExit& operator=(const ReleaseOnExit&) = delete;
  // Clears this thread's hook and frees its windows; destroyed before the locals declared earlier,
  // so no procedure or hook can run against dead references.
  ~ReleaseOnExit() {
    setCallWndProcHook({});
    releaseThread();
  }
};

class WindowTest : public ::testing::Test {
 protected:
  // Frees the test thread's windows even in tests that declare no ReleaseOnExit.
  void TearDown() override { releaseThread(); }
  Watchdog watchdog_{std::chrono::seconds(30)};
};

// A thread that owns one window and runs a message loop until WM_QUIT.
class OwnerThread {
 public:
  // Blocks in started.get() until the new thread has created its window and published its handle
  // and thread id; the by-reference capture of ready is sound only because of that wait.
  // before_loop runs after publishing but before the first getMessage, so a test can keep the
  // owner busy while it already sends.
  explicit OwnerThread(WndProc proc, std::function<void()> before_loop = {}) {
    std::promise<std::pair<HWND, std::uint64_t>> ready;
    auto started = ready.get_future();
    thread_ = std::thread([&ready, proc = std::move(proc), before_loop = std::move(before_loop)] {
      HWND h = createWindow(proc);
      ready.set_value({h, currentThreadId()});
      if (before_loop) before_loop();
      MSG msg;
      while (getMessage(&msg)) dispatchMessage(&msg);
      // The owner frees its window before the thread ends.
      releaseThread();
    });
    std::tie(hwnd_, tid_) = started.get();
  }
  ~OwnerThread() { stop(); }
  // Posting WM_QUIT to the owner's thread queue makes getMessage return false; the joinable check
  // makes a second call, such as the destructor after an explicit stop, return at once.
  void stop() {
    if (!thread_.joinable()) return;
    postThreadMessage(tid_, WM_QUIT, 0, 0);
    thread_.join();
  }
  HWND hwnd() const { return hwnd_; }
  std::uint64_t tid() const { return tid_; }

 private:
  HWND hwnd_ = 0;
  std::uint64_t tid_ = 0;
  std::thread thread_;
};

TEST_F(WindowTest, SameThreadSendCallsProcedureDirectlyAndDestroyNotifies) {
  std::vector<UINT> seen;
  ReleaseOnExit release;
  // The procedure records each message and returns w*10+l, so sendMessage(h, kPing, 4, 2) must
  // give 4*10+2 = 42, proving a same-thread send calls the procedure and passes its result back.
  HWND h = createWindow([&](HWND, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    seen.push_back(m);
    return static_cast<LRESULT>(w) * 10 + l;
  });
  ASSERT_NE(h, 0u);
  EXPECT_LE(h, 0x7FFFFFFFu);
  EXPECT_TRUE(isWindow(h));
  EXPECT_EQ(windowThreadId(h), currentThreadId());
  EXPECT_EQ(sendMessage(h, kPing, 4, 2), 42);

  HWND other = createWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
  EXPECT_NE(other, h);
  // An empty procedure is refused with handle 0.
  EXPECT_EQ(createWindow(WndProc{}), 0u);

  // WM_CLOSE through defWindowProc destroys the window, so the procedure gets WM_DESTROY;
  // afterwards the handle is dead and a second destroyWindow returns false.
  EXPECT_EQ(defWindowProc(h, WM_CLOSE, 0, 0), 0);  // destroys, like a close box
  EXPECT_EQ(seen, (std::vector<UINT>{kPing, WM_DESTROY}));
  EXPECT_FALSE(isWindow(h));
  EXPECT_FALSE(destroyWindow(h));
  // A fresh window never reuses a recent handle.
  HWND third = createWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
  EXPECT_NE(third, h);
  EXPECT_NE(third, other);
}

TEST_F(WindowTest, UnknownAndDestroyedHandlesAreHarmless) {
  HWND gone = createWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 1; });
  ASSERT_TRUE(destroyWindow(gone));
  // Null, a destroyed handle, a never-issued value and all bits set: every call must fail with
  // false or 0 instead of crashing.
  for (HWND h : {HWND{0}, gone, HWND{0x7FFFFFF0}, ~HWND{0}}) {
    SCOPED_TRACE(h);
    EXPECT_FALSE(isWindow(h));
    EXPECT_EQ(sendMessage(h, kPing, 1, 1), 0);
    EXPECT_FALSE(destroyWindow(h));
    EXPECT_EQ(windowThreadId(h), 0u);
    EXPECT_FALSE(setWindowProc(h, [](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 1; }));
    EXPECT_FALSE(setTimer(h, 1, 10));
    EXPECT_FALSE(killTimer(h, 1));
    MSG m{h, kPing, 0, 0};
    EXPECT_EQ(dispatchMessage(&m), 0);
    // Posting to handle 0 is skipped here because it addresses the caller's thread queue and
    // succeeds, as the ordering test shows.
    if (h != 0) {
      EXPECT_FALSE(postMessage(h, kPing, 0, 0));
    }
  }
  EXPECT_FALSE(postThreadMessage(0, kPing, 0, 0));
  MSG m;
  EXPECT_FALSE(peekMessage(&m));
}

TEST_F(WindowTest, CrossThreadSendRunsOnOwnerAndWaitsForIt) {
  std::promise<void> go;
  std::shared_future<void> go_f = go.get_future().share();
  std::atomic<std::uint64_t> ran_on{0};
  OwnerThread owner(
      [&](HWND, UINT m, WPARAM w, LPARAM) -> LRESULT {
        if (m != kPing) return 0;
        ran_on = currentThreadId();
        return static_cast<LRESULT>(w) + 1;
      },
      [go_f] { go_f.wait(); });  // the owner is busy before its loop

  // The owner is still blocked in before_loop, so after 100 ms the send must still be pending: the
  // sender waits for the owner and does not run the procedure itself.
  auto sent = std::async(std::launch::async, [&] { return sendMessage(owner.hwnd(), kPing, 41, 0); });
  EXPECT_EQ(sent.wait_for(100ms), std::future_status::timeout) << "send returned before the owner handled it";
  // Releasing go lets the owner reach its loop and handle the ping, giving 41+1 = 42 on the
  // owner's thread.
  go.set_value();
  EXPECT_EQ(sent.get(), 42);
  EXPECT_EQ(ran_on.load(), owner.tid());
  EXPECT_NE(owner.tid(), currentThreadId());
}

// Two threads send to each other at the same time, and every message they
// handle sends back to the other side again before returning: each side must
// handle incoming sends while it is itself blocked in a send.
TEST_F(WindowTest, ThreadsSendingToEachOtherWithNestedSendsDoNotDeadlock) {
  constexpr int kDepth = 6;
  constexpr int kRounds = 30;
  // Each side's procedure forwards to the other side's window; the main thread fills these only
  // after both windows exist and publishes them through both_known.
  std::atomic<HWND> peer_of[2] = {0, 0};
  auto make_proc = [&](int side) {
    // Returns 1 plus the peer's answer for depth-1. With depth 6 the call goes back and forth
    // seven times and yields 7, and each handler must serve incoming sends while it is blocked in
    // its own send.
    return [&, side](HWND, UINT m, WPARAM depth, LPARAM) -> LRESULT {
      if (m != kPing) return 0;
      if (depth == 0) return 1;
      return 1 + sendMessage(peer_of[side].load(), kPing, depth - 1, 0);
    };
  };
  std::promise<void> both_known;
  std::shared_future<void> known = both_known.get_future().share();
  std::vector<LRESULT> results[2];
  // Each side writes its tid before set_value, and the peer reads it only after known.wait, so the
  // futures order the write before the read.
  std::uint64_t tids[2] = {0, 0};
  std::promise<HWND> h0, h1;
  std::promise<HWND>* hp[2] = {&h0, &h1};
  std::vector<std::thread> threads;
  for (int side = 0; side < 2; ++side) {
    threads.emplace_back([&, side] {
      HWND mine = createWindow(make_proc(side));
      tids[side] = currentThreadId();
      hp[side]->set_value(mine);
      known.wait();
      for (int i = 0; i < kRounds; ++i) {
        results[side].push_back(sendMessage(peer_of[side].load(), kPing, kDepth, 0));
      }
      // Keep serving the other side until it is done too.
      MSG msg;
      // Each side posts kPong to the other and keeps dispatching until the peer's kPong arrives,
      // so neither stops pumping while the other may still be blocked in a send to it.
      postThreadMessage(tids[1 - side], kPong, 0, 0);
      while (getMessage(&msg) && msg.message != kPong) dispatchMessage(&msg);
      releaseThread();
    });
  }
  HWND a = h0.get_future().get();
  HWND b = h1.get_future().get();
  peer_of[0] = b;
  peer_of[1] = a;
  both_known.set_value();
  for (auto& t : threads) t.join();
  // Every round must come back as kDepth+1 = 7.
  for (const auto& r : results) EXPECT_EQ(r, std::vector<LRESULT>(kRounds, kDepth + 1));
}

TEST_F(WindowTest, HookSeesSentMessagesOfItsThreadButNotPostedOnes) {
  struct Seen {
    UINT message;
    WPARAM wParam;
    LPARAM lParam;
    HWND hwnd;
  };
  std::vector<Seen> hooked;
  std::vector<UINT> handled;
  ReleaseOnExit release;
  HWND h = createWindow([&](HWND, UINT m, WPARAM, LPARAM) -> LRESULT {
    handled.push_back(m);
    if (m == kPong) postQuitMessage(0);
    return 0;
  });
  // The hook pushes a 0 marker into handled before the procedure records the message, so the order
  // of the two is visible.
  setCallWndProcHook([&](const CWPSTRUCT& c) {
    hooked.push_back({c.message, c.wParam, c.lParam, c.hwnd});
    handled.push_back(0);  // marks that the hook ran before the procedure
  });

  // A negative lParam checks that signed values reach the hook unchanged.
  sendMessage(h, kPing, 7, -8);
  std::atomic<int> other_hook_calls{0};
  std::thread other([&] {
    // This hook belongs to the sending thread; the test expects it never to fire because the
    // messages are handled on the test thread.
    setCallWndProcHook([&](const CWPSTRUCT&) { ++other_hook_calls; });
    sendMessage(h, kPing, 9, 10);  // handled by our loop below
    // The posted kPong goes through dispatchMessage without a hook call, and its handler's
    // postQuitMessage ends the loop below.
    postMessage(h, kPong, 1, 2);
    releaseThread();
  });
  MSG msg;
  while (getMessage(&msg)) dispatchMessage(&msg);
  other.join();

  ASSERT_EQ(hooked.size(), 2u);
  EXPECT_EQ(hooked[0].message, kPing);
  EXPECT_EQ(hooked[0].wParam, 7u);
  EXPECT_EQ(hooked[0].lParam, -8);
  EXPECT_EQ(hooked[0].hwnd, h);
  EXPECT_EQ(hooked[1].wParam, 9u);
  EXPECT_EQ(hooked[1].lParam, 10);
  // Marker and ping for the local send, marker and ping for the cross-thread send, then kPong with
  // no marker.
  EXPECT_EQ(handled, (std::vector<UINT>{0, kPing, 0, kPing, kPong}));
  EXPECT_EQ(other_hook_calls.load(), 0);

  setCallWndProcHook({});
  sendMessage(h, kPing, 0, 0);
  EXPECT_EQ(hooked.size(), 2u);
}

TEST_F(WindowTest, PostedMessagesKeepOrderAndQuitComesAfterThem) {
  std::vector<WPARAM> order;
  ReleaseOnExit release;
  HWND h = createWindow([&](HWND, UINT, WPARAM w, LPARAM) -> LRESULT {
    order.push_back(w);
    return 0;
  });
  // Joining the poster puts all 50 messages in the queue before the thread message and the quit
  // are queued.
  std::thread poster([&] {
    for (WPARAM i = 1; i <= 50; ++i) ASSERT_TRUE(postMessage(h, kPing, i, 0));
  });
  poster.join();
  ASSERT_TRUE(postThreadMessage(currentThreadId(), kPing, 51, 0));
  // Quit is requested before message 52 is posted, yet 52 must still arrive first: quit is
  // delivered only once the queue is empty.
  postQuitMessage(7);
  ASSERT_TRUE(postMessage(0, kPing, 52, 0));  // hwnd 0: a thread message

  MSG msg;
  int loops = 0;
  while (getMessage(&msg)) {
    ASSERT_LT(++loops, 100);
    // Thread messages have no window procedure, so the loop records 51 and 52 itself.
    if (msg.hwnd == 0) {
      order.push_back(msg.wParam);
    } else {
      dispatchMessage(&msg);
    }
  }
  // getMessage returned false with WM_QUIT left in msg, carrying exit code 7.
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 7u);
  std::vector<WPARAM> expected;
  for (WPARAM i = 1; i <= 52; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);

  // The quit request is taken once; peekMessage reports it like any message.
  EXPECT_FALSE(peekMessage(&msg));
  // A new quit request is returned by peekMessage as an ordinary WM_QUIT and is gone after that.
  postQuitMessage(3);
  ASSERT_TRUE(peekMessage(&msg));
  EXPECT_EQ(msg.message, WM_QUIT);
  EXPECT_EQ(msg.wParam, 3u);
  EXPECT_FALSE(peekMessage(&msg));
}

// However the owner lets go of the window before handling a pending send,
// the sender is released with 0 and the procedure never sees the message.
TEST_F(WindowTest, SenderIsReleasedWhenTargetGoesAwayBeforeHandling) {
  enum class LetGo { kDestroyWindow, kReleaseThread, kThreadExit };
  for (LetGo how : {LetGo::kDestroyWindow, LetGo::kReleaseThread, LetGo::kThreadExit}) {
    SCOPED_TRACE(static_cast<int>(how));
    std::promise<HWND> created;
    std::promise<void> let_go;
    std::promise<void> sender_back;
    std::atomic<int> pings{0};
    std::atomic<int> destroys{0};
    std::thread owner([&] {
      HWND h = createWindow([&](HWND, UINT m, WPARAM, LPARAM) -> LRESULT {
        if (m == kPing) ++pings;
        if (m == WM_DESTROY) ++destroys;
        return 99;
      });
      created.set_value(h);
      // The owner never pumps, so the ping stays pending until the owner lets go.
      let_go.get_future().wait();  // never pumps messages
      if (how == LetGo::kDestroyWindow) {
        EXPECT_TRUE(destroyWindow(h));
      }
      if (how == LetGo::kReleaseThread) releaseThread();
      // Stay alive until the sender is back, so only the step above can
      // have released it.
      if (how != LetGo::kThreadExit) sender_back.get_future().wait();
    });
    HWND h = created.get_future().get();
    auto sent = std::async(std::launch::async, [h] { return sendMessage(h, kPing, 0, 0); });
    // The send must still be blocked after 50 ms, before the let-go.
    EXPECT_EQ(sent.wait_for(50ms), std::future_status::timeout);
    let_go.set_value();
    EXPECT_EQ(sent.get(), 0);
    sender_back.set_value();
    owner.join();
    EXPECT_EQ(pings.load(), 0);
    // destroyWindow and releaseThread each give the procedure exactly one WM_DESTROY; a plain
    // thread exit is expected to give none.
    EXPECT_EQ(destroys.load(), how == LetGo::kThreadExit ? 0 : 1);
    EXPECT_FALSE(isWindow(h));
    EXPECT_EQ(sendMessage(h, kPing, 0, 0), 0);
  }
}

TEST_F(WindowTest, ManyConcurrentSendersEachGetTheirOwnResult) {
  constexpr int kSenders = 8;
  constexpr int kPerSender = 200;
  std::atomic<int> handled{0};
  OwnerThread owner([&](HWND, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m != kPing) return 0;
    ++handled;
    // The reply encodes sender and index, for example sender 3, message 17 gives 3017, so a reply
    // delivered to the wrong sender is counted in wrong.
    return static_cast<LRESULT>(w) * 1000 + l;
  });
  std::atomic<int> wrong{0};
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i) {
        if (sendMessage(owner.hwnd(), kPing, static_cast<WPARAM>(s), i) != s * 1000 + i) ++wrong;
      }
      releaseThread();
    });
  }
  for (auto& t : senders) t.join();
  // stop joins the owner, so handled is final before it is compared with 8*200 = 1600.
  owner.stop();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(handled.load(), kSenders * kPerSender);
}

TEST_F(WindowTest, SubclassedProcedureChainsToThePreviousOne) {
  HWND h = createWindow([](HWND, UINT m, WPARAM, LPARAM) -> LRESULT { return m == kPing ? 1 : 2; });
  WndProc previous;
  // Declared after previous, so the window is freed before the procedure it captures is destroyed.
  ReleaseOnExit release;
  // setWindowProc returns the old procedure; the new one reads previous by reference, which is
  // filled before any send. kPing gives 10+1 = 11, kPong gives 30 without chaining, WM_NULL gives
  // 10+2 = 12.
  previous = setWindowProc(h, [&previous](HWND hwnd, UINT m, WPARAM w, LPARAM l) -> LRESULT {
    if (m == kPong) return 30;
    return 10 + callWindowProc(previous, hwnd, m, w, l);
  });
  ASSERT_TRUE(previous);
  EXPECT_EQ(sendMessage(h, kPing, 0, 0), 11);
  EXPECT_EQ(sendMessage(h, kPong, 0, 0), 30);
  EXPECT_EQ(sendMessage(h, WM_NULL, 0, 0), 12);
  // An empty procedure is refused and the current one stays.
  EXPECT_FALSE(setWindowProc(h, WndProc{}));
  EXPECT_EQ(sendMessage(h, kPing, 0, 0), 11);
  // Calling an empty procedure returns 0.
  EXPECT_EQ(callWindowProc(WndProc{}, h, kPing, 0, 0), 0);
}

TEST_F(WindowTest, TimerMessagesArriveUntilKilledAndDieWithTheWindow) {
  HWND h = createWindow([](HWND, UINT, WPARAM, LPARAM) -> LRESULT { return 0; });
  // Timer id 5 every 10 ms arrives as WM_TIMER with the id in wParam.
  ASSERT_TRUE(setTimer(h, 5, 10));
  MSG msg;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(getMessage(&msg));
    EXPECT_EQ(msg.hwnd, h);
    EXPECT_EQ(msg.message, WM_TIMER);
    EXPECT_EQ(msg.wParam, 5u);
  }
  // Posted messages come before a due timer.
  std::this_thread::sleep_for(20ms);
  // The timer is already due after 20 ms, yet the posted kPing is returned first.
  postMessage(h, kPing, 0, 0);
  ASSERT_TRUE(getMessage(&msg));
  EXPECT_EQ(msg.message, kPing);
  ASSERT_TRUE(getMessage(&msg));
  EXPECT_EQ(msg.message, WM_TIMER);

  EXPECT_TRUE(killTimer(h, 5));
  // The id is gone after the first kill.
  EXPECT_FALSE(killTimer(h, 5));
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(peekMessage(&msg));

  ASSERT_TRUE(setTimer(h, 6, 10));
  // Destroying the window drops its timer, so no WM_TIMER arrives later.
  ASSERT_TRUE(destroyWindow(h));
  std::this_thread::sleep_for(30ms);
  EXPECT_FALSE(peekMessage(&msg));
}

}  // namespace
}  // namespace platform::window
