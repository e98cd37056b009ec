#include "platform/window/glib/message_source.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace platform::window {
namespace {

using namespace std::chrono_literals;

// The test thread is the UI thread: its queue runs on a private context.
class GlibMessageSourceTest : public ::testing::Test {
 protected:
  void SetUp() override { context_ = g_main_context_new(); }
  void TearDown() override {
    source_.reset();
    releaseThread();
    g_main_context_unref(context_);
  }

  GlibMessageSource& attach(GlibMessageSource::Options options = {}) {
    source_ = std::make_unique<GlibMessageSource>(context_, std::move(options));
    EXPECT_TRUE(source_->attached());
    return *source_;
  }

  // A window whose procedure sees everything but WM_DESTROY, which comes
  // from TearDown when the test's locals the procedure uses are gone.
  static HWND makeWindow(WndProc proc) {
    return createWindow([proc = std::move(proc)](HWND h, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
      return msg == WM_DESTROY ? 0 : proc(h, msg, w, l);
    });
  }

  // Iterates without blocking until nothing is ready.
  void drain() {
    for (int i = 0; i < 100 && g_main_context_iteration(context_, FALSE); ++i) {
    }
  }

  GMainContext* context_ = nullptr;
  std::unique_ptr<GlibMessageSource> source_;
};

TEST_F(GlibMessageSourceTest, MessagesFromAnotherThreadArriveInOrderAndQuitEndsTheLoop) {
  constexpr int kCount = 300;
  std::vector<int> seen;  // window messages as i, thread messages as -i
  HWND hwnd = makeWindow([&](HWND, UINT msg, WPARAM w, LPARAM) -> LRESULT {
    if (msg == WM_USER) seen.push_back(static_cast<int>(w));
    if (msg == WM_CLOSE) postQuitMessage(42);
    return 0;
  });
  GlibMessageSource::Options options;
  options.on_thread_message = [&](const MSG& m) { seen.push_back(-static_cast<int>(m.wParam)); };
  GlibMessageSource& source = attach(std::move(options));
  const std::uint64_t ui = currentThreadId();

  std::thread poster([&] {
    for (int i = 1; i <= kCount; ++i) {
      if (i % 3 == 0) {
        postThreadMessage(ui, WM_USER + 100, static_cast<WPARAM>(i), 0);
      } else {
        postMessage(hwnd, WM_USER, static_cast<WPARAM>(i), 0);
      }
    }
    postMessage(hwnd, WM_CLOSE, 0, 0);
  });
  EXPECT_EQ(runMessageLoop(source), 42);
  poster.join();

  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kCount));
  for (int i = 1; i <= kCount; ++i) EXPECT_EQ(seen[i - 1], i % 3 == 0 ? -i : i) << i;
}

TEST_F(GlibMessageSourceTest, QuitComesAfterPostedMessagesAndLeavesLaterOnesQueued) {
  std::vector<UINT> seen;
  HWND hwnd = makeWindow([&](HWND h, UINT msg, WPARAM, LPARAM) -> LRESULT {
    seen.push_back(msg);
    // Posted while the quit request is pending: still handled before it.
    if (msg == WM_USER) postMessage(h, WM_USER + 1, 0, 0);
    return 0;
  });
  GlibMessageSource& source = attach();
  ASSERT_TRUE(postMessage(hwnd, WM_USER, 0, 0));
  postQuitMessage(7);
  EXPECT_EQ(runMessageLoop(source), 7);
  EXPECT_EQ(seen, (std::vector<UINT>{WM_USER, WM_USER + 1}));

  // The loop ended; what is posted now waits for the next loop.
  ASSERT_TRUE(postMessage(hwnd, WM_USER + 2, 0, 0));
  postQuitMessage(8);
  EXPECT_EQ(runMessageLoop(source), 8);
  EXPECT_EQ(seen.back(), WM_USER + 2);
}

