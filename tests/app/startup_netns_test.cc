// The veloxa executable's start-up, run for real from a program directory of
// the test's own, inside a network namespace of the test's own (the named
// objects and the iptables rule sets are per namespace, so the test cannot
// meet another instance or the host's rules).
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "app/application.h"
#include "platform/named_objects.h"
#include "tests/support/netns.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Netns;

namespace {

const std::string kMissingEngineBox = "/node.so丢失,启动失败,建议卸载后重新安装";
const std::string kNotAdminBox = "请以管理员方式运行此程序";

// A program directory as an install lays it out: the executable (copied, so
// its own directory is this one), the window library it shares with the
// engine and, when wanted, the engine library.
class ProgramDir {
 public:
  explicit ProgramDir(bool with_engine) {
    char tmpl[] = "/tmp/vxstart-XXXXXX";
    path_ = mkdtemp(tmpl);
    chmod(path_.c_str(), 0755);
    fs::copy_file(std::string(VELOXA_BIN_DIR) + "/veloxa", exe());
    fs::copy_file(std::string(VELOXA_BIN_DIR) + "/libveloxa_window.so", path_ + "/libveloxa_window.so");
    if (with_engine) std::ofstream(path_ + "/node.so") << "";
    fs::create_directories(path_ + "/registry");
  }
  ~ProgramDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] std::string exe() const { return path_ + "/veloxa"; }
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string log() const { return path_ + "/run.log"; }

  // The command line of a start with the start-up trace on.
  [[nodiscard]] std::vector<std::string> command(std::vector<std::string> prefix = {}) const {
    prefix.insert(prefix.end(), {"env", "VELOXA_TRACE_STARTUP=1", "VELOXA_REGISTRY_ROOT=" + path_ + "/registry",
                                 exe()});
    return prefix;
  }

 private:
  std::string path_;
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

int count(const std::string& text, const std::string& what) {
  int n = 0;
  for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + what.size())) ++n;
  return n;
}

// Waits until the file holds `what` n times; bounded.
bool waitForText(const std::string& path, const std::string& what, int n = 1,
                 std::chrono::milliseconds limit = 20s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (count(readFile(path), what) >= n) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override { VX_SKIP_UNLESS_NETNS(); }
};

