// Posted messages per second from one thread to a UI thread that runs its
// queue on a GLib main context, against the floor it sits on: a bare locked
// deque plus an eventfd wake-up between the same two threads, the consumer
// sleeping in poll. Both post a batch and wait until the consumer handled
// it. The goal is the GLib queue within 2x of the bare handoff (compare
// items_per_second).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

#include "platform/window/glib/message_source.h"

namespace {

namespace win = platform::window;

constexpr int kBatch = 256;

void waitFor(const std::atomic<std::int64_t>& handled, std::int64_t target) {
  while (handled.load(std::memory_order_acquire) < target) std::this_thread::yield();
}

void BM_LockedDequeEventfd(benchmark::State& state) {
  std::mutex mu;
  std::deque<win::MSG> queue;
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  std::atomic<std::int64_t> handled{0};
  std::atomic<bool> stop{false};
  std::thread consumer([&] {
    pollfd p{fd, POLLIN, 0};
    std::deque<win::MSG> taken;
    while (!stop.load(std::memory_order_acquire)) {
      if (::poll(&p, 1, 100) <= 0) continue;
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t n = ::read(fd, &count, sizeof count);
      {
        std::lock_guard lock(mu);
        taken.swap(queue);
      }
      for (const win::MSG& m : taken) {
        benchmark::DoNotOptimize(m);
        handled.fetch_add(1, std::memory_order_release);
      }
      taken.clear();
    }
  });
  std::int64_t posted = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      std::lock_guard lock(mu);
      queue.push_back(win::MSG{1, win::WM_USER, static_cast<win::WPARAM>(i), 0});
      const std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
    }
    posted += kBatch;
    waitFor(handled, posted);
  }
  stop = true;
  const std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
  consumer.join();
  ::close(fd);
  state.SetItemsProcessed(posted);
}

void BM_GlibMessageQueue(benchmark::State& state) {
  std::atomic<std::int64_t> handled{0};
  std::atomic<win::HWND> target{0};
  std::thread ui([&] {
    GMainContext* context = g_main_context_new();
    {
      win::GlibMessageSource source(context);
      win::HWND hwnd = win::createWindow([&](win::HWND, win::UINT msg, win::WPARAM, win::LPARAM) -> win::LRESULT {
        if (msg == win::WM_CLOSE) {
          win::postQuitMessage(0);
        } else {
          handled.fetch_add(1, std::memory_order_release);
        }
        return 0;
      });
      target = hwnd;
      win::runMessageLoop(source);
    }
    win::releaseThread();
    g_main_context_unref(context);
  });
  while (target.load() == 0) std::this_thread::yield();
  const win::HWND hwnd = target.load();
  std::int64_t posted = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) win::postMessage(hwnd, win::WM_USER, static_cast<win::WPARAM>(i), 0);
    posted += kBatch;
    waitFor(handled, posted);
  }
  win::postMessage(hwnd, win::WM_CLOSE, 0, 0);
  ui.join();
  state.SetItemsProcessed(posted);
}

BENCHMARK(BM_LockedDequeEventfd)->UseRealTime();
BENCHMARK(BM_GlibMessageQueue)->UseRealTime();

}  // namespace
