#include "platform/spawn.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

namespace platform {
namespace {

using namespace std::chrono_literals;

// The hexadecimal signal mask of a "<field>:" line of /proc/<pid>/status.
unsigned long long statusMask(const std::string& status, const std::string& field) {
  const auto at = status.find(field + ":\t");
  if (at == std::string::npos) return ~0ull;
  return std::stoull(status.substr(at + field.size() + 2, 16), nullptr, 16);
}

TEST(SpawnTest, RunsArgumentsAsIsAndReportsExitAndOutput) {
  // The argument reaches the program untouched: no shell sees it.
  const auto echoed = runProgram({"printf", "%s|", "a b;$(false)*"});
  EXPECT_EQ(echoed.exitCode, 0);
  EXPECT_EQ(echoed.output, "a b;$(false)*|");

  const auto failed = runProgram({"sh", "-c", "echo out; echo err >&2; exit 3"});
  EXPECT_EQ(failed.exitCode, 3);
  EXPECT_NE(failed.output.find("out"), std::string::npos);
  EXPECT_NE(failed.output.find("err"), std::string::npos);

  EXPECT_EQ(runProgram({"/nonexistent/program"}).exitCode, -1);
  EXPECT_EQ(runProgram({}).exitCode, -1);

  const auto slow = runProgram({"sleep", "30"}, 200ms);
  EXPECT_TRUE(slow.timedOut);
  EXPECT_EQ(slow.exitCode, -1);
}

// The client blocks its quit signals in every thread (one thread takes them
// with sigwait) and may ignore others; a program it starts must still get
// them the ordinary way.
TEST(SpawnTest, ProgramsStartWithNoBlockedOrIgnoredSignals) {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ASSERT_EQ(sigaction(SIGUSR2, &ignore, &previous), 0);

  SpawnResult result;
  std::thread caller([&] {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : {SIGINT, SIGTERM, SIGUSR1, SIGHUP}) sigaddset(&blocked, sig);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    // No shell in between: a shell may reset the mask itself.
    result = runProgram({"grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"});
  });
  caller.join();
  sigaction(SIGUSR2, &previous, nullptr);

  ASSERT_EQ(result.exitCode, 0) << result.output;
  EXPECT_EQ(statusMask(result.output, "SigBlk"), 0u) << result.output;
  // Signals 32 and up are the C library's own real-time signals.
  EXPECT_EQ(statusMask(result.output, "SigIgn") & 0x7fffffffu, 0u) << result.output;
}

}  // namespace
}  // namespace platform
