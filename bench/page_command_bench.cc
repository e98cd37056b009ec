// The page's command path on the real engine (node.so on a private Xvfb
// display), with the program's own host, natives and hooks:
//
//   - a "get.version" round trip from the page: eQrvsJsonCall posts it, the
//     command channel answers at once, the reply reaches zQrvsCallBack;
//     against CommandChannel::post to a plain window plus three bare socket
//     ping-pongs between two processes (the page's call, the hook's fetch,
//     the hook's call): goal within 1.5x;
//   - status events into zQrvsCallBack, each sent from another thread as
//     the command channel thread sends them; against the same sends to a
//     plain window that makes two bare ping-pongs per event (fetch, call):
//     goal within 1.5x.
//
// The ping-pong itself is BM_SocketPingPongTwoProcesses; add its time three
// (or two) times to the plain window's to get the floor.
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "app/command_channel.h"
#include "app/json_callback.h"
#include "app/ui_start.h"
#include "bench/socket_ping_pong.h"
#include "platform/window/glib/message_source.h"
#include "platform/window/window.h"
#include "tests/support/desktop/desktop_session.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"
#include "ui/engine_api.h"
#include "ui/engine_callbacks.h"
#include "ui/script_hooks.h"
#include "ui/window_host.h"

namespace win = platform::window;

namespace {

constexpr int kCallsPerScript = 200;
constexpr char kVersionRequest[] = R"({"type":"get.version","context":"bench"})";
constexpr char kStatusEvent[] =
    R"({"accelerate_status":2,"call_source":"accelerate","context":"bench","error.code":0,)"
    R"("message":"","status":"connected","type":"accelerate.status"})";

// The page counts what reaches its hook.
constexpr char kPage[] =
    "<!doctype html><title>bench</title><script>var replies = 0;"
    "window.zQrvsCallBack = function (text) { if (text.length > 0) ++replies; };</script>";

struct Host {
  std::unique_ptr<test_support::DesktopSession> session;
  std::unique_ptr<test_support::TempDir> dir;
  std::unique_ptr<win::GlibMessageSource> source;
  wkeWebView view = nullptr;
  win::HWND window = 0;
};

bool iterateUntil(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    g_main_context_iteration(nullptr, FALSE);
  }
  return true;
}

// Started once: a desktop, node.so bound as the program binds it, the
// natives and hooks, and a main window showing kPage.
Host* host() {
  static Host* h = []() -> Host* {
    auto* out = new Host();
    std::string error;
    out->session = test_support::DesktopSession::start(&error);
    if (!out->session) return nullptr;
    out->session->applyToProcess();
    out->dir = std::make_unique<test_support::TempDir>();
    const std::string package = out->dir->path().string() + "/view.gip";
    if (!test_support::writeZip(package, {{"eindex.json", R"({"mainwindow":{"width":300,"height":200,"index":"b.html"}})"},
                                          {"b.html", kPage}})) {
      return nullptr;
    }
    MBWindowHost& host = MBWindowHost::instance();
    ui::setEngineLibraryPath(VELOXA_BIN_DIR "/node.so");
    if (ui::BindEngine() == 0 || host.package().open(package) != 0) return nullptr;
    host.setEngineApi(&ui::engineApi());
    app::RegisterNativeFunctions();
    host.installMessageHook();
    ui::installScriptHooks(host);
    host.setCallbackTable(ui::fillCallbackTable(false, MBWindowHost::windowHostCallbacks()));
    out->source = std::make_unique<win::GlibMessageSource>();
    if (!host.createMainWindow()) return nullptr;
    out->window = host.mainWindowHandle();
    out->view = host.viewOf(host.mainWindowId());
    const ui::EngineApi& api = ui::engineApi();
    if (!iterateUntil([&] { return api.wkeIsDocumentReady(out->view); }, std::chrono::seconds(40))) return nullptr;
    return out;
  }();
  return h;
}

double runNumber(Host* h, const std::string& script) {
  const ui::EngineApi& api = ui::engineApi();
  return api.jsToDouble(api.wkeGlobalExec(h->view), api.wkeRunJS(h->view, script.c_str()));
}

void BM_SocketPingPongTwoProcesses(benchmark::State& state) { bench::pingPongTwoProcesses(state); }

