/*
 * Checks the NAT tables by rewriting real parsed packets. Builders make IPv4 or IPv6 bytes,
 * parsed() turns them into ip_packet objects, the tables rewrite them, and flowOf() renders the
 * result as text for comparison. nat_key ordering and advancePort are tested on raw stored values.
 * The SnatTable and DnatTable tests run step lists against one table, and later expectations
 * depend on mappings made by earlier steps, so the order of steps matters. Other tests cover
 * refusal without change, port exhaustion, checksums, ICMP errors quoting translated packets, and
 * concurrent mapping.
 */
#include "engine/packet/nat_map.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/packet_builder.h"

namespace {

using NetNAT::DnatTable;
using NetNAT::nat_key;
using NetNAT::SnatTable;
using test_support::PacketBuilder;
using tunnel::ip_packet;

// inet_addr returns the address in network byte order, which is the form the tables store and
// compare. port() converts a host-order port the same way.
std::uint32_t ip(const char* text) { return inet_addr(text); }
std::uint16_t port(std::uint16_t host) { return htons(host); }

// Builds the bytes, copies them into a fresh ip_packet and parses its headers. A parse failure is
// only a non-fatal expectation, so the packet is still returned and the later checks fail instead.
std::unique_ptr<ip_packet> parsed(const PacketBuilder& builder) {
  const auto bytes = builder.build();
  auto packet = std::make_unique<ip_packet>();
  packet->append(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  EXPECT_TRUE(packet->parseHeaders());
  return packet;
}

// Each TCP or UDP packet carries a three-byte payload, so the transport length is never zero.
PacketBuilder tcp(const char* src, std::uint16_t sport, const char* dst, std::uint16_t dport) {
  return PacketBuilder::ipv4(src, dst).tcp(sport, dport).payload("abc");
}
PacketBuilder udp(const char* src, std::uint16_t sport, const char* dst, std::uint16_t dport) {
  return PacketBuilder::ipv4(src, dst).udp(sport, dport).payload("abc");
}
// An ICMP type 8, code 0 message, which has no ports, so the tables can only change its addresses.
PacketBuilder icmp(const char* src, const char* dst) { return PacketBuilder::ipv4(src, dst).icmp(8, 0, 0x10001); }

// "src:sport>dst:dport" of a parsed packet (ports omitted without TCP/UDP).
std::string flowOf(ip_packet& p) {
  // inet_ntoa returns a shared static buffer, so each result is copied into a string before the
  // next call overwrites it.
  auto text = [](std::uint32_t addr) {
    in_addr a{addr};
    return std::string(inet_ntoa(a));
  };
  std::string sport;
  std::string dport;
  if (p.tcpHeader != nullptr) {
    sport = ":" + std::to_string(p.tcpHeader->src());
    dport = ":" + std::to_string(p.tcpHeader->dst());
  } else if (p.udpHeader != nullptr) {
    sport = ":" + std::to_string(p.udpHeader->src());
    dport = ":" + std::to_string(p.udpHeader->dst());
  }
  return text(p.ipHeader->srcAddr) + sport + ">" + text(p.ipHeader->dstAddr) + dport;
}

TEST(NatKeyTest, OrdersByIp1ThenPort1ThenIp2ThenPort2AsStored) {
  struct Case {
    nat_key less;
    nat_key greater;
  };
  // Each pair differs only in the field under test, or has later fields set against the order, so
  // a comparison that looked at the wrong field first would fail.
  const Case cases[] = {
      {{1, 0xFFFF, 0xFFFFFFFF, 0xFFFF}, {2, 0, 0, 0}},  // ip1 decides before everything else
      {{5, 1, 0xFFFFFFFF, 0xFFFF}, {5, 2, 0, 0}},       // then port1
      {{5, 1, 7, 0xFFFF}, {5, 1, 8, 0}},                // then ip2
      {{5, 1, 7, 3}, {5, 1, 7, 4}},                     // then port2
      {{0x7FFFFFFF, 0, 0, 0}, {0x80000000, 0, 0, 0}},   // unsigned comparison
      {{0, 0x7FFF, 0, 0}, {0, 0x8000, 0, 0}},
      // Stored (network order) values compare, not host order: on this
      // little-endian machine 2.0.0.1 is stored as 0x01000002 and comes first.
      {{ip("2.0.0.1"), 0, 0, 0}, {ip("1.0.0.2"), 0, 0, 0}},
  };
  // Both directions are checked, so an operator that called two keys each less than the other
  // would fail.
  for (const auto& c : cases) {
    EXPECT_LT(c.less, c.greater);
    EXPECT_FALSE(c.greater < c.less);
  }
}

TEST(NatPortTest, AdvanceTreatsHeaderBytesAsLittleEndian) {
  const std::pair<std::uint16_t, std::uint16_t> cases[] = {
      {50000, 50256},  // C3 50 -> C4 50: the first header byte changes fastest
      {0x00FF, 0x01FF},
      {0xFFFE, 0x00FF},  // FF FE -> 00 FF
      {0xFFFF, 0x0100},  // FF FF -> 01 00: after 0xFFFF comes 1, never 0
      {0x0000, 0x0100},
      {0xFEFF, 0xFFFF},
  };
  // Trace for the first case: 50000 is stored as bytes C3 50, which read little-endian give
  // 0x50C3. Adding one gives 0x50C4, stored as C4 50, which ntohs reads as 50256. Likewise 0xFFFE
  // is stored FF FE, read as 0xFEFF, and becomes 0xFF00, stored 00 FF.
  for (const auto& [from, to] : cases) EXPECT_EQ(ntohs(NetNAT::advancePort(htons(from))), to) << from;
}

TEST(SnatTableTest, TranslatesOutAndBack) {
  SnatTable table;
  const std::uint32_t tunnelIp = ip("10.0.0.2");
  const std::uint32_t fallback = ip("10.0.0.2");
  struct Step {
    const char* what;
    PacketBuilder packet;
    bool outbound;
    std::string expected;
  };
  // Third-flow trace: 50256 is stored C4 50, which advances to C5 50, and that reads as 50512.
  const Step steps[] = {
      {"new TCP flow keeps its port", tcp("192.168.1.5", 50000, "1.2.3.4", 443), true, "10.0.0.2:50000>1.2.3.4:443"},
      {"its reply is restored", tcp("1.2.3.4", 443, "10.0.0.2", 50000), false, "1.2.3.4:443>192.168.1.5:50000"},
      {"same port from another address advances", tcp("192.168.1.6", 50000, "1.2.3.4", 443), true,
       "10.0.0.2:50256>1.2.3.4:443"},
      {"and a third advances again", tcp("192.168.1.7", 50000, "1.2.3.4", 443), true, "10.0.0.2:50512>1.2.3.4:443"},
      {"reply to the second flow", tcp("1.2.3.4", 443, "10.0.0.2", 50256), false, "1.2.3.4:443>192.168.1.6:50000"},
      {"known flow keeps its translation", tcp("192.168.1.6", 50000, "1.2.3.4", 443), true,
       "10.0.0.2:50256>1.2.3.4:443"},
      {"another server needs no advance", tcp("192.168.1.6", 50000, "5.6.7.8", 443), true, "10.0.0.2:50000>5.6.7.8:443"},
      {"UDP has its own table", udp("192.168.1.6", 50000, "1.2.3.4", 443), true, "10.0.0.2:50000>1.2.3.4:443"},
      {"UDP reply", udp("1.2.3.4", 443, "10.0.0.2", 50000), false, "1.2.3.4:443>192.168.1.6:50000"},
      {"unknown TCP reply is left alone", tcp("1.2.3.4", 443, "10.0.0.2", 40000), false, "1.2.3.4:443>10.0.0.2:40000"},
      {"unknown UDP reply is left alone", udp("9.9.9.9", 53, "10.0.0.2", 50000), false, "9.9.9.9:53>10.0.0.2:50000"},
      {"ICMP gets only the new source", icmp("192.168.1.5", "1.2.3.4"), true, "10.0.0.2>1.2.3.4"},
      {"ICMP reply gets the fallback", icmp("1.2.3.4", "10.0.0.9"), false, "1.2.3.4>10.0.0.2"},
  };
  // All steps share one table and run in order. The reply to port 50256 only resolves because the
  // third step chose that port.
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    auto packet = parsed(s.packet);
    // Here the fallback equals the tunnel address, so an unknown ICMP reply ends up addressed to
    // 10.0.0.2.
    const bool ok = s.outbound ? table.translateOutbound(*packet, tunnelIp) : table.translateReply(*packet, fallback);
    EXPECT_TRUE(ok);
    EXPECT_EQ(flowOf(*packet), s.expected);
  }
  EXPECT_EQ(table.tcp().size(), 4u);
  EXPECT_EQ(table.udp().size(), 1u);
}

TEST(SnatTableTest, RefusesWhatItCannotTranslateAndChangesNothing) {
  SnatTable table;
  // The built bytes serve as a reference for proving that the refused packet was not touched.
  const auto original = tcp("192.168.1.5", 50000, "1.2.3.4", 443).build();
  auto zero = parsed(tcp("192.168.1.5", 50000, "1.2.3.4", 443));
  EXPECT_FALSE(table.translateOutbound(*zero, 0));
  EXPECT_EQ(zero->toString(), std::string(original.begin(), original.end()));

  auto v6 = parsed(PacketBuilder::ipv6("fe80::1", "fe80::2").tcp(1000, 443));
  const std::string v6Before = v6->toString();
  EXPECT_FALSE(table.translateOutbound(*v6, ip("10.0.0.2")));
  EXPECT_FALSE(table.translateReply(*v6, ip("10.0.0.2")));
  EXPECT_EQ(v6->toString(), v6Before);

  // A 40-byte packet that was never parsed, so it has no headers for the table to read.
  ip_packet unparsed(40);
  EXPECT_FALSE(table.translateOutbound(unparsed, ip("10.0.0.2")));
  // None of the refused attempts left an entry behind.
  EXPECT_EQ(table.tcp().size(), 0u);
}

// Once every port towards one server is taken, a new flow is refused; the
// flows already mapped keep their replies.
TEST(SnatTableTest, ExhaustedPortsRefuseNewFlowWithoutStealingOne) {
  NetNAT::ip_port_snat_map map;
  const std::uint32_t server = ip("1.2.3.4");
  const std::uint32_t tunnelIp = ip("10.0.0.2");
  // Each flow starts from a different candidate so every one is free at once.
  std::uint16_t candidate = htons(0x0100);  // little-endian value 1
  // Flow i starts at the little-endian value i + 1, so flows 0 to 65534 take every value from 1 to
  // 65535. That uses every port the advance can produce, because value zero is skipped.
  for (std::uint32_t i = 0; i < 65535; ++i) {
    std::uint16_t chosen = candidate;
    ASSERT_TRUE(map.mapFlow(htonl(0x0A000000 + i), port(1000), server, port(443), tunnelIp, chosen));
    ASSERT_EQ(chosen, candidate);
    candidate = NetNAT::advancePort(candidate);
  }
  // Every candidate is taken, so the whole advance cycle ends without a free port.
  std::uint16_t chosen = port(1000);
  EXPECT_FALSE(map.mapFlow(ip("192.168.9.9"), port(1000), server, port(443), tunnelIp, chosen));
  EXPECT_EQ(map.findForward(ip("192.168.9.9"), port(1000), server, port(443)), nullptr);

  std::uint32_t outIp = 0;
  std::uint16_t outPort = 0;
  // The refusal must not have replaced an existing mapping: a reply to port 1000 still resolves to
  // the flow that took it.
  ASSERT_TRUE(map.reverseLookup(server, port(443), tunnelIp, port(1000), outIp, outPort));
  EXPECT_EQ(outIp, htonl(0x0A000000 + 0xE802));  // flow i started at LE value i + 1; port 1000 is 03 E8, LE 0xE803
  EXPECT_EQ(outPort, port(1000));

  // A flow towards another server still gets its own port.
  EXPECT_TRUE(map.mapFlow(ip("192.168.9.9"), port(1000), ip("5.6.7.8"), port(443), tunnelIp, chosen));
}

TEST(SnatTableTest, RewrittenPacketsCarryValidChecksumsAfterRecompute) {
  SnatTable table;
  const PacketBuilder packets[] = {
      tcp("192.168.1.5", 50000, "1.2.3.4", 443),
      udp("192.168.1.5", 50000, "1.2.3.4", 53),
      tcp("192.168.1.6", 50000, "1.2.3.4", 443),  // port advanced
  };
  for (const auto& builder : packets) {
    auto packet = parsed(builder);
    ASSERT_TRUE(table.translateOutbound(*packet, ip("10.0.0.2")));
    // At least two checksums are rewritten: the IPv4 header and the transport header.
    EXPECT_GE(packet->recalcChecksums(), 2u);
    std::uint8_t* d = packet->data();
    // A valid IPv4 header sums to zero, including its own checksum. The offsets below take the
    // header as 20 bytes.
    EXPECT_EQ(test_support::referenceChecksum(d, 20), 0) << "IPv4 header";
    const std::size_t segment = packet->size() - 20;
    // The checksum field sits at offset 16 of a TCP header and offset 6 of a UDP header.
    std::uint8_t* field = d + 20 + (packet->tcpHeader ? 16 : 6);  // transport checksum field
    const std::uint16_t stored = static_cast<std::uint16_t>(field[0] << 8 | field[1]);
    // The field is zeroed before the reference sum, because the checksum is defined over the
    // segment with that field set to zero.
    field[0] = field[1] = 0;
    // The pseudo-header uses the source and destination addresses at offsets 12 and 16, protocol 6
    // for TCP or 17 for UDP, and the segment length.
    EXPECT_EQ(stored, test_support::referenceTransportChecksum(d + 12, d + 16, 4, packet->tcpHeader ? 6 : 17,
                                                               d + 20, segment));
  }
}

std::string bytesOf(const PacketBuilder& builder) {
  const auto bytes = builder.build();
  return {bytes.begin(), bytes.end()};
}

// An ICMP error quotes the packet as it left (translated); translating the
// error back must give the local stack the packet as the program sent it:
// the quote becomes byte-identical to the untranslated packet, checksums
// included, however much of it was quoted.
TEST(SnatTableTest, IcmpErrorsAboutTranslatedFlowsGoBackToTheirSender) {
  struct Case {
    const char* what;
    PacketBuilder sent;  // what the program sent
    std::size_t quoted;  // bytes of the translated packet the error quotes (0: all)
    std::uint8_t type;
    std::uint8_t code;
    std::uint32_t body;
    bool noUdpChecksum = false;
  };
  // The quoted lengths cut at different points: 28 bytes covers the IP header plus the first eight
  // transport bytes. That holds the UDP checksum, but stops short of the TCP checksum at offset
  // 36.
  const Case cases[] = {
      {"UDP port unreachable, whole packet quoted", udp("192.168.1.5", 50000, "1.2.3.4", 53), 0, 3, 3, 0},
      {"UDP, only the ports quoted (checksum in the quote)", udp("192.168.1.5", 50000, "1.2.3.4", 53), 28, 3, 3, 0},
      {"UDP without a checksum keeps none", udp("192.168.1.5", 50001, "1.2.3.4", 53), 0, 3, 3, 0, true},
      {"fragmentation needed keeps its MTU", udp("192.168.1.5", 50002, "1.2.3.4", 9000).payloadSize(1400), 576, 3, 4,
       1280},
      {"time exceeded", udp("192.168.1.5", 50003, "1.2.3.4", 33434), 0, 11, 0, 0},
      {"TCP host unreachable, header quoted", tcp("192.168.1.5", 50000, "1.2.3.4", 443), 0, 3, 1, 0},
      {"TCP, only the ports quoted (checksum cut off)", tcp("192.168.1.5", 50004, "1.2.3.4", 443), 28, 3, 1, 0},
      {"TCP of a second local address on an advanced port", tcp("192.168.1.6", 50000, "1.2.3.4", 443), 0, 3, 3, 0},
  };
  SnatTable table;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string original = bytesOf(c.sent);
    auto out = parsed(c.sent);
    ASSERT_TRUE(table.translateOutbound(*out, ip("10.0.0.2")));
    (void)out->recalcChecksums();
    // Checksums are recomputed first, so the quote holds the packet as it would appear on the
    // wire.
    std::string leaving = out->toString();
    // Bytes 26 and 27 are the UDP checksum field. Zeroing it on both sides models a datagram sent
    // without a checksum, and the restored quote must keep it zero.
    if (c.noUdpChecksum) original[26] = original[27] = leaving[26] = leaving[27] = 0;
    // A quoted value of 0 means the whole translated packet is quoted.
    const std::size_t quoted = c.quoted == 0 ? leaving.size() : c.quoted;
    // The first 28 bytes hold the addresses and ports, so they must differ once the packet is
    // translated.
    ASSERT_NE(leaving.substr(0, 28), original.substr(0, 28)) << "the flow was translated";

    // The error comes from a third host, and only the quote identifies the flow.
    auto error = parsed(
        PacketBuilder::ipv4("5.6.7.8", "10.0.0.2").icmp(c.type, c.code, c.body).payload(leaving.substr(0, quoted)));
    // The fallback differs from the sender, so a failed lookup shows up as a wrong destination.
    EXPECT_TRUE(table.translateReply(*error, ip("10.0.0.9")));
    std::uint32_t sender = 0;
    // The original source address is at offset 12 of the IPv4 header.
    std::memcpy(&sender, original.data() + 12, 4);
    EXPECT_EQ(error->ipHeader->dstAddr, sender);
    EXPECT_EQ(error->ipHeader->srcAddr, ip("5.6.7.8"));
    EXPECT_EQ(error->icmpHeader->type, c.type);
    EXPECT_EQ(ntohl(error->icmpHeader->body), c.body);
    // The quote must be byte-identical to the original, which means addresses, ports and any
    // checksum inside it were all restored.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(error->payload), error->payloadLength),
              original.substr(0, quoted));
  }
}

