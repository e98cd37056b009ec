// Goodput of 1400-byte packets through QelTcpClient and a veloxa-node (echo
// mode) on loopback, next to a plain TCP echo of the same frames between two
// sockets of this machine. The plain echo runs first; the tunnel then
// reports its goodput as a share of it (counter ratio_to_plain_tcp, also
// printed), so both figures come from the same run of a shared machine.
// BM_TunnelPingPong times the round trip of a lone packet.
// The counters client_cpu_ns_per_kb and node_cpu_ns_per_kb split the
// tunnel's processor time between this process (client threads and the
// benchmark loop) and the node process.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "engine/packet/qel_tcp_client.h"

namespace {

constexpr std::size_t kPacket = 1400;
constexpr int kWindow = 512;  // packets in flight

// Goodput of the plain TCP echo of this run, for the tunnel's ratio.
double gPlainBytesPerSecond = 0;

double cpuSeconds(const rusage& usage) {
  return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double processCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return cpuSeconds(usage);
}

// Units (packets or bytes) that came back. The benchmark loop sleeps
// rather than spins while its window is full (it must not take processor
// time from the threads it measures), and it is woken once, when half the
// window has drained, rather than for every unit.
struct Progress {
  std::atomic<long> done{0};
  std::atomic<long> target{LONG_MAX};

  void add(long n) {
    if (done.fetch_add(n) + n >= target.load()) done.notify_all();
  }
  void waitUntil(long value) {
    target.store(value);
    for (long seen = done.load(); seen < value; seen = done.load()) done.wait(seen);
    target.store(LONG_MAX);
  }
  void waitForWindow(long sent, long window) {
    if (sent - done.load() >= window) waitUntil(sent - window / 2);
  }
};

std::string nodeBinary() {
  char self[PATH_MAX] = {};
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  std::string dir(self, n > 0 ? static_cast<std::size_t>(n) : 0);
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/../bin/veloxa-node";
}

// A veloxa-node child in echo mode; loginPort stays 0 when it did not start.
struct EchoNode {
  pid_t pid = -1;
  int out = -1;
  unsigned loginPort = 0;

