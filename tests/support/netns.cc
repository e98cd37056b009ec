/*
 * Creates and tears down named network namespaces by running `ip` and `sysctl` as child processes,
 * and runs bounded commands with captured output. runCommand is the path every command takes:
 * fork, exec with stdout and stderr on one pipe, poll-read until EOF or until the child has
 * exited, then kill the process group on timeout. Netns turns each topology call into an `ip -n
 * <name>` or `ip netns exec <name>` argv, and checked() converts failures into gtest
 * AssertionResults. Background processes from start() are kept in children_ so cleanup() can stop
 * them, then kill leftover pids and delete the namespace.
 */
#include "tests/support/netns.h"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/support/argv_buffer.h"

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;

// Joins argv with single spaces for failure messages only; arguments are not quoted, e.g. {"ip",
// "link"} gives "ip link".
std::string joinArgs(const std::vector<std::string>& argv) {
  std::string text;
  for (const std::string& a : argv) {
    if (!text.empty()) text += ' ';
    text += a;
  }
  return text;
}


// Waits up to `limit` for pid; true when it was reaped (status set).
bool waitFor(pid_t pid, std::chrono::milliseconds limit, int& status) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return true;
    // Any error other than EINTR means there is nothing left to reap, so it reports true; status
    // is not written by the failed call.
    if (r < 0 && errno != EINTR) return true;  // not our child any more
    if (Clock::now() >= deadline) return false;
    // Polls every 10 ms, so the wait can run past limit by up to one sleep.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// A death by a signal gives -1, matching CommandResult's convention.
int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

// Makes names unique among the namespaces one process creates; the pid prefix separates them from
// other live processes.
std::atomic<int> gNamespaceCounter{0};

// Keeps only letters, digits, '-' and '_', turns every other character into '_', and stops at 32
// characters; an empty label becomes "ns". E.g. "a b/c" gives "a_b_c".
std::string sanitizeLabel(const std::string& label) {
  std::string out;
  for (char c : label) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    out.push_back(keep ? c : '_');
    if (out.size() >= 32) break;
  }
  return out.empty() ? "ns" : out;
}

::testing::AssertionResult checked(const std::vector<std::string>& argv, const CommandResult& r) {
  // The message carries the command line, exit code, timeout flag and captured output, so a
  // failing ASSERT_TRUE shows why.
  if (r.ok()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "`" << joinArgs(argv) << "` failed (exit " << r.exitCode
                                       << (r.timedOut ? ", timed out" : "") << "): " << r.output;
}

::testing::AssertionResult runChecked(const std::vector<std::string>& argv) {
  return checked(argv, runCommand(argv));
}

// Namespaces named "vx<pid>-..." whose process is gone were leaked by a test
// that crashed; remove their names so they do not pile up. Live owners are
// left alone, so parallel test programs do not disturb each other.
void sweepLeakedNamespaces() {
  // call_once runs the sweep at most once per process, on the first Netns constructed, even when
  // several threads construct at the same time.
  static std::once_flag once;
  std::call_once(once, [] {
    CommandResult list = runCommand({"ip", "netns", "list"});
    if (!list.ok()) return;
    std::istringstream lines(list.output);
    std::string line;
    while (std::getline(lines, line)) {
      // A listing line may carry more text after the name, such as an id in parentheses; the name
      // is everything before the first space.
      const std::string name = line.substr(0, line.find(' '));
      // Only names shaped like "vx<digits>-..." are candidates: at least four characters, the "vx"
      // prefix and a dash after at least one digit.
      if (name.size() < 4 || name.compare(0, 2, "vx") != 0) continue;
      const std::size_t dash = name.find('-');
      if (dash == std::string::npos || dash == 2) continue;
      const std::string digits = name.substr(2, dash - 2);
      // At most nine digits keeps std::stol within range and the value a plausible pid; e.g.
      // "vx4321-0-lo" gives owner 4321.
      if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 9) continue;
      const pid_t owner = static_cast<pid_t>(std::stol(digits));
      // Skipped unless the owner is provably gone, i.e. kill(owner, 0) failed with ESRCH; success
      // or EPERM means some process holds that pid, so its namespaces stay.
      if (owner == ::getpid() || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
      // The result is ignored; the sweep is best effort.
      runCommand({"ip", "netns", "del", name});
    }
  });
}

}  // namespace

