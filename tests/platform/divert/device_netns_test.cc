// The diversion device on a real NFQUEUE in namespaces of the test's own: a
// client namespace (where the device runs) joined by a veth to a server
// namespace that also holds the node address.
#include <arpa/inet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/divert/device.h"
#include "platform/divert/packet_helpers.h"
#include "tests/support/netns.h"
#include "tests/support/packet_builder.h"

namespace {

using namespace std::chrono_literals;
using test_support::Bytes;
using test_support::Netns;

// The server's own address on s0; kNodeIp is a second address on that same interface, kSecondIp a
// second one on the client's c0, and kSpoofedIp belongs to neither namespace.
constexpr const char* kServerIp = "10.77.0.1";
constexpr const char* kClientIp = "10.77.0.2";
constexpr const char* kNodeIp = "10.77.0.9";
constexpr const char* kSecondIp = "10.77.0.12";
constexpr const char* kSpoofedIp = "203.0.113.77";

// Matches non-loopback packets the client sends to anything but the node, and those it receives
// from anything but the node: client to kServerIp is taken, while client to kNodeIp and its answer
// are not.
std::string sessionFilter() {
  char text[512];
  std::snprintf(text, sizeof text,
                "!loopback and ((outbound and ip.DstAddr!=%s and ip.SrcAddr==%s) or "
                "(inbound and ip.DstAddr==%s and ip.SrcAddr!=%s))",
                kNodeIp, kClientIp, kClientIp, kNodeIp);
  return text;
}

// Unique per test process and test, so parallel runs never share a queue or
// a chain name.
divert::DeviceOptions uniqueOptions(int n) {
  // Service names and queue numbers come from the pid plus n; for pid 12345 and n 4 the queue is
  // 1000 + 12345 * 3 + 4 = 38039, and the largest pid remainder gives 60997 + n, inside 16 bits.
  divert::DeviceOptions o;
  o.service = "vx" + std::to_string(getpid()) + "d" + std::to_string(n);
  o.queueNumber = static_cast<std::uint16_t>(1000 + (getpid() % 20000) * 3 + n);
  return o;
}

// Address in network byte order, as compared with parsed headers; unparsable text leaves 0.
std::uint32_t ipValue(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

// Owns one descriptor, -1 for none; it can only be moved, and closes the descriptor on
// destruction.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(Fd&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

void setTimeouts(int fd, std::chrono::milliseconds t) {
  // Splits milliseconds into timeval: 1500 ms becomes 1 s and 500000 us. Both directions time out,
  // so a lost packet fails a test instead of blocking it.
  timeval tv{static_cast<time_t>(t.count() / 1000), static_cast<suseconds_t>((t.count() % 1000) * 1000)};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

sockaddr_in endpoint(const char* ip, std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = ipValue(ip);
  return a;
}

// A socket made inside the namespace (it stays there wherever it is used).
Fd socketIn(Netns& ns, int type, const char* ip, std::uint16_t port, bool listen = false) {
  // Any failure, in socket, bind or listen or in runInside itself, yields an Fd of -1; a null ip
  // leaves the socket unbound, as for a TCP client.
  auto fd = ns.runInside([&] {
    const int s = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
    if (s < 0) return -1;
    const int on = 1;
    // Lets a later test bind the same address and port again.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    if (ip != nullptr) {
      const sockaddr_in a = endpoint(ip, port);
      if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
        ::close(s);
        return -1;
      }
    }
    if (listen && ::listen(s, 4) != 0) {
      ::close(s);
      return -1;
    }
    setTimeouts(s, 5s);
    return s;
  });
  return Fd(fd.value_or(-1));
}

struct Topology {
  Netns client{"dvc"};
  Netns server{"dvs"};
  unsigned clientIf = 0;

  ::testing::AssertionResult build() {
    if (!client.ok()) return ::testing::AssertionFailure() << client.error();
    if (!server.ok()) return ::testing::AssertionFailure() << server.error();
    // One veth joins the namespaces: c0 with kClientIp on the client side, s0 with kServerIp on
    // the server side, both in one /24.
    if (auto r = test_support::addVeth({&client, "c0", std::string(kClientIp) + "/24", ""},
                                       {&server, "s0", std::string(kServerIp) + "/24", ""});
        !r)
      return r;
    if (auto r = server.addAddress("s0", std::string(kNodeIp) + "/24"); !r) return r;
    if (auto r = client.addAddress("c0", std::string(kSecondIp) + "/24"); !r) return r;
    // if_nametoindex answers for the namespace it runs in, so the index is read inside the client;
    // 0 means c0 was not found.
    clientIf = client.runInside([] { return if_nametoindex("c0"); }).value_or(0);
    if (clientIf == 0) return ::testing::AssertionFailure() << "no index for c0";
    return ::testing::AssertionSuccess();
  }

  // Opens a device inside the client namespace.
  std::unique_ptr<divert::Device> open(const divert::DeviceOptions& options, const std::string& filter,
                                       int* result, int priority = 0, std::uint64_t flags = 0) {
    // The device is made here and opened in the client namespace, where its rules and queue must
    // live; it is returned even when open fails so callers can print lastError, and result is -1
    // if runInside itself failed.
    auto device = divert::makeDevice(options);
    *result = client.runInside([&] { return device->open(filter, divert::kLayerNetwork, priority, flags); })
                  .value_or(-1);
    return device;
  }

  // The client's iptables state, without comments and counters.
  std::string rules() {
    const auto r = client.exec({"iptables-save"});
    // Drops comment lines and [packets:bytes] counters, so snapshots taken before and after
    // traffic compare equal.
    static const std::regex kNoise(R"((^#.*\n)|(\[\d+:\d+\]))", std::regex::multiline);
    return std::regex_replace(r.output, kNoise, "");
  }

  // Makes the mangle and raw tables exist, so that rule snapshots compare
  // equal once a service is gone.
  void touchTables() {
    for (const char* table : {"mangle", "raw"}) {
      // Creating and deleting a throwaway chain loads the table, so it already appears in the
      // baseline snapshot.
      client.exec({"iptables", "-w", "5", "-t", table, "-N", "vxtouch"});
      client.exec({"iptables", "-w", "5", "-t", table, "-X", "vxtouch"});
    }
  }
};

struct Seen {
  // One record per packet the pump received; direction and interface come from the device's
  // address.
  std::uint8_t direction;
  std::uint32_t ifIdx;
  bool loopback;
  std::uint32_t src, dst;  // network order
  std::uint8_t protocol;
  // Host-order ports from the UDP or TCP header; 0 for other protocols.
  std::uint16_t srcPort = 0, dstPort = 0;
};

// Takes every packet from the device and puts it back (after `edit`, when
// given), recording what it saw. Runs until stop().
class Pump {
 public:
  using Edit = std::function<void(std::vector<std::uint8_t>&, divert::Address&)>;
  // Which packets go back with sendAndBypassFlow.
  using Bypass = std::function<bool(const std::vector<std::uint8_t>&)>;

  // The thread starts in the constructor and holds a reference, so the device must outlive the
  // pump.
  explicit Pump(divert::Device& device, Edit edit = {}, Bypass bypass = {})
      : device_(device), edit_(std::move(edit)), bypass_(std::move(bypass)) {
    thread_ = std::thread([this] { run(); });
  }
  ~Pump() { stop(); }

  void stop() {
    // stop_ is set before cancel, so the loop sees it once the cancelled recv returns; the
    // destructor calls stop again, and the join is then skipped.
    stop_ = true;
    device_.cancel();
    if (thread_.joinable()) thread_.join();
  }

