// The download path through the page: eDownload_Asyn started from a real
// page (node.so on a private Xvfb display) whose zDownloadEx hook answers
// every event on the UI thread, against ZunDownLoad alone on the same file
// from nginx over https on loopback into tmpfs, in the same run. Reported,
// not a goal: every 10240-byte block costs one UM_DOWNLOAD_EX round trip to
// the page.
//
//   download_page_bench [MiB=128] [rounds=3]
#include <stdlib.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app/ui_start.h"
#include "bench/served_file.h"
#include "net/downloader.h"
#include "net/zun_download.h"
#include "tests/app/engine_host.h"
#include "tests/support/http_fixtures.h"
#include "ui/script_hooks.h"

namespace {

using Clock = std::chrono::steady_clock;

// The page's zDownloadEx hook parses each event's JSON. It answers 1 to events whose Code is 2 and
// 0 to all others, pushing each other code onto finals so the run can check which ones arrived.
constexpr char kPage[] = R"(<html><body><script>
window.finals = [];
function zDownloadEx(text) { const r = JSON.parse(text); if (r.Code !== 2) finals.push(r.Code); return r.Code === 2 ? 1 : 0; }
</script></body></html>)";

// Converts a steady_clock duration to seconds as a double.
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  // Optional arguments are the file size in MiB (default 128) and the round count (default 3);
  // non-numeric text parses as 0.
  const std::uint64_t mib = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 128;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  bench::ServedFile served(mib);
  if (!served.ok()) return 1;
  test_support::EngineHost engine;
  // The engine is given a virtual eindex.json whose main window loads d.html, which holds kPage;
  // the setup callback registers the native functions and script hooks on the host.
  engine.start({{"eindex.json", R"({"mainwindow":{"width":300,"height":200,"index":"d.html"}})"}, {"d.html", kPage}},
               [](MBWindowHost& host) {
                 app::RegisterNativeFunctions();
                 ui::installScriptHooks(host);
               });
  if (!engine.skip.empty() || !engine.error.empty()) {
    std::fprintf(stderr, "engine: %s%s\n", engine.skip.c_str(), engine.error.c_str());
    return 1;
  }
  MBWindowHost& host = MBWindowHost::instance();
  const ui::EngineApi& api = host.api();
  wkeWebView view = host.viewOf(host.mainWindowId());
  // Pumps the main loop until the page reports its document ready, giving up after 40 seconds.
  if (!test_support::iterateMainLoopUntil([&] { return api.wkeIsDocumentReady(view); }, std::chrono::seconds(40))) {
    std::fprintf(stderr, "the page never became ready\n");
    return 1;
  }

  const std::uint64_t bytes = served.bytes();
  const std::string url = served.url();
  const std::string target = served.target();
  // Best rates in MiB/s; each round keeps the maximum, so the fastest round is reported.
  double bestAlone = 0;
  double bestPage = 0;
  for (int round = 0; round < rounds; ++round) {
    // Deleting the target first lets the later file_size check see only this round's bytes.
    std::filesystem::remove(target);
    bench::DownloadDone done;
    net::ZunDownLoad download;
    download.callback = &bench::DownloadDone::callback;
    download.context = &done;
    download.timeoutMs = 10000;
    auto start = Clock::now();
    // The standalone time runs from Open through DownloadTo until done.wait() returns.
    if (download.Open(url) != net::ZunDownLoad::kOpened || download.DownloadTo(target) != net::ZunDownLoad::kOk) {
      std::fprintf(stderr, "ZunDownLoad failed to start\n");
      return 1;
    }
    done.wait();
    const double alone = seconds(Clock::now() - start);
    download.Close();

    std::filesystem::remove(target);
    // Resets finals, then starts the page's download; eDownload_Asyn's result, converted to a
    // string, must read "true".
    const std::string script = "finals = []; return String(eDownload_Asyn('" + url + "', '" + target + "', 1));";
    start = Clock::now();
    const jsValue started = api.wkeRunJS(view, script.c_str());
    if (std::string(api.jsToString(api.wkeGlobalExec(view), started)) != "true" ||
        !test_support::iterateMainLoopUntil([] { return net::liveDownloadCount() == 0; }, std::chrono::minutes(10))) {
      std::fprintf(stderr, "the page's download did not finish\n");
      return 1;
    }
    const double page = seconds(Clock::now() - start);
    const jsValue finals = api.wkeRunJS(view, "return finals.join();");
    // Success needs finals to be exactly "1" (one final event, with Code 1) and the file to have
    // the served size.
    if (std::string(api.jsToString(api.wkeGlobalExec(view), finals)) != "1" ||
        std::filesystem::file_size(target) != bytes) {
      std::fprintf(stderr, "the page's download did not complete\n");
      return 1;
    }
    const double aloneRate = static_cast<double>(bytes) / alone / (1 << 20);
    const double pageRate = static_cast<double>(bytes) / page / (1 << 20);
    bestAlone = std::max(bestAlone, aloneRate);
    bestPage = std::max(bestPage, pageRate);
    // Extra page time is spread over bytes/10240 blocks: 128 MiB makes 13107.2 blocks, so 0.2 s
    // more is about 15.3 us per block event.
    std::printf("round %d: ZunDownLoad %.0f MiB/s, through the page %.0f MiB/s (%.1f us per block event)\n",
                round + 1, aloneRate, pageRate, (page - alone) * 1e6 / (static_cast<double>(bytes) / 10240));
  }
  std::printf("best: ZunDownLoad %.0f MiB/s, through the page %.0f MiB/s, ratio %.2f\n", bestAlone, bestPage,
              bestPage / bestAlone);
  return 0;
}
