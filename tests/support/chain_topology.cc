/*
 * Builds the chain of namespaces the header describes: it creates the client, N routers and the
 * target, joins each pair of neighbours with a veth pair, then sets routes, forwarding, optional
 * iptables drops and delay lines on each router. Every setup command goes through run, which keeps
 * the first failure in error_ and makes later calls no-ops. So the constructor runs straight
 * through and the caller checks ok() once. The destructor removes the namespaces in reverse order
 * and deletes the ready files the delay lines wrote.
 */
#include "tests/support/chain_topology.h"

#include <unistd.h>

#include <filesystem>
#include <thread>

namespace test_support {

namespace {

// linkName(2, true) is "l2", the right side of node 2; linkName(2, false) is "r2", the left side
// of node 3.
std::string linkName(int link, bool left) { return std::string(left ? "l" : "r") + std::to_string(link); }

}  // namespace

bool ChainTopology::run(Netns& ns, const std::vector<std::string>& argv) {
  // After one failure the later commands are skipped, so error_ keeps the first cause.
  if (!error_.empty()) return false;
  const CommandResult result = ns.exec(argv);
  if (result.ok()) return true;
  error_ = ns.name() + ": ";
  for (const std::string& a : argv) error_ += a + " ";
  error_ += "-> " + result.output;
  return false;
}

ChainTopology::ChainTopology(ChainOptions options) {
  const int routers = static_cast<int>(options.routers.size());
  if (routers < 1) {
    error_ = "a chain needs a router";
    return;
  }
  nodes_.push_back(std::make_unique<Netns>("client"));
  for (int k = 1; k <= routers; ++k) nodes_.push_back(std::make_unique<Netns>("router" + std::to_string(k)));
  nodes_.push_back(std::make_unique<Netns>("target"));
  for (const auto& node : nodes_) {
    if (!node->ok()) {
      error_ = node->error();
      return;
    }
  }
  // Link k: node k's right side "l<k>" (.1) to node k+1's left side "r<k>" (.2).
  for (int k = 0; k <= routers; ++k) {
    // With two routers, k runs 0..2 and gives 10.61.0., 10.61.1. and 10.61.2., so the target ends
    // up at 10.61.2.2.
    const std::string net = "10.61." + std::to_string(k) + ".";
    if (auto r = addVeth({nodes_[k].get(), linkName(k, true), net + "1/24", ""},
                         {nodes_[k + 1].get(), linkName(k, false), net + "2/24", ""});
        !r) {
      error_ = r.message();
      return;
    }
  }
  run(client(), {"ip", "route", "add", "10.61.0.0/16", "via", "10.61.0.2"});
  run(client(), {"ip", "route", "add", "10.62.0.0/16", "via", "10.61.0.2"});
  for (int k = 1; k <= routers; ++k) {
    Netns& ns = router(k);
    const ChainRouter& setup = options.routers[static_cast<std::size_t>(k - 1)];
    run(ns, {"sysctl", "-qw", "net.ipv4.ip_forward=1"});
    run(ns, {"sysctl", "-qw", "net.ipv4.icmp_ratelimit=0"});
    // The default route points away from the client, to the next node's .2 on this router's own
    // link k.
    run(ns, {"ip", "route", "add", "default", "via", "10.61." + std::to_string(k) + ".2"});
    // The links before this router's own are toward the client; the links
    // after it (the target's among them) follow the default route.
    for (int link = 0; link < k - 1; ++link) {
      run(ns, {"ip", "route", "add", "10.61." + std::to_string(link) + ".0/24", "via",
               "10.61." + std::to_string(k - 1) + ".1"});
    }
    for (const std::string& dropped : setup.drop_echoes_to) {
      run(ns, {"iptables", "-A", "FORWARD", "-p", "icmp", "--icmp-type", "echo-request", "-d", dropped, "-j", "DROP"});
    }
    if (setup.drop_time_exceeded) {
      run(ns, {"iptables", "-A", "OUTPUT", "-p", "icmp", "--icmp-type", "time-exceeded", "-j", "DROP"});
    }
    // Checking error_ first keeps a delay process from starting in a chain that is already broken.
    if (setup.delay_ms > 0 && error_.empty()) startDelayLine(ns, k, setup.delay_ms);
  }
  Netns& last = target();
  // The target answers back through the last router's right side, 10.61.N.1.
  run(last, {"ip", "route", "add", "default", "via", "10.61." + std::to_string(routers) + ".1"});
  for (const std::string& prefix : options.target_prefixes) {
    run(last, {"ip", "route", "add", "local", prefix, "dev", "lo"});
  }
}

bool ChainTopology::startDelayLine(Netns& ns, int router, int delay_ms) {
  // The pid and namespace name keep ready files apart, and removing the file first stops a stale
  // one from looking like readiness.
  const std::string ready = "/tmp/vx-delay-" + std::to_string(::getpid()) + "-" + ns.name();
  std::filesystem::remove(ready);
  ready_files_.push_back(ready);
  const pid_t pid = ns.start({VELOXA_DELAY_LINE, "0", std::to_string(delay_ms),
                              std::to_string(kDelayLineLimit.count()), ready});
  if (pid <= 0) {
    error_ = "cannot start the delay line";
    return false;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Polls every 5 ms for up to 10 s, and fails early if the process has exited.
  while (!std::filesystem::exists(ready)) {
    if (std::chrono::steady_clock::now() > end || !ns.running(pid)) {
      error_ = "the delay line did not bind its queue";
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Only packets arriving on r<k-1>, the side toward the client, are queued, so the replies coming
  // back are not delayed a second time.
  return run(ns, {"iptables", "-A", "FORWARD", "-i", linkName(router - 1, false), "-j", "NFQUEUE", "--queue-num", "0",
                  "--queue-bypass"});
}

ChainTopology::~ChainTopology() {
  // Namespaces go in reverse order (each stops its processes first).
  while (!nodes_.empty()) nodes_.pop_back();
  for (const std::string& file : ready_files_) std::filesystem::remove(file);
}

}  // namespace test_support
