// The time source's rules on a scripted clock and scripted servers: when a
// query is repeated or refreshed, what a failed refresh keeps, what now()
// answers and how long it waits.
#include "probes/time_source.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace probes {
namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kSecond = kTicksPerSecond;
constexpr std::int64_t kHour = 3600 * kSecond;
// The local system clock at the start: 2026-06-01 00:00:00 UTC.
constexpr std::int64_t kLocalStart = 1'780'272'000 * kSecond;

// A scripted world: a steady clock the test moves, a system clock that
// moves with it (plus jumps the test makes), two servers whose answers the
// test sets, and a count of the exchanges.
struct World {
  std::atomic<std::int64_t> steady_ticks{0};
  std::atomic<std::int64_t> system_jump{0};
  std::mutex mutex;
  std::optional<SntpSample> answer;  // what every server answers
  std::vector<std::string> asked;
  std::promise<void> release;        // blocks the exchanges while `hold` is set
  std::shared_future<void> held = release.get_future().share();
  std::atomic<bool> hold{false};
  std::atomic<int> steady_reads{0};

  void advance(std::chrono::milliseconds by) {
    steady_ticks += std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, kSecond>>>(by).count();
  }
  void answerWith(std::optional<std::int64_t> offset) {
    std::lock_guard lock(mutex);
    answer = offset ? std::optional<SntpSample>(SntpSample{*offset, 0}) : std::nullopt;
  }
  std::size_t exchanges() {
    std::lock_guard lock(mutex);
    return asked.size();
  }

  TimeSystem system() {
    TimeSystem s;
    s.steadyNow = [this] {
      ++steady_reads;
      return std::chrono::steady_clock::time_point(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<std::int64_t, std::ratio<1, kSecond>>(steady_ticks.load())));
    };
    s.unixNow = [this] { return kLocalStart + steady_ticks.load() + system_jump.load(); };
    s.servers = [] { return std::vector<std::string>{"a.test", "b.test"}; };
    s.order = [](std::vector<std::string>&) {};
    s.ask = [this](const std::string& host) {
      if (hold) held.wait();
      std::lock_guard lock(mutex);
      asked.push_back(host);
      return answer;
    };
    return s;
  }
};

TEST(TimeSourceTest, UnansweredQueryIsRepeatedEveryFourSeconds) {
  World world;
  TimeSource source(world.system());
  source.query();
  source.waitForQuery();
  EXPECT_EQ(world.asked, (std::vector<std::string>{"a.test", "b.test"})) << "every server is tried in order";

  auto mark = world.system().steadyNow();
  world.advance(3999ms);
  source.resyncRound(mark);
  source.waitForQuery();
  EXPECT_EQ(world.exchanges(), 2u) << "not before 4 whole seconds";
  world.advance(1ms);
  source.resyncRound(mark);
  source.waitForQuery();
  EXPECT_EQ(world.exchanges(), 4u);

  // The mark moved to the restart: the next one is 4 s later again, and it
  // may be the one that gets through.
  world.answerWith(kHour);
  world.advance(3s);
  source.resyncRound(mark);
  source.waitForQuery();
  EXPECT_FALSE(source.synchronised());
  world.advance(1s);
  source.resyncRound(mark);
  source.waitForQuery();
  EXPECT_TRUE(source.synchronised());
  EXPECT_EQ(world.exchanges(), 5u) << "the first server answered; the second is not asked";
}

TEST(TimeSourceTest, AnsweredQueryIsRefreshedPast1800SecondsAndAFailedRefreshKeepsTheTime) {
  World world;
  TimeSource source(world.system());
  world.answerWith(3 * kHour);
  source.query();
  source.waitForQuery();
  ASSERT_TRUE(source.synchronised());
  EXPECT_EQ(source.nowTicks(), kLocalStart + 3 * kHour);

  auto mark = world.system().steadyNow();
  world.advance(1800s + 999ms);
  source.resyncRound(mark);
  source.waitForQuery();
  EXPECT_EQ(world.exchanges(), 1u) << "1800 whole seconds is not more than the interval";

  world.answerWith(std::nullopt);
  world.advance(1ms);
  source.resyncRound(mark);
  source.waitForQuery();
  EXPECT_EQ(world.exchanges(), 3u) << "the refresh asks every server";
  EXPECT_TRUE(source.synchronised());
  EXPECT_EQ(source.nowTicks(), kLocalStart + 3 * kHour + 1801 * kSecond) << "the time stored before is kept";

  // A failed refresh is not retried every 4 seconds: the time is there.
  world.advance(5s);
  source.resyncRound(mark);
  source.waitForQuery();
  EXPECT_EQ(world.exchanges(), 3u);
}