  EchoNode() {
    std::string config = "/tmp/veloxa-node-bench-" + std::to_string(::getpid()) + ".json";
    std::ofstream(config) << R"({"key": "bench", "users": {"u": "p"}, "pool": "10.8.0.0/24"})";
    int pipeFds[2];
    if (::pipe(pipeFds) != 0) return;
    pid = ::fork();
    if (pid == 0) {
      ::dup2(pipeFds[1], 1);
      std::string binary = nodeBinary();
      ::execl(binary.c_str(), binary.c_str(), "--config", config.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipeFds[1]);
    out = pipeFds[0];
    std::string line;
    char c;
    pollfd p{out, POLLIN, 0};
    while (line.find('\n') == std::string::npos && ::poll(&p, 1, 5000) > 0 && ::read(out, &c, 1) == 1) line += c;
    unsigned dataPort = 0;
    std::sscanf(line.c_str(), "listening login=%u data=%u", &loginPort, &dataPort);
    std::remove(config.c_str());
  }
  // Stops the node and returns its processor time.
  rusage stop() {
    rusage usage{};
    if (pid > 0) {
      ::kill(pid, SIGTERM);
      ::wait4(pid, nullptr, 0, &usage);
      pid = -1;
    }
    if (out >= 0) ::close(out);
    out = -1;
    return usage;
  }
  ~EchoNode() { stop(); }
};

void BM_TunnelEcho(benchmark::State& state) {
  EchoNode node;
  const unsigned loginPort = node.loginPort;
  Progress echoed;
  double clientCpu = 0;
  double elapsed = 0;
  {
    QelTcpClient client;
    client.configure("bench", "u", "p", htonl(INADDR_LOOPBACK), htons(static_cast<std::uint16_t>(loginPort)));
    client.setInboundHandler([&](const tunnel::PacketPtr&) { echoed.add(1); });
    if (loginPort == 0 || !client.start()) {
      state.SkipWithError("node did not start");
    } else {
      std::string payload(kPacket, 'x');
      long sent = 0;
      double cpuBefore = processCpuSeconds();
      auto start = std::chrono::steady_clock::now();
      for (auto _ : state) {
        echoed.waitForWindow(sent, kWindow);
        auto packet = std::make_shared<tunnel::ip_packet>(0);
        packet->append(payload.data(), kPacket);
        if (client.send(packet)) ++sent;
      }
      echoed.waitUntil(sent);
      elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      clientCpu = processCpuSeconds() - cpuBefore;
      state.SetBytesProcessed(static_cast<std::int64_t>(echoed.done.load()) * static_cast<std::int64_t>(kPacket));
    }
    client.stop();
  }
  const rusage nodeUsage = node.stop();
  double kb = static_cast<double>(echoed.done.load()) * kPacket / 1024.0;
  if (kb > 0 && elapsed > 0) {
    double goodput = static_cast<double>(echoed.done.load()) * kPacket / elapsed;
    state.counters["client_cpu_ns_per_kb"] = clientCpu * 1e9 / kb;
    // The node's time includes its start and login, a few milliseconds.
    state.counters["node_cpu_ns_per_kb"] = cpuSeconds(nodeUsage) * 1e9 / kb;
    if (gPlainBytesPerSecond > 0) {
      state.counters["ratio_to_plain_tcp"] = goodput / gPlainBytesPerSecond;
      std::printf("tunnel goodput %.1f MB/s = %.3f of plain TCP %.1f MB/s\n", goodput / 1e6,
                  goodput / gPlainBytesPerSecond, gPlainBytesPerSecond / 1e6);
    }
  }
}

void BM_PlainTcpEcho(benchmark::State& state) {
  int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  socklen_t length = sizeof(address);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  ::listen(listener, 1);
  std::thread echo([listener] {
    int fd = ::accept(listener, nullptr, nullptr);
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) {
      if (::send(fd, buffer, static_cast<std::size_t>(n), MSG_NOSIGNAL) != n) break;
    }
    ::close(fd);
  });
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address));
  Progress received;
  std::thread reader([fd, &received] {
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) received.add(n);
  });
  std::string frame(kPacket + 2, 'x');
  long sent = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    received.waitForWindow(sent, static_cast<long>(kWindow * frame.size()));
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) > 0) sent += static_cast<long>(frame.size());
  }
  received.waitUntil(sent);
  double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  long goodput = received.done.load() / static_cast<long>(frame.size()) * static_cast<long>(kPacket);
  if (elapsed > 0) gPlainBytesPerSecond = static_cast<double>(goodput) / elapsed;
  state.SetBytesProcessed(goodput);
  ::shutdown(fd, SHUT_RDWR);
  reader.join();
  echo.join();
  ::close(fd);
  ::close(listener);
}
// One 100-byte packet at a time through the tunnel and back: the round
// trip a lone packet pays (thread hand-offs and wake-ups, not throughput).
void BM_TunnelPingPong(benchmark::State& state) {
  EchoNode node;
  QelTcpClient client;
  Progress echoed;
  client.configure("bench", "u", "p", htonl(INADDR_LOOPBACK), htons(static_cast<std::uint16_t>(node.loginPort)));
  client.setInboundHandler([&](const tunnel::PacketPtr&) { echoed.add(1); });
  if (node.loginPort == 0 || !client.start()) return state.SkipWithError("node did not start");
  std::string payload(100, 'x');
  long sent = 0;
  for (auto _ : state) {
    auto packet = std::make_shared<tunnel::ip_packet>(0);
    packet->append(payload.data(), static_cast<std::uint32_t>(payload.size()));
    if (!client.send(packet)) return state.SkipWithError("send failed");
    echoed.waitUntil(++sent);
  }
  client.stop();
}

BENCHMARK(BM_PlainTcpEcho)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TunnelEcho)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_TunnelPingPong)->UseRealTime()->MinTime(2.0);

}  // namespace