TEST_F(GlibMessageSourceTest, NestedLoopInsideAHandlerStillDeliversLaterMessages) {
  std::atomic<bool> in_modal{false};
  int depth = 0;
  bool second_inside_first = false;
  bool second_seen = false;
  HWND hwnd = makeWindow([&](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
    ++depth;
    if (msg == WM_USER) {
      in_modal = true;
      // A modal loop: runs the same context until the next message came.
      const auto deadline = std::chrono::steady_clock::now() + 5s;
      GSource* tick = g_timeout_source_new(20);  // bounds each blocking wait
      g_source_set_callback(tick, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr, nullptr);
      g_source_attach(tick, context_);
      while (!second_seen && std::chrono::steady_clock::now() < deadline) {
        g_main_context_iteration(context_, TRUE);
      }
      g_source_destroy(tick);
      g_source_unref(tick);
    } else if (msg == WM_USER + 1) {
      second_seen = true;
      second_inside_first = depth == 2;
      postQuitMessage(0);
    }
    --depth;
    return 0;
  });
  GlibMessageSource& source = attach();
  ASSERT_TRUE(postMessage(hwnd, WM_USER, 0, 0));
  std::thread poster([&] {
    for (int i = 0; i < 500 && !in_modal; ++i) std::this_thread::sleep_for(10ms);
    postMessage(hwnd, WM_USER + 1, 0, 0);
  });
  EXPECT_EQ(runMessageLoop(source), 0);
  poster.join();
  EXPECT_TRUE(second_seen);
  EXPECT_TRUE(second_inside_first);
}

TEST_F(GlibMessageSourceTest, SendFromAnotherThreadIsServedByTheGlibLoop) {
  const std::thread::id ui = std::this_thread::get_id();
  std::thread::id ran_on;
  HWND hwnd = makeWindow([&](HWND, UINT msg, WPARAM w, LPARAM) -> LRESULT {
    if (msg == WM_CLOSE) postQuitMessage(5);
    if (msg != WM_USER) return 0;
    ran_on = std::this_thread::get_id();
    return static_cast<LRESULT>(w * 2);
  });
  GlibMessageSource& source = attach();
  LRESULT result = 0;
  std::thread sender([&] {
    result = sendMessage(hwnd, WM_USER, 21, 0);
    postMessage(hwnd, WM_CLOSE, 0, 0);
  });
  EXPECT_EQ(runMessageLoop(source), 5);
  sender.join();
  EXPECT_EQ(result, 42);
  EXPECT_EQ(ran_on, ui);
}

TEST_F(GlibMessageSourceTest, TimersFireThroughTheGlibLoop) {
  int ticks = 0;
  HWND hwnd = makeWindow([&](HWND h, UINT msg, WPARAM w, LPARAM) -> LRESULT {
    if (msg == WM_TIMER && w == 9 && ++ticks == 2) {
      killTimer(h, 9);
      postQuitMessage(1);
    }
    return 0;
  });
  GlibMessageSource& source = attach();
  ASSERT_TRUE(setTimer(hwnd, 9, 10));
  EXPECT_EQ(runMessageLoop(source), 1);
  EXPECT_EQ(ticks, 2);
}

TEST_F(GlibMessageSourceTest, NothingIsDispatchedAfterDetach) {
  std::vector<UINT> seen;
  HWND hwnd = makeWindow([&](HWND, UINT msg, WPARAM, LPARAM) -> LRESULT {
    seen.push_back(msg);
    // Detaching from inside a dispatch stops the rest of that dispatch.
    if (msg == WM_USER) source_->detach();
    return 0;
  });
  attach();
  ASSERT_TRUE(postMessage(hwnd, WM_USER, 0, 0));
  ASSERT_TRUE(postMessage(hwnd, WM_USER + 1, 0, 0));
  drain();
  EXPECT_EQ(seen, std::vector<UINT>{WM_USER});
  EXPECT_FALSE(source_->attached());
  EXPECT_EQ(runMessageLoop(*source_), -1);

  // Posts after detach neither wake the context nor reach the window.
  std::thread poster([&] { postMessage(hwnd, WM_USER + 2, 0, 0); });
  poster.join();
  drain();
  EXPECT_EQ(seen, std::vector<UINT>{WM_USER});

  // The messages stayed queued for an ordinary loop.
  MSG msg;
  ASSERT_TRUE(peekMessage(&msg));
  EXPECT_EQ(msg.message, WM_USER + 1);
  ASSERT_TRUE(peekMessage(&msg));
  EXPECT_EQ(msg.message, WM_USER + 2);
  EXPECT_FALSE(peekMessage(&msg));

  // A new source picks the queue up again.
  ASSERT_TRUE(postMessage(hwnd, WM_CLOSE, 0, 0));
  GlibMessageSource& again = attach();
  drain();
  EXPECT_EQ(seen.back(), WM_CLOSE);
  again.detach();
}

}  // namespace
}  // namespace platform::window
