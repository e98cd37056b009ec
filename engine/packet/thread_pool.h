// A task pool with a lock-free task queue and a variable number of workers.
//
// The filter framework runs deferred per-packet work on one. Tasks are
// functions without arguments and result; commit returns a future that
// completes (or carries the task's exception) when the task has run. Tasks
// run concurrently on up to Settings::threadLimit workers; there is no
// ordering between tasks.
//
// Lifecycle: running -> stop -> stopping -> (last worker leaves) ->
// stopped. Tasks still queued when the last worker leaves are dropped: their
// futures report std::future_errc::broken_promise. Workers keep the pool's
// state alive on their own, so the ZunThreadPool object may be released
// while they finish; releasing it stops the pool without waiting.
//
// Threads: every operation may be called from any thread, including from a
// task running on the pool itself (stop(true) from such a task does not
// wait, since it would wait for itself).
#pragma once

#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <utility>

class ZunThreadPool {
 public:
  static constexpr int kStateStopped = 0;
  static constexpr int kStateRunning = 1;
  static constexpr int kStateStopping = 2;

  struct Settings {
    int initialThreads = 4;
    // A worker that waited idleWait in vain leaves only while more than
    // this many workers are idle.
    int idleLimit = 4;
    // Most live workers.
    int threadLimit = 16;
    std::chrono::milliseconds idleWait{15000};
    // Tasks the queue holds before commit fails; the queue never allocates
    // beyond it.
    std::size_t queueCapacity = 4096;
  };

  // A running pool with Settings::initialThreads workers started.
  [[nodiscard]] static std::shared_ptr<ZunThreadPool> create();
  [[nodiscard]] static std::shared_ptr<ZunThreadPool> create(const Settings& settings);

  ZunThreadPool(const ZunThreadPool&) = delete;
  ZunThreadPool& operator=(const ZunThreadPool&) = delete;
  // stop(false).
  ~ZunThreadPool();

  // Queues the task and wakes a worker; starts one more worker when none is
  // idle and the thread limit is not reached. Throws std::runtime_error
  // "commit on ThreadPool is stopped." when the pool is not running and
  // "try enqueue tasks list fail." when the queue refuses the task.
  template <class F>
  std::future<void> commit(F&& task) {
    return commitTask(std::packaged_task<void()>(std::forward<F>(task)));
  }

  // Moves the pool from running to stopping and wakes every worker. With
  // wait set, returns only when the last worker has left (unless called
  // from one of this pool's own workers).
  void stop(bool wait);

  // Starts up to n more workers while the pool runs, never more than the
  // thread limit in total. Returns how many were started.
  int addThreads(int n);

  [[nodiscard]] int state() const;
  [[nodiscard]] int idleThreads() const;
  [[nodiscard]] int totalThreads() const;

  struct Core;

 private:
  explicit ZunThreadPool(std::shared_ptr<Core> core);
  std::future<void> commitTask(std::packaged_task<void()> task);

  std::shared_ptr<Core> core_;
};
