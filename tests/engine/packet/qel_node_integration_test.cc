// QelTcpClient against a real veloxa-node process (echo mode) on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/packet/qel_tcp_client.h"

namespace {

using namespace std::chrono_literals;

constexpr char kKey[] = "integration key";

// A veloxa-node child process with its configuration in a temporary file.
class NodeProcess {
 public:
  // `extra`: more configuration members, each followed by a comma.
  explicit NodeProcess(std::uint16_t loginPort = 0, std::uint16_t dataPort = 0, const std::string& extra = "") {
    config_ = "/tmp/veloxa-node-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++) + ".json";
    std::ofstream(config_) << "{" << extra << "\"listen\": \"127.0.0.1\", \"login_port\": " << loginPort
                           << ", \"data_port\": " << dataPort << ", \"key\": \"" << kKey
                           << "\", \"users\": {\"alice\": \"secret\", \"carol\": \"secret\"}, "
                           << "\"pool\": \"10.8.0.0/24\"}";
    int out[2];
    if (::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::string binary = std::string(VELOXA_BIN_DIR) + "/veloxa-node";
      ::execl(binary.c_str(), binary.c_str(), "--config", config_.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    pollfd p{out[0], POLLIN, 0};
    char c;
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 5000) > 0 && ::read(out[0], &c, 1) == 1) line += c;
    ::close(out[0]);
    unsigned login = 0, data = 0;
    if (std::sscanf(line.c_str(), "listening login=%u data=%u", &login, &data) == 2) {
      loginPort_ = static_cast<std::uint16_t>(login);
      dataPort_ = static_cast<std::uint16_t>(data);
    }
  }
  ~NodeProcess() { kill(); }
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    std::remove(config_.c_str());
  }
  [[nodiscard]] bool ready() const { return loginPort_ != 0; }
  std::uint16_t loginPort_ = 0;
  std::uint16_t dataPort_ = 0;

 private:
  static inline int counter_ = 0;
  pid_t pid_ = -1;
  std::string config_;
};

struct Client {
  QelTcpClient client;
  std::shared_ptr<platform::Event> loginLost = std::make_shared<platform::Event>(platform::Event::Reset::kManual);
  std::shared_ptr<platform::Event> connectionLost =
      std::make_shared<platform::Event>(platform::Event::Reset::kManual);
  std::mutex mutex;
  std::vector<std::string> inbound;

