/*
 * Checks ObjectPool and its packet specialisation. A pool made by create() starts with thirty
 * objects and hands out shared_ptr objects. Dropped objects go back to an idle list, and close()
 * empties that list and refuses further acquires. Tracked counts live instances, and the fixture's
 * TearDown checks after every test that none are left. The tests cover the idle bound, reuse,
 * closing, the lifetime link between pool and objects, creation errors, memory exhaustion and
 * concurrent return.
 */
#include "engine/packet/object_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "engine/packet/packet_pool.h"

namespace {

using tunnel::PacketPool;
using ZunObjectPool::kAcquireClosed;
using ZunObjectPool::kAcquireNoMemory;
using ZunObjectPool::kAcquireOk;

// Counts live instances so leaks and double frees show.
struct Tracked {
  // The argument passed to create() reaches here as n, so tests can see which size reached the
  // object.
  explicit Tracked(std::uint32_t n) : size(n) { alive.fetch_add(1); }
  ~Tracked() { alive.fetch_sub(1); }
  std::uint32_t size;
  static std::atomic<int> alive;
};
std::atomic<int> Tracked::alive{0};

using TrackedPool = ZunObjectPool::ObjectPool<Tracked>;

class ObjectPoolTest : public ::testing::Test {
 protected:
  // A non-zero count means an object was never destroyed, or was destroyed twice.
  void TearDown() override { EXPECT_EQ(Tracked::alive.load(), 0) << "objects leaked or freed twice"; }
};

TEST_F(ObjectPoolTest, PrefilledPoolGrowsOnDemandAndKeepsThirtyIdle) {
  auto pool = PacketPool::create(65536);
  EXPECT_EQ(pool->liveCount(), 30);
  EXPECT_EQ(pool->idleCount(), 30u);

  std::vector<tunnel::PacketPtr> taken;
  for (int i = 0; i < 31; ++i) {
    int result = -1;
    taken.push_back(pool->acquire(result));
    ASSERT_EQ(result, kAcquireOk);
    ASSERT_NE(taken.back(), nullptr);
    EXPECT_EQ(taken.back()->size(), 65536u);
    EXPECT_EQ(pool->liveCount(), i < 30 ? 30 : 31);  // the 31st is made on the spot
  }
  // Dropping all 31 objects fills the idle list back to thirty and destroys the extra one.
  taken.clear();
  EXPECT_EQ(pool->idleCount(), 30u);
  EXPECT_EQ(pool->liveCount(), 30);  // one freed

  auto empty = PacketPool::create(0)->acquire();
  ASSERT_NE(empty, nullptr);
  EXPECT_EQ(empty->size(), 0u);
}

TEST_F(ObjectPoolTest, ReleasedObjectsAreReusedNotReallocated) {
  // Each object is created with the value 8.
  auto pool = TrackedPool::create(8);
  std::set<Tracked*> seen;
  for (int i = 0; i < 1000; ++i) {
    auto a = pool->acquire();
    auto b = pool->acquire();
    seen.insert(a.get());
    seen.insert(b.get());
  }
  // Objects are only reused, so at most thirty distinct addresses can appear.
  EXPECT_LE(seen.size(), 30u);
  EXPECT_EQ(pool->liveCount(), 30);
  EXPECT_EQ(Tracked::alive.load(), 30);
}

TEST_F(ObjectPoolTest, ClosedPoolRefusesAndFreesWhatComesBack) {
  auto pool = TrackedPool::create(8);
  auto held = pool->acquire();
  // Closing destroys the idle objects at once, while the one still held stays alive.
  pool->close();
  EXPECT_EQ(pool->idleCount(), 0u);
  EXPECT_EQ(pool->liveCount(), 1);

  int result = -1;
  EXPECT_EQ(pool->acquire(result), nullptr);
  EXPECT_EQ(result, kAcquireClosed);

  // Once the pool is closed, a returned object is destroyed instead of being queued.
  held.reset();
  EXPECT_EQ(pool->liveCount(), 0);
  EXPECT_EQ(Tracked::alive.load(), 0);
}

TEST_F(ObjectPoolTest, ObjectKeepsPoolAliveAndDroppedPoolFreesIdleObjects) {
  std::weak_ptr<TrackedPool> weak;
  std::shared_ptr<Tracked> held;
  {
    auto pool = TrackedPool::create(8);
    weak = pool;
    held = pool->acquire();
  }
  ASSERT_FALSE(weak.expired());  // the object in use holds its pool
  EXPECT_EQ(held->size, 8u);
  held.reset();
  // Idle objects must not hold the pool: an owner that never closed it
  // still gets everything freed.
  EXPECT_TRUE(weak.expired());
}

TEST_F(ObjectPoolTest, CreationErrorsCarryTheirTextsAndLeakNothing) {
  int made = 0;
  // The fifth object made during prefill fails, so create throws partway through. TearDown then
  // checks that the four made earlier were freed.
  auto failFifth = [&made](std::uint32_t n) -> std::unique_ptr<Tracked> {
    if (++made == 5) return nullptr;
    return std::make_unique<Tracked>(n);
  };
  try {
    (void)TrackedPool::create(8, failFifth);
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "new object fail.");
  }
  auto throwing = [](std::uint32_t) -> std::unique_ptr<Tracked> { throw std::bad_alloc(); };
  // A factory that throws is reported as the same runtime_error type.
  EXPECT_THROW((void)TrackedPool::create(8, throwing), std::runtime_error);

