// Finding programs and starting them without a desktop: bare names through
// $PATH, App Paths from the registry store, application shortcuts whose
// arguments hold shell syntax, and what fails.
#include "sysinfo/shell_helpers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "platform/registry.h"
#include "sysinfo/desktop_entry.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temp_dir.h"
#include "tests/sysinfo/shell_test_files.h"

namespace sysinfo {
namespace {

namespace fs = std::filesystem;

using testing::waitForText;
using testing::writeFile;

std::string linkTarget(const std::string& link) {
  std::error_code ec;
  return fs::read_symlink(link, ec).string();
}

class ShellHelpersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir_.path().empty());
    root_ = dir_.str();
  }
  void TearDown() override {
    for (const pid_t pid : started_) ::kill(pid, SIGKILL);
  }

  test_support::TempDir dir_;
  std::string root_;
  std::vector<pid_t> started_;
};

TEST_F(ShellHelpersTest, FindsProgramsAsGivenThenInPathThenInAppPaths) {
  writeFile(root_ + "/cwd/rel/prog", "x");
  writeFile(root_ + "/p1/tool", "#!/bin/sh\n");  // not executable: skipped
  writeFile(root_ + "/p2/tool", "#!/bin/sh\n", fs::perms(0755));
  writeFile(root_ + "/p2/sub/deep", "#!/bin/sh\n", fs::perms(0755));
  writeFile(root_ + "/apps/real app", "#!/bin/sh\n", fs::perms(0755));
  fs::create_directories(root_ + "/p1/dirname");
  platform::Registry registry(root_ + "/registry");
  const std::string appPaths = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";
  ASSERT_TRUE(registry.setString(platform::Hive::kLocalMachine, appPaths + "vxapp", "", root_ + "/apps/real app"));
  ASSERT_TRUE(registry.setString(platform::Hive::kLocalMachine, appPaths + "x", "", root_ + "/apps/real app"));
  ASSERT_TRUE(registry.setString(platform::Hive::kLocalMachine, appPaths + "gone", "", root_ + "/apps/missing"));

  test_support::ScopedEnvironment env;
  env.set("PATH", root_ + "/p1::relative:" + root_ + "/p2");
  const fs::path oldCwd = fs::current_path();
  fs::current_path(root_ + "/cwd");

  struct Case {
    std::string name;
    std::string found;
  };
  const Case cases[] = {
      {"rel/prog", root_ + "/cwd/rel/prog"},
      {root_ + "/p1/tool", root_ + "/p1/tool"},
      {"tool", root_ + "/p2/tool"},
      {"sub/deep", ""},
      {"dirname", ""},
      {"VXAPP", root_ + "/apps/real app"},
      {"x", ""},
      {"gone", ""},
      {"no-such-program-vx", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(findExecutable(c.name, registry), c.found) << c.name;
  fs::current_path(oldCwd);
}

TEST_F(ShellHelpersTest, BareNameStartsFromPathInItsOwnDirectory) {
  writeFile(root_ + "/bin dir/vx-bare", "#!/bin/sh\nexec sleep 30\n", fs::perms(0755));
  test_support::ScopedEnvironment env;
  env.set("PATH", root_ + "/bin dir:/usr/bin:/bin");

  const pid_t pid = launch("vx-bare");
  ASSERT_GT(pid, 1);
  started_.push_back(pid);
  EXPECT_EQ(linkTarget("/proc/" + std::to_string(pid) + "/cwd"), root_ + "/bin dir");
  EXPECT_NE(::getsid(pid), ::getsid(0)) << "a session of its own";
}

TEST_F(ShellHelpersTest, ShortcutArgumentsArriveIntactAndNothingElseRuns) {
  const std::string program = root_ + "/my dir/print args";
  writeFile(program, "#!/bin/sh\npwd > \"$0.cwd\"\nprintf '%s\\0' \"$@\" > \"$0.tmp\"\nmv \"$0.tmp\" \"$0.out\"\n",
            fs::perms(0755));
  const std::string pwned = root_ + "/pwned";
  // Written the way a Desktop Entry file spells them: quotes, escapes of
  // the value and of the quoting, unquoted shell punctuation.
  const std::string exec = "\"" + program + "\" \"two  words\" \"say \\\\\"hi\\\\\"\" semi;colon ;touch\\s" + pwned +
                           " \"\\\\$(touch " + pwned + ")\" \"\\\\`touch " + pwned + "`\" 'single' %f |&";
  writeFile(root_ + "/game.desktop", "[Desktop Entry]\nType=Application\nName=Game\nExec=" + exec + "\n");

  const pid_t pid = launch(root_ + "/game.desktop");
  ASSERT_GT(pid, 1);
  const std::string out = waitForText(program + ".out");
  std::vector<std::string> args;
  for (std::size_t start = 0; start < out.size();) {
    const std::size_t nul = out.find('\0', start);
    args.push_back(out.substr(start, nul - start));
    start = nul + 1;
  }
  const std::vector<std::string> expected = {"two  words",
                                             "say \"hi\"",
                                             "semi;colon",
                                             ";touch",
                                             pwned,
                                             "$(touch " + pwned + ")",
                                             "`touch " + pwned + "`",
                                             "'single'",
                                             "|&"};
  EXPECT_EQ(args, expected);
  EXPECT_EQ(waitForText(program + ".cwd"), root_ + "/my dir\n");
  EXPECT_FALSE(fs::exists(pwned));
}

TEST_F(ShellHelpersTest, WhatCannotStartGivesZero) {
  writeFile(root_ + "/notes.txt", "text");
  writeFile(root_ + "/folder.desktop", "[Desktop Entry]\nType=Directory\nName=x\n");
  writeFile(root_ + "/empty.url", "[InternetShortcut]\r\nURL=\r\n");
  writeFile(root_ + "/missing-target.desktop", "[Desktop Entry]\nType=Application\nExec=/no/such/program\n");
  writeFile(root_ + "/badly quoted.desktop", "[Desktop Entry]\nType=Application\nExec=\"/bin/true\n");
  writeFile(root_ + "/not-a-program", "\x7f" "ELF garbage", fs::perms(0755));
  const std::string cases[] = {"",
                               "no-such-program-vx",
                               root_ + "/notes.txt",
                               root_ + "/folder.desktop",
                               root_ + "/empty.url",
                               root_ + "/missing.url",
                               root_ + "/missing-target.desktop",
                               root_ + "/badly quoted.desktop",
                               root_ + "/not-a-program"};
  for (const std::string& target : cases) EXPECT_EQ(launch(target), 0) << target;
}

}  // namespace
}  // namespace sysinfo
