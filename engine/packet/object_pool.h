// A pool of reusable objects shared by pointer.
//
// acquire hands out a std::shared_ptr whose release action gives the object
// back to the pool, so objects can travel between threads and owners
// without anyone tracking where they end: the object returns by itself when
// its last holder lets go. Up to kMaxIdle idle objects are kept; beyond that
// released objects are freed. An empty pool grows: acquire makes a new
// object rather than fail, so it returns nothing only when the pool is
// closed or memory is exhausted.
//
// Ownership: the pool is itself shared. Every object handed out holds a
// pointer to the pool, so the pool lives until its owners and every
// handed-out object have let go. Idle objects do not hold the pool: an
// owner that drops the pool without closing it frees them all.
//
// Threads: every operation may be called from any thread; the idle list is
// a lock-free multi-producer queue and the counters are atomics. The release
// action runs on whichever thread drops the last reference.
//
// Objects are not cleared on the way back: every user resizes or otherwise
// resets what it takes.
#pragma once

#include <concurrentqueue/concurrentqueue.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <thread>

namespace ZunObjectPool {

// Result codes of ObjectPool::acquire.
inline constexpr int kAcquireOk = 0;        // an object was taken or made
inline constexpr int kAcquireClosed = 2;    // the pool is closed
inline constexpr int kAcquireRetry = 3;     // internal: the idle list was empty
inline constexpr int kAcquireNoMemory = 4;  // a new object could not be made

// Most idle objects kept.
inline constexpr std::uint32_t kMaxIdle = 30;
// Objects made when the pool is created.
inline constexpr std::uint32_t kPrefillCount = 30;
// Initial capacity of the idle list.
inline constexpr std::size_t kIdleQueueCapacity = 4096;

template <class T>
class ObjectPool : public std::enable_shared_from_this<ObjectPool<T>> {
  struct PrivateTag {};

 public:
  using Pointer = std::shared_ptr<T>;
  // Makes one object of the given size. Returns null or throws
  // std::bad_alloc when it cannot. The default makes T(size).
  using Factory = std::function<std::unique_ptr<T>(std::uint32_t)>;

  // Makes a pool of objects of `objectSize` and pre-fills it with
  // kPrefillCount objects. Throws std::runtime_error "new object fail." when
  // an object cannot be made and "try enqueue object list fail." when one
  // cannot be put in the idle list. `idleCapacity` is the idle list's
  // initial capacity; the idle list never allocates beyond it.
  [[nodiscard]] static std::shared_ptr<ObjectPool> create(std::uint32_t objectSize, Factory factory = {},
                                                          std::size_t idleCapacity = kIdleQueueCapacity) {
    auto pool = std::make_shared<ObjectPool>(PrivateTag{}, objectSize, std::move(factory), idleCapacity);
    pool->prefill();
    return pool;
  }

  ObjectPool(PrivateTag, std::uint32_t objectSize, Factory factory, std::size_t idleCapacity)
      : idle_(idleCapacity), objectSize_(objectSize), factory_(std::move(factory)) {}

  ObjectPool(const ObjectPool&) = delete;
  ObjectPool& operator=(const ObjectPool&) = delete;

  ~ObjectPool() { drainIdle(); }

  // Takes an idle object, or makes a new one when none is idle. `result` is
  // kAcquireOk with an object, or kAcquireClosed / kAcquireNoMemory with
  // none.
  [[nodiscard]] Pointer acquire(int& result) {
    if (closed_.load()) {
      result = kAcquireClosed;
      return nullptr;
    }
    T* raw = nullptr;
    result = kAcquireRetry;
    for (int attempt = 0; attempt < kDequeueTries; ++attempt) {
      if (idle_.try_dequeue(raw)) {
        result = kAcquireOk;
        break;
      }
    }
    if (result != kAcquireOk) {
      std::unique_ptr<T> made = make();
      if (!made) {
        result = kAcquireNoMemory;
        return nullptr;
      }
      liveCount_.fetch_add(1);
      raw = made.release();
    }
    try {
      result = kAcquireOk;
      return Pointer(raw, Recycler{this->shared_from_this()});
    } catch (const std::bad_alloc&) {
      // The shared pointer has already handed raw back through the release
      // action.
      result = kAcquireNoMemory;
      return nullptr;
    }
  }

  [[nodiscard]] Pointer acquire() {
    int result = kAcquireOk;
    return acquire(result);
  }

  // Closes the pool: no object is taken or kept from now on. Idle objects
  // are freed at once; objects in use are freed when released.
  void close() {
    closed_.store(true);
    drainIdle();
  }

  [[nodiscard]] bool closed() const { return closed_.load(); }
  // Objects made by this pool and not freed yet (idle and in use).
  [[nodiscard]] int liveCount() const { return liveCount_.load(); }
  // Idle objects (approximate while other threads use the pool).
  [[nodiscard]] std::size_t idleCount() const { return idle_.size_approx(); }
  [[nodiscard]] std::uint32_t objectSize() const { return objectSize_; }

 private:
  static constexpr int kEnqueueTries = 16;
  static constexpr int kEnqueueYieldFrom = 12;
  static constexpr int kDequeueTries = 11;

  struct Recycler {
    std::shared_ptr<ObjectPool> pool;
    void operator()(T* raw) const noexcept { pool->recycle(raw); }
  };

  void prefill() {
    for (std::uint32_t i = 0; i < kPrefillCount; ++i) {
      std::unique_ptr<T> made = make();
      if (!made) throw std::runtime_error("new object fail.");
      liveCount_.fetch_add(1);
      T* raw = made.release();
      if (!enqueueIdle(raw)) {
        destroy(raw);
        throw std::runtime_error("try enqueue object list fail.");
      }
    }
  }

  std::unique_ptr<T> make() noexcept {
    try {
      if (factory_) return factory_(objectSize_);
      return std::make_unique<T>(objectSize_);
    } catch (const std::exception&) {
      return nullptr;
    }
  }

  bool enqueueIdle(T* raw) noexcept {
    for (int attempt = 1; attempt <= kEnqueueTries; ++attempt) {
      if (idle_.try_enqueue(raw)) return true;
      if (attempt >= kEnqueueYieldFrom) std::this_thread::yield();
    }
    return false;
  }

  void destroy(T* raw) noexcept {
    delete raw;
    liveCount_.fetch_sub(1);
  }

  void recycle(T* raw) noexcept {
    if (closed_.load() || idle_.size_approx() >= kMaxIdle || !enqueueIdle(raw)) {
      destroy(raw);
      return;
    }
    // A close that drained the list between the check above and the
    // enqueue would otherwise leave this object idle in a closed pool.
    if (closed_.load()) drainIdle();
  }

  void drainIdle() noexcept {
    T* raw = nullptr;
    while (idle_.try_dequeue(raw)) destroy(raw);
  }

  moodycamel::ConcurrentQueue<T*> idle_;
  std::atomic<int> liveCount_{0};
  std::atomic<bool> closed_{false};
  const std::uint32_t objectSize_;
  const Factory factory_;
};

}  // namespace ZunObjectPool
