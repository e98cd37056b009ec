// The bare Unix-socket ping-pong the engine and bridge benchmarks compare
// themselves with: a request roughly the size of a call frame with two
// numbers, and a reply roughly the size of its answer.
#pragma once

#include <benchmark/benchmark.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>

namespace bench {

inline constexpr std::size_t kPingRequest = 64;
inline constexpr std::size_t kPingReply = 32;

// Answers every request read from fd until the peer closes it.
inline void echoPings(int fd) {
  char buffer[kPingRequest];
  for (;;) {
    std::size_t got = 0;
    while (got < kPingRequest) {
      const ssize_t n = ::read(fd, buffer + got, kPingRequest - got);
      if (n <= 0) return;
      got += static_cast<std::size_t>(n);
    }
    if (::write(fd, buffer, kPingReply) != static_cast<ssize_t>(kPingReply)) return;
  }
}

// One request and its whole reply; false when the peer is gone.
inline bool pingOnce(int fd) {
  char request[kPingRequest] = {1};
  char reply[kPingReply];
  if (::write(fd, request, kPingRequest) != static_cast<ssize_t>(kPingRequest)) return false;
  std::size_t got = 0;
  while (got < kPingReply) {
    const ssize_t n = ::read(fd, reply + got, kPingReply - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  benchmark::DoNotOptimize(reply);
  return true;
}

// One request and its whole reply per benchmark iteration.
inline void timePings(benchmark::State& state, int fd) {
  for (auto _ : state) {
    if (!pingOnce(fd)) break;
  }
}

// A child process answering pings at the other end of a socket pair, for
// as long as the object lives.
class PingPongPeer {
 public:
  PingPongPeer() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return;
    child_ = ::fork();
    if (child_ == 0) {
      ::close(fds[0]);
      echoPings(fds[1]);
      ::_exit(0);
    }
    ::close(fds[1]);
    fd_ = fds[0];
  }
  ~PingPongPeer() {
    if (fd_ >= 0) ::close(fd_);
    if (child_ > 0) ::waitpid(child_, nullptr, 0);
  }
  PingPongPeer(const PingPongPeer&) = delete;
  PingPongPeer& operator=(const PingPongPeer&) = delete;

  [[nodiscard]] bool ok() const { return fd_ >= 0 && child_ > 0; }
  [[nodiscard]] int fd() const { return fd_; }

 private:
  int fd_ = -1;
  pid_t child_ = -1;
};

// The bare ping-pong between this process and a child, as a benchmark.
inline void pingPongTwoProcesses(benchmark::State& state) {
  PingPongPeer peer;
  if (!peer.ok()) {
    state.SkipWithError("socketpair or fork");
    return;
  }
  timePings(state, peer.fd());
}

}  // namespace bench
