// The time source: Unix time corrected by an NTP server, so that report
// times do not depend on a wrong local clock.
//
// A query (on its own thread) tries the candidate servers in a random order
// until one answers over SNTP; the first answer stores the corrected time
// and the steady-clock reading of that moment. Every query, answered or
// not, then sets the "done" event, which is never reset: only readers that
// come before the first query has ended wait for it. The re-sync loop (its
// own thread) restarts the query every 4 seconds while no server has
// answered, and refreshes an answered one once more than `interval` whole
// seconds have passed since it last started one. A refresh that fails keeps
// the time stored before.
//
// now() answers the stored time plus the steady-clock time elapsed since it
// was stored, or the system clock while no server has answered.
//
// The candidate servers are a setting: environment VELOXA_NTP_SERVERS,
// comma-separated names or IPv4 literals; by default four public pool names.
//
// Threads: every operation may be called from any thread. The object joins
// its threads when destroyed; the process-wide one (timeSource()) is never
// destroyed, so its threads simply end with the process.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <condition_variable>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/events.h"
#include "probes/sntp.h"

namespace probes {

enum class TimeUnit { kSeconds, kMilliseconds };

// Where a time source gets its clocks, servers and answers. The real one
// (realTimeSystem()) reads the system's clocks and asks over SNTP; unit
// tests give scripted ones.
struct TimeSystem {
  std::function<std::int64_t()> unixNow;                            // system clock, Unix time in 100-ns units
  std::function<std::chrono::steady_clock::time_point()> steadyNow;  // monotonic clock
  std::function<std::vector<std::string>()> servers;                // the candidates
  std::function<void(std::vector<std::string>&)> order;              // puts the candidates in asking order
  std::function<std::optional<SntpSample>(const std::string& host)> ask;  // one exchange with one server
};

// The system's clocks, the servers of the setting in a random order
// (generator seeded from the clock), askSntpServer.
[[nodiscard]] TimeSystem realTimeSystem();

// The candidate servers from VELOXA_NTP_SERVERS, or the default four.
[[nodiscard]] std::vector<std::string> configuredNtpServers();

// Seconds between refreshes of an answered query in the main program.
inline constexpr int kResyncIntervalSeconds = 1800;
// Seconds between retries while no server has answered.
inline constexpr int kRetrySeconds = 4;
// How often the re-sync loop looks at the clock.
inline constexpr std::chrono::milliseconds kResyncTick{100};

class TimeSource {
 public:
  // `now_wait`: how long now() waits for the first query to end; negative
  // waits without limit.
  explicit TimeSource(TimeSystem system, std::chrono::milliseconds now_wait = std::chrono::milliseconds(1000));
  // Stops the re-sync loop and joins the query and loop threads.
  ~TimeSource();
  TimeSource(const TimeSource&) = delete;
  TimeSource& operator=(const TimeSource&) = delete;

  // The main program's start: a query and the re-sync loop with
  // kResyncIntervalSeconds.
  void start();
  // Joins a previous query thread (waiting for it while it runs), then
  // starts a new one.
  void query();
  // When the loop runs, only sets its interval; otherwise joins a loop
  // thread that has ended, sets the interval and starts the loop.
  void resyncStart(int interval_seconds);
  // Ends the loop and joins it (waiting for a query it restarted to begin,
  // not to end).
  void resyncStop();
  [[nodiscard]] bool resyncRunning() const { return running_.load(); }

  // One look of the re-sync loop at the clock: restarts the query and moves
  // `mark` to now when no time is stored and at least 4 whole seconds have
  // passed since `mark`, or more than the interval have. The loop calls it
  // every kResyncTick.
  void resyncRound(std::chrono::steady_clock::time_point& mark);

  // The current time in Unix 100-ns units: corrected when a server answered,
  // else the system clock. Waits for the done event first (see now_wait).
  [[nodiscard]] std::int64_t nowTicks();
  // nowTicks() as decimal text of whole seconds or milliseconds.
  [[nodiscard]] std::string now(TimeUnit unit);

  // Whether a server has answered (a corrected time is stored).
  [[nodiscard]] bool synchronised() const;
  // Waits for the current query thread to end; for tests.
  void waitForQuery();

 private:
  void runQuery();
  void loop();

  TimeSystem system_;
  const std::chrono::milliseconds now_wait_;

  platform::Event done_{platform::Event::Reset::kManual};
  // Whether a query was ever started: without one there is nothing to wait
  // for, and now() answers the system clock at once.
  std::atomic<bool> queried_{false};
  mutable std::mutex mutex_;  // guards the stored pair
  std::int64_t synced_ = 0;   // corrected Unix time in 100-ns units; 0 while none
  std::chrono::steady_clock::time_point synced_at_{};

  std::mutex query_mutex_;  // guards query_thread_
  std::thread query_thread_;

  std::mutex loop_mutex_;  // guards loop_thread_ and the stop request
  std::condition_variable loop_wake_;
  bool stop_requested_ = false;
  std::atomic<bool> running_{false};
  std::atomic<int> interval_{kResyncIntervalSeconds};
  std::thread loop_thread_;
};

// The process-wide time source of the main program (now() waits at most
// 1000 ms), built on realTimeSystem() at first use.
TimeSource& timeSource();

// The operations of the process-wide time source.
void TimeSourceStart();
void TimeSourceQuery();
void TimeSourceResyncStart(int interval_seconds);
[[nodiscard]] std::string TimeSourceNow(TimeUnit unit);

}  // namespace probes
