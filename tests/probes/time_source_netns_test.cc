// The time source against real NTP servers in namespaces of the test's own:
// chronyd with its clock shifted by faketime, and scripted responders whose
// answers break one rule each.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "probes/sntp.h"
#include "probes/time_source.h"
#include "tests/support/netns.h"
#include "tests/support/ntp_server.h"

namespace {

using namespace std::chrono_literals;
using probes::kTicksPerSecond;
using test_support::Netns;

constexpr std::int64_t kMs = kTicksPerSecond / 1000;
constexpr std::int64_t kHour = 3600 * kTicksPerSecond;

std::int64_t systemTicks() {
  return std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, kTicksPerSecond>>>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A client namespace and a server namespace joined by a veth pair:
// client 10.79.0.1, server 10.79.0.2.
struct Pair {
  Netns client{"ntpc"};
  Netns server{"ntps"};
  ::testing::AssertionResult link() {
    if (!client.ok()) return ::testing::AssertionFailure() << client.error();
    if (!server.ok()) return ::testing::AssertionFailure() << server.error();
    return test_support::addVeth({&client, "ntp0", "10.79.0.1/24", ""}, {&server, "ntp1", "10.79.0.2/24", ""});
  }
};

// The real system with a fixed list of servers asked in the order given.
probes::TimeSystem systemAsking(std::vector<std::string> servers) {
  probes::TimeSystem system = probes::realTimeSystem();
  system.servers = [servers] { return servers; };
  system.order = [](std::vector<std::string>&) {};
  return system;
}

class TimeSourceNetnsTest : public ::testing::Test {
 protected:
  void SetUp() override { VX_SKIP_UNLESS_NETNS(); }
};

// faketime really shifts what chronyd serves (ntpdate sees it), and the
// time source follows the server within half the round trip.
TEST_F(TimeSourceNetnsTest, FollowsAShiftedServer) {
  Pair pair;
  ASSERT_TRUE(pair.link());
  test_support::ChronyServer chrony(pair.server, "10.79.0.2", 3h);
  ASSERT_TRUE(chrony.ok()) << chrony.error();
  const double reference = test_support::ntpdateOffset(pair.client, "10.79.0.2");
  ASSERT_NEAR(reference, 10800.0, 0.05) << "faketime does not shift chronyd's time; " << chrony.log();

  const auto result = pair.client.runInside([] {
    struct Seen {
      std::optional<probes::SntpSample> sample;
      bool synchronised = false;
      std::int64_t drift_ms = 0;  // corrected time minus (system clock + 3 h)
      std::string seconds, expected_seconds;
    } seen;
    seen.sample = probes::askSntpServer("10.79.0.2", systemTicks);
    probes::TimeSource source(systemAsking({"10.79.0.2"}));
    source.query();
    source.waitForQuery();
    seen.synchronised = source.synchronised();
    const std::int64_t before = systemTicks();
    const std::int64_t corrected = source.nowTicks();
    const std::int64_t after = systemTicks();
    seen.drift_ms = (corrected - (before + after) / 2 - 3 * kHour) / kMs;
    seen.seconds = source.now(probes::TimeUnit::kSeconds);
    seen.expected_seconds = std::to_string((systemTicks() + 3 * kHour) / kTicksPerSecond);
    return seen;
  });
  ASSERT_TRUE(result.has_value());
  ASSERT_TRUE(result->sample.has_value());
  const probes::SntpSample& s = *result->sample;
  EXPECT_GT(s.delay, 0);
  EXPECT_LE(std::llabs(s.offset - 3 * kHour), s.delay / 2 + 1)
      << "offset " << s.offset << " delay " << s.delay << " (100 ns units)";
  EXPECT_TRUE(result->synchronised);
  EXPECT_LE(std::llabs(result->drift_ms), 20);
  // The seconds may have turned between the two readings.
  const long long seconds = std::stoll(result->seconds);
  const long long expected = std::stoll(result->expected_seconds);
  EXPECT_TRUE(seconds == expected || seconds + 1 == expected) << seconds << " vs " << expected;
  EXPECT_GE(chrony.ntpPacketsReceived(), 2);
}

// No server answers: after the one-second wait for each the time source
// keeps answering the system clock.
TEST_F(TimeSourceNetnsTest, WithoutAServerNowIsTheSystemClock) {
  Pair pair;
  ASSERT_TRUE(pair.link());
  const auto drift_ms = pair.client.runInside([] {
    // One host that exists but serves nothing, one name that does not
    // resolve.
    probes::TimeSource source(systemAsking({"10.79.0.2", "no-such-server.invalid"}));
    source.query();
    source.waitForQuery();
    const std::int64_t now = source.nowTicks();
    return source.synchronised() ? INT64_MAX : (now - systemTicks()) / kMs;
  });
  ASSERT_TRUE(drift_ms.has_value());
  EXPECT_LE(std::llabs(*drift_ms), 20);
}

// --- scripted responders -------------------------------------------------

// A UDP socket bound to address:port inside the current namespace.
int boundSocket(const char* address, std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &at.sin_addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// What a responder sends back for one request: datagrams, each from one of
// its sockets (0: the server's own 123; 1: the same address, port 124;
// 2: another address, port 123).
struct Reply {
  int from = 0;
  std::vector<std::uint8_t> bytes;
};
using Script = std::function<std::vector<Reply>(std::uint64_t originate)>;

// An answer as a server `ahead` of the local clock gives it: leap 0,
// version 4, mode 4, stratum 2, unless told otherwise.
std::vector<std::uint8_t> serverAnswer(std::uint64_t originate, std::int64_t ahead, std::uint8_t first = 0x24,
                                       std::uint8_t stratum = 2, bool with_transmit = true) {
  std::vector<std::uint8_t> bytes(48, 0);
  bytes[0] = first;
  bytes[1] = stratum;
  const std::uint64_t now = probes::ntpFromUnix(systemTicks() + ahead);
  auto put = [&](std::size_t at, std::uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) bytes[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v);
  };
  put(24, originate);
  put(32, now);
  put(40, with_transmit ? now : 0);
  return bytes;
}

// Serves `script` on address:123 (with helpers on address:124 and
// other:123) until stopped; counts the requests it got.
class Responder {
 public:
  Responder(const char* address, const char* other, Script script) : script_(std::move(script)) {
    fds_ = {boundSocket(address, 123), boundSocket(address, 124), boundSocket(other, 123)};
    for (int fd : fds_) ok_ = ok_ && fd >= 0;
    if (ok_) thread_ = std::thread([this] { serve(); });
  }
  ~Responder() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : fds_) {
      if (fd >= 0) ::close(fd);
    }
  }
  [[nodiscard]] bool ok() const { return ok_; }
  [[nodiscard]] int requests() const { return requests_; }

