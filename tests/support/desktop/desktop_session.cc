/*
 * Starts a private X server and session bus as child processes for tests, and tears them down
 * along with everything they spawned. spawnServer forks each server into its own process group,
 * with fd 3 as a report pipe. start() then reads the display number and the bus address from those
 * pipes under one shared deadline. Cleanup finds processes in two ways: by ancestry, through ppid
 * links in /proc, and by an environment value that names the session directory. It sends SIGTERM
 * and then SIGKILL, waits within bounds, and removes the directory. A lazily started shared
 * session, torn down by a gtest Environment, backs sharedDesktopSession and initGtk.
 */
#include "tests/support/desktop/desktop_session.h"

#include <fcntl.h>
#include <gtk/gtk.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>
#include <system_error>
#include <thread>

#include "tests/support/argv_buffer.h"
#include "tests/support/netns.h"

// Read directly so the marker can be filtered out of the servers' environment, and so the
// session's variables can be laid over this process's environment for children.
extern char** environ;

namespace test_support {
namespace {

using Clock = std::chrono::steady_clock;

// Directory names follow "<prefix><pid>-XXXXXX"; removeStaleSessionDirectories parses the pid back
// out of this layout to tell live sessions from orphaned ones.
constexpr char kDirectoryPrefix[] = "veloxa-desktop-";
// The child dup2s its write end onto this number before exec. The same number is passed to Xvfb as
// -displayfd and to dbus-daemon as --print-address.
constexpr int kReportFd = 3;  // the fd number a server reports its display/address on
// terminateTree waits up to kTermGrace after SIGTERM and up to kKillGrace after SIGKILL, so stop()
// can block for about five seconds in the worst case.
constexpr std::chrono::milliseconds kTermGrace{3000};
constexpr std::chrono::milliseconds kKillGrace{2000};
constexpr char kSessionBusConfig[] = "/usr/share/dbus-1/session.conf";
// Its value is the session directory, and sessionProcesses matches that value. Descendants that
// inherit it can therefore be found even after the test binary has died.
constexpr char kMarkerVariable[] = "VELOXA_DESKTOP_SESSION";

// Checks each PATH entry for an executable file with that name, using a default list when PATH is
// unset. Empty entries are skipped rather than treated as the current directory.
bool onPath(const std::string& name) {
  const char* path = ::getenv("PATH");
  std::istringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// Returns the whole file, or an empty string when it cannot be opened. Callers treat an empty
// /proc file as a process that no longer exists.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}


// pid stays -1 when spawning failed. The caller owns reportFd and must close it on every path.
struct Server {
  pid_t pid = -1;
  int reportFd = -1;  // read end of the pipe the server writes its first line to
};

// Starts argv in its own process group with a parent-death SIGTERM; its
// output goes to logPath and fd 3 is the write end of a report pipe.
Server spawnServer(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                   const std::filesystem::path& logPath, std::string* error) {
  Server server;
  int pipeFds[2];
  // O_CLOEXEC on both ends keeps the pipe out of other children. The child clears the flag only on
  // fd 3, just before exec.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return server;
  }
  // If either open fails, its fd is -1 and the child keeps the inherited stream for it instead of
  // failing.
  const int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Both buffers are built before fork, so the child does no allocation between fork and exec.
  ArgvBuffer args(argv);
  ArgvBuffer envp(env);
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    // Dies with the thread that started it, and not later: the parent may
    // already be gone before the signal was armed.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent exited between fork and prctl, the child was already reparented and would
    // never receive the death signal, so it quits at once with 126.
    if (::getppid() != parent) ::_exit(126);
    // The signal mask and dispositions inherited from the test process are reset, so SIGTERM from
    // stop() or from the death signal actually ends the server.
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGPIPE}) ::signal(sig, SIG_DFL);
    if (nullFd >= 0) ::dup2(nullFd, 0);
    if (logFd >= 0) {
      ::dup2(logFd, 1);
      ::dup2(logFd, 2);
    }
    // If pipe2 returned fd 3 as the write end, dup2 onto itself would leave O_CLOEXEC set, so the
    // flag is cleared directly instead.
    if (pipeFds[1] == kReportFd) {
      ::fcntl(kReportFd, F_SETFD, 0);
    } else {
      ::dup2(pipeFds[1], kReportFd);
    }
    ::execvpe(args.pointers[0], args.pointers.data(), envp.pointers.data());
    // Exit code 127 distinguishes a failed exec from the 126 used above.
    static const char kMessage[] = "exec failed\n";
    ssize_t ignored = ::write(2, kMessage, sizeof kMessage - 1);
    (void)ignored;
    ::_exit(127);
  }
  // errno is saved before close() can overwrite it, for the fork error message.
  const int forkErrno = errno;
  if (logFd >= 0) ::close(logFd);
  if (nullFd >= 0) ::close(nullFd);
  ::close(pipeFds[1]);
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(forkErrno);
    ::close(pipeFds[0]);
    return server;
  }
  ::setpgid(pid, pid);  // also from here, so a kill of the group cannot miss it
  server.pid = pid;
  server.reportFd = pipeFds[0];
  return server;
}

