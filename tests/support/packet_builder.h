// Builds raw IPv4/IPv6 packets for tests: TCP, UDP, ICMP/ICMPv6 or any
// other protocol number, IP and TCP options, IPv6 extension headers,
// fragments and arbitrary payloads (DNS messages included). Lengths are
// filled in and, unless turned off, every checksum is computed with a plain
// RFC 1071 sum written independently of the code under test.
//
//   auto bytes = PacketBuilder::ipv4("10.0.0.1", "10.0.0.2")
//                    .udp(5353, 53).payload(dnsQuery(7, "example.com")).build();
//
// The builder is a value: copy it to derive variants. Not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace test_support {

using Bytes = std::vector<std::uint8_t>;

class PacketBuilder {
 public:
  static constexpr std::uint8_t kFin = 0x01;
  static constexpr std::uint8_t kSyn = 0x02;
  static constexpr std::uint8_t kRst = 0x04;
  static constexpr std::uint8_t kPsh = 0x08;
  static constexpr std::uint8_t kAck = 0x10;

  // Addresses in text form; an invalid one aborts the test program.
  static PacketBuilder ipv4(std::string_view src, std::string_view dst);
  static PacketBuilder ipv6(std::string_view src, std::string_view dst);

  // IP header. ttl() is the hop limit on IPv6.
  PacketBuilder& ttl(std::uint8_t value);
  PacketBuilder& id(std::uint16_t value);
  PacketBuilder& tos(std::uint8_t value);
  // IPv4 fragment fields: offset in 8-byte units.
  PacketBuilder& fragment(std::uint16_t offset, bool moreFragments, bool dontFragment = false);
  // IPv4 options, padded with zeros to a multiple of 4 bytes.
  PacketBuilder& ipOptions(Bytes options);
  // Appends an IPv6 extension header of the given type (0 hop-by-hop, 43
  // routing, 44 fragment, 51 AH, 60 destination options). `body` follows
  // the next-header and length bytes and is zero-padded to the header's
  // unit (8 bytes; 4 for AH; a fragment header is always 8 bytes).
  PacketBuilder& ipv6Extension(std::uint8_t type, Bytes body = {});

  // Transport. icmp() makes ICMPv6 on an IPv6 packet. protocol() sets a
  // bare protocol number whose bytes are just the payload.
  PacketBuilder& tcp(std::uint16_t srcPort, std::uint16_t dstPort, std::uint8_t flags = kAck);
  PacketBuilder& seq(std::uint32_t value);
  PacketBuilder& ackNum(std::uint32_t value);
  PacketBuilder& window(std::uint16_t value);
  // TCP options, padded with zeros to a multiple of 4 bytes.
  PacketBuilder& tcpOptions(Bytes options);
  PacketBuilder& udp(std::uint16_t srcPort, std::uint16_t dstPort);
  PacketBuilder& icmp(std::uint8_t type, std::uint8_t code, std::uint32_t body = 0);
  PacketBuilder& protocol(std::uint8_t number);

  PacketBuilder& payload(Bytes bytes);
  PacketBuilder& payload(std::string_view text);
  // A payload of `size` bytes with a simple repeating pattern.
  PacketBuilder& payloadSize(std::size_t size);

  // Whether build() computes checksums (default true); otherwise they are 0.
  PacketBuilder& checksums(bool on);

  [[nodiscard]] Bytes build() const;

 private:
  enum class Transport { kNone, kTcp, kUdp, kIcmp };

  bool v6_ = false;
  std::uint8_t src_[16] = {};
  std::uint8_t dst_[16] = {};
  std::uint8_t ttl_ = 64;
  std::uint16_t id_ = 0x1234;
  std::uint8_t tos_ = 0;
  std::uint16_t fragField_ = 0;
  Bytes ipOptions_;
  struct Extension {
    std::uint8_t type;
    Bytes body;
  };
  std::vector<Extension> extensions_;
  Transport transport_ = Transport::kNone;
  std::uint8_t protocol_ = 0;
  std::uint16_t srcPort_ = 0;
  std::uint16_t dstPort_ = 0;
  std::uint8_t tcpFlags_ = 0;
  std::uint32_t seq_ = 1000;
  std::uint32_t ack_ = 0;
  std::uint16_t window_ = 65535;
  Bytes tcpOptions_;
  std::uint8_t icmpType_ = 0;
  std::uint8_t icmpCode_ = 0;
  std::uint32_t icmpBody_ = 0;
  Bytes payload_;
  bool checksums_ = true;
};

// Plain RFC 1071 Internet checksum over big-endian 16-bit words, as a
// number (store it big-endian).
std::uint16_t referenceChecksum(const std::uint8_t* data, std::size_t length);

// The TCP/UDP/ICMPv6 checksum of a transport segment with its pseudo-header,
// computed the plain way; `src`/`dst` are 4 or 16 bytes.
std::uint16_t referenceTransportChecksum(const std::uint8_t* src, const std::uint8_t* dst,
                                         std::size_t addrLength, std::uint8_t protocol,
                                         const std::uint8_t* segment, std::size_t length);

// DNS message bytes: a standard query with one question, and a response to
// it with one A record per address (names compressed to the question).
Bytes dnsQuery(std::uint16_t id, std::string_view name, std::uint16_t qtype = 1);
Bytes dnsResponseA(std::uint16_t id, std::string_view name, const std::vector<std::string>& addresses,
                   std::uint32_t ttl = 300);

}  // namespace test_support
