/*
 * Tests the engine session's start path in four areas: turning node text into an IPv4 address, the
 * diversion filter text, the choice of resolver-cache flush command, and whole accelerate requests
 * posted through the command channel. For node text, a resolver callback is asked only for text
 * that is not an IP literal, the first result decides, and an IPv6 result gives 0.0.0.0. Session
 * tests install an EngineSessionFactory whose process check reports only nscd running and whose
 * program runner is recorded. Each test posts JSON from the UI thread, then waits for the single
 * "stopped" event and proves nothing else was queued. Fake node clients and diversion devices let
 * a test hold the start or count capture opens.
 */
#include "app/engine_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/command_channel.h"
#include "app/engine_context.h"
#include "app/json_callback.h"
#include "engine/packet/qel_tcp_client.h"
#include "engine/packet/win_divert_layer.h"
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
    // The lambda records every host it is asked for, so the check below proves literals never
    // reach the resolver and names reach it once with their text unchanged.
    const NodeAddress node = nodeAddressFromText(c.text, [&](const std::string& host) {
      asked.push_back(host);
      return c.resolved;
    });
    EXPECT_EQ(node.text, c.expected);
    EXPECT_EQ(node.address, ipv4(c.expected.c_str()));
    EXPECT_EQ(asked, c.asksResolver ? std::vector<std::string>{c.text} : std::vector<std::string>{});
  }
}

// Uses the real system resolver, so the localhost checks accept either family order.
TEST(NodeAddressTest, SystemResolverListsNumericResultsInOrder) {
  const std::vector<platform::HostAddress> numeric = platform::resolveTcpHost("10.1.2.3");
  ASSERT_EQ(numeric.size(), 1u);
  EXPECT_FALSE(numeric[0].ipv6);
  EXPECT_EQ(numeric[0].text, "10.1.2.3");

  const std::vector<platform::HostAddress> local = platform::resolveTcpHost("localhost");
  ASSERT_FALSE(local.empty());
  // Each localhost answer must be the loopback address of its own family.
  for (const auto& a : local) EXPECT_TRUE(a.ipv6 ? a.text == "::1" : a.text == "127.0.0.1") << a.text;
  // The first result decides, whichever family the system sorts first.
  EXPECT_EQ(nodeAddressFromText("localhost").text, local.front().ipv6 ? "0.0.0.0" : "127.0.0.1");
}

TEST(DiversionFilterTest, LeavesTheNodeConnectionAloneAndCompiles) {
  // The first address is the one left alone on both directions and the second is matched as the
  // local end: outbound from it to anyone else, inbound to it from anyone else.
  const std::string text = diversionFilterText(ipv4("10.77.1.1"), ipv4("10.77.1.2"));
  EXPECT_EQ(text,
            "!loopback and ((outbound and ip.DstAddr!=10.77.1.1 and ip.SrcAddr==10.77.1.2) or "
            "(inbound and ip.DstAddr==10.77.1.2 and ip.SrcAddr!=10.77.1.1))");
  divert::FilterError error;
  // Compiling proves the text is valid filter syntax; the compiler's message is printed when it is
  // not.
  EXPECT_TRUE(divert::Filter::compile(text, &error).has_value()) << error.message;
}

// Records the programs a factory runs.
struct FlushRecorder {
  // Guards runs and timeouts; the runner and count take the same lock, so the test never reads
  // them halfway through a recording.
  std::mutex mutex;
  std::vector<std::vector<std::string>> runs;
  std::vector<std::chrono::milliseconds> timeouts;

  EngineSessionFactory::ProgramRunner runner() {
    // Records argv and timeout, then returns the same fixed SpawnResult on every call.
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

// resolvectl wins when both caches run; a cache with no known command, or none running, runs no
// program at all rather than an empty argv.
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
    // No diversion layer; the predicate answers from the case's running set.
    EngineSessionFactory factory(nullptr, [&](const std::string& name) { return c.running.count(name) > 0; },
                                 recorder.runner());
    factory.flushResolverCache();
    if (c.command.empty()) {
      EXPECT_TRUE(recorder.runs.empty());
    } else {
      ASSERT_EQ(recorder.runs.size(), 1u);
      EXPECT_EQ(recorder.runs[0], c.command);
      // Each flush passes the factory's own timeout constant to the runner.
      EXPECT_EQ(recorder.timeouts[0], EngineSessionFactory::kFlushTimeout);
    }
  }
}