// Reads the first line a server writes on its report pipe. Empty on EOF
// (the server exited) or when `deadline` passed (then *timedOut).
std::string readReportLine(int fd, Clock::time_point deadline, bool* timedOut) {
  std::string line;
  char buf[256];
  *timedOut = false;
  for (;;) {
    // The remaining time is recomputed on every pass, so EINTR or partial reads never stretch the
    // overall deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      *timedOut = true;
      return {};
    }
    pollfd pfd{fd, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    // A zero from poll means the wait ran out. The next pass then finds left <= 0 and reports a
    // timeout.
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // EOF before any newline means the server exited, and partial text is dropped.
    if (n <= 0) return {};
    line.append(buf, static_cast<std::size_t>(n));
    const std::size_t end = line.find('\n');
    // Anything after the first newline is discarded; for example, reading "99\n" returns "99".
    if (end != std::string::npos) return line.substr(0, end);
  }
}

// ppid of every process, read from /proc/<pid>/stat.
std::vector<std::pair<pid_t, pid_t>> processParents() {
  std::vector<std::pair<pid_t, pid_t>> result;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit entries in /proc are processes.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = readFile(entry.path() / "stat");
    // The command name in parentheses may contain spaces or ')', so parsing starts after the last
    // ')'. The next fields there are the state and then the ppid.
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    long ppid = 0;
    if (fields >> state >> ppid) result.emplace_back(static_cast<pid_t>(std::stol(name)), static_cast<pid_t>(ppid));
  }
  return result;
}

