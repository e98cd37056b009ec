// Address-and-port translation tables and the packet operations that apply
// them to IPv4 packets.
//
// Source translation (SnatTable) gives packets that leave through a remote
// tunnel the tunnel's address as source, and restores the original
// destination of the replies. Destination translation (DnatTable) sends
// packets to another server and makes its replies look as if they came from
// the server first addressed.
//
// Addresses (32-bit) and ports (16-bit) are kept exactly as they stand in
// the packet headers (network byte order) and keys compare them as stored.
// Tables grow for the life of their owner: entries never expire and are
// never removed one by one.
//
// Threads: every operation may be called from any thread. Lookups take the
// table's reader-writer lock shared, insertions and updates exclusive. The
// lock's shared side scales with the number of reading threads, so lookups
// from the receiving threads (known flows out, replies in) do not slow each
// other down; the lookups of a packet operation copy no shared pointer, so
// two threads translating packets of one flow share no written cache line.
// Entries are never changed once published (an update replaces the entry),
// so an entry returned by findForward/findReverse stays consistent.
//
// The packet operations take a packet whose headers were parsed
// (ip_packet::parseHeaders) and leave the checksums of the packet's own
// headers alone: callers recompute them before the packet leaves. The one
// exception is the packet an ICMP error quotes, which no recomputation of
// the outer headers reaches (translateIcmpError).
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <memory>

#include "base/scalable_shared_mutex.h"
#include "engine/packet/ip_packet.h"

namespace NetNAT {

// A flow key: (ip1, port1, ip2, port2), ordered lexicographically in that
// field order, each compared as an unsigned number.
struct nat_key {
  std::uint32_t ip1 = 0;
  std::uint16_t port1 = 0;
  std::uint32_t ip2 = 0;
  std::uint16_t port2 = 0;

  friend auto operator<=>(const nat_key&, const nat_key&) = default;
  friend bool operator==(const nat_key&, const nat_key&) = default;
};

// One translation, shared by both indexes of its table.
struct nat_data_t {
  nat_key forwardKey;  // the flow before translation (source, then destination)
  nat_key reverseKey;  // the key a reply carries (its source, then its destination)
  std::uint32_t newIp = 0;
  std::uint16_t newPort = 0;
};

using NatEntry = std::shared_ptr<const nat_data_t>;

// The next candidate port after `port` (network order): its two header bytes
// read as a little-endian number plus one, so the byte that comes first in
// the header changes fastest; after 0xFFFF comes 1.
[[nodiscard]] std::uint16_t advancePort(std::uint16_t port);

// Both indexes of a table and their lock.
class ip_port_nat_map {
 public:
  virtual ~ip_port_nat_map() = default;

  // The entry whose forwardKey / reverseKey is the given key, or none.
  [[nodiscard]] virtual NatEntry findForward(std::uint32_t ip1, std::uint16_t port1, std::uint32_t ip2,
                                             std::uint16_t port2) const;
  [[nodiscard]] virtual NatEntry findReverse(std::uint32_t ip1, std::uint16_t port1, std::uint32_t ip2,
                                             std::uint16_t port2) const;

  // For a flow: its translated address and port (the new source of a
  // source translation, the new destination of a destination translation).
  [[nodiscard]] virtual bool forwardLookup(std::uint32_t srcIp, std::uint16_t srcPort, std::uint32_t dstIp,
                                           std::uint16_t dstPort, std::uint32_t& outIp,
                                           std::uint16_t& outPort) const;

  // Entries in the forward index.
  [[nodiscard]] std::size_t size() const;

 protected:
  // Which end of the untranslated flow a reply lookup gives back.
  enum class FlowEnd { kSource, kDestination };

  // For a reply key: the given end of the flow it answers.
  [[nodiscard]] bool lookupReply(const nat_key& replyKey, FlowEnd end, std::uint32_t& outIp,
                                 std::uint16_t& outPort) const;

  // Only with lock_ held; the entry stays owned by the index.
  static const nat_data_t* findIn(const std::map<nat_key, NatEntry>& index, const nat_key& key);