 private:
  void serve() {
    // Bounded: the tests end well within this.
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!stop_ && std::chrono::steady_clock::now() < until) {
      pollfd p{fds_[0], POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      std::array<std::uint8_t, 128> request{};
      sockaddr_in client{};
      socklen_t size = sizeof(client);
      const ssize_t got =
          ::recvfrom(fds_[0], request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&client), &size);
      if (got != 48) continue;
      ++requests_;
      std::uint64_t transmit = 0;
      for (int i = 40; i < 48; ++i) transmit = (transmit << 8) | request[static_cast<std::size_t>(i)];
      for (const Reply& reply : script_(transmit)) {
        ::sendto(fds_[static_cast<std::size_t>(reply.from)], reply.bytes.data(), reply.bytes.size(), 0,
                 reinterpret_cast<sockaddr*>(&client), sizeof(client));
      }
    }
  }

  Script script_;
  std::array<int, 3> fds_{-1, -1, -1};
  bool ok_ = true;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// Every answer that breaks a rule is ignored, and the next server, one
// hour ahead, is the one the time source follows. The broken answers claim
// five hours, so taking any of them shows.
TEST_F(TimeSourceNetnsTest, BrokenAnswersAreIgnoredAndTheNextServerAnswers) {
  Netns ns("ntpr");
  ASSERT_TRUE(ns.ok()) << ns.error();
  struct Case {
    const char* what;
    Script script;
  };
  const Case cases[] = {
      {"wrong originate", [](std::uint64_t o) { return std::vector<Reply>{{0, serverAnswer(o + 1, 5 * kHour)}}; }},
      {"mode 3", [](std::uint64_t o) { return std::vector<Reply>{{0, serverAnswer(o, 5 * kHour, 0x23)}}; }},
      {"stratum 0", [](std::uint64_t o) { return std::vector<Reply>{{0, serverAnswer(o, 5 * kHour, 0x24, 0)}}; }},
      {"leap 3", [](std::uint64_t o) { return std::vector<Reply>{{0, serverAnswer(o, 5 * kHour, 0xE4)}}; }},
      {"no transmit time",
       [](std::uint64_t o) { return std::vector<Reply>{{0, serverAnswer(o, 5 * kHour, 0x24, 2, false)}}; }},
      {"47 bytes",
       [](std::uint64_t o) {
         auto bytes = serverAnswer(o, 5 * kHour);
         bytes.pop_back();
         return std::vector<Reply>{{0, bytes}};
       }},
      {"another address", [](std::uint64_t o) { return std::vector<Reply>{{2, serverAnswer(o, 5 * kHour)}}; }},
      {"another port", [](std::uint64_t o) { return std::vector<Reply>{{1, serverAnswer(o, 5 * kHour)}}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto result = ns.runInside([&] {
      struct Seen {
        bool ok = false;
        int broken_asked = 0, good_asked = 0;
        bool synchronised = false;
        std::int64_t ahead_ms = 0;
      } seen;
      Responder broken("127.0.0.2", "127.0.0.9", c.script);
      Responder good("127.0.0.3", "127.0.0.10",
                     [](std::uint64_t o) { return std::vector<Reply>{{0, serverAnswer(o, kHour)}}; });
      seen.ok = broken.ok() && good.ok();
      if (!seen.ok) return seen;
      probes::TimeSource source(systemAsking({"127.0.0.2", "127.0.0.3"}));
      source.query();
      source.waitForQuery();
      seen.synchronised = source.synchronised();
      seen.ahead_ms = (source.nowTicks() - systemTicks()) / kMs;
      seen.broken_asked = broken.requests();
      seen.good_asked = good.requests();
      return seen;
    });
    ASSERT_TRUE(result.has_value());
    ASSERT_TRUE(result->ok) << "responder sockets";
    EXPECT_EQ(result->broken_asked, 1);
    EXPECT_EQ(result->good_asked, 1);
    EXPECT_TRUE(result->synchronised);
    EXPECT_NEAR(static_cast<double>(result->ahead_ms), 3600e3, 20);
  }
}

// Datagrams that are not the answer do not end the wait: the real answer
// that follows them from the same server still counts.
TEST_F(TimeSourceNetnsTest, StrayDatagramsDoNotHideTheAnswerThatFollows) {
  Netns ns("ntps2");
  ASSERT_TRUE(ns.ok()) << ns.error();
  const auto sample = ns.runInside([] {
    Responder server("127.0.0.2", "127.0.0.9", [](std::uint64_t o) {
      auto short_one = serverAnswer(o, 5 * kHour);
      short_one.pop_back();
      return std::vector<Reply>{{2, serverAnswer(o, 5 * kHour)},
                                {1, serverAnswer(o, 5 * kHour)},
                                {0, short_one},
                                {0, serverAnswer(o ^ 0x1000, 5 * kHour)},
                                {0, serverAnswer(o, kHour)}};
    });
    return server.ok() ? probes::askSntpServer("127.0.0.2", systemTicks) : std::nullopt;
  });
  ASSERT_TRUE(sample.has_value());
  ASSERT_TRUE(sample->has_value());
  EXPECT_NEAR(static_cast<double>((*sample)->offset / kMs), 3600e3, 20);
}

}  // namespace
