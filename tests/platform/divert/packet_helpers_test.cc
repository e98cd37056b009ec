/*
 * Tests parsePacket, which finds the headers of a raw IPv4 or IPv6 packet and fills a ParsedPacket
 * with pointers into that same buffer, and calcChecksums, which rewrites checksum fields in place,
 * optionally steered by an Address record and skip flags. PacketBuilder writes correct checksums
 * unless told not to, so most checksum tests corrupt fields and expect calcChecksums to restore
 * the built bytes exactly. Malformed and truncated packets must fail parsing while keeping only a
 * valid outer IP header. The raw-socket fixture then sends packets to loopback so that the Linux
 * stack itself judges the checksums, and skips without CAP_NET_RAW.
 */
#include "platform/divert/packet_helpers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/packet_builder.h"

namespace divert {
namespace {

using test_support::Bytes;
using test_support::dnsQuery;
using test_support::dnsResponseA;
using test_support::PacketBuilder;

// Both builders put a base IP header at offset 0, 20 bytes for IPv4 and 40 for IPv6, which the
// hard-coded offsets below assume.
PacketBuilder v4() { return PacketBuilder::ipv4("192.168.1.10", "93.184.216.34"); }
PacketBuilder v6() { return PacketBuilder::ipv6("2001:db8::10", "2001:db8:1::34"); }

// Absent headers map to -1, matching the table convention in ParseCase.
std::ptrdiff_t offsetOf(const void* p, const Bytes& b) {
  return p == nullptr ? -1 : static_cast<const std::uint8_t*>(p) - b.data();
}

// Byte 16 of the record holds the flag bits. Starting from a zeroed Address, each setter must
// light only its own bit, e.g. Loopback alone gives 0x02.
TEST(AddressRecord, FlagBitsFollowTheRecordLayout) {
  struct Case {
    void (*set)(Address&);
    std::uint8_t bit;
  };
  const Case cases[] = {
      {[](Address& a) { a.Direction = kDirectionInbound; }, 0x01},
      {[](Address& a) { a.Loopback = 1; }, 0x02},
      {[](Address& a) { a.Impostor = 1; }, 0x04},
      {[](Address& a) { a.PseudoIPChecksum = 1; }, 0x08},
      {[](Address& a) { a.PseudoTCPChecksum = 1; }, 0x10},
      {[](Address& a) { a.PseudoUDPChecksum = 1; }, 0x20},
  };
  for (const Case& c : cases) {
    Address a{};
    c.set(a);
    std::uint8_t bytes[sizeof(Address)];
    // Copying to a byte array reads the raw layout without aliasing the struct.
    std::memcpy(bytes, &a, sizeof bytes);
    EXPECT_EQ(bytes[16], c.bit);
  }
}

// ---- Parsing --------------------------------------------------------------

struct ParseCase {
  const char* name;
  Bytes packet;
  // Offsets of each header from the packet start, -1 when absent.
  std::ptrdiff_t ip, ipv6, icmp, icmpv6, tcp, udp, payload;
  // Zero when the packet carries no payload, in which case payload is null.
  std::uint32_t payloadLength;
};

// IP options of 4 bytes put TCP at 24, and 8 TCP option bytes put the payload at 24+20+8=52. In
// the IPv6 chain, hop-by-hop with 6 option bytes takes 8, routing with 14 takes 16 and an empty
// destination-options header takes 8, so UDP is at 72 and the payload at 80. For a later fragment
// no transport header is located, so the payload starts right after the IP headers.
TEST(ParsePacket, FindsEveryHeaderOfWellFormedPackets) {
  const Bytes dns = dnsQuery(0x1234, "www.example.com");
  const std::uint32_t dnsLen = static_cast<std::uint32_t>(dns.size());
  const std::vector<ParseCase> cases = {
      {"tcp", v4().tcp(50000, 443).payload("hello").build(), 0, -1, -1, -1, 20, -1, 40, 5},
      {"tcp without payload", v4().tcp(50000, 443, PacketBuilder::kSyn).build(), 0, -1, -1, -1, 20, -1, -1, 0},
      {"ip and tcp options", v4().ipOptions({0x94, 0x04, 0, 0}).tcp(1, 2).tcpOptions({2, 4, 0x05, 0xb4, 1, 1, 4, 2}).payload("x").build(),
       0, -1, -1, -1, 24, -1, 52, 1},
      {"udp dns", v4().udp(5353, 53).payload(dns).build(), 0, -1, -1, -1, -1, 20, 28, dnsLen},
      {"icmp echo", v4().icmp(8, 0, 0x00010002).payload("ping").build(), 0, -1, 20, -1, -1, -1, 28, 4},
      {"other protocol", v4().protocol(47).payload("gre!").build(), 0, -1, -1, -1, -1, -1, 20, 4},
      {"later ipv4 fragment", v4().fragment(185, false).protocol(6).payload(Bytes(24, 0xAB)).build(),
       0, -1, -1, -1, -1, -1, 20, 24},
      {"ipv6 tcp", v6().tcp(50000, 443).payload("abc").build(), -1, 0, -1, -1, 40, -1, 60, 3},
      {"ipv6 icmpv6", v6().icmp(128, 0, 7).payload("pp").build(), -1, 0, -1, 40, -1, -1, 48, 2},
      {"ipv6 extension chain", v6().ipv6Extension(0, {1, 4, 0, 0, 0, 0}).ipv6Extension(43, Bytes(14, 0))
                                   .ipv6Extension(60).udp(1000, 53).payload(dns).build(),
       -1, 0, -1, -1, -1, 40 + 8 + 16 + 8, 40 + 8 + 16 + 8 + 8, dnsLen},
      {"ipv6 auth header", v6().ipv6Extension(51, Bytes(10, 0)).tcp(1, 2).build(), -1, 0, -1, -1, 56, -1, -1, 0},
      {"ipv6 first fragment", v6().ipv6Extension(44, {0, 0, 0, 0, 0, 1}).udp(1, 2).payload("z").build(),
       -1, 0, -1, -1, -1, 48, 56, 1},
      {"ipv6 later fragment", v6().ipv6Extension(44, {0x05, 0x00, 0, 0, 0, 1}).protocol(17).payload(Bytes(16, 1)).build(),
       -1, 0, -1, -1, -1, -1, 48, 16},
  };
  for (const ParseCase& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = c.packet;
    ParsedPacket p;
    ASSERT_TRUE(parsePacket(b.data(), b.size(), p));
    EXPECT_EQ(offsetOf(p.ipHeader, b), c.ip);
    EXPECT_EQ(offsetOf(p.ipv6Header, b), c.ipv6);
    EXPECT_EQ(offsetOf(p.icmpHeader, b), c.icmp);
    EXPECT_EQ(offsetOf(p.icmpv6Header, b), c.icmpv6);
    EXPECT_EQ(offsetOf(p.tcpHeader, b), c.tcp);
    EXPECT_EQ(offsetOf(p.udpHeader, b), c.udp);
    EXPECT_EQ(offsetOf(p.payload, b), c.payload);
    EXPECT_EQ(p.payloadLength, c.payloadLength);
  }
}

TEST(ParsePacket, ReadsHeaderFieldsInHostOrder) {
  Bytes b = v4().ttl(17).id(0xBEEF).tcp(50000, 443, PacketBuilder::kSyn | PacketBuilder::kAck).build();
  ParsedPacket p;
  ASSERT_TRUE(parsePacket(b.data(), b.size(), p));
  EXPECT_EQ(p.ipHeader->src(), 0xC0A8010Au);
  EXPECT_EQ(p.ipHeader->dst(), 0x5DB8D822u);
  EXPECT_EQ(p.ipHeader->ident(), 0xBEEF);
  EXPECT_EQ(p.ipHeader->ttl, 17);
  EXPECT_EQ(p.ipHeader->totalLength(), b.size());
  EXPECT_EQ(p.tcpHeader->src(), 50000);
  EXPECT_EQ(p.tcpHeader->dst(), 443);
  EXPECT_EQ(p.tcpHeader->flags, TcpHeader::kSyn | TcpHeader::kAck);
}

// Sets a byte of a built packet (a small way to break one field).
Bytes with(Bytes b, std::size_t at, std::uint8_t value) {
  b.at(at) = value;
  return b;
}
Bytes truncated(Bytes b, std::size_t length) {
  b.resize(length);
  return b;
}

// Cases that break the IP layer keep no header at all. Cases that break only a transport header
// keep the IP header, but every inner pointer and the payload length must be cleared.
TEST(ParsePacket, RejectsMalformedPacketsKeepingTheValidOuterHeader) {
  const Bytes tcp = v4().tcp(1, 2).payload("data").build();           // 20 + 20 + 4
  const Bytes udp = v4().udp(1, 2).payload("data").build();           // 20 + 8 + 4
  const Bytes tcp6 = v6().tcp(1, 2).build();                          // 40 + 20
  const Bytes hop6 = v6().ipv6Extension(0, Bytes(6, 0)).udp(1, 2).build();  // 40 + 8 + 8
  struct Case {
    const char* name;
    Bytes packet;
    bool keepsIp;
  };
  // Byte 0 carries version and header length: 0x44 gives 16 bytes, under the minimum, and 0x4F
  // gives 60, past the end. Byte 5 is the low byte of the IPv6 payload length, set to 21 against
  // an actual 20. Byte 41 is the hop-by-hop length, and 5 means 48 bytes. Byte 32 (20+12) is the
  // TCP data offset, where 0x40 is 16 bytes and 0x70 is 28. Byte 25 is the low byte of the 12-byte
  // UDP length.
  const std::vector<Case> cases = {
      {"empty", {}, false},
      {"one byte", {0x45}, false},
      {"version 5", with(tcp, 0, 0x55), false},
      {"ipv4 shorter than its header", truncated(tcp, 19), false},
      {"ipv4 header length 4", with(tcp, 0, 0x44), false},
      {"ipv4 header length past the end", with(v4().protocol(99).build(), 0, 0x4F), false},
      {"ipv4 total length above the bytes", truncated(tcp, tcp.size() - 1), false},
      {"ipv4 total length below the bytes", [&] { Bytes b = tcp; b.push_back(0); return b; }(), false},
      {"ipv6 shorter than its header", truncated(tcp6, 39), false},
      {"ipv6 payload length mismatch", with(tcp6, 5, 21), false},
      {"ipv6 extension past the end", with(hop6, 41, 5), true},
      {"ipv6 two fragment headers",
       v6().ipv6Extension(44).ipv6Extension(44).udp(1, 2).build(), true},
      {"tcp shorter than 20", v4().protocol(6).payload(Bytes(19, 0x50)).build(), true},
      {"tcp data offset 4", with(tcp, 32, 0x40), true},
      {"tcp data offset past the end", with(tcp, 32, 0x70), true},
      {"udp shorter than 8", v4().protocol(17).payload(Bytes(7, 0)).build(), true},
      {"udp length too large", with(udp, 25, 13), true},
      {"udp length too small", with(udp, 25, 11), true},
      {"icmp shorter than 8", v4().protocol(1).payload(Bytes(7, 0)).build(), true},
      {"icmp inside ipv6", v6().protocol(1).payload(Bytes(8, 0)).build(), true},
      {"icmpv6 inside ipv4", v4().protocol(58).payload(Bytes(8, 0)).build(), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes b = c.packet;  // exact-size heap copy: sanitizers see any over-read
    ParsedPacket p;
    EXPECT_FALSE(parsePacket(b.data(), b.size(), p));
    EXPECT_EQ(p.ipHeader != nullptr || p.ipv6Header != nullptr, c.keepsIp);
    EXPECT_EQ(p.tcpHeader, nullptr);
    EXPECT_EQ(p.udpHeader, nullptr);
    EXPECT_EQ(p.icmpHeader, nullptr);
    EXPECT_EQ(p.icmpv6Header, nullptr);
    EXPECT_EQ(p.payload, nullptr);
    EXPECT_EQ(p.payloadLength, 0u);
  }
}

// Every strict prefix, including the empty one, must fail. Each cut is its own exact-size vector,
// so reads past the prefix are reads past the allocation.
TEST(ParsePacket, EveryTruncationOfAValidPacketIsRejected) {
  const std::vector<Bytes> packets = {
      v4().ipOptions({1, 1, 1, 1}).tcp(1, 2).tcpOptions({1, 1, 1, 1}).payload("abc").build(),
      v4().udp(53, 53).payload(dnsResponseA(1, "a.example", {"10.1.2.3", "10.1.2.4"})).build(),
      v6().ipv6Extension(0).ipv6Extension(60, Bytes(12, 1)).icmp(128, 0).payload("x").build(),
  };
  for (const Bytes& full : packets) {
    for (std::size_t len = 0; len < full.size(); ++len) {
      std::vector<std::uint8_t> cut(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(len));
      ParsedPacket p;
      EXPECT_FALSE(parsePacket(cut.data(), cut.size(), p)) << "length " << len;
    }
  }
}

// ---- Checksums ------------------------------------------------------------

// Offsets of the checksum fields of a packet parsed by the code under test.
struct ChecksumFields {
  std::vector<std::size_t> offsets;
};

// Checksum fields sit at offset 10 in the IPv4 header, 2 in ICMP and ICMPv6, 16 in TCP and 6 in
// UDP. IPv6 has no header checksum.
ChecksumFields checksumFields(Bytes& b) {
  ParsedPacket p;
  EXPECT_TRUE(parsePacket(b.data(), b.size(), p));
  ChecksumFields f;
  auto add = [&](const void* header, std::size_t field) {
    if (header != nullptr) f.offsets.push_back(static_cast<std::size_t>(offsetOf(header, b)) + field);
  };
  add(p.ipHeader, 10);
  add(p.icmpHeader, 2);
  add(p.icmpv6Header, 2);
  add(p.tcpHeader, 16);
  add(p.udpHeader, 6);
  return f;
}

// Payload sizes 0, 1 and 7 exercise both even and odd segment lengths. The final fragment has no
// transport header, so only its IP checksum applies.
std::vector<Bytes> checksumPackets() {
  std::vector<Bytes> out;
  for (std::size_t odd : {0u, 1u, 7u}) {
    out.push_back(v4().ipOptions({7, 7, 4}).tcp(443, 50000).tcpOptions({2, 4, 5, 0xb4}).payloadSize(odd).build());
    out.push_back(v4().udp(53, 5353).payloadSize(odd).build());
    out.push_back(v4().icmp(0, 0, 0xABCD0001).payloadSize(odd).build());
    out.push_back(v6().tcp(443, 50000).payloadSize(odd).build());
    out.push_back(v6().ipv6Extension(0).ipv6Extension(60).udp(53, 5353).payloadSize(odd).build());
    out.push_back(v6().icmp(129, 0, 5).payloadSize(odd).build());
  }
  out.push_back(v4().udp(5353, 53).payload(dnsQuery(9, "api.example.org", 28)).build());
  out.push_back(v4().tcp(50000, 443).payloadSize(1400 - 40).build());
  out.push_back(v4().fragment(100, false).protocol(17).payloadSize(33).build());
  return out;
}

TEST(CalcChecksums, AgreesWithAPlainRfc1071Computation) {
  for (const Bytes& expected : checksumPackets()) {
    SCOPED_TRACE(testing::PrintToString(expected.size()) + " byte packet");
    Bytes b = expected;
    const ChecksumFields f = checksumFields(b);
    for (std::size_t at : f.offsets) {
      b[at] ^= 0x5A;  // stale checksums must be overwritten, not summed in
      b[at + 1] ^= 0xA5;
    }
    // The return value counts the checksum fields written, which must equal the fields the parser
    // exposes.
    EXPECT_EQ(calcChecksums(b.data(), b.size(), nullptr, 0), f.offsets.size());
    EXPECT_EQ(b, expected);
  }
}

TEST(CalcChecksums, FlagsSkipTheirChecksum) {
  struct Case {
    Bytes packet;
    std::uint64_t flag;
    std::size_t field;  // offset of the checksum the flag protects
  };
  // Field offsets are the header start plus the in-header offset: UDP 20+6=26, TCP 20+16=36, ICMP
  // 20+2=22, ICMPv6 40+2=42.
  const std::vector<Case> cases = {
      {v4().udp(1, 2).payload("a").build(), kHelperNoIpChecksum, 10},
      {v4().udp(1, 2).payload("a").build(), kHelperNoUdpChecksum, 26},
      {v4().tcp(1, 2).build(), kHelperNoTcpChecksum, 36},
      {v4().icmp(8, 0).build(), kHelperNoIcmpChecksum, 22},
      {v6().icmp(128, 0).build(), kHelperNoIcmpv6Checksum, 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flag);
    Bytes b = c.packet;
    const std::size_t total = checksumFields(b).offsets.size();
    b[c.field] = 0xDE;
    b[c.field + 1] = 0xAD;
    // A skipped field is left untouched and not counted, so one fewer field is reported.
    EXPECT_EQ(calcChecksums(b.data(), b.size(), nullptr, c.flag), total - 1);
    EXPECT_EQ(b[c.field], 0xDE);
    EXPECT_EQ(b[c.field + 1], 0xAD);
    // Restoring the skipped field lets the comparison prove every other field was recomputed
    // correctly.
    b[c.field] = c.packet[c.field];
    b[c.field + 1] = c.packet[c.field + 1];
    EXPECT_EQ(b, c.packet);  // every other checksum is right
  }
}

TEST(CalcChecksums, UdpChecksumThatSumsToZeroIsSentAsAllOnes) {
  // Putting the checksum computed over a zero payload word into that word
  // makes the one's complement sum all ones, so the checksum comes out 0.
  for (bool ipv6 : {false, true}) {
    Bytes b = (ipv6 ? v6() : v4()).udp(1000, 2000).payload(Bytes{0, 0, 'x', 'y'}).build();
    const std::size_t udp = ipv6 ? 40 : 20;
    // This reads the checksum the builder computed over a payload whose first word is zero, then
    // writes it into that word. The sum then complements to zero, which UDP must transmit as
    // 0xFFFF because a zero checksum there means none was computed.
    const std::uint16_t word = static_cast<std::uint16_t>(b[udp + 6] << 8 | b[udp + 7]);
    b[udp + 8] = static_cast<std::uint8_t>(word >> 8);
    b[udp + 9] = static_cast<std::uint8_t>(word);
    // At least 1, because for IPv4 the header checksum is rewritten too.
    EXPECT_GE(calcChecksums(b.data(), b.size(), nullptr, 0), 1u);
    EXPECT_EQ(b[udp + 6], 0xFF) << "ipv6=" << ipv6;
    EXPECT_EQ(b[udp + 7], 0xFF) << "ipv6=" << ipv6;
  }
}

TEST(CalcChecksums, PseudoMarksGiveTheOffloadForm) {
  struct Case {
    Bytes packet;
    std::size_t transport;  // offset of the transport header
    std::size_t field;      // checksum offset inside it
    bool tcp;
  };
  const std::vector<Case> cases = {
      {v4().tcp(50000, 443).payloadSize(101).build(), 20, 16, true},
      {v4().udp(5353, 53).payload(dnsQuery(3, "example.net")).build(), 20, 6, false},
      {v6().tcp(50000, 443).payloadSize(64).build(), 40, 16, true},
      {v6().udp(5353, 53).payloadSize(9).build(), 40, 6, false},
  };
  for (const Case& c : cases) {
    Bytes b = c.packet;
    Address addr{};
    addr.PseudoIPChecksum = 1;
    addr.PseudoTCPChecksum = c.tcp;
    addr.PseudoUDPChecksum = !c.tcp;
    const bool ipv4 = c.transport == 20;
    // With the pseudo marks set, two fields are reported for IPv4 and one for IPv6.
    EXPECT_EQ(calcChecksums(b.data(), b.size(), &addr, 0), ipv4 ? 2u : 1u);
    if (ipv4) {
      EXPECT_EQ(b[10], 0);  // left to the NIC
      EXPECT_EQ(b[11], 0);
    }
    // The NIC sums the segment (the seed included) and stores the
    // complement: that must give the full checksum.
    const std::size_t len = b.size() - c.transport;
    // The transport field now holds only the pseudo-header seed. Finishing the sum over the whole
    // segment, seed included, must reproduce the builder's full checksum.
    const std::uint16_t finished = test_support::referenceChecksum(b.data() + c.transport, len);
    const std::uint16_t full = static_cast<std::uint16_t>(c.packet[c.transport + c.field] << 8 |
                                                          c.packet[c.transport + c.field + 1]);
    EXPECT_EQ(finished, full);
    EXPECT_EQ(addr.PseudoTCPChecksum, c.tcp);  // the record is not changed
  }
}

// The IP header is valid but TCP is not, so only the IP checksum is repaired and counted.
TEST(CalcChecksums, FixesValidHeadersOfPartlyMalformedPackets) {
  Bytes good = v4().tcp(1, 2).build();
  Bytes b = good;
  b[32] = 0x70;  // TCP data offset past the end
  b[10] = b[11] = 0;
  EXPECT_EQ(calcChecksums(b.data(), b.size(), nullptr, 0), 1u);
  EXPECT_EQ(b[10], good[10]);
  EXPECT_EQ(b[11], good[11]);

  Bytes junk = {0x00, 0x01, 0x02, 0x03};
  // Unparseable bytes and a null, zero-length buffer both write nothing and report 0.
  EXPECT_EQ(calcChecksums(junk.data(), junk.size(), nullptr, 0), 0u);
  EXPECT_EQ(calcChecksums(nullptr, 0, nullptr, 0), 0u);
}

// ---- Linux's own view -----------------------------------------------------

// A datagram whose UDP checksum is wrong is dropped by the receiving stack,
// so delivery through loopback proves the checksum right.
class RawLoopback : public testing::Test {
 protected:
  // Only a permission error skips the test, while any other socket failure fails it. A failed IPv6
  // raw socket just leaves raw6_ at -1, and the IPv6 cases skip themselves.
  void SetUp() override {
    raw4_ = socket(AF_INET, SOCK_RAW, IPPROTO_RAW);
    if (raw4_ < 0 && (errno == EPERM || errno == EACCES)) GTEST_SKIP() << "needs CAP_NET_RAW";
    ASSERT_GE(raw4_, 0);
    raw6_ = socket(AF_INET6, SOCK_RAW, IPPROTO_RAW);
  }
  void TearDown() override {
    for (int fd : {raw4_, raw6_}) {
      if (fd >= 0) close(fd);
    }
  }

  // Returns nothing on timeout or a read error. A 2048-byte buffer holds the largest datagram sent
  // here, and it is shrunk to the bytes actually read.
  static std::optional<Bytes> receive(int fd, int timeoutMs) {
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, timeoutMs) != 1) return std::nullopt;
    Bytes buf(2048);
    const ssize_t n = recv(fd, buf.data(), buf.size(), 0);
    if (n < 0) return std::nullopt;
    buf.resize(static_cast<std::size_t>(n));
    return buf;
  }

