// node.so on a real WebKit (a private Xvfb session): a page's call of a
// native function with two arguments and a result, and wkeRunJS returning
// a number, against the floor they sit on: a bare blocking ping-pong over
// a Unix socket pair between this process and a child process. The goal is
// each within 1.5x of the ping-pong (compare the real times per call).
// Beside its own CPU time per call (the program side), each reports the
// web process's as web_cpu_us.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <glib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>

#include "bench/socket_ping_pong.h"
#include "tests/support/desktop/desktop_session.h"
#include "webengine/include/wke.h"

namespace {

constexpr int kCallsPerScript = 200;
const char kPage[] = "<!doctype html><title>bench</title>";

struct Engine {
  std::unique_ptr<test_support::DesktopSession> session;
  decltype(&::wkeRunJS) runJs = nullptr;
  decltype(&::jsToDouble) toDouble = nullptr;
  wkeWebView view = nullptr;
};

decltype(&::wkeNetSetData) gSetData = nullptr;
decltype(&::jsArg) gArg = nullptr;
decltype(&::jsToDouble) gToDouble = nullptr;
decltype(&::jsDouble) gDouble = nullptr;
bool gReady = false;

// CPU seconds (user + system) the web processes of this process used so
// far: reported per call beside the program side's own CPU time.
double webProcessCpuSeconds() {
  double total = 0;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream in(entry.path() / "stat");
    std::string line;
    if (!std::getline(in, line)) continue;
    const auto close = line.rfind(')');
    if (close == std::string::npos || line.find("(WebKitWebProces") == std::string::npos) continue;
    // Fields after the name: state ppid ... utime (14th field) stime (15th).
    std::istringstream rest(line.substr(close + 2));
    std::string field;
    std::string parent;
    double utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 4) parent = field;
      if (i == 14) utime = std::stod(field);
      if (i == 15) stime = std::stod(field);
    }
    if (parent == self) total += (utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  }
  return total;
}

// Adds the web processes' CPU per iteration since `start` as a counter.
void reportWebCpu(benchmark::State& state, double start) {
  state.counters["web_cpu_us"] =
      benchmark::Counter((webProcessCpuSeconds() - start) * 1e6, benchmark::Counter::kAvgIterations);
}

// Started once: a session, node.so, one view on a page of the virtual host.
Engine* engine() {
  static Engine* e = [] () -> Engine* {
    auto* out = new Engine();
    std::string error;
    out->session = test_support::DesktopSession::start(&error);
    if (!out->session) return nullptr;
    out->session->applyToProcess();
    void* lib = ::dlopen(VELOXA_BIN_DIR "/node.so", RTLD_NOW | RTLD_LOCAL);
    if (!lib) return nullptr;
#define RESOLVE(name) auto name = reinterpret_cast<decltype(&::name)>(::dlsym(lib, #name))
    RESOLVE(wkeInitializeEx);
    RESOLVE(wkeJsBindFunction);
    RESOLVE(wkeCreateWebWindow);
    RESOLVE(wkeOnLoadUrlBegin);
    RESOLVE(wkeOnDocumentReady);
    RESOLVE(wkeLoadURL);
#undef RESOLVE
    gSetData = reinterpret_cast<decltype(&::wkeNetSetData)>(::dlsym(lib, "wkeNetSetData"));
    gArg = reinterpret_cast<decltype(&::jsArg)>(::dlsym(lib, "jsArg"));
    gToDouble = reinterpret_cast<decltype(&::jsToDouble)>(::dlsym(lib, "jsToDouble"));
    gDouble = reinterpret_cast<decltype(&::jsDouble)>(::dlsym(lib, "jsDouble"));
    out->runJs = reinterpret_cast<decltype(&::wkeRunJS)>(::dlsym(lib, "wkeRunJS"));
    out->toDouble = gToDouble;
    wkeInitializeEx(nullptr);
    wkeJsBindFunction("add", [](jsExecState es, void*) {
      return gDouble(gToDouble(es, gArg(es, 0)) + gToDouble(es, gArg(es, 1)));
    }, nullptr, 2);
    out->view = wkeCreateWebWindow(WKE_WINDOW_TYPE_POPUP, 0, 0, 0, 200, 100);
    wkeOnLoadUrlBegin(out->view, [](wkeWebView, void*, const utf8*, wkeNetJob job) {
      gSetData(job, const_cast<char*>(kPage), sizeof kPage - 1);
      return true;
    }, nullptr);
    wkeOnDocumentReady(out->view, [](wkeWebView, void*) { gReady = true; }, nullptr);
    wkeLoadURL(out->view, "http://E41F7A92-3C6B-4D58-9B0E-A27D65C1F394/bench.html");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!gReady && std::chrono::steady_clock::now() < end) g_main_context_iteration(nullptr, FALSE);
    return gReady ? out : nullptr;
  }();
  return e;
}

void BM_SocketPingPongTwoProcesses(benchmark::State& state) { bench::pingPongTwoProcesses(state); }

// One iteration is one call; the page makes them in batches.
void BM_PageCallsNativeTwoArgumentsAndAResult(benchmark::State& state) {
  Engine* e = engine();
  if (!e) {
    state.SkipWithError("no engine (Xvfb, node.so)");
    return;
  }
  const std::string script = "var t = 0; for (let i = 0; i < " + std::to_string(kCallsPerScript) +
                             "; ++i) t += add(i, 1); return t;";
  const double webStart = webProcessCpuSeconds();
  while (state.KeepRunningBatch(kCallsPerScript)) {
    const double total = e->toDouble(nullptr, e->runJs(e->view, script.c_str()));
    if (total != kCallsPerScript * (kCallsPerScript + 1) / 2.0) {
      state.SkipWithError("wrong result");
      break;
    }
    g_main_context_iteration(nullptr, FALSE);
  }
  reportWebCpu(state, webStart);
}

void BM_RunJsReturningANumber(benchmark::State& state) {
  Engine* e = engine();
  if (!e) {
    state.SkipWithError("no engine (Xvfb, node.so)");
    return;
  }
  const double webStart = webProcessCpuSeconds();
  for (auto _ : state) {
    const double v = e->toDouble(nullptr, e->runJs(e->view, "return 42;"));
    benchmark::DoNotOptimize(v);
  }
  reportWebCpu(state, webStart);
}

}  // namespace

BENCHMARK(BM_SocketPingPongTwoProcesses)->UseRealTime();
BENCHMARK(BM_PageCallsNativeTwoArgumentsAndAResult)->UseRealTime();
BENCHMARK(BM_RunJsReturningANumber)->UseRealTime();