TEST(SnatTableTest, IcmpErrorsTheTableCannotPlaceGetTheFallback) {
  SnatTable table;
  auto out = parsed(udp("192.168.1.5", 50000, "1.2.3.4", 53));
  ASSERT_TRUE(table.translateOutbound(*out, ip("10.0.0.2")));
  (void)out->recalcChecksums();
  const std::string known = out->toString();
  // Each case copies this builder, so every error starts from the same addresses.
  const PacketBuilder error = PacketBuilder::ipv4("5.6.7.8", "10.0.0.2");

  struct Case {
    const char* what;
    PacketBuilder error;
  };
  const Case cases[] = {
      {"unknown flow", PacketBuilder(error).icmp(3, 3).payload(bytesOf(udp("10.0.0.2", 40000, "1.2.3.4", 53)))},
      {"quote too short for the ports", PacketBuilder(error).icmp(3, 3).payload(known.substr(0, 24))},
      {"echo reply is no error", PacketBuilder(error).icmp(0, 0).payload(known)},
      {"quoted ICMP has no ports",
       PacketBuilder(error).icmp(11, 0).payload(bytesOf(PacketBuilder::ipv4("10.0.0.2", "1.2.3.4").icmp(8, 0, 1)))},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto packet = parsed(c.error);
    const std::string quoteBefore(reinterpret_cast<const char*>(packet->payload), packet->payloadLength);
    // translateReply still reports success; it only falls back to the given address.
    EXPECT_TRUE(table.translateReply(*packet, ip("10.0.0.9")));
    // The destination is replaced by the fallback, and the quoted bytes stay as they arrived.
    EXPECT_EQ(packet->ipHeader->dstAddr, ip("10.0.0.9"));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet->payload), packet->payloadLength), quoteBefore);
  }
}