// A loopback TCP port: bound, and listening when asked to (connections are
// never accepted, so they stay pending); otherwise it refuses connections.
class LoopbackPort {
 public:
  explicit LoopbackPort(bool listening) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len), 0);
    if (listening) {
      EXPECT_EQ(::listen(fd_, 8), 0);
    }
    // Kept in host order, ready to put into request text.
    port_ = ntohs(a.sin_port);
  }
  ~LoopbackPort() { ::close(fd_); }
  [[nodiscard]] int port() const { return port_; }
  // Whether anything connected to the listening port.
  [[nodiscard]] bool connected() const {
    // Zero timeout: a pending connection makes the listening socket readable, and since none is
    // ever accepted it stays visible on every later check.
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1;
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A node client whose start waits until the test lets it go, then succeeds
// without reaching any node.
class HeldNodeClient final : public QelTcpClient {
 public:
  HeldNodeClient(std::atomic<bool>& entered, std::shared_future<void> released)
      : entered_(entered), released_(std::move(released)) {}
  // Sets entered before blocking so the test knows the start is in progress; returning true lets
  // the session carry on as if the node answered.
  bool start() override {
    entered_ = true;
    released_.wait();
    return true;
  }

 private:
  // Refers to the test's atomic, which must outlive the client.
  std::atomic<bool>& entered_;
  std::shared_future<void> released_;
};

// A diversion device that counts its opens and fails them.
class UnopenableDevice final : public divert::Device {
 public:
  // The counter is shared so the test can still read it after the device is owned by the
  // WinDivertLayer.
  explicit UnopenableDevice(std::shared_ptr<std::atomic<int>> opens) : opens_(std::move(opens)) {}
  int open(std::string_view, int, int, std::uint64_t) override {
    ++*opens_;
    return divert::kResultDeviceOpen;
  }
  // The remaining members report no handle, not open and ENODEV, so nothing can pass through the
  // device.
  int recv(void*, std::size_t, divert::Address*, std::size_t*) override { return divert::kResultNoHandle; }
  int send(const void*, std::size_t, const divert::Address&, std::size_t*) override {
    return divert::kResultNoHandle;
  }
  void cancel() override {}
  void close() override {}
  bool isOpen() const override { return false; }
  int lastError() const override { return ENODEV; }
  divert::DeviceStats stats() const override { return {}; }

 private:
  std::shared_ptr<std::atomic<int>> opens_;
};

// The real session body behind the command channel; the resolver cache
// "flush" is recorded (nscd counts as running).
class EngineSessionTest : public ::testing::Test {
 protected:
  // Posts need a started channel, so a failed start ends the test here.
  void SetUp() override { ASSERT_TRUE(channel.start()); }
  void TearDown() override { channel.stop(); }

  void install(std::shared_ptr<WinDivertLayer> layer = nullptr,
               EngineSessionFactory::NodeClientMaker makeNodeClient = {}) {
    // Only nscd counts as running, so every flush records nscd -i hosts; an absent layer or node
    // client maker is passed on as nullptr or an empty function.
    engine.setSessionFactory(std::make_shared<EngineSessionFactory>(
        std::move(layer), [](const std::string& name) { return name == "nscd"; }, recorder.runner(),
        std::move(makeNodeClient)));
  }

  bool post(const std::string& text) {
    // Runs on the UI thread with the UI window as the reply target and returns what post returned.
    return ui.run([&] { return channel.post(ui.window(), text); });
  }

  static std::string accelerateRequest(const std::string& node, int port, const std::string& rule = "null") {
    // Node and rule are spliced in as they are, so rule must be JSON text; its default is null.
    return R"({"type":"accelerate","context":"n1","node.connect.parameter":{"type":"tcp.windivert",)"
           R"("encrypt.key":"k","username":"u","password":"p","node.ip":")" +
           node + R"(","node.port":)" + std::to_string(port) + R"(},"rule":)" + rule + "}";
  }

  // Waits for the session's one event and checks it is "stopped" with
  // message; returns it.
  Json::Value expectStopped(const std::string& message) {
    EXPECT_TRUE(ui.waitForCount(1, std::chrono::seconds(20)));
    const auto texts = ui.texts();
    // Avoids indexing when no event arrived; the failed wait is already recorded.
    if (texts.empty()) return {};
    const Json::Value stopped = parseJsonText(texts[0]);
    EXPECT_EQ(stopped["status"].asString(), "stopped");
    EXPECT_EQ(stopped["message"].asString(), message);
    EXPECT_EQ(stopped["error.code"].asInt(), 0);
    EXPECT_EQ(stopped["accelerate_status"].asInt(), kStateIdle);
    EXPECT_EQ(engine.state(), kStateIdle);
    // Nothing else was queued for the page.
    json_callback marker(engine, ui.window(), sendQrvsCallback, json_callback::kModeQueued);
    marker.send("marker");
    EXPECT_TRUE(ui.waitForCount(2));
    EXPECT_EQ(ui.texts().back(), "marker");
    return stopped;
  }

  // Declared before engine, so it is destroyed after the factory whose runner captures it; channel
  // is built from engine, so it follows it.
  FlushRecorder recorder;
  EngineContext engine;
  CommandChannel channel{engine};
  UiThread ui;
};

