/*
 * Checks a signal-based crash reporter by crashing forked children with real faults and reading
 * the single report file each leaves behind. runInChild forks, turns off core dumps, runs a body
 * and hands back the wait status, so the parent can see both the report and that the child still
 * died by the original signal. Further tests cover a handler installed before the reporter still
 * being called, uninstall putting earlier handlers back, a second reporter being refused while one
 * is installed, and install failing without changing handlers when the report directory cannot be
 * made.
 */
#include "platform/crash_reporter.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using test_support::TempDir;

// Runs body in a forked child and returns its wait status (-1 when it had to
// be killed after 30 s). A body that returns exits with code 100.
int runInChild(const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    // A zero core limit keeps the deliberate crashes from leaving core files.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    body();
    // _exit skips atexit handlers and static destructors in the forked copy of the test runner;
    // 100 marks a body that returned instead of crashing.
    _exit(100);
  }
  // Polls every 10 ms, 3000 times; a child still alive after 30 s is killed and reaped, and -1 is
  // returned.
  for (int i = 0; i < 3000; ++i) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) return status;
    usleep(10000);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  return -1;
}

platform::CrashReporterInfo infoFor(const std::string& dir) {
  // The report must repeat these name, version and upload fields; dir is where it goes.
  return {"Veloxa", "1.2.3.4", "https://crash.example.net/api/v1/c/crash_reports_collect", dir};
}

// Installs a reporter with three properties in the child; exits 90 on failure.
void installInChild(platform::CrashReporter& reporter, const std::string& dir) {
  // Exit codes 90 and 91 tell which step failed; any normal exit fails the parent's WIFSIGNALED
  // check.
  if (reporter.install(infoFor(dir)) != 0) _exit(90);
  if (reporter.addProperty("channel", "test") != 0 || reporter.addProperty("clienttype", "pc") != 0 ||
      reporter.addProperty("machine_id", "ab\ncd") != 0) {
    _exit(91);
  }
}

std::vector<std::string> reportFiles(const std::string& dir) {
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) files.push_back(entry.path().string());
  return files;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// From 1 the depth only grows, so the base case is never reached; the volatile 512-byte frame and
// the addition after the call keep every level on the stack until it overflows.
int recurse(int depth) {
  volatile char frame[512];
  frame[0] = static_cast<char>(depth);
  return depth <= 0 ? frame[0] : recurse(depth + 1) + frame[0];
}

void crashSegv() {
  volatile std::uintptr_t address = 16;
  *reinterpret_cast<volatile int*>(address) = 1;
}

void crashBus(const std::string& dir) {
  // Touching a mapped page past the end of a file is a real bus error.
  const std::string path = dir + "/empty";
  // A zero-length file, so the whole mapped page lies past its end.
  std::ofstream(path).close();
  const int fd = open(path.c_str(), O_RDONLY);
  auto* page = static_cast<volatile char*>(mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0));
  (void)page[0];
}

void crashFpe() {
  // Both operands unknown to the compiler, so a real division is emitted.
  volatile int one = 1;
  volatile int zero = 0;
  volatile int result = one / zero;
  (void)result;
}