bool ownedByUs(const std::filesystem::path& procEntry) {
  struct stat st {};
  // Compares the owner of the /proc entry with this process's effective uid, so processes of other
  // users are never matched.
  return ::stat(procEntry.c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

// roots and every process descending from them.
std::set<pid_t> processTree(const std::vector<pid_t>& roots) {
  const auto parents = processParents();
  std::set<pid_t> tree(roots.begin(), roots.end());
  // The loop repeats until a pass adds nothing, because /proc order need not put parents first.
  // Example: roots {10} with entries (12,11) then (11,10). Pass one adds 11, pass two adds 12, and
  // pass three adds nothing.
  for (bool grew = true; grew;) {
    grew = false;
    for (const auto& [pid, ppid] : parents) {
      if (tree.count(ppid) != 0 && tree.insert(pid).second) grew = true;
    }
  }
  return tree;
}

// True once pid is reaped (when it is our child or was adopted by us) or no
// longer a live process.
bool processGone(pid_t pid) {
  int status = 0;
  // WNOHANG keeps the check from blocking. For a process that is not our child, waitpid returns
  // -1, which the zombie test below requires.
  const pid_t r = ::waitpid(pid, &status, WNOHANG);
  if (r == pid) return true;
  const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // With no stat file left, the pid no longer exists.
  if (stat.empty()) return true;
  const std::size_t close = stat.rfind(')');
  // A zombie that is not ours waits for its own parent; it runs no more.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z' && r < 0;
}

// Polls every 10 ms and drops pids as they go. On timeout it returns false, leaving the survivors
// in pids.
bool waitAllGone(std::set<pid_t>& pids, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  for (;;) {
    for (auto it = pids.begin(); it != pids.end();) it = processGone(*it) ? pids.erase(it) : std::next(it);
    if (pids.empty()) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void terminateTree(std::vector<pid_t> roots, const std::filesystem::path& directory) {
  if (!directory.empty()) {
    // roots is a by-value copy, so processes found through their environment can be appended
    // without touching the caller's list.
    for (pid_t p : sessionProcesses(directory)) roots.push_back(p);
  }
  std::vector<pid_t> live;
  for (pid_t p : roots) {
    // Unset pids (-1) and this process are skipped. kill(-p) on them would reach init or this
    // process's own group.
    if (p > 0 && p != ::getpid()) live.push_back(p);
  }
  if (live.empty()) return;
  std::set<pid_t> tree = processTree(live);
  // The group signal reaches members whose parent link was missed; the per-pid signals then cover
  // descendants that left the group.
  for (pid_t root : live) ::kill(-root, SIGTERM);
  for (pid_t p : tree) ::kill(p, SIGTERM);
  if (waitAllGone(tree, kTermGrace)) return;
  // Whatever the first signal missed, and children started meanwhile.
  std::vector<pid_t> rest(tree.begin(), tree.end());
  std::set<pid_t> again = processTree(rest);
  // The same order is kept for SIGKILL. Pids that already exited simply fail with ESRCH.
  for (pid_t root : live) ::kill(-root, SIGKILL);
  for (pid_t p : again) ::kill(p, SIGKILL);
  waitAllGone(again, kKillGrace);
}

// Produces two lowercase digits per byte, high nibble first; byte 0xA3 becomes "a3".
std::string hex(const unsigned char* data, std::size_t size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < size; ++i) {
    text.push_back(kDigits[data[i] >> 4]);
    text.push_back(kDigits[data[i] & 0xf]);
  }
  return text;
}

// Writes a fresh MIT-MAGIC-COOKIE-1 to `file` with xauth. The entry has the
// wildcard family and no display number, so it is valid for whichever
// display Xvfb picks; the server reads every cookie in its -auth file.
bool writeCookie(const std::filesystem::path& dir, const std::filesystem::path& file, std::string* error) {
  unsigned char cookie[16];
  // Takes 16 bytes from the kernel; a short result counts as failure.
  if (::getrandom(cookie, sizeof cookie, 0) != static_cast<ssize_t>(sizeof cookie)) {
    *error = std::string("getrandom: ") + std::strerror(errno);
    return false;
  }
  static const char kProtocol[] = "MIT-MAGIC-COOKIE-1";
  // The temporary entry lives inside the session directory and is removed right after the merge,
  // whether or not the merge succeeded.
  const std::filesystem::path entry = dir / "xauth-entry";
  {
    std::ofstream out(entry);
    // xauth's numeric form: family, address, display number, protocol, data.
    out << "ffff 0000  0000  0012 " << hex(reinterpret_cast<const unsigned char*>(kProtocol), sizeof kProtocol - 1)
        << " 0010 " << hex(cookie, sizeof cookie) << "\n";
    if (!out) {
      *error = "cannot write " + entry.string();
      return false;
    }
  }
  const CommandResult r = runCommand({"xauth", "-q", "-f", file.string(), "nmerge", entry.string()});
  std::error_code ignored;
  std::filesystem::remove(entry, ignored);
  // Also fails when xauth exits successfully but the file was not created.
  if (!r.ok() || !std::filesystem::exists(file)) {
    *error = "xauth failed: " + r.output;
    return false;
  }
  return true;
}

}  // namespace

std::vector<pid_t> sessionProcesses(const std::filesystem::path& directory) {
  std::vector<pid_t> result;
  // The trailing slash keeps "/tmp/x-1" from matching "/tmp/x-10/bus". Exact equality covers the
  // bare directory, as in the marker.
  const std::string inside = directory.string() + "/";
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = static_cast<pid_t>(std::stol(name));
    // Processes that exit during the scan read back an empty environ and simply match nothing.
    if (pid == ::getpid() || !ownedByUs(entry.path())) continue;
    const std::string env = readFile(entry.path() / "environ");
    std::size_t begin = 0;
    while (begin < env.size()) {
      // environ holds NUL-separated entries; a missing final NUL still yields the last entry.
      std::size_t end = env.find('\0', begin);
      if (end == std::string::npos) end = env.size();
      const std::string_view variable(env.data() + begin, end - begin);
      const std::size_t equals = variable.find('=');
      // Only the text after the first '=' is compared; an entry without '=' is compared whole.
      const std::string_view value = equals == std::string_view::npos ? variable : variable.substr(equals + 1);
      // A substring search, not a prefix test, so a value like XAUTHORITY=<dir>/Xauthority
      // matches, as does a list that contains such a path.
      if (value == directory.string() || value.find(inside) != std::string_view::npos) {
        result.push_back(pid);
        break;
      }
      begin = end + 1;
    }
  }
  return result;
}

std::string desktopUnavailableReason() {
  for (const char* tool : {"Xvfb", "xauth", "dbus-daemon"}) {
    // Reports only the first missing tool.
    if (!onPath(tool)) return std::string("skipped: ") + tool + " is not installed (Debian xvfb, xauth, dbus)";
  }
  return {};
}

int removeStaleSessionDirectories(const std::filesystem::path& parent) {
  int removed = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(parent, ec)) {
    const std::string name = entry.path().filename().string();
    const std::size_t prefix = sizeof kDirectoryPrefix - 1;
    if (name.compare(0, prefix, kDirectoryPrefix) != 0) continue;
    const std::size_t dash = name.find('-', prefix);
    // Requires 1 to 9 characters between the prefix and the next dash; "<prefix>4711-ab12Cd"
    // yields "4711". Nine digits keep stol within range.
    if (dash == std::string::npos || dash == prefix || dash - prefix > 9) continue;
    const std::string digits = name.substr(prefix, dash - prefix);
    if (digits.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t owner = static_cast<pid_t>(std::stol(digits));
    // The directory is skipped when the owner still exists, and also when the probe fails for any
    // reason other than ESRCH, such as EPERM for a live process of another user.
    if (owner == ::getpid() || ::kill(owner, 0) == 0 || errno != ESRCH) continue;
    struct stat st {};
    // lstat keeps a symlink with a matching name from being followed. Only real directories owned
    // by this user are removed.
    if (::lstat(entry.path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // Processes started with the session's environment (bus-activated
    // services, programs under test) survived their test binary; end them.
    terminateTree({}, entry.path());
    std::error_code removeError;
    // A directory is counted only when entries were removed without error.
    if (std::filesystem::remove_all(entry.path(), removeError) > 0 && !removeError) ++removed;
  }
  return removed;
}

std::unique_ptr<DesktopSession> DesktopSession::start(std::string* error, std::chrono::milliseconds limit) {
  std::string ignoredError;
  // A null error pointer is replaced by a local, so messages can always be written.
  if (error == nullptr) error = &ignoredError;
  const auto begin = Clock::now();
  const auto deadline = begin + limit;
  removeStaleSessionDirectories();
  // Processes the servers start are adopted by this process when a server
  // dies first, so stop() can still reach and reap them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  // The constructor is private, so new is used in place of make_unique.
  std::unique_ptr<DesktopSession> session(new DesktopSession());
  std::string pattern = (std::filesystem::temp_directory_path() /
                         (kDirectoryPrefix + std::to_string(::getpid()) + "-XXXXXX"))
                            .string();
  // mkdtemp replaces the XXXXXX in place and creates the directory with mode 0700.
  if (::mkdtemp(pattern.data()) == nullptr) {
    *error = "mkdtemp " + pattern + ": " + std::strerror(errno);
    return nullptr;
  }
  // The directory is set before anything can fail. Every early null return then destroys session,
  // whose destructor kills the servers started so far and removes the directory.
  session->directory_ = pattern;
  session->xauthority_ = session->directory_ / "Xauthority";
  if (!writeCookie(session->directory_, session->xauthority_, error)) return nullptr;

  const std::filesystem::path xvfbLog = session->directory_ / "xvfb.log";
  const std::filesystem::path busLog = session->directory_ / "dbus.log";
  const std::filesystem::path busSocket = session->directory_ / "bus";
  const std::filesystem::path busConfig = session->directory_ / "bus.conf";
  // The services directory must exist before the configuration names it.
  std::filesystem::create_directory(session->directory_ / "services");
  {
    // The standard session bus plus a service directory of the session's own.
    std::ofstream out(busConfig);
    out << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
        << " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
        << "<busconfig>\n  <include>" << kSessionBusConfig << "</include>\n"
        << "  <servicedir>" << session->serviceDirectory().string() << "</servicedir>\n</busconfig>\n";
    if (!out) {
      *error = "cannot write " + busConfig.string();
      return nullptr;
    }
  }
  // Every process the servers start inherits the marker, so a later sweep
  // can find it when the test binary was killed before it could stop them.
  std::vector<std::string> serverEnv;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    // An inherited marker is dropped, so the servers carry only this session's directory.
    if (std::string_view(*entry).rfind(kMarkerVariable + std::string("="), 0) != 0) serverEnv.emplace_back(*entry);
  }
  serverEnv.push_back(kMarkerVariable + std::string("=") + session->directory_.string());
  Server xvfb = spawnServer({"Xvfb", "-displayfd", std::to_string(kReportFd), "-nolisten", "tcp", "-auth",
                             session->xauthority_.string(), "-noreset", "-screen", "0", "1280x1024x24"},
                            serverEnv, xvfbLog, error);
  // The pid is stored before the check, so the destructor can still end Xvfb if the bus fails to
  // start.
  session->xvfbPid_ = xvfb.pid;
  if (xvfb.pid < 0) return nullptr;
  Server bus = spawnServer({"dbus-daemon", "--config-file=" + busConfig.string(), "--nofork", "--nopidfile",
                            "--print-address=" + std::to_string(kReportFd), "--address=unix:path=" + busSocket.string()},
                           serverEnv, busLog, error);
  session->busPid_ = bus.pid;
  if (bus.pid < 0) {
    ::close(xvfb.reportFd);
    return nullptr;
  }

  bool timedOut = false;
  // Both reads share one deadline, so the total wait stays within limit.
  const std::string displayNumber = readReportLine(xvfb.reportFd, deadline, &timedOut);
  ::close(xvfb.reportFd);
  if (displayNumber.empty() || displayNumber.find_first_not_of("0123456789") != std::string::npos) {
    ::close(bus.reportFd);
    *error = std::string("Xvfb ") + (timedOut ? "did not report a display in time" : "exited without a display") +
             ": " + readFile(xvfbLog);
    return nullptr;
  }
  // Xvfb reports only the number; for example, "99" becomes ":99".
  session->display_ = ":" + displayNumber;
  session->busAddress_ = readReportLine(bus.reportFd, deadline, &timedOut);
  ::close(bus.reportFd);
  if (session->busAddress_.empty()) {
    *error = std::string("dbus-daemon ") + (timedOut ? "did not report its address in time" : "exited") + ": " +
             readFile(busLog);
    return nullptr;
  }
  // Measured from before the stale-directory sweep, so the sweep's time is included.
  session->startupTime_ = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - begin);
  return session;
}

DesktopSession::~DesktopSession() { stop(); }

void DesktopSession::stop() {
  // The directory is passed while it still names the session, so processes found through their
  // environment are ended before it is removed.
  terminateTree({xvfbPid_, busPid_}, directory_);
  // With the pids reset and the directory cleared, a second call does nothing: terminateTree
  // returns at once.
  xvfbPid_ = -1;
  busPid_ = -1;
  if (!directory_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
    directory_.clear();
  }
}

bool DesktopSession::addService(const std::string& busName, const std::string& execLine, std::string* error) const {
  const std::filesystem::path file = serviceDirectory() / (busName + ".service");
  std::ofstream out(file);
  // Overwrites any file of the same name. The stream state after the writes also reflects a failed
  // open.
  out << "[D-BUS Service]\nName=" << busName << "\nExec=" << execLine << "\n";
  if (!out && error != nullptr) *error = "cannot write " + file.string();
  return static_cast<bool>(out);
}

DesktopSession::Environment DesktopSession::environment() const {
  return {
      {"DISPLAY", display_},
      {"XAUTHORITY", xauthority_.string()},
      {"DBUS_SESSION_BUS_ADDRESS", busAddress_},
      {"GDK_BACKEND", "x11"},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      {"NO_AT_BRIDGE", "1"},
  };
}

std::vector<std::string> DesktopSession::childEnvironment() const {
  // Any inherited entry with the same name as an overlay variable is dropped, so each name appears
  // once, and the overlay values come last.
  const Environment overlay = environment();
  std::vector<std::string> result;
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const std::string text = *entry;
    // The name is the text before the first '='; an entry without '=' counts as a name in full.
    const std::string name = text.substr(0, text.find('='));
    const bool replaced =
        std::any_of(overlay.begin(), overlay.end(), [&](const auto& variable) { return variable.first == name; });
    if (!replaced) result.push_back(text);
  }
  for (const auto& [name, value] : overlay) result.push_back(name + "=" + value);
  return result;
}

