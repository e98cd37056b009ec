// packet_capturer on the real diversion device: a client namespace (where
// the capturer runs) joined by a veth to a server namespace.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "engine/packet/packet_capturer.h"
#include "tests/support/netns.h"

namespace {

using namespace std::chrono_literals;
using test_support::Netns;

constexpr const char* kServerIp = "10.78.0.1";
constexpr const char* kClientIp = "10.78.0.2";
constexpr const char* kNodeIp = "10.78.0.9";

std::uint32_t ipValue(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

sockaddr_in endpoint(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = ipValue(ip);
  return a;
}

// A bound UDP socket made inside the namespace, with a receive time-out.
int udpSocketIn(Netns& ns, const char* ip, std::uint16_t port) {
  return ns
      .runInside([&] {
        const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const sockaddr_in a = endpoint(ip, port);
        if (s < 0 || ::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
          if (s >= 0) ::close(s);
          return -1;
        }
        timeval tv{2, 0};
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        return s;
      })
      .value_or(-1);
}

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

TEST(PacketCapturerNetnsTest, UdpExchangePassesThroughHandlersThatReinjectUnchanged) {
  VX_SKIP_UNLESS_NETNS();
  Netns client("pcc"), server("pcs");
  ASSERT_TRUE(client.ok()) << client.error();
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_TRUE(test_support::addVeth({&client, "c0", std::string(kClientIp) + "/24", ""},
                                    {&server, "s0", std::string(kServerIp) + "/24", ""}));
  const unsigned clientIf = client.runInside([] { return if_nametoindex("c0"); }).value_or(0);
  ASSERT_NE(clientIf, 0u);

  divert::DeviceOptions options;
  options.service = "vx" + std::to_string(::getpid()) + "pc";
  options.queueNumber = static_cast<std::uint16_t>(3000 + ::getpid() % 20000);
  auto layer = std::make_shared<WinDivertLayer>(options);
  auto capturer = std::make_shared<packet_capturer>(layer);
  capturer->setLocalAddress(ipValue(kClientIp));
  char filter[512];
  std::snprintf(filter, sizeof filter,
                "!loopback and ((outbound and ip.DstAddr!=%s and ip.SrcAddr==%s) or "
                "(inbound and ip.DstAddr==%s and ip.SrcAddr!=%s))",
                kNodeIp, kClientIp, kClientIp, kNodeIp);
  capturer->setFilterText(filter);

  std::mutex mutex;
  std::set<std::thread::id> threads;
  std::atomic<int> outbound{0}, inbound{0}, sendFailures{0};
  auto reinject = [&](std::atomic<int>& counter) {
    return [&](const tunnel::PacketPtr& p) {
      ++counter;
      {
        std::lock_guard lock(mutex);
        threads.insert(std::this_thread::get_id());
      }
      if (!capturer->send(p)) ++sendFailures;
    };
  };
  capturer->setOutboundHandler(reinject(outbound));
  capturer->setInboundHandler(reinject(inbound));
  // The capturer opens (and stops) the device in the client namespace.
  const bool started = client.runInside([&] { return capturer->start(); }).value_or(false);
  ASSERT_TRUE(started) << capturer->lastError();
  struct Stopper {
    Netns& ns;
    std::shared_ptr<packet_capturer> c;
    ~Stopper() { ns.runInside([&] { c->stop(); }); }
  } stopper{client, capturer};

  const FdCloser serverFd{udpSocketIn(server, kServerIp, 9000)};
  const FdCloser clientFd{udpSocketIn(client, kClientIp, 9001)};
  ASSERT_GE(serverFd.fd, 0);
  ASSERT_GE(clientFd.fd, 0);

  // A few request/echo rounds; each is bounded by the sockets' time-outs.
  for (int round = 0; round < 3; ++round) {
    const std::string request = "ping " + std::to_string(round);
    const sockaddr_in to = endpoint(kServerIp, 9000);
    ASSERT_EQ(::sendto(clientFd.fd, request.data(), request.size(), 0, reinterpret_cast<const sockaddr*>(&to),
                       sizeof to),
              static_cast<ssize_t>(request.size()));
    char buffer[256];
    sockaddr_in from{};
    socklen_t fromLength = sizeof from;
    ssize_t n = ::recvfrom(serverFd.fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &fromLength);
    ASSERT_EQ(std::string(buffer, n > 0 ? n : 0), request);
    EXPECT_EQ(from.sin_addr.s_addr, ipValue(kClientIp));
    const std::string reply = "pong " + std::to_string(round);
    ASSERT_EQ(::sendto(serverFd.fd, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&from),
                       fromLength),
              static_cast<ssize_t>(reply.size()));
    n = ::recv(clientFd.fd, buffer, sizeof buffer, 0);
    ASSERT_EQ(std::string(buffer, n > 0 ? n : 0), reply);
  }

  // No traffic is left: the capture thread waits in the device, and stop
  // must end that wait rather than wait for a packet (which would never
  // come; the bound leaves room for removing the rule set on a busy host).
  std::this_thread::sleep_for(50ms);
  const auto stopStart = std::chrono::steady_clock::now();
  client.runInside([&] { capturer->stop(); });
  EXPECT_LT(std::chrono::steady_clock::now() - stopStart, 10s);
  EXPECT_EQ(capturer->state(), packet_capturer::kStopped);
  // Every datagram crossed the capturer (ARP is not IPv4 and is not seen).
  EXPECT_GE(outbound.load(), 3);
  EXPECT_GE(inbound.load(), 3);
  EXPECT_EQ(sendFailures.load(), 0);
  EXPECT_EQ(threads.size(), 1u);
  EXPECT_EQ(capturer->learnedInterface().ifIdx, clientIf);
  EXPECT_FALSE(layer->isOpen());
}

}  // namespace
