// Per-thread caches that keep the allocator off the codec's hot paths.
//
// A DNS message is decoded or built per captured datagram, and each one
// used to cost dozens of heap allocations (pack, lists, one record data
// object per record, their shared-pointer control blocks). The caches below
// keep released memory on the releasing thread for the next message.
//
// Cross-thread use: every cached item is ordinary heap memory (operator new),
// so an item taken on one thread and released on another simply joins the
// releasing thread's cache, or goes back to the system when that cache is
// full. When a thread ends, its caches free what they hold; anything
// released on that thread afterwards (by later thread_local or static
// destructors) is freed at once.
//
// Everything here is internal to the DNS codec.
#pragma once

#include <cstddef>
#include <memory>
#include <new>

namespace ZunDNS::cache {

// Up to Capacity released items of type Item per thread; Dispose frees one.
// take() and give() may be called from any thread and touch only that
// thread's cache.
template <typename Item, std::size_t Capacity, void (*Dispose)(Item*)>
class ThreadCache {
 public:
  // A cached item, or null when this thread has none.
  [[nodiscard]] static Item* take() noexcept {
    State& s = state();
    return s.count != 0 ? s.items[--s.count] : nullptr;
  }

  // Keeps item for reuse on this thread, or disposes of it when the cache is
  // full or the thread is ending.
  static void give(Item* item) noexcept {
    State& s = state();
    if (s.closed || s.count == Capacity) {
      Dispose(item);
      return;
    }
    if (!s.closerArmed) {
      s.closerArmed = true;
      armCloser();
    }
    s.items[s.count++] = item;
  }

 private:
  // Trivially destructible, so it stays usable after the closer ran.
  struct State {
    Item* items[Capacity];
    std::size_t count;
    bool closerArmed;
    bool closed;
  };

  struct Closer {
    Closer() = default;
    Closer(const Closer&) = delete;
    Closer& operator=(const Closer&) = delete;
    ~Closer() {
      State& s = state();
      s.closed = true;
      while (s.count != 0) Dispose(s.items[--s.count]);
    }
  };

  static State& state() noexcept {
    thread_local State s{};
    return s;
  }

  // Constructed on this thread's first give(): its destructor runs at thread
  // exit.
  static void armCloser() noexcept {
    thread_local Closer closer;
    (void)&closer;
  }
};

// Fixed-size blocks of Size bytes (default new alignment), cached per
// thread: at most 64 per size class, so a thread keeps at most about 72 KiB
// over all classes up to 256 bytes.
template <std::size_t Size>
class BlockPool {
 public:
  [[nodiscard]] static void* allocate() {
    if (void* block = Cache::take()) return block;
    return ::operator new(Size);
  }
  static void release(void* block) noexcept { Cache::give(static_cast<Block*>(block)); }

 private:
  struct Block {};
  static void dispose(Block* block) { ::operator delete(block); }
  using Cache = ThreadCache<Block, 64, &BlockPool::dispose>;
};

// Allocator for single objects of up to kMaxPooled bytes (what
// std::allocate_shared and shared_ptr control blocks ask for), served from
// BlockPool size classes of kGrain bytes; anything else goes to operator
// new. Stateless: memory from any instance may be released through any
// other, on any thread.
template <typename T>
class PoolAllocator {
 public:
  using value_type = T;

  PoolAllocator() noexcept = default;
  // Implicit, as rebinding allocators requires.
  template <typename U>
  PoolAllocator(const PoolAllocator<U>& /*other*/) noexcept {}

  [[nodiscard]] T* allocate(std::size_t n) {
    if constexpr (kPooled) {
      if (n == 1) return static_cast<T*>(BlockPool<kClassSize>::allocate());
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }

  void deallocate(T* object, std::size_t n) noexcept {
    if constexpr (kPooled) {
      if (n == 1) {
        BlockPool<kClassSize>::release(object);
        return;
      }
    }
    ::operator delete(object);
  }

  template <typename U>
  bool operator==(const PoolAllocator<U>& /*other*/) const noexcept {
    return true;
  }

 private:
  static constexpr std::size_t kGrain = 32;
  static constexpr std::size_t kMaxPooled = 256;
  static constexpr bool kPooled =
      sizeof(T) <= kMaxPooled && alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__;
  static constexpr std::size_t kClassSize = (sizeof(T) + kGrain - 1) / kGrain * kGrain;
};

// shared_ptr<T> to objects that are reused rather than freed: when the last
// owner lets go, Reset(object) empties it (on the releasing thread) and
// answers whether it is small enough to keep; kept objects wait in that
// thread's cache for the next make(). T must be default-constructible.
template <typename T, std::size_t Capacity, bool (*Reset)(T&)>
class Recycler {
 public:
  [[nodiscard]] static std::shared_ptr<T> make() {
    T* object = Cache::take();
    if (object == nullptr) object = new T();
    // On failure the constructor hands object to the deleter.
    return std::shared_ptr<T>(object, Deleter{}, PoolAllocator<T>{});
  }

 private:
  static void dispose(T* object) { delete object; }
  using Cache = ThreadCache<T, Capacity, &Recycler::dispose>;

  struct Deleter {
    void operator()(T* object) const noexcept {
      if (Reset(*object)) {
        Cache::give(object);
      } else {
        delete object;
      }
    }
  };
};

}  // namespace ZunDNS::cache
