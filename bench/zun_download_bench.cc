// Download throughput of ZunDownLoad against the curl command line, both
// fetching the same file from nginx over https on loopback into tmpfs, in
// the same run. Goal: ZunDownLoad reaches at least 0.9x curl's throughput.
//
//   zun_download_bench [MiB=512] [rounds=3]
//
// Prints one line per run and the ratio of the best rounds. Needs nginx,
// openssl and curl (scripts/setup.sh); run under the machine's benchmark
// lock so other work does not skew it.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "bench/served_file.h"
#include "net/zun_download.h"
#include "tests/support/http_fixtures.h"
#include "tests/support/netns.h"

namespace {

using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  bench::ServedFile served(mib);
  if (!served.ok()) return 1;
  const std::uint64_t bytes = served.bytes();
  const std::string url = served.url();
  const std::string target = served.target();

  double bestCurl = 0;
  double bestOurs = 0;
  for (int round = 0; round < rounds; ++round) {
    std::filesystem::remove(target);
    auto start = Clock::now();
    const auto curl = test_support::runCommand(
        {"curl", "-sS", "--cacert", served.caFile(), "-o", target, url}, std::chrono::minutes(5));
    const double curlSeconds = seconds(Clock::now() - start);
    if (!curl.ok() || std::filesystem::file_size(target) != bytes) {
      std::fprintf(stderr, "curl failed: %s\n", curl.output.c_str());
      return 1;
    }
    std::filesystem::remove(target);

    bench::DownloadDone done;
    net::ZunDownLoad download;
    download.callback = &bench::DownloadDone::callback;
    download.context = &done;
    download.timeoutMs = 10000;
    start = Clock::now();
    if (download.Open(url) != net::ZunDownLoad::kOpened || download.DownloadTo(target) != net::ZunDownLoad::kOk) {
      std::fprintf(stderr, "ZunDownLoad failed to start\n");
      return 1;
    }
    done.wait();
    const double oursSeconds = seconds(Clock::now() - start);
    if (done.code != net::ZunDownLoad::kProgressComplete || std::filesystem::file_size(target) != bytes) {
      std::fprintf(stderr, "ZunDownLoad ended with code %d at %llu bytes\n", done.code,
                   static_cast<unsigned long long>(done.now));
      return 1;
    }
    const double curlRate = static_cast<double>(bytes) / curlSeconds / (1 << 20);
    const double oursRate = static_cast<double>(bytes) / oursSeconds / (1 << 20);
    bestCurl = std::max(bestCurl, curlRate);
    bestOurs = std::max(bestOurs, oursRate);
    std::printf("round %d: curl -o %.0f MiB/s, ZunDownLoad %.0f MiB/s\n", round + 1, curlRate, oursRate);
  }
  std::printf("best: curl -o %.0f MiB/s, ZunDownLoad %.0f MiB/s, ratio %.2f (goal >= 0.90)\n", bestCurl, bestOurs,
              bestOurs / bestCurl);
  return 0;
}
