// A page's call of a native function with two arguments and a result, over
// the bridge between two threads, against the floor it sits on: a bare
// blocking ping-pong of the same two threads over a socket pair. The goal
// is a bridge call within 1.5x of the ping-pong (compare the two real times).
#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bench/socket_ping_pong.h"
#include "webengine/bridge/endpoint.h"

namespace {

using namespace std::chrono_literals;

void BM_SocketPingPong(benchmark::State& state) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    state.SkipWithError("socketpair");
    return;
  }
  std::thread echo([fd = fds[1]] { bench::echoPings(fd); });
  bench::timePings(state, fds[0]);
  ::shutdown(fds[0], SHUT_RDWR);
  echo.join();
  ::close(fds[0]);
  ::close(fds[1]);
}

void BM_BridgeCall(benchmark::State& state) {
  auto [a, b] = bridge::makeSocketPair();
  bridge::Endpoint program(std::move(a), bridge::Role::kProgram);
  bridge::Endpoint web(std::move(b), bridge::Role::kWebProcess, bridge::EndpointOptions{.timeout = -1ms});
  const std::string token = bridge::randomToken();
  bool program_ok = false;
  std::thread handshake([&] { program_ok = program.handshake(token); });
  const bool web_ok = web.handshake(token);
  handshake.join();
  if (!program_ok || !web_ok || !web.announcePage(1, true)) {
    state.SkipWithError("handshake");
    return;
  }
  program.setHandler([](const bridge::Frame& f) {
    return bridge::Reply{bridge::ReplyStatus::kValue,
                         bridge::Value(f.args[0].asNumber() + f.args[1].asNumber())};
  });
  std::atomic<bool> stop{false};
  std::thread server([&] {
    while (!stop && program.serve(20ms)) {
    }
  });
  double x = 0;
  for (auto _ : state) {
    bridge::Reply r = web.call(1, 7, "add", {bridge::Value(x), bridge::Value(1.0)});
    if (!r.ok()) {
      state.SkipWithError("call failed");
      break;
    }
    x = r.value.asNumber();
  }
  stop = true;
  server.join();
  benchmark::DoNotOptimize(x);
}

}  // namespace

BENCHMARK(BM_SocketPingPong)->UseRealTime();
BENCHMARK(BM_BridgeCall)->UseRealTime();
