// End-to-end acceleration: flows the rules keep direct leave the capture
// after their first packets, while DNS stays under it query by query, in the
// three-namespace topology of acceleration_fixture.h. The device's counters
// come from veloxa-drive's "stats" lines.
#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/socket.h>

#include <future>

#include "tests/e2e/acceleration_fixture.h"

namespace {

using namespace e2e;

class FastPathTest : public AccelerationTest {
 protected:
  // The diversion counters of the next "stats" line.
  Json::Value counters() {
    const std::size_t from = driver_.mark();
    auto line = driver_.waitLine([](const std::string& l) { return l.rfind("stats ", 0) == 0; }, from, 5s);
    EXPECT_TRUE(line.has_value()) << driver_.transcript();
    if (!line) return Json::Value();
    return json(line->substr(6));
  }

  // Asks dnsmasq for svc.e2e.test `count` times from one UDP socket (one
  // source port) in the client namespace; returns the answers' addresses.
  std::vector<std::string> queriesFromOneSocket(int count) {
    auto run = [this, count] {
      std::vector<std::string> answers;
      const int ns = ::open(("/var/run/netns/" + client_).c_str(), O_RDONLY | O_CLOEXEC);
      if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) return answers;
      ::close(ns);
      const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return answers;
      timeval tv{2, 0};
      setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      sockaddr_in server{};
      server.sin_family = AF_INET;
      server.sin_port = htons(53);
      inet_pton(AF_INET, kListedServer.c_str(), &server.sin_addr);
      for (int i = 0; i < count; ++i) {
        // Header (id, RD), one question: svc.e2e.test A IN.
        std::vector<std::uint8_t> query = {static_cast<std::uint8_t>(i), 0x42, 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
        for (const char* label : {"svc", "e2e", "test"}) {
          query.push_back(static_cast<std::uint8_t>(std::strlen(label)));
          query.insert(query.end(), label, label + std::strlen(label));
        }
        query.insert(query.end(), {0, 0, 1, 0, 1});
        if (::sendto(fd, query.data(), query.size(), 0, reinterpret_cast<const sockaddr*>(&server), sizeof server) < 0) {
          break;
        }
        std::uint8_t reply[512];
        const ssize_t n = ::recv(fd, reply, sizeof reply, 0);
        // The last four bytes of a one-answer reply are its A record.
        if (n < 16 || reply[0] != query[0] || reply[7] == 0) {
          answers.push_back("");
          continue;
        }
        char text[INET_ADDRSTRLEN] = {};
        inet_ntop(AF_INET, reply + n - 4, text, sizeof text);
        answers.push_back(text);
      }
      ::close(fd);
      return answers;
    };
    // A thread of its own: it enters the namespace and ends there.
    return std::async(std::launch::async, run).get();
  }
};

TEST_F(FastPathTest, DirectFlowsSkipTheCaptureAfterTheirFirstPacketsWhileDnsIsSeenQueryByQuery) {
  if (!haveDnsServer_) GTEST_SKIP() << "dnsmasq is not installed";
  const Json::Value rule = json(R"({"type":"rule","rules":[
      {"type":"dns","priority":-200,"remote_dns_list":["svc\\.e2e\\.test"],"remote_dns_server":"10.77.2.2"}]})");
  ASSERT_NO_FATAL_FAILURE(accelerate(rule));

  // A large direct TCP flow: thousands of segments each way.
  constexpr int kBytes = 8 << 20;
  const Json::Value before = counters();
  const CommandResult bulk = send("tcp", kUnlistedServer, {"--bytes", std::to_string(kBytes)});
  EXPECT_EQ(peerOf(bulk), kDirect);
  EXPECT_NE(bulk.output.find("bytes=" + std::to_string(kBytes) + " ok"), std::string::npos) << bulk.output;
  const Json::Value after = counters();
  const std::uint64_t queued = after["queued"].asUInt64() - before["queued"].asUInt64();
  EXPECT_LT(queued, 100u) << "the flow carried more than " << 2 * kBytes / 1500 << " packets";
  EXPECT_GE(after["bypassed"].asUInt64() - before["bypassed"].asUInt64(), 1u);

  // A datagram larger than the MTU leaves and its answer comes back.
  const CommandResult large = send("udp", kUnlistedServer, {"--bytes", "8000"});
  EXPECT_EQ(peerOf(large), kDirect);
  EXPECT_NE(large.output.find("bytes=8000 ok"), std::string::npos) << large.output;

  // DNS on one socket: every query is taken, forwarded through the node
  // and answered as before.
  constexpr int kQueries = 5;
  const Json::Value dnsBefore = counters();
  const std::vector<std::string> answers = queriesFromOneSocket(kQueries);
  EXPECT_EQ(answers, std::vector<std::string>(kQueries, kOtherServer));
  const Json::Value dnsAfter = counters();
  EXPECT_GE(dnsAfter["taken"].asUInt64() - dnsBefore["taken"].asUInt64(), static_cast<std::uint64_t>(kQueries));
  const std::string asked = "query[A] svc.e2e.test from " + kViaNode;
  ASSERT_TRUE(waitUntil(
      [&] {
        const std::string log = readFile(dnsLog());
        int n = 0;
        for (std::size_t at = log.find(asked); at != std::string::npos; at = log.find(asked, at + 1)) ++n;
        return n >= kQueries;
      },
      5s))
      << readFile(dnsLog());
  EXPECT_EQ(readFile(dnsLog()).find("query[A] svc.e2e.test from " + kDirect), std::string::npos);
  // The learned address is tunnelled, as without the fast path.
  EXPECT_EQ(peerOf(send("udp", kOtherServer)), kViaNode);
}

}  // namespace
