// The capture tunnel: diverts the local address's IPv4 traffic into the
// program and puts packets back on the wire.
//
// start() opens the WinDivertLayer with the filter text and starts the
// capture thread, which receives one packet per call (up to 65536 bytes),
// puts it in a packet from the pool and hands that to the outbound handler
// (packets leaving the machine) or the inbound handler (packets arriving).
// The handlers run on the capture thread. A handler may keep the packet (it
// holds a reference); a packet nobody kept is used again for the next one.
// When the handler returns and nobody kept the packet, or it was marked
// handedOff, the layer is told that the diverted original will not come
// back (discardLast), so the kernel drops it at once. send() re-injects a packet; a packet marked
// needsInterface (it came from the node) is injected with the interface
// learned from the first captured packet whose IPv4 source is the local
// address (interface 0 while none was seen).
//
// States: 0 stopped, 1 running, 2 stopping. A failed start ends stopped with
// the reason in lastError(). stop() ends a pending receive through the
// layer's cancel, so it never waits for a packet to arrive; stopping an
// already stopped capturer does nothing.
//
// Threads: configure (set*), start, stop and lastError from one controlling
// thread. send may be called from any thread at any time. The capture
// thread is the only reader of the layer. A handler may call stop() from the
// capture thread; the thread then ends after the handler returns.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>

#include "engine/packet/ip_tunnel.h"
#include "engine/packet/packet_pool.h"
#include "engine/packet/win_divert_layer.h"

class packet_capturer : public tunnel::ip_tunnel {
 public:
  static constexpr int kStopped = 0;
  static constexpr int kRunning = 1;
  static constexpr int kStopping = 2;
  // Capacity of a receive buffer.
  static constexpr std::uint32_t kPacketSize = 0x10000;

  struct Interface {
    std::uint32_t ifIdx = 0;
    std::uint32_t subIfIdx = 0;
  };

  // `layer` is the process's diversion layer (shared with the engine
  // context); the capturer opens it on start and closes it on stop.
  // `packetFactory` makes the pool's packets (default: empty ip_packets
  // with room for a full-size frame; each capture sizes its packet).
  explicit packet_capturer(std::shared_ptr<WinDivertLayer> layer, tunnel::PacketPool::Factory packetFactory = {});
  ~packet_capturer() override;

  packet_capturer(const packet_capturer&) = delete;
  packet_capturer& operator=(const packet_capturer&) = delete;

  // Stops a running capture first, then makes the packet pool, opens the
  // layer and starts the capture thread. False (lastError set) when the pool
  // or the layer could not be made or opened.
  [[nodiscard]] bool start() override;
  void stop() override;
  // Injects the packet's bytes with its address record (with the learned
  // interface when needsInterface is set); with bypassFlow set through the
  // layer's sendAndBypassFlow. False when not running or when
  // the layer refused it. From the capture thread (the handlers) the packet
  // is queued behind the others it put back and leaves in that order; the
  // kernel's refusal is then only counted by the device, and stop() returns
  // after every queued packet left.
  bool send(const tunnel::PacketPtr& packet) override;
  // The local address (network order).
  [[nodiscard]] std::uint32_t address() override;
  // Text of the last start failure; empty when none failed.
  [[nodiscard]] virtual std::string lastError();

  // Set before start.
  void setLocalAddress(std::uint32_t address) { localAddress_ = address; }
  void setFilterText(std::string text) { filterText_ = std::move(text); }
  // Kept as given, so that an out-of-range value is refused by open.
  void setPriority(int priority) { priority_ = priority; }
  void setFlags(std::uint64_t flags) { flags_ = flags; }

  [[nodiscard]] int state() const { return state_.load(); }
  // The interface packets marked needsInterface are injected with.
  [[nodiscard]] Interface learnedInterface() const;

 private:
  void captureLoop();
  void learnInterface(tunnel::ip_packet& packet);

  std::shared_ptr<WinDivertLayer> layer_;
  tunnel::PacketPool::Factory packetFactory_;
  std::atomic<int> state_{kStopped};
  std::shared_ptr<std::thread> captureThread_;
  std::uint32_t localAddress_ = 0;
  std::string filterText_;
  std::int32_t priority_ = 0;
  std::uint64_t flags_ = 0;
  // Written only by the capture thread, read by senders without a lock.
  std::atomic<std::uint32_t> learnedIfIdx_{0};
  std::atomic<std::uint32_t> learnedSubIfIdx_{0};
  std::atomic<bool> interfaceLearned_{false};
  std::string lastError_;
  const std::uint32_t packetSize_ = kPacketSize;
  std::shared_ptr<tunnel::PacketPool> packetPool_;
};
