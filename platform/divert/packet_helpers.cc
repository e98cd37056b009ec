/*
 * Parses IPv4 and IPv6 packets in place and rewrites their checksums. parsePacket walks the IP
 * header, any IPv6 extension headers and one transport header, checking each length against the
 * bytes left and storing pointers into the caller's buffer. calcChecksums reparses the packet,
 * then zeroes and recomputes each checksum field whose header was found and not masked out by
 * flags. addBytes and fold produce one's complement sums, and pseudoSum adds the IPv4 or IPv6
 * pseudo-header for the transport checksums.
 */
#include "platform/divert/packet_helpers.h"

#include <cstring>

namespace divert {
namespace {

// IPv6 Next Header values that parsePacket skips as extension headers; any other value ends the
// chain as the upper-layer protocol.
constexpr std::uint8_t kExtHopByHop = 0;
constexpr std::uint8_t kExtRouting = 43;
constexpr std::uint8_t kExtFragment = 44;
constexpr std::uint8_t kExtAuth = 51;
constexpr std::uint8_t kExtDestOpts = 60;
constexpr std::uint8_t kExtMobility = 135;

// One's complement sum in memory byte order: summing native-order words and
// storing the folded result natively yields the network-order checksum
// (RFC 1071, byte order independence). 32-bit halves of 64-bit loads are
// added into a 64-bit accumulator, which cannot overflow for any IP packet.
std::uint64_t addBytes(const std::uint8_t* p, std::size_t n, std::uint64_t acc) {
  // 13 bytes go as one 8-byte step, one 4-byte step and a last byte padded with a zero into a
  // 16-bit word.
  while (n >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    acc += (w & 0xFFFFFFFFu) + (w >> 32);
    p += 8;
    n -= 8;
  }
  if (n >= 4) {
    std::uint32_t w;
    std::memcpy(&w, p, 4);
    acc += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    std::uint16_t w;
    std::memcpy(&w, p, 2);
    acc += w;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    const std::uint8_t last[2] = {*p, 0};
    std::uint16_t w;
    std::memcpy(&w, last, 2);
    acc += w;
  }
  return acc;
}

std::uint16_t fold(std::uint64_t acc) {
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<std::uint16_t>(acc);
}

std::uint64_t pseudoSum(const ParsedPacket& p, std::uint8_t proto, std::size_t length) {
  if (p.ipHeader != nullptr) {
    // IPv4 pseudo-header: both addresses, a zero byte, the protocol and the 16-bit transport
    // length, 12 bytes.
    std::uint8_t ph[12];
    std::memcpy(ph, &p.ipHeader->srcAddr, 4);
    std::memcpy(ph + 4, &p.ipHeader->dstAddr, 4);
    ph[8] = 0;
    ph[9] = proto;
    const std::uint16_t len = htons(static_cast<std::uint16_t>(length));
    std::memcpy(ph + 10, &len, 2);
    return addBytes(ph, sizeof ph, 0);
  }
  // IPv6 pseudo-header: both addresses, a 32-bit length, three zero bytes from the initializer,
  // then the protocol in byte 39.
  std::uint8_t ph[40] = {};
  std::memcpy(ph, p.ipv6Header->srcAddr, 16);
  std::memcpy(ph + 16, p.ipv6Header->dstAddr, 16);
  const std::uint32_t len = htonl(static_cast<std::uint32_t>(length));
  std::memcpy(ph + 32, &len, 4);
  ph[39] = proto;
  return addBytes(ph, sizeof ph, 0);
}

// A transport checksum (the field must be 0 while it is computed): the full
// one, or only the pseudo-header sum when the NIC finishes it (offload form).
// The result is in memory order, ready to be stored as is.
std::uint16_t transportChecksum(const ParsedPacket& p, std::uint8_t proto, const std::uint8_t* start,
                                std::size_t length, bool pseudoOnly, bool zeroMeansNone) {
  const std::uint64_t pseudo = pseudoSum(p, proto, length);
  // The pseudo-only sum is folded but, unlike the full checksum below, not complemented.
  if (pseudoOnly) return fold(pseudo);
  std::uint16_t sum = static_cast<std::uint16_t>(~fold(addBytes(start, length, pseudo)));
  // Only UDP passes zeroMeansNone: a 0 there would read as no checksum, so the equivalent 0xFFFF
  // is stored.
  if (zeroMeansNone && sum == 0) sum = 0xFFFF;
  return sum;
}

}  // namespace

bool parsePacket(std::uint8_t* data, std::size_t length, ParsedPacket& out) noexcept {
  // Clearing out first keeps every header a failed parse did not reach null.
  out = ParsedPacket{};
  if (data == nullptr || length < 1) return false;

  std::uint8_t* cur = data;
  std::size_t left = length;
  std::uint8_t proto = 0;
  bool transport = true;  // false for fragments that do not start the datagram

  switch (data[0] >> 4) {
    case 4: {
      if (left < sizeof(IpHeader)) return false;
      auto* ip = reinterpret_cast<IpHeader*>(cur);
      const std::size_t hdr = ip->hdrLength() * 4u;
      // versionIhl 0x45 gives hdr 20; an IHL below 5, options past the buffer or a total length
      // unequal to length (trailing bytes included) fail.
      if (hdr < sizeof(IpHeader) || ip->totalLength() != length || hdr > left) return false;
      out.ipHeader = ip;
      proto = ip->protocol;
      // Only offset 0 carries the transport header; a later fragment's bytes after the IP header
      // become the payload.
      transport = ip->fragmentOffset() == 0;
      cur += hdr;
      left -= hdr;
      break;
    }
    case 6: {
      if (left < sizeof(Ipv6Header)) return false;
      auto* ip6 = reinterpret_cast<Ipv6Header*>(cur);
      if (ip6->payloadLength() != left - sizeof(Ipv6Header)) return false;
      out.ipv6Header = ip6;
      proto = ip6->nextHdr;
      cur += sizeof(Ipv6Header);
      left -= sizeof(Ipv6Header);
      bool seenFragment = false;
      for (;;) {
        std::size_t extLen = 0;
        switch (proto) {
          case kExtHopByHop:
          case kExtRouting:
          case kExtDestOpts:
          case kExtMobility:
            if (left < 2) return false;
            // These headers count 8-byte units beyond the first 8: cur[1] = 0 means 8 bytes,
            // cur[1] = 2 means 24.
            extLen = (static_cast<std::size_t>(cur[1]) + 1) * 8;
            break;
          case kExtAuth:
            if (left < 2) return false;
            // AH counts 4-byte units minus 2: cur[1] = 4 means 24 bytes.
            extLen = (static_cast<std::size_t>(cur[1]) + 2) * 4;
            break;
          case kExtFragment: {
            // A second fragment header fails; the 13-bit offset is the top of bytes 2-3, above
            // three flag bits.
            if (seenFragment || left < 8) return false;
            seenFragment = true;
            extLen = 8;
            const std::uint16_t offset = static_cast<std::uint16_t>((cur[2] << 8 | cur[3]) >> 3);
            if (offset != 0) transport = false;
            break;
          }
          default:
            break;
        }
        if (extLen == 0) break;
        if (extLen > left) return false;
        // Each extension header's first byte names the header after it.
        proto = cur[0];
        cur += extLen;
        left -= extLen;
        if (!transport) break;  // what follows a later fragment is its data
      }
      break;
    }
    default:
      return false;
  }

  if (transport) {
    switch (proto) {
      case kProtoTcp: {
        if (left < sizeof(TcpHeader)) return false;
        auto* tcp = reinterpret_cast<TcpHeader*>(cur);
        const std::size_t hdr = tcp->hdrLength() * 4u;
        // Data offset 0x50 gives 20 bytes; TCP options count as header, not payload.
        if (hdr < sizeof(TcpHeader) || hdr > left) return false;
        out.tcpHeader = tcp;
        cur += hdr;
        left -= hdr;
        break;
      }
      case kProtoUdp: {
        if (left < sizeof(UdpHeader)) return false;
        auto* udp = reinterpret_cast<UdpHeader*>(cur);
        // The UDP length must equal exactly the bytes after the IP headers, so padded or truncated
        // datagrams fail.
        if (udp->totalLength() != left) return false;
        out.udpHeader = udp;
        cur += sizeof(UdpHeader);
        left -= sizeof(UdpHeader);
        break;
      }
      case kProtoIcmp:
        // ICMP is accepted only over IPv4 and ICMPv6 only over IPv6; a mismatch fails with the IP
        // header kept.
        if (out.ipHeader == nullptr || left < sizeof(IcmpHeader)) return false;
        out.icmpHeader = reinterpret_cast<IcmpHeader*>(cur);
        cur += sizeof(IcmpHeader);
        left -= sizeof(IcmpHeader);
        break;
      case kProtoIcmpv6:
        if (out.ipv6Header == nullptr || left < sizeof(Icmpv6Header)) return false;
        out.icmpv6Header = reinterpret_cast<Icmpv6Header*>(cur);
        cur += sizeof(Icmpv6Header);
        left -= sizeof(Icmpv6Header);
        break;
      default:
        break;
    }
  }

  out.payloadLength = static_cast<std::uint32_t>(left);
  out.payload = left == 0 ? nullptr : cur;
  return true;
}

unsigned calcChecksums(std::uint8_t* data, std::size_t length, const Address* address,
                       std::uint64_t flags) noexcept {
  ParsedPacket p;
  // A malformed later header does not stop the headers before it from being
  // fixed: parsePacket keeps those set.
  (void)parsePacket(data, length, p);
  // Without an IP header no other header can be located, so nothing is written.
  if (p.ipHeader == nullptr && p.ipv6Header == nullptr) return 0;

  const std::uint8_t* end = data + length;
  // rest is the byte count from a header to the buffer end; each transport checksum spans its
  // header and all data after it.
  auto rest = [end](const void* from) {
    return static_cast<std::size_t>(end - static_cast<const std::uint8_t*>(from));
  };
  unsigned count = 0;

  if (p.ipHeader != nullptr && (flags & kHelperNoIpChecksum) == 0) {
    p.ipHeader->checksum = 0;
    // With PseudoIPChecksum set the field stays 0, its offload form, yet still counts as written.
    if (address == nullptr || address->PseudoIPChecksum == 0) {
      p.ipHeader->checksum =
          static_cast<std::uint16_t>(~fold(addBytes(data, p.ipHeader->hdrLength() * 4u, 0)));
    }
    ++count;
  }
  if (p.icmpHeader != nullptr && (flags & kHelperNoIcmpChecksum) == 0) {
    p.icmpHeader->checksum = 0;
    const auto* start = reinterpret_cast<const std::uint8_t*>(p.icmpHeader);
    // ICMP over IPv4 has no pseudo-header, so only its header and data are summed.
    p.icmpHeader->checksum = static_cast<std::uint16_t>(~fold(addBytes(start, rest(start), 0)));
    ++count;
  }
  if (p.icmpv6Header != nullptr && (flags & kHelperNoIcmpv6Checksum) == 0) {
    p.icmpv6Header->checksum = 0;
    const auto* start = reinterpret_cast<const std::uint8_t*>(p.icmpv6Header);
    p.icmpv6Header->checksum = transportChecksum(p, kProtoIcmpv6, start, rest(start), false, false);
    ++count;
  }
  if (p.tcpHeader != nullptr && (flags & kHelperNoTcpChecksum) == 0) {
    p.tcpHeader->checksum = 0;
    const auto* start = reinterpret_cast<const std::uint8_t*>(p.tcpHeader);
    const bool pseudo = address != nullptr && address->PseudoTCPChecksum != 0;
    p.tcpHeader->checksum = transportChecksum(p, kProtoTcp, start, rest(start), pseudo, false);
    ++count;
  }
  if (p.udpHeader != nullptr && (flags & kHelperNoUdpChecksum) == 0) {
    p.udpHeader->checksum = 0;
    const auto* start = reinterpret_cast<const std::uint8_t*>(p.udpHeader);
    const bool pseudo = address != nullptr && address->PseudoUDPChecksum != 0;
    p.udpHeader->checksum = transportChecksum(p, kProtoUdp, start, rest(start), pseudo, true);
    ++count;
  }
  return count;
}

}  // namespace divert
