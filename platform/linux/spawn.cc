#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace platform {
namespace {

// Runs jobs on the thread keepSpawnPrivileges started; never destroyed, as
// programs may be started until the process ends.
class Spawner {
 public:
  Spawner() : thread_([this] { run(); }) { thread_.detach(); }

  // Runs `job` on the spawner thread and waits for it.
  void call(const std::function<void()>& job) {
    bool done = false;
    std::unique_lock lock(mutex_);
    jobs_.push_back([&] {
      job();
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
std::atomic<Spawner*> spawner{nullptr};  // set once, never freed

// The argument vector of argv for posix_spawn (pointers into argv).
std::vector<char*> argumentPointers(const std::vector<std::string>& argv) {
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

}  // namespace

void keepSpawnPrivileges() {
  std::call_once(spawner_once, [] { spawner.store(new Spawner(), std::memory_order_release); });
}

int startDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  std::vector<char*> args = argumentPointers(argv);
  posix_spawnattr_t attr;
  startWithDefaultSignals(attr, POSIX_SPAWN_SETSID);

  pid_t pid = -1;
  int rc = 0;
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
  if (!result.timedOut && WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

}  // namespace platform