  Client(std::uint16_t loginPort, const std::string& password, const std::string& user = "alice") {
    client.configure(kKey, user, password, htonl(INADDR_LOOPBACK), htons(loginPort));
    client.setEvents(loginLost, connectionLost);
    client.setMachineId("m");
    client.setInboundHandler([this](const tunnel::PacketPtr& packet) {
      std::lock_guard lock(mutex);
      inbound.push_back(packet->toString());
    });
  }
  std::size_t count() {
    std::lock_guard lock(mutex);
    return inbound.size();
  }
  // Queues payload, retrying while the send queue is full.
  bool send(const std::string& payload) {
    for (int attempt = 0; attempt < 1000; ++attempt) {
      auto packet = std::make_shared<tunnel::ip_packet>(0);
      packet->append(payload.data(), static_cast<std::uint32_t>(payload.size()));
      if (client.send(packet)) return true;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  }
};

bool waitFor(const std::function<bool()>& predicate, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

std::string payloadFor(int i) {
  std::string p = "frame-" + std::to_string(i) + "-";
  p.resize(20 + static_cast<std::size_t>(i % 1400), static_cast<char>('a' + i % 26));
  return p;
}

TEST(QelNodeIntegrationTest, TenThousandFramesEachWayArriveInOrder) {
  NodeProcess node;
  ASSERT_TRUE(node.ready());
  Client client(node.loginPort_, "secret");
  ASSERT_TRUE(client.client.start());
  EXPECT_EQ(client.client.address(), htonl(0x0A080002));
  constexpr int kFrames = 10000;
  for (int i = 0; i < kFrames; ++i) ASSERT_TRUE(client.send(payloadFor(i))) << i;
  ASSERT_TRUE(waitFor([&] { return client.count() >= kFrames; }, 30s)) << client.count();
  std::lock_guard lock(client.mutex);
  ASSERT_EQ(client.inbound.size(), static_cast<std::size_t>(kFrames));
  for (int i = 0; i < kFrames; ++i) ASSERT_EQ(client.inbound[static_cast<std::size_t>(i)], payloadFor(i)) << i;
}

// Several threads send at once, each alternating bursts (which queue behind
// the send thread) with pauses (after which a packet is written on the
// sending thread itself): every packet comes back, and each thread's in the
// order that thread sent them.
TEST(QelNodeIntegrationTest, ConcurrentSendersKeepTheirOwnOrderAndLoseNothing) {
  NodeProcess node;
  ASSERT_TRUE(node.ready());
  Client client(node.loginPort_, "secret");
  ASSERT_TRUE(client.client.start());
  constexpr int kThreads = 4;
  constexpr int kPerThread = 3000;
  std::vector<std::thread> senders;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        std::string payload = std::to_string(t) + ":" + std::to_string(i) + ":";
        payload.resize(16 + static_cast<std::size_t>((i * 37 + t * 11) % 1400), 'p');
        if (!client.send(payload)) failures.fetch_add(1);
        if (i % (7 + t) == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      }
    });
  }
  for (auto& sender : senders) sender.join();
  ASSERT_EQ(failures.load(), 0);
  constexpr std::size_t kTotal = kThreads * kPerThread;
  ASSERT_TRUE(waitFor([&] { return client.count() >= kTotal; }, 30s)) << client.count();
  std::lock_guard lock(client.mutex);
  ASSERT_EQ(client.inbound.size(), kTotal);
  std::vector<int> next(kThreads, 0);
  for (const std::string& packet : client.inbound) {
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(packet.c_str(), "%d:%d:", &t, &i), 2) << packet.substr(0, 20);
    ASSERT_TRUE(t >= 0 && t < kThreads) << t;
    ASSERT_EQ(i, next[static_cast<std::size_t>(t)]) << "thread " << t;
    ++next[static_cast<std::size_t>(t)];
  }
}

TEST(QelNodeIntegrationTest, WrongPasswordFailsStartAndTheLogSaysRejected) {
  NodeProcess node;
  ASSERT_TRUE(node.ready());
  Client client(node.loginPort_, "wrong-Pw-123");
  std::vector<std::string> lines;
  client.client.setLogSink([&](base::LogLevel, std::string_view line) { lines.emplace_back(line); });
  EXPECT_FALSE(client.client.start());
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("rejected"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("wrong-Pw-123"), std::string::npos) << lines[0];
}

TEST(QelNodeIntegrationTest, ReconnectRepairsARestartedNode) {
  auto node = std::make_unique<NodeProcess>();
  ASSERT_TRUE(node->ready());
  std::uint16_t loginPort = node->loginPort_;
  std::uint16_t dataPort = node->dataPort_;
  Client client(loginPort, "secret");
  ASSERT_TRUE(client.client.start());
  ASSERT_TRUE(client.send("before"));
  ASSERT_TRUE(waitFor([&] { return client.count() == 1; }, 5s));

  node->kill();
  ASSERT_TRUE(client.connectionLost->wait(5000ms));
  node = std::make_unique<NodeProcess>(loginPort, dataPort);
  ASSERT_TRUE(node->ready());

  // The new node does not know the old token: the session reconnects on
  // every loss, as the acceleration session would, until a fresh login.
  bool repaired = false;
  for (int round = 0; round < 12 && !repaired && !client.loginLost->wait(0ms); ++round) {
    client.connectionLost->reset();
    client.client.reconnect();
    ASSERT_TRUE(client.send("probe"));
    repaired = waitFor([&] { return client.count() >= 2; }, 1s);
    if (!repaired) (void)client.connectionLost->wait(2000ms);
  }
  EXPECT_TRUE(repaired);
  EXPECT_FALSE(client.loginLost->wait(0ms));
}

// A connection to the node on loopback, from `from` (host order).
int connectTo(std::uint16_t port, std::uint32_t from = INADDR_LOOPBACK) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(from);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof(source)), 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  return fd;
}

