// Network-namespace topologies for tests that send traffic.
//
// A `Netns` is a named namespace ("vx<pid>-<n>-<label>") with lo up. It
// deletes itself in its destructor, also when the test failed, after killing
// the background processes it started and anything else still running in it.
// Build topologies from veth pairs (`addVeth`), addresses, routes, sysctls and
// neighbour entries; run programs inside with `exec` (bounded, output
// captured) or `start` (background, stopped on cleanup); run code inside on a
// fresh thread with `runInside`.
//
// Every call runs `ip`/`sysctl` as a child process and never touches the
// host's own interfaces. Topology calls return a gtest AssertionResult that
// carries the failing command and its output, so use them as
//   ASSERT_TRUE(ns.addRoute({"default", "via", "10.9.0.1"}));
//
// Start a netns test with VX_SKIP_UNLESS_NETNS(); it skips with a clear
// message when the process is not root or iproute2 is missing.
//
// Objects are not thread-safe; use each from one thread (runInside's
// function runs on its own thread but the object waits for it).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

namespace test_support {

struct CommandResult {
  int exitCode = -1;   // exit status; -1 when it could not start, died by a signal or timed out
  std::string output;  // standard output and standard error, interleaved
  bool timedOut = false;
  [[nodiscard]] bool ok() const { return exitCode == 0; }
};

inline constexpr std::chrono::milliseconds kCommandLimit{30000};

// Runs argv (argv[0] searched in PATH, no shell) with standard input from
// /dev/null; kills its whole process group once `limit` has passed.
CommandResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit = kCommandLimit);

// Empty when namespace tests can run in this process; otherwise why not.
std::string netnsUnavailableReason();

// The running test binary (for re-executing it inside a namespace).
std::string currentExecutable();

#define VX_SKIP_UNLESS_NETNS()                                                     \
  do {                                                                             \
    const std::string vx_netns_reason_ = ::test_support::netnsUnavailableReason(); \
    if (!vx_netns_reason_.empty()) GTEST_SKIP() << vx_netns_reason_;               \
  } while (0)

class Netns {
 public:
  // Creates the namespace; check ok() (or ASSERT_TRUE(ns.ok()) << ns.error()).
  explicit Netns(const std::string& label);
  ~Netns();
  Netns(const Netns&) = delete;
  Netns& operator=(const Netns&) = delete;

  [[nodiscard]] bool ok() const { return created_; }
  [[nodiscard]] const std::string& error() const { return error_; }
  [[nodiscard]] const std::string& name() const { return name_; }

  // Runs `ip -n <name> <args...>`.
  ::testing::AssertionResult ip(const std::vector<std::string>& args) const;
  // `ip addr add <cidr> dev <dev>`.
  ::testing::AssertionResult addAddress(const std::string& dev, const std::string& cidr) const;
  // `ip link set <dev> up`.
  ::testing::AssertionResult linkUp(const std::string& dev) const;
  // `ip route add <spec...>`, e.g. {"default", "via", "10.9.0.1"}.
  ::testing::AssertionResult addRoute(const std::vector<std::string>& spec) const;
  // `sysctl -w <key>=<value>` inside, e.g. ("net.ipv4.ip_forward", "1").
  ::testing::AssertionResult setSysctl(const std::string& key, const std::string& value) const;
  // A neighbour entry; permanent unless told otherwise (then "reachable").
  ::testing::AssertionResult addNeighbour(const std::string& dev, const std::string& ip, const std::string& mac,
                                          bool permanent = true) const;

  // Runs argv inside (`ip netns exec`, which also remounts /sys for it).
  CommandResult exec(const std::vector<std::string>& argv, std::chrono::milliseconds limit = kCommandLimit) const;

  // Starts argv inside in the background in its own session; output goes to
  // logPath (appended) or is discarded. Returns the pid, or -1. The process
  // is stopped and reaped by stop() or the destructor.
  pid_t start(const std::vector<std::string>& argv, const std::string& logPath = {});
  // SIGTERM to the process group, SIGKILL after `grace`; reaps it. Returns
  // its exit status (-1 when killed by a signal or unknown).
  int stop(pid_t pid, std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
  // True while a process from start() has not exited.
  [[nodiscard]] bool running(pid_t pid);

  // Runs f on a new thread that joined this namespace (setns on that thread
  // only; the caller's thread is untouched) and returns its result; nullopt
  // (or false for void functions) when the thread could not join. Netlink
  // and sockets see the namespace there; /sys and /proc/net do not (they
  // follow the mount and the process), use exec() for those.
  template <typename F>
  auto runInside(F&& f) {
    using R = std::invoke_result_t<F&>;
    if constexpr (std::is_void_v<R>) {
      return runInsideThread([&] { f(); });
    } else {
      std::optional<R> result;
      runInsideThread([&] { result.emplace(f()); });
      return result;
    }
  }

 private:
  bool runInsideThread(const std::function<void()>& body);
  void cleanup();

  std::string name_;
  std::string error_;
  bool created_ = false;
  std::vector<pid_t> children_;
};

struct VethEnd {
  Netns* ns = nullptr;
  std::string ifname;  // at most 15 characters
  std::string cidr;    // e.g. "10.9.0.2/24"; empty for no address
  std::string mac;     // e.g. "02:00:00:00:00:01"; empty for a random one
};

// Creates a veth pair with one end in each namespace, sets the addresses and
// MACs and brings both ends up. It disappears with either namespace.
::testing::AssertionResult addVeth(const VethEnd& a, const VethEnd& b);

}  // namespace test_support
