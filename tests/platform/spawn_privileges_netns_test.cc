// Programs the client runs keep the privileges the process started with,
// even when the thread that asks descends from one that gave them up (the
// engine library does that to the UI thread before WebKit starts its
// processes). Needs root.
#include <gtest/gtest.h>
#include <linux/securebits.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "platform/spawn.h"

extern char** environ;

namespace {

// What the engine library does to the UI thread: no ambient or inheritable
// capabilities, and as root no capabilities gained on exec.
void giveUpExecPrivileges() {
  ASSERT_EQ(prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0), 0);
  const int bits = prctl(PR_GET_SECUREBITS, 0, 0, 0, 0);
  ASSERT_GE(bits, 0);
  ASSERT_EQ(prctl(PR_SET_SECUREBITS, bits | SECBIT_NOROOT, 0, 0, 0), 0);
}

std::string effectiveCapsOf(const std::string& output) {
  const auto at = output.find("CapEff:");
  return at == std::string::npos ? "" : output.substr(at + 7, output.find('\n', at) - at - 7);
}

// Starts the program straight from the calling thread, as runProgram did.
std::string effectiveCapsSpawnedHere() {
  int fds[2];
  if (pipe(fds) != 0) return "";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  char sh[] = "sh", c[] = "-c", cmd[] = "grep CapEff /proc/self/status";
  char* argv[] = {sh, c, cmd, nullptr};
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, "sh", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  close(fds[1]);
  std::string out;
  char buf[256];
  for (ssize_t n; rc == 0 && (n = read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  close(fds[0]);
  if (rc == 0) waitpid(pid, nullptr, 0);
  return effectiveCapsOf(out);
}

TEST(SpawnPrivileges, ProgramsKeepTheProcessPrivilegesWhicheverThreadAsks) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root";
  platform::keepSpawnPrivileges();
  const std::string full = effectiveCapsOf(platform::runProgram({"sh", "-c", "grep CapEff /proc/self/status"}).output);
  ASSERT_FALSE(full.empty());
  ASSERT_NE(full.find_first_not_of("0\t "), std::string::npos) << "root starts with capabilities";

  std::string direct, kept;
  std::thread ui([&] {
    giveUpExecPrivileges();
    // A thread created later from it, like an acceleration session's.
    std::thread session([&] {
      direct = effectiveCapsSpawnedHere();
      kept = effectiveCapsOf(platform::runProgram({"sh", "-c", "grep CapEff /proc/self/status"}).output);
    });
    session.join();
  });
  ui.join();
  EXPECT_EQ(direct.find_first_not_of("0\t "), std::string::npos) << "the set-up gives up privileges: " << direct;
  EXPECT_EQ(kept, full);
}

}  // namespace
