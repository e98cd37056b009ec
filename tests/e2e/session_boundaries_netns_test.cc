// End-to-end session boundaries: what happens to traffic the diversion does
// not carry (IPv6) and to connections that cross the start or the end of a
// session, in the three-namespace topology of acceleration_fixture.h.
//
// IPv6 addresses are documentation addresses (2001:db8::/32) rather than
// unique-local ones: address selection ranks unique-local IPv6 below IPv4,
// so a dual-stack program would never try IPv6 first toward fd00::/8.
#include "tests/e2e/acceleration_fixture.h"

namespace {

using namespace e2e;

const std::string kServer6 = "2001:db8:77:2::2";
const std::string kClient6 = "2001:db8:77:1::2";
const std::string kDualName = "dual.e2e.test";
const std::string kEchoUdp = "9100";  // the logging echo server, IPv6 and IPv4
const std::string kEchoTcp = "9101";
const std::string kHttpPort = "9180";

// A "veloxa-echo hold" client in the client namespace: rounds are started
// by lines written to its standard input; its output goes to a file.
class HeldConnection {
 public:
  ~HeldConnection() { stop(); }

  bool start(const std::string& ns, const std::string& host, const std::string& port, const std::string& log) {
    log_ = log;
    int in[2];
    if (::pipe2(in, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      ::dup2(in[0], 0);
      if (out >= 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
      }
      const std::string echo = kBinDir + "/veloxa-echo";
      ::execlp("ip", "ip", "netns", "exec", ns.c_str(), echo.c_str(), "hold", host.c_str(), port.c_str(),
               "--timeout-ms", "5000", nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    stdin_ = in[1];
    return pid_ > 0;
  }

  // Starts the next round.
  void round() {
    [[maybe_unused]] ssize_t n = ::write(stdin_, "r\n", 2);
  }

  // Ends the input: the client closes its connection cleanly.
  void finish() {
    if (stdin_ >= 0) ::close(stdin_);
    stdin_ = -1;
  }

  // Waits (bounded) for a line of output that starts with `prefix`; returns
  // it, or the whole output when none came.
  std::string waitFor(const std::string& prefix, std::chrono::milliseconds limit = 10s) {
    std::string line;
    waitUntil(
        [&] {
          std::istringstream lines(readFile(log_));
          for (std::string l; std::getline(lines, l);) {
            if (l.rfind(prefix, 0) == 0) {
              line = l;
              return true;
            }
          }
          return false;
        },
        limit);
    return line.empty() ? "none in: " + readFile(log_) : line;
  }

  void stop() {
    finish();
    stopBackground(pid_);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1;
  std::string log_;
};

class SessionBoundariesTest : public AccelerationTest {
 protected:
  void SetUp() override {
    AccelerationTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    server_ = prefix_ + "-s";
    node_ = prefix_ + "-n";
    logEcho_ = startBackground({"ip", "netns", "exec", server_, kBinDir + "/veloxa-echo", "serve", "--bind", "::",
                                "--udp", kEchoUdp, "--tcp", kEchoTcp, "--log"},
                               echoLog());
    ASSERT_TRUE(waitUntil([&] { return readFile(echoLog()).find("ready") != std::string::npos; }, 10s))
        << readFile(echoLog());
  }

  void TearDown() override {
    if (!hostsDir_.empty()) {
      std::error_code ignored;
      fs::remove_all(hostsDir_, ignored);
    }
    AccelerationTest::TearDown();
    for (pid_t pid : {logEcho_, loopbackEcho_, linkEcho_, http_}) stopBackground(pid);
  }

  std::string echoLog() const { return dir_ + "/echo-log.log"; }

  CommandResult inNs(const std::string& ns, std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"ip", "netns", "exec", ns});
    return runCommand(argv, 30s);
  }

  CommandResult echoSend(const std::string& proto, const std::string& host, std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {kBinDir + "/veloxa-echo", "send", proto, host,
                                     proto == "udp" ? kEchoUdp : kEchoTcp, "--bytes", "200"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return inNs(client_, argv);
  }

  // IPv6 in the topology: global addresses routed through the node, static
  // link-local addresses between client and node (no duplicate address
  // detection, so they are usable at once), a dual-stack name for the
  // client, and a dual-stack HTTP server.
  void addIpv6() {
    const std::vector<std::vector<std::string>> steps = {
        {"ip", "-n", node_, "addr", "add", "2001:db8:77:1::1/64", "dev", "vn0", "nodad"},
        {"ip", "-n", node_, "addr", "add", "2001:db8:77:2::1/64", "dev", "vn1", "nodad"},
        {"ip", "-n", node_, "addr", "add", "fe80::77:1/64", "dev", "vn0", "nodad"},
        {"ip", "netns", "exec", node_, "sysctl", "-q", "-w", "net.ipv6.conf.all.forwarding=1"},
        {"ip", "-n", client_, "addr", "add", kClient6 + "/64", "dev", "vc0", "nodad"},
        {"ip", "-n", client_, "addr", "add", "fe80::77:2/64", "dev", "vc0", "nodad"},
        {"ip", "-n", client_, "-6", "route", "add", "default", "via", "2001:db8:77:1::1"},
        {"ip", "-n", server_, "addr", "add", kServer6 + "/64", "dev", "vs0", "nodad"},
        {"ip", "-n", server_, "-6", "route", "add", "default", "via", "2001:db8:77:2::1"},
    };
    for (const auto& step : steps) {
      const CommandResult r = runCommand(step);
      ASSERT_TRUE(r.ok()) << r.output;
    }
    // `ip netns exec` shows /etc/netns/<ns>/hosts as /etc/hosts.
    hostsDir_ = "/etc/netns/" + client_;
    fs::create_directories(hostsDir_);
    std::ofstream(hostsDir_ + "/hosts") << "127.0.0.1 localhost\n" << kServer6 << " " << kDualName << "\n"
                                        << kUnlistedServer << " " << kDualName << "\n";
    fs::create_directories(dir_ + "/www");
    std::ofstream(dir_ + "/www/index.html") << "hello\n";
    http_ = startBackground({"ip", "netns", "exec", server_, "python3", "-m", "http.server", "--bind", "::",
                             "--directory", dir_ + "/www", kHttpPort},
                            dir_ + "/http.log");
    // Neighbour discovery and the router's own link-local address settle
    // in the first moments; wait until IPv6 answers end to end.
    ASSERT_TRUE(waitUntil([&] { return peerOf(echoSend("udp", kServer6, {"--timeout-ms", "500"})) == kClient6; },
                          15s));
    ASSERT_TRUE(waitUntil([&] { return curl().ok(); }, 15s)) << curl().output;
  }

  // curl to the dual-stack name: "<exit> <remote ip> <connect seconds>".
  CommandResult curl() {
    return inNs(client_, {"curl", "-s", "-o", "/dev/null", "--connect-timeout", "3", "-w",
                          "%{remote_ip} %{time_connect}", "http://" + kDualName + ":" + kHttpPort + "/"});
  }

  // The service's IPv6 chains left in the client's filter table.
  std::string ipv6Chains() {
    const CommandResult rules = inNs(client_, {"ip6tables", "-w", "5", "-S"});
    std::string found;
    std::istringstream lines(rules.output);
    for (std::string line; std::getline(lines, line);) {
      if (line.find("-v6") != std::string::npos) found += line + "\n";
    }
    return found;
  }

  void close() {
    const std::size_t from = driver_.post(R"({"type":"accelerate.close","context":"end"})");
    ASSERT_TRUE(driver_.waitPage([](const Json::Value& e) { return isStatus(e, "stopped"); }, from, 15s))
        << driver_.transcript();
    expectIdleWithStartThreads();
  }

  std::string server_;
  std::string node_;
  std::string hostsDir_;
  pid_t logEcho_ = -1;
  pid_t loopbackEcho_ = -1;
  pid_t linkEcho_ = -1;
  pid_t http_ = -1;
};

const Json::Value& listedRule() {
  static const Json::Value rule =
      json(R"({"type":"rule","rules":[{"type":"ip_data","priority":-200,"remote_ip_list":["10.77.2.2"]}]})");
  return rule;
}

TEST_F(SessionBoundariesTest, Ipv6LeavingTheMachineIsBlockedDuringTheSessionOnlyAndProgramsFallBackAtOnce) {
  ASSERT_NO_FATAL_FAILURE(addIpv6());
  loopbackEcho_ = startBackground(
      {"ip", "netns", "exec", client_, kBinDir + "/veloxa-echo", "serve", "--bind", "::1", "--udp", "9300", "--tcp",
       "9301"},
      dir_ + "/echo-lo.log");
  linkEcho_ = startBackground({"ip", "netns", "exec", node_, kBinDir + "/veloxa-echo", "serve", "--bind",
                               "fe80::77:1%vn0", "--udp", "9400", "--tcp", "9401"},
                              dir_ + "/echo-link.log");
  ASSERT_TRUE(waitUntil(
      [&] {
        return readFile(dir_ + "/echo-lo.log").find("ready") != std::string::npos &&
               readFile(dir_ + "/echo-link.log").find("ready") != std::string::npos;
      },
      10s));

  const CommandResult before = curl();
  ASSERT_TRUE(before.ok()) << before.output;
  EXPECT_EQ(before.output.substr(0, before.output.find(' ')), kServer6) << "a dual-stack client prefers IPv6";
  EXPECT_EQ(peerOf(echoSend("tcp", kServer6)), kClient6);

  ASSERT_NO_FATAL_FAILURE(accelerate(listedRule()));
  for (const std::string proto : {"udp", "tcp"}) {
    SCOPED_TRACE(proto);
    const CommandResult blocked = echoSend(proto, kServer6, {"--timeout-ms", "3000"});
    EXPECT_EQ(blocked.exitCode, 1) << blocked.output;
    // Refused by this machine, not lost on the way: the program learns at
    // once instead of waiting for its time-out.
    EXPECT_EQ(blocked.output.find("timeout"), std::string::npos) << blocked.output;

    EXPECT_EQ(peerOf(inNs(client_, {kBinDir + "/veloxa-echo", "send", proto, "::1", proto == "udp" ? "9300" : "9301",
                                    "--bytes", "200"})),
              "::1")
        << "loopback";
    EXPECT_EQ(peerOf(inNs(client_, {kBinDir + "/veloxa-echo", "send", proto, "fe80::77:1%vc0",
                                    proto == "udp" ? "9400" : "9401", "--bytes", "200"})),
              "fe80::77:2")
        << "link-local";

    // A program that tries the name's addresses in turn, each with a
    // generous bound: it fails over IPv6 with an error, not a time-out, and
    // reaches the server over IPv4.
    const CommandResult fallback =
        echoSend(proto, kDualName, {"--attempt-ms", "10000", "--timeout-ms", "10000"});
    std::cout << "[ measured ] " << proto << " name fallback: " << fallback.output;
    EXPECT_EQ(peerOf(fallback), kDirect) << fallback.output;
    EXPECT_NE(fallback.output.find("attempt " + kServer6 + " failed"), std::string::npos) << fallback.output;
    EXPECT_NE(fallback.output.find("to=" + kUnlistedServer), std::string::npos) << fallback.output;
  }
  // curl falls back within its own connect time-out.
  const CommandResult during = curl();
  std::cout << "[ measured ] curl during the session: " << during.output << "\n";
  ASSERT_TRUE(during.ok()) << during.output;
  EXPECT_EQ(during.output.substr(0, during.output.find(' ')), kUnlistedServer);

  ASSERT_NO_FATAL_FAILURE(close());
  EXPECT_EQ(ipv6Chains(), "");
  EXPECT_EQ(peerOf(echoSend("tcp", kServer6)), kClient6) << "IPv6 works again after the session";
  EXPECT_EQ(peerOf(echoSend("udp", kServer6)), kClient6);
  const CommandResult after = curl();
  EXPECT_EQ(after.output.substr(0, after.output.find(' ')), kServer6) << after.output;
}

TEST_F(SessionBoundariesTest, ConnectionOpenedBeforeTheSessionKeepsItsDirectPathAndNewOnesFollowTheRules) {
  HeldConnection early;
  ASSERT_TRUE(early.start(client_, kListedServer, kEchoTcp, dir_ + "/hold-early.log"));
  ASSERT_EQ(early.waitFor("connected"), "connected peer=" + kDirect);
  early.round();
  ASSERT_EQ(early.waitFor("round 1"), "round 1 ok");

  ASSERT_NO_FATAL_FAILURE(accelerate(listedRule()));
  early.round();
  EXPECT_EQ(early.waitFor("round 2"), "round 2 ok") << "the connection survives the session start";
  EXPECT_EQ(peerOf(echoSend("tcp", kListedServer)), kViaNode) << "a new connection to the same server is tunnelled";
  early.round();
  EXPECT_EQ(early.waitFor("round 3"), "round 3 ok");
  early.finish();
  EXPECT_EQ(early.waitFor("done"), "done");

  // The server saw every round on the one direct connection, closed cleanly.
  std::string closedLine;
  ASSERT_TRUE(waitUntil(
      [&] {
        std::istringstream lines(readFile(echoLog()));
        for (std::string l; std::getline(lines, l);) {
          if (l.rfind("closed peer=" + kDirect + ":", 0) == 0) closedLine = l;
        }
        return !closedLine.empty();
      },
      10s))
      << readFile(echoLog());
  EXPECT_NE(closedLine.find(" bytes=300 end=clean"), std::string::npos) << readFile(echoLog());
  EXPECT_EQ(readFile(echoLog()).find("end=reset"), std::string::npos) << readFile(echoLog());

  // A connection tunnelled during the session cannot outlive it: its next
  // send after the close fails with a reset, well within its bound.
  HeldConnection tunnelled;
  ASSERT_TRUE(tunnelled.start(client_, kListedServer, kEchoTcp, dir_ + "/hold-tunnelled.log"));
  ASSERT_EQ(tunnelled.waitFor("connected"), "connected peer=" + kViaNode);
  tunnelled.round();
  ASSERT_EQ(tunnelled.waitFor("round 1"), "round 1 ok");
  ASSERT_NO_FATAL_FAILURE(close());
  tunnelled.round();
  const std::string after = tunnelled.waitFor("round 2");
  EXPECT_EQ(after.rfind("round 2 error", 0), 0u) << after;
  EXPECT_NE(after.find("reset"), std::string::npos) << "a reset, not a time-out: " << after;
}

}  // namespace
