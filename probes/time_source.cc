/*
 * Wires TimeSource to the real clocks, the configured servers and askSntpServer, and runs its
 * query thread, re-sync loop and reads. A query thread fills the guarded pair synced_/synced_at_
 * and sets the done event. The loop thread calls resyncRound every tick, which may start another
 * query. nowTicks waits on the event and extrapolates from the pair with the steady clock. The
 * process-wide instance is built on first use and reached through the TimeSource* wrappers.
 */
#include "probes/time_source.h"

#include <algorithm>
#include <cstdlib>
#include <random>
#include <system_error>

namespace probes {

namespace {

using Ticks = std::chrono::duration<std::int64_t, std::ratio<1, kTicksPerSecond>>;

constexpr const char* kDefaultNtpServers[] = {"0.pool.ntp.org", "1.pool.ntp.org", "2.pool.ntp.org",
                                               "3.pool.ntp.org"};

std::int64_t systemUnixTicks() {
  return std::chrono::duration_cast<Ticks>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::vector<std::string> configuredNtpServers() {
  std::vector<std::string> servers;
  if (const char* setting = std::getenv("VELOXA_NTP_SERVERS")) {
    const std::string text = setting;
    std::size_t start = 0;
    // Looping while start <= size also reads the piece after the last comma: " a, ,b," yields "a"
    // and "b", blank pieces are dropped, and an empty or blank setting falls back to the defaults.
    while (start <= text.size()) {
      std::size_t end = text.find(',', start);
      if (end == std::string::npos) end = text.size();
      std::string name = text.substr(start, end - start);
      name.erase(0, name.find_first_not_of(" \t"));
      // For an all-blank piece the first erase clears it, and npos + 1 wraps to 0, so this erase
      // removes nothing.
      name.erase(name.find_last_not_of(" \t") + 1);
      if (!name.empty()) servers.push_back(name);
      start = end + 1;
    }
  }
  if (servers.empty()) servers.assign(std::begin(kDefaultNtpServers), std::end(kDefaultNtpServers));
  return servers;
}

TimeSystem realTimeSystem() {
  TimeSystem system;
  system.unixNow = systemUnixTicks;
  system.steadyNow = [] { return std::chrono::steady_clock::now(); };
  system.servers = configuredNtpServers;
  system.order = [](std::vector<std::string>& servers) {
    // Each call builds and seeds its own generator from both clocks.
    std::mt19937_64 random(static_cast<std::uint64_t>(systemUnixTicks()) ^
                           static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::shuffle(servers.begin(), servers.end(), random);
  };
  system.ask = [](const std::string& host) { return askSntpServer(host, systemUnixTicks); };
  return system;
}

TimeSource::TimeSource(TimeSystem system, std::chrono::milliseconds now_wait)
    : system_(std::move(system)), now_wait_(now_wait) {}

TimeSource::~TimeSource() {
  // The loop is stopped first so it cannot start another query after the join.
  resyncStop();
  waitForQuery();
}

void TimeSource::start() {
  query();
  resyncStart(kResyncIntervalSeconds);
}

void TimeSource::query() {
  std::lock_guard lock(query_mutex_);
  // Set before the thread starts, so a reader arriving now waits on done_ instead of answering the
  // system clock at once.
  queried_.store(true);
  // Joining under query_mutex_ makes concurrent callers take turns; the loop thread blocks here
  // while an earlier query still runs.
  if (query_thread_.joinable()) query_thread_.join();
  try {
    query_thread_ = std::thread(&TimeSource::runQuery, this);
  } catch (const std::system_error&) {
    // No query runs: readers must not wait for one.
    done_.set();
  }
}

void TimeSource::runQuery() {
  std::vector<std::string> servers = system_.servers();
  system_.order(servers);
  for (const std::string& host : servers) {
    const std::optional<SntpSample> sample = system_.ask(host);
    if (!sample) continue;
    std::lock_guard lock(mutex_);
    synced_ = system_.unixNow() + sample->offset;
    synced_at_ = system_.steadyNow();
    break;
  }
  done_.set();
}

void TimeSource::waitForQuery() {
  std::lock_guard lock(query_mutex_);
  if (query_thread_.joinable()) query_thread_.join();
}

void TimeSource::resyncStart(int interval_seconds) {
  std::lock_guard lock(loop_mutex_);
  if (running_.load()) {
    interval_.store(interval_seconds);
    return;
  }
  if (loop_thread_.joinable()) loop_thread_.join();
  interval_.store(interval_seconds);
  // Cleared because an earlier resyncStop may have left it set, which would end the new loop at
  // its first wait.
  stop_requested_ = false;
  running_.store(true);
  try {
    loop_thread_ = std::thread(&TimeSource::loop, this);
  } catch (const std::system_error&) {
    running_.store(false);
  }
}

void TimeSource::resyncStop() {
  std::thread ending;
  {
    std::lock_guard lock(loop_mutex_);
    stop_requested_ = true;
    ending = std::move(loop_thread_);
  }
  // The thread was taken out under the lock but is joined after releasing it, because the loop
  // must take loop_mutex_ again to see the stop request and return.
  loop_wake_.notify_all();
  if (ending.joinable()) ending.join();
}

void TimeSource::loop() {
  auto mark = system_.steadyNow();
  std::unique_lock lock(loop_mutex_);
  while (!loop_wake_.wait_for(lock, kResyncTick, [this] { return stop_requested_; })) {
    // Unlocked during the round, so resyncStop and resyncStart are not held up while query() joins
    // a running query.
    lock.unlock();
    resyncRound(mark);
    lock.lock();
  }
  running_.store(false);
}

void TimeSource::resyncRound(std::chrono::steady_clock::time_point& mark) {
  // Whole seconds, truncated: with no stored time and mark at 0, a look at 4.05 s retries and one
  // at 3.95 s does not.
  const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(system_.steadyNow() - mark).count();
  if ((!synchronised() && elapsed >= kRetrySeconds) || elapsed > interval_.load()) {
    query();
    mark = system_.steadyNow();
  }
}

bool TimeSource::synchronised() const {
  std::lock_guard lock(mutex_);
  return synced_ != 0;
}

std::int64_t TimeSource::nowTicks() {
  // A process that never asked (the source not started) has nothing to
  // wait for.
  if (queried_.load()) {
    // done_ is never reset, so once the first query has ended these waits return at once.
    if (now_wait_.count() < 0) {
      done_.wait();
    } else {
      done_.wait(now_wait_);
    }
  }
  {
    std::lock_guard lock(mutex_);
    // duration_cast truncates the elapsed steady time to whole 100-ns units.
    if (synced_ != 0) return synced_ + std::chrono::duration_cast<Ticks>(system_.steadyNow() - synced_at_).count();
  }
  return system_.unixNow();
}

std::string TimeSource::now(TimeUnit unit) {
  const std::int64_t ticks = nowTicks();
  const std::int64_t per_unit = unit == TimeUnit::kSeconds ? kTicksPerSecond : kTicksPerSecond / 1000;
  // floorDiv rounds pre-1970 times down too; 15,000,000 ticks give "1" in seconds and "1500" in
  // milliseconds.
  return std::to_string(floorDiv(ticks, per_unit));
}

TimeSource& timeSource() {
  // Never destroyed: a query may be waiting on a slow resolver when the
  // process ends, and joining it then would hold up the exit.
  static TimeSource* const source = new TimeSource(realTimeSystem());
  return *source;
}

void TimeSourceStart() { timeSource().start(); }
void TimeSourceQuery() { timeSource().query(); }
void TimeSourceResyncStart(int interval_seconds) { timeSource().resyncStart(interval_seconds); }
std::string TimeSourceNow(TimeUnit unit) { return timeSource().now(unit); }

}  // namespace probes
