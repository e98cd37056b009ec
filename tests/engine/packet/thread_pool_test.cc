#include "engine/packet/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Polls cond for at most `limit`.
template <class Cond>
bool eventually(Cond cond, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

std::string errorText(const std::function<void()>& action) {
  try {
    action();
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "<no error>";
}

// A gate that tasks wait on; shared so a task stuck after a failed test
// never touches freed memory.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
};

TEST(ZunThreadPoolTest, RunsEveryTaskAndReportsTaskErrors) {
  auto pool = ZunThreadPool::create();
  EXPECT_EQ(pool->state(), ZunThreadPool::kStateRunning);
  EXPECT_EQ(pool->totalThreads(), 4);
  std::atomic<int> sum{0};
  std::vector<std::future<void>> done;
  for (int i = 1; i <= 500; ++i) done.push_back(pool->commit([&sum, i] { sum += i; }));
  for (auto& f : done) ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(sum.load(), 500 * 501 / 2);

  auto failing = pool->commit([] { throw std::logic_error("task failed"); });
  EXPECT_THROW(failing.get(), std::logic_error);
  pool->stop(true);
}

// Tasks that depend on each other must not deadlock: they run on separate
// workers at the same time.
TEST(ZunThreadPoolTest, TasksRunConcurrently) {
  auto pool = ZunThreadPool::create();
  auto meet = std::make_shared<std::latch>(2);
  auto a = pool->commit([meet] { meet->arrive_and_wait(); });
  auto b = pool->commit([meet] { meet->arrive_and_wait(); });
  EXPECT_EQ(a.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(b.wait_for(5s), std::future_status::ready);

  auto outer = pool->commit([&pool] {
    auto inner = pool->commit([] {});
    if (inner.wait_for(5s) != std::future_status::ready) throw std::runtime_error("inner task never ran");
  });
  ASSERT_EQ(outer.wait_for(10s), std::future_status::ready);
  EXPECT_NO_THROW(outer.get());
  pool->stop(true);
}

TEST(ZunThreadPoolTest, StopWithWaitEndsEveryWorkerAndRefusesCommits) {
  auto pool = ZunThreadPool::create();
  pool->stop(true);
  EXPECT_EQ(pool->totalThreads(), 0);
  EXPECT_EQ(pool->idleThreads(), 0);
  EXPECT_EQ(pool->state(), ZunThreadPool::kStateStopped);
  EXPECT_EQ(errorText([&] { pool->commit([] {}); }), "commit on ThreadPool is stopped.");
  EXPECT_EQ(pool->addThreads(2), 0);
  pool->stop(true);  // again: nothing to do
}

// stop(false) returns while a task still runs; the worker leaves once the
// task ends, and tasks still queued are dropped rather than left pending.
TEST(ZunThreadPoolTest, StopWithoutWaitLetsRunningTaskFinishAndDropsQueued) {
  ZunThreadPool::Settings settings;
  settings.initialThreads = 1;
  settings.threadLimit = 1;
  auto pool = ZunThreadPool::create(settings);
  auto gate = std::make_shared<Gate>();
  std::atomic<bool> started{false};
  auto running = pool->commit([gate, &started] {
    started = true;
    gate->opened.wait();
  });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  std::atomic<int> ranAfterStop{0};
  std::vector<std::future<void>> queued;
  for (int i = 0; i < 3; ++i) queued.push_back(pool->commit([&ranAfterStop] { ++ranAfterStop; }));

  pool->stop(false);
  EXPECT_EQ(pool->state(), ZunThreadPool::kStateStopping);
  EXPECT_EQ(pool->totalThreads(), 1);
  EXPECT_EQ(errorText([&] { pool->commit([] {}); }), "commit on ThreadPool is stopped.");

  gate->open.set_value();
  EXPECT_EQ(running.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(eventually([&] { return pool->state() == ZunThreadPool::kStateStopped; }));
  EXPECT_EQ(pool->totalThreads(), 0);
  for (auto& f : queued) {
    ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
    try {
      f.get();
      ADD_FAILURE() << "a queued task ran after stop";
    } catch (const std::future_error& e) {
      EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
  }
  EXPECT_EQ(ranAfterStop.load(), 0);
}

TEST(ZunThreadPoolTest, FullQueueRefusesTask) {
  ZunThreadPool::Settings settings;
  settings.queueCapacity = 0;
  auto pool = ZunThreadPool::create(settings);
  EXPECT_EQ(errorText([&] { pool->commit([] {}); }), "try enqueue tasks list fail.");
  pool->stop(true);
}

TEST(ZunThreadPoolTest, StopWithWaitFromOwnTaskDoesNotHang) {
  auto pool = ZunThreadPool::create();
  auto done = pool->commit([&pool] { pool->stop(true); });
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  pool->stop(true);
  EXPECT_EQ(pool->state(), ZunThreadPool::kStateStopped);
}

TEST(ZunThreadPoolTest, WorkersGrowToTheLimitAndIdleOnesAboveFourLeave) {
  ZunThreadPool::Settings settings;
  // Long enough that no worker leaves while the others are still being
  // added, even under a sanitizer.
  settings.idleWait = 250ms;
  auto pool = ZunThreadPool::create(settings);
  EXPECT_EQ(pool->addThreads(100), 12);
  EXPECT_EQ(pool->totalThreads(), 16);
  EXPECT_EQ(pool->addThreads(1), 0);

  // Idle workers above the idle limit leave after their wait; four stay.
  ASSERT_TRUE(eventually([&] { return pool->totalThreads() == 4; }));
  std::this_thread::sleep_for(settings.idleWait * 5);
  EXPECT_EQ(pool->totalThreads(), 4);
  EXPECT_EQ(pool->idleThreads(), 4);

  // A commit while no worker is idle starts another one, which runs it.
  // A worker woken for an earlier task may find it taken and be counted idle
  // a moment late, so a commit in that moment can start one worker early:
  // the exact count depends on timing, never past the limit.
  auto gate = std::make_shared<Gate>();
  std::vector<std::future<void>> busy;
  std::atomic<int> blocked{0};
  for (int i = 0; i < 4; ++i) {
    busy.push_back(pool->commit([gate, &blocked] {
      ++blocked;
      gate->opened.wait();
    }));
  }
  ASSERT_TRUE(eventually([&] { return blocked.load() == 4; }));
  std::atomic<bool> fifthRan{false};
  busy.push_back(pool->commit([&fifthRan] { fifthRan = true; }));
  EXPECT_TRUE(eventually([&] { return fifthRan.load(); }));
  EXPECT_GE(pool->totalThreads(), 5);
  EXPECT_LE(pool->totalThreads(), 16);
  gate->open.set_value();
  for (auto& f : busy) EXPECT_EQ(f.wait_for(5s), std::future_status::ready);
  pool->stop(true);
}

TEST(ZunThreadPoolTest, ReleasingThePoolWhileATaskRunsIsSafe) {
  auto gate = std::make_shared<Gate>();
  std::future<void> running;
  {
    auto pool = ZunThreadPool::create();
    running = pool->commit([gate] { gate->opened.wait(); });
  }
  gate->open.set_value();
  EXPECT_EQ(running.wait_for(5s), std::future_status::ready);
}

}  // namespace
