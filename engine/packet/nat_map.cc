#include "engine/packet/nat_map.h"

#include <arpa/inet.h>

#include <mutex>
#include <shared_mutex>

namespace NetNAT {
namespace {

// Every nonzero little-endian value is one candidate: the first one plus
// this many advances covers them all.
constexpr int kMaxPortAdvances = 65534;

}  // namespace

std::uint16_t advancePort(std::uint16_t port) {
  const std::uint16_t host = ntohs(port);
  // Header bytes: host >> 8 comes first; read little-endian it is the low byte.
  const std::uint16_t littleEndian = static_cast<std::uint16_t>((host >> 8) | ((host & 0xFF) << 8));
  const std::uint16_t next = littleEndian == 0xFFFF ? 1 : static_cast<std::uint16_t>(littleEndian + 1);
  return htons(static_cast<std::uint16_t>((next >> 8) | ((next & 0xFF) << 8)));
}

// ---- ip_port_nat_map ----

const nat_data_t* ip_port_nat_map::findIn(const std::map<nat_key, NatEntry>& index, const nat_key& key) {
  const auto it = index.find(key);
  return it == index.end() ? nullptr : it->second.get();
}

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
  if (const auto* found = findIn(forward_, forwardKey)) {
    port = found->newPort;
    return true;
  }
  nat_key reverseKey{dstIp, dstPort, newSrcIp, port};
  for (int advances = 0; reverse_.contains(reverseKey); ++advances) {
    // Every port is taken: reusing one would hand another flow's replies to
    // this one.
    if (advances == kMaxPortAdvances) return false;
    reverseKey.port2 = advancePort(reverseKey.port2);
  }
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
    if (found != nullptr && found->newIp == newDstIp && found->newPort == newDstPort) return;
  }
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

bool isIpv4(const tunnel::ip_packet& packet) { return packet.ipHeader != nullptr && packet.ipv6Header == nullptr; }

}  // namespace

bool SnatTable::translateOutbound(tunnel::ip_packet& packet, std::uint32_t newSrcIp) {
  if (!isIpv4(packet) || newSrcIp == 0) return false;
  divert::IpHeader& ip = *packet.ipHeader;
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
  ip.srcAddr = newSrcIp;
  return true;
}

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
  } else {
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
    udp_.mapFlow(ip.srcAddr, udp.srcPort, ip.dstAddr, udp.dstPort, newDstIp, udp.dstPort);
  } else if (packet.tcpHeader != nullptr) {
    const divert::TcpHeader& tcp = *packet.tcpHeader;
    tcp_.mapFlow(ip.srcAddr, tcp.srcPort, ip.dstAddr, tcp.dstPort, newDstIp, tcp.dstPort);
  } else {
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
