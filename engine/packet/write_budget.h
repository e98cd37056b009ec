// How often a producer may write on its own thread instead of handing the
// packet to a writer thread.
//
// A write on the producing thread saves a thread hand-off, which is what a
// lone packet's latency is made of. Under a steady stream it is the wrong
// choice: the producer then also encrypts and writes every packet itself,
// one system call each, and stops working alongside the writer thread,
// which would batch. WriteBudget lets short bursts through and hands the
// rest of a stream to the writer: each direct write spends kCost of credit,
// credit comes back at one unit per nanosecond, and at most kBurst writes'
// worth is kept.
//
// Threads: none of its own; the caller serialises calls (the owners call
// it under the lock that guards their stream).
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>

namespace tunnel {

class WriteBudget {
 public:
  // Credit one direct write spends, in nanoseconds.
  static constexpr std::int64_t kCost = 25'000;
  // Direct writes that may follow each other without a pause.
  static constexpr std::int64_t kBurst = 4;

  // True (and the credit spent) when a direct write at `nowNs` (monotonic
  // nanoseconds) is within the budget.
  [[nodiscard]] bool take(std::int64_t nowNs) {
    if (!started_) {
      started_ = true;
      credit_ = kBurst * kCost;
    } else {
      credit_ = std::min(kBurst * kCost, credit_ + std::max<std::int64_t>(0, nowNs - at_));
    }
    at_ = nowNs;
    if (credit_ < kCost) return false;
    credit_ -= kCost;
    return true;
  }
  [[nodiscard]] bool take() {
    return take(std::chrono::duration_cast<std::chrono::nanoseconds>(
                    std::chrono::steady_clock::now().time_since_epoch())
                    .count());
  }

 private:
  bool started_ = false;
  std::int64_t credit_ = 0;
  std::int64_t at_ = 0;
};

}  // namespace tunnel
