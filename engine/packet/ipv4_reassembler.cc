/*
 * Rebuilds fragmented IPv4 datagrams in place, inside the packet that brings the last missing
 * piece. add passes unfragmented or unparseable packets through as kWhole. Each fragment is filed
 * under source, destination, id and protocol; its payload is copied into the datagram's buffer at
 * its offset, and its range is kept in sorted order. Pending datagrams share a byte budget and a
 * count limit, and expire, evictOldest and refuse all remove entries through discard, so bytes_
 * stays the sum of the charges.
 */
#include "engine/packet/ipv4_reassembler.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>

namespace tunnel {
namespace {

constexpr std::size_t kMinHeader = sizeof(divert::IpHeader);
constexpr std::uint32_t kMaxDatagram = 65535;
constexpr std::uint16_t kMoreFragments = 0x2000;
constexpr std::uint16_t kDontFragment = 0x4000;
constexpr std::uint16_t kOffsetMask = 0x1FFF;

}  // namespace

Ipv4Reassembler::Ipv4Reassembler(ReassemblyLimits limits) : limits_(limits) {}

void Ipv4Reassembler::clear() {
  pending_.clear();
  bytes_ = 0;
}

// Every removal goes through here, so bytes_ drops by exactly what the entry was charged.
void Ipv4Reassembler::discard(Pending::iterator it) {
  bytes_ -= it->second.charge();
  pending_.erase(it);
}

Ipv4Reassembler::Result Ipv4Reassembler::refuse(Pending::iterator it) {
  if (it != pending_.end()) discard(it);
  ++counts_.dropped;
  return Result::kDropped;
}

void Ipv4Reassembler::expire(std::uint64_t nowMs) {
  for (auto it = pending_.begin(); it != pending_.end();) {
    // The next iterator is taken first because erasing invalidates it.
    const auto next = std::next(it);
    if (nowMs - it->second.startedMs >= limits_.timeoutMs) {
      discard(it);
      ++counts_.expired;
    }
    it = next;
  }
}

// Returns false when no entry other than keep exists, which ends the eviction loop in add; an
// eviction is counted as expired.
bool Ipv4Reassembler::evictOldest(Pending::iterator keep) {
  auto oldest = pending_.end();
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if (it == keep) continue;
    if (oldest == pending_.end() || it->second.startedMs < oldest->second.startedMs) oldest = it;
  }
  if (oldest == pending_.end()) return false;
  discard(oldest);
  ++counts_.expired;
  return true;
}

Ipv4Reassembler::Result Ipv4Reassembler::add(ip_packet& packet, std::uint64_t nowMs) {
  const std::uint8_t* bytes = packet.data();
  const std::uint32_t size = packet.size();
  if (size < kMinHeader || (bytes[0] >> 4) != 4) return Result::kWhole;
  const std::uint32_t headerLength = (bytes[0] & 0x0Fu) * 4u;
  divert::IpHeader ip{};
  std::memcpy(&ip, bytes, sizeof(ip));
  // Bytes that are no sound IPv4 header are not judged here: they go on
  // like any other packet and the parser downstream decides.
  if (headerLength < kMinHeader || headerLength > size || ip.totalLength() != size) return Result::kWhole;
  const std::uint16_t fragField = ntohs(ip.fragOff);
  const bool more = (fragField & kMoreFragments) != 0;
  // The offset is in 8-byte units: a field of 0x20B9 has MF set and offset 185, so start is 1480.
  const std::uint32_t start = (fragField & kOffsetMask) * 8u;
  // MF clear and offset 0 means the packet was never fragmented.
  if (!more && start == 0) return Result::kWhole;

  // Expiry runs only when a fragment arrives.
  expire(nowMs);
  const Key key{ip.srcAddr, ip.dstAddr, ip.id, ip.protocol};
  auto it = pending_.find(key);
  const std::uint32_t length = size - headerLength;
  // A piece that cannot be placed tells nothing about its datagram: only
  // the piece goes.
  if (length == 0 || (more && length % 8 != 0)) return refuse(pending_.end());
  const std::uint32_t end = start + length;
  // A piece that, with its header, reaches past 65535 bytes spoils the whole datagram, so its
  // entry goes too.
  if (headerLength + end > kMaxDatagram) return refuse(it);

  if (it == pending_.end()) {
    // At the count limit the oldest entry is evicted before a new one is made; end() means no
    // entry is exempt.
    if (pending_.size() >= limits_.maxDatagrams) (void)evictOldest(pending_.end());
    it = pending_.emplace(key, Datagram{}).first;
    it->second.startedMs = nowMs;
  }
  Datagram& datagram = it->second;
  // Once the last piece has fixed the end, a middle piece must lie within it and another last
  // piece must match it exactly.
  if (datagram.haveLast && (more ? end > datagram.end : end != datagram.end)) return refuse(it);
  if (!more && !datagram.ranges.empty() && datagram.ranges.back().second > end) return refuse(it);
  for (const auto& [heldStart, heldEnd] : datagram.ranges) {
    if (heldStart == start && heldEnd == end) {
      ++counts_.dropped;  // a repeat: what is held already says the same
      return Result::kDropped;
    }
    // Any partial overlap with a held range discards the whole datagram.
    if (start < heldEnd && heldStart < end) return refuse(it);
  }

  const std::size_t chargedBefore = datagram.charge();
  if (start == 0) datagram.header.assign(bytes, bytes + headerLength);
  if (datagram.data.size() < end) datagram.data.resize(end);
  // Only the growth of the buffer is charged, so bytes_ rises by the new charge minus the old.
  bytes_ += datagram.charge() - chargedBefore;
  // Other datagrams are evicted, oldest first, until the total fits; this one is kept.
  while (bytes_ > limits_.maxBytes && evictOldest(it)) {
  }
  if (bytes_ > limits_.maxBytes) return refuse(it);

  std::memcpy(datagram.data.data() + start, bytes + headerLength, length);
  const auto place = std::lower_bound(datagram.ranges.begin(), datagram.ranges.end(), std::make_pair(start, end));
  datagram.ranges.insert(place, {start, end});
  datagram.received += length;
  if (!more) {
    datagram.haveLast = true;
    datagram.end = end;
  }
  // Because overlaps are refused, received equal to end means every byte is covered; the header
  // comes only from the offset-0 piece.
  if (!datagram.haveLast || datagram.header.empty() || datagram.received != datagram.end) return Result::kHeld;

  const std::uint32_t total = static_cast<std::uint32_t>(datagram.header.size()) + datagram.end;
  if (total > kMaxDatagram) return refuse(it);
  packet.resize(total, false);
  std::uint8_t* out = packet.data();
  std::memcpy(out, datagram.header.data(), datagram.header.size());
  std::memcpy(out + datagram.header.size(), datagram.data.data(), datagram.end);
  auto* whole = reinterpret_cast<divert::IpHeader*>(out);
  // For example, a 20-byte header with pieces 0-1480 and 1480-2000 gives a total of 2020. Of the
  // flags only DF survives, which clears MF and the offset, and the checksum is recomputed with
  // its field zeroed.
  whole->length = htons(static_cast<std::uint16_t>(total));
  whole->fragOff = htons(static_cast<std::uint16_t>(ntohs(whole->fragOff) & kDontFragment));
  whole->checksum = 0;
  whole->checksum = ipv4HeaderChecksum(out, datagram.header.size());
  discard(it);
  ++counts_.completed;
  return Result::kCompleted;
}

}  // namespace tunnel
