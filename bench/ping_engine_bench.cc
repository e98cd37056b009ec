// Ping engine scenarios over a namespace chain, each against the reference
// tool in the same run:
//  1. echoes answered per second: a periodic session to 1000 targets of one
//     prefix (SendWait 10 ms, one echo in flight per target) against fping
//     at its fastest accepted interval (-i 0 -p 10) to the same targets;
//     CPU per answered echo and loss for both;
//  2. mean round trip over a 20 ms delay line: the engine against ping,
//     interleaved in rounds.
// Prints ratios; asserts nothing. Needs root (namespaces, NFQUEUE).
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "probes/ping_engine.h"
#include "tests/support/chain_topology.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Adds user and system time in seconds. RUSAGE_SELF covers every thread of this process, and
// RUSAGE_CHILDREN covers children already reaped. For example, utime 1 s 500000 us and stime 0 s
// 250000 us give 1.75.
double cpuSeconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

std::vector<std::string> targets(int count) {
  std::vector<std::string> hosts;
  for (int i = 0; i < count; ++i) hosts.push_back("10.62." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1));
  return hosts;
}

// Zero in every field means nothing was measured, for example when a session failed to start.
struct Figures {
  double answered_per_second = 0;
  double cpu_us_per_echo = 0;
  double loss = 0;
};

// The engine: one periodic session in the client namespace for `seconds`.
Figures engineThroughput(test_support::ChainTopology& chain, const std::vector<std::string>& hosts, int seconds) {
  Figures figures;
  chain.client().runInside([&] {
    std::mutex mu;
    Json::Value last;
    probes::PingParameters p;
    for (const std::string& host : hosts) p.targets.push_back({host, 0});
    p.SendWait = 10;
    p.MaxEchoCount = 1;
    p.PingTimeOut = 1000;
    p.CallBackTime = 200;
    // The callback runs on the engine's side, so the mutex guards last. Failed documents are
    // dropped, and only the newest good one is kept; its List counts are what the totals below are
    // built from.
    p.callback = [&](const Json::Value& d, std::uint32_t) {
      if (d["RetCode"].asInt() != 0) return;
      std::lock_guard lock(mu);
      last = d;
    };
    std::unique_ptr<probes::STRUCT_PINGDATA> handle;
    // Both baselines are taken before the start call, so session start-up counts toward CPU and
    // elapsed time.
    const double cpu0 = cpuSeconds(RUSAGE_SELF);
    const auto t0 = Clock::now();
    if (probes::startPeriodicSession(handle, p) != probes::kStartOk) {
      std::fprintf(stderr, "session did not start\n");
      return;
    }
    // The main thread only sleeps here, so nearly all CPU counted under RUSAGE_SELF comes from the
    // engine's threads.
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    Json::Value final_document;
    {
      std::lock_guard lock(mu);
      final_document = last;
    }
    // Elapsed ends at the snapshot and before the stop, but the CPU reading below is taken after
    // the stop and includes it.
    const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
    probes::PingSessionStop(handle, probes::kPeriodicTag, true);
    const double cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
    double sent = 0, received = 0;
    for (const Json::Value& t : final_document["List"]) {
      sent += t["SendTotalCount"].asDouble();
      received += t["RecvTotalCount"].asDouble();
    }
    // For example, 45000 received and 50000 sent over 5 s give 9000 per second and a loss of 0.1.
    // With 0.45 s of CPU that is 10 us per echo.
    figures.answered_per_second = received / elapsed;
    figures.cpu_us_per_echo = received > 0 ? cpu * 1e6 / received : 0;
    figures.loss = sent > 0 ? 1.0 - received / sent : 0;
  });
  return figures;
}

Figures fpingThroughput(test_support::ChainTopology& chain, const std::vector<std::string>& hosts, int count) {
  Figures figures;
  std::vector<std::string> argv{"fping", "-q", "-i", "0", "-p", "10", "-t", "1000", "-c", std::to_string(count)};
  argv.insert(argv.end(), hosts.begin(), hosts.end());
  // The CPU difference covers only children reaped between the two reads.
  const double cpu0 = cpuSeconds(RUSAGE_CHILDREN);
  const auto t0 = Clock::now();
  const test_support::CommandResult result = chain.client().exec(argv, 300s);
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpuSeconds(RUSAGE_CHILDREN) - cpu0;
  double sent = 0, received = 0;
  // Each target's summary line in the fping -q output carries its sent and received counts, and
  // these are summed over all targets. With 1000 targets at 30 each, sent reaches 30000.
  const std::regex line(R"(xmt/rcv/%loss = (\d+)/(\d+)/)");
  for (auto it = std::sregex_iterator(result.output.begin(), result.output.end(), line); it != std::sregex_iterator();
       ++it) {
    sent += std::stod((*it)[1]);
    received += std::stod((*it)[2]);
  }
  figures.answered_per_second = received / elapsed;
  figures.cpu_us_per_echo = received > 0 ? cpu * 1e6 / received : 0;
  figures.loss = sent > 0 ? 1.0 - received / sent : 0;
  return figures;
}