void DesktopSession::applyToProcess() const {
  // Overwrite flag 1 replaces values this process already had.
  for (const auto& [name, value] : environment()) ::setenv(name.c_str(), value.c_str(), 1);
}

namespace {

struct SharedSession {
  // tried ensures start() is attempted once per process; later calls get the same null result and
  // the same messages.
  bool tried = false;
  std::unique_ptr<DesktopSession> session;
  std::string skipReason;
  std::string error;
};

SharedSession& shared() {
  static SharedSession state;
  return state;
}

// Stops the shared session after the last test, before the process exits.
class SharedSessionTeardown : public ::testing::Environment {
 public:
  // Resetting the pointer runs the destructor, and so stop(), while the process is still intact.
  void TearDown() override { shared().session.reset(); }
};

// Registered during static initialisation, so it is in place before the tests run.
[[maybe_unused]] ::testing::Environment* const kTeardown =
    ::testing::AddGlobalTestEnvironment(new SharedSessionTeardown);

}  // namespace

DesktopSession* sharedDesktopSession(std::string* skipReason, std::string* error) {
  SharedSession& state = shared();
  if (!state.tried) {
    state.tried = true;
    // Missing tools yield a skip reason and no start attempt, leaving error empty.
    state.skipReason = desktopUnavailableReason();
    if (state.skipReason.empty()) {
      state.session = DesktopSession::start(&state.error);
      // The environment is applied only when the session started.
      if (state.session != nullptr) state.session->applyToProcess();
    }
  }
  if (skipReason != nullptr) *skipReason = state.skipReason;
  if (error != nullptr) *error = state.error;
  return state.session.get();
}

bool initGtk(std::string* error) {
  // The lambda runs once, so a failure is cached too and every later call reports it.
  static std::string failure = [] {
    std::string skipReason, startError;
    if (sharedDesktopSession(&skipReason, &startError) == nullptr) {
      return "no desktop session: " + (skipReason.empty() ? startError : skipReason);
    }
    if (!gtk_init_check(nullptr, nullptr)) return std::string("gtk_init_check failed on ") + ::getenv("DISPLAY");
    return std::string();
  }();
  if (error != nullptr) *error = failure;
  return failure.empty();
}

bool iterateMainLoopUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  // The 10 ms source wakes the blocking iteration even when no other event arrives, so done() and
  // the deadline are re-checked.
  const guint tick = g_timeout_add(10, [](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
  // Checked before iterating, so a condition that is already true returns without blocking.
  bool finished = done();
  while (!finished && Clock::now() < deadline) {
    g_main_context_iteration(nullptr, TRUE);
    finished = done();
  }
  g_source_remove(tick);
  return finished;
}

}  // namespace test_support