TEST(QelNodeIntegrationTest, GarbageAndAStalledClientDoNotDisturbOthers) {
  NodeProcess node;
  ASSERT_TRUE(node.ready());
  // Garbage on both ports, and a data connection that never says anything.
  std::string garbage(3000, '\0');
  for (std::size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<char>(i * 131 + 7);
  int badLogin = connectTo(node.loginPort_);
  int badData = connectTo(node.dataPort_);
  int silent = connectTo(node.dataPort_);
  ASSERT_EQ(::send(badLogin, garbage.data(), garbage.size(), MSG_NOSIGNAL), 3000);
  ASSERT_EQ(::send(badData, garbage.data(), garbage.size(), MSG_NOSIGNAL), 3000);

  // A client whose receive thread stops reading: the node's queue for it
  // fills and its socket blocks.
  std::mutex gate;
  std::unique_lock hold(gate);
  Client stalled(node.loginPort_, "secret", "carol");
  stalled.client.setInboundHandler([&](const tunnel::PacketPtr&) { std::lock_guard wait(gate); });
  ASSERT_TRUE(stalled.client.start());
  std::string big(1400, 'z');
  for (int i = 0; i < 3000; ++i) ASSERT_TRUE(stalled.send(big));

  Client client(node.loginPort_, "secret");
  ASSERT_TRUE(client.client.start());
  for (int i = 0; i < 200; ++i) ASSERT_TRUE(client.send(payloadFor(i)));
  EXPECT_TRUE(waitFor([&] { return client.count() == 200; }, 10s)) << client.count();
  hold.unlock();
  stalled.client.stop();
  for (int fd : {badLogin, badData, silent}) ::close(fd);
}

// True when the node closes the connection within `limit`.
bool closedWithin(int fd, std::chrono::milliseconds limit) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return false;
  char c;
  return ::recv(fd, &c, 1, MSG_DONTWAIT) <= 0;
}

// A client sends its session header only with its first packet. A client
// that stays quiet for several handshake limits keeps its data connection,
// and its first packet then flows; a quiet connection from an address
// without a login is still cut after one limit.
TEST(QelNodeIntegrationTest, QuietClientKeepsItsTunnelWhileStrangersAreCut) {
  NodeProcess node(0, 0, "\"handshake_timeout_ms\": 500, ");
  ASSERT_TRUE(node.ready());
  Client client(node.loginPort_, "secret");
  ASSERT_TRUE(client.client.start());
  int stranger = connectTo(node.dataPort_, 0x7F000002);  // 127.0.0.2
  EXPECT_TRUE(closedWithin(stranger, 5s));
  std::this_thread::sleep_for(2s);
  EXPECT_FALSE(client.connectionLost->wait(0ms));
  ASSERT_TRUE(client.send("late"));
  ASSERT_TRUE(waitFor([&] { return client.count() == 1; }, 5s));
  {
    std::lock_guard lock(client.mutex);
    EXPECT_EQ(client.inbound[0], "late");
  }
  ::close(stranger);
}

// Bytes that are no header end a data connection at once; connections
// still waiting for their header are bounded, the oldest giving way.
TEST(QelNodeIntegrationTest, DataConnectionsWithoutAHeaderAreBounded) {
  NodeProcess node(0, 0, "\"handshake_timeout_ms\": 60000, \"max_pending_data\": 2, ");
  ASSERT_TRUE(node.ready());
  Client client(node.loginPort_, "secret");
  ASSERT_TRUE(client.client.start());
  ASSERT_TRUE(client.send("first"));  // the client's connection is no longer waiting
  ASSERT_TRUE(waitFor([&] { return client.count() == 1; }, 5s));

  int garbage = connectTo(node.dataPort_);
  std::string bytes(64, '\x5A');
  ASSERT_EQ(::send(garbage, bytes.data(), bytes.size(), MSG_NOSIGNAL), 64);
  EXPECT_TRUE(closedWithin(garbage, 5s));

  int oldest = connectTo(node.dataPort_);
  int second = connectTo(node.dataPort_);
  std::this_thread::sleep_for(200ms);  // accepted in this order
  int third = connectTo(node.dataPort_);
  EXPECT_TRUE(closedWithin(oldest, 5s));
  EXPECT_FALSE(closedWithin(second, 200ms));
  EXPECT_FALSE(closedWithin(third, 0ms));

  ASSERT_TRUE(client.send("second"));
  ASSERT_TRUE(waitFor([&] { return client.count() == 2; }, 5s));
  for (int fd : {garbage, oldest, second, third}) ::close(fd);
}

}  // namespace
