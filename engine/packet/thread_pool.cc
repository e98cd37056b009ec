/*
 * Runs packaged tasks on detached worker threads that share one reference-counted Core, so workers
 * keep it alive after the pool handle is released. commitTask raises pending, pushes onto the
 * lock-free queue, touches the mutex and wakes a worker, and starts another worker if none is
 * idle. Workers sleep on the condition variable until pending is positive or the state leaves
 * running, then drain the queue outside the mutex; a worker that times out leaves only when too
 * many are idle. stop moves running to stopping and wakes everyone, and the last worker to leave
 * calls finishStop, which marks the pool stopped and drops what is still queued.
 */
#include "engine/packet/thread_pool.h"

#include <concurrentqueue/concurrentqueue.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace {

// Enqueue is tried up to 101 times, yielding after each failure from attempt 52 on; dequeue below
// works the same way with 51 and 37.
constexpr int kEnqueueTries = 101;
constexpr int kEnqueueYieldFrom = 52;
constexpr int kDequeueTries = 51;
constexpr int kDequeueYieldFrom = 37;
// How often stop(true) re-wakes workers and rechecks totalThreads.
constexpr auto kStopPollInterval = std::chrono::milliseconds(10);

}  // namespace

// Owned jointly by the pool handle and by every worker through shared_from_this.
struct ZunThreadPool::Core : std::enable_shared_from_this<Core> {
  explicit Core(const Settings& s) : settings(s), tasks(s.queueCapacity) {}

  const Settings settings;
  moodycamel::ConcurrentQueue<std::packaged_task<void()>> tasks;
  // Tasks queued or about to be; lets a worker decide under the mutex
  // whether to sleep, so a wake-up sent between its last dequeue and its
  // wait is never lost.
  std::atomic<int> pending{0};
  std::mutex mutex;
  std::condition_variable wake;
  std::atomic<int> state{kStateRunning};
  // Raised before a worker's thread starts, so commit does not start a second worker for the same
  // gap.
  std::atomic<int> idleThreads{0};
  std::atomic<int> totalThreads{0};

  // Lets stop(true) see that it runs on one of this pool's own workers.
  static thread_local const Core* current;

  // The compare-exchange reserves a slot before spawning, so concurrent callers never pass
  // threadLimit: with limit 16 and total 15, one caller wins 16 and the other returns.
  int addThreads(int n) {
    int started = 0;
    for (int i = 0; i < n && state.load() == kStateRunning; ++i) {
      int total = totalThreads.load();
      do {
        if (total >= settings.threadLimit) return started;
      } while (!totalThreads.compare_exchange_weak(total, total + 1));
      idleThreads.fetch_add(1);
      try {
        std::thread([self = shared_from_this()] { self->work(); }).detach();
      } catch (const std::system_error&) {
        // Thread creation failed, so both counters are rolled back.
        idleThreads.fetch_sub(1);
        totalThreads.fetch_sub(1);
        return started;
      }
      ++started;
    }
    return started;
  }

  // Taking and releasing the mutex first means any worker past its predicate check is already
  // waiting, so the notification is not lost.
  void notifyAll() {
    { std::lock_guard<std::mutex> lock(mutex); }
    wake.notify_all();
  }

  void work() {
    current = this;
    std::unique_lock<std::mutex> lock(mutex);
    while (state.load() == kStateRunning) {
      // Returns false only when idleWait passed and the predicate is still false.
      const bool woken = wake.wait_for(lock, settings.idleWait, [this] {
        return state.load() != kStateRunning || pending.load() > 0;
      });
      if (!woken) {
        // The count includes this worker: with idleLimit 4 and 5 idle, it leaves.
        if (idleThreads.load() > settings.idleLimit) break;
        continue;
      }
      if (state.load() != kStateRunning) break;
      idleThreads.fetch_sub(1);
      lock.unlock();
      runTasks();
      lock.lock();
      idleThreads.fetch_add(1);
    }
    idleThreads.fetch_sub(1);
    // fetch_sub returns the previous value, so 1 means this was the last worker.
    const bool last = totalThreads.fetch_sub(1) == 1;
    lock.unlock();
    if (last) finishStop();
    current = nullptr;
  }