  std::map<nat_key, NatEntry> forward_;
  std::map<nat_key, NatEntry> reverse_;
  // Not recursive: no operation takes it while holding it.
  mutable base::ScalableSharedMutex lock_;
};

// Source translation of one protocol.
class ip_port_snat_map : public ip_port_nat_map {
 public:
  // Maps the flow (source, source port -> destination, destination port) to
  // the new source address. A flow that already has an entry keeps it.
  // Otherwise the port is chosen starting from the candidate in `port` (the
  // packet's own source port), advancing (advancePort) while a reply key
  // (destination, destination port, new source, candidate) is already
  // taken. The entry's port is returned in `port`. Returns false, and maps
  // nothing, when every port towards that destination is taken.
  [[nodiscard]] virtual bool mapFlow(std::uint32_t srcIp, std::uint16_t srcPort, std::uint32_t dstIp,
                                     std::uint16_t dstPort, std::uint32_t newSrcIp, std::uint16_t& port);
  // For a reply (its source and port, then its destination and port): the
  // untranslated source address and port of the flow it answers.
  [[nodiscard]] virtual bool reverseLookup(std::uint32_t replySrcIp, std::uint16_t replySrcPort,
                                           std::uint32_t replyDstIp, std::uint16_t replyDstPort,
                                           std::uint32_t& outIp, std::uint16_t& outPort) const;
};

// Destination translation of one protocol (ports 0 for protocols without
// ports).
class ip_port_dnat_map : public ip_port_nat_map {
 public:
  // Maps the flow to a new destination. An existing entry is re-pointed:
  // replies from the new destination find it, replies from the old one no
  // longer do.
  virtual void mapFlow(std::uint32_t srcIp, std::uint16_t srcPort, std::uint32_t dstIp, std::uint16_t dstPort,
                       std::uint32_t newDstIp, std::uint16_t newDstPort);
  // For a reply (its source and port, then its destination and port): the
  // untranslated destination address and port of the flow it answers.
  [[nodiscard]] virtual bool reverseLookup(std::uint32_t replySrcIp, std::uint16_t replySrcPort,
                                           std::uint32_t replyDstIp, std::uint16_t replyDstPort,
                                           std::uint32_t& outIp, std::uint16_t& outPort) const;
};

// Source translation for the packets that leave through one tunnel.
class SnatTable {
 public:
  // Gives the packet the new source address and, for TCP and UDP, the port
  // of its flow's translation. Returns false, leaving the packet unchanged,
  // for a packet without an IPv4 header or with an IPv6 header, for new
  // address 0, and when a new flow finds no free port (the caller should
  // drop such a packet rather than send it untranslated).
  [[nodiscard]] bool translateOutbound(tunnel::ip_packet& packet, std::uint32_t newSrcIp);
  // Restores the destination of a reply. TCP and UDP replies of a known
  // flow get the untranslated address and port back; unknown ones are left
  // unchanged. An ICMP error about a packet of a known TCP or UDP flow is
  // given back to that flow (translateIcmpError). Other protocols, and ICMP
  // errors about unknown flows, get `fallbackIp` as destination. False only
  // for a packet without an IPv4 header or with an IPv6 header.
  bool translateReply(tunnel::ip_packet& packet, std::uint32_t fallbackIp) const;
  // For an ICMP error (destination unreachable, source quench, time
  // exceeded, parameter problem) that quotes a TCP or UDP packet of a
  // translated flow as it left: the outer destination and the quoted
  // source address and port become the untranslated ones, so the local
  // stack matches the error to the socket that sent the packet. The quoted
  // IP header checksum is recomputed and the quoted transport checksum
  // adjusted (when the quote holds it); the ICMP checksum is left to the
  // caller's recomputation like every other checksum. False, leaving the
  // packet unchanged, for anything else.
  bool translateIcmpError(tunnel::ip_packet& packet) const;

  [[nodiscard]] ip_port_snat_map& tcp() { return tcp_; }
  [[nodiscard]] ip_port_snat_map& udp() { return udp_; }

 private:
  ip_port_snat_map tcp_;
  ip_port_snat_map udp_;
};

// Destination translation for redirected traffic.
class DnatTable {
 public:
  // Sends the packet to the new destination address (ports stay) and
  // records the flow. False, leaving the packet unchanged, for a packet
  // without an IPv4 header or with an IPv6 header and for new address 0.
  bool translateOutbound(tunnel::ip_packet& packet, std::uint32_t newDstIp);
  // Makes a reply of a recorded flow come from the destination first
  // addressed (address, and port for TCP and UDP). True for every IPv4
  // packet, found or not.
  bool translateReply(tunnel::ip_packet& packet) const;
  // The translated destination of the packet's flow, without rewriting.
  [[nodiscard]] bool lookupTranslation(const tunnel::ip_packet& packet, std::uint32_t& outIp,
                                       std::uint16_t& outPort) const;

  [[nodiscard]] ip_port_dnat_map& tcp() { return tcp_; }
  [[nodiscard]] ip_port_dnat_map& udp() { return udp_; }
  [[nodiscard]] ip_port_dnat_map& other() { return other_; }

 private:
  ip_port_dnat_map tcp_;
  ip_port_dnat_map udp_;
  ip_port_dnat_map other_;
};

}  // namespace NetNAT