TEST(TimeSourceTest, NowCountsOnTheSteadyClockOnceAServerAnswered) {
  World world;
  TimeSource source(world.system());
  world.answerWith(-2 * kHour);
  source.query();
  source.waitForQuery();
  // The local clock is set back an hour after the answer: the corrected
  // time does not follow it.
  world.system_jump = -kHour;
  world.advance(1500ms);
  const std::int64_t expected = kLocalStart - 2 * kHour + 1500 * kSecond / 1000;
  EXPECT_EQ(source.nowTicks(), expected);
  EXPECT_EQ(source.now(TimeUnit::kSeconds), std::to_string(expected / kSecond));
  EXPECT_EQ(source.now(TimeUnit::kMilliseconds), std::to_string(expected / (kSecond / 1000)));
}

TEST(TimeSourceTest, WithoutAnAnswerNowIsTheSystemClock) {
  World world;
  TimeSource source(world.system());
  source.query();
  source.waitForQuery();
  world.system_jump = 42 * kSecond;
  EXPECT_EQ(source.nowTicks(), kLocalStart + 42 * kSecond);
}

// A reader before the first query has ended waits for it, at most the
// limit; once a query has ended, later queries never hold readers up.
TEST(TimeSourceTest, NowWaitsOnlyForTheFirstQuery) {
  World world;
  world.hold = true;
  world.answerWith(kHour);
  TimeSource limited(world.system(), 300ms);
  limited.query();
  EXPECT_EQ(limited.nowTicks(), kLocalStart) << "the limit ran out: the system clock";

  TimeSource unlimited(world.system(), -1ms);
  unlimited.query();
  auto early = std::async(std::launch::async, [&] { return unlimited.nowTicks(); });
  EXPECT_EQ(early.wait_for(300ms), std::future_status::timeout) << "without a limit the reader waits";
  world.hold = false;
  world.release.set_value();
  EXPECT_EQ(early.get(), kLocalStart + kHour);
  limited.waitForQuery();
  unlimited.waitForQuery();

  world.hold = true;
  world.release = std::promise<void>();
  world.held = world.release.get_future().share();
  unlimited.query();  // blocks in its exchange until released
  auto later = std::async(std::launch::async, [&] { return unlimited.nowTicks(); });
  EXPECT_EQ(later.wait_for(10s), std::future_status::ready) << "a second query must not hold readers up";
  world.hold = false;
  world.release.set_value();
  limited.waitForQuery();
  unlimited.waitForQuery();
}

// The loop thread itself: started by start(), it restarts an unanswered
// query once the clock has moved 4 s, and a second resyncStart only sets
// the interval.
TEST(TimeSourceTest, StartRunsTheQueryAndTheLoop) {
  World world;
  TimeSource source(world.system());
  source.start();
  source.waitForQuery();
  EXPECT_EQ(world.exchanges(), 2u);
  EXPECT_TRUE(source.resyncRunning());
  source.resyncStart(60);
  // The loop has taken its mark and looked at the clock once.
  for (int i = 0; i < 100 && world.steady_reads < 2; ++i) std::this_thread::sleep_for(50ms);
  world.advance(4s);
  for (int i = 0; i < 100 && world.exchanges() < 4; ++i) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(world.exchanges(), 4u);
  source.resyncStop();
  EXPECT_FALSE(source.resyncRunning());
}

TEST(TimeSourceTest, ServersComeFromTheSetting) {
  struct Case {
    const char* setting;  // nullptr: unset
    std::vector<std::string> servers;
  };
  const std::vector<std::string> defaults = {"0.pool.ntp.org", "1.pool.ntp.org", "2.pool.ntp.org", "3.pool.ntp.org"};
  const Case cases[] = {
      {nullptr, defaults},
      {"", defaults},
      {" , ,", defaults},
      {"10.0.0.1", {"10.0.0.1"}},
      {" ntp.a.test, 10.0.0.2 ,,ntp.b.test ", {"ntp.a.test", "10.0.0.2", "ntp.b.test"}},
  };
  for (const Case& c : cases) {
    if (c.setting != nullptr) {
      setenv("VELOXA_NTP_SERVERS", c.setting, 1);
    } else {
      unsetenv("VELOXA_NTP_SERVERS");
    }
    EXPECT_EQ(configuredNtpServers(), c.servers) << (c.setting != nullptr ? c.setting : "(unset)");
  }
  unsetenv("VELOXA_NTP_SERVERS");
}

}  // namespace
}  // namespace probes
