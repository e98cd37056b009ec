// A UI thread for tests: owns one window, runs a real message loop, records
// every UM_QRVS_CALLBACK text the window receives and runs test code on
// itself through posted messages, the way page calls arrive.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include <json/json.h>

#include "platform/window/window.h"

namespace app::testing {

class UiThread {
 public:
  // Message whose WPARAM carries a heap-allocated std::function for proc to run and delete.
  static constexpr platform::window::UINT kRunTask = platform::window::WM_USER + 100;

  UiThread() {
    std::promise<platform::window::HWND> ready;
    // The window is created on the new thread so its messages are dispatched there; the promise
    // hands the HWND back, and capturing it by reference holds because the constructor blocks
    // until it is set.
    thread_ = std::thread([this, &ready] {
      const platform::window::HWND hwnd = platform::window::createWindow(
          [this](platform::window::HWND h, platform::window::UINT msg, platform::window::WPARAM w,
                 platform::window::LPARAM l) -> platform::window::LRESULT { return proc(h, msg, w, l); });
      ready.set_value(hwnd);
      platform::window::MSG msg;
      while (platform::window::getMessage(&msg)) platform::window::dispatchMessage(&msg);
      platform::window::releaseThread();
    });
    hwnd_ = ready.get_future().get();
  }

  ~UiThread() {
    // The quit message is posted from the UI thread itself through run, which waits for it to run;
    // join then waits for the loop to leave.
    run([] { platform::window::postQuitMessage(0); });
    thread_.join();
  }

  UiThread(const UiThread&) = delete;
  UiThread& operator=(const UiThread&) = delete;

  [[nodiscard]] platform::window::HWND window() const { return hwnd_; }

  // Runs f on the UI thread from its message loop and returns its result.
  template <class F>
  auto run(F f) -> std::invoke_result_t<F> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    std::future<R> result = task->get_future();
    // Only a pointer fits in WPARAM, so the function is allocated here and ownership passes to
    // proc; if posting fails it is deleted here instead.
    auto call = new std::function<void()>([task] { (*task)(); });
    if (!platform::window::postMessage(hwnd_, kRunTask, reinterpret_cast<platform::window::WPARAM>(call), 0)) {
      delete call;
      ADD_FAILURE() << "the UI thread is gone";
      return R();
    }
    // The wait is bounded at 20 s; past that the process aborts rather than blocking forever in
    // get().
    if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "the UI thread did not run the task";
      std::abort();
    }
    return result.get();
  }

  // Every UM_QRVS_CALLBACK text so far, in arrival order.
  [[nodiscard]] std::vector<std::string> texts() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_;
  }
  [[nodiscard]] std::size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return texts_.size();
  }
  void clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    texts_.clear();
  }
  // Waits (bounded) until at least n texts have arrived.
  bool waitForCount(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate counts texts that arrived before the call and ignores spurious wakeups; false
    // means the timeout passed first.
    return cv_.wait_for(lock, timeout, [&] { return texts_.size() >= n; });
  }

 private:
  platform::window::LRESULT proc(platform::window::HWND h, platform::window::UINT msg, platform::window::WPARAM w,
                                 platform::window::LPARAM l) {
    if (msg == platform::window::UM_QRVS_CALLBACK) {
      // LPARAM must name the receiving window, and delivery must happen on the owning thread.
      EXPECT_EQ(static_cast<platform::window::HWND>(l), h);
      EXPECT_EQ(std::this_thread::get_id(), thread_.get_id());
      std::lock_guard<std::mutex> lock(mutex_);
      // WPARAM points to a string owned by the sender; it is copied under the lock and waiters in
      // waitForCount are woken.
      texts_.push_back(*reinterpret_cast<const std::string*>(w));
      cv_.notify_all();
      return 1;
    }
    if (msg == kRunTask) {
      // Takes back ownership of the function allocated in run, so it is deleted even if the call
      // throws.
      std::unique_ptr<std::function<void()>> call(reinterpret_cast<std::function<void()>*>(w));
      (*call)();
      return 0;
    }
    return 0;
  }

  std::thread thread_;
  platform::window::HWND hwnd_ = 0;
  // Mutable so the const readers texts() and count() can lock it.
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::vector<std::string> texts_;
};

inline Json::Value parseJsonText(const std::string& text) {
  Json::Value value;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  // A parse failure is recorded as a non-fatal expectation showing the text, and whatever value
  // was read is still returned.
  EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &value, &errors)) << text;
  return value;
}

}  // namespace app::testing
