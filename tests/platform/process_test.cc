#include "platform/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/capability.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

constexpr char kHelperVariable[] = "VELOXA_PROCESS_TEST_HELPER";
constexpr char kHelperFilter[] = "--gtest_filter=ProcessHelper.Run";
// Where a started program's report goes (its stdout carries the test log).
constexpr int kOutputFd = 3;

// Work done by a copy of this test program that another test started (see
// startProgram): "kill:<name>" ends with killProcesses' count as exit code;
// "path" removes its own executable and prints programPath(),
// programDirectory() and programFileName() on three lines to kOutputFd.
TEST(ProcessHelper, Run) {
  const char* job = std::getenv(kHelperVariable);
  if (job == nullptr) GTEST_SKIP() << "only run by other tests";
  std::string what(job);
  if (what.rfind("kill:", 0) == 0) ::_exit(killProcesses(what.substr(5)));
  if (what == "path") {
    ::unlink(programPath().c_str());
    std::string out = programPath() + "\n" + programDirectory() + "\n" + programFileName() + "\n";
    (void)!::write(kOutputFd, out.data(), out.size());
    ::_exit(0);
  }
  ::_exit(100);
}

using test_support::TempDir;

// A started program; killed and reaped when still running at destruction.
class Program {
 public:
  // Starts path with args and, when job is given, the helper variable set;
  // returns once the exec happened. Descriptor kOutputFd of the program is a
  // pipe read by output().
  Program(const fs::path& path, std::vector<std::string> args, const char* job = nullptr) {
    int exec_pipe[2];
    int out_pipe[2];
    if (::pipe2(exec_pipe, O_CLOEXEC) != 0) return;
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return;
    args.insert(args.begin(), path.filename().string());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      // dup2 onto itself would keep close-on-exec set.
      if (out_pipe[1] == kOutputFd) {
        ::fcntl(kOutputFd, F_SETFD, 0);
      } else {
        ::dup2(out_pipe[1], kOutputFd);
      }
      if (job != nullptr) ::setenv(kHelperVariable, job, 1);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
    ::close(exec_pipe[1]);
    ::close(out_pipe[1]);
    out_fd_ = out_pipe[0];
    // The write end closes with the exec (or the child's failure).
    pollfd p{exec_pipe[0], POLLIN, 0};
    ::poll(&p, 1, 5000);
    ::close(exec_pipe[0]);
  }
  ~Program() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
  }

  pid_t pid() const { return pid_; }

  int join() {
    int status = -1;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return status;
  }

  // Everything the program wrote to kOutputFd (reads until it closes it).
  std::string output() {
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(out_fd_, buffer, sizeof(buffer))) > 0) text.append(buffer, n);
    return text;
  }

 private:
  pid_t pid_ = -1;
  int out_fd_ = -1;
};

bool copyExecutable(const fs::path& from, const fs::path& to) {
  std::error_code error;
  fs::create_directories(to.parent_path(), error);
  return fs::copy_file(from, to, error) && !error;
}

TEST(ProcessTest, ProgramPathDirectoryAndNameAlsoAfterTheFileIsRemoved) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const fs::path copy = dir.path() / "bin dir" / "path-helper";
  ASSERT_TRUE(copyExecutable(programPath(), copy));

  Program helper(copy, {kHelperFilter}, "path");
  std::string out = helper.output();
  int status = helper.join();
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
  EXPECT_FALSE(fs::exists(copy));
  EXPECT_EQ(out, copy.string() + "\n" + copy.parent_path().string() + "\npath-helper\n");
}

TEST(ProcessTest, ElevatedAsRootOrWithBothNetworkCapabilities) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  EXPECT_TRUE(isElevated());

  struct Case {
    const char* what;
    std::vector<cap_value_t> caps;
    bool elevated;
  };
  const Case cases[] = {
      {"no capabilities", {}, false},
      {"CAP_NET_ADMIN only", {CAP_NET_ADMIN}, false},
      {"CAP_NET_RAW only", {CAP_NET_RAW}, false},
      {"both", {CAP_NET_ADMIN, CAP_NET_RAW}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Keep the permitted set across the change of user, then make exactly
      // the listed capabilities effective.
      if (::prctl(PR_SET_KEEPCAPS, 1) != 0 || ::setgroups(0, nullptr) != 0 ||
          ::setgid(65534) != 0 || ::setuid(65534) != 0) {
        ::_exit(10);
      }
      cap_t caps = cap_init();
      if (!c.caps.empty()) {
        cap_set_flag(caps, CAP_PERMITTED, static_cast<int>(c.caps.size()), c.caps.data(), CAP_SET);
        cap_set_flag(caps, CAP_EFFECTIVE, static_cast<int>(c.caps.size()), c.caps.data(), CAP_SET);
      }
      if (cap_set_proc(caps) != 0) ::_exit(11);
      ::_exit(isElevated() ? 1 : 0);
    }
    int status = -1;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), c.elevated ? 1 : 0);
  }
}

// A sleeping program and a copy of this test program share one base name in
// two directories; the second kills by that name: the first dies, the
// killer itself survives. The sleeper's file is removed first, as an update
// would replace it.
TEST(ProcessTest, FindAndKillByExecutableBaseNameSparesTheCaller) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string name = "vlx-kill-" + std::to_string(::getpid());
  const fs::path sleeper_path = dir.path() / "a" / name;
  const fs::path killer_path = dir.path() / "b" / name;
  ASSERT_TRUE(copyExecutable("/bin/sleep", sleeper_path));
  ASSERT_TRUE(copyExecutable(programPath(), killer_path));

  Program sleeper(sleeper_path, {"30"});
  ASSERT_GT(sleeper.pid(), 0);
  fs::remove(sleeper_path);

  EXPECT_EQ(findProcesses(name), std::vector<pid_t>{sleeper.pid()});
  std::string upper = name;
  std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
  EXPECT_EQ(findProcesses(upper), std::vector<pid_t>{sleeper.pid()});
  EXPECT_TRUE(findProcesses(name + "x").empty());
  EXPECT_TRUE(findProcesses(name.substr(1)).empty());
  EXPECT_EQ(killProcesses(name + "x"), 0);

  const std::string job = "kill:" + name;
  Program killer(killer_path, {kHelperFilter}, job.c_str());
  int killer_status = killer.join();
  ASSERT_TRUE(WIFEXITED(killer_status)) << "the killer must not kill itself";
  EXPECT_EQ(WEXITSTATUS(killer_status), 1);

  int sleeper_status = sleeper.join();
  ASSERT_TRUE(WIFSIGNALED(sleeper_status));
  EXPECT_EQ(WTERMSIG(sleeper_status), SIGKILL);
  EXPECT_TRUE(findProcesses(name).empty());
}

}  // namespace
}  // namespace platform