TEST(CrashReporterTest, ReportIsWrittenAndTheProcessStillDiesBySignal) {
  struct Case {
    const char* name;
    int signal;
    const char* signal_name;
    std::function<void(const std::string&)> crash;
  };
  const Case cases[] = {
      {"segv", SIGSEGV, "SIGSEGV", [](const std::string&) { crashSegv(); }},
      {"stack overflow", SIGSEGV, "SIGSEGV", [](const std::string&) { recurse(1); }},
      {"bus", SIGBUS, "SIGBUS", crashBus},
      {"fpe", SIGFPE, "SIGFPE", [](const std::string&) { crashFpe(); }},
      {"ill", SIGILL, "SIGILL", [](const std::string&) { __builtin_trap(); }},
      {"abort", SIGABRT, "SIGABRT", [](const std::string&) { std::abort(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string reports = dir.str() + "/CrashReports";
    const int status = runInChild([&] {
      platform::CrashReporter reporter;
      installInChild(reporter, reports);
      c.crash(dir.str());
    });
    // After writing, the reporter must let the original signal end the process.
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), c.signal);

    const auto files = reportFiles(reports);
    ASSERT_EQ(files.size(), 1u);
    // rfind at position 0 is a starts-with check on the file name.
    EXPECT_EQ(fs::path(files[0]).filename().string().rfind("crash_", 0), 0u);
    const std::string report = readFile(files[0]);
    EXPECT_NE(report.find("Application: Veloxa\nVersion: 1.2.3.4\n"), std::string::npos) << report;
    EXPECT_NE(report.find("Upload URL: https://crash.example.net/api/v1/c/crash_reports_collect\n"),
              std::string::npos);
    // Properties keep their insertion order, and the newline in machine_id is written as
    // backslash-n.
    EXPECT_NE(report.find("Properties:\n  channel: test\n  clienttype: pc\n  machine_id: ab\\ncd\n"),
              std::string::npos)
        << report;
    EXPECT_NE(report.find("Signal: " + std::to_string(c.signal) + " (" + c.signal_name + ")\n"),
              std::string::npos)
        << report;
    const std::size_t backtrace = report.find("Backtrace:\n");
    ASSERT_NE(backtrace, std::string::npos);
    int frames = 0;
    // Counts the [0x entries after the Backtrace heading, one per frame address.
    for (std::size_t at = report.find("[0x", backtrace); at != std::string::npos; at = report.find("[0x", at + 1)) {
      ++frames;
    }
    EXPECT_GE(frames, 3) << report;
    EXPECT_NE(report.find("End of report\n"), std::string::npos);
  }
}

// Handlers take no captured state, so the child stores the pipe's write end here.
int g_marker_fd = -1;

void plainHandler(int sig) {
  (void)!write(g_marker_fd, "P", 1);
  // With the default back, the faulting instruction runs again and the child dies by the signal.
  signal(sig, SIG_DFL);
}

void infoHandler(int sig, siginfo_t*, void*) {
  (void)!write(g_marker_fd, "I", 1);
  signal(sig, SIG_DFL);
}

TEST(CrashReporterTest, HandlerInstalledBeforeIsStillCalled) {
  for (const bool with_info : {false, true}) {
    SCOPED_TRACE(with_info ? "siginfo handler" : "plain handler");
    TempDir dir;
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const int status = runInChild([&] {
      g_marker_fd = fds[1];
      struct sigaction previous {};
      if (with_info) {
        previous.sa_sigaction = infoHandler;
        previous.sa_flags = SA_SIGINFO;
      } else {
        previous.sa_handler = plainHandler;
      }
      // This handler is in place before install, so the reporter has to pass the signal on to it
      // as well as write its report.
      sigaction(SIGSEGV, &previous, nullptr);
      platform::CrashReporter reporter;
      installInChild(reporter, dir.str());
      // The earlier handler puts the default back and returns; the fault
      // then recurs and kills the process.
      crashSegv();
    });
    // Closing the parent's write end lets read return 0 instead of blocking if the child never
    // wrote.
    close(fds[1]);
    char marker = 0;
    EXPECT_EQ(read(fds[0], &marker, 1), 1);
    close(fds[0]);
    EXPECT_EQ(marker, with_info ? 'I' : 'P');
    ASSERT_TRUE(WIFSIGNALED(status)) << "status " << status;
    EXPECT_EQ(WTERMSIG(status), SIGSEGV);
    // The recurring fault did not write a second report.
    EXPECT_EQ(reportFiles(dir.str()).size(), 1u);
  }
}

TEST(CrashReporterTest, UninstallPutsEarlierHandlersBackAndStopsReports) {
  TempDir dir;
  const int status = runInChild([&] {
    signal(SIGFPE, plainHandler);
    {
      platform::CrashReporter reporter;
      installInChild(reporter, dir.str());
      struct sigaction current {};
      sigaction(SIGFPE, nullptr, &current);
      // Install must replace the earlier SIGFPE handler; 92 to 95 name the failed check, printed
      // with WEXITSTATUS below.
      if (current.sa_handler == plainHandler) _exit(92);
      if (reporter.uninstall() != 0 || reporter.installed()) _exit(93);
      sigaction(SIGFPE, nullptr, &current);
      if (current.sa_handler != plainHandler) _exit(94);
      sigaction(SIGSEGV, nullptr, &current);
      // SIGSEGV had the default before install, so uninstall must leave the default.
      if (current.sa_handler != SIG_DFL) _exit(95);
      // Destroying an uninstalled reporter changes nothing.
    }
    // The reporter is destroyed, so this crash must kill the child without a report.
    crashSegv();
  });
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGSEGV);
  EXPECT_TRUE(reportFiles(dir.str()).empty());
}

TEST(CrashReporterTest, OnlyOneReporterAtATime) {
  TempDir dir;
  // second outlives first, so its install is tried both while first is installed and after first
  // is gone; these run in the test process, not in a child.
  platform::CrashReporter second;
  {
    platform::CrashReporter first;
    ASSERT_EQ(first.install(infoFor(dir.str())), 0) << first.lastErrorMessage();
    EXPECT_EQ(first.lastErrorMessage(), "");
    EXPECT_EQ(first.reportDirectory(), dir.str());

    EXPECT_NE(second.install(infoFor(dir.str())), 0);
    EXPECT_EQ(second.lastErrorMessage(), "crash reporter already installed");
    EXPECT_FALSE(second.installed());
    EXPECT_NE(second.addProperty("channel", "x"), 0);
    EXPECT_NE(second.uninstall(), 0);

    EXPECT_TRUE(first.installed());
    EXPECT_EQ(first.addProperty("channel", "x"), 0);
    // An empty property name is refused and leaves an error message.
    EXPECT_NE(first.addProperty("", "x"), 0);
    EXPECT_FALSE(first.lastErrorMessage().empty());
  }
  // Destroying the first reporter uninstalled it.
  EXPECT_EQ(second.install(infoFor(dir.str())), 0) << second.lastErrorMessage();
  EXPECT_EQ(second.uninstall(), 0);
}

TEST(CrashReporterTest, InstallFailsWhenTheReportDirectoryCannotBeMade) {
  TempDir dir;
  const std::string file = dir.str() + "/plain-file";
  std::ofstream(file) << "x";
  struct sigaction before {};
  sigaction(SIGSEGV, nullptr, &before);

  platform::CrashReporter reporter;
  // The path goes through a regular file, so the directory cannot be created; the message must
  // name it.
  EXPECT_NE(reporter.install(infoFor(file + "/CrashReports")), 0);
  EXPECT_NE(reporter.lastErrorMessage().find(file + "/CrashReports"), std::string::npos)
      << reporter.lastErrorMessage();
  EXPECT_FALSE(reporter.installed());
  struct sigaction after {};
  sigaction(SIGSEGV, nullptr, &after);
  // Only sa_handler is compared: a failed install leaves SIGSEGV as it was.
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

}  // namespace
