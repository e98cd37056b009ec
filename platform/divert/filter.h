// The diversion filter language: compiler and evaluator.
//
// Grammar (keywords and field names are case-insensitive):
//   filter  := or
//   or      := and { ("or" | "||") and }
//   and     := unary { ("and" | "&&") unary }
//   unary   := ("!" | "not") unary | "(" or ")" | "true" | "false" | test
//   test    := FIELD [ ("==" | "=" | "!=" | "<" | ">" | "<=" | ">=") VALUE ]
// VALUE is a decimal or 0x-hex number below 2^32, a dotted IPv4 address or
// an IPv6 address. A bare FIELD means FIELD != 0. A test on a field the
// packet does not have (tcp.DstPort on a UDP packet, ip.SrcAddr on IPv6) is
// false; "!" negates the result of that test as usual.
//
// Fields: outbound inbound loopback impostor ifIdx subIfIdx ip ipv6 icmp
// icmpv6 tcp udp; ip.{HdrLength TOS Length Id DF MF FragOff TTL Protocol
// Checksum SrcAddr DstAddr}; ipv6.{TrafficClass FlowLabel Length NextHdr
// HopLimit SrcAddr DstAddr}; icmp.{Type Code Checksum Body} and the same
// for icmpv6; tcp.{SrcPort DstPort SeqNum AckNum HdrLength Urg Ack Psh Rst
// Syn Fin Window Checksum UrgPtr PayloadLength}; udp.{SrcPort DstPort
// Length Checksum PayloadLength}.
//
// compile() turns the text into a flat decision program: a list of tests,
// each naming the next test (always a later one) or the final verdict for
// either outcome. A compiled Filter is immutable; evaluate() allocates
// nothing, never fails and may be called from many threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/divert/address.h"
#include "platform/divert/packet_helpers.h"

namespace divert {

enum class FilterField : std::uint8_t {
  kOutbound, kInbound, kLoopback, kImpostor, kIfIdx, kSubIfIdx,
  kIp, kIpv6, kIcmp, kIcmpv6, kTcp, kUdp,
  kIpHdrLength, kIpTos, kIpLength, kIpId, kIpDf, kIpMf, kIpFragOff, kIpTtl,
  kIpProtocol, kIpChecksum, kIpSrcAddr, kIpDstAddr,
  kIpv6TrafficClass, kIpv6FlowLabel, kIpv6Length, kIpv6NextHdr, kIpv6HopLimit,
  kIpv6SrcAddr, kIpv6DstAddr,
  kIcmpType, kIcmpCode, kIcmpChecksum, kIcmpBody,
  kIcmpv6Type, kIcmpv6Code, kIcmpv6Checksum, kIcmpv6Body,
  kTcpSrcPort, kTcpDstPort, kTcpSeqNum, kTcpAckNum, kTcpHdrLength, kTcpUrg,
  kTcpAck, kTcpPsh, kTcpRst, kTcpSyn, kTcpFin, kTcpWindow, kTcpChecksum,
  kTcpUrgPtr, kTcpPayloadLength,
  kUdpSrcPort, kUdpDstPort, kUdpLength, kUdpChecksum, kUdpPayloadLength,
};

// The field's name as written in filters ("tcp.DstPort").
[[nodiscard]] std::string_view filterFieldName(FilterField field);

enum class FilterOp : std::uint8_t { kEq, kNe, kLt, kGt, kLe, kGe };

// Field values are unsigned; addresses are numbers in host order (IPv4:
// 32 bits, IPv6: 128 bits, most significant byte first on the wire).
using FilterValue = unsigned __int128;

// lhs op rhs.
bool compare(FilterValue lhs, FilterOp op, FilterValue rhs);

struct FilterTest {
  static constexpr std::int16_t kAccept = -1;
  static constexpr std::int16_t kReject = -2;

  FilterField field;
  FilterOp op;
  FilterValue value;
  std::int16_t onTrue;   // next test index, kAccept or kReject
  std::int16_t onFalse;
};

struct FilterError {
  std::string message;    // e.g. "unexpected token 'foo' at 12"
  std::size_t position = 0;  // byte offset of the offending token
};

class Filter {
 public:
  // Deepest nesting of "(" and "!"/"not" accepted.
  static constexpr int kMaxNesting = 64;
  // Most tests a program may hold.
  static constexpr std::size_t kMaxTests = 256;

  // Compiles the filter text. On failure returns nothing and, when `error`
  // is given, fills it with the message and position of the first fault.
  [[nodiscard]] static std::optional<Filter> compile(std::string_view text,
                                                     FilterError* error = nullptr);

  // Whether the packet (parsed by parsePacket) with its address record
  // matches the filter.
  [[nodiscard]] bool evaluate(const ParsedPacket& packet, const Address& address) const noexcept;

  // Parses the packet and evaluates; the packet bytes are not changed.
  [[nodiscard]] bool evaluate(std::uint8_t* data, std::size_t length,
                              const Address& address) const noexcept;

  // What a rule installer may rely on. Each answer is exact when true
  // ("no packet of that kind can match"); false means the filter may match
  // such packets.
  [[nodiscard]] bool excludesLoopback() const { return excludesLoopback_; }
  [[nodiscard]] bool matchesOnlyOutbound() const { return onlyOutbound_; }
  [[nodiscard]] bool matchesOnlyInbound() const { return onlyInbound_; }

  // The program: evaluation starts at entry() (a test index, or
  // FilterTest::kAccept/kReject for a constant filter).
  [[nodiscard]] std::int16_t entry() const { return entry_; }
  [[nodiscard]] std::span<const FilterTest> tests() const { return tests_; }

 private:
  Filter() = default;

  std::vector<FilterTest> tests_;
  std::int16_t entry_ = FilterTest::kReject;
  bool excludesLoopback_ = false;
  bool onlyOutbound_ = false;
  bool onlyInbound_ = false;
};

}  // namespace divert