  std::vector<Seen> seen() {
    std::lock_guard lock(mutex_);
    return seen_;
  }
  int duplicates() const { return duplicates_; }
  int sendFailures() const { return sendFailures_; }

 private:
  void run() {
    std::vector<std::uint8_t> buffer(65536);
    std::set<std::uint64_t> hashes;
    // Each iteration takes one packet and puts it back by send or by sendAndBypassFlow; a failed
    // send is only counted.
    while (!stop_) {
      divert::Address address;
      std::size_t length = 0;
      // Restores the full 64 KiB, since the previous packet shrank the vector to its length.
      buffer.resize(65536);
      if (device_.recv(buffer.data(), buffer.size(), &address, &length) != divert::kResultOk) {
        // Errors, including those after cancel, are retried after 1 ms until stop_ is set.
        std::this_thread::sleep_for(1ms);
        continue;
      }
      buffer.resize(length);
      // Recorded before edit, so seen() shows each packet as the device handed it out.
      record(buffer, address, hashes);
      if (edit_) edit_(buffer, address);
      // bypass_ is asked after edit, on the bytes as they will be sent.
      const bool bypass = bypass_ && bypass_(buffer);
      const int r = bypass ? device_.sendAndBypassFlow(buffer.data(), buffer.size(), address, nullptr)
                           : device_.send(buffer.data(), buffer.size(), address, nullptr);
      if (r != divert::kResultOk) ++sendFailures_;
    }
  }