  int raw4_ = -1;
  int raw6_ = -1;
};

TEST_F(RawLoopback, ComputedUdpChecksumsAreAcceptedByTheKernel) {
  for (bool ipv6 : {false, true}) {
    SCOPED_TRACE(ipv6 ? "ipv6" : "ipv4");
    const int family = ipv6 ? AF_INET6 : AF_INET;
    const int raw = ipv6 ? raw6_ : raw4_;
    if (raw < 0) continue;  // no IPv6 raw socket on this host
    const int udp = socket(family, SOCK_DGRAM, 0);
    ASSERT_GE(udp, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (ipv6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    // Port 0 in the zeroed address lets the kernel pick a free port, which getsockname then reads
    // back.
    if (bind(udp, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      close(udp);
      if (ipv6) continue;  // IPv6 loopback disabled
      FAIL() << "bind: " << std::strerror(errno);
    }
    ASSERT_EQ(getsockname(udp, reinterpret_cast<sockaddr*>(&ss), &len), 0);
    const std::uint16_t port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                                          : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    // A raw IPv6 socket reads a destination port as the protocol number.
    sockaddr_storage to = ss;
    if (ipv6) reinterpret_cast<sockaddr_in6*>(&to)->sin6_port = 0;

    // The "payload-N" prefix plus N filler bytes gives both odd and even lengths, up to a
    // multiple-packet-sized 512 extra.
    for (std::size_t size : {0u, 1u, 5u, 512u}) {
      PacketBuilder builder = ipv6 ? PacketBuilder::ipv6("::1", "::1") : PacketBuilder::ipv4("127.0.0.1", "127.0.0.1");
      const std::string text = "payload-" + std::to_string(size);
      Bytes payload(text.begin(), text.end());
      payload.resize(text.size() + size, 'p');
      // Built without checksums, so the fields that reach the kernel are the ones calcChecksums
      // writes: the IP and UDP checksums for IPv4, only UDP for IPv6.
      Bytes b = builder.udp(40000, port).payload(payload).checksums(false).build();

      // First with a checksum off by one bit: the kernel must drop it, or
      // this check proves nothing.
      ASSERT_EQ(calcChecksums(b.data(), b.size(), nullptr, 0), ipv6 ? 1u : 2u);
      const std::size_t field = (ipv6 ? 40 : 20) + 6;
      // Flips the low bit of the UDP checksum.
      b[field + 1] ^= 1;
      ASSERT_EQ(sendto(raw, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), len),
                static_cast<ssize_t>(b.size()));
      EXPECT_FALSE(receive(udp, 200).has_value()) << "a corrupt checksum was delivered";

      // Recomputing overwrites the flipped field, so the same buffer becomes correct again.
      ASSERT_EQ(calcChecksums(b.data(), b.size(), nullptr, 0), ipv6 ? 1u : 2u);
      ASSERT_EQ(sendto(raw, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&to), len),
                static_cast<ssize_t>(b.size()));
      const auto got = receive(udp, 2000);
      ASSERT_TRUE(got.has_value()) << "size " << size;
      // A datagram socket returns only the UDP payload, so equality also confirms the length was
      // honoured.
      EXPECT_EQ(*got, payload);
    }
    close(udp);
  }
}

TEST_F(RawLoopback, ComputedTcpChecksumIsAnsweredByTheKernel) {
  // A SYN to a listening port is answered with SYN-ACK only when its
  // checksum is right.
  const int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(listen(listener, 4), 0);
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::uint16_t port = ntohs(addr.sin_port);
  // A raw TCP socket receives copies of the loopback TCP traffic, including the listener's reply,
  // with the IPv4 header attached, so it can be parsed directly.
  const int sniff = socket(AF_INET, SOCK_RAW, IPPROTO_TCP);
  ASSERT_GE(sniff, 0);

  // Waits until the deadline, for at most 1000 packets, skipping anything that is not a SYN-ACK
  // from the listener to fromPort. Each poll waits at least 1 ms.
  auto synAckSeen = [&](std::uint16_t fromPort, int waitMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
    for (int i = 0; i < 1000 && std::chrono::steady_clock::now() < deadline; ++i) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      auto pkt = receive(sniff, static_cast<int>(std::max<long>(1, left.count())));
      if (!pkt) return false;
      ParsedPacket p;
      if (!parsePacket(pkt->data(), pkt->size(), p) || p.tcpHeader == nullptr) continue;
      if (p.tcpHeader->src() == port && p.tcpHeader->dst() == fromPort &&
          (p.tcpHeader->flags & (TcpHeader::kSyn | TcpHeader::kAck)) == (TcpHeader::kSyn | TcpHeader::kAck)) {
        return true;
      }
    }
    return false;
  };

  // The source port is varied by process, landing in 40000 to 59999.
  const std::uint16_t srcPort = static_cast<std::uint16_t>(40000 + getpid() % 20000);
  Bytes b = PacketBuilder::ipv4("127.0.0.1", "127.0.0.1")
                .tcp(srcPort, port, PacketBuilder::kSyn)
                .tcpOptions({2, 4, 0x05, 0xb4})
                .checksums(false)
                .build();
  ASSERT_EQ(calcChecksums(b.data(), b.size(), nullptr, 0), 2u);
  // Byte 37 is the low byte of the TCP checksum (20+16+1).
  b[37] ^= 1;
  // addr still holds the loopback address and listener port read back by getsockname.
  ASSERT_EQ(sendto(raw4_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&addr), len),
            static_cast<ssize_t>(b.size()));
  EXPECT_FALSE(synAckSeen(srcPort, 300)) << "a corrupt checksum was answered";

  ASSERT_EQ(calcChecksums(b.data(), b.size(), nullptr, 0), 2u);
  ASSERT_EQ(sendto(raw4_, b.data(), b.size(), 0, reinterpret_cast<sockaddr*>(&addr), len),
            static_cast<ssize_t>(b.size()));
  // After recomputing, the listener must answer the same SYN with a SYN-ACK.
  EXPECT_TRUE(synAckSeen(srcPort, 2000));
  close(sniff);
  close(listener);
}

}  // namespace
}  // namespace divert
