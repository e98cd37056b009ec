#include "app/engine_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/command_channel.h"
#include "app/engine_context.h"
#include "platform/divert/filter.h"
#include "tests/app/ui_thread.h"

namespace app {
namespace {

using testing::UiThread;
using testing::parseJsonText;

std::uint32_t ipv4(const char* text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  return a.s_addr;
}

TEST(NodeAddressTest, TextGivesTheAddressAndItsDottedForm) {
  struct Case {
    std::string text;
    std::vector<platform::HostAddress> resolved;  // what the resolver answers
    std::string expected;
    bool asksResolver;
  };
  const std::vector<Case> cases = {
      {"10.1.2.3", {}, "10.1.2.3", false},
      {"::1", {}, "0.0.0.0", false},
      {"fe80::1:2", {}, "0.0.0.0", false},
      {"localhost", {{false, "127.0.0.1"}, {true, "::1"}}, "127.0.0.1", true},
      {"node.example", {{true, "2001:db8::7"}, {false, "192.0.2.7"}}, "0.0.0.0", true},
      {"no-such-host.invalid", {}, "0.0.0.0", true},
      {"", {}, "0.0.0.0", true},
      // Not a dotted quad, so it is a host name to the resolver.
      {"10.1.2", {{false, "10.1.0.2"}}, "10.1.0.2", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> asked;
    const NodeAddress node = nodeAddressFromText(c.text, [&](const std::string& host) {
      asked.push_back(host);
      return c.resolved;
    });
    EXPECT_EQ(node.text, c.expected);
    EXPECT_EQ(node.address, ipv4(c.expected.c_str()));
    EXPECT_EQ(asked, c.asksResolver ? std::vector<std::string>{c.text} : std::vector<std::string>{});
  }
}

TEST(NodeAddressTest, SystemResolverListsNumericResultsInOrder) {
  const std::vector<platform::HostAddress> numeric = platform::resolveTcpHost("10.1.2.3");
  ASSERT_EQ(numeric.size(), 1u);
  EXPECT_FALSE(numeric[0].ipv6);
  EXPECT_EQ(numeric[0].text, "10.1.2.3");

  const std::vector<platform::HostAddress> local = platform::resolveTcpHost("localhost");
  ASSERT_FALSE(local.empty());
  for (const auto& a : local) EXPECT_TRUE(a.ipv6 ? a.text == "::1" : a.text == "127.0.0.1") << a.text;
  // The first result decides, whichever family the system sorts first.
  EXPECT_EQ(nodeAddressFromText("localhost").text, local.front().ipv6 ? "0.0.0.0" : "127.0.0.1");
}

TEST(DiversionFilterTest, LeavesTheNodeConnectionAloneAndCompiles) {
  const std::string text = diversionFilterText(ipv4("10.77.1.1"), ipv4("10.77.1.2"));
  EXPECT_EQ(text,
            "!loopback and ((outbound and ip.DstAddr!=10.77.1.1 and ip.SrcAddr==10.77.1.2) or "
            "(inbound and ip.DstAddr==10.77.1.2 and ip.SrcAddr!=10.77.1.1))");
  divert::FilterError error;
  EXPECT_TRUE(divert::Filter::compile(text, &error).has_value()) << error.message;
}

// Records the programs a factory runs.
struct FlushRecorder {
  std::mutex mutex;
  std::vector<std::vector<std::string>> runs;
  std::vector<std::chrono::milliseconds> timeouts;

  EngineSessionFactory::ProgramRunner runner() {
    return [this](const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
      std::lock_guard<std::mutex> lock(mutex);
      runs.push_back(argv);
      timeouts.push_back(timeout);
      return platform::SpawnResult{0, "", false};
    };
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex);
    return runs.size();
  }
};

TEST(ResolverFlushTest, PicksTheCommandOfTheCacheThatRuns) {
  struct Case {
    std::set<std::string> running;
    std::vector<std::string> command;
  };
  const std::vector<Case> cases = {
      {{"systemd-resolved"}, {"resolvectl", "flush-caches"}},
      {{"nscd"}, {"nscd", "-i", "hosts"}},
      {{"nscd", "systemd-resolved"}, {"resolvectl", "flush-caches"}},
      {{"dnsmasq"}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command.empty() ? "nothing" : c.command[0]);
    FlushRecorder recorder;
    EngineSessionFactory factory(nullptr, [&](const std::string& name) { return c.running.count(name) > 0; },
                                 recorder.runner());
    factory.flushResolverCache();
    if (c.command.empty()) {
      EXPECT_TRUE(recorder.runs.empty());
    } else {
      ASSERT_EQ(recorder.runs.size(), 1u);
      EXPECT_EQ(recorder.runs[0], c.command);
      EXPECT_EQ(recorder.timeouts[0], EngineSessionFactory::kFlushTimeout);
    }
  }
}

// A loopback TCP port that refuses connections: bound, never listening.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    port_ = ntohs(a.sin_port);
  }
  ~RefusingPort() { ::close(fd_); }
  [[nodiscard]] int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(EngineSessionTest, UnreachableNodeEndsTheStartWithTheNodeErrorAndFlushesOnce) {
  FlushRecorder recorder;
  EngineContext engine;
  engine.setSessionFactory(std::make_shared<EngineSessionFactory>(
      nullptr, [](const std::string& name) { return name == "nscd"; }, recorder.runner()));
  CommandChannel channel{engine};
  UiThread ui;
  ASSERT_TRUE(channel.start());
  RefusingPort refusing;

  const std::string request =
      R"({"type":"accelerate","context":"n1","node.connect.parameter":{"type":"tcp.windivert",)"
      R"("encrypt.key":"k","username":"u","password":"p","node.ip":"localhost","node.port":)" +
      std::to_string(refusing.port()) +
      R"(},"rule":{"type":"rule","nat_dns":true,"rules":[{"type":"ip_data","remote_ip_list":["192.0.2.9"]},)"
      R"({"type":"dns","remote_dns_list":["(.+\\.)?example\\.com"]}]}})";
  EXPECT_TRUE(ui.run([&] { return channel.post(ui.window(), request); }));
  ASSERT_TRUE(ui.waitForCount(1, std::chrono::seconds(20)));
  const Json::Value stopped = parseJsonText(ui.texts()[0]);
  EXPECT_EQ(stopped["status"].asString(), "stopped");
  EXPECT_EQ(stopped["message"].asString(), "连接节点出错");
  EXPECT_EQ(stopped["error.code"].asInt(), 0);
  EXPECT_EQ(stopped["context"].asString(), "n1");
  EXPECT_EQ(engine.state(), kStateIdle);
  // Never connected: only the stop flushed the resolver cache.
  EXPECT_EQ(recorder.count(), 1u);
  channel.stop();
}

}  // namespace
}  // namespace app
