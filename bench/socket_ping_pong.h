// The bare Unix-socket ping-pong the engine and bridge benchmarks compare
// themselves with: a request roughly the size of a call frame with two
// numbers, and a reply roughly the size of its answer.
#pragma once

#include <benchmark/benchmark.h>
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

// One request and its whole reply per benchmark iteration.
inline void timePings(benchmark::State& state, int fd) {
  char request[kPingRequest] = {1};
  char reply[kPingReply];
  for (auto _ : state) {
    if (::write(fd, request, kPingRequest) != static_cast<ssize_t>(kPingRequest)) break;
    std::size_t got = 0;
    while (got < kPingReply) {
      const ssize_t n = ::read(fd, reply + got, kPingReply - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    benchmark::DoNotOptimize(reply);
  }
}

}  // namespace bench
