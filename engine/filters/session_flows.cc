/*
 * Keeps a bounded set of flows taken from socket table readings and decides every local-side
 * packet of those flows local until the flow ends. addSnapshot, beginWatch and settle fill the set
 * and open and close a watch window. During that window, filterPacket records the flows it sees
 * begin in begun_ and adds untracked mid-connection TCP flows at once. filterPacket tries a shared
 * lock first and takes the exclusive lock only for packets that may change the sets. Every change
 * republishes active_, which lets filterPacket skip the lock while nothing is tracked or watched.
 */
#include "engine/filters/session_flows.h"

#include <mutex>

namespace filter {
namespace {

using divert::TcpHeader;

constexpr std::uint8_t kTcp = 6;
constexpr std::uint8_t kUdp = 17;

}  // namespace

std::size_t filter_session_flows::KeyHash::operator()(const FlowKey& k) const noexcept {
  // Packs the addresses, ports and protocol into one 64-bit word by shifts and XOR, multiplies by
  // a fixed odd constant and folds the high bits down. Equal keys always hash equal, since
  // operator== compares the same five fields.
  std::uint64_t h = (std::uint64_t{k.localAddress} << 32) ^ k.remoteAddress;
  h ^= (std::uint64_t{k.localPort} << 24) ^ (std::uint64_t{k.remotePort} << 8) ^ k.protocol;
  h *= 0x9E3779B97F4A7C15ull;
  return static_cast<std::size_t>(h ^ (h >> 29));
}

filter_session_flows::filter_session_flows(std::size_t maxFlows) : maxFlows_(maxFlows) {}

bool filter_session_flows::flowOf(const platform::SocketFlowRow& row, FlowKey& key) {
  if (row.remoteAddress == 0 || row.remotePort == 0 || row.localAddress == 0 || row.localPort == 0) return false;
  // TCP rows qualify in any state but LISTEN; UDP rows qualify only in the established state.
  if (row.tcp ? row.state == platform::kSocketStateListen : row.state != platform::kSocketStateEstablished) {
    return false;
  }
  key = {row.localAddress, row.localPort, row.remoteAddress, row.remotePort, row.tcp ? kTcp : kUdp};
  return true;
}

bool filter_session_flows::addLocked(const FlowKey& key) {
  if (flows_.size() >= maxFlows_) return false;
  // Returns false both when the set is full and when the key is already present, so callers count
  // only new flows.
  return flows_.try_emplace(key).second;
}

void filter_session_flows::publishActiveLocked() {
  // This release store pairs with the acquire load in filterPacket, and it runs after every change
  // made under the exclusive lock.
  active_.store(watching_ || !flows_.empty(), std::memory_order_release);
}

std::size_t filter_session_flows::addSnapshot(const std::vector<platform::SocketFlowRow>& rows) {
  std::unique_lock lock(lock_);
  std::size_t added = 0;
  FlowKey key;
  for (const auto& row : rows) {
    if (flowOf(row, key) && addLocked(key)) ++added;
  }
  publishActiveLocked();
  return added;
}

void filter_session_flows::beginWatch() {
  std::unique_lock lock(lock_);
  watching_ = true;
  publishActiveLocked();
}

std::size_t filter_session_flows::settle(const std::vector<platform::SocketFlowRow>& rows) {
  std::unique_lock lock(lock_);
  std::size_t added = 0;
  FlowKey key;
  for (const auto& row : rows) {
    if (flowOf(row, key) && begun_.count(key) == 0 && addLocked(key)) ++added;
  }
  begun_.clear();
  watching_ = false;
  publishActiveLocked();
  return added;
}

std::size_t filter_session_flows::size() const {
  std::shared_lock lock(lock_);
  return flows_.size();
}

bool filter_session_flows::contains(const FlowKey& key) const {
  std::shared_lock lock(lock_);
  return flows_.count(key) != 0;
}

void filter_session_flows::filterPacket(const FilterPacketPtr& fp) {
  if (!active_.load(std::memory_order_acquire)) return;
  filter_packet& packet = *fp;
  if (packet.from != kTargetLocal || !packet.packet) return;
  const tunnel::ip_packet& p = *packet.packet;
  if (p.ipHeader == nullptr || (p.tcpHeader == nullptr && p.udpHeader == nullptr)) return;

  const bool inbound = packet.inbound();
  // Copies: the header fields are packed.
  const std::uint32_t src = p.ipHeader->srcAddr;
  const std::uint32_t dst = p.ipHeader->dstAddr;
  const bool tcp = p.tcpHeader != nullptr;
  const std::uint16_t sport = tcp ? p.tcpHeader->srcPort : p.udpHeader->srcPort;
  const std::uint16_t dport = tcp ? p.tcpHeader->dstPort : p.udpHeader->dstPort;
  // Inbound packets carry the local end as the destination, so the fields are swapped to give both
  // directions one key.
  const FlowKey key = inbound ? FlowKey{dst, dport, src, sport, tcp ? kTcp : kUdp}
                              : FlowKey{src, sport, dst, dport, tcp ? kTcp : kUdp};
  const std::uint8_t flags = tcp ? p.tcpHeader->flags : 0;
  constexpr std::uint8_t kEnds = TcpHeader::kFin | TcpHeader::kRst | TcpHeader::kSyn;
  const bool syn = (flags & TcpHeader::kSyn) != 0 && (flags & TcpHeader::kAck) == 0;

  {
    std::shared_lock lock(lock_);
    const auto it = flows_.find(key);
    if (it == flows_.end() && !watching_) return;
    // Fast path: a known flow with no SYN, FIN or RST that is not yet closing needs no change, so
    // the shared lock is enough.
    if (it != flows_.end() && (flags & kEnds) == 0 && it->second.fins != 3) {
      packet.applyTarget({kTargetLocal, kStateDecided});
      return;
    }
  }

  std::unique_lock lock(lock_);
  // Looked up again because the set may have changed between dropping the shared lock and taking
  // the exclusive one.
  auto it = flows_.find(key);
  if (it == flows_.end()) {
    if (!watching_) return;
    // SYN and UDP packets of untracked flows are treated as new. A later non-SYN TCP packet of a
    // flow already in begun_ is also left to the rules.
    if (syn || !tcp || begun_.count(key) != 0) {
      // Begun under the diversion: the rules decide it.
      if (begun_.size() < maxFlows_) begun_.insert(key);
      return;
    }
    // Mid-connection without a SYN seen: opened before the capture.
    if (!addLocked(key)) return;
    it = flows_.find(key);
  }
  if (syn) {
    // A new connection on the same addresses and ports.
    flows_.erase(it);
    if (watching_ && begun_.size() < maxFlows_) begun_.insert(key);
    publishActiveLocked();
    return;
  }
  packet.applyTarget({kTargetLocal, kStateDecided});
  Flow& flow = it->second;
  if ((flags & TcpHeader::kRst) != 0) {
    flows_.erase(it);
  } else {
    if ((flags & TcpHeader::kFin) != 0) flow.fins |= inbound ? 2 : 1;
    // Post-decrement: the packet carrying the second FIN leaves packetsLeft at 3, and the fourth
    // packet after it sees 0 and erases the flow, so kPacketsAfterClose packets follow the close.
    if (flow.fins == 3 && flow.packetsLeft-- <= 0) flows_.erase(it);
  }
  publishActiveLocked();
}

}  // namespace filter
