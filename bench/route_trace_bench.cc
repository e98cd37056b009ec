// Route trace of an 8-router chain (network namespaces, root) against
// `traceroute -I -N 10 -q 1` on the same chain, in the same run: wall time
// per trace, median of the rounds. Goal: TraceRoute at most 1.2x.
//
//   route_trace_bench [rounds=9]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "probes/route_trace.h"
#include "tests/support/chain_topology.h"

namespace {

using Clock = std::chrono::steady_clock;

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

}  // namespace

// Both sides run as a program started inside the client namespace, so both
// pay the same start-up: this benchmark itself with "--trace TARGET".
int traceOnce(const std::string& target) {
  probes::TraceParameters parameters;
  parameters.host = target;
  std::vector<probes::TraceHop> hops;
  const int code = probes::TraceRoute(parameters, hops);
  for (const probes::TraceHop& hop : hops) std::printf("%d %s %u\n", hop.number, hop.text().c_str(), hop.round_trip_ms);
  return code == probes::kTraceDone && hops.size() == 9 ? 0 : 1;
}

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--trace") return traceOnce(argv[2]);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 9;
  test_support::ChainTopology chain(test_support::ChainOptions{std::vector<test_support::ChainRouter>(8)});
  if (!chain.ok()) {
    std::fprintf(stderr, "chain: %s\n", chain.error().c_str());
    return 1;
  }
  const std::string target = chain.targetAddress();
  std::vector<double> ours, theirs, inside;
  for (int round = 0; round < rounds; ++round) {
    auto start = Clock::now();
    const auto result = chain.client().exec({test_support::currentExecutable(), "--trace", target});
    ours.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!result.ok()) {
      std::fprintf(stderr, "TraceRoute did not find the 9 hops: %s\n", result.output.c_str());
      return 1;
    }
    const auto traced = chain.client().runInside([&] {
      probes::TraceParameters parameters;
      parameters.host = target;
      std::vector<probes::TraceHop> hops;
      const auto begin = Clock::now();
      const int code = probes::TraceRoute(parameters, hops);
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
      return code == probes::kTraceDone && hops.size() == 9 ? ms : -1.0;
    });
    if (!traced || *traced < 0) {
      std::fprintf(stderr, "TraceRoute in process did not find the 9 hops\n");
      return 1;
    }
    inside.push_back(*traced);
    start = Clock::now();
    const auto reference = chain.client().exec({"traceroute", "-I", "-N", "10", "-q", "1", "-n", target});
    theirs.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    if (!reference.ok()) {
      std::fprintf(stderr, "traceroute failed: %s\n", reference.output.c_str());
      return 1;
    }
  }
  const double a = median(ours), b = median(theirs);
  std::printf("8 routers, %d rounds, medians: a program running TraceRoute %.1f ms, traceroute -I -N 10 -q 1 %.1f ms, "
              "ratio %.2f (goal <= 1.20); TraceRoute itself (in process) %.2f ms\n",
              rounds, a, b, a / b, median(inside));
  return 0;
}
