// How close the SNTP exchange gets to a server whose clock is shifted:
// chronyd under faketime (3 h ahead) in a server namespace, the client in
// another, joined by a veth pair. For each exchange the error is the offset
// found minus the true shift; the exchange's own bound is half its round
// trip (the server's stamps lie between our two readings). `ntpdate -q`
// (ntpsec) asks the same server in the same run for comparison.
//
// Run as root, under the namespace lock:
//   flock /tmp/veloxa-netns.lock build/default/bench/sntp_offset_bench [exchanges]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "probes/sntp.h"
#include "tests/support/netns.h"
#include "tests/support/ntp_server.h"

namespace {

using namespace std::chrono_literals;

constexpr std::int64_t kShiftTicks = 3 * 3600 * probes::kTicksPerSecond;

std::int64_t systemTicks() {
  return std::chrono::duration_cast<std::chrono::duration<std::int64_t, std::ratio<1, probes::kTicksPerSecond>>>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double maxAbs(const std::vector<double>& v) {
  double m = 0;
  for (double x : v) m = std::max(m, std::fabs(x));
  return m;
}

}  // namespace

int main(int argc, char** argv) {
  const int exchanges = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const std::string reason = test_support::netnsUnavailableReason();
  if (!reason.empty()) {
    std::fprintf(stderr, "sntp_offset_bench: %s\n", reason.c_str());
    return 1;
  }
  test_support::Netns client("sbc");
  test_support::Netns server("sbs");
  if (!client.ok() || !server.ok() ||
      !test_support::addVeth({&client, "sb0", "10.79.9.1/24", ""}, {&server, "sb1", "10.79.9.2/24", ""})) {
    std::fprintf(stderr, "sntp_offset_bench: no topology\n");
    return 1;
  }
  test_support::ChronyServer chrony(server, "10.79.9.2", 3h);
  if (!chrony.ok()) {
    std::fprintf(stderr, "sntp_offset_bench: %s\n", chrony.error().c_str());
    return 1;
  }

  // Errors and half round trips in microseconds.
  std::vector<double> errors, halves;
  int within = 0, failed = 0;
  client.runInside([&] {
    for (int i = 0; i < exchanges; ++i) {
      const auto sample = probes::askSntpServer("10.79.9.2", systemTicks);
      if (!sample) {
        ++failed;
        continue;
      }
      const double error = static_cast<double>(sample->offset - kShiftTicks) / 10.0;
      const double half = static_cast<double>(sample->delay) / 20.0;
      errors.push_back(error);
      halves.push_back(half);
      if (std::fabs(error) <= half) ++within;
      std::this_thread::sleep_for(5ms);
    }
  });

  std::vector<double> reference;
  for (int i = 0; i < 5; ++i) {
    const double offset = test_support::ntpdateOffset(client, "10.79.9.2");
    if (!std::isnan(offset)) reference.push_back((offset - 10800.0) * 1e6);
  }

  std::printf("sntp exchanges: %zu answered, %d failed\n", errors.size(), failed);
  std::printf("sntp offset error (us): median %.1f, max |error| %.1f\n", median(errors), maxAbs(errors));
  std::printf("half round trip (us):   median %.1f, max %.1f\n", median(halves),
              halves.empty() ? NAN : *std::max_element(halves.begin(), halves.end()));
  std::printf("within half the round trip: %d of %zu (goal: all)\n", within, errors.size());
  std::printf("ntpdate -q offset error (us): median %.1f, max |error| %.1f over %zu runs\n", median(reference),
              maxAbs(reference), reference.size());
  return within == static_cast<int>(errors.size()) && !errors.empty() ? 0 : 2;
}