  void record(std::vector<std::uint8_t>& bytes, const divert::Address& a, std::set<std::uint64_t>& hashes) {
    // Same bytes in the same direction give the same hash, so a packet delivered to the device
    // twice counts as a duplicate.
    std::uint64_t h = 1469598103934665603ull ^ a.Direction;  // FNV-1a of direction and bytes
    for (std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    if (!hashes.insert(h).second) ++duplicates_;

    divert::ParsedPacket p;
    (void)divert::parsePacket(bytes.data(), bytes.size(), p);
    // Packets parsePacket could not read get no Seen entry, though their hash is kept.
    if (p.ipHeader == nullptr) return;
    Seen s{a.Direction, a.IfIdx, a.Loopback != 0, p.ipHeader->srcAddr, p.ipHeader->dstAddr, p.ipHeader->protocol};
    if (p.udpHeader != nullptr) {
      s.srcPort = p.udpHeader->src();
      s.dstPort = p.udpHeader->dst();
    } else if (p.tcpHeader != nullptr) {
      s.srcPort = p.tcpHeader->src();
      s.dstPort = p.tcpHeader->dst();
    }
    std::lock_guard lock(mutex_);
    seen_.push_back(s);
  }

  divert::Device& device_;
  Edit edit_;
  Bypass bypass_;
  std::atomic<bool> stop_{false};
  // Atomic because the test thread reads them while the pump runs.
  std::atomic<int> duplicates_{0};
  std::atomic<int> sendFailures_{0};
  // Guards seen_ only; the hash set is private to the pump's thread.
  std::mutex mutex_;
  std::vector<Seen> seen_;
  std::thread thread_;
};

// Echoes UDP datagrams on the given sockets until stopped (bounded).
class UdpEcho {
 public:
  explicit UdpEcho(std::vector<int> fds) : fds_(std::move(fds)) {
    // Polls every 100 ms and echoes each datagram to its sender, ending at stop or after 60 s.
    thread_ = std::thread([this] {
      const auto deadline = std::chrono::steady_clock::now() + 60s;
      std::vector<pollfd> p;
      for (int fd : fds_) p.push_back({fd, POLLIN, 0});
      char buf[65536];
      while (!stop_ && std::chrono::steady_clock::now() < deadline) {
        if (::poll(p.data(), p.size(), 100) <= 0) continue;
        for (auto& e : p) {
          if ((e.revents & POLLIN) == 0) continue;
          sockaddr_in from{};
          socklen_t len = sizeof from;
          const ssize_t n = recvfrom(e.fd, buf, sizeof buf, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &len);
          if (n >= 0) sendto(e.fd, buf, static_cast<std::size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        }
      }
    });
  }
  ~UdpEcho() {
    stop_ = true;
    thread_.join();
  }

 private:
  // Not owned: the test's Fd objects are declared first, so they are closed only after this thread
  // has been joined.
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// True only when the whole datagram went out in one call.
bool sendTo(int fd, const Bytes& data, const char* ip, std::uint16_t port) {
  const sockaddr_in to = endpoint(ip, port);
  return sendto(fd, data.data(), data.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to) ==
         static_cast<ssize_t>(data.size());
}

// One datagram (bounded by the socket's time-out); empty on time-out.
Bytes receive(int fd, sockaddr_in* from = nullptr) {
  Bytes buf(65536);
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  // Blocks up to the socket's time-out; a failure or time-out leaves an empty result.
  const ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&peer), &len);
  if (from != nullptr) *from = peer;
  buf.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return buf;
}

Bytes pattern(std::size_t size, std::uint32_t seed) {
  Bytes b(size);
  // The seed is spread into a 32-bit state (seed 0 still starts at 1) and xorshift steps give each
  // byte, so equal seeds give equal bytes.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& v : b) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    v = static_cast<std::uint8_t>(x);
  }
  return b;
}

// Polls `ready` for up to 3 s.
bool waitUntilTrue(const std::function<bool()>& ready) {
  for (int i = 0; i < 150; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ready();
}

class DivertDevice : public ::testing::Test {
 protected:
  void SetUp() override {
    VX_SKIP_UNLESS_NETNS();
    ASSERT_TRUE(topo_.build());
  }
  Topology topo_;
};

TEST_F(DivertDevice, DeliversClientTrafficExceptNodeAndLoopback) {
  // Each of the 20 rounds sends one datagram to each of four destinations.
  constexpr int kCount = 20;
  Fd serverSock = socketIn(topo_.server, SOCK_DGRAM, kServerIp, 7000);
  Fd nodeSock = socketIn(topo_.server, SOCK_DGRAM, kNodeIp, 7000);
  Fd clientSock = socketIn(topo_.client, SOCK_DGRAM, kClientIp, 7001);
  Fd loSock = socketIn(topo_.client, SOCK_DGRAM, "127.0.0.1", 7002);
  Fd selfSock = socketIn(topo_.client, SOCK_DGRAM, kClientIp, 7003);
  ASSERT_GE(serverSock.fd, 0);
  ASSERT_GE(nodeSock.fd, 0);
  ASSERT_GE(clientSock.fd, 0);
  ASSERT_GE(loSock.fd, 0);
  ASSERT_GE(selfSock.fd, 0);
  // Echoes come back from both the server and the node address.
  UdpEcho echo({serverSock.fd, nodeSock.fd});

  int result = -1;
  auto device = topo_.open(uniqueOptions(1), sessionFilter(), &result);
  ASSERT_EQ(result, divert::kResultOk) << device->lastError();
  // The pump takes and returns every packet the filter selects while the traffic below runs.
  Pump pump(*device);

  int echoes = 0;
  for (int i = 0; i < kCount; ++i) {
    const Bytes msg = pattern(64 + i, i);
    ASSERT_TRUE(sendTo(clientSock.fd, msg, kServerIp, 7000));
    ASSERT_TRUE(sendTo(clientSock.fd, msg, kNodeIp, 7000));
    // Both echoes carry msg, so the order in which they come back does not matter.
    for (int k = 0; k < 2; ++k) echoes += receive(clientSock.fd) == msg ? 1 : 0;
    // Loopback and self-addressed traffic must arrive while staying invisible to the device.
    ASSERT_TRUE(sendTo(clientSock.fd, msg, "127.0.0.1", 7002));
    EXPECT_EQ(receive(loSock.fd), msg);
    ASSERT_TRUE(sendTo(clientSock.fd, msg, kClientIp, 7003));
    EXPECT_EQ(receive(selfSock.fd), msg);
  }
  EXPECT_EQ(echoes, 2 * kCount);
  pump.stop();

  // Every recorded packet must be client-server traffic on c0: nothing to or from the node,
  // nothing on loopback, and exactly 20 UDP datagrams each way on ports 7001 and 7000.
  int out = 0, in = 0;
  for (const Seen& s : pump.seen()) {
    EXPECT_NE(s.src, ipValue(kNodeIp));
    EXPECT_NE(s.dst, ipValue(kNodeIp));
    EXPECT_FALSE(s.loopback);
    EXPECT_EQ(s.ifIdx, topo_.clientIf);
    if (s.direction == divert::kDirectionOutbound) {
      EXPECT_EQ(s.src, ipValue(kClientIp));
      EXPECT_EQ(s.dst, ipValue(kServerIp));
      out += s.protocol == divert::kProtoUdp && s.srcPort == 7001 && s.dstPort == 7000;
    } else {
      EXPECT_EQ(s.src, ipValue(kServerIp));
      EXPECT_EQ(s.dst, ipValue(kClientIp));
      in += s.protocol == divert::kProtoUdp && s.srcPort == 7000 && s.dstPort == 7001;
    }
  }
  EXPECT_EQ(out, kCount);
  EXPECT_EQ(in, kCount);
  EXPECT_EQ(pump.duplicates(), 0);
  EXPECT_EQ(pump.sendFailures(), 0);
}

TEST_F(DivertDevice, TakeAndReinjectKeepsUdpAndTcpIntact) {
  Fd udpServer = socketIn(topo_.server, SOCK_DGRAM, kServerIp, 7100);
  Fd udpClient = socketIn(topo_.client, SOCK_DGRAM, kClientIp, 7101);
  Fd listener = socketIn(topo_.server, SOCK_STREAM, kServerIp, 7102, /*listen=*/true);
  Fd tcpClient = socketIn(topo_.client, SOCK_STREAM, nullptr, 0);
  ASSERT_GE(udpServer.fd, 0);
  ASSERT_GE(udpClient.fd, 0);
  ASSERT_GE(listener.fd, 0);
  ASSERT_GE(tcpClient.fd, 0);
  UdpEcho echo({udpServer.fd});

  int result = -1;
  auto device = topo_.open(uniqueOptions(2), sessionFilter(), &result);
  ASSERT_EQ(result, divert::kResultOk) << device->lastError();
  Pump pump(*device);

  int identical = 0;
  constexpr int kDatagrams = 200;
  for (int i = 0; i < kDatagrams; ++i) {
    // Sizes run from 1 byte (i = 0) to 1394 bytes (i = 199).
    const Bytes msg = pattern(1 + (i * 7) % 1400, 1000 + i);
    ASSERT_TRUE(sendTo(udpClient.fd, msg, kServerIp, 7100));
    identical += receive(udpClient.fd) == msg ? 1 : 0;
  }
  EXPECT_EQ(identical, kDatagrams);

  // 5 MB to a TCP echo and back.
  const Bytes data = pattern(5 << 20, 7);
  // The server echoes until the client's shutdown ends its reads.
  std::thread server([&] {
    const int conn = ::accept(listener.fd, nullptr, nullptr);
    if (conn < 0) return;
    setTimeouts(conn, 10s);
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      const ssize_t n = ::recv(conn, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      if (::send(conn, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::close(conn);
  });
  const sockaddr_in to = endpoint(kServerIp, 7102);
  setTimeouts(tcpClient.fd, 10s);
  const bool connected = ::connect(tcpClient.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  EXPECT_TRUE(connected) << std::strerror(errno);
  // Writing and reading run on separate threads, so neither side stalls while the other's buffers
  // are full.
  std::thread writer([&] {
    std::size_t off = 0;
    while (connected && off < data.size()) {
      const ssize_t n = ::send(tcpClient.fd, data.data() + off, std::min<std::size_t>(65536, data.size() - off),
                               MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::shutdown(tcpClient.fd, SHUT_WR);
  });
  Bytes back;
  back.reserve(data.size());
  std::vector<std::uint8_t> buf(65536);
  while (connected && back.size() < data.size()) {
    const ssize_t n = ::recv(tcpClient.fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    back.insert(back.end(), buf.begin(), buf.begin() + n);
  }
  writer.join();
  ::shutdown(tcpClient.fd, SHUT_RDWR);
  server.join();
  EXPECT_EQ(back.size(), data.size());
  EXPECT_TRUE(back == data);

  pump.stop();
  int tcpOut = 0, tcpIn = 0;
  for (const Seen& s : pump.seen()) {
    if (s.protocol != divert::kProtoTcp) continue;
    (s.direction == divert::kDirectionOutbound ? tcpOut : tcpIn)++;
  }
  // At least one MTU-sized segment per 1500 bytes in each direction.
  EXPECT_GT(tcpOut, static_cast<int>(data.size() / 1500));
  EXPECT_GT(tcpIn, static_cast<int>(data.size() / 1500));
  EXPECT_EQ(pump.duplicates(), 0);
  EXPECT_EQ(pump.sendFailures(), 0);
  // The reader kept up: no packet was lost to a full receive buffer.
  EXPECT_EQ(device->stats().overruns, 0u);
}

TEST_F(DivertDevice, InjectsSpoofedInboundAndRewrittenOutbound) {
  Fd spoofTarget = socketIn(topo_.client, SOCK_DGRAM, "0.0.0.0", 7200);
  Fd serverSock = socketIn(topo_.server, SOCK_DGRAM, kServerIp, 7300);
  Fd clientSock = socketIn(topo_.client, SOCK_DGRAM, kClientIp, 7301);
  ASSERT_GE(spoofTarget.fd, 0);
  ASSERT_GE(serverSock.fd, 0);
  ASSERT_GE(clientSock.fd, 0);

  int result = -1;
  auto device = topo_.open(uniqueOptions(3), sessionFilter(), &result);
  ASSERT_EQ(result, divert::kResultOk) << device->lastError();
  // Outbound datagrams to port 7300 leave with the second local address.
  Pump pump(*device, [](std::vector<std::uint8_t>& bytes, divert::Address& a) {
    divert::ParsedPacket p;
    if (a.Direction != divert::kDirectionOutbound || !divert::parsePacket(bytes.data(), bytes.size(), p) ||
        p.udpHeader == nullptr || p.udpHeader->dst() != 7300)
      return;
    // Rewrites the source and recomputes the checksums the new address invalidates.
    p.ipHeader->srcAddr = ipValue(kSecondIp);
    divert::calcChecksums(bytes.data(), bytes.size(), nullptr, 0);
  });

  // Built by hand with a source no namespace owns and sent as inbound on c0, so the local socket
  // on 7200 receives it from that source and port 5555.
  const Bytes spoofed = test_support::PacketBuilder::ipv4(kSpoofedIp, kClientIp).udp(5555, 7200).payload("spoofed").build();
  divert::Address inbound{};
  inbound.Direction = divert::kDirectionInbound;
  inbound.IfIdx = topo_.clientIf;
  std::size_t written = 0;
  ASSERT_EQ(device->send(spoofed.data(), spoofed.size(), inbound, &written), divert::kResultOk)
      << device->lastError();
  EXPECT_EQ(written, spoofed.size());
  sockaddr_in from{};
  const Bytes got = receive(spoofTarget.fd, &from);
  EXPECT_EQ(std::string(got.begin(), got.end()), "spoofed");
  EXPECT_EQ(from.sin_addr.s_addr, ipValue(kSpoofedIp));
  EXPECT_EQ(ntohs(from.sin_port), 5555);

  // Inbound for an address that is not ours would be routed out to its
  // owner with a spoofed source: it is dropped and counted instead. The
  // server, which owns that address, would see "leaked" before "hi".
  const Bytes foreign = test_support::PacketBuilder::ipv4(kSpoofedIp, kServerIp).udp(5555, 7300).payload("leaked").build();
  EXPECT_EQ(device->send(foreign.data(), foreign.size(), inbound, nullptr), divert::kResultDeviceCallFailed);
  EXPECT_EQ(device->lastError(), EADDRNOTAVAIL);
  EXPECT_EQ(device->stats().foreignInbound, 1u);
  // Every address of the host counts as local, not just the first.
  const Bytes toSecond = test_support::PacketBuilder::ipv4(kSpoofedIp, kSecondIp).udp(5557, 7200).payload("second").build();
  // kSecondIp was added to c0, so it counts as local.
  ASSERT_EQ(device->send(toSecond.data(), toSecond.size(), inbound, nullptr), divert::kResultOk);
  const Bytes atSecond = receive(spoofTarget.fd, &from);
  EXPECT_EQ(std::string(atSecond.begin(), atSecond.end()), "second");

  // The pump's edit moves this datagram's source to the second client address; the port stays
  // 7301.
  ASSERT_TRUE(sendTo(clientSock.fd, Bytes{'h', 'i'}, kServerIp, 7300));
  const Bytes atServer = receive(serverSock.fd, &from);
  EXPECT_EQ(atServer, (Bytes{'h', 'i'}));
  EXPECT_EQ(from.sin_addr.s_addr, ipValue(kSecondIp));
  EXPECT_EQ(ntohs(from.sin_port), 7301);

  // Pseudo checksums are completed before the packet leaves.
  Bytes zeroSum = test_support::PacketBuilder::ipv4(kSpoofedIp, kClientIp).udp(5556, 7200).payload("pseudo").build();
  // Offset 20 is the UDP header after a 20-byte IPv4 header; +6 is the first byte of its checksum
  // field.
  zeroSum[20 + 6] = 0x12;  // a wrong UDP checksum
  divert::Address pseudo = inbound;
  // Tells the device the checksum must be completed; a datagram with the wrong sum would be
  // dropped before the socket.
  pseudo.PseudoUDPChecksum = 1;
  ASSERT_EQ(device->send(zeroSum.data(), zeroSum.size(), pseudo, nullptr), divert::kResultOk);
  const Bytes fixed = receive(spoofTarget.fd, &from);
  EXPECT_EQ(std::string(fixed.begin(), fixed.end()), "pseudo");

  // What the raw socket cannot carry is refused.
  const Bytes v6 = test_support::PacketBuilder::ipv6("fd00::1", "fd00::2").udp(1, 2).build();
  EXPECT_EQ(device->send(v6.data(), v6.size(), inbound, nullptr), divert::kResultDeviceCallFailed);
  EXPECT_EQ(device->lastError(), EAFNOSUPPORT);
  // Ten bytes are shorter than an IPv4 header.
  EXPECT_EQ(device->send(spoofed.data(), 10, inbound, nullptr), divert::kResultDeviceCallFailed);
}

TEST_F(DivertDevice, OpenValidatesAndManagesTheRuleSet) {
  topo_.touchTables();
  // Taken after touchTables, so only the device's own chains can make a later snapshot differ.
  const std::string baseline = topo_.rules();
  const divert::DeviceOptions options = uniqueOptions(4);

  struct Invalid {
    const char* filter;
    int layer;
    int priority;
    std::uint64_t flags;
  };
  // Out-of-range priorities, Sniff with Drop, the flag values 8 and 1 << 32, an unfinished and an
  // unknown filter, and the forward layer are each refused, leaving the device closed and the
  // rules unchanged.
  const Invalid invalid[] = {
      {"true", divert::kLayerNetwork, 1001, 0},
      {"true", divert::kLayerNetwork, -1001, 0},
      {"true", divert::kLayerNetwork, 0, divert::kFlagSniff | divert::kFlagDrop},
      {"true", divert::kLayerNetwork, 0, 8},
      {"true", divert::kLayerNetwork, 0, std::uint64_t{1} << 32},
      {"tcp.DstPort ==", divert::kLayerNetwork, 0, 0},
      {"nosuchfield", divert::kLayerNetwork, 0, 0},
      {"true", divert::kLayerNetworkForward, 0, 0},
  };
  auto device = divert::makeDevice(options);
  for (const Invalid& c : invalid) {
    const int r = topo_.client.runInside([&] { return device->open(c.filter, c.layer, c.priority, c.flags); })
                      .value_or(-1);
    EXPECT_EQ(r, divert::kResultInvalidParameter) << c.filter << " " << c.priority << " " << c.flags;
    EXPECT_EQ(device->lastError(), divert::kErrorInvalidParameter);
    EXPECT_FALSE(device->isOpen());
  }
  EXPECT_EQ(topo_.rules(), baseline);

  // What a run that died leaves: a chain with a foreign rule, hooked twice.
  const std::string out = options.service + "-out";
  // The chain is created once and the jump to it inserted twice.
  for (int i = 0; i < 2; ++i) {
    if (i == 0) topo_.client.exec({"iptables", "-w", "5", "-t", "mangle", "-N", out});
    topo_.client.exec({"iptables", "-w", "5", "-t", "mangle", "-I", "OUTPUT", "-j", out});
  }
  topo_.client.exec({"iptables", "-w", "5", "-t", "mangle", "-A", out, "-p", "udp", "-j", "ACCEPT"});

  // The edges of the valid ranges open.
  int result = topo_.client.runInside([&] {
                 return device->open("tcp", divert::kLayerNetwork, divert::kPriorityLowest,
                                     divert::kFlagSniff | divert::kFlagDebug);
               }).value_or(-1);
  ASSERT_EQ(result, divert::kResultOk) << device->lastError();
  EXPECT_TRUE(device->isOpen());
  const std::string installed = topo_.rules();
  // The stale chain was replaced: its UDP rule is gone, the filter became one NFQUEUE rule with
  // --queue-bypass, and OUTPUT jumps to it exactly once.
  EXPECT_EQ(installed.find("-p udp -j ACCEPT"), std::string::npos) << installed;
  EXPECT_NE(installed.find("-A " + out + " -p tcp -j NFQUEUE --queue-num " + std::to_string(options.queueNumber) +
                           " --queue-bypass"),
            std::string::npos)
      << installed;
  const std::string jump = "-A OUTPUT -j " + out;
  std::size_t jumps = 0;
  for (std::size_t p = installed.find(jump); p != std::string::npos; p = installed.find(jump, p + 1)) ++jumps;
  EXPECT_EQ(jumps, 1u) << installed;

  // Another device cannot take a queue that is in use; the first keeps its rules.
  divert::DeviceOptions other = uniqueOptions(5);
  // Same queue, other service name: only the queue can clash.
  other.queueNumber = options.queueNumber;
  int busy = -1;
  auto second = topo_.open(other, "true", &busy);
  // The queue is held by the first device, so this open fails.
  EXPECT_EQ(busy, divert::kResultDeviceOpen);
  EXPECT_FALSE(second->isOpen());
  EXPECT_EQ(topo_.rules(), installed);

  // Opening again with bad parameters first closes what was open.
  result = topo_.client.runInside([&] { return device->open("true", 0, 2000, 0); }).value_or(-1);
  // Priority 2000 is out of range; the failed open still removed the first open's rules.
  EXPECT_EQ(result, divert::kResultInvalidParameter);
  EXPECT_FALSE(device->isOpen());
  EXPECT_EQ(topo_.rules(), baseline);

  std::uint8_t buf[64] = {};
  divert::Address a{};
  std::size_t n = 0;
  // A closed device answers kResultNoHandle instead of touching a queue.
  EXPECT_EQ(device->recv(buf, sizeof buf, &a, &n), divert::kResultNoHandle);
  EXPECT_EQ(device->send(buf, sizeof buf, a, &n), divert::kResultNoHandle);
}

TEST_F(DivertDevice, CancelAndCloseEndAWaitingRecv) {
  topo_.touchTables();
  const std::string baseline = topo_.rules();
  int result = -1;
  // The filter false selects nothing, so recv can only end by cancel or close.
  auto device = topo_.open(uniqueOptions(6), "false", &result);
  ASSERT_EQ(result, divert::kResultOk) << device->lastError();

  // Each call starts a recv on another thread; the future reports its result.
  auto waitingRecv = [&] {
    return std::async(std::launch::async, [&] {
      std::uint8_t buf[2048];
      divert::Address a{};
      std::size_t n = 0;
      return device->recv(buf, sizeof buf, &a, &n);
    });
  };

  auto first = waitingRecv();
  // Still waiting after 200 ms shows the recv is blocked rather than failing at once.
  EXPECT_EQ(first.wait_for(200ms), std::future_status::timeout);
  device->cancel();
  ASSERT_EQ(first.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(first.get(), divert::kResultDeviceCallFailed);
  EXPECT_EQ(device->lastError(), ECANCELED);
  // The cancel holds for later calls until the device is closed.
  auto again = waitingRecv();
  ASSERT_EQ(again.wait_for(2s), std::future_status::ready);
  EXPECT_EQ(again.get(), divert::kResultDeviceCallFailed);
  EXPECT_TRUE(device->isOpen());

  // Closing from a thread outside the namespace ends a waiting recv and
  // still removes the rules inside it.
  result = topo_.client.runInside([&] { return device->open("false", 0, 0, 0); }).value_or(-1);
  // The open must clear the cancel, since the recv started next is expected to block again.
  ASSERT_EQ(result, divert::kResultOk);
  auto pending = waitingRecv();
  EXPECT_EQ(pending.wait_for(200ms), std::future_status::timeout);
  device->close();
  ASSERT_EQ(pending.wait_for(2s), std::future_status::ready);
  const int ended = pending.get();
  // Depending on when close lands, the recv fails in the device call or finds no handle.
  EXPECT_TRUE(ended == divert::kResultDeviceCallFailed || ended == divert::kResultNoHandle) << ended;
  EXPECT_FALSE(device->isOpen());
  EXPECT_EQ(topo_.rules(), baseline);
}

TEST_F(DivertDevice, SurvivesReceiveBufferOverruns) {
  divert::DeviceOptions options = uniqueOptions(7);
  options.receiveBufferBytes = 4096;  // overflows after a few packets
  Fd serverSock = socketIn(topo_.server, SOCK_DGRAM, kServerIp, 7400);
  Fd clientSock = socketIn(topo_.client, SOCK_DGRAM, kClientIp, 7401);
  ASSERT_GE(serverSock.fd, 0);
  ASSERT_GE(clientSock.fd, 0);
  int result = -1;
  auto device = topo_.open(options, sessionFilter(), &result);
  ASSERT_EQ(result, divert::kResultOk) << device->lastError();

  // Nobody reads while a burst arrives.
  const Bytes msg = pattern(1000, 3);
  // 200 datagrams of 1000 bytes overflow the 4096-byte buffer while nothing reads.
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(sendTo(clientSock.fd, msg, kServerIp, 7400));
  {
    Pump pump(*device);
    // Traffic flows again once the reader runs.
    const Bytes late = pattern(100, 4);
    bool arrived = false;
    // Up to 20 tries; each reads what arrives within 200 ms and skips queued burst datagrams until
    // one equals late.
    for (int i = 0; i < 20 && !arrived; ++i) {
      ASSERT_TRUE(sendTo(clientSock.fd, late, kServerIp, 7400));
      pollfd p{serverSock.fd, POLLIN, 0};
      while (!arrived && ::poll(&p, 1, 200) > 0) arrived = receive(serverSock.fd) == late;
    }
    EXPECT_TRUE(arrived);
  }
  // Read after the pump is gone, so the count is final.
  EXPECT_GE(device->stats().overruns, 1u);
}

// Packets the receiving thread puts back are sent either by the device's
// injection thread or by the receiving thread itself; both must keep the
// same promises.
class DivertDeviceInjection : public DivertDevice, public ::testing::WithParamInterface<bool> {
 protected:
  divert::DeviceOptions options(int n) const {
    divert::DeviceOptions o = uniqueOptions(n);
    // true hands reinjection to the device's injection thread, false keeps it on the thread that
    // calls send.
    o.injectionThread = GetParam();
    return o;
  }
};

INSTANTIATE_TEST_SUITE_P(Sender, DivertDeviceInjection, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param) {
                           return param.param ? "InjectionThread" : "ReceivingThread";
                         });

// Collects datagrams until `expected` of them came (or a quiet spell after that).
std::vector<Bytes> drain(int fd, std::size_t expected) {
  std::vector<Bytes> arrived;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // Waits up to 3 s while fewer than expected arrived, then 300 ms; with expected 0 it only
    // listens for 300 ms, which checks that nothing comes.
    if (::poll(&p, 1, arrived.size() < expected ? 3000 : 300) <= 0) break;
    arrived.push_back(receive(fd));
  }
  return arrived;
}

TEST_P(DivertDeviceInjection, PacketsReinjectedMidBatchLeaveByCloseAndARefusedOneIsCounted) {
  Fd serverSock = socketIn(topo_.server, SOCK_DGRAM, kServerIp, 7500);
  Fd clientSock = socketIn(topo_.client, SOCK_DGRAM, kClientIp, 7501);
  ASSERT_GE(serverSock.fd, 0);
  ASSERT_GE(clientSock.fd, 0);
  int result = -1;
  auto device = topo_.open(options(8), sessionFilter(), &result);
  ASSERT_EQ(result, divert::kResultOk) << device->lastError();

  // Queued before anyone reads, so the first receive takes them all at once.
  constexpr int kBurst = 10;
  constexpr int kRefused = 3;
  for (int i = 0; i < kBurst; ++i) ASSERT_TRUE(sendTo(clientSock.fd, pattern(100, 500 + i), kServerIp, 7500));

  // Every packet but the last goes back while later ones of the batch still
  // wait; one of them names an interface that does not exist.
  std::vector<Bytes> expected;
  Bytes buffer(65536);
  for (int i = 0; i < kBurst; ++i) {
    divert::Address a;
    std::size_t n = 0;
    ASSERT_EQ(device->recv(buffer.data(), buffer.size(), &a, &n), divert::kResultOk);
    ASSERT_EQ(a.Direction, divert::kDirectionOutbound);
    // The tenth packet is handed out and never sent, so it must never reach the server.
    if (i == kBurst - 1) break;  // taken and never put back
    if (i == kRefused) {
      // Changing the address sends this packet through the raw socket, which refuses the unknown
      // interface; send still answers kResultOk.
      a.IfIdx = 999999;
    } else {
      // Byte 28 is the payload: 20 bytes of IPv4 header and 8 of UDP.
      expected.push_back(Bytes(buffer.begin() + 28, buffer.begin() + static_cast<std::ptrdiff_t>(n)));
    }
    std::size_t written = 0;
    ASSERT_EQ(device->send(buffer.data(), n, a, &written), divert::kResultOk) << i;
    // written counts the whole packet even for the refused one; the refusal shows only in the
    // stats.
    EXPECT_EQ(written, n);
  }
  // Nothing waits for a later receive: closing sends what is still held.
  device->close();

  // Exactly the eight expected payloads arrive, in order: not the refused one and not the one
  // never sent back.
  EXPECT_EQ(drain(serverSock.fd, expected.size()), expected);
  // The unchanged ones left by the kernel's verdict; the one with another
  // interface took the raw socket, which refused it.
  EXPECT_EQ(device->stats().injectErrors, 1u);
  EXPECT_EQ(device->stats().accepted, expected.size());
  EXPECT_EQ(device->stats().sent, 0u);
}

TEST_P(DivertDeviceInjection, AWholeBatchPutBackLeavesAtOnceAndInOrder) {
  Fd serverSock = socketIn(topo_.server, SOCK_DGRAM, kServerIp, 7600);
  Fd clientSock = socketIn(topo_.client, SOCK_DGRAM, kClientIp, 7601);
  ASSERT_GE(serverSock.fd, 0);
  ASSERT_GE(clientSock.fd, 0);
  int result = -1;
  auto device = topo_.open(options(10), sessionFilter(), &result);
  ASSERT_EQ(result, divert::kResultOk) << device->lastError();

  constexpr int kRounds = 3;
  constexpr int kBurst = 40;
  std::vector<Bytes> expected;
  Bytes buffer(65536);
  for (int round = 0; round < kRounds; ++round) {
    for (int i = 0; i < kBurst; ++i) {
      // Sizes vary from 1 byte (i = 0) to 1370 bytes (i = 37, 37 * 37 = 1369).
      const Bytes payload = pattern(1 + (i * 37) % 1400, round * 100 + i);
      ASSERT_TRUE(sendTo(clientSock.fd, payload, kServerIp, 7600));
      expected.push_back(payload);
    }
    // Each packet goes back as soon as it is read, the last of a batch too;
    // no later receive or close pushes them out.
    for (int i = 0; i < kBurst; ++i) {
      divert::Address a;
      std::size_t n = 0;
      ASSERT_EQ(device->recv(buffer.data(), buffer.size(), &a, &n), divert::kResultOk);
      ASSERT_EQ(device->send(buffer.data(), n, a, nullptr), divert::kResultOk) << i;
    }
    const std::vector<Bytes> arrived = drain(serverSock.fd, kBurst);
    // The last 40 entries are this round's payloads, in send order.
    const std::vector<Bytes> want(expected.end() - kBurst, expected.end());
    EXPECT_EQ(arrived, want) << "round " << round;
  }
  // All 120 left by the kernel's verdict, and none failed.
  EXPECT_EQ(device->stats().accepted, static_cast<std::uint64_t>(kRounds * kBurst));
  EXPECT_EQ(device->stats().injectErrors, 0u);
  device->close();
}

// Sends `size` bytes through a TCP echo on the server at `port` and reads
// them back; true when every byte came back unchanged.
bool tcpEcho(Topology& topo, std::uint16_t port, std::size_t size) {
  Fd listener = socketIn(topo.server, SOCK_STREAM, kServerIp, port, /*listen=*/true);
  Fd client = socketIn(topo.client, SOCK_STREAM, nullptr, 0);
  if (listener.fd < 0 || client.fd < 0) return false;
  // Pattern seeded by the port, so each call's data differs.
  const Bytes data = pattern(size, port);
  std::thread server([&] {
    const int conn = ::accept(listener.fd, nullptr, nullptr);
    if (conn < 0) return;
    setTimeouts(conn, 10s);
    std::vector<std::uint8_t> buf(65536);
    for (;;) {
      const ssize_t n = ::recv(conn, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      if (::send(conn, buf.data(), static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::close(conn);
  });
  const sockaddr_in to = endpoint(kServerIp, port);
  setTimeouts(client.fd, 10s);
  const bool connected = ::connect(client.fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0;
  // Writer and reader run on separate threads so neither blocks on full buffers.
  std::thread writer([&] {
    std::size_t off = 0;
    while (connected && off < data.size()) {
      const ssize_t n =
          ::send(client.fd, data.data() + off, std::min<std::size_t>(65536, data.size() - off), MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    ::shutdown(client.fd, SHUT_WR);
  });
  Bytes back;
  std::vector<std::uint8_t> buf(65536);
  while (connected && back.size() < data.size()) {
    const ssize_t n = ::recv(client.fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    back.insert(back.end(), buf.begin(), buf.begin() + n);
  }
  writer.join();
  ::shutdown(client.fd, SHUT_RDWR);
  ::shutdown(listener.fd, SHUT_RDWR);
  server.join();
  return connected && back == data;
}

std::uint16_t udpPort(const std::vector<std::uint8_t>& bytes, bool source) {
  divert::ParsedPacket p;
  // parsePacket takes a writable buffer, so a copy is parsed; non-UDP packets give port 0.
  Bytes copy = bytes;
  if (!divert::parsePacket(copy.data(), copy.size(), p) || p.udpHeader == nullptr) return 0;
  return source ? p.udpHeader->src() : p.udpHeader->dst();
}

TEST_F(DivertDevice, UnchangedPacketsLeaveByVerdictChangedOnesThroughTheRawSocket) {
  constexpr int kCount = 20;
  Fd same = socketIn(topo_.server, SOCK_DGRAM, kServerIp, 7700);
  Fd changed = socketIn(topo_.server, SOCK_DGRAM, kServerIp, 7701);
  Fd clientSock = socketIn(topo_.client, SOCK_DGRAM, kClientIp, 7702);
  ASSERT_GE(same.fd, 0);
  ASSERT_GE(changed.fd, 0);
  ASSERT_GE(clientSock.fd, 0);
  UdpEcho echo({same.fd, changed.fd});
  int result = -1;
  auto device = topo_.open(uniqueOptions(11), sessionFilter(), &result);
  ASSERT_EQ(result, divert::kResultOk) << device->lastError();
  // Datagrams of port 7701 lose their (optional) UDP checksum both ways:
  // changed bytes, same datagram.
  Pump pump(*device, [](std::vector<std::uint8_t>& bytes, divert::Address&) {
    // Either port at 7701 matches, so the echo back is changed too.
    if (udpPort(bytes, false) != 7701 && udpPort(bytes, true) != 7701) return;
    // Header length from the low nibble in 32-bit words: 0x45 gives 20, so the checksum is at
    // bytes 26 and 27; a zero UDP checksum over IPv4 means none.
    const std::size_t ihl = (bytes[0] & 0x0F) * 4u;
    bytes[ihl + 6] = 0;
    bytes[ihl + 7] = 0;
  });

  int echoes = 0;
  for (int i = 0; i < kCount; ++i) {
    const Bytes msg = pattern(100 + i, 900 + i);
    for (std::uint16_t port : {7700, 7701}) {
      ASSERT_TRUE(sendTo(clientSock.fd, msg, kServerIp, port));
      echoes += receive(clientSock.fd) == msg ? 1 : 0;
    }
  }
  EXPECT_EQ(echoes, 2 * kCount);
  pump.stop();
  const divert::DeviceStats stats = device->stats();
  EXPECT_EQ(stats.accepted, 2u * kCount);  // 7700, both directions
  EXPECT_EQ(stats.sent, 2u * kCount);      // 7701, both directions
  EXPECT_EQ(stats.flowsBypassed, 0u);
  EXPECT_EQ(pump.sendFailures(), 0);
}

TEST_F(DivertDevice, DatagramsLargerThanTheMtuSentBackUnchangedLeaveWhole) {
  Fd serverSock = socketIn(topo_.server, SOCK_DGRAM, kServerIp, 7710);
  Fd clientSock = socketIn(topo_.client, SOCK_DGRAM, kClientIp, 7711);
  ASSERT_GE(serverSock.fd, 0);
  ASSERT_GE(clientSock.fd, 0);
  UdpEcho echo({serverSock.fd});
  int result = -1;
  auto device = topo_.open(uniqueOptions(12), sessionFilter(), &result);
  ASSERT_EQ(result, divert::kResultOk) << device->lastError();
  Pump pump(*device);

  // The raw socket refuses outbound packets above the interface's MTU; the
  // kernel's verdict lets the original go on to be fragmented.
  for (std::size_t size : {std::size_t{8000}, divert::kMaxQueuedPacket - 28}) {
    // kMaxQueuedPacket - 28 makes the IPv4 packet exactly kMaxQueuedPacket: 20 header bytes plus 8
    // of UDP.
    const Bytes msg = pattern(size, static_cast<std::uint32_t>(size));
    ASSERT_TRUE(sendTo(clientSock.fd, msg, kServerIp, 7710)) << size;
    const Bytes back = receive(clientSock.fd);
    EXPECT_EQ(back.size(), size);
    EXPECT_TRUE(back == msg) << size;
  }
  EXPECT_EQ(device->stats().accepted, 4u);  // two datagrams each way
  // taken equals accepted: both datagrams were handed out each way.
  EXPECT_EQ(device->stats().taken, 4u);

  // The largest datagram is longer than the queue copies: it goes on
  // without being handed out, both ways.
  const Bytes largest = pattern(65507, 65507);
  // 65507 is the largest UDP payload over IPv4, 65535 minus 28 header bytes.
  ASSERT_TRUE(sendTo(clientSock.fd, largest, kServerIp, 7710));
  EXPECT_TRUE(receive(clientSock.fd) == largest);
  pump.stop();
  EXPECT_EQ(device->stats().taken, 4u);
  EXPECT_EQ(pump.sendFailures(), 0);
}

TEST_F(DivertDevice, HandedOutPacketsNeverSentBackAreDroppedWithinTheirBounds) {
  divert::DeviceOptions options = uniqueOptions(13);
  // At most 8 packets held, each for at most 100 ms.
  options.heldMaxCount = 8;
  options.heldMaxAgeMs = 100;
  Fd serverSock = socketIn(topo_.server, SOCK_DGRAM, kServerIp, 7720);
  Fd clientSock = socketIn(topo_.client, SOCK_DGRAM, kClientIp, 7721);
  ASSERT_GE(serverSock.fd, 0);
  ASSERT_GE(clientSock.fd, 0);
  int result = -1;
  auto device = topo_.open(options, sessionFilter(), &result);
  ASSERT_EQ(result, divert::kResultOk) << device->lastError();

  constexpr int kTaken = 30;
  for (int i = 0; i < kTaken; ++i) ASSERT_TRUE(sendTo(clientSock.fd, pattern(60, 700 + i), kServerIp, 7720));
  Bytes buffer(65536);
  // All 30 are handed out and none sent back.
  for (int i = 0; i < kTaken; ++i) {
    divert::Address a;
    std::size_t n = 0;
    ASSERT_EQ(device->recv(buffer.data(), buffer.size(), &a, &n), divert::kResultOk);
  }
  device->discardLast();  // the last one is given up at once, the others wait for their bounds
  {
    // Another reader: the held packets go by count and age, the queue
    // keeps flowing.
    Pump pump(*device);
    const Bytes late = pattern(80, 799);
    ASSERT_TRUE(sendTo(clientSock.fd, late, kServerIp, 7720));
    EXPECT_EQ(receive(serverSock.fd), late);
    EXPECT_TRUE(waitUntilTrue([&] {
      const divert::DeviceStats s = device->stats();
      // Polls until every taken packet is accounted for: 29 expired plus 1 discarded.
      return s.expired + s.discarded == kTaken;
    }));
  }
  EXPECT_EQ(device->stats().discarded, 1u);
  EXPECT_EQ(device->stats().expired, static_cast<std::uint64_t>(kTaken - 1));
  EXPECT_TRUE(drain(serverSock.fd, 0).empty()) << "a dropped packet arrived";
  device->close();
}

// A connection whose packet the program gave up (it went to the tunnel)
// has its next packets dropped as they are read; sent back after all, such
// a packet takes the raw socket and its connection is held again.
TEST_F(DivertDevice, AGivenUpConnectionIsDroppedOnReadUntilOneOfItsPacketsComesBack) {
  Fd serverSock = socketIn(topo_.server, SOCK_DGRAM, kServerIp, 7730);
  Fd clientSock = socketIn(topo_.client, SOCK_DGRAM, kClientIp, 7731);
  Fd otherSock = socketIn(topo_.client, SOCK_DGRAM, kClientIp, 7732);
  ASSERT_GE(serverSock.fd, 0);
  ASSERT_GE(clientSock.fd, 0);
  ASSERT_GE(otherSock.fd, 0);
  int result = -1;
  auto device = topo_.open(uniqueOptions(15), sessionFilter(), &result);
  ASSERT_EQ(result, divert::kResultOk) << device->lastError();
  Bytes buffer(65536);
  divert::Address a;
  std::size_t n = 0;
  // Each take sends one datagram and reads it from the device, leaving it in buffer, n and a for
  // putBack.
  auto take = [&](int fd, const Bytes& payload) {
    EXPECT_TRUE(sendTo(fd, payload, kServerIp, 7730));
    EXPECT_EQ(device->recv(buffer.data(), buffer.size(), &a, &n), divert::kResultOk);
  };
  auto putBack = [&] { EXPECT_EQ(device->send(buffer.data(), n, a, nullptr), divert::kResultOk); };

  take(clientSock.fd, pattern(60, 1));
  // Gives up the first packet, marking its connection.
  device->discardLast();
  const Bytes second = pattern(61, 2);
  take(clientSock.fd, second);
  putBack();  // dropped when read: only the raw socket can still send it
  EXPECT_EQ(receive(serverSock.fd), second);
  // accepted stays 0 and sent becomes 1: the second packet left through the raw socket.
  EXPECT_EQ(device->stats().accepted, 0u);
  EXPECT_EQ(device->stats().sent, 1u);

  const Bytes third = pattern(62, 3);
  take(clientSock.fd, third);
  putBack();  // held again: the kernel lets it go
  EXPECT_EQ(receive(serverSock.fd), third);
  EXPECT_EQ(device->stats().accepted, 1u);

  // A fourth packet given up marks the connection again; the socket on 7732 is a separate
  // connection.
  take(clientSock.fd, pattern(63, 4));
  device->discardLast();
  const Bytes other = pattern(64, 5);
  take(otherSock.fd, other);
  putBack();  // another connection is not affected
  EXPECT_EQ(receive(serverSock.fd), other);
  EXPECT_EQ(device->stats().accepted, 2u);
  EXPECT_EQ(device->stats().sent, 1u);
  EXPECT_TRUE(drain(serverSock.fd, 0).empty()) << "a given-up packet arrived";
  device->close();
}

// Counts the packets conntrack judges INVALID in the client namespace.
struct InvalidCounter {
  Netns& ns;
  explicit InvalidCounter(Netns& n) : ns(n) {
    for (const char* chain : {"OUTPUT", "INPUT"}) {
      // Rules with no target only count: each packet conntrack marks INVALID on OUTPUT or INPUT
      // increments one.
      ns.exec({"iptables", "-w", "5", "-t", "filter", "-A", chain, "-m", "conntrack", "--ctstate", "INVALID"});
    }
  }
  std::uint64_t count() {
    std::uint64_t total = 0;
    // -v adds counters and -x prints them exactly; the first field of a rule line is its packet
    // count, summed over the lines naming INVALID.
    const auto r = ns.exec({"iptables", "-w", "5", "-t", "filter", "-L", "-v", "-x", "-n"});
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("INVALID") == std::string::npos) continue;
      std::istringstream fields(line);
      std::uint64_t packets = 0;
      fields >> packets;
      total += packets;
    }
    return total;
  }
};

TEST_F(DivertDevice, FlowBypassTakesTheRestOfATcpConnectionOutOfTheQueue) {
  topo_.touchTables();
  InvalidCounter invalid(topo_.client);
  // Taken after the counter rules are added, so they are part of the baseline.
  const std::string baseline = topo_.rules();
  int result = -1;
  auto device = topo_.open(uniqueOptions(14), sessionFilter(), &result);
  ASSERT_EQ(result, divert::kResultOk) << device->lastError();
  // Outbound packets to port 7730 are sent back asking for flow bypass.
  Pump pump(*device, {}, [](const std::vector<std::uint8_t>& bytes) {
    divert::ParsedPacket p;
    Bytes copy = bytes;
    return divert::parsePacket(copy.data(), copy.size(), p) && p.tcpHeader != nullptr &&
           p.tcpHeader->dst() == 7730;
  });

  constexpr std::size_t kBytes = 2 << 20;
  // Only the change in queued is compared, since earlier traffic also counts.
  const std::uint64_t before = device->stats().queued;
  // 2 MiB through a TCP echo whose client-to-server packets ask for bypass.
  EXPECT_TRUE(tcpEcho(topo_, 7730, kBytes));
  const std::uint64_t bypassedQueued = device->stats().queued - before;
  // The flow carries thousands of segments each way; only its start was queued.
  EXPECT_LT(bypassedQueued, 20u);
  EXPECT_GE(device->stats().flowsBypassed, 1u);

  // The connection keeps the bit in conntrack.
  const std::string table = topo_.client.exec({"cat", "/proc/net/nf_conntrack"}).output;
  std::istringstream lines(table);
  bool marked = false;
  // Only the first conntrack line for port 7730 is checked; its mark must be kFlowMark.
  for (std::string line; std::getline(lines, line);) {
    if (line.find("dport=7730 ") == std::string::npos) continue;
    marked = line.find("mark=" + std::to_string(divert::kFlowMark) + " ") != std::string::npos;
    break;
  }
  EXPECT_TRUE(marked) << table;

  // A flow sent back without the request stays in the queue.
  const std::uint64_t plainBefore = device->stats().queued;
  EXPECT_TRUE(tcpEcho(topo_, 7731, 200000));
  // 200000 bytes in 1500-byte segments are more than 133 queued packets.
  EXPECT_GT(device->stats().queued - plainBefore, 200000u / 1500);
  pump.stop();
  EXPECT_EQ(pump.sendFailures(), 0);
  // Bypass must not make conntrack judge any packet invalid.
  EXPECT_EQ(invalid.count(), 0u);

  device->close();
  EXPECT_EQ(topo_.rules(), baseline);
}

// What the process that held the device left behind after it was killed:
// the rule set still hooked, nobody reading the queue.
constexpr const char* kHolderVariable = "VX_DIVERT_HOLDER";

TEST_F(DivertDevice, OpenAndCloseCleanUpAfterAKilledProcess) {
  topo_.touchTables();
  const std::string baseline = topo_.rules();
  const divert::DeviceOptions options = uniqueOptions(9);
  // The holder's rules are recognised by this queue number in the snapshot.
  const std::string queueRule = "--queue-num " + std::to_string(options.queueNumber);
  // Starts this same test binary inside the client namespace, running only the disabled holder
  // test, with service and queue passed in the environment variable.
  const pid_t holder = topo_.client.start(
      {"env", std::string(kHolderVariable) + "=" + options.service + " " + std::to_string(options.queueNumber),
       test_support::currentExecutable(), "--gtest_also_run_disabled_tests",
       "--gtest_filter=DivertDeviceHolder.DISABLED_OpenAndWaitToBeKilled"});
  ASSERT_GT(holder, 0);
  bool installed = false;
  // Waits up to 150 times 100 ms, 15 s, and stops early if the holder exits.
  for (int i = 0; i < 150 && !installed && topo_.client.running(holder); ++i) {
    installed = topo_.rules().find(queueRule) != std::string::npos;
    if (!installed) std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(installed) << "the holder never installed its rules";
  // SIGKILL leaves the device no chance to remove its rules.
  ASSERT_EQ(::kill(holder, SIGKILL), 0);
  topo_.client.stop(holder);
  const std::string stale = topo_.rules();
  ASSERT_NE(stale.find(queueRule), std::string::npos);

  // The queue bypass keeps the network working while nobody reads.
  Fd serverSock = socketIn(topo_.server, SOCK_DGRAM, kServerIp, 7600);
  Fd clientSock = socketIn(topo_.client, SOCK_DGRAM, kClientIp, 7601);
  ASSERT_GE(serverSock.fd, 0);
  ASSERT_GE(clientSock.fd, 0);
  const Bytes before = pattern(80, 600);
  ASSERT_TRUE(sendTo(clientSock.fd, before, kServerIp, 7600));
  EXPECT_EQ(receive(serverSock.fd), before);

  // The next open takes the freed queue and replaces the stale rule set
  // with an identical one instead of adding to it.
  int result = -1;
  auto device = topo_.open(options, sessionFilter(), &result);
  ASSERT_EQ(result, divert::kResultOk) << device->lastError();
  // Same options, so the new rule set matches the stale snapshot line for line.
  EXPECT_EQ(topo_.rules(), stale);
  {
    Pump pump(*device);
    const Bytes during = pattern(80, 601);
    ASSERT_TRUE(sendTo(clientSock.fd, during, kServerIp, 7600));
    EXPECT_EQ(receive(serverSock.fd), during);
    pump.stop();
    // The new device does receive packets from the freed queue.
    EXPECT_FALSE(pump.seen().empty());
  }
  device->close();
  // Closing then removes everything, stale chains included.
  EXPECT_EQ(topo_.rules(), baseline);
}

// Started by OpenAndCloseCleanUpAfterAKilledProcess inside its client
// namespace: opens a device and waits there to be killed.
TEST(DivertDeviceHolder, DISABLED_OpenAndWaitToBeKilled) {
  const char* spec = std::getenv(kHolderVariable);
  // The DISABLED_ prefix keeps normal runs from starting it, and without the variable it skips.
  if (spec == nullptr) GTEST_SKIP() << "runs only as the holder process of another test";
  divert::DeviceOptions options;
  unsigned queue = 0;
  // The variable holds the service name and the queue number, separated by a space.
  std::istringstream(spec) >> options.service >> queue;
  options.queueNumber = static_cast<std::uint16_t>(queue);
  auto device = divert::makeDevice(options);
  ASSERT_EQ(device->open(sessionFilter(), divert::kLayerNetwork, 0, 0), divert::kResultOk) << device->lastError();
  std::this_thread::sleep_for(60s);  // bounded; killed long before
}

}  // namespace