// An empty argv returns exitCode -1 and empty output without forking; a failed pipe or fork
// returns -1 with the errno text as output.
CommandResult runCommand(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  CommandResult result;
  if (argv.empty()) return result;
  int pipeFds[2];
  // O_CLOEXEC keeps this pipe out of programs started at the same time from other threads; the
  // dup2 copies on 1 and 2 do not carry the flag, so the child keeps them.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    result.output = std::string("pipe: ") + std::strerror(errno);
    return result;
  }
  // The char* array is built before fork, so between fork and exec the child only makes system
  // calls.
  ArgvBuffer args(argv);
  const pid_t pid = ::fork();
  if (pid < 0) {
    result.output = std::string("fork: ") + std::strerror(errno);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return result;
  }
  // The child makes itself leader of a new process group so a timeout can kill it together with
  // anything it spawned; the parent sets the same group below, so whichever runs first the group
  // exists before any kill.
  if (pid == 0) {
    ::setpgid(0, 0);
    // Standard input from /dev/null keeps commands from waiting on a terminal; stdout and stderr
    // share the pipe, interleaved in the order they were written.
    int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0) ::dup2(devNull, 0);
    ::dup2(pipeFds[1], 1);
    ::dup2(pipeFds[1], 2);
    ::execvp(args.pointers[0], args.pointers.data());
    // Reached only when execvp failed; write() and _exit() are async-signal-safe, which matters
    // after fork in a multi-threaded parent, and 127 is the shell's code for a command that could
    // not run.
    static const char kMessage[] = "exec failed\n";
    ssize_t ignored = ::write(2, kMessage, sizeof kMessage - 1);
    (void)ignored;
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also from here, so the kill below cannot miss the group
  ::close(pipeFds[1]);

  // One deadline covers reading and the later wait, so total time is about limit plus the kill and
  // reap.
  const auto deadline = Clock::now() + limit;
  bool exited = false;
  int status = 0;
  char buf[4096];
  // Read until EOF; stop early once the child exited and the pipe is drained
  // (a grandchild it left behind may keep the pipe open).
  for (;;) {
    // Non-blocking reap each round; once the child has exited, poll gets a zero timeout and the
    // loop only drains what is already buffered.
    if (!exited) {
      pid_t r = ::waitpid(pid, &status, WNOHANG);
      if (r == pid) exited = true;
    }
    pollfd pfd{pipeFds[0], POLLIN, 0};
    // The 20 ms poll while the child runs lets the loop notice its exit and the deadline promptly
    // even when it prints nothing.
    const int ready = ::poll(&pfd, 1, exited ? 0 : 20);
    if (ready > 0) {
      ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
      if (n > 0) {
        result.output.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      // EOF: every writer, grandchildren included, has closed the pipe.
      if (n == 0) break;
      if (errno != EINTR && errno != EAGAIN) break;
      continue;
    }
    if (ready < 0 && errno != EINTR) break;
    // Child reaped and nothing readable right now: stop without waiting for EOF from a grandchild
    // still holding the pipe.
    if (exited && ready == 0) break;
    // A timeout only marks the result here; the kill and reap follow after the loop.
    if (Clock::now() >= deadline) {
      result.timedOut = true;
      break;
    }
  }
  ::close(pipeFds[0]);
  // The loop can end before the child was reaped (EOF, poll error); it then waits for what remains
  // of the deadline, clamped at zero, and otherwise kills the group and the pid and reaps it so no
  // zombie remains.
  if (!exited) {
    if (!result.timedOut && waitFor(pid, std::max(std::chrono::milliseconds(0),
                                                  std::chrono::duration_cast<std::chrono::milliseconds>(
                                                      deadline - Clock::now())),
                                    status)) {
      exited = true;
    } else {
      result.timedOut = true;
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  // A run marked as timed out reports -1 even if the final wait reaped a normal exit.
  result.exitCode = result.timedOut ? -1 : exitCodeOf(status);
  return result;
}

// Computed once and cached in a function-local static; a non-root process gets its reason without
// any command being run.
std::string netnsUnavailableReason() {
  static const std::string reason = [] {
    if (::geteuid() != 0) return std::string("skipped: needs root to create network namespaces");
    // `ip netns list` changes nothing, so it only checks that `ip` runs and accepts the netns
    // subcommand.
    CommandResult r = runCommand({"ip", "netns", "list"}, std::chrono::milliseconds(10000));
    if (!r.ok()) return "skipped: `ip netns` is not usable here: " + r.output;
    return std::string();
  }();
  return reason;
}

std::string currentExecutable() {
  char buf[4096];
  // readlink does not NUL-terminate; the returned length builds the string, and a failure gives an
  // empty one.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<std::size_t>(n));
}

// Example: pid 4321, third Netns of the process, label "two hosts" gives "vx4321-2-two_hosts"; the
// pid prefix is what sweepLeakedNamespaces looks for.
Netns::Netns(const std::string& label) {
  name_ = "vx" + std::to_string(::getpid()) + "-" + std::to_string(gNamespaceCounter.fetch_add(1)) + "-" +
          sanitizeLabel(label);
  sweepLeakedNamespaces();
  CommandResult r;
  // `ip netns add` can lose a race on first use of /run/netns with another
  // program doing the same; one retry covers it.
  for (int attempt = 0; attempt < 2 && !r.ok(); ++attempt) r = runCommand({"ip", "netns", "add", name_});
  // After two failed attempts error_ holds the last output and ok() stays false; nothing was
  // created, so the destructor has nothing to delete.
  if (!r.ok()) {
    error_ = "ip netns add " + name_ + " failed: " + r.output;
    return;
  }
  // Set before any further setup so that cleanup() deletes the namespace if a later step fails.
  created_ = true;
  if (auto up = linkUp("lo"); !up) error_ = up.message();
  // On failure the half-built namespace is deleted, ok() reports false and error() keeps the
  // reason.
  if (!error_.empty()) {
    cleanup();
    created_ = false;
  }
}

// Runs when a failed ASSERT returns from the test body, so namespaces are removed after failing
// tests as well.
Netns::~Netns() { cleanup(); }

// stop() erases each pid from children_, so every round shrinks the vector and the loop ends; own
// children go first, then leftovers, then the namespace itself.
void Netns::cleanup() {
  while (!children_.empty()) stop(children_.back());
  if (!created_) return;
  // Anything else still inside (e.g. left behind by an exec'd command).
  CommandResult pids = runCommand({"ip", "netns", "pids", name_});
  // The listing holds one pid per line; an empty or failed listing yields no pids.
  std::istringstream in(pids.output);
  long pid = 0;
  // Pid 1 and this process are never signalled, even if the listing contains them.
  while (in >> pid) {
    if (pid > 1 && pid != ::getpid()) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  // Deletion is tried up to three times, 100 ms apart, giving killed processes time to exit;
  // created_ is cleared either way, so a second cleanup does nothing.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (runCommand({"ip", "netns", "del", name_}).ok()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  created_ = false;
}

::testing::AssertionResult Netns::ip(const std::vector<std::string>& args) const {
  // E.g. ip({"link", "set", "lo", "up"}) runs `ip -n vx4321-0-lo link set lo up`.
  std::vector<std::string> argv{"ip", "-n", name_};
  argv.insert(argv.end(), args.begin(), args.end());
  return runChecked(argv);
}

::testing::AssertionResult Netns::addAddress(const std::string& dev, const std::string& cidr) const {
  return ip({"addr", "add", cidr, "dev", dev});
}

::testing::AssertionResult Netns::linkUp(const std::string& dev) const { return ip({"link", "set", dev, "up"}); }

::testing::AssertionResult Netns::addRoute(const std::vector<std::string>& spec) const {
  std::vector<std::string> args{"route", "add"};
  args.insert(args.end(), spec.begin(), spec.end());
  return ip(args);
}

::testing::AssertionResult Netns::setSysctl(const std::string& key, const std::string& value) const {
  std::vector<std::string> argv{"sysctl", "-w", key + "=" + value};
  // sysctl is not an `ip` subcommand, so it runs inside through exec() and checked() builds the
  // AssertionResult.
  return checked(argv, exec(argv));
}

::testing::AssertionResult Netns::addNeighbour(const std::string& dev, const std::string& address,
                                               const std::string& mac, bool permanent) const {
  // "replace" rather than "add", so an entry that already exists is overwritten instead of
  // failing.
  return ip({"neigh", "replace", address, "lladdr", mac, "dev", dev, "nud", permanent ? "permanent" : "reachable"});
}

// `ip netns exec` enters the namespace and then runs argv; the limit bounds the whole `ip` process
// group.
CommandResult Netns::exec(const std::vector<std::string>& argv, std::chrono::milliseconds limit) const {
  std::vector<std::string> full{"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  return runCommand(full, limit);
}

// Returns -1 without forking when the namespace was not created, argv is empty or the log file
// cannot be opened.
pid_t Netns::start(const std::vector<std::string>& argv, const std::string& logPath) {
  if (!created_ || argv.empty()) return -1;
  std::vector<std::string> full{"ip", "netns", "exec", name_};
  full.insert(full.end(), argv.begin(), argv.end());
  ArgvBuffer args(full);
  // O_CLOEXEC on the parent's descriptor: the child's copies on 1 and 2 survive exec while the
  // original does not.
  const int out = logPath.empty() ? ::open("/dev/null", O_WRONLY | O_CLOEXEC)
                                  : ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (out < 0) return -1;
  const pid_t pid = ::fork();
  // setsid gives the child a new session and a process group whose id equals its pid, which is
  // what stop() targets with kill(-pid).
  if (pid == 0) {
    ::setsid();
    int devNull = ::open("/dev/null", O_RDONLY);
    if (devNull >= 0) ::dup2(devNull, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    ::execvp(args.pointers[0], args.pointers.data());
    ::_exit(127);
  }
  ::close(out);
  // out is closed whether or not fork succeeded; a failed fork is not recorded.
  if (pid < 0) return -1;
  // Recorded so cleanup() stops it if the test never calls stop().
  children_.push_back(pid);
  return pid;
}

// The pid is erased first, so children_ stays consistent for any pid; r < 0 means there is no
// child to reap (already reaped or never ours), and -1 comes back without any signal sent.
int Netns::stop(pid_t pid, std::chrono::milliseconds grace) {
  std::erase(children_, pid);
  int status = 0;
  pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) return exitCodeOf(status);
  if (r < 0) return -1;
  ::kill(-pid, SIGTERM);
  ::kill(pid, SIGTERM);
  // A process that exits within grace after SIGTERM returns its own status, e.g. 0 when it handles
  // SIGTERM and exits cleanly.
  if (waitFor(pid, grace, status)) return exitCodeOf(status);
  ::kill(-pid, SIGKILL);
  ::kill(pid, SIGKILL);
  // After SIGKILL the wait blocks until the child is reaped, retrying only on EINTR.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return -1;
}

// Any nonzero result (reaped or error) counts as not running; when this call reaps the process its
// status is dropped, and a later stop() returns -1.
bool Netns::running(pid_t pid) {
  int status = 0;
  return ::waitpid(pid, &status, WNOHANG) == 0;
}

// The lambda captures by reference; join() before returning keeps path, joined and body alive for
// the thread's whole life.
bool Netns::runInsideThread(const std::function<void()>& body) {
  if (!created_) return false;
  const std::string path = "/run/netns/" + name_;
  bool joined = false;
  std::thread worker([&] {
    // The network namespace is per thread: only this thread moves, and it
    // ends with the function, so no other code runs in the wrong namespace.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // If the namespace file cannot be opened or setns fails, joined stays false and body never
    // runs.
    if (fd < 0) return;
    if (::setns(fd, CLONE_NEWNET) == 0) joined = true;
    ::close(fd);
    if (joined) body();
  });
  worker.join();
  return joined;
}

::testing::AssertionResult addVeth(const VethEnd& a, const VethEnd& b) {
  // Fails without running anything when either end has no namespace or its namespace was not
  // created.
  if (a.ns == nullptr || b.ns == nullptr || !a.ns->ok() || !b.ns->ok())
    return ::testing::AssertionFailure() << "addVeth needs two created namespaces";
  // Created in a's namespace under its final name so that the host never
  // holds (or collides on) either interface name.
  std::vector<std::string> argv{"ip", "-n", a.ns->name(), "link", "add", a.ifname};
  if (!a.mac.empty()) argv.insert(argv.end(), {"address", a.mac});
  argv.insert(argv.end(), {"type", "veth", "peer", "name", b.ifname, "netns", b.ns->name()});
  if (!b.mac.empty()) argv.insert(argv.end(), {"address", b.mac});
  if (auto r = runChecked(argv); !r) return r;
  // Each end gets its address before link up; the first failure returns at once, and the pair
  // stays until either namespace is deleted.
  for (const VethEnd* end : {&a, &b}) {
    if (!end->cidr.empty()) {
      if (auto r = end->ns->addAddress(end->ifname, end->cidr); !r) return r;
    }
    if (auto r = end->ns->linkUp(end->ifname); !r) return r;
  }
  return ::testing::AssertionSuccess();
}

}  // namespace test_support