TEST_F(EngineSessionTest, UnreachableNodeEndsTheStartWithTheNodeErrorAndFlushesOnce) {
  install();
  // Nothing listens here, so the connect is refused.
  LoopbackPort refusing(false);
  EXPECT_TRUE(post(accelerateRequest(
      "127.0.0.1", refusing.port(),
      R"({"type":"rule","nat_dns":true,"rules":[{"type":"ip_data","remote_ip_list":["192.0.2.9"]},)"
      R"({"type":"dns","remote_dns_list":["(.+\\.)?example\\.com"]}]})")));
  EXPECT_EQ(expectStopped("连接节点出错")["context"].asString(), "n1");
  // Never connected: only the stop flushed the resolver cache.
  EXPECT_EQ(recorder.count(), 1u);
}

// 0 is what IPv6 text and names without an IPv4 address give; a connection
// to 0.0.0.0 would reach this machine, so no connection is tried at all.
TEST_F(EngineSessionTest, NodeAddressZeroIsRefusedWithoutConnecting) {
  install();
  // A listening port that never accepts, so any connect attempt during any iteration would show in
  // connected().
  LoopbackPort listening(true);
  for (const char* node : {"::1", "0.0.0.0", "no-such-host.invalid"}) {
    SCOPED_TRACE(node);
    // Clears the earlier events so expectStopped sees only this iteration's event as the first
    // one.
    ui.clear();
    EXPECT_TRUE(post(accelerateRequest(node, listening.port())));
    expectStopped("连接节点出错");
    EXPECT_FALSE(listening.connected());
  }
}

// A close while the node client starts: the capture is never opened, the
// page gets no "connected" and one "stopped" that answers the close.
TEST_F(EngineSessionTest, CloseWhileTheNodeStartsSkipsTheRestOfTheStart) {
  // The counter outlives the device once the layer owns it.
  auto opens = std::make_shared<std::atomic<int>>(0);
  std::atomic<bool> entered{false};
  std::promise<void> release;
  // Shared so that every client the maker builds waits on the same release.
  const std::shared_future<void> released = release.get_future().share();
  install(std::make_shared<WinDivertLayer>(std::make_unique<UnopenableDevice>(opens)),
          [&] { return std::make_shared<HeldNodeClient>(entered, released); });

  // The held client never contacts the node, so this port is never dialed.
  EXPECT_TRUE(post(accelerateRequest("127.0.0.1", 9)));
  // Waits up to 10 seconds for the session to enter the held start.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!entered && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_TRUE(entered);
  EXPECT_EQ(engine.state(), kStateStarting);
  // The close is handled during the post, so the state is already Stopping when it returns.
  EXPECT_TRUE(post(R"({"type":"accelerate.close","context":"c3"})"));
  EXPECT_EQ(engine.state(), kStateStopping);
  // The start now returns true; the session must see the stop and skip opening capture.
  release.set_value();

  // The event carries the close's call_source and its context c3, not the accelerate's n1.
  const Json::Value stopped = expectStopped("");
  EXPECT_EQ(stopped["call_source"].asString(), "accelerate.close");
  EXPECT_EQ(stopped["context"].asString(), "c3");
  // A zero count shows the capture device was never opened.
  EXPECT_EQ(opens->load(), 0);
}

}  // namespace
}  // namespace app
