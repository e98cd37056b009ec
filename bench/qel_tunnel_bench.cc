// Goodput of 1400-byte packets through QelTcpClient and a veloxa-node (echo
// mode) on loopback, next to a plain TCP echo of the same frames between two
// sockets of this machine. Compare the two bytes_per_second figures.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "engine/packet/qel_tcp_client.h"

namespace {

constexpr std::size_t kPacket = 1400;
constexpr int kWindow = 512;  // packets in flight

std::string nodeBinary() {
  char self[PATH_MAX] = {};
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
  std::string dir(self, n > 0 ? static_cast<std::size_t>(n) : 0);
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/../bin/veloxa-node";
}

void BM_TunnelEcho(benchmark::State& state) {
  std::string config = "/tmp/veloxa-node-bench-" + std::to_string(::getpid()) + ".json";
  std::ofstream(config) << R"({"key": "bench", "users": {"u": "p"}, "pool": "10.8.0.0/24"})";
  int out[2];
  if (::pipe(out) != 0) return state.SkipWithError("pipe");
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    std::string binary = nodeBinary();
    ::execl(binary.c_str(), binary.c_str(), "--config", config.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  std::string line;
  char c;
  pollfd p{out[0], POLLIN, 0};
  while (line.find('\n') == std::string::npos && ::poll(&p, 1, 5000) > 0 && ::read(out[0], &c, 1) == 1) line += c;
  unsigned loginPort = 0, dataPort = 0;
  std::sscanf(line.c_str(), "listening login=%u data=%u", &loginPort, &dataPort);
  std::remove(config.c_str());

  std::atomic<long> echoed{0};
  {
    QelTcpClient client;
    client.configure("bench", "u", "p", htonl(INADDR_LOOPBACK), htons(static_cast<std::uint16_t>(loginPort)));
    client.setInboundHandler([&](const tunnel::PacketPtr&) { echoed.fetch_add(1); });
    if (loginPort == 0 || !client.start()) {
      state.SkipWithError("node did not start");
    } else {
      std::string payload(kPacket, 'x');
      long sent = 0;
      for (auto _ : state) {
        while (sent - echoed.load() >= kWindow) std::this_thread::yield();
        auto packet = std::make_shared<tunnel::ip_packet>(0);
        packet->append(payload.data(), kPacket);
        if (client.send(packet)) ++sent;
      }
      while (echoed.load() < sent) std::this_thread::yield();
      state.SetBytesProcessed(static_cast<std::int64_t>(echoed.load()) * static_cast<std::int64_t>(kPacket));
    }
    client.stop();
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  ::close(out[0]);
}
BENCHMARK(BM_TunnelEcho)->UseRealTime()->MinTime(2.0);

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
  std::atomic<long> received{0};
  std::thread reader([fd, &received] {
    char buffer[65536];
    ssize_t n;
    while ((n = ::recv(fd, buffer, sizeof(buffer), 0)) > 0) received.fetch_add(n);
  });
  std::string frame(kPacket + 2, 'x');
  long sent = 0;
  for (auto _ : state) {
    while (sent - received.load() >= static_cast<long>(kWindow * frame.size())) std::this_thread::yield();
    if (::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL) > 0) sent += static_cast<long>(frame.size());
  }
  while (received.load() < sent) std::this_thread::yield();
  state.SetBytesProcessed(received.load() / static_cast<long>(frame.size()) * static_cast<long>(kPacket));
  ::shutdown(fd, SHUT_RDWR);
  reader.join();
  echo.join();
  ::close(fd);
  ::close(listener);
}
BENCHMARK(BM_PlainTcpEcho)->UseRealTime()->MinTime(2.0);

}  // namespace
