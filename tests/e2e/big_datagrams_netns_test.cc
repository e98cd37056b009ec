// End-to-end: datagrams larger than the MTU and ICMP errors, on the tunnel
// path and on the direct path, in the three-namespace topology of
// acceleration_fixture.h. A server's large answer reaches the node in
// fragments; the node's kernel joins them for its address translation and
// cuts them again for its tunnel device, so the client receives fragments.
// Errors the node's or the server's kernel sends back (port unreachable,
// fragmentation needed) come through the tunnel too and must reach the
// socket that caused them, as they do on the direct path.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>

#include "tests/e2e/acceleration_fixture.h"

namespace {

using namespace e2e;

// A port nothing listens on at the servers.
constexpr std::uint16_t kClosedPort = 9009;

// Just over one 1500-byte packet, a few fragments, and the largest.
// 65503 bytes make a 65531-byte packet, the most the kernel's packet queue
// hands to the capture layer whole, and so the largest a tunnelled flow can
// carry; the direct path takes the largest UDP datagram there is.
const std::vector<std::size_t> kTunnelledSizes = {1473, 8000, 65503};
const std::vector<std::size_t> kDirectSizes = {1473, 8000, 65507};

class BigDatagramTest : public AccelerationTest {
 protected:
  // Runs f on a thread that joined the client's namespace (the calling
  // thread stays where it is); false when the thread could not join.
  bool inClient(const std::function<void()>& f) {
    bool joined = false;
    std::thread worker([&] {
      const int fd = ::open(("/run/netns/" + client_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      joined = ::setns(fd, CLONE_NEWNET) == 0;
      ::close(fd);
      if (joined) f();
    });
    worker.join();
    return joined;
  }

  static sockaddr_in endpoint(const std::string& host, std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    return address;
  }

  // A connected UDP socket sends to a closed port and waits (at most
  // `limit`) for the error: what it got and how long it took.
  struct Refusal {
    int error = 0;
    std::chrono::milliseconds took{0};
  };
  Refusal sendToClosedPort(const std::string& host, std::chrono::milliseconds limit) {
    Refusal refusal{-1, {}};
    const bool joined = inClient([&] {
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      const sockaddr_in to = endpoint(host, kClosedPort);
      if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) return;
      const auto start = std::chrono::steady_clock::now();
      const auto deadline = start + limit;
      refusal.error = 0;
      // One datagram may be lost to a neighbour lookup; a few tries, each
      // waiting up to 500 ms for the error.
      while (refusal.error == 0 && std::chrono::steady_clock::now() < deadline) {
        if (::send(fd, "x", 1, 0) < 0) {
          refusal.error = errno;
          break;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 500) > 0) {
          char byte = 0;
          if (::recv(fd, &byte, 1, MSG_DONTWAIT) < 0) refusal.error = errno;
        }
      }
      refusal.took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      ::close(fd);
    });
    if (!joined) refusal.error = -1;
    return refusal;
  }

  void expectEverySizeEchoed(const std::string& server, const std::string& path,
                             const std::vector<std::size_t>& sizes) {
    for (const std::size_t size : sizes) {
      const CommandResult r =
          send("udp", server, {"--bytes", std::to_string(size), "--timeout-ms", "8000"});
      EXPECT_EQ(peerOf(r), path) << size << " bytes: " << r.output;
      EXPECT_NE(r.output.find("bytes=" + std::to_string(size) + " ok"), std::string::npos)
          << size << " bytes: " << r.output;
    }
  }

  const Json::Value tunnelListed_ = json(R"({"type":"rule","rules":[
      {"type":"ip_data","priority":-200,"remote_ip_list":["10.77.2.2"]}]})");
};

TEST_F(BigDatagramTest, DatagramsLargerThanTheMtuThroughTheTunnelComeBackWhole) {
  ASSERT_NO_FATAL_FAILURE(accelerate(tunnelListed_));
  ASSERT_EQ(peerOf(send("udp", kListedServer)), kViaNode);
  expectEverySizeEchoed(kListedServer, kViaNode, kTunnelledSizes);
  EXPECT_EQ(peerOf(send("udp", kListedServer, {"--bytes", "1400"})), kViaNode) << "small ones still pass";
}

