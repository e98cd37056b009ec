// A chain of namespaces for probe tests: client -> router 1 -> ... ->
// router N -> target.
//
// Addresses: link k (k = 0..N) joins node k and node k + 1 (node 0 the
// client, node N + 1 the target) on 10.61.k.0/24, the left end .1 and the
// right end .2; so the client is 10.61.0.1, router k answers on 10.61.(k-1).2
// (toward the client) and 10.61.k.1, and the target is 10.61.N.2. The
// target also answers whole prefixes (`ip route add local PREFIX dev lo`),
// 10.62.0.0/24 unless told otherwise: any address in them answers echoes.
// The client routes 10.61.0.0/16 and 10.62.0.0/16 into the chain and has no
// default route (names that are not in /etc/hosts fail at once instead of
// waiting for a resolver it cannot reach). Routers forward, with
// net.ipv4.icmp_ratelimit=0 so every expired TTL is answered.
//
// Per router, optionally:
// - a delay line: packets it forwards from the client side are held
//   `delay_ms` in NFQUEUE by veloxa-delay-line (so each echo's round trip
//   grows by that much), which runs inside the router for at most
//   kDelayLineLimit and is stopped with the namespace;
// - dropping the echo requests it would forward to given addresses or
//   prefixes (those targets never answer);
// - dropping its own time-exceeded messages.
//
// Everything goes when the object is destroyed (namespaces, rules,
// processes), also when a test failed. Threads: one thread uses it.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/netns.h"

namespace test_support {

struct ChainRouter {
  int delay_ms = 0;                          // 0: no delay line
  std::vector<std::string> drop_echoes_to;   // addresses or prefixes
  bool drop_time_exceeded = false;
};

struct ChainOptions {
  std::vector<ChainRouter> routers{ChainRouter{}};  // at least one
  std::vector<std::string> target_prefixes{"10.62.0.0/24"};
};

inline constexpr std::chrono::seconds kDelayLineLimit{300};

class ChainTopology {
 public:
  explicit ChainTopology(ChainOptions options);
  ~ChainTopology();
  ChainTopology(const ChainTopology&) = delete;
  ChainTopology& operator=(const ChainTopology&) = delete;

  // Empty when everything was set up; else what failed.
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] bool ok() const { return error_.empty(); }

  Netns& client() { return *nodes_.front(); }
  Netns& target() { return *nodes_.back(); }
  // Router k, from 1.
  Netns& router(int k) { return *nodes_.at(static_cast<std::size_t>(k)); }
  [[nodiscard]] int routerCount() const { return static_cast<int>(nodes_.size()) - 2; }

  [[nodiscard]] static std::string clientAddress() { return "10.61.0.1"; }
  // Router k's address toward the client (the source of its time-exceeded).
  [[nodiscard]] static std::string routerAddress(int k) { return "10.61." + std::to_string(k - 1) + ".2"; }
  [[nodiscard]] std::string targetAddress() const {
    return "10.61." + std::to_string(routerCount()) + ".2";
  }

 private:
  bool run(Netns& ns, const std::vector<std::string>& argv);
  bool startDelayLine(Netns& ns, int router, int delay_ms);

  std::vector<std::unique_ptr<Netns>> nodes_;
  std::string error_;
  std::vector<std::string> ready_files_;
};

}  // namespace test_support
