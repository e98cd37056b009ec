// End-to-end DNS over TCP: a listed name with more addresses than a plain
// UDP answer holds. The resolver of the client (glibc, through getent)
// gets a truncated UDP answer and asks again over TCP; every address of the
// full answer must afterwards go through the tunnel.
#include <set>

#include "tests/e2e/acceleration_fixture.h"

namespace e2e {
namespace {

const std::string kManyName = "many.e2e.test";
constexpr int kManyCount = 100;

std::string manyAddress(int i) { return "198.18.3." + std::to_string(i); }

// The fixture with a DNS server that answers kManyName with kManyCount
// addresses the server namespace holds, a route to them on the node, and
// that server as the client namespace's resolver.
class DnsTcpTest : public AccelerationTest {
 protected:
  void SetUp() override {
    AccelerationTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    if (!haveDnsServer_) GTEST_SKIP() << "dnsmasq is not installed";

    const std::string server = prefix_ + "-s";
    std::string batch;
    std::string hosts;
    for (int i = 1; i <= kManyCount; ++i) {
      batch += "address add " + manyAddress(i) + "/32 dev vs0\n";
      hosts += manyAddress(i) + " " + kManyName + "\n";
    }
    writeFile(dir_ + "/addresses.batch", batch);
    writeFile(dir_ + "/many.hosts", hosts);
    const CommandResult added = runCommand({"ip", "-n", server, "-batch", dir_ + "/addresses.batch"});
    ASSERT_TRUE(added.ok()) << added.output;
    const CommandResult route = runCommand(
        {"ip", "-n", prefix_ + "-n", "route", "add", "198.18.3.0/24", "dev", "vn1", "src", kViaNode});
    ASSERT_TRUE(route.ok()) << route.output;

    // The fixture's DNS server again, now also knowing the many addresses.
    stopBackground(dnsServer_);
    dnsServer_ = -1;
    std::error_code ignored;
    fs::remove(dnsLog(), ignored);
    dnsServer_ = startBackground(
        {"ip", "netns", "exec", server, "dnsmasq", "--keep-in-foreground", "--conf-file=/dev/null", "--no-resolv",
         "--no-hosts", "--addn-hosts=" + dir_ + "/many.hosts", "--pid-file=", "--user=root",
         "--listen-address=" + kListedServer, "--bind-interfaces", "--log-queries", "--log-facility=" + dnsLog()},
        dir_ + "/dnsmasq.out");
    ASSERT_TRUE(waitUntil([&] { return readFile(dnsLog()).find("started") != std::string::npos; }, 10s))
        << readFile(dir_ + "/dnsmasq.out") << readFile(dnsLog());

    // `ip netns exec` puts this file over /etc/resolv.conf.
    resolverDir_ = "/etc/netns/" + client_;
    fs::create_directories(resolverDir_);
    writeFile(resolverDir_ + "/resolv.conf", "nameserver " + kListedServer + "\n");
  }

  void TearDown() override {
    if (!resolverDir_.empty()) {
      std::error_code ignored;
      fs::remove_all(resolverDir_, ignored);
    }
    AccelerationTest::TearDown();
  }

  static void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
  }

  std::string resolverDir_;
};

TEST_F(DnsTcpTest, EveryAddressOfATruncatedAnswerGoesThroughTheTunnel) {
  // The many addresses stay direct unless the DNS rule learned them.
  const Json::Value rule = json(R"({"type":"rule","rules":[
      {"type":"dns","priority":-200,"remote_dns_list":["many\\.e2e\\.test"],"remote_dns_server":"10.77.2.2"},
      {"type":"ip_data","priority":-150,"local_ip_list":["198.18.3.0/24"]}]})");
  ASSERT_NO_FATAL_FAILURE(accelerate(rule));
  ASSERT_EQ(peerOf(send("udp", manyAddress(kManyCount))), kDirect) << "nothing is learned yet";

  const CommandResult lookup = runCommand({"ip", "netns", "exec", client_, "getent", "ahostsv4", kManyName}, 30s);
  ASSERT_TRUE(lookup.ok()) << lookup.output;
  std::set<std::string> answered;
  std::istringstream lines(lookup.output);
  for (std::string line; std::getline(lines, line);) answered.insert(line.substr(0, line.find(' ')));
  ASSERT_EQ(answered.size(), static_cast<std::size_t>(kManyCount)) << lookup.output;

  // Both the UDP query and its TCP retry reached the server through the node.
  const std::string asked = "query[A] " + kManyName + " from ";
  const auto count = [&](const std::string& text) {
    const std::string log = readFile(dnsLog());
    std::size_t n = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  };
  EXPECT_TRUE(waitUntil([&] { return count(asked) >= 2; }, 5s)) << "expected the UDP query and the TCP retry";
  const std::string log = readFile(dnsLog());
  EXPECT_EQ(count(asked + kViaNode), count(asked)) << log;
  EXPECT_EQ(log.find(asked + kDirect), std::string::npos) << log;

  // One shell in the client namespace sends to every address; each send is
  // bounded by its own timeout.
  const std::string echo = kBinDir + "/veloxa-echo";
  const CommandResult sends = runCommand(
      {"ip", "netns", "exec", client_, "sh", "-c",
       "for i in $(seq 1 " + std::to_string(kManyCount) + "); do echo \"198.18.3.$i $(" + echo +
           " send udp 198.18.3.$i " + kUdpPort + " --timeout-ms 1000 2>&1)\"; done"},
      150s);
  ASSERT_TRUE(sends.ok()) << sends.output;
  int tunnelled = 0;
  std::string others;
  std::istringstream results(sends.output);
  for (std::string line; std::getline(results, line);) {
    if (line.find(" peer=" + kViaNode + " ") != std::string::npos) {
      ++tunnelled;
    } else {
      others += line + "\n";
    }
  }
  EXPECT_EQ(tunnelled, kManyCount) << "not through the tunnel:\n" << others;
}

}  // namespace
}  // namespace e2e
