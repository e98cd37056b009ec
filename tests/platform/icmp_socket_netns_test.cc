// The ICMP socket against a real chain of namespaces, raw and datagram
// kinds alike: replies through a delay line, time exceeded from a router,
// deadlines, synchronous unreachables, and another program's echoes to the
// same target that must not complete ours.
#include "platform/icmp_socket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <vector>

#include "tests/support/chain_topology.h"

namespace {

using namespace std::chrono_literals;
using test_support::ChainOptions;
using test_support::ChainRouter;
using test_support::ChainTopology;

std::uint32_t ipv4(const std::string& text) {
  in_addr address{};
  ::inet_pton(AF_INET, text.c_str(), &address);
  return address.s_addr;
}

struct Outcome {
  std::uint32_t status = 0;
  std::uint32_t round_trip_ms = 0;
  std::uint32_t address = 0;
};

class IcmpSocketNetnsTest : public ::testing::TestWithParam<platform::IcmpSocketKind> {
 protected:
  void SetUp() override {
    VX_SKIP_UNLESS_NETNS();
    ChainOptions options;
    options.routers = {ChainRouter{20, {"10.62.0.9"}, false}};
    chain_ = std::make_unique<ChainTopology>(options);
    ASSERT_TRUE(chain_->ok()) << chain_->error();
    ASSERT_TRUE(chain_->client().setSysctl("net.ipv4.ping_group_range", "0 2147483647"));
  }

