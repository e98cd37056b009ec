// One full refresh of the socket-owner and process tables (what the process
// filter does on a worker when a packet's owner is unknown), with about 1000
// IPv4 sockets open in this process: 500 bound UDP sockets and 250 connected
// TCP pairs on loopback, plus the listener.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

#include "platform/socket_owners.h"

namespace {

constexpr int kUdpSockets = 500;
constexpr int kTcpPairs = 250;

// Opens the sockets once and holds them; ok() is true only when every socket opened, bound and
// connected, and the destructor closes whatever was opened before a failure.
class OpenSockets {
 public:
  OpenSockets() {
    rlimit limit{};
    // 500 UDP sockets, one listener and 250 pairs of two need 1001 descriptors besides stdio, so
    // the soft limit is raised to 4096, capped at the hard limit.
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 4096) {
      limit.rlim_cur = limit.rlim_max < 4096 ? limit.rlim_max : 4096;
      ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays zero, so each bind gets a port chosen by the kernel.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < kUdpSockets; ++i) {
      int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0) return;
      // Stored before bind so the destructor closes it even when bind fails.
      fds_.push_back(fd);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return;
    }
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener < 0) return;
    fds_.push_back(listener);
    socklen_t len = sizeof(addr);
    // getsockname writes the listener's chosen port back into addr, which the connects below then
    // target.
    if (::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
        ::listen(listener, kTcpPairs) != 0) {
      return;
    }
    for (int i = 0; i < kTcpPairs; ++i) {
      int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (client < 0) return;
      fds_.push_back(client);
      if (::connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return;
      // Each connect is accepted right away, giving one connected pair per iteration.
      int accepted = ::accept(listener, nullptr, nullptr);
      if (accepted < 0) return;
      fds_.push_back(accepted);
    }
    ok_ = true;
  }
  ~OpenSockets() {
    for (int fd : fds_) ::close(fd);
  }
  bool ok() const { return ok_; }

 private:
  std::vector<int> fds_;
  bool ok_ = false;
};

void BM_FullRefresh(benchmark::State& state) {
  // Static, so the sockets are opened once and stay open across every run of the benchmark.
  static OpenSockets sockets;
  if (!sockets.ok()) {
    state.SkipWithError("could not open the sockets");
    return;
  }
  platform::SystemSocketOwners source;
  platform::OwnerSnapshot snap;
  for (auto _ : state) {
    if (!source.snapshot(snap)) state.SkipWithError("refresh failed");
    benchmark::DoNotOptimize(snap.tcp.data());
  }
  // The counters report the sizes of the last snapshot taken.
  state.counters["tcp_rows"] = static_cast<double>(snap.tcp.size());
  state.counters["udp_rows"] = static_cast<double>(snap.udp.size());
  state.counters["processes"] = static_cast<double>(snap.processes.size());
}
BENCHMARK(BM_FullRefresh)->Unit(benchmark::kMicrosecond);

}  // namespace