TEST_F(StartupTest, MissingEngineLibraryShowsOneBoxAndStartsNothing) {
  Netns ns("start1");
  ASSERT_TRUE(ns.ok()) << ns.error();
  ProgramDir dir(/*with_engine=*/false);

  const auto r = ns.exec(dir.command(), 30s);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(count(r.output, kMissingEngineBox), 1) << r.output;
  EXPECT_EQ(count(r.output, "错误"), 1) << r.output;
  EXPECT_EQ(r.output.find("startup: files"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("startup: crash-reporter"), std::string::npos) << r.output;
}

TEST_F(StartupTest, UnprivilegedStartStopsAfterCrashReporterAndBeforeServices) {
  Netns ns("start2");
  ASSERT_TRUE(ns.ok()) << ns.error();
  ProgramDir dir(/*with_engine=*/true);
  // A rule set an earlier run left: only an elevated start may remove it.
  ASSERT_TRUE(ns.exec({"iptables", "-w", "5", "-t", "mangle", "-N", "WinDivert1.4-out"}).ok());

  const auto r = ns.exec(dir.command({"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"}), 30s);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(count(r.output, kNotAdminBox), 1) << r.output;
  const auto reporter = r.output.find("startup: crash-reporter");
  ASSERT_NE(reporter, std::string::npos) << r.output;
  EXPECT_LT(reporter, r.output.find(kNotAdminBox)) << r.output;
  EXPECT_EQ(r.output.find("startup: services"), std::string::npos) << r.output;
  EXPECT_TRUE(ns.exec({"iptables", "-w", "5", "-t", "mangle", "-S", "WinDivert1.4-out"}).ok())
      << "the stale rule set must still be there";
}

TEST_F(StartupTest, SecondStartWakesTheFirstOncePerStartAndExits) {
  Netns ns("start3");
  ASSERT_TRUE(ns.ok()) << ns.error();
  ProgramDir dir(/*with_engine=*/true);
  ASSERT_TRUE(ns.exec({"iptables", "-w", "5", "-t", "mangle", "-N", "WinDivert1.4-out"}).ok());
  // Leftovers of an update: a ".del" file goes, a ".new" file replaces its
  // original.
  std::ofstream(dir.path() + "/old.del") << "x";
  std::ofstream(dir.path() + "/data.txt") << "old";
  std::ofstream(dir.path() + "/data.txt.new") << "new";

  const pid_t first = ns.start(dir.command(), dir.log());
  ASSERT_GT(first, 0);
  ASSERT_TRUE(waitForText(dir.log(), "veloxa: running")) << readFile(dir.log());
  EXPECT_FALSE(ns.exec({"iptables", "-w", "5", "-t", "mangle", "-S", "WinDivert1.4-out"}).ok())
      << "an elevated start removes stale rule sets";
  EXPECT_FALSE(fs::exists(dir.path() + "/old.del"));
  EXPECT_FALSE(fs::exists(dir.path() + "/data.txt.new"));
  EXPECT_EQ(readFile(dir.path() + "/data.txt"), "new");

  for (int start = 1; start <= 2; ++start) {
    const auto second = ns.exec(dir.command(), 30s);
    EXPECT_EQ(second.exitCode, 0) << second.output;
    EXPECT_NE(second.output.find("startup: second-instance"), std::string::npos) << second.output;
    ASSERT_TRUE(waitForText(dir.log(), "activated by a second start", start)) << readFile(dir.log());
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count(readFile(dir.log()), "activated by a second start"), 2) << readFile(dir.log());

  EXPECT_EQ(ns.stop(first, 10s), 0);
  EXPECT_NE(readFile(dir.log()).find("startup: shutdown"), std::string::npos) << readFile(dir.log());
}

// Re-executed inside the namespace by the hand-over test: holds the restart
// mutex for a while, as a restarting predecessor does, then ends.
TEST(StartupHelper, HoldRestartMutex) {
  const char* hold = std::getenv("VX_HOLD_RESTART_MUTEX_MS");
  if (hold == nullptr) GTEST_SKIP() << "helper: only runs when started by the hand-over test";
  auto mutex = platform::NamedMutex::create(kRestartMutexName);
  ASSERT_TRUE(mutex.owned());
  std::printf("holding\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(hold)));
}

TEST_F(StartupTest, RestartWaitsForThePredecessorThenTwoSeconds) {
  Netns ns("start4");
  ASSERT_TRUE(ns.ok()) << ns.error();
  ProgramDir dir(/*with_engine=*/true);
  const std::string holder_log = dir.path() + "/holder.log";

  const pid_t holder = ns.start({"env", "VX_HOLD_RESTART_MUTEX_MS=1500", test_support::currentExecutable(),
                                 "--gtest_filter=StartupHelper.HoldRestartMutex"},
                                holder_log);
  ASSERT_TRUE(waitForText(holder_log, "holding")) << readFile(holder_log);
  const auto started = std::chrono::steady_clock::now();
  const pid_t veloxa = ns.start(dir.command(), dir.log());

  ASSERT_TRUE(waitForText(dir.log(), "startup: hand-over", 1, 40s)) << readFile(dir.log());
  const auto waited = std::chrono::steady_clock::now() - started;
  // The holder keeps the mutex ~1.5 s; the new start then sleeps 2 s more.
  EXPECT_GE(waited, 3s);
  EXPECT_FALSE(ns.running(holder));
  ASSERT_TRUE(waitForText(dir.log(), "veloxa: running")) << readFile(dir.log());
  EXPECT_EQ(ns.stop(veloxa, 10s), 0);
}

}  // namespace
