/*
 * Tests for ip_packet and ip_tunnel. PacketBuilder produces raw bytes, which are copied into a
 * shared ip_packet and parsed so that the header pointers land inside the packet's own buffer. The
 * tests then check those pointers after edits and after checksum repair. A FakeTunnel subclass
 * supplies the transport hooks, so the base class's delivery to inbound and outbound handlers can
 * be observed. That includes how a packet nobody keeps goes back to its PacketPool once the last
 * shared pointer drops.
 */
#include "engine/packet/ip_tunnel.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <type_traits>
#include <vector>

#include "engine/packet/packet_pool.h"
#include "tests/support/packet_builder.h"

namespace {

using test_support::PacketBuilder;
using tunnel::ip_packet;
using tunnel::PacketPtr;

// Copies the bytes into a fresh heap packet, so parsed pointers refer to storage the packet owns
// and not to the caller's vector.
PacketPtr packetOf(const test_support::Bytes& bytes) {
  auto packet = std::make_shared<ip_packet>();
  packet->append(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  return packet;
}

// Half-open range check: true when p lies in [data, data + size), so a parsed header is shown to
// point into the packet's current buffer.
bool pointsInto(ip_packet& packet, const void* p) {
  const auto* b = static_cast<const std::uint8_t*>(p);
  return b >= packet.data() && b < packet.data() + packet.size();
}

TEST(IpPacketTest, NewPacketHasSizeAndNoHeaders) {
  // A copy would keep header pointers aimed at the source's buffer, so copying must be refused at
  // compile time.
  static_assert(!std::is_copy_constructible_v<ip_packet>, "header pointers must not be copied");
  ip_packet packet(64);
  EXPECT_EQ(packet.size(), 64u);
  EXPECT_EQ(packet.ipHeader, nullptr);
  EXPECT_EQ(packet.tcpHeader, nullptr);
  EXPECT_EQ(packet.payload, nullptr);
  EXPECT_EQ(packet.payloadLength, 0u);
  EXPECT_FALSE(packet.needsInterface);
  EXPECT_EQ(packet.addressRecord.IfIdx, 0u);
}

TEST(IpPacketTest, ParseFillsPointersIntoItsOwnBytes) {
  auto packet = packetOf(PacketBuilder::ipv4("192.168.1.5", "1.2.3.4").tcp(50000, 443).payload("hello").build());
  ASSERT_TRUE(packet->parseHeaders());
  ASSERT_NE(packet->ipHeader, nullptr);
  ASSERT_NE(packet->tcpHeader, nullptr);
  EXPECT_EQ(packet->udpHeader, nullptr);
  EXPECT_EQ(packet->ipv6Header, nullptr);
  EXPECT_TRUE(pointsInto(*packet, packet->ipHeader));
  EXPECT_TRUE(pointsInto(*packet, packet->tcpHeader));
  EXPECT_EQ(packet->tcpHeader->src(), 50000);
  EXPECT_EQ(packet->payloadLength, 5u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(packet->payload), 5), "hello");

  // For IPv6 only the v6 and transport pointers are set and ipHeader stays null, so callers have
  // to check both header kinds.
  auto v6 = packetOf(PacketBuilder::ipv6("fe80::1", "fe80::2").udp(1, 2).build());
  ASSERT_TRUE(v6->parseHeaders());
  EXPECT_EQ(v6->ipHeader, nullptr);
  EXPECT_NE(v6->ipv6Header, nullptr);
  EXPECT_NE(v6->udpHeader, nullptr);
}

// Header pointers must never outlive the bytes they point at: a resize or a
// growth that moves the storage forgets them; an in-place rewrite keeps them.
TEST(IpPacketTest, ResizeAndGrowthForgetParsedHeaders) {
  const auto bytes = PacketBuilder::ipv4("10.0.0.1", "10.0.0.2").udp(1000, 53).payload("q").build();
  struct Case {
    const char* what;
    void (*change)(ip_packet&);
    bool keepsHeaders;
  };
  // Every size-changing call clears all parsed fields, even a resize to the same size. A one-byte
  // write or overwrite inside the buffer keeps them.
  const Case cases[] = {
      {"resize to same size", [](ip_packet& p) { p.resize(p.size(), false); }, false},
      {"shrink", [](ip_packet& p) { p.resize(10, false); }, false},
      {"append", [](ip_packet& p) { p.append("xyzxyzxyzxyzxyzxyzxyz", 21); }, false},
      {"insert", [](ip_packet& p) { p.seekStart(); p.insert("ab", 2); }, false},
      {"clear", [](ip_packet& p) { p.clear(); }, false},
      {"overwrite in place", [](ip_packet& p) { p.seekStart(); (void)p.overwrite("\x45", 1); }, true},
      {"write in place", [](ip_packet& p) { p.seekStart(); (void)p.write("\x45", 1); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto packet = packetOf(bytes);
    ASSERT_TRUE(packet->parseHeaders());
    c.change(*packet);
    if (c.keepsHeaders) {
      EXPECT_NE(packet->ipHeader, nullptr);
      EXPECT_NE(packet->udpHeader, nullptr);
    } else {
      EXPECT_EQ(packet->ipHeader, nullptr);
      EXPECT_EQ(packet->udpHeader, nullptr);
      EXPECT_EQ(packet->payload, nullptr);
      EXPECT_EQ(packet->payloadLength, 0u);
    }
  }
}

TEST(IpPacketTest, RecalcChecksumsRepairsRewrittenPacket) {
  auto packet = packetOf(
      PacketBuilder::ipv4("192.168.1.5", "1.2.3.4").tcp(50000, 443).payload("data").checksums(false).build());
  ASSERT_TRUE(packet->parseHeaders());
  // The packet was built with checksums(false), so both the IPv4 header and the TCP checksum are
  // rewritten, and the return value counts them.
  EXPECT_EQ(packet->recalcChecksums(), 2u);  // IPv4 header and TCP
  const std::uint8_t* d = packet->data();
  // A correct IPv4 header checksum makes the one's-complement sum over the 20 header bytes come
  // out zero.
  EXPECT_EQ(test_support::referenceChecksum(d, 20), 0);
  const std::size_t segment = packet->size() - 20;
  const std::uint16_t stored = packet->tcpHeader->checksum;
  // The TCP checksum is defined with its own field zeroed, so the field is cleared first. The
  // reference then sums the pseudo-header (addresses at offsets 12 and 16, 4 bytes each, protocol
  // 6) and the segment. ntohs brings the stored network-order value back for comparison.
  packet->tcpHeader->checksum = 0;
  EXPECT_EQ(ntohs(stored), test_support::referenceTransportChecksum(d + 12, d + 16, 4, 6, d + 20, segment));
}

class FakeTunnel : public tunnel::ip_tunnel {
 public:
  bool start() override { return true; }
  void stop() override {}
  bool send(const PacketPtr& packet) override {
    sent.push_back(packet);
    return true;
  }
  std::uint32_t address() override { return inet_addr("10.0.0.2"); }
  std::vector<PacketPtr> sent;
};

TEST(IpTunnelTest, DeliverGoesToTheMatchingHandler) {
  FakeTunnel tunnel;
  std::vector<PacketPtr> inbound;
  std::vector<PacketPtr> outbound;
  tunnel.setInboundHandler([&](const PacketPtr& p) { inbound.push_back(p); });
  tunnel.setOutboundHandler([&](const PacketPtr& p) { outbound.push_back(p); });
  auto a = std::make_shared<ip_packet>(1);
  auto b = std::make_shared<ip_packet>(2);
  tunnel.deliverInbound(a);
  tunnel.deliverOutbound(b);
  // The same packet may pass through both directions, and each handler receives only what was
  // delivered its way.
  tunnel.deliverInbound(b);
  ASSERT_EQ(inbound.size(), 2u);
  EXPECT_EQ(inbound[0], a);
  EXPECT_EQ(inbound[1], b);
  ASSERT_EQ(outbound.size(), 1u);
  EXPECT_EQ(outbound[0], b);
}

TEST(IpTunnelTest, PacketWithoutHandlerIsDroppedBackToItsPool) {
  auto pool = tunnel::PacketPool::create(128);
  FakeTunnel tunnel;
  std::vector<PacketPtr> kept;
  tunnel.setOutboundHandler([&](const PacketPtr& p) { kept.push_back(p); });
  const std::size_t idleBefore = pool->idleCount();

  // With no inbound handler, the temporary shared pointer is the last owner, so the packet returns
  // to the pool at once and the idle count is unchanged.
  tunnel.deliverInbound(pool->acquire());  // no inbound handler
  EXPECT_EQ(pool->idleCount(), idleBefore);

  tunnel.deliverOutbound(pool->acquire());  // the handler keeps it
  // The handler's copy of the pointer keeps the packet out of the pool until kept is cleared.
  EXPECT_EQ(pool->idleCount(), idleBefore - 1);
  kept.clear();
  EXPECT_EQ(pool->idleCount(), idleBefore);
  EXPECT_EQ(pool->liveCount(), 30);
}

}  // namespace