// One iteration is one round trip; the page makes them in batches.
void BM_PageGetVersionRoundTrip(benchmark::State& state) {
  Host* h = host();
  if (!h) {
    state.SkipWithError("no engine (Xvfb, node.so)");
    return;
  }
  const std::string script = "replies = 0; for (let i = 0; i < " + std::to_string(kCallsPerScript) +
                             "; ++i) eQrvsJsonCall(0, 0, '" + kVersionRequest + "'); return replies;";
  while (state.KeepRunningBatch(kCallsPerScript)) {
    if (runNumber(h, script) != kCallsPerScript) {
      state.SkipWithError("a reply did not reach zQrvsCallBack");
      break;
    }
    g_main_context_iteration(nullptr, FALSE);
  }
}

// The floor's window part: the same post to a plain window whose procedure
// takes the reply.
void BM_PlainWindowGetVersionRoundTrip(benchmark::State& state) {
  if (!host()) {
    state.SkipWithError("no engine (Xvfb, node.so)");
    return;
  }
  std::uint64_t replies = 0;
  const win::HWND plain = win::createWindow([&](win::HWND hwnd, win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) {
    if (msg == win::UM_QRVS_CALLBACK && wParam != 0) {
      benchmark::DoNotOptimize(reinterpret_cast<const std::string*>(wParam)->size());
      ++replies;
      return win::LRESULT{1};
    }
    return win::defWindowProc(hwnd, msg, wParam, lParam);
  });
  for (auto _ : state) {
    benchmark::DoNotOptimize(app::commandChannel().post(plain, kVersionRequest));
  }
  if (replies != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("a reply went missing");
  win::destroyWindow(plain);
}

// Sends `count` status events to target from another thread, as the
// command channel thread does, while this (UI) thread serves them.
void sendEventsFromAnotherThread(win::HWND target, std::int64_t count) {
  std::atomic<bool> done{false};
  std::thread sender([&] {
    for (std::int64_t i = 0; i < count; ++i) app::sendQrvsCallback(target, kStatusEvent, sizeof kStatusEvent - 1);
    done = true;
    g_main_context_wakeup(nullptr);
  });
  while (!done.load()) g_main_context_iteration(nullptr, TRUE);
  sender.join();
}

void BM_PageStatusEvents(benchmark::State& state) {
  Host* h = host();
  if (!h) {
    state.SkipWithError("no engine (Xvfb, node.so)");
    return;
  }
  runNumber(h, "replies = 0; return 0;");
  while (state.KeepRunningBatch(kCallsPerScript)) sendEventsFromAnotherThread(h->window, kCallsPerScript);
  if (runNumber(h, "return replies;") != static_cast<double>(state.iterations())) {
    state.SkipWithError("an event did not reach zQrvsCallBack");
  }
  state.SetItemsProcessed(state.iterations());
}

// The floor: a plain window that makes two bare ping-pongs per event.
void BM_PlainWindowStatusEventsWithTwoPingPongs(benchmark::State& state) {
  if (!host()) {
    state.SkipWithError("no engine (Xvfb, node.so)");
    return;
  }
  bench::PingPongPeer peer;
  if (!peer.ok()) {
    state.SkipWithError("socketpair or fork");
    return;
  }
  std::uint64_t events = 0;
  const win::HWND plain = win::createWindow([&](win::HWND hwnd, win::UINT msg, win::WPARAM wParam, win::LPARAM lParam) {
    if (msg == win::UM_QRVS_CALLBACK && wParam != 0) {
      bench::pingOnce(peer.fd());
      bench::pingOnce(peer.fd());
      ++events;
      return win::LRESULT{1};
    }
    return win::defWindowProc(hwnd, msg, wParam, lParam);
  });
  while (state.KeepRunningBatch(kCallsPerScript)) sendEventsFromAnotherThread(plain, kCallsPerScript);
  if (events != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("an event went missing");
  state.SetItemsProcessed(state.iterations());
  win::destroyWindow(plain);
}

}  // namespace

BENCHMARK(BM_SocketPingPongTwoProcesses)->UseRealTime();
BENCHMARK(BM_PageGetVersionRoundTrip)->UseRealTime();
BENCHMARK(BM_PlainWindowGetVersionRoundTrip)->UseRealTime();
BENCHMARK(BM_PageStatusEvents)->UseRealTime();
BENCHMARK(BM_PlainWindowStatusEventsWithTwoPingPongs)->UseRealTime();
