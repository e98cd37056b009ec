// A UDP exchange through QelTcpClient and veloxa-node's TUN forwarding:
// client namespace -> node namespace (TUN, masquerade) -> server namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/packet/qel_tcp_client.h"
#include "tests/support/netns.h"
#include "tests/support/packet_builder.h"

namespace {

using namespace std::chrono_literals;
using test_support::Netns;

// Three namespaces model the path: the client reaches the node over one veth pair, and the node
// reaches the server over another.
TEST(QelNodeNetnsTest, UdpThroughTheNodeReachesTheServerAndTheReplyComesBack) {
  VX_SKIP_UNLESS_NETNS();
  Netns client("qc"), node("qn"), server("qs");
  ASSERT_TRUE(client.ok()) << client.error();
  ASSERT_TRUE(node.ok()) << node.error();
  ASSERT_TRUE(server.ok()) << server.error();
  // The pid tag keeps interface names unique between concurrent runs. Modulo 100000 limits it to
  // five digits, so names such as "qnc" + tag stay within Linux's 15-character interface name
  // limit.
  std::string tag = std::to_string(::getpid() % 100000);
  std::string cn = "qc" + tag, nc = "qnc" + tag, ns = "qns" + tag, sn = "qs" + tag;
  // Veth pairs made in the node namespace, one end moved out.
  ASSERT_TRUE(node.ip({"link", "add", nc, "type", "veth", "peer", "name", cn, "netns", client.name()}));
  ASSERT_TRUE(node.ip({"link", "add", ns, "type", "veth", "peer", "name", sn, "netns", server.name()}));
  ASSERT_TRUE(client.addAddress(cn, "10.91.0.1/24"));
  ASSERT_TRUE(client.linkUp(cn));
  ASSERT_TRUE(node.addAddress(nc, "10.91.0.2/24"));
  ASSERT_TRUE(node.linkUp(nc));
  ASSERT_TRUE(node.addAddress(ns, "10.92.0.1/24"));
  ASSERT_TRUE(node.linkUp(ns));
  ASSERT_TRUE(server.addAddress(sn, "10.92.0.2/24"));
  ASSERT_TRUE(server.linkUp(sn));
  // Forwarding lets packets written to the TUN leave through the server-side veth.
  ASSERT_TRUE(node.setSysctl("net.ipv4.ip_forward", "1"));
  auto nat = node.exec({"iptables", "-t", "nat", "-A", "POSTROUTING", "-s", "10.8.0.0/24", "-o", ns, "-j",
                        "MASQUERADE"});
  ASSERT_TRUE(nat.ok()) << nat.output;

  std::string config = "/tmp/veloxa-node-netns-" + std::to_string(::getpid()) + ".json";
  std::ofstream(config) << "{\"listen\": \"10.91.0.2\", \"login_port\": 7000, \"data_port\": 7001, "
                           "\"key\": \"k\", \"users\": {\"bob\": \"pw\"}, \"pool\": \"10.8.0.0/24\", "
                           "\"tun\": \"vxt" + tag + "\"}";
  pid_t nodePid = node.start({std::string(VELOXA_BIN_DIR) + "/veloxa-node", "--config", config});
  ASSERT_GT(nodePid, 0);
  bool tunUp = false;
  // This waits up to 200 × 20 ms = 4 s for the node to create its TUN device.
  for (int i = 0; i < 200 && !tunUp; ++i) {
    tunUp = node.ip({"link", "show", "vxt" + tag});
    if (!tunUp) std::this_thread::sleep_for(20ms);
  }
  // The file is removed before the assert, so a failed wait leaves nothing behind.
  std::remove(config.c_str());
  ASSERT_TRUE(tunUp);
  ASSERT_TRUE(node.addAddress("vxt" + tag, "10.8.0.1/24"));
  ASSERT_TRUE(node.linkUp("vxt" + tag));

  // The server answers one datagram and reports where it came from.
  std::string seenFrom, seenPayload;
  // The server handles one datagram with a 10 s receive time-out. If nothing arrives, seenFrom
  // stays empty and the checks fail instead of hanging.
  std::thread serverThread([&] {
    server.runInside([&] {
      int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in address{};
      address.sin_family = AF_INET;
      address.sin_port = htons(9000);
      address.sin_addr.s_addr = htonl(INADDR_ANY);
      ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
      timeval tv{10, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
      char buffer[512];
      sockaddr_in from{};
      socklen_t length = sizeof(from);
      ssize_t n = ::recvfrom(fd, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&from), &length);
      if (n > 0) {
        char text[INET_ADDRSTRLEN];
        // These strings are written only on this thread and read after the join, so no lock is
        // needed.
        seenFrom = ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof(text));
        seenPayload.assign(buffer, static_cast<std::size_t>(n));
        ::sendto(fd, "reply", 5, 0, reinterpret_cast<sockaddr*>(&from), length);
      }
      ::close(fd);
    });
  });

  QelTcpClient tunnelClient;
  std::mutex mutex;
  std::vector<std::string> inbound;
  tunnelClient.configure("k", "bob", "pw", ::inet_addr("10.91.0.2"), htons(7000));
  // The handler runs on a client thread, so the vector is guarded by the mutex.
  tunnelClient.setInboundHandler([&](const tunnel::PacketPtr& packet) {
    std::lock_guard lock(mutex);
    inbound.push_back(packet->toString());
  });
  // The sockets belong to the namespace they are made in.
  auto started = client.runInside([&] { return tunnelClient.start(); });
  ASSERT_TRUE(started.has_value() && *started);
  ASSERT_EQ(tunnelClient.address(), ::inet_addr("10.8.0.2"));

  // The source must be the tunnel address just assigned, and the destination port matches the
  // server's bind on 9000.
  auto bytes = test_support::PacketBuilder::ipv4("10.8.0.2", "10.92.0.2").udp(5555, 9000).payload("hello").build();
  auto packet = std::make_shared<tunnel::ip_packet>(0);
  packet->append(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  ASSERT_TRUE(tunnelClient.send(packet));
  serverThread.join();
  EXPECT_EQ(seenFrom, "10.92.0.1");
  EXPECT_EQ(seenPayload, "hello");

  bool replied = false;
  // This waits up to 500 × 10 ms = 5 s for the reply to come back through the tunnel.
  for (int i = 0; i < 500 && !replied; ++i) {
    {
      std::lock_guard lock(mutex);
      replied = !inbound.empty();
    }
    if (!replied) std::this_thread::sleep_for(10ms);
  }
  ASSERT_TRUE(replied);
  tunnelClient.stop();
  std::string reply = inbound[0];
  // A 20-byte IPv4 header without options plus an 8-byte UDP header makes 28, then the 5 bytes of
  // "reply". Offsets 12 and 16 are the IPv4 source and destination addresses.
  ASSERT_GE(reply.size(), 28u + 5u);
  EXPECT_EQ(std::string(reply.data() + 12, 4), std::string("\x0A\x5C\x00\x02", 4));  // from 10.92.0.2
  EXPECT_EQ(std::string(reply.data() + 16, 4), std::string("\x0A\x08\x00\x02", 4));  // to 10.8.0.2
  EXPECT_EQ(reply.substr(28), "reply");
}

}  // namespace