  std::unique_ptr<ChainTopology> chain_;
};

TEST_P(IcmpSocketNetnsTest, CompletesEachEchoOnceWithItsStatus) {
  const std::vector<std::uint8_t> payload(32, 0x45);
  struct Echo {
    std::string destination;
    std::uint8_t ttl;
    std::uint32_t timeout_ms;
  };
  const std::vector<Echo> echoes = {
      {"10.62.0.5", 128, 1000},  // answered behind the delay line
      {"10.62.0.6", 1, 1000},    // expires at the router
      {"10.62.0.9", 128, 150},   // dropped by the router: the deadline
      {"10.63.0.1", 128, 1000},  // no route at the client: refused at once
  };
  const auto outcomes = chain_->client().runInside([&] {
    std::map<std::size_t, std::vector<Outcome>> seen;
    int error = 0;
    auto socket = platform::openIcmpSocket(&error, GetParam());
    if (!socket) {
      ADD_FAILURE() << "no socket: errno " << error;
      return seen;
    }
    EXPECT_EQ(socket->raw(), GetParam() == platform::IcmpSocketKind::kRawOnly);
    socket->setCompletionRoutine([&](const platform::IcmpSocket::Completion& c) {
      seen[reinterpret_cast<std::uintptr_t>(c.context)].push_back({c.status, c.round_trip_ms, c.address});
    });
    // Another program pings the answering target meanwhile.
    for (std::size_t i = 0; i < echoes.size(); ++i) {
      platform::IcmpSocket::Echo echo;
      echo.destination = ipv4(echoes[i].destination);
      echo.payload = payload;
      echo.ttl = echoes[i].ttl;
      echo.timeout_ms = echoes[i].timeout_ms;
      echo.context = reinterpret_cast<void*>(i);
      EXPECT_EQ(socket->send(echo, nullptr), platform::IcmpSocket::SendResult::kPending) << i;
    }
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (socket->inFlight() > 0 && std::chrono::steady_clock::now() < end) socket->alertableWait(50ms);
    // Nothing more completes later.
    socket->alertableWait(200ms);
    return seen;
  });
  ASSERT_TRUE(outcomes);
  const auto& seen = *outcomes;
  ASSERT_EQ(seen.size(), echoes.size());
  for (const auto& [index, list] : seen) EXPECT_EQ(list.size(), 1U) << "echo " << index;
  EXPECT_EQ(seen.at(0)[0].status, platform::kIpSuccess);
  EXPECT_GE(seen.at(0)[0].round_trip_ms, 20U);
  EXPECT_LT(seen.at(0)[0].round_trip_ms, 500U);
  EXPECT_EQ(seen.at(0)[0].address, ipv4("10.62.0.5"));
  EXPECT_EQ(seen.at(1)[0].status, platform::kIpTtlExpiredTransit);
  EXPECT_EQ(seen.at(1)[0].address, ipv4(ChainTopology::routerAddress(1)));
  EXPECT_EQ(seen.at(2)[0].status, platform::kIpReqTimedOut) << "from " << seen.at(2)[0].address << " after " << seen.at(2)[0].round_trip_ms;
  EXPECT_EQ(seen.at(3)[0].status, platform::kIpDestNetUnreachable);
}

// `ping` to the same target at the same time: its replies complete none of
// ours, so our socket sees exactly one completion per echo.
TEST_P(IcmpSocketNetnsTest, AnotherProgramsEchoesDoNotCount) {
  const pid_t ping = chain_->client().start({"ping", "-i", "0.01", "-c", "150", "-q", "10.62.0.5"});
  ASSERT_GT(ping, 0);
  const std::vector<std::uint8_t> payload(16, 0x45);
  const auto counts = chain_->client().runInside([&] {
    std::pair<int, int> sent_completed{0, 0};
    auto socket = platform::openIcmpSocket(nullptr, GetParam());
    if (!socket) return sent_completed;
    socket->setCompletionRoutine([&](const platform::IcmpSocket::Completion& c) {
      EXPECT_EQ(c.status, platform::kIpSuccess);
      sent_completed.second += 1;
    });
    const auto end = std::chrono::steady_clock::now() + 1s;
    while (std::chrono::steady_clock::now() < end) {
      platform::IcmpSocket::Echo echo;
      echo.destination = ipv4("10.62.0.5");
      echo.payload = payload;
      echo.timeout_ms = 1000;
      if (socket->send(echo, nullptr) == platform::IcmpSocket::SendResult::kPending) sent_completed.first += 1;
      socket->alertableWait(10ms);
    }
    const auto drain_end = std::chrono::steady_clock::now() + 2s;
    while (socket->inFlight() > 0 && std::chrono::steady_clock::now() < drain_end) socket->alertableWait(50ms);
    return sent_completed;
  });
  chain_->client().stop(ping);
  ASSERT_TRUE(counts);
  EXPECT_GT(counts->first, 20);
  EXPECT_EQ(counts->second, counts->first);
}

// Run only as the child of WithoutCapNetRawTheDatagramKindServes: opens a
// socket of any kind and pings the target once. Exit code 0 when a
// datagram socket answered, 3 when no socket opened.
TEST(IcmpSocketChild, PingOnceWithAnyKind) {
  if (std::getenv("VX_ICMP_CHILD") == nullptr) GTEST_SKIP() << "runs as a child only";
  int error = 0;
  auto socket = platform::openIcmpSocket(&error);
  if (!socket) std::exit(error == EACCES || error == EPERM ? 3 : 4);
  ASSERT_FALSE(socket->raw());
  std::uint32_t status = 1;
  socket->setCompletionRoutine([&](const platform::IcmpSocket::Completion& c) { status = c.status; });
  const std::vector<std::uint8_t> payload(32, 0x45);
  platform::IcmpSocket::Echo echo;
  echo.destination = ipv4("10.62.0.5");
  echo.payload = payload;
  ASSERT_EQ(socket->send(echo, nullptr), platform::IcmpSocket::SendResult::kPending);
  for (int i = 0; i < 20 && socket->inFlight() > 0; ++i) socket->alertableWait(100ms);
  std::exit(status == platform::kIpSuccess ? 0 : 5);
}

// Without CAP_NET_RAW a process falls back to the datagram kind where
// ping_group_range admits it, and opens nothing where it does not.
TEST(IcmpSocketPrivilegeTest, WithoutCapNetRawTheDatagramKindServes) {
  VX_SKIP_UNLESS_NETNS();
  ChainTopology chain(ChainOptions{});
  ASSERT_TRUE(chain.ok()) << chain.error();
  const std::string child = test_support::currentExecutable() + " --gtest_filter=IcmpSocketChild.PingOnceWithAnyKind";
  struct Case {
    const char* range;
    int exit_code;
  };
  for (const Case& c : {Case{"0 2147483647", 0}, Case{"1 0", 3}}) {
    ASSERT_TRUE(chain.client().setSysctl("net.ipv4.ping_group_range", c.range));
    const auto result = chain.client().exec(
        {"env", "VX_ICMP_CHILD=1", "capsh", "--drop=cap_net_raw", "--", "-c", child}, 30s);
    EXPECT_EQ(result.exitCode, c.exit_code) << c.range << "\n" << result.output;
  }
}

TEST(IcmpSocketLimitsTest, OversizedPayloadIsRefusedWithoutSending) {
  auto socket = platform::openIcmpSocket(nullptr);
  if (!socket) GTEST_SKIP() << "no ICMP socket here";
  std::vector<std::uint8_t> payload(platform::kMaxEchoPayload + 1, 0);
  platform::IcmpSocket::Echo echo;
  echo.destination = htonl(INADDR_LOOPBACK);
  echo.payload = payload;
  int error = 0;
  EXPECT_EQ(socket->send(echo, &error), platform::IcmpSocket::SendResult::kRefused);
  EXPECT_EQ(error, EMSGSIZE);
  EXPECT_EQ(socket->inFlight(), 0U);
}

INSTANTIATE_TEST_SUITE_P(Kinds, IcmpSocketNetnsTest,
                         ::testing::Values(platform::IcmpSocketKind::kRawOnly,
                                           platform::IcmpSocketKind::kDatagramOnly),
                         [](const auto& kind) {
                           return kind.param == platform::IcmpSocketKind::kRawOnly ? "Raw" : "Datagram";
                         });

}  // namespace