// Mean round trip of `count` echoes from the engine (SendWait 100 ms).
double engineMeanRtt(test_support::ChainTopology& chain, int count) {
  double mean = 0;
  chain.client().runInside([&] {
    std::mutex mu;
    std::vector<double> rtts;
    probes::PingParameters p;
    p.targets.push_back({"10.62.0.5", 0});
    p.SendWait = 100;
    p.MaxEchoCount = 1;
    p.callback = [&](const Json::Value& d, std::uint32_t) {
      // Only replies with both RetCode and Status zero add a round trip, so the mean ignores
      // timeouts and errors.
      if (d["RetCode"].asInt() != 0 || d["Status"].asUInt() != 0) return;
      std::lock_guard lock(mu);
      rtts.push_back(d["RoundTripTime"].asDouble());
    };
    std::unique_ptr<probes::STRUCT_PINGDATA> handle;
    // Per-reply documents carry each round trip; one echo at a time.
    p.SendCount = 1;
    if (probes::Ping3_Start(handle, p) != probes::kStartOk) return;
    // The 20 s deadline bounds the wait if replies stop. The count is polled every 5 ms under the
    // same mutex the callback uses.
    const auto end = Clock::now() + 20s;
    while (Clock::now() < end) {
      {
        std::lock_guard lock(mu);
        if (static_cast<int>(rtts.size()) >= count) break;
      }
      std::this_thread::sleep_for(5ms);
    }
    probes::PingSessionStop(handle, probes::kPerReplyTag, true);
    double sum = 0;
    for (int i = 0; i < count && i < static_cast<int>(rtts.size()); ++i) sum += rtts[i];
    // The mean covers the first count samples, or every sample if fewer arrived. For example, with
    // count 10 and 7 replies the sum is divided by 7; with none the result is 0.
    mean = rtts.empty() ? 0 : sum / std::min<double>(count, static_cast<double>(rtts.size()));
  });
  return mean;
}

double pingMeanRtt(test_support::ChainTopology& chain, int count) {
  // At -i 0.1 ping sends at the same 100 ms spacing as the engine's SendWait.
  const auto result = chain.client().exec({"ping", "-q", "-i", "0.1", "-c", std::to_string(count), "10.62.0.5"}, 60s);
  std::smatch match;
  // The capture is the second field of ping's "min/avg/max/mdev = ..." summary, the average. It is
  // 0 when no summary was printed.
  if (std::regex_search(result.output, match, std::regex(R"(= [\d.]+/([\d.]+)/)"))) return std::stod(match[1]);
  return 0;
}

}  // namespace

int main() {
  // A non-empty reason means namespaces cannot be used, so the run is skipped and still reports
  // success.
  const std::string why = test_support::netnsUnavailableReason();
  if (!why.empty()) {
    std::printf("skipped: %s\n", why.c_str());
    return 0;
  }
  {
    test_support::ChainOptions options;
    options.target_prefixes = {"10.62.0.0/22"};
    test_support::ChainTopology chain(options);
    if (!chain.ok()) {
      std::fprintf(stderr, "%s\n", chain.error().c_str());
      return 1;
    }
    const std::vector<std::string> hosts = targets(1000);
    // fping runs first on the same chain and targets, then the engine for 5 s.
    const Figures fping = fpingThroughput(chain, hosts, 30);
    const Figures engine = engineThroughput(chain, hosts, 5);
    std::printf("echoes answered/s: engine %.0f, fping %.0f, ratio %.2f\n", engine.answered_per_second,
                fping.answered_per_second, fping.answered_per_second > 0 ? engine.answered_per_second / fping.answered_per_second : 0);
    std::printf("CPU per answered echo: engine %.1f us, fping %.1f us\n", engine.cpu_us_per_echo, fping.cpu_us_per_echo);
    std::printf("loss: engine %.3f, fping %.3f\n", engine.loss, fping.loss);
  }
  {
    test_support::ChainOptions options;
    options.routers = {test_support::ChainRouter{20, {}, false}};
    test_support::ChainTopology chain(options);
    if (!chain.ok()) {
      std::fprintf(stderr, "%s\n", chain.error().c_str());
      return 1;
    }
    double engine_sum = 0, ping_sum = 0;
    const int rounds = 3;
    // Rounds alternate engine and ping, so drift on the machine touches both. Both sums are
    // divided by the same rounds, so their ratio equals the ratio of the means.
    for (int round = 0; round < rounds; ++round) {
      engine_sum += engineMeanRtt(chain, 10);
      ping_sum += pingMeanRtt(chain, 10);
    }
    std::printf("mean RTT over a 20 ms delay line: engine %.2f ms, ping %.2f ms, ratio %.3f\n", engine_sum / rounds,
                ping_sum / rounds, ping_sum > 0 ? engine_sum / ping_sum : 0);
  }
  return 0;
}
