// A reader/writer lock whose shared side scales with the number of reading
// threads.
//
// std::shared_mutex keeps one reader count: every shared lock and unlock
// writes the same cache line, so two threads that only read still slow each
// other down. ScalableSharedMutex gives each thread one of kSlots reader
// counters on cache lines of their own; a reader touches only its slot and
// reads the writer flag. A writer raises the flag, then waits until every
// slot is empty. Writing is therefore dearer than with std::shared_mutex:
// use it for data that is read on every packet and changed rarely.
//
// Meets the Lockable and SharedLockable requirements, so std::unique_lock,
// std::lock_guard and std::shared_lock work with it.
//
// Rules for callers:
// - Not recursive in either mode: a thread that holds the shared side must
//   not take it again (a waiting writer would make it wait for itself).
// - unlock_shared must run on the thread that called lock_shared (the slot
//   is chosen per thread).
// - Writers do not starve: once the flag is up, new readers wait for the
//   writer, which only waits for the readers already inside.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <mutex>
#include <thread>

namespace base {

class ScalableSharedMutex {
 public:
  static constexpr std::size_t kSlots = 16;

  ScalableSharedMutex() = default;
  ScalableSharedMutex(const ScalableSharedMutex&) = delete;
  ScalableSharedMutex& operator=(const ScalableSharedMutex&) = delete;

  void lock_shared() {
    Slot& slot = slots_[threadSlot()];
    for (;;) {
      // Both sides use sequentially consistent operations: either this
      // reader sees the flag, or the writer sees this reader's count.
      slot.readers.fetch_add(1, std::memory_order_seq_cst);
      if (!writing_.load(std::memory_order_seq_cst)) return;
      slot.readers.fetch_sub(1, std::memory_order_release);
      // The writer holds writer_ while the flag is up: sleep until it is
      // done instead of spinning.
      std::lock_guard wait(writer_);
    }
  }

  // False, without waiting, while a writer holds the lock or waits for it.
  [[nodiscard]] bool try_lock_shared() {
    Slot& slot = slots_[threadSlot()];
    slot.readers.fetch_add(1, std::memory_order_seq_cst);
    if (!writing_.load(std::memory_order_seq_cst)) return true;
    slot.readers.fetch_sub(1, std::memory_order_release);
    return false;
  }

  void unlock_shared() { slots_[threadSlot()].readers.fetch_sub(1, std::memory_order_release); }

  void lock() {
    writer_.lock();
    writing_.store(true, std::memory_order_seq_cst);
    for (const Slot& slot : slots_) {
      for (unsigned spins = 0; slot.readers.load(std::memory_order_seq_cst) != 0; ++spins) {
        // Readers hold the lock for a lookup: spin briefly, then let them
        // run if they share this core.
        if (spins >= kSpinsBeforeYield) {
          std::this_thread::yield();
        } else {
          relax();
        }
      }
    }
  }

  // False, without waiting, while another writer or any reader is inside.
  [[nodiscard]] bool try_lock() {
    if (!writer_.try_lock()) return false;
    writing_.store(true, std::memory_order_seq_cst);
    for (const Slot& slot : slots_) {
      if (slot.readers.load(std::memory_order_seq_cst) != 0) {
        unlock();
        return false;
      }
    }
    return true;
  }

  void unlock() {
    writing_.store(false, std::memory_order_release);
    writer_.unlock();
  }

 private:
  static constexpr unsigned kSpinsBeforeYield = 64;

  static void relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
  }

  // 128 bytes: threads created one after the other get neighbouring slots,
  // and the processor fetches cache lines in pairs.
  struct alignas(128) Slot {
    std::atomic<std::size_t> readers{0};
  };

  // Threads take slots round-robin as they first lock any such mutex, so a
  // few busy threads get slots of their own.
  static std::size_t threadSlot() {
    static std::atomic<std::size_t> nextSlot{0};
    thread_local const std::size_t slot = nextSlot.fetch_add(1, std::memory_order_relaxed) % kSlots;
    return slot;
  }

  std::array<Slot, kSlots> slots_{};
  alignas(128) std::atomic<bool> writing_{false};
  std::mutex writer_;
};

}  // namespace base
