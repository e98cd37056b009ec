// The flows that existed before the session: which socket table rows
// qualify, matching in both directions, the end of a flow, the watch over
// the capture start, and the bound.
#include "engine/filters/session_flows.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <memory>

#include <gtest/gtest.h>

#include "tests/engine/filters/chain_packet.h"
#include "tests/support/packet_builder.h"

namespace {

using ::filter::filter_packet;
using ::filter::filter_session_flows;
using ::filter::FilterPacketPtr;
using platform::SocketFlowRow;
using test_support::Bytes;
using test_support::PacketBuilder;
using test_support::ip;
using Key = filter_session_flows::FlowKey;

constexpr const char* kMe = "192.0.2.10";
constexpr const char* kServer = "198.51.100.7";
constexpr std::uint8_t kAck = PacketBuilder::kAck;

// Ports are stored in network order, as the platform rows hold them; the default state 1 is the
// one the snapshot test calls established.
SocketFlowRow tcpRow(std::uint16_t localPort, std::uint16_t remotePort, std::uint8_t state = 1) {
  return {true, state, ip(kMe), htons(localPort), ip(kServer), htons(remotePort)};
}

// Runs one packet through the filter; true when it was decided local.
bool local(filter_session_flows& f, const Bytes& bytes, bool inbound, std::int32_t from = ::filter::kTargetLocal) {
  // `from` is the target the packet arrives from; the filter acts only on packets coming from the
  // local target.
  const FilterPacketPtr fp = test_support::wrapForChain(bytes, inbound, from);
  f.filterPacket(fp);
  if (fp->state == ::filter::kStateDecided) {
    EXPECT_EQ(fp->to, ::filter::kTargetLocal);
  }
  // An undecided packet is left for the rules that follow in the chain.
  return fp->state == ::filter::kStateDecided;
}

// The outbound packet carries 10 payload bytes. The inbound builder swaps the ports so that both
// describe the same flow from opposite ends.
Bytes out(std::uint16_t localPort, std::uint16_t remotePort, std::uint8_t flags = kAck) {
  return PacketBuilder::ipv4(kMe, kServer).tcp(localPort, remotePort, flags).payloadSize(10).build();
}
Bytes in(std::uint16_t localPort, std::uint16_t remotePort, std::uint8_t flags = kAck) {
  return PacketBuilder::ipv4(kServer, kMe).tcp(remotePort, localPort, flags).build();
}

TEST(SessionFlowsTest, SnapshotKeepsConnectedFlowsOnly) {
  struct Case {
    const char* what;
    SocketFlowRow row;
    bool kept;
  };
  // TCP rows are kept in states 1, 2 and 4 but not as listeners (state 10), even when a remote is
  // filled in. A UDP row is dropped when it has no remote or when it is bound to the wildcard
  // local address.
  const Case cases[] = {
      {"established TCP", tcpRow(40000, 443), true},
      {"TCP in SYN_SENT", tcpRow(40001, 443, 2), true},
      {"TCP in FIN_WAIT1", tcpRow(40002, 443, 4), true},
      {"TCP listener", {true, 10, ip(kMe), htons(8080), 0, 0}, false},
      {"TCP listener with a stray remote", {true, 10, ip(kMe), htons(8081), ip(kServer), htons(1)}, false},
      {"connected UDP", {false, 1, ip(kMe), htons(5000), ip(kServer), htons(27015)}, true},
      {"unconnected UDP", {false, 7, ip(kMe), htons(5001), 0, 0}, false},
      {"UDP bound to the wildcard", {false, 1, 0, htons(5002), ip(kServer), htons(53)}, false},
  };
  for (const Case& c : cases) {
    filter_session_flows f;
    // addSnapshot returns how many rows it added, and flowOf must agree with it row by row, giving
    // the key that contains() then finds.
    EXPECT_EQ(f.addSnapshot({c.row}), c.kept ? 1u : 0u) << c.what;
    Key key;
    EXPECT_EQ(filter_session_flows::flowOf(c.row, key), c.kept) << c.what;
    if (c.kept) {
      EXPECT_TRUE(f.contains(key)) << c.what;
    }
  }
}

TEST(SessionFlowsTest, KnownFlowIsLocalBothWaysAndOthersAreLeftToTheRules) {
  filter_session_flows f;
  f.addSnapshot({tcpRow(40000, 443), {false, 1, ip(kMe), htons(5000), ip(kServer), htons(27015)}});
  EXPECT_TRUE(local(f, out(40000, 443), false));
  EXPECT_TRUE(local(f, in(40000, 443), true));
  const Bytes udpOut = PacketBuilder::ipv4(kMe, kServer).udp(5000, 27015).payloadSize(20).build();
  const Bytes udpIn = PacketBuilder::ipv4(kServer, kMe).udp(27015, 5000).payloadSize(20).build();
  EXPECT_TRUE(local(f, udpOut, false));
  EXPECT_TRUE(local(f, udpIn, true));

  // Changing a port, the protocol or the origin, or switching to IPv6, leaves the packet
  // undecided.
  EXPECT_FALSE(local(f, out(40001, 443), false)) << "another local port";
  EXPECT_FALSE(local(f, out(40000, 444), false)) << "another remote port";
  EXPECT_FALSE(local(f, PacketBuilder::ipv4(kMe, kServer).udp(40000, 443).build(), false)) << "UDP, same ports";
  EXPECT_FALSE(local(f, out(40000, 443), false, ::filter::kTargetDefault)) << "from the node";
  EXPECT_FALSE(local(f, PacketBuilder::ipv6("2001:db8::1", "2001:db8::2").tcp(40000, 443).build(), false));
}

TEST(SessionFlowsTest, FlowLeavesTheSetWhenItEnds) {
  using B = PacketBuilder;
  {
    SCOPED_TRACE("reset from the server");
    filter_session_flows f;
    f.addSnapshot({tcpRow(40000, 443)});
    // A reset removes the flow, but the reset packet itself is still decided local.
    EXPECT_TRUE(local(f, in(40000, 443, B::kRst), true)) << "the reset itself still goes direct";
    EXPECT_EQ(f.size(), 0u);
    EXPECT_FALSE(local(f, out(40000, 443), false));
  }
  {
    SCOPED_TRACE("new SYN on the same tuple");
    filter_session_flows f;
    f.addSnapshot({tcpRow(40000, 443)});
    // An outgoing SYN on a known tuple removes the flow and is not decided, since it starts a new
    // connection.
    EXPECT_FALSE(local(f, out(40000, 443, B::kSyn), false)) << "a new connection follows the rules";
    EXPECT_EQ(f.size(), 0u);
  }
  {
    SCOPED_TRACE("SYN-ACK of a connection that was being opened");
    filter_session_flows f;
    f.addSnapshot({tcpRow(40000, 443, 2)});
    // A SYN-ACK for a row in SYN_SENT keeps the flow, because it finishes the connection the row
    // described.
    EXPECT_TRUE(local(f, in(40000, 443, B::kSyn | B::kAck), true));
    EXPECT_EQ(f.size(), 1u);
  }
  {
    SCOPED_TRACE("both FINs, then the last acknowledgements");
    filter_session_flows f;
    f.addSnapshot({tcpRow(40000, 443)});
    EXPECT_TRUE(local(f, out(40000, 443, B::kFin | kAck), false));
    EXPECT_TRUE(local(f, in(40000, 443), true));
    EXPECT_EQ(f.size(), 1u) << "one FIN does not end it";
    EXPECT_TRUE(local(f, in(40000, 443, B::kFin | kAck), true));
    int direct = 0;
    while (f.size() != 0 && direct < 100) direct += local(f, out(40000, 443), false) ? 1 : 0;
    EXPECT_EQ(f.size(), 0u);
    EXPECT_GE(direct, 1) << "the final ACK goes direct";
    EXPECT_LE(direct, filter_session_flows::kPacketsAfterClose + 1);
    EXPECT_FALSE(local(f, out(40000, 443), false));
  }
}

TEST(SessionFlowsTest, WatchTellsConnectionsOpenedBeforeTheCaptureFromNewOnes) {
  using B = PacketBuilder;
  filter_session_flows f;
  f.addSnapshot({});
  // During the watch, an unknown packet without SYN is taken as a flow opened before the capture
  // and added. A SYN, or a UDP flow first seen now, marks the flow as new and keeps it out.
  f.beginWatch();
  // Opened between the first reading and the capture: seen mid-stream.
  EXPECT_TRUE(local(f, out(41000, 443), false));
  EXPECT_TRUE(local(f, in(41000, 443), true));
  // Opened under the capture: its SYN was seen, its later packets too.
  EXPECT_FALSE(local(f, out(42000, 443, B::kSyn), false));
  EXPECT_FALSE(local(f, out(42000, 443), false));
  // A UDP flow first seen under the capture counts as new.
  const Bytes udp = PacketBuilder::ipv4(kMe, kServer).udp(5000, 27015).build();
  EXPECT_FALSE(local(f, udp, false));

  // The second reading lists all of them plus an idle one opened before.
  const std::size_t added = f.settle({tcpRow(41000, 443), tcpRow(42000, 443), tcpRow(43000, 443),
                                      {false, 1, ip(kMe), htons(5000), ip(kServer), htons(27015)}});
  EXPECT_EQ(added, 1u) << "only the idle connection is new to the set";
  EXPECT_TRUE(local(f, out(43000, 443), false));
  EXPECT_TRUE(local(f, out(41000, 443), false));
  EXPECT_FALSE(local(f, out(42000, 443), false));
  EXPECT_FALSE(local(f, udp, false));
  // The watch is over: an unknown mid-stream packet is left to the rules.
  EXPECT_FALSE(local(f, out(44000, 443), false));
}

TEST(SessionFlowsTest, SetIsBounded) {
  // With a bound of 3, addSnapshot stops after 3 of the 10 rows. Later, a mid-stream flow seen
  // during the watch cannot be added, and settle adds nothing.
  filter_session_flows f(3);
  std::vector<SocketFlowRow> rows;
  for (std::uint16_t port = 40000; port < 40010; ++port) rows.push_back(tcpRow(port, 443));
  EXPECT_EQ(f.addSnapshot(rows), 3u);
  EXPECT_EQ(f.size(), 3u);
  f.beginWatch();
  EXPECT_FALSE(local(f, out(45000, 443), false)) << "no room for a flow found mid-stream";
  EXPECT_EQ(f.settle(rows), 0u);
  EXPECT_EQ(f.size(), 3u);
}

// A real reading of this machine's sockets: a connected TCP pair over
// loopback is found in both directions, the listener is not.
TEST(SessionFlowsTest, RealSocketTableGivesTheConnectedPairButNotTheListener) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  ASSERT_GE(client, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  // Binding to port 0 lets the system choose a port; getsockname then reads it back into address,
  // which connect uses.
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);
  sockaddr_in mine{};
  length = sizeof(mine);
  // This reads the client's own ephemeral port, the other half of the pair.
  ASSERT_EQ(::getsockname(client, reinterpret_cast<sockaddr*>(&mine), &length), 0);

  std::vector<SocketFlowRow> rows;
  ASSERT_TRUE(platform::socketFlows(rows));
  filter_session_flows f;
  f.addSnapshot(rows);
  const std::uint32_t lo = htonl(INADDR_LOOPBACK);
  // The key is local address, local port, remote address, remote port, protocol (6 is TCP), with
  // ports in network order as sin_port holds them.
  EXPECT_TRUE(f.contains({lo, mine.sin_port, lo, address.sin_port, 6})) << "the client's end";
  EXPECT_TRUE(f.contains({lo, address.sin_port, lo, mine.sin_port, 6})) << "the accepted end";
  for (const SocketFlowRow& row : rows) {
    // The accepted socket shares the listener's local port but has a remote port, so only the
    // listening row passes this test.
    if (row.tcp && row.localPort == address.sin_port && row.remotePort == 0) {
      EXPECT_EQ(row.state, platform::kSocketStateListen);
    }
  }
  ::close(accepted);
  ::close(client);
  ::close(listener);
}

}  // namespace
