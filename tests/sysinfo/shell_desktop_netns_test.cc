// What the desktop opens, with the real `xdg-open` on a private X display:
// handlers in temporary XDG directories record their arguments and uid, for
// a URL, a Link shortcut, a Windows internet shortcut and a directory; as
// root through sudo the handler runs as that user. And the autostart entry
// written and read back by a copy of a probe program, as root and as an
// unprivileged user, from paths that need quoting.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "platform/spawn.h"
#include "sysinfo/shell_helpers.h"
#include "tests/support/desktop/desktop_session.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_dir.h"
#include "tests/sysinfo/shell_test_files.h"

namespace sysinfo {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kNobody = 65534;

using testing::waitForText;
using testing::writeFile;

// Temporary XDG directories, readable by every user, with three handlers:
// "vxtest:" URLs, "vxlink:" URLs and directories. Each appends
// "<uid> <tag> <arguments>" to the record file.
class DesktopOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VX_SHARED_DESKTOP_SESSION(session);
    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.str();
    fs::permissions(root_, fs::perms(0755));
    fs::create_directories(root_ + "/out");
    fs::permissions(root_ + "/out", fs::perms(0777));
    record_ = root_ + "/out/record";
    writeFile(root_ + "/bin/record", "#!/bin/sh\ntag=$1\nshift\necho \"$(id -u) $tag $*\" >> " + record_ + "\n",
              fs::perms(0755));
    writeFile(root_ + "/bin/slow", "#!/bin/sh\nexec sleep 20\n", fs::perms(0755));
    const std::string apps = root_ + "/share/applications/";
    auto handler = [&](const std::string& name, const std::string& mime, const std::string& exec) {
      writeFile(apps + name + ".desktop",
                "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=" + exec + "\nMimeType=" + mime + ";\n");
    };
    handler("vx-url", "x-scheme-handler/vxtest", root_ + "/bin/record url %u");
    handler("vx-link", "x-scheme-handler/vxlink", root_ + "/bin/record link %u");
    handler("vx-dir", "inode/directory", root_ + "/bin/record dir %f");
    handler("vx-slow", "x-scheme-handler/vxslow", root_ + "/bin/slow %u");
    writeFile(apps + "mimeapps.list",
              "[Default Applications]\nx-scheme-handler/vxtest=vx-url.desktop\nx-scheme-handler/vxlink=vx-link.desktop\n"
              "inode/directory=vx-dir.desktop\nx-scheme-handler/vxslow=vx-slow.desktop\n");
    fs::create_directories(root_ + "/config");
    // The system's data directories stay after ours: the content-type
    // database lives there; our mimeapps.list comes first.
    env_.set("XDG_DATA_DIRS", root_ + "/share:/usr/local/share:/usr/share");
    env_.set("XDG_DATA_HOME", root_ + "/data-home");
    env_.set("XDG_CONFIG_HOME", root_ + "/config");
    env_.set("XDG_CONFIG_DIRS", root_ + "/config");
    env_.set("XDG_CURRENT_DESKTOP", nullptr);
    env_.set("BROWSER", nullptr);
    env_.set("SUDO_UID", nullptr);
    env_.set("PKEXEC_UID", nullptr);
  }
  void TearDown() override {
    for (const pid_t pid : started_) ::kill(-pid, SIGKILL);
  }

  std::string record() const {
    const auto text = base::readFile(record_);
    return text ? *text : "";
  }

  test_support::TempDir dir_;
  std::string root_;
  std::string record_;
  test_support::ScopedEnvironment env_;
  std::vector<pid_t> started_;
};

TEST_F(DesktopOpenTest, UrlsShortcutsAndDirectoriesReachTheirHandlers) {
  writeFile(root_ + "/site.desktop", "[Desktop Entry]\nType=Link\nName=Site\nURL=vxlink://from/desktop?a=1&b=2\n");
  writeFile(root_ + "/site.URL", "[InternetShortcut]\r\nURL=vxlink://from/windows\r\n");
  fs::create_directories(root_ + "/a folder");
  const std::string me = std::to_string(::getuid());
  struct Case {
    std::string target;
    std::string line;
  };
  const Case cases[] = {
      {"vxtest://host/path?x=1&y=$(id)", me + " url vxtest://host/path?x=1&y=$(id)"},
      {root_ + "/site.desktop", me + " link vxlink://from/desktop?a=1&b=2"},
      {root_ + "/site.URL", me + " link vxlink://from/windows"},
      {root_ + "/a folder", me + " dir " + root_ + "/a folder"},
  };
  for (const Case& c : cases) {
    fs::remove(record_);
    EXPECT_EQ(launch(c.target), kOpenedWithoutProcess) << c.target;
    EXPECT_EQ(record(), c.line + "\n") << c.target;
  }
}

TEST_F(DesktopOpenTest, ForTheUserBehindSudoTheHandlerRunsAsThatUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  env_.set("SUDO_UID", std::to_string(kNobody));
  EXPECT_EQ(launch("vxtest://as-user"), kOpenedWithoutProcess);
  EXPECT_EQ(record(), std::to_string(kNobody) + " url vxtest://as-user\n");

  fs::remove(record_);
  env_.set("SUDO_UID", nullptr);
  env_.set("PKEXEC_UID", std::to_string(kNobody));
  fs::create_directories(root_ + "/dir");
  EXPECT_EQ(launch(root_ + "/dir"), kOpenedWithoutProcess);
  EXPECT_EQ(record(), std::to_string(kNobody) + " dir " + root_ + "/dir\n");
}

