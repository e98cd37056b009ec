#include "engine/packet/packet_capturer.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "platform/divert/packet_helpers.h"

namespace {

constexpr auto kRetryPause = std::chrono::milliseconds(1);
// Room a new packet starts with: a full frame plus what the node client
// puts in front (frame length and session header), so that a packet rarely
// grows. Larger ones grow on their own.
constexpr std::uint32_t kPacketStartRoom = 2048;

// Packets start empty: every capture resizes its packet to the length it
// received anyway, and a packet made at the full receive size would clear
// 64 KiB each time the pool has to make one (which it does whenever more
// packets are in flight than it keeps idle).
std::unique_ptr<tunnel::ip_packet> makeEmptyPacket(std::uint32_t) {
  // Growing and shrinking again leaves the room allocated.
  auto packet = std::make_unique<tunnel::ip_packet>(kPacketStartRoom);
  packet->resize(0, false);
  return packet;
}

}  // namespace

packet_capturer::packet_capturer(std::shared_ptr<WinDivertLayer> layer, tunnel::PacketPool::Factory packetFactory)
    : layer_(std::move(layer)), packetFactory_(packetFactory ? std::move(packetFactory) : makeEmptyPacket) {}

packet_capturer::~packet_capturer() { stop(); }

bool packet_capturer::start() {
  stop();
  state_.store(kRunning);
  lastError_.clear();
  interfaceLearned_.store(false);
  learnedIfIdx_.store(0);
  learnedSubIfIdx_.store(0);

  try {
    packetPool_ = tunnel::PacketPool::create(packetSize_, packetFactory_);
  } catch (const std::exception&) {
    lastError_ = "InitPacketPool Fail";
    stop();
    return false;
  }

  const int result = layer_->open(filterText_, divert::kLayerNetwork, priority_, flags_);
  if (result != divert::kResultOk) {
    char text[128];
    std::snprintf(text, sizeof text, "加载过滤驱动失败,返回码[%d] 错误代码:%d", result, layer_->lastError());
    lastError_ = text;
    stop();
    return false;
  }

  captureThread_ = std::make_shared<std::thread>([this] { captureLoop(); });
  return true;
}

void packet_capturer::stop() {
  int expected = kRunning;
  if (!state_.compare_exchange_strong(expected, kStopping)) return;
  // The receive waits without a time-out: cancelling it lets the capture
  // thread see the new state at once.
  layer_->cancel();
  if (captureThread_) {
    if (captureThread_->get_id() == std::this_thread::get_id()) {
      // Called from a handler: the loop ends once the handler returns.
      captureThread_->detach();
    } else {
      captureThread_->join();
    }
    captureThread_.reset();
  }
  layer_->close();
  if (packetPool_) {
    packetPool_->close();
    packetPool_.reset();
  }
  state_.store(kStopped);
}

bool packet_capturer::send(const tunnel::PacketPtr& packet) {
  if (!packet || state_.load() != kRunning) return false;
  if (packet->needsInterface) {
    packet->addressRecord.IfIdx = learnedIfIdx_.load(std::memory_order_relaxed);
    packet->addressRecord.SubIfIdx = learnedSubIfIdx_.load(std::memory_order_relaxed);
  }
  std::size_t written = 0;
  const int result = packet->bypassFlow
                         ? layer_->sendAndBypassFlow(packet->data(), packet->size(), packet->addressRecord, &written)
                         : layer_->send(packet->data(), packet->size(), packet->addressRecord, &written);
  return result == divert::kResultOk;
}

std::uint32_t packet_capturer::address() { return localAddress_; }

std::string packet_capturer::lastError() { return lastError_; }

packet_capturer::Interface packet_capturer::learnedInterface() const {
  return {learnedIfIdx_.load(std::memory_order_relaxed), learnedSubIfIdx_.load(std::memory_order_relaxed)};
}

void packet_capturer::captureLoop() {
  // The pool and layer stay alive for the loop even when a handler stops
  // the capturer (the thread is then detached).
  const std::shared_ptr<tunnel::PacketPool> pool = packetPool_;
  const std::shared_ptr<WinDivertLayer> layer = layer_;
  // Packets are read here and copied into a pooled packet at their own
  // length: growing a pooled packet to the full receive size first would
  // clear 64 KiB for every packet.
  std::vector<std::uint8_t> buffer(packetSize_);
  // The last packet, when no handler kept a reference to it: used for the
  // next one instead of a round trip through the pool.
  tunnel::PacketPtr spare;
  while (state_.load() == kRunning) {
    // Taken before the receive, so a received packet always has a home.
    tunnel::PacketPtr packet = std::move(spare);
    if (!packet) {
      int acquired = ZunObjectPool::kAcquireOk;
      packet = pool->acquire(acquired);
    }
    if (!packet) {
      std::this_thread::sleep_for(kRetryPause);
      continue;
    }

    divert::Address address{};
    std::size_t length = 0;
    if (layer->recv(buffer.data(), buffer.size(), &address, &length) != divert::kResultOk) {
      spare = std::move(packet);
      std::this_thread::sleep_for(kRetryPause);
      continue;
    }
    if (length == 0) {
      spare = std::move(packet);
      continue;
    }
    packet->resize(static_cast<std::uint32_t>(length), false);
    std::memcpy(packet->data(), buffer.data(), length);
    packet->seekStart();
    packet->addressRecord = address;
    packet->needsInterface = false;
    packet->bypassFlow = false;
    packet->handedOff.store(false, std::memory_order_relaxed);

    if (!interfaceLearned_.load(std::memory_order_relaxed)) learnInterface(*packet);

    if (packet->addressRecord.Direction == divert::kDirectionInbound) {
      deliverInbound(packet);
    } else {
      deliverOutbound(packet);
    }
    // Nobody kept the packet (or it went elsewhere): the diverted original
    // cannot come back unchanged any more, so the device drops it now
    // rather than at its bound. One the handler sent back is gone already.
    const bool alone = packet.use_count() == 1;
    if (alone || packet->handedOff.load(std::memory_order_relaxed)) layer->discardLast();
    // Only this loop holds it: nobody can take a new reference any more.
    if (alone) spare = std::move(packet);
  }
}

void packet_capturer::learnInterface(tunnel::ip_packet& packet) {
  divert::ParsedPacket parsed;
  (void)divert::parsePacket(packet.data(), packet.size(), parsed);
  if (parsed.ipHeader == nullptr || parsed.ipHeader->srcAddr != localAddress_) return;
  learnedIfIdx_.store(packet.addressRecord.IfIdx, std::memory_order_relaxed);
  learnedSubIfIdx_.store(packet.addressRecord.SubIfIdx, std::memory_order_relaxed);
  interfaceLearned_.store(true, std::memory_order_relaxed);
}
