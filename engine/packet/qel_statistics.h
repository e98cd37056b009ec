// Byte counters of one acceleration session's node tunnel.
//
// sentBytes counts framed bytes queued for the node (packet length plus its
// two-byte length prefix), receivedBytes counts bytes as read from the data
// connection. Any thread may add or read; every access is one atomic 64-bit
// operation, so a reader may see the sent total of one moment and the
// received total of a slightly later one.
#pragma once

#include <atomic>
#include <cstdint>

class qel_statistics {
 public:
  virtual ~qel_statistics() = default;

  virtual void addReceived(std::uint64_t count) { received_.fetch_add(count, std::memory_order_relaxed); }
  virtual void addSent(std::uint64_t count) { sent_.fetch_add(count, std::memory_order_relaxed); }

  // Clears received, then sent.
  void resetCounters() {
    received_.exchange(0);
    sent_.exchange(0);
  }

  [[nodiscard]] std::uint64_t receivedBytes() const { return received_.load(std::memory_order_relaxed); }
  [[nodiscard]] std::uint64_t sentBytes() const { return sent_.load(std::memory_order_relaxed); }

 private:
  std::atomic<std::uint64_t> received_{0};
  std::atomic<std::uint64_t> sent_{0};
};
