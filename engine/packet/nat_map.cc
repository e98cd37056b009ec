/*
 * Translates IPv4 addresses and ports for source NAT and destination NAT, and remembers each
 * translation so replies can be turned back. Each ip_port_nat_map stores one immutable entry per
 * flow under two keys: forward_ by the flow as it leaves (source, source port, destination,
 * destination port) and reverse_ by the way its replies arrive. Shared locks let lookups run
 * together while changes take lock_ exclusively. SnatTable rewrites outbound sources, using
 * advancePort to find a reply key no other flow holds, and restores destinations on replies,
 * including the packet quoted in ICMP errors. DnatTable rewrites destinations and restores sources
 * on replies; replies are looked up in what mapFlow recorded, so a flow's outbound packet must
 * come first.
 */
#include "engine/packet/nat_map.h"

#include <arpa/inet.h>

#include <cstddef>
#include <cstring>
#include <mutex>
#include <shared_mutex>

namespace NetNAT {
namespace {

// Every nonzero little-endian value is one candidate: the first one plus
// this many advances covers them all.
constexpr int kMaxPortAdvances = 65534;

constexpr std::uint8_t kIcmpDestinationUnreachable = 3;
constexpr std::uint8_t kIcmpSourceQuench = 4;
constexpr std::uint8_t kIcmpTimeExceeded = 11;
constexpr std::uint8_t kIcmpParameterProblem = 12;

}  // namespace

// Reads the port's two header bytes as a little-endian number, adds 1 (0xFFFF wraps to 1, skipping
// 0) and stores the result back in the same byte order. Worked: port 80 lies as bytes 00 50, which
// read as 0x5000, become 0x5001 and are stored as bytes 01 50, which is port 336; successive
// candidates thus change the first header byte fastest.
std::uint16_t advancePort(std::uint16_t port) {
  const std::uint16_t host = ntohs(port);
  // Header bytes: host >> 8 comes first; read little-endian it is the low byte.
  const std::uint16_t littleEndian = static_cast<std::uint16_t>((host >> 8) | ((host & 0xFF) << 8));
  const std::uint16_t next = littleEndian == 0xFFFF ? 1 : static_cast<std::uint16_t>(littleEndian + 1);
  return htons(static_cast<std::uint16_t>((next >> 8) | ((next & 0xFF) << 8)));
}

// ---- ip_port_nat_map ----

const nat_data_t* ip_port_nat_map::findIn(const std::map<nat_key, NatEntry>& index, const nat_key& key) {
  // The returned pointer points into an entry held by the index, so the caller uses it only while
  // holding lock_.
  const auto it = index.find(key);
  return it == index.end() ? nullptr : it->second.get();
}

// Returns a copy of the shared pointer, so unlike findIn the entry stays alive after the lock is
// released.
NatEntry ip_port_nat_map::findForward(std::uint32_t ip1, std::uint16_t port1, std::uint32_t ip2,
                                      std::uint16_t port2) const {
  std::shared_lock lock(lock_);
  const auto it = forward_.find(nat_key{ip1, port1, ip2, port2});
  return it == forward_.end() ? nullptr : it->second;
}

NatEntry ip_port_nat_map::findReverse(std::uint32_t ip1, std::uint16_t port1, std::uint32_t ip2,
                                      std::uint16_t port2) const {
  std::shared_lock lock(lock_);
  const auto it = reverse_.find(nat_key{ip1, port1, ip2, port2});
  return it == reverse_.end() ? nullptr : it->second;
}

std::size_t ip_port_nat_map::size() const {
  std::shared_lock lock(lock_);
  return forward_.size();
}

bool ip_port_nat_map::forwardLookup(std::uint32_t srcIp, std::uint16_t srcPort, std::uint32_t dstIp,
                                    std::uint16_t dstPort, std::uint32_t& outIp, std::uint16_t& outPort) const {
  std::shared_lock lock(lock_);
  const nat_data_t* found = findIn(forward_, nat_key{srcIp, srcPort, dstIp, dstPort});
  if (found == nullptr) return false;
  outIp = found->newIp;
  outPort = found->newPort;
  return true;
}

// The reply key leads to the stored entry, and end picks which side of the original flow comes
// back: its source for SNAT replies, its destination for DNAT replies.
bool ip_port_nat_map::lookupReply(const nat_key& replyKey, FlowEnd end, std::uint32_t& outIp,
                                  std::uint16_t& outPort) const {
  std::shared_lock lock(lock_);
  const nat_data_t* found = findIn(reverse_, replyKey);
  if (found == nullptr) return false;
  const nat_key& flow = found->forwardKey;
  outIp = end == FlowEnd::kSource ? flow.ip1 : flow.ip2;
  outPort = end == FlowEnd::kSource ? flow.port1 : flow.port2;
  return true;
}

// ---- ip_port_snat_map ----

bool ip_port_snat_map::mapFlow(std::uint32_t srcIp, std::uint16_t srcPort, std::uint32_t dstIp,
                               std::uint16_t dstPort, std::uint32_t newSrcIp, std::uint16_t& port) {
  // On entry port holds the first candidate, and on success the port the flow uses; a flow already
  // mapped keeps its port without taking the exclusive lock.
  const nat_key forwardKey{srcIp, srcPort, dstIp, dstPort};
  {
    std::shared_lock lock(lock_);
    if (const auto* found = findIn(forward_, forwardKey)) {
      port = found->newPort;
      return true;
    }
  }
  // The port search and the insertion happen under one exclusive lock:
  // done apart, two new flows could pick the same free port and the later
  // one would take over the other's replies.
  std::unique_lock lock(lock_);
  // Checked again because another thread may have added this flow between the shared lock's
  // release and the exclusive lock.
  if (const auto* found = findIn(forward_, forwardKey)) {
    port = found->newPort;
    return true;
  }
  // Replies will come from the destination to newSrcIp at this port; a key is free only when no
  // other flow already expects replies there.
  nat_key reverseKey{dstIp, dstPort, newSrcIp, port};
  // At most 65535 candidates are tried; e.g. when 80 (bytes 00 50) is taken, 336 (bytes 01 50) is
  // tried next.
  for (int advances = 0; reverse_.contains(reverseKey); ++advances) {
    // Every port is taken: reusing one would hand another flow's replies to
    // this one.
    if (advances == kMaxPortAdvances) return false;
    reverseKey.port2 = advancePort(reverseKey.port2);
  }
  // Both indexes share one immutable entry that records both keys, so either index leads to the
  // other.
  auto entry = std::make_shared<const nat_data_t>(nat_data_t{forwardKey, reverseKey, newSrcIp, reverseKey.port2});
  reverse_[reverseKey] = entry;
  forward_[forwardKey] = std::move(entry);
  port = reverseKey.port2;
  return true;
}

bool ip_port_snat_map::reverseLookup(std::uint32_t replySrcIp, std::uint16_t replySrcPort, std::uint32_t replyDstIp,
                                     std::uint16_t replyDstPort, std::uint32_t& outIp,
                                     std::uint16_t& outPort) const {
  return lookupReply(nat_key{replySrcIp, replySrcPort, replyDstIp, replyDstPort}, FlowEnd::kSource, outIp, outPort);
}

// ---- ip_port_dnat_map ----

void ip_port_dnat_map::mapFlow(std::uint32_t srcIp, std::uint16_t srcPort, std::uint32_t dstIp,
                               std::uint16_t dstPort, std::uint32_t newDstIp, std::uint16_t newDstPort) {
  const nat_key forwardKey{srcIp, srcPort, dstIp, dstPort};
  {
    // Every packet of a redirected flow comes here: skip the exclusive lock
    // when nothing changes.
    std::shared_lock lock(lock_);
    const auto* found = findIn(forward_, forwardKey);
    // A changed target falls through and replaces the flow's mapping.
    if (found != nullptr && found->newIp == newDstIp && found->newPort == newDstPort) return;
  }
  // Replies come from the new destination back to the original source, so they are keyed that way.
  const nat_key reverseKey{newDstIp, newDstPort, srcIp, srcPort};
  auto entry = std::make_shared<const nat_data_t>(nat_data_t{forwardKey, reverseKey, newDstIp, newDstPort});
  std::unique_lock lock(lock_);
  const auto existing = forward_.find(forwardKey);
  if (existing != forward_.end()) {
    const auto oldReverse = reverse_.find(existing->second->reverseKey);
    // Another flow may have taken that reply key since; leave it alone then.
    if (oldReverse != reverse_.end() && oldReverse->second == existing->second) reverse_.erase(oldReverse);
  }
  reverse_[reverseKey] = entry;
  forward_[forwardKey] = std::move(entry);
}

bool ip_port_dnat_map::reverseLookup(std::uint32_t replySrcIp, std::uint16_t replySrcPort, std::uint32_t replyDstIp,
                                     std::uint16_t replyDstPort, std::uint32_t& outIp,
                                     std::uint16_t& outPort) const {
  return lookupReply(nat_key{replySrcIp, replySrcPort, replyDstIp, replyDstPort}, FlowEnd::kDestination, outIp,
                     outPort);
}

// ---- SnatTable ----

namespace {

// A packet counts as IPv4 when an IPv4 header was parsed and no IPv6 header was.
bool isIpv4(const tunnel::ip_packet& packet) { return packet.ipHeader != nullptr && packet.ipv6Header == nullptr; }

// ICMP messages that quote the packet they report on.
bool isIcmpError(std::uint8_t type) {
  return type == kIcmpDestinationUnreachable || type == kIcmpSourceQuench || type == kIcmpTimeExceeded ||
         type == kIcmpParameterProblem;
}

// memcpy reads at any alignment and keeps the bytes as they lie, the same form as the port fields
// of parsed headers, so both look up the same keys.
std::uint16_t load16(const std::uint8_t* at) {
  std::uint16_t value = 0;
  std::memcpy(&value, at, sizeof(value));
  return value;
}

void store16(std::uint8_t* at, std::uint16_t value) { std::memcpy(at, &value, sizeof(value)); }

// Adds the change of `count` 16-bit words from `before` to `after` to a
// stored one's-complement checksum (the incremental update of RFC 1624).
// Words are summed as they lie in memory, which gives the checksum as it
// lies in memory.
std::uint16_t adjustChecksum(std::uint16_t checksum, const std::uint16_t* before, const std::uint16_t* after,
                             std::size_t count) {
  // Worked: stored 0x1234, one word going from 0x0001 to 0x0002: 0xEDCB + 0xFFFE + 0x0002 =
  // 0x1EDCB, folded 0xEDCC, complemented 0x1233; raising a word by 1 lowers the checksum by 1.
  std::uint32_t sum = static_cast<std::uint16_t>(~checksum);
  for (std::size_t i = 0; i < count; ++i) sum += static_cast<std::uint16_t>(~before[i]) + after[i];
  while ((sum >> 16) != 0) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

}  // namespace

bool SnatTable::translateIcmpError(tunnel::ip_packet& packet) const {
  // Any other packet returns false, so translateReply falls back to its fallback address.
  if (packet.icmpHeader == nullptr || !isIcmpError(packet.icmpHeader->type) || packet.payload == nullptr) return false;
  // The quoted packet is one of ours as it left: translated source, the
  // remote end as destination. It needs its IP header and the 8 bytes
  // after it (the ports).
  std::uint8_t* quoted = packet.payload;
  const std::uint32_t length = packet.payloadLength;
  if (length < sizeof(divert::IpHeader) || (quoted[0] >> 4) != 4) return false;
  const std::uint32_t headerLength = (quoted[0] & 0x0Fu) * 4u;
  // The quote's own header length (e.g. 5 words = 20 bytes) must be at least a minimal header and
  // fit, together with the 8 bytes of ports, inside the payload.
  if (headerLength < sizeof(divert::IpHeader) || length < headerLength + 8) return false;
  auto* inner = reinterpret_cast<divert::IpHeader*>(quoted);
  // A quoted non-first fragment carries no ports to look up.
  if (inner->fragmentOffset() != 0) return false;
  const ip_port_snat_map* table = nullptr;
  std::uint32_t checksumAt = 0;  // the transport checksum's offset in the quoted transport header
  if (inner->protocol == divert::kProtoUdp) {
    table = &udp_;
    checksumAt = offsetof(divert::UdpHeader, checksum);
  } else if (inner->protocol == divert::kProtoTcp) {
    table = &tcp_;
    checksumAt = offsetof(divert::TcpHeader, checksum);
  } else {
    return false;
  }
  std::uint8_t* transport = quoted + headerLength;
  const std::uint16_t sourcePort = load16(transport);
  const std::uint16_t destinationPort = load16(transport + 2);
  std::uint32_t originalIp = 0;
  std::uint16_t originalPort = 0;
  // The quote is the outbound packet, so its destination and source, in reverse order, form the
  // key its replies use.
  if (!table->reverseLookup(inner->dstAddr, destinationPort, inner->srcAddr, sourcePort, originalIp, originalPort)) {
    return false;
  }

  // The quoted transport checksum covers the source address (pseudo-header)
  // and port; the quote may be cut short, so it is adjusted rather than
  // recomputed, and only when it is there. A UDP checksum of 0 means none.
  if (length >= headerLength + checksumAt + 2) {
    const std::uint16_t checksum = load16(transport + checksumAt);
    if (inner->protocol == divert::kProtoTcp || checksum != 0) {
      std::uint16_t before[3];
      std::uint16_t after[3];
      std::memcpy(before, &inner->srcAddr, 4);
      std::memcpy(after, &originalIp, 4);
      before[2] = sourcePort;
      after[2] = originalPort;
      // The three words are the two halves of the source address and the source port, the covered
      // fields that change.
      std::uint16_t adjusted = adjustChecksum(checksum, before, after, 3);
      // For UDP a computed 0 is stored as 0xFFFF, since 0 would read as no checksum.
      if (inner->protocol == divert::kProtoUdp && adjusted == 0) adjusted = 0xFFFF;
      store16(transport + checksumAt, adjusted);
    }
  }
  store16(transport, originalPort);
  inner->srcAddr = originalIp;
  // The field must be 0 while the header checksum is computed over it.
  inner->checksum = 0;
  inner->checksum = tunnel::ipv4HeaderChecksum(quoted, headerLength);
  // The outer packet goes to the flow's original source, the host that sent the quoted packet.
  packet.ipHeader->dstAddr = originalIp;
  return true;
}

bool SnatTable::translateOutbound(tunnel::ip_packet& packet, std::uint32_t newSrcIp) {
  if (!isIpv4(packet) || newSrcIp == 0) return false;
  divert::IpHeader& ip = *packet.ipHeader;
  // The flow's own source port is the first candidate, so it is kept whenever no other flow
  // already expects replies on it.
  if (packet.udpHeader != nullptr) {
    divert::UdpHeader& udp = *packet.udpHeader;
    std::uint16_t port = udp.srcPort;
    if (!udp_.mapFlow(ip.srcAddr, udp.srcPort, ip.dstAddr, udp.dstPort, newSrcIp, port)) return false;
    udp.srcPort = port;
  } else if (packet.tcpHeader != nullptr) {
    divert::TcpHeader& tcp = *packet.tcpHeader;
    std::uint16_t port = tcp.srcPort;
    if (!tcp_.mapFlow(ip.srcAddr, tcp.srcPort, ip.dstAddr, tcp.dstPort, newSrcIp, port)) return false;
    tcp.srcPort = port;
  }
  // Packets that are neither UDP nor TCP get the new source address with no table entry.
  ip.srcAddr = newSrcIp;
  return true;
}

// A reply whose flow is unknown is left as it was and still returns true; only a non-IPv4 packet
// yields false.
bool SnatTable::translateReply(tunnel::ip_packet& packet, std::uint32_t fallbackIp) const {
  if (!isIpv4(packet)) return false;
  divert::IpHeader& ip = *packet.ipHeader;
  std::uint32_t outIp = 0;
  std::uint16_t outPort = 0;
  if (packet.udpHeader != nullptr) {
    divert::UdpHeader& udp = *packet.udpHeader;
    if (udp_.reverseLookup(ip.srcAddr, udp.srcPort, ip.dstAddr, udp.dstPort, outIp, outPort)) {
      ip.dstAddr = outIp;
      udp.dstPort = outPort;
    }
  } else if (packet.tcpHeader != nullptr) {
    divert::TcpHeader& tcp = *packet.tcpHeader;
    if (tcp_.reverseLookup(ip.srcAddr, tcp.srcPort, ip.dstAddr, tcp.dstPort, outIp, outPort)) {
      ip.dstAddr = outIp;
      tcp.dstPort = outPort;
    }
  } else if (!translateIcmpError(packet)) {
    // Other protocols, and ICMP errors whose quoted flow is unknown, are sent to fallbackIp.
    ip.dstAddr = fallbackIp;
  }
  return true;
}

// ---- DnatTable ----

bool DnatTable::translateOutbound(tunnel::ip_packet& packet, std::uint32_t newDstIp) {
  if (!isIpv4(packet) || newDstIp == 0) return false;
  divert::IpHeader& ip = *packet.ipHeader;
  if (packet.udpHeader != nullptr) {
    const divert::UdpHeader& udp = *packet.udpHeader;
    // The flow's own destination port is passed as the new one, so only the address changes.
    udp_.mapFlow(ip.srcAddr, udp.srcPort, ip.dstAddr, udp.dstPort, newDstIp, udp.dstPort);
  } else if (packet.tcpHeader != nullptr) {
    const divert::TcpHeader& tcp = *packet.tcpHeader;
    tcp_.mapFlow(ip.srcAddr, tcp.srcPort, ip.dstAddr, tcp.dstPort, newDstIp, tcp.dstPort);
  } else {
    // Without ports the flow is keyed by its two addresses, with both ports 0.
    other_.mapFlow(ip.srcAddr, 0, ip.dstAddr, 0, newDstIp, 0);
  }
  ip.dstAddr = newDstIp;
  return true;
}

bool DnatTable::translateReply(tunnel::ip_packet& packet) const {
  if (!isIpv4(packet)) return false;
  divert::IpHeader& ip = *packet.ipHeader;
  std::uint32_t outIp = 0;
  std::uint16_t outPort = 0;
  if (packet.udpHeader != nullptr) {
    divert::UdpHeader& udp = *packet.udpHeader;
    if (udp_.reverseLookup(ip.srcAddr, udp.srcPort, ip.dstAddr, udp.dstPort, outIp, outPort)) {
      ip.srcAddr = outIp;
      udp.srcPort = outPort;
    }
  } else if (packet.tcpHeader != nullptr) {
    divert::TcpHeader& tcp = *packet.tcpHeader;
    if (tcp_.reverseLookup(ip.srcAddr, tcp.srcPort, ip.dstAddr, tcp.dstPort, outIp, outPort)) {
      ip.srcAddr = outIp;
      tcp.srcPort = outPort;
    }
  } else if (other_.reverseLookup(ip.srcAddr, 0, ip.dstAddr, 0, outIp, outPort)) {
    ip.srcAddr = outIp;
  }
  return true;
}

// Consults only the forward index; neither the packet nor the tables change.
bool DnatTable::lookupTranslation(const tunnel::ip_packet& packet, std::uint32_t& outIp,
                                  std::uint16_t& outPort) const {
  if (!isIpv4(packet)) return false;
  const divert::IpHeader& ip = *packet.ipHeader;
  if (packet.udpHeader != nullptr) {
    const divert::UdpHeader& udp = *packet.udpHeader;
    return udp_.forwardLookup(ip.srcAddr, udp.srcPort, ip.dstAddr, udp.dstPort, outIp, outPort);
  }
  if (packet.tcpHeader != nullptr) {
    const divert::TcpHeader& tcp = *packet.tcpHeader;
    return tcp_.forwardLookup(ip.srcAddr, tcp.srcPort, ip.dstAddr, tcp.dstPort, outIp, outPort);
  }
  return other_.forwardLookup(ip.srcAddr, 0, ip.dstAddr, 0, outIp, outPort);
}

}  // namespace NetNAT