  // Drains until one round of dequeue tries fails, then returns to waiting; it stops early once
  // the state leaves running.
  void runTasks() {
    while (state.load() == kStateRunning) {
      std::packaged_task<void()> task;
      bool taken = false;
      for (int attempt = 1; attempt <= kDequeueTries; ++attempt) {
        if (tasks.try_dequeue(task)) {
          taken = true;
          break;
        }
        if (attempt >= kDequeueYieldFrom) std::this_thread::yield();
      }
      if (!taken) return;
      pending.fetch_sub(1);
      // A packaged_task stores the task's exception in its future instead of throwing here.
      task();
    }
  }

  // Once no worker is left: stopping becomes stopped and whatever is still
  // queued is dropped, so no one waits forever on a future.
  void finishStop() {
    // Does nothing while workers remain; the last one to leave calls it again.
    if (totalThreads.load() != 0) return;
    int expected = kStateStopping;
    // Only stopping becomes stopped; a running pool is left as it is.
    state.compare_exchange_strong(expected, kStateStopped);
    if (state.load() != kStateRunning) dropQueued();
  }

  void dropQueued() {
    std::packaged_task<void()> task;
    while (tasks.try_dequeue(task)) {
      pending.fetch_sub(1);
      // Destroying an unrun packaged_task makes its future report broken_promise.
      task = {};
    }
  }
};

thread_local const ZunThreadPool::Core* ZunThreadPool::Core::current = nullptr;

std::shared_ptr<ZunThreadPool> ZunThreadPool::create() { return create(Settings{}); }

std::shared_ptr<ZunThreadPool> ZunThreadPool::create(const Settings& settings) {
  auto core = std::make_shared<Core>(settings);
  // The constructor is private, so make_shared cannot be used.
  std::shared_ptr<ZunThreadPool> pool(new ZunThreadPool(core));
  core->addThreads(settings.initialThreads);
  return pool;
}

ZunThreadPool::ZunThreadPool(std::shared_ptr<Core> core) : core_(std::move(core)) {}

ZunThreadPool::~ZunThreadPool() { stop(false); }

std::future<void> ZunThreadPool::commitTask(std::packaged_task<void()> task) {
  Core& core = *core_;
  if (core.state.load() != kStateRunning) throw std::runtime_error("commit on ThreadPool is stopped.");
  std::future<void> done = task.get_future();
  // Raised before the enqueue, so a worker that takes the task at once never drives pending below
  // zero.
  core.pending.fetch_add(1);
  bool queued = false;
  for (int attempt = 1; attempt <= kEnqueueTries; ++attempt) {
    if (core.tasks.try_enqueue(std::move(task))) {
      queued = true;
      break;
    }
    if (attempt >= kEnqueueYieldFrom) std::this_thread::yield();
  }
  if (!queued) {
    core.pending.fetch_sub(1);
    throw std::runtime_error("try enqueue tasks list fail.");
  }
  {
    std::lock_guard<std::mutex> lock(core.mutex);
  }
  core.wake.notify_one();
  if (core.idleThreads.load() == 0 && core.totalThreads.load() < core.settings.threadLimit) core.addThreads(1);
  // A stop that raced with this commit may already have let the last worker
  // go; drop the task then rather than leave its future pending forever.
  if (core.state.load() != kStateRunning) core.finishStop();
  return done;
}

void ZunThreadPool::stop(bool wait) {
  Core& core = *core_;
  int expected = kStateRunning;
  // A compare-exchange, so a stopped pool never returns to stopping and repeated calls are
  // harmless.
  core.state.compare_exchange_strong(expected, kStateStopping);
  core.notifyAll();
  // With no workers at all, this completes the stop at once.
  core.finishStop();
  // A worker waiting for totalThreads to reach zero would wait for itself.
  if (!wait || Core::current == &core) return;
  while (core.totalThreads.load() > 0) {
    core.notifyAll();
    std::this_thread::sleep_for(kStopPollInterval);
  }
}

int ZunThreadPool::addThreads(int n) { return core_->addThreads(n); }

int ZunThreadPool::state() const { return core_->state.load(); }

int ZunThreadPool::idleThreads() const { return core_->idleThreads.load(); }

int ZunThreadPool::totalThreads() const { return core_->totalThreads.load(); }