TEST_F(DesktopOpenTest, AnOpenerStillRunningGivesItsPid) {
  const pid_t pid = launch("vxslow://x");
  ASSERT_GT(pid, kOpenedWithoutProcess);
  started_.push_back(pid);
  EXPECT_EQ(::kill(pid, 0), 0);
  const auto cmdline = base::readFile("/proc/" + std::to_string(pid) + "/cmdline");
  ASSERT_TRUE(cmdline);
  EXPECT_NE(cmdline->find("vxslow://x"), std::string::npos) << *cmdline;
}

// Without a display xdg-open finds no handler: an http address then goes to
// x-www-browser, anything else fails.
TEST_F(DesktopOpenTest, FailedWebAddressesGoToTheBrowser) {
  writeFile(root_ + "/browser-bin/x-www-browser", "#!/bin/sh\n" + root_ + "/bin/record browser \"$@\"\n",
            fs::perms(0755));
  env_.set("DISPLAY", nullptr);
  env_.set("WAYLAND_DISPLAY", nullptr);
  env_.set("PATH", root_ + "/browser-bin:/usr/bin:/bin");
  const pid_t pid = launch("HTTP://example.invalid/a b");
  EXPECT_GT(pid, kOpenedWithoutProcess);
  EXPECT_EQ(waitForText(record_), std::to_string(::getuid()) + " browser HTTP://example.invalid/a b\n");

  fs::remove(record_);
  EXPECT_EQ(launch("vxnone://x"), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(fs::exists(record_));
}

// --- autostart ---

struct ProbeRun {
  bool result = false;
  std::string entry;
};

// Runs the probe at `program` with `command`, as `uid` (root: as we are),
// with `variables` laid over our environment.
ProbeRun runProbe(const std::string& program, const std::string& command, uid_t uid,
                  const std::vector<std::pair<const char*, std::string>>& variables) {
  test_support::ScopedEnvironment env;
  for (const auto& [name, value] : variables) env.set(name, value);
  std::vector<std::string> argv{program, command};
  if (uid != 0) {
    const std::string id = std::to_string(uid);
    argv.insert(argv.begin(), {"setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups"});
  }
  const platform::SpawnResult run = platform::runProgram(argv, std::chrono::seconds(10));
  EXPECT_EQ(run.exitCode, 0) << run.output;
  ProbeRun probe;
  probe.result = run.output.substr(0, 2) == "1 ";
  const std::size_t space = run.output.find(' ');
  if (space != std::string::npos) probe.entry = run.output.substr(space + 1, run.output.size() - space - 2);
  return probe;
}

class AutostartTest : public ::testing::TestWithParam<uid_t> {};

TEST_P(AutostartTest, EntryNamesTheProgramUntilItMoves) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const uid_t uid = GetParam();
  test_support::TempDir dir;
  const std::string root = dir.str();
  fs::permissions(root, fs::perms(0755));
  // A directory name with blanks, both quotes, a percent sign, a backslash
  // and shell syntax: the Exec line must bring it back as it is.
  const std::string home = root + "/it's a \"home\" 100% \\ $(x);";
  fs::create_directories(home + "/config");
  fs::create_directories(root + "/system");
  if (uid != 0) {
    ASSERT_EQ(::chown(home.c_str(), uid, uid), 0);
    ASSERT_EQ(::chown((home + "/config").c_str(), uid, uid), 0);
  }
  const std::string program = home + "/velo xa";
  fs::copy_file(VELOXA_AUTOSTART_PROBE, program);
  fs::permissions(program, fs::perms(0755));
  const std::vector<std::pair<const char*, std::string>> variables = {
      {"XDG_CONFIG_HOME", home + "/config"}, {"XDG_CONFIG_DIRS", root + "/system:/etc/xdg"}, {"HOME", home}};
  const std::string entry =
      uid == 0 ? root + "/system/autostart/Veloxa.desktop" : home + "/config/autostart/Veloxa.desktop";

  EXPECT_FALSE(runProbe(program, "get", uid, variables).result);
  const ProbeRun on = runProbe(program, "on", uid, variables);
  EXPECT_TRUE(on.result);
  EXPECT_EQ(on.entry, entry);
  ASSERT_TRUE(fs::exists(entry));
  EXPECT_TRUE(runProbe(program, "get", uid, variables).result) << *base::readFile(entry);

  const std::string moved = home + "/moved";
  fs::rename(program, moved);
  EXPECT_FALSE(runProbe(moved, "get", uid, variables).result);
  fs::rename(moved, program);
  EXPECT_TRUE(runProbe(program, "get", uid, variables).result);

  EXPECT_TRUE(runProbe(program, "off", uid, variables).result);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(runProbe(program, "get", uid, variables).result);
  EXPECT_FALSE(runProbe(program, "off", uid, variables).result) << "nothing left to remove";
}

INSTANTIATE_TEST_SUITE_P(AsRootAndAsAUser, AutostartTest, ::testing::Values(uid_t{0}, kNobody));

}  // namespace
}  // namespace sysinfo