  // An idle capacity of zero means the prefilled objects cannot be queued.
  try {
    (void)TrackedPool::create(8, {}, /*idleCapacity=*/0);  // the idle list takes nothing
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "try enqueue object list fail.");
  }
}

TEST_F(ObjectPoolTest, ExhaustedMemoryReportsFourAndRecovers) {
  bool memoryLeft = true;
  auto pool = TrackedPool::create(8, [&memoryLeft](std::uint32_t n) -> std::unique_ptr<Tracked> {
    if (!memoryLeft) throw std::bad_alloc();
    return std::make_unique<Tracked>(n);
  });
  // Prefill has already made thirty objects, so only the 31st acquire needs the failing factory.
  memoryLeft = false;
  std::vector<std::shared_ptr<Tracked>> held;
  for (int i = 0; i < 30; ++i) held.push_back(pool->acquire());
  int result = -1;
  EXPECT_EQ(pool->acquire(result), nullptr);
  EXPECT_EQ(result, kAcquireNoMemory);

  // Returning one object lets the next acquire reuse it without the factory.
  held.pop_back();
  EXPECT_NE(pool->acquire(result), nullptr);
  EXPECT_EQ(result, kAcquireOk);
}

// Objects are taken on some threads and dropped on others while the pool is
// closed part-way through: nothing may be lost, kept twice or leaked.
TEST_F(ObjectPoolTest, ReturnFromManyThreadsWhileClosing) {
  auto pool = TrackedPool::create(8);
  constexpr int kThreads = 6;
  constexpr int kRounds = 3000;
  std::atomic<int> ready{0};
  std::atomic<bool> closeNow{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::vector<std::shared_ptr<Tracked>> mine;
      for (int i = 0; i < kRounds; ++i) {
        if (auto p = pool->acquire()) mine.push_back(std::move(p));
        // Thread t keeps at most t % 3 + 1 objects and drops the oldest, so returns keep happening
        // throughout.
        if (mine.size() > static_cast<std::size_t>(t % 3 + 1)) mine.erase(mine.begin());
        // The last thread to reach the halfway round signals the main thread to close the pool.
        if (i == kRounds / 2 && ready.fetch_add(1) + 1 == kThreads) closeNow = true;
      }
      // Hand the rest to another thread to drop.
      std::thread([held = std::move(mine)]() mutable { held.clear(); }).join();
    });
  }
  while (!closeNow.load()) std::this_thread::yield();
  // The idle list may exceed thirty by up to one object per thread.
  EXPECT_LE(pool->idleCount(), 30u + kThreads);
  pool->close();
  for (auto& th : threads) th.join();
  // Everything returned after close was freed, so nothing is idle or alive.
  EXPECT_EQ(pool->idleCount(), 0u);
  EXPECT_EQ(pool->liveCount(), 0);
  EXPECT_EQ(Tracked::alive.load(), 0);
}

TEST_F(ObjectPoolTest, ManyThreadsWithoutCloseKeepCountsConsistent) {
  auto pool = TrackedPool::create(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 3000; ++i) {
        auto a = pool->acquire();
        auto b = pool->acquire();
        ASSERT_NE(a, nullptr);
        // Two objects held at once must be distinct.
        ASSERT_NE(a, b);
      }
    });
  }
  for (auto& th : threads) th.join();
  // With every object returned, each live object is idle.
  EXPECT_EQ(static_cast<std::size_t>(pool->liveCount()), pool->idleCount());
  EXPECT_LE(pool->liveCount(), 30 + 6);  // the idle bound is checked before queueing
  EXPECT_EQ(Tracked::alive.load(), pool->liveCount());
}

}  // namespace
