// Header parsing and checksum computation for diverted packets.
//
// The wire headers below are byte-aligned views over packet bytes; their
// fields are raw network-order values and the accessors return host order.
// parsePacket fills pointers into the caller's buffer; they stay valid while
// that buffer is neither moved nor resized. Both functions are pure, keep no
// state and may be called from any thread on packets the caller owns.
#pragma once

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>

#include "platform/divert/address.h"

namespace divert {

inline constexpr std::uint8_t kProtoIcmp = 1;
inline constexpr std::uint8_t kProtoTcp = 6;
inline constexpr std::uint8_t kProtoUdp = 17;
inline constexpr std::uint8_t kProtoIcmpv6 = 58;

struct [[gnu::packed]] IpHeader {
  std::uint8_t versionIhl;
  std::uint8_t tos;
  std::uint16_t length;
  std::uint16_t id;
  std::uint16_t fragOff;  // flags (3 bits) and offset in 8-byte units
  std::uint8_t ttl;
  std::uint8_t protocol;
  std::uint16_t checksum;
  std::uint32_t srcAddr;
  std::uint32_t dstAddr;

  [[nodiscard]] unsigned version() const { return versionIhl >> 4; }
  [[nodiscard]] unsigned hdrLength() const { return versionIhl & 0x0F; }  // in 32-bit words
  [[nodiscard]] std::uint16_t totalLength() const { return ntohs(length); }
  [[nodiscard]] std::uint16_t ident() const { return ntohs(id); }
  [[nodiscard]] bool dontFragment() const { return (ntohs(fragOff) & 0x4000) != 0; }
  [[nodiscard]] bool moreFragments() const { return (ntohs(fragOff) & 0x2000) != 0; }
  [[nodiscard]] std::uint16_t fragmentOffset() const { return ntohs(fragOff) & 0x1FFF; }
  [[nodiscard]] std::uint32_t src() const { return ntohl(srcAddr); }
  [[nodiscard]] std::uint32_t dst() const { return ntohl(dstAddr); }
};
static_assert(sizeof(IpHeader) == 20);

struct [[gnu::packed]] Ipv6Header {
  std::uint32_t versionClassFlow;
  std::uint16_t length;  // payload length, extension headers included
  std::uint8_t nextHdr;
  std::uint8_t hopLimit;
  std::uint8_t srcAddr[16];
  std::uint8_t dstAddr[16];

  [[nodiscard]] unsigned version() const { return ntohl(versionClassFlow) >> 28; }
  [[nodiscard]] unsigned trafficClass() const { return (ntohl(versionClassFlow) >> 20) & 0xFF; }
  [[nodiscard]] std::uint32_t flowLabel() const { return ntohl(versionClassFlow) & 0xFFFFF; }
  [[nodiscard]] std::uint16_t payloadLength() const { return ntohs(length); }
};
static_assert(sizeof(Ipv6Header) == 40);

struct [[gnu::packed]] IcmpHeader {
  std::uint8_t type;
  std::uint8_t code;
  std::uint16_t checksum;
  std::uint32_t body;
};
static_assert(sizeof(IcmpHeader) == 8);

struct [[gnu::packed]] Icmpv6Header {
  std::uint8_t type;
  std::uint8_t code;
  std::uint16_t checksum;
  std::uint32_t body;
};
static_assert(sizeof(Icmpv6Header) == 8);

struct [[gnu::packed]] TcpHeader {
  std::uint16_t srcPort;
  std::uint16_t dstPort;
  std::uint32_t seqNum;
  std::uint32_t ackNum;
  std::uint8_t dataOffset;  // high nibble: header length in 32-bit words
  std::uint8_t flags;
  std::uint16_t window;
  std::uint16_t checksum;
  std::uint16_t urgPtr;

  static constexpr std::uint8_t kFin = 0x01;
  static constexpr std::uint8_t kSyn = 0x02;
  static constexpr std::uint8_t kRst = 0x04;
  static constexpr std::uint8_t kPsh = 0x08;
  static constexpr std::uint8_t kAck = 0x10;
  static constexpr std::uint8_t kUrg = 0x20;

  [[nodiscard]] unsigned hdrLength() const { return dataOffset >> 4; }  // in 32-bit words
  [[nodiscard]] std::uint16_t src() const { return ntohs(srcPort); }
  [[nodiscard]] std::uint16_t dst() const { return ntohs(dstPort); }
};
static_assert(sizeof(TcpHeader) == 20);

struct [[gnu::packed]] UdpHeader {
  std::uint16_t srcPort;
  std::uint16_t dstPort;
  std::uint16_t length;
  std::uint16_t checksum;

  [[nodiscard]] std::uint16_t src() const { return ntohs(srcPort); }
  [[nodiscard]] std::uint16_t dst() const { return ntohs(dstPort); }
  [[nodiscard]] std::uint16_t totalLength() const { return ntohs(length); }
};
static_assert(sizeof(UdpHeader) == 8);

// The headers found in one packet; absent ones are null. At most one of
// ipHeader/ipv6Header and at most one transport header is set.
struct ParsedPacket {
  IpHeader* ipHeader = nullptr;
  Ipv6Header* ipv6Header = nullptr;
  IcmpHeader* icmpHeader = nullptr;
  Icmpv6Header* icmpv6Header = nullptr;
  TcpHeader* tcpHeader = nullptr;
  UdpHeader* udpHeader = nullptr;
  std::uint8_t* payload = nullptr;  // null when payloadLength is 0
  std::uint32_t payloadLength = 0;
};

// Parses the IP header, the IPv6 extension headers (hop-by-hop, routing,
// fragment, destination options, AH, mobility) and the transport header of
// the packet in place. Never reads outside [data, data + length).
//
// Returns true for a well-formed packet. Returns false when the packet is
// not IPv4/IPv6 or a header is truncated or inconsistent: an IPv4 header
// shorter than 20 bytes or whose total length differs from `length`, an
// IPv6 payload length that differs from the bytes after the header, a TCP
// data offset below 5 or past the end, a UDP length that differs from the
// bytes left, an ICMP/ICMPv6 header shorter than 8 bytes. On false, the
// headers that were valid before the faulty one stay set (so an IPv4 packet
// with a broken TCP header still shows its ipHeader), the faulty one and
// everything after it are null and the payload is empty.
//
// Non-first IPv4 fragments and IPv6 packets whose fragment header has a
// nonzero offset carry no transport header: their payload is everything
// after the IP headers.
[[nodiscard]] bool parsePacket(std::uint8_t* data, std::size_t length, ParsedPacket& out) noexcept;

// Recomputes the checksums of the packet in place: the IPv4 header checksum
// and the ICMP, ICMPv6, TCP and UDP checksums (TCP/UDP/ICMPv6 with their
// pseudo-headers), each unless its kHelperNo*Checksum bit is set in `flags`.
// When `address` is given and marks a checksum as pseudo (offloaded), that
// checksum is written in its offload form instead: the IPv4 header checksum
// becomes 0 and the TCP or UDP checksum holds the folded, uncomplemented sum
// of the pseudo-header alone. A computed UDP checksum of 0 is sent as
// 0xFFFF. `address` is not changed.
//
// Headers that parsePacket accepted are processed even when a later header
// is malformed. Returns how many checksums were written.
unsigned calcChecksums(std::uint8_t* data, std::size_t length, const Address* address,
                       std::uint64_t flags) noexcept;

}  // namespace divert