TEST(DnatTableTest, RedirectsAndRestoresReplies) {
  DnatTable table;
  struct Step {
    const char* what;
    PacketBuilder packet;
    const char* newDst;  // null: a reply
    bool translated;     // lookupTranslation after the step, for outbound steps
    std::string expected;
  };
  const Step steps[] = {
      {"query redirected", udp("10.0.0.5", 5353, "8.8.8.8", 53), "9.9.9.9", true, "10.0.0.5:5353>9.9.9.9:53"},
      {"answer looks like the first server", udp("9.9.9.9", 53, "10.0.0.5", 5353), nullptr, false,
       "8.8.8.8:53>10.0.0.5:5353"},
      {"re-mapped to another server", udp("10.0.0.5", 5353, "8.8.8.8", 53), "1.1.1.1", true,
       "10.0.0.5:5353>1.1.1.1:53"},
      {"answer from the new server restored", udp("1.1.1.1", 53, "10.0.0.5", 5353), nullptr, false,
       "8.8.8.8:53>10.0.0.5:5353"},
      {"answer from the old server no longer", udp("9.9.9.9", 53, "10.0.0.5", 5353), nullptr, false,
       "9.9.9.9:53>10.0.0.5:5353"},
      {"TCP redirected", tcp("10.0.0.5", 40000, "8.8.4.4", 853), "9.9.9.9", true, "10.0.0.5:40000>9.9.9.9:853"},
      {"TCP answer", tcp("9.9.9.9", 853, "10.0.0.5", 40000), nullptr, false, "8.8.4.4:853>10.0.0.5:40000"},
      {"ICMP redirected", icmp("10.0.0.5", "8.8.8.8"), "9.9.9.9", true, "10.0.0.5>9.9.9.9"},
      {"ICMP answer", icmp("9.9.9.9", "10.0.0.5"), nullptr, false, "8.8.8.8>10.0.0.5"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    auto packet = parsed(s.packet);
    // A second, untouched parse keeps the original flow, so lookupTranslation is asked about the
    // flow as the program sent it.
    auto original = parsed(s.packet);
    // Steps with a destination are outbound, and steps with a null destination are replies.
    if (s.newDst != nullptr) {
      EXPECT_TRUE(table.translateOutbound(*packet, ip(s.newDst)));
      std::uint32_t outIp = 0;
      std::uint16_t outPort = 0;
      EXPECT_EQ(table.lookupTranslation(*original, outIp, outPort), s.translated);
      EXPECT_EQ(outIp, ip(s.newDst));
    } else {
      // A reply with no match is still reported as handled, and it comes out unchanged.
      EXPECT_TRUE(table.translateReply(*packet));
    }
    EXPECT_EQ(flowOf(*packet), s.expected);
  }
  // IPv6 packets and a zero target are refused, and the refused packet keeps its flow.
  auto v6 = parsed(PacketBuilder::ipv6("fe80::1", "fe80::2").udp(5353, 53));
  EXPECT_FALSE(table.translateOutbound(*v6, ip("9.9.9.9")));
  EXPECT_FALSE(table.translateReply(*v6));
  auto zero = parsed(udp("10.0.0.5", 5353, "8.8.8.8", 53));
  EXPECT_FALSE(table.translateOutbound(*zero, 0));
  EXPECT_EQ(flowOf(*zero), "10.0.0.5:5353>8.8.8.8:53");
}

// Several threads map new flows that all start from the same candidate port
// towards one server while others look replies up: every flow must get a
// port of its own and every reply must find its own flow.
TEST(SnatTableTest, ConcurrentMappingGivesEveryFlowItsOwnPort) {
  SnatTable table;
  const std::uint32_t server = ip("1.2.3.4");
  const std::uint32_t tunnelIp = ip("10.0.0.2");
  // Four threads each map 400 new flows. All flows start from candidate 50000 and head to the same
  // server and port.
  constexpr int kThreads = 4;
  constexpr int kFlowsPerThread = 400;
  std::vector<std::map<std::uint32_t, std::uint16_t>> assigned(kThreads);  // source -> port
  std::atomic<bool> mapping{true};
  std::atomic<long> lookups{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kFlowsPerThread; ++i) {
        // Sources are distinct across all threads, so every call is a new flow competing for the
        // same candidate port.
        const std::uint32_t source = htonl(0xC0A80000u + static_cast<std::uint32_t>(t * kFlowsPerThread + i));
        std::uint16_t chosen = port(50000);
        ASSERT_TRUE(table.udp().mapFlow(source, port(50000), server, port(443), tunnelIp, chosen));
        // Each thread writes only its own map, so the result maps need no locking.
        assigned[t][source] = chosen;
      }
    });
  }
  // The reader only checks that lookups can run alongside the writers. Its results are ignored,
  // and its 200000 limit caps the loop.
  std::thread reader([&] {
    for (int i = 0; mapping.load() && i < 200000; ++i) {
      std::uint32_t outIp = 0;
      std::uint16_t outPort = 0;
      (void)table.udp().reverseLookup(server, port(443), tunnelIp, port(50000), outIp, outPort);
      lookups.fetch_add(1);
    }
  });
  for (auto& th : threads) th.join();
  // The reader stops after the writers finish, so its lookups overlap the mapping.
  mapping = false;
  reader.join();

  std::set<std::uint16_t> ports;
  for (const auto& perThread : assigned) {
    for (const auto& [source, chosen] : perThread) {
      // A port seen twice would mean two flows were given the same translation.
      EXPECT_TRUE(ports.insert(chosen).second) << "port handed out twice";
      std::uint32_t outIp = 0;
      std::uint16_t outPort = 0;
      ASSERT_TRUE(table.udp().reverseLookup(server, port(443), tunnelIp, chosen, outIp, outPort));
      EXPECT_EQ(outIp, source);
      EXPECT_EQ(outPort, port(50000));
    }
  }
  EXPECT_EQ(ports.size(), static_cast<std::size_t>(kThreads * kFlowsPerThread));
  EXPECT_EQ(table.udp().size(), static_cast<std::size_t>(kThreads * kFlowsPerThread));
  // At least one lookup must have run, or the test proved nothing about concurrent readers.
  EXPECT_GT(lookups.load(), 0);
}

}  // namespace