TEST_F(BigDatagramTest, LargeEdnsAnswerThroughTheTunnelResolves) {
  if (!runCommand({"sh", "-c", "command -v dnsmasq && command -v dig"}).ok()) {
    GTEST_SKIP() << "dnsmasq or dig is not installed";
  }
  // Six TXT records whose answer (with the EDNS record) is 1646 bytes: more
  // than one 1500-byte packet can carry.
  const std::string server = prefix_ + "-s";
  std::vector<std::string> argv = {"ip", "netns", "exec", server, "dnsmasq", "--keep-in-foreground",
                                   "--conf-file=/dev/null", "--no-resolv", "--no-hosts", "--pid-file=",
                                   "--user=root", "--listen-address=" + kUnlistedServer, "--bind-interfaces",
                                   "--edns-packet-max=4096", "--log-queries", "--log-facility=" + dir_ + "/big.log"};
  for (int i = 0; i < 6; ++i) {
    argv.push_back("--txt-record=big.e2e.test," + std::string(i < 5 ? 255 : 252, static_cast<char>('a' + i)));
  }
  const pid_t dns = startBackground(argv, dir_ + "/big.out");
  struct Stop {
    pid_t pid;
    ~Stop() { stopBackground(pid); }
  } stop{dns};
  ASSERT_TRUE(waitUntil([&] { return readFile(dir_ + "/big.log").find("started") != std::string::npos; }, 10s))
      << readFile(dir_ + "/big.out");

  const Json::Value rule = json(R"({"type":"rule","rules":[
      {"type":"dns","priority":-200,"remote_dns_list":["big\\.e2e\\.test"],"remote_dns_server":"10.77.2.3"}]})");
  ASSERT_NO_FATAL_FAILURE(accelerate(rule));
  // +ignore: a truncated answer is not retried over TCP, so only the UDP
  // answer counts.
  const CommandResult dig = runCommand({"ip", "netns", "exec", client_, "dig", "@" + kUnlistedServer, "big.e2e.test",
                                        "TXT", "+bufsize=4096", "+ignore", "+time=3", "+tries=2"},
                                       20s);
  ASSERT_TRUE(dig.ok()) << dig.output;
  EXPECT_NE(dig.output.find("MSG SIZE  rcvd: 1646"), std::string::npos) << dig.output;
  EXPECT_NE(dig.output.find(std::string(252, 'f')), std::string::npos) << dig.output;
  EXPECT_EQ(dig.output.find(" tc"), std::string::npos) << dig.output;
  const std::string log = readFile(dir_ + "/big.log");
  EXPECT_NE(log.find("query[TXT] big.e2e.test from " + kViaNode), std::string::npos) << log;
}

TEST_F(BigDatagramTest, ClosedPortThroughTheTunnelIsRefusedAtOnce) {
  ASSERT_NO_FATAL_FAILURE(accelerate(tunnelListed_));
  ASSERT_EQ(peerOf(send("udp", kListedServer)), kViaNode);
  const Refusal refusal = sendToClosedPort(kListedServer, 5s);
  EXPECT_EQ(refusal.error, ECONNREFUSED) << std::strerror(refusal.error > 0 ? refusal.error : 0);
  EXPECT_LT(refusal.took, 2s);
}

TEST_F(BigDatagramTest, DontFragmentDatagramOverThePathMtuOfTheTunnelGivesEmsgsize) {
  ASSERT_NO_FATAL_FAILURE(accelerate(tunnelListed_));
  ASSERT_EQ(peerOf(send("udp", kListedServer)), kViaNode);
  // The link behind the node gets a smaller MTU than the client's own.
  for (const auto& [ns, link] : {std::pair{prefix_ + "-n", "vn1"}, std::pair{prefix_ + "-s", "vs0"}}) {
    const CommandResult set = runCommand({"ip", "-n", ns, "link", "set", link, "mtu", "1280"});
    ASSERT_TRUE(set.ok()) << set.output;
  }

  int sendError = 0;
  int mtuBefore = 0;
  int mtuAfter = 0;
  ASSERT_TRUE(inClient([&] {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const sockaddr_in to = endpoint(kListedServer, static_cast<std::uint16_t>(std::stoi(kUdpPort)));
    const int discover = IP_PMTUDISC_DO;
    if (fd < 0 || ::setsockopt(fd, IPPROTO_IP, IP_MTU_DISCOVER, &discover, sizeof(discover)) != 0 ||
        ::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof(to)) != 0) {
      return;
    }
    socklen_t length = sizeof(mtuBefore);
    ::getsockopt(fd, IPPROTO_IP, IP_MTU, &mtuBefore, &length);
    const std::string payload(1400, 'd');
    // The first send leaves (it fits the client's link); the node's
    // answer lowers the path MTU, and a later send is refused.
    for (int attempt = 0; attempt < 20 && sendError == 0; ++attempt) {
      if (::send(fd, payload.data(), payload.size(), 0) < 0) {
        sendError = errno;
        break;
      }
      std::this_thread::sleep_for(250ms);
    }
    length = sizeof(mtuAfter);
    ::getsockopt(fd, IPPROTO_IP, IP_MTU, &mtuAfter, &length);
    ::close(fd);
  }));
  EXPECT_EQ(mtuBefore, 1500);
  EXPECT_EQ(sendError, EMSGSIZE) << std::strerror(sendError);
  EXPECT_EQ(mtuAfter, 1280);
}

// The direct path: the same sizes and the same refusal for a server that
// is not tunnelled.
TEST_F(BigDatagramTest, DirectPathDatagramsLargerThanTheMtuAndRefusals) {
  ASSERT_NO_FATAL_FAILURE(accelerate(tunnelListed_));
  ASSERT_EQ(peerOf(send("udp", kUnlistedServer)), kDirect);
  expectEverySizeEchoed(kUnlistedServer, kDirect, kDirectSizes);
  const Refusal refusal = sendToClosedPort(kUnlistedServer, 5s);
  EXPECT_EQ(refusal.error, ECONNREFUSED) << std::strerror(refusal.error > 0 ? refusal.error : 0);
  EXPECT_LT(refusal.took, 2s);
}

}  // namespace
