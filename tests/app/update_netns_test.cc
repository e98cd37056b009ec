// Self-update from the page of the real veloxa, run from an install-like
// program directory whose name holds a space and a quote, in a network
// namespace of the test's own: the page asks for the package's version,
// is refused an unsigned package, unpacks a signed one and restarts. The
// new process runs the new files, holds the single instance, has removed
// the old files, and no restart script is left.
#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/application.h"
#include "platform/named_objects.h"
#include "platform/version.h"
#include "tests/app/install_dir.h"
#include "tests/support/desktop/desktop_session.h"
#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_package.h"
// Last: Xlib's macros clash with names in the headers above.
#include "tests/app/x_windows.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Netns;
using test_support::XWindows;

namespace {

using namespace veloxa_test;

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
  return true;
}

// A live process (not a zombie) whose executable is `exe`; 0 when none.
pid_t processRunning(const std::string& exe) {
  pid_t found = 0;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return 0;
  while (dirent* e = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid <= 0) continue;
    std::error_code ec;
    if (fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) != fs::path(exe)) continue;
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z') found = pid;
  }
  closedir(proc);
  return found;
}

// A JavaScript string literal of the text.
std::string jsText(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'' || c == '\\') out += '\\';
    out += c;
  }
  return out + "'";
}

TEST(UpdateTest, PageUpdatesAndRestartsIntoTheNewFiles) {
  VX_SKIP_UNLESS_NETNS();
  std::string skip, error;
  test_support::DesktopSession* desktop = test_support::sharedDesktopSession(&skip, &error);
  if (desktop == nullptr && !skip.empty()) GTEST_SKIP() << skip;
  ASSERT_NE(desktop, nullptr) << error;
  XWindows x;
  ASSERT_TRUE(x.ok());

  test_support::TempDir work("vx-update");
  const auto keys = test_support::makeKeyPair(work.str());
  ASSERT_FALSE(keys.public_key.empty());
  const std::string stamped = work.str() + "/veloxa";
  ASSERT_TRUE(test_support::stampVersion(VELOXA_BIN_DIR "/veloxa", stamped, 9, 8, 7, 6));
  const std::string view = work.str() + "/view.gip";
  ASSERT_TRUE(test_support::writeZip(
      view, {{"eindex.json", R"({"mainwindow":{"x":40,"y":50,"width":420,"height":310,"index":"app/main.html"}})"},
             {"app/main.html", page("updated")}}));
  const std::string good = work.str() + "/update.zip";
  ASSERT_TRUE(test_support::writeSignedPackage(good,
                                               {{"veloxa", test_support::readBytes(stamped), S_IFREG | 0755},
                                                {"view.gip", test_support::readBytes(view)}},
                                               keys.private_key));
  const std::string unsigned_package = work.str() + "/unsigned.zip";
  ASSERT_TRUE(test_support::writePackageZip(unsigned_package, {{"veloxa", "not a program", S_IFREG | 0755}}));

  Options options;
  options.prefix = "vx up'd";
  options.favicon = false;
  options.script = "const v = eAppGetZipVersion(" + jsText(good) + ");"
                   "const bad = eAppUpdateForFile(" + jsText(unsigned_package) + ");"
                   "const r = eAppUpdateForFile(" + jsText(good) + ");"
                   "document.title = ['did', v, bad.success, bad.error, r.success, r.error].join(':');"
                   "setTimeout(() => eAppRestart(), 300);";
  InstallDir dir(options);
  const std::string exe = dir.path() + "/veloxa";
  const std::string old_version = platform::fileVersionText(exe);

  Netns ns("upd");
  ASSERT_TRUE(ns.ok()) << ns.error();
  const pid_t old_pid = ns.start(dir.command(*desktop, {"VELOXA_UPDATE_KEY=" + keys.public_key}), dir.log());
  ASSERT_GT(old_pid, 0);
  EXPECT_TRUE(x.waitForTitle(old_pid, "did:9.8.7.6:false:6:true:0", 60s).has_value()) << readFile(dir.log());

  // The old process ends; the script starts the new program in its place.
  EXPECT_TRUE(waitUntil([&] { return !ns.running(old_pid); }, 30s)) << readFile(dir.log());
  pid_t new_pid = 0;
  EXPECT_TRUE(waitUntil([&] { return (new_pid = processRunning(exe)) > 0; }, 30s)) << readFile(dir.log());
  ASSERT_GT(new_pid, 0);
  EXPECT_NE(new_pid, old_pid);
  EXPECT_TRUE(x.waitForTitle(new_pid, "updated", 60s).has_value()) << readFile(dir.log());

  EXPECT_NE(old_version, "9.8.7.6");
  EXPECT_EQ(platform::fileVersionText("/proc/" + std::to_string(new_pid) + "/exe"), "9.8.7.6");
  EXPECT_EQ(ns.runInside([] { return platform::NamedMutex::exists(kInstanceMutexName); }), std::optional<bool>(true));
  // The new start removed what the update moved aside.
  std::vector<std::string> leftovers;
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    if (entry.path().extension() == ".del" || entry.path().extension() == ".new") leftovers.push_back(entry.path());
  }
  EXPECT_TRUE(leftovers.empty()) << ::testing::PrintToString(leftovers);
  std::vector<std::string> scripts;
  for (const auto& entry : fs::directory_iterator(dir.tmp())) {
    if (entry.path().extension() == ".sh") scripts.push_back(entry.path());
  }
  EXPECT_TRUE(scripts.empty()) << ::testing::PrintToString(scripts);

  ::kill(new_pid, SIGTERM);
  EXPECT_TRUE(waitUntil([&] { return processRunning(exe) == 0; }, 20s));
  if (processRunning(exe) == new_pid) ::kill(new_pid, SIGKILL);
}

}  // namespace
