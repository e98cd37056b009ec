/*
 * Assembles raw IPv4 and IPv6 packets byte by byte for tests, plus DNS query and A-record response
 * payloads. The PacketBuilder setters only record fields; build() writes the transport segment
 * first, fills its checksum over the pseudo-header, then prepends the IP header and, for IPv6, the
 * chained extension headers, whose length fields need the segment size. Multi-byte fields are
 * written big-endian through put16, put32 and set16, and referenceChecksum is the one's-complement
 * sum both checksum paths use.
 */
#include "tests/support/packet_builder.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace test_support {
namespace {

// An address that does not parse aborts the process with a message on stderr, so no packet is
// built with unset address bytes.
void parseAddress(int family, std::string_view text, std::uint8_t* out) {
  const std::string s(text);
  if (inet_pton(family, s.c_str(), out) != 1) {
    std::fprintf(stderr, "PacketBuilder: bad address '%s'\n", s.c_str());
    std::abort();
  }
}

// Network byte order: 0x1234 becomes the bytes 12 34.
void put16(Bytes& b, std::uint16_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

void put32(Bytes& b, std::uint32_t v) {
  put16(b, static_cast<std::uint16_t>(v >> 16));
  put16(b, static_cast<std::uint16_t>(v));
}

// Overwrites two bytes in place; at + 1 must lie inside b.
void set16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

// Appends zero bytes until the size is a multiple of unit; e.g. 5 bytes with unit 4 become 8.
void padTo(Bytes& b, std::size_t unit) {
  while (b.size() % unit != 0) b.push_back(0);
}

}  // namespace

// Sums big-endian 16-bit words, folding the carry back after each add, then inverts; an odd last
// byte is the high half of a zero-padded word. E.g. bytes 45 00 00 1c sum to 0x451c, giving
// 0xBAE3.
std::uint16_t referenceChecksum(const std::uint8_t* data, std::size_t length) {
  std::uint32_t sum = 0;
  for (std::size_t i = 0; i < length; i += 2) {
    std::uint32_t word = static_cast<std::uint32_t>(data[i]) << 8;
    if (i + 1 < length) word |= data[i + 1];
    sum += word;
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<std::uint16_t>(~sum & 0xFFFF);
}

std::uint16_t referenceTransportChecksum(const std::uint8_t* src, const std::uint8_t* dst,
                                         std::size_t addrLength, std::uint8_t protocol,
                                         const std::uint8_t* segment, std::size_t length) {
  // Pseudo-header: for IPv4 src, dst, a zero byte, protocol and a 16-bit length (12 bytes); for
  // IPv6 src, dst, a 32-bit length, three zeros and the protocol (40 bytes); addrLength picks the
  // layout.
  Bytes buf(src, src + addrLength);
  buf.insert(buf.end(), dst, dst + addrLength);
  if (addrLength == 4) {
    buf.push_back(0);
    buf.push_back(protocol);
    put16(buf, static_cast<std::uint16_t>(length));
  } else {
    put32(buf, static_cast<std::uint32_t>(length));
    buf.insert(buf.end(), {0, 0, 0, protocol});
  }
  buf.insert(buf.end(), segment, segment + length);
  return referenceChecksum(buf.data(), buf.size());
}

// Addresses are parsed here, so build() never sees an invalid one.
PacketBuilder PacketBuilder::ipv4(std::string_view src, std::string_view dst) {
  PacketBuilder b;
  parseAddress(AF_INET, src, b.src_);
  parseAddress(AF_INET, dst, b.dst_);
  return b;
}

PacketBuilder PacketBuilder::ipv6(std::string_view src, std::string_view dst) {
  PacketBuilder b;
  b.v6_ = true;
  parseAddress(AF_INET6, src, b.src_);
  parseAddress(AF_INET6, dst, b.dst_);
  return b;
}

PacketBuilder& PacketBuilder::ttl(std::uint8_t value) { ttl_ = value; return *this; }
PacketBuilder& PacketBuilder::id(std::uint16_t value) { id_ = value; return *this; }
PacketBuilder& PacketBuilder::tos(std::uint8_t value) { tos_ = value; return *this; }

// Offset is in 8-byte units masked to 13 bits, MF is 0x2000 and DF 0x4000; e.g. offset 185 with MF
// gives 0x20B9.
PacketBuilder& PacketBuilder::fragment(std::uint16_t offset, bool moreFragments, bool dontFragment) {
  fragField_ = static_cast<std::uint16_t>((offset & 0x1FFF) | (moreFragments ? 0x2000 : 0) |
                                          (dontFragment ? 0x4000 : 0));
  return *this;
}

// Options are zero-padded to a 4-byte multiple so the header length in build() is exact.
PacketBuilder& PacketBuilder::ipOptions(Bytes options) {
  ipOptions_ = std::move(options);
  padTo(ipOptions_, 4);
  return *this;
}

// Extensions are emitted in call order; build() fills in each one's next-header byte.
PacketBuilder& PacketBuilder::ipv6Extension(std::uint8_t type, Bytes body) {
  extensions_.push_back(Extension{type, std::move(body)});
  return *this;
}

PacketBuilder& PacketBuilder::tcp(std::uint16_t srcPort, std::uint16_t dstPort, std::uint8_t flags) {
  transport_ = Transport::kTcp;
  protocol_ = 6;
  srcPort_ = srcPort;
  dstPort_ = dstPort;
  tcpFlags_ = flags;
  return *this;
}

PacketBuilder& PacketBuilder::seq(std::uint32_t value) { seq_ = value; return *this; }
PacketBuilder& PacketBuilder::ackNum(std::uint32_t value) { ack_ = value; return *this; }
PacketBuilder& PacketBuilder::window(std::uint16_t value) { window_ = value; return *this; }

PacketBuilder& PacketBuilder::tcpOptions(Bytes options) {
  tcpOptions_ = std::move(options);
  padTo(tcpOptions_, 4);
  return *this;
}

PacketBuilder& PacketBuilder::udp(std::uint16_t srcPort, std::uint16_t dstPort) {
  transport_ = Transport::kUdp;
  protocol_ = 17;
  srcPort_ = srcPort;
  dstPort_ = dstPort;
  return *this;
}

PacketBuilder& PacketBuilder::icmp(std::uint8_t type, std::uint8_t code, std::uint32_t body) {
  transport_ = Transport::kIcmp;
  // v6_ is fixed by the factory, so ICMP gets 58 (ICMPv6) for an ipv6() builder and 1 otherwise.
  protocol_ = v6_ ? 58 : 1;
  icmpType_ = type;
  icmpCode_ = code;
  icmpBody_ = body;
  return *this;
}

// A bare protocol number with no transport header: build() emits only the payload and computes no
// transport checksum.
PacketBuilder& PacketBuilder::protocol(std::uint8_t number) {
  transport_ = Transport::kNone;
  protocol_ = number;
  return *this;
}

PacketBuilder& PacketBuilder::payload(Bytes bytes) { payload_ = std::move(bytes); return *this; }

PacketBuilder& PacketBuilder::payload(std::string_view text) {
  payload_.assign(text.begin(), text.end());
  return *this;
}

PacketBuilder& PacketBuilder::payloadSize(std::size_t size) {
  payload_.resize(size);
  // Deterministic filler, i * 7 + 3 truncated to a byte: 3, 10, 17, ..., so a test can check the
  // bytes without storing them.
  for (std::size_t i = 0; i < size; ++i) payload_[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return *this;
}

// When off, the transport and IPv4 header checksum fields stay zero.
PacketBuilder& PacketBuilder::checksums(bool on) { checksums_ = on; return *this; }

Bytes PacketBuilder::build() const {
  // Transport segment first: the IP header needs its length.
  Bytes seg;
  std::size_t checksumAt = 0;
  bool hasChecksum = true;
  switch (transport_) {
    case Transport::kTcp:
      put16(seg, srcPort_);
      put16(seg, dstPort_);
      put32(seg, seq_);
      put32(seg, ack_);
      // Data offset in 32-bit words in the high nibble: 20 bytes plus 4 option bytes gives 6, byte
      // 0x60.
      seg.push_back(static_cast<std::uint8_t>(((20 + tcpOptions_.size()) / 4) << 4));
      seg.push_back(tcpFlags_);
      put16(seg, window_);
      // The checksum position is remembered and written as zero, because the sum is computed over
      // a zero field.
      checksumAt = seg.size();
      put16(seg, 0);
      put16(seg, 0);  // urgent pointer
      seg.insert(seg.end(), tcpOptions_.begin(), tcpOptions_.end());
      break;
    case Transport::kUdp:
      put16(seg, srcPort_);
      put16(seg, dstPort_);
      // UDP length covers the 8-byte header plus the payload.
      put16(seg, static_cast<std::uint16_t>(8 + payload_.size()));
      checksumAt = seg.size();
      put16(seg, 0);
      break;
    case Transport::kIcmp:
      seg.push_back(icmpType_);
      seg.push_back(icmpCode_);
      checksumAt = seg.size();
      put16(seg, 0);
      // The four bytes after the checksum (e.g. identifier and sequence of an echo) come from one
      // 32-bit value.
      put32(seg, icmpBody_);
      break;
    case Transport::kNone:
      hasChecksum = false;
      break;
  }
  // The payload follows every transport header and is the whole segment for Transport::kNone.
  seg.insert(seg.end(), payload_.begin(), payload_.end());

  if (checksums_ && hasChecksum) {
    const std::size_t addrLen = v6_ ? 16 : 4;
    std::uint16_t sum;
    // ICMPv4 sums the segment alone; ICMPv6, TCP and UDP include the pseudo-header.
    if (transport_ == Transport::kIcmp && !v6_) {
      sum = referenceChecksum(seg.data(), seg.size());
    } else {
      sum = referenceTransportChecksum(src_, dst_, addrLen, protocol_, seg.data(), seg.size());
      // A computed UDP checksum of zero is sent as 0xFFFF, since zero in that field means no
      // checksum.
      if (transport_ == Transport::kUdp && sum == 0) sum = 0xFFFF;
    }
    set16(seg, checksumAt, sum);
  }

  Bytes pkt;
  if (!v6_) {
    // hdr is 20 plus the padded options, so hdr / 4 is the IHL in the low nibble beside version 4;
    // no options gives 0x45.
    const std::size_t hdr = 20 + ipOptions_.size();
    pkt.push_back(static_cast<std::uint8_t>(0x40 | (hdr / 4)));
    pkt.push_back(tos_);
    put16(pkt, static_cast<std::uint16_t>(hdr + seg.size()));
    put16(pkt, id_);
    put16(pkt, fragField_);
    pkt.push_back(ttl_);
    pkt.push_back(protocol_);
    // Written as zero first; the header checksum is filled over the hdr bytes once addresses and
    // options are in place.
    put16(pkt, 0);
    pkt.insert(pkt.end(), src_, src_ + 4);
    pkt.insert(pkt.end(), dst_, dst_ + 4);
    pkt.insert(pkt.end(), ipOptions_.begin(), ipOptions_.end());
    if (checksums_) set16(pkt, 10, referenceChecksum(pkt.data(), hdr));
  } else {
    Bytes ext;
    for (std::size_t i = 0; i < extensions_.size(); ++i) {
      const Extension& e = extensions_[i];
      // Each extension's next-header byte names the following extension, and the last one names
      // the transport protocol.
      const std::uint8_t next = i + 1 < extensions_.size() ? extensions_[i + 1].type : protocol_;
      Bytes h{next, 0};
      h.insert(h.end(), e.body.begin(), e.body.end());
      // Type 44 has a fixed 8-byte size with no length field, so the body is cut or padded to 6
      // bytes and byte 1 stays zero.
      if (e.type == 44) {
        h.resize(8, 0);
      } else if (e.type == 51) {
        padTo(h, 8);  // IPv6 AH is a multiple of 8 bytes too
        h[1] = static_cast<std::uint8_t>(h.size() / 4 - 2);
      } else {
        // Other types count in 8-byte units minus 1: a 2-byte body pads to 8 and gives 0.
        padTo(h, 8);
        h[1] = static_cast<std::uint8_t>(h.size() / 8 - 1);
      }
      ext.insert(ext.end(), h.begin(), h.end());
    }
    const std::uint8_t first = extensions_.empty() ? protocol_ : extensions_.front().type;
    // Version 6, traffic class from tos_, flow label zero.
    put32(pkt, (6u << 28) | (static_cast<std::uint32_t>(tos_) << 20));
    // Payload length excludes the 40-byte fixed header but includes the extensions.
    put16(pkt, static_cast<std::uint16_t>(ext.size() + seg.size()));
    pkt.push_back(first);
    pkt.push_back(ttl_);
    pkt.insert(pkt.end(), src_, src_ + 16);
    pkt.insert(pkt.end(), dst_, dst_ + 16);
    pkt.insert(pkt.end(), ext.begin(), ext.end());
  }
  pkt.insert(pkt.end(), seg.begin(), seg.end());
  return pkt;
}

namespace {

// Writes length-prefixed labels ending in a zero byte: "a.bc" gives 01 'a' 02 'b' 'c' 00; a
// trailing dot leaves an empty remainder, so "a." encodes like "a".
void putName(Bytes& b, std::string_view name) {
  while (!name.empty()) {
    const std::size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    b.push_back(static_cast<std::uint8_t>(label.size()));
    b.insert(b.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  b.push_back(0);
}

}  // namespace

// After the flags come one question and zero answer, authority and additional counts; the question
// starts at offset 12.
Bytes dnsQuery(std::uint16_t id, std::string_view name, std::uint16_t qtype) {
  Bytes b;
  put16(b, id);
  put16(b, 0x0100);  // standard query, recursion desired
  put16(b, 1);       // one question
  put16(b, 0);
  put16(b, 0);
  put16(b, 0);
  putName(b, name);
  put16(b, qtype);
  put16(b, 1);  // class IN
  return b;
}

Bytes dnsResponseA(std::uint16_t id, std::string_view name, const std::vector<std::string>& addresses,
                   std::uint32_t ttl) {
  // Starts from the matching query so the question is echoed; offsets 2 and 6 are the flags and
  // the answer count.
  Bytes b = dnsQuery(id, name, 1);
  set16(b, 2, 0x8180);  // response, recursion desired and available, no error
  set16(b, 6, static_cast<std::uint16_t>(addresses.size()));
  for (const std::string& a : addresses) {
    // 0xC00C is a compression pointer to offset 12, where the question name starts; type A, class
    // IN, TTL and a 4-byte data length follow.
    put16(b, 0xC00C);  // pointer to the question name
    put16(b, 1);
    put16(b, 1);
    put32(b, ttl);
    put16(b, 4);
    std::uint8_t addr[4];
    parseAddress(AF_INET, a, addr);
    b.insert(b.end(), addr, addr + 4);
  }
  return b;
}

}  // namespace test_support
