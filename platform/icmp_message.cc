#include <cstdint>
#include <optional>
#include <span>

#include "base/span_reader.h"
#include "platform/icmp_socket.h"

namespace platform {

namespace {

constexpr std::uint8_t kEchoReply = 0;
constexpr std::uint8_t kDestUnreachable = 3;
constexpr std::uint8_t kSourceQuench = 4;
constexpr std::uint8_t kEchoRequest = 8;
constexpr std::uint8_t kTimeExceeded = 11;
constexpr std::uint8_t kParameterProblem = 12;
constexpr std::uint8_t kProtocolIcmp = 1;
constexpr std::size_t kIcmpHeader = 8;

std::optional<std::uint16_t> be16(const base::SpanReader& in, std::size_t at) {
  const auto bytes = in.slice(at, 2);
  if (!bytes) return std::nullopt;
  return static_cast<std::uint16_t>(((*bytes)[0] << 8) | (*bytes)[1]);
}

// The IPv4 header at the start of `in`: its length, or nullopt when it is not
// a whole, well-formed header.
struct Ipv4Header {
  std::size_t length = 0;
  std::uint8_t ttl = 0;
  std::uint8_t protocol = 0;
  std::uint32_t source = 0;
  std::uint32_t destination = 0;
};

std::optional<Ipv4Header> ipv4Header(const base::SpanReader& in) {
  std::uint8_t version_ihl = 0;
  if (!in.le(0, version_ihl) || (version_ihl >> 4) != 4) return std::nullopt;
  Ipv4Header header;
  header.length = static_cast<std::size_t>(version_ihl & 0x0F) * 4;
  if (header.length < 20 || header.length > in.size()) return std::nullopt;
  if (!in.le(8, header.ttl) || !in.le(9, header.protocol) || !in.le(12, header.source) ||
      !in.le(16, header.destination)) {
    return std::nullopt;
  }
  return header;
}

bool isError(std::uint8_t type) {
  return type == kDestUnreachable || type == kSourceQuench || type == kTimeExceeded || type == kParameterProblem;
}

}  // namespace

std::uint32_t ipStatusOf(std::uint8_t type, std::uint8_t code) {
  switch (type) {
    case kEchoReply:
      return kIpSuccess;
    case kDestUnreachable:
      switch (code) {
        case 0:
        case 6:
          return kIpDestNetUnreachable;
        case 1:
        case 7:
          return kIpDestHostUnreachable;
        case 2:
          return kIpDestProtUnreachable;
        case 3:
          return kIpDestPortUnreachable;
        case 4:
          return kIpPacketTooBig;
        default:
          return kIpGeneralFailure;
      }
    case kTimeExceeded:
      return code == 0 ? kIpTtlExpiredTransit : code == 1 ? kIpTtlExpiredReassem : kIpGeneralFailure;
    case kParameterProblem:
      return kIpParamProblem;
    case kSourceQuench:
      return kIpSourceQuench;
    default:
      return kIpGeneralFailure;
  }
}

std::optional<IcmpMessage> parseIcmpMessage(std::span<const std::uint8_t> bytes, bool with_ip_header) {
  base::SpanReader packet(bytes);
  IcmpMessage message;
  std::size_t icmp_at = 0;
  if (with_ip_header) {
    const auto ip = ipv4Header(packet);
    if (!ip || ip->protocol != kProtocolIcmp) return std::nullopt;
    icmp_at = ip->length;
    message.source = ip->source;
  }
  const auto icmp_bytes = packet.slice(icmp_at, bytes.size() - icmp_at);
  if (!icmp_bytes || icmp_bytes->size() < kIcmpHeader) return std::nullopt;
  base::SpanReader icmp(*icmp_bytes);
  if (!icmp.le(0, message.type) || !icmp.le(1, message.code)) return std::nullopt;

  if (message.type == kEchoReply) {
    const auto id = be16(icmp, 4);
    const auto sequence = be16(icmp, 6);
    if (!id || !sequence) return std::nullopt;
    message.kind = IcmpMessage::Kind::kEchoReply;
    message.id = *id;
    message.sequence = *sequence;
    return message;
  }
  if (!isError(message.type)) return std::nullopt;

  // An error quotes the IP header of the offending datagram and at least the
  // first 8 bytes of its payload: for our echo, type, code, checksum, id and
  // sequence.
  const auto quoted_bytes = icmp.slice(kIcmpHeader, icmp.size() - kIcmpHeader);
  if (!quoted_bytes) return std::nullopt;
  base::SpanReader quoted(*quoted_bytes);
  const auto quoted_ip = ipv4Header(quoted);
  if (!quoted_ip || quoted_ip->protocol != kProtocolIcmp) return std::nullopt;
  std::uint8_t quoted_type = 0;
  if (!quoted.le(quoted_ip->length, quoted_type) || quoted_type != kEchoRequest) return std::nullopt;
  const auto id = be16(quoted, quoted_ip->length + 4);
  const auto sequence = be16(quoted, quoted_ip->length + 6);
  if (!id || !sequence) return std::nullopt;
  message.kind = IcmpMessage::Kind::kError;
  message.id = *id;
  message.sequence = *sequence;
  message.quoted_destination = quoted_ip->destination;
  message.quoted_ttl = quoted_ip->ttl;
  return message;
}

}  // namespace platform
