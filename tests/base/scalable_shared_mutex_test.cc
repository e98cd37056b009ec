#include "base/scalable_shared_mutex.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Waits (bounded) until `flag` is set.
bool waitFor(const std::atomic<bool>& flag, std::chrono::milliseconds limit = 5s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!flag.load()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Readers on more threads than there are slots check an invariant that
// writers break only while they hold the lock; readers must never see it
// broken, and no write may be lost.
TEST(ScalableSharedMutexTest, WritersExcludeReadersAndEachOther) {
  base::ScalableSharedMutex mutex;
  long first = 0;
  long second = 0;
  std::atomic<bool> broken{false};
  constexpr int kReaders = static_cast<int>(base::ScalableSharedMutex::kSlots) + 4;
  constexpr int kWriters = 2;
  constexpr int kWritesEach = 2000;

  std::atomic<int> writersDone{0};
  std::vector<std::thread> threads;
  for (int r = 0; r < kReaders; ++r) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200000 && writersDone.load() < kWriters; ++i) {
        std::shared_lock lock(mutex);
        if (first != second) broken = true;
      }
    });
  }
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([&] {
      for (int i = 0; i < kWritesEach; ++i) {
        std::unique_lock lock(mutex);
        ++first;
        std::this_thread::yield();  // widen the window a reader could see
        ++second;
      }
      writersDone.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(broken.load());
  EXPECT_EQ(first, kWriters * kWritesEach);
  EXPECT_EQ(second, first);
}

// The shared side is shared: a second reader gets in while the first holds
// it. A writer waits for the reader inside, and a reader that comes while
// the writer waits or writes gets in only after it.
TEST(ScalableSharedMutexTest, ReadersShareAndWritersWaitForThem) {
  base::ScalableSharedMutex mutex;
  std::atomic<bool> firstIn{false}, secondIn{false}, releaseFirst{false};
  std::atomic<bool> writerIn{false}, lateReaderIn{false};

  std::thread first([&] {
    std::shared_lock lock(mutex);
    firstIn = true;
    ASSERT_TRUE(waitFor(releaseFirst));
  });
  ASSERT_TRUE(waitFor(firstIn));
  std::thread second([&] {
    std::shared_lock lock(mutex);
    secondIn = true;
  });
  ASSERT_TRUE(waitFor(secondIn)) << "a second reader was kept out";
  second.join();

  EXPECT_FALSE(mutex.try_lock()) << "a writer got in beside a reader";
  std::thread writer([&] {
    std::unique_lock lock(mutex);
    writerIn = true;
    std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(lateReaderIn.load()) << "a reader got in while the writer held the lock";
  });
  // Once the writer waits, new readers are turned away.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  bool turnedAway = false;
  while (!turnedAway && std::chrono::steady_clock::now() < deadline) {
    turnedAway = !mutex.try_lock_shared();
    if (!turnedAway) {
      mutex.unlock_shared();
      std::this_thread::sleep_for(1ms);
    }
  }
  EXPECT_TRUE(turnedAway) << "the writer never started waiting";
  EXPECT_FALSE(writerIn.load()) << "the writer did not wait for the reader inside";

  std::thread lateReader([&] {
    std::shared_lock lock(mutex);
    lateReaderIn = true;
    EXPECT_TRUE(writerIn.load()) << "a new reader overtook the waiting writer";
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(lateReaderIn.load());
  releaseFirst = true;
  first.join();
  writer.join();
  lateReader.join();
  EXPECT_TRUE(writerIn.load());
  EXPECT_TRUE(lateReaderIn.load());
}

}  // namespace
