/*
 * Starts external programs on Linux and collects their results. Once keepSpawnPrivileges has run,
 * every fork or posix_spawn is handed to a single Spawner thread; before that it runs on the
 * calling thread. startProgram forks by hand so it can switch to another user, change directory
 * and optionally detach, and it learns of success or failure through a close-on-exec status pipe
 * that carries StartRecords. startDetached and runProgram use posix_spawn with default signals and
 * stdin on /dev/null, and runProgram also captures output under a timeout. waitForChild reaps a
 * started child, or hands the wait to a background thread once its limit passes.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/close_range.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

extern char** environ;

namespace platform {
namespace {

// Runs jobs on the thread keepSpawnPrivileges started; never destroyed, as
// programs may be started until the process ends.
class Spawner {
 public:
  // Members are initialized in declaration order and thread_ is declared last, so mutex_, both
  // conditions and jobs_ exist before run() starts using them.
  Spawner() : thread_([this] { run(); }) { thread_.detach(); }

  // Runs `job` on the spawner thread and waits for it.
  void call(const std::function<void()>& job) {
    // done and job are captured by reference, which is valid because call blocks until the wrapper
    // has set done; call must never run on the spawner thread itself, or it would wait for a job
    // only that thread can run.
    bool done = false;
    std::unique_lock lock(mutex_);
    jobs_.push_back([&] {
      job();
      // done is set under mutex_, so the caller cannot check the predicate, miss the notify and
      // then sleep forever.
      std::lock_guard finished(mutex_);
      done = true;
      done_.notify_all();
    });
    ready_.notify_one();
    done_.wait(lock, [&] { return done; });
  }

 private:
  void run() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lock(mutex_);
        // Jobs run one at a time in FIFO order, and outside the lock, so other callers can enqueue
        // while one runs.
        ready_.wait(lock, [this] { return !jobs_.empty(); });
        job = std::move(jobs_.front());
        jobs_.pop_front();
      }
      job();
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable done_;
  std::deque<std::function<void()>> jobs_;
  std::thread thread_;
};

std::once_flag spawner_once;
// The acquire load in onSpawnerThread pairs with the release store in keepSpawnPrivileges, so a
// non-null pointer always refers to a fully constructed Spawner.
std::atomic<Spawner*> spawner{nullptr};  // set once, never freed

// The argument vector of argv for posix_spawn (pointers into argv).
std::vector<char*> argumentPointers(const std::vector<std::string>& argv) {
  // The pointers alias argv's string buffers, so argv must outlive the result and stay unchanged;
  // the trailing nullptr terminates the vector for exec.
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  return args;
}

// The program starts the ordinary way whatever the calling thread blocks or
// the process ignores (the client blocks its quit signals everywhere):
// nothing blocked and every signal at its default action.
void startWithDefaultSignals(posix_spawnattr_t& attr, int extra_flags) {
  posix_spawnattr_init(&attr);
  sigset_t signals;
  sigemptyset(&signals);
  posix_spawnattr_setsigmask(&attr, &signals);
  sigfillset(&signals);
  posix_spawnattr_setsigdefault(&attr, &signals);
  posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | extra_flags));
}

// Runs the spawn on the thread that kept the privileges, when there is one.
void onSpawnerThread(const std::function<void()>& start) {
  if (Spawner* keeper = spawner.load(std::memory_order_acquire)) {
    keeper->call(start);
  } else {
    start();
  }
}

// Our environment made fit for `user`: see StartOptions::user.
std::vector<std::string> environmentFor(const DesktopUser& user) {
  // All of these are removed, but only HOME, USER, LOGNAME and, when present, XDG_RUNTIME_DIR get
  // new values, so the XDG_*_HOME variables end up unset.
  static constexpr std::string_view kReplaced[] = {
      "HOME",           "USER",          "LOGNAME",        "XDG_CONFIG_HOME", "XDG_DATA_HOME",
      "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_RUNTIME_DIR"};
  const std::string runtime = "/run/user/" + std::to_string(user.uid);
  struct stat st {};
  // For uid 1000 this checks /run/user/1000, which counts only as a directory owned by that uid;
  // the bus must then be a socket at /run/user/1000/bus.
  const bool hasRuntime = ::stat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == user.uid;
  const std::string bus = runtime + "/bus";
  const bool hasBus = hasRuntime && ::stat(bus.c_str(), &st) == 0 && S_ISSOCK(st.st_mode);

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // An entry without '=' yields npos, so the whole entry is taken as the name.
    const std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const std::string_view r : kReplaced) replaced = replaced || name == r;
    // Our bus address is dropped only when the user's own bus replaces it; otherwise it is kept.
    if (hasBus && name == "DBUS_SESSION_BUS_ADDRESS") replaced = true;
    if (!replaced) env.emplace_back(entry);
  }
  env.push_back("HOME=" + user.home);
  env.push_back("USER=" + user.name);
  env.push_back("LOGNAME=" + user.name);
  if (hasRuntime) env.push_back("XDG_RUNTIME_DIR=" + runtime);
  if (hasBus) env.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + bus);
  return env;
}

// Records the child side sends on its status pipe.
struct StartRecord {
  char kind;  // 'P': the pid of the program (from the intermediate), 'E': errno of a failed step
  int value;
};

// _exit skips atexit handlers and stdio flushing in the forked child; the write result is ignored
// because the child exits either way.
[[noreturn]] void failChild(int status_fd, int err) {
  const StartRecord record{'E', err};
  (void)!::write(status_fd, &record, sizeof record);
  ::_exit(127);
}

// The child side of startProgram, between fork and exec: only calls that
// are safe after fork in a threaded process.
[[noreturn]] void becomeProgram(int status_fd, char* const* args, char* const* env, const char* directory,
                                const DesktopUser* user, const std::vector<gid_t>& groups) {
  sigset_t none;
  sigemptyset(&none);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  // Handlers are reset before the mask is cleared, so a signal that was pending gets its default
  // action rather than an inherited handler; sigaction simply fails for SIGKILL and SIGSTOP.
  for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);

  // null_fd is close-on-exec, so only its copy on fd 0 reaches the program.
  const int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null_fd < 0 || ::dup2(null_fd, 0) < 0) failChild(status_fd, errno);
  if (user != nullptr) {
    // Groups and gid must change before setuid, since a process that has dropped to an
    // unprivileged uid can no longer change them.
    if (::setgroups(groups.size(), groups.data()) != 0 || ::setgid(user->gid) != 0 || ::setuid(user->uid) != 0) {
      failChild(status_fd, errno);
    }
    // Confirms the switch really took effect and reports EPERM if any id still differs.
    if (::getuid() != user->uid || ::geteuid() != user->uid || ::getegid() != user->gid) failChild(status_fd, EPERM);
  }
  if (directory != nullptr && ::chdir(directory) != 0) failChild(status_fd, errno);
  ::syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC);
  ::execve(args[0], args, env);
  failChild(status_fd, errno);
}

}  // namespace

pid_t startProgram(const std::vector<std::string>& argv, const StartOptions& options) {
  // An empty argv or an empty program path fails with EINVAL.
  if (argv.empty() || argv[0].empty()) {
    errno = EINVAL;
    return -1;
  }
  // A user marked self counts as no user: the child keeps our identity, environment and directory
  // choice.
  const DesktopUser* user = options.user != nullptr && !options.user->self ? options.user : nullptr;
  std::vector<std::string> env_strings;
  std::vector<gid_t> groups;
  std::string directory = options.directory;
  if (user != nullptr) {
    if (user->gid == static_cast<gid_t>(-1) || user->name.empty()) {
      errno = EINVAL;
      return -1;
    }
    env_strings = environmentFor(*user);
    // When the buffer is too small, getgrouplist returns -1 and sets n to the count it needs; for
    // example, 64 slots with n=80 retries with 80, and n not larger doubles the size. After four
    // failures, groups holds only the primary gid.
    int count = 64;
    for (int attempt = 0; attempt < 4; ++attempt) {
      groups.resize(static_cast<std::size_t>(count));
      int n = count;
      if (::getgrouplist(user->name.c_str(), user->gid, groups.data(), &n) >= 0) {
        groups.resize(static_cast<std::size_t>(n));
        break;
      }
      count = n > count ? n : count * 2;
      groups.assign(1, user->gid);
    }
    if (directory.empty()) {
      struct stat st {};
      // Falls back to "/" when home is empty, missing or not a directory.
      directory = !user->home.empty() && ::stat(user->home.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? user->home : "/";
    }
  } else {
    for (char** e = environ; *e != nullptr; ++e) env_strings.emplace_back(*e);
  }
  std::vector<char*> args = argumentPointers(argv);
  std::vector<char*> env = argumentPointers(env_strings);

  int status_pipe[2];
  // A successful execve closes the write end in the program, and the parent's copy is closed after
  // the fork, so the read end sees EOF.
  if (::pipe2(status_pipe, O_CLOEXEC) != 0) return -1;
  const char* dir = directory.empty() ? nullptr : directory.c_str();

  pid_t forked = -1;
  int fork_error = 0;
  onSpawnerThread([&] {
    // The child continues inside this lambda and never returns from it; only the parent, or a
    // failed fork, returns.
    forked = ::fork();
    if (forked < 0) fork_error = errno;
    if (forked != 0) return;
    ::close(status_pipe[0]);
    ::setsid();
    // The intermediate child forks the program, reports its pid in a 'P' record and exits, leaving
    // the program without our process as its parent.
    if (options.detached) {
      const pid_t program = ::fork();
      if (program < 0) failChild(status_pipe[1], errno);
      if (program > 0) {
        const StartRecord record{'P', program};
        (void)!::write(status_pipe[1], &record, sizeof record);
        ::_exit(0);
      }
    }
    becomeProgram(status_pipe[1], args.data(), env.data(), dir, user, groups);
  });
  ::close(status_pipe[1]);
  // forked is negative only if fork failed, since the child never reaches this point.
  if (forked < 0) {
    ::close(status_pipe[0]);
    errno = fork_error;
    return -1;
  }

  // The pipe reaches its end when the program image replaced the child
  // (close-on-exec) or the child gave up; the bound only guards against a
  // child stuck before exec.
  pid_t program = options.detached ? -1 : forked;
  int error = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  StartRecord record{};
  std::size_t have = 0;
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    // On timeout the loop stops and the child is left running; program keeps forked, or -1 when
    // detached.
    if (left <= 0) break;
    pollfd pfd{status_pipe[0], POLLIN, 0};
    const int n = ::poll(&pfd, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // A read may return part of a record, so have accumulates bytes until a whole StartRecord is
    // in hand.
    const ssize_t got = ::read(status_pipe[0], reinterpret_cast<char*>(&record) + have, sizeof record - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    have += static_cast<std::size_t>(got);
    if (have < sizeof record) continue;
    have = 0;
    if (record.kind == 'P') program = record.value;
    // An 'E' record with value 0 becomes EIO, so a failure never reads as success.
    if (record.kind == 'E') error = record.value != 0 ? record.value : EIO;
  }
  ::close(status_pipe[0]);
  if (options.detached) {
    // Reaps the intermediate that exits right after its report, or a failed non-detached child; a
    // started non-detached program is left for the caller to reap.
    while (::waitpid(forked, nullptr, 0) < 0 && errno == EINTR) {
    }
  } else if (error != 0) {
    while (::waitpid(forked, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // In detached mode, program stays -1 when no 'P' record arrived, which is reported as ECHILD.
  if (error != 0 || program <= 0) {
    errno = error != 0 ? error : ECHILD;
    return -1;
  }
  return program;
}

ChildWait waitForChild(pid_t pid, std::chrono::milliseconds limit) {
  ChildWait result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      // A child ended by a signal reports exitCode -1.
      result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      return result;
    }
    if (done < 0 && errno != EINTR) return result;  // not our child (any more)
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  result.running = true;
  // Past the limit, a detached thread blocks in waitpid so the child is still reaped when it ends.
  std::thread([pid] {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return result;
}

void keepSpawnPrivileges() {
  // Only the first call creates the Spawner; later calls do nothing.
  std::call_once(spawner_once, [] { spawner.store(new Spawner(), std::memory_order_release); });
}

int startDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, stdin comes from /dev/null and descriptors 3 and up are closed, while stdout and
  // stderr are inherited.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<char*> args = argumentPointers(argv);
  posix_spawnattr_t attr;
  startWithDefaultSignals(attr, POSIX_SPAWN_SETSID);

  pid_t pid = -1;
  int rc = 0;
  // posix_spawn takes args[0] as a path without a PATH search, unlike the posix_spawnp in
  // runProgram; the pid is returned without waiting, so the caller must reap it.
  onSpawnerThread([&] { rc = posix_spawn(&pid, args[0], &actions, &attr, args.data(), environ); });
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

SpawnResult runProgram(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  SpawnResult result;
  if (argv.empty()) return result;

  int pipe_fds[2];
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return result;

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // stdout and stderr both go to the pipe; dup2 leaves these copies open across exec while the
  // original pipe descriptors close.
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);

  std::vector<char*> args = argumentPointers(argv);
  posix_spawnattr_t attr;
  startWithDefaultSignals(attr, 0);

  pid_t pid = -1;
  int rc = 0;
  onSpawnerThread([&] { rc = posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ); });
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed, or read would never see EOF.
  close(pipe_fds[1]);
  if (rc != 0) {
    close(pipe_fds[0]);
    return result;
  }

  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      // SIGKILL ends the program, and the waitpid below reaps it.
      kill(pid, SIGKILL);
      break;
    }
    pollfd pfd{pipe_fds[0], POLLIN, 0};
    const int n = poll(&pfd, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) continue;
    const ssize_t got = read(pipe_fds[0], buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;  // every writer closed: the program ended or closed its output
    result.output.append(buf, static_cast<std::size_t>(got));
  }
  close(pipe_fds[0]);

  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // exitCode is set only on a normal exit without timeout; otherwise it keeps SpawnResult's
  // default.
  if (!result.timedOut && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

}  // namespace platform
