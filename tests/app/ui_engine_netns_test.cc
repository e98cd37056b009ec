// The real veloxa with the real engine library and WebKit, run from an
// install-like program directory (the executable, node.so, webext/ and our
// shared libraries copied beside each other) inside a network namespace of
// the test's own, on the binary's private X display. What the test sees is
// what a user sees: X windows, their geometry, icon and title, dialogs, the
// log file, processes and listening sockets.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/image/ico.h"
#include "tests/support/desktop/desktop_session.h"
#include "tests/support/netns.h"
#include "tests/support/zip_builder.h"
#include "tests/app/install_dir.h"
// Last: Xlib's macros clash with names in the headers above.
#include "tests/app/x_windows.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Netns;
using test_support::XTopLevel;
using test_support::XWindows;

namespace {

using namespace veloxa_test;

std::string procStat(pid_t pid) { return readFile("/proc/" + std::to_string(pid) + "/stat"); }

// Gone, or a zombie nobody reaped yet.
bool ended(pid_t pid) {
  const std::string stat = procStat(pid);
  const auto close = stat.rfind(')');
  return stat.empty() || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

pid_t parentOf(pid_t pid) {
  const std::string stat = procStat(pid);
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  std::string state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

// WebKit's processes below `ancestor` (web and network process).
std::vector<pid_t> webkitProcesses(pid_t ancestor) {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return out;
  while (dirent* e = readdir(proc)) {
    const pid_t pid = static_cast<pid_t>(std::atol(e->d_name));
    if (pid <= 0 || ended(pid)) continue;
    std::string comm = readFile("/proc/" + std::to_string(pid) + "/comm");
    if (!comm.starts_with("WebKit")) continue;
    for (pid_t p = parentOf(pid), hops = 0; p > 1 && hops < 8; p = parentOf(p), ++hops) {
      if (p == ancestor) {
        out.push_back(pid);
        break;
      }
    }
  }
  closedir(proc);
  return out;
}

bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

// Listening TCP sockets inside the namespace, one "address:port" per line.
std::string listeners(const Netns& ns) { return ns.exec({"ss", "-ltnH"}).output; }

class UiEngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    VX_SKIP_UNLESS_NETNS();
    std::string skip, error;
    desktop_ = test_support::sharedDesktopSession(&skip, &error);
    if (desktop_ == nullptr && !skip.empty()) GTEST_SKIP() << skip;
    ASSERT_NE(desktop_, nullptr) << error;
    // Opened once the session set DISPLAY for this process.
    x_ = std::make_unique<XWindows>();
    ASSERT_TRUE(x_->ok());
  }

  // Starts veloxa and waits for its main window showing the main page.
  pid_t startShown(Netns& ns, const InstallDir& dir, XTopLevel* window, const std::vector<std::string>& extra = {}) {
    const pid_t pid = ns.start(dir.command(*desktop_, extra), dir.log());
    EXPECT_GT(pid, 0);
    const auto shown = x_->waitForTitle(pid, "main", 40s);
    EXPECT_TRUE(shown.has_value()) << readFile(dir.log());
    if (shown && window != nullptr) *window = *shown;
    return shown ? pid : -1;
  }

  test_support::DesktopSession* desktop_ = nullptr;
  std::unique_ptr<XWindows> x_;
};

TEST_F(UiEngineTest, MainWindowFollowsThePackageAndSigtermLeavesNothingBehind) {
  Netns ns("ui1");
  ASSERT_TRUE(ns.ok()) << ns.error();
  InstallDir dir(Options{});
  XTopLevel window;
  const pid_t veloxa = startShown(ns, dir, &window);
  ASSERT_GT(veloxa, 0);

  // An undecorated (transparent-type) window exactly where eindex.json says.
  EXPECT_EQ(window.x, kX);
  EXPECT_EQ(window.y, kY);
  EXPECT_EQ(window.width, kWidth);
  EXPECT_EQ(window.height, kHeight);
  // The page's favicon is the window's icon.
  const auto icon = x_->icon(window.id);
  ASSERT_GE(icon.size(), 3u);
  const std::size_t pixels = icon[0] * icon[1];
  ASSERT_GE(icon.size(), 2 + pixels);
  EXPECT_EQ(std::count(icon.begin() + 2, icon.begin() + 2 + static_cast<std::ptrdiff_t>(pixels), kFaviconArgb),
            static_cast<std::ptrdiff_t>(pixels));

  const auto webkit = webkitProcesses(veloxa);
  EXPECT_GE(webkit.size(), 2u) << "a web and a network process";
  EXPECT_EQ(dir.engineDirectories().size(), 2u) << "the bridge socket's and the site data's directories";

  EXPECT_EQ(ns.stop(veloxa, 15s), 0) << readFile(dir.log());
  EXPECT_NE(readFile(dir.log()).find("startup: shutdown"), std::string::npos) << readFile(dir.log());
  for (pid_t p : webkit) EXPECT_TRUE(waitUntil([p] { return ended(p); }, 5s)) << "WebKit process " << p;
  EXPECT_TRUE(dir.engineDirectories().empty()) << ::testing::PrintToString(dir.engineDirectories()) << " in "
                                                << dir.tmp();
  EXPECT_EQ(listeners(ns), "");
}

// A damaged package is reported in a dialog before the engine starts; the
// Return key closes it and the program ends with 0.
TEST_F(UiEngineTest, DamagedPackageDialogClosesOnReturn) {
  Netns ns("ui2");
  ASSERT_TRUE(ns.ok()) << ns.error();
  Options options;
  options.damaged = true;
  InstallDir dir(options);
  const pid_t veloxa = ns.start(dir.command(*desktop_), dir.log());
  const auto dialog = x_->waitForTitle(veloxa, "错误", 20s);
  ASSERT_TRUE(dialog.has_value()) << readFile(dir.log());
  x_->focus(dialog->id);
  x_->key(XK_Return);
  EXPECT_TRUE(waitUntil([veloxa] { return ended(veloxa); }, 10s)) << readFile(dir.log());
  EXPECT_EQ(ns.stop(veloxa, 1s), 0);
  EXPECT_NE(readFile(dir.log()).find("view.gip文件损坏"), std::string::npos);
  EXPECT_TRUE(webkitProcesses(veloxa).empty());
}

// Developer mode: the page's console reaches the "Console" log at its
// level, and F12 opens the developer tools. Outside it neither happens.
// The remote-inspector variables never open a port.
TEST_F(UiEngineTest, DeveloperModeLogsTheConsoleAndF12OpensTheTools) {
  Netns ns("ui3");
  ASSERT_TRUE(ns.ok()) << ns.error();
  for (const bool developer : {true, false}) {
    SCOPED_TRACE(developer ? "developer mode" : "normal mode");
    Options options;
    options.developer = developer;
    options.script = "console.warn('console probe ' + (6 * 7));";
    InstallDir dir(options);
    XTopLevel window;
    const pid_t veloxa = startShown(ns, dir, &window,
                                    {"WEBKIT_INSPECTOR_SERVER=127.0.0.1:9222",
                                     "WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:9223"});
    ASSERT_GT(veloxa, 0);

    if (developer) {
      EXPECT_TRUE(waitUntil([&] { return dir.developerLog().find("console probe 42") != std::string::npos; }, 10s));
      const std::string log = dir.developerLog();
      const auto line_start = log.rfind('\n', log.find("console probe 42"));
      const std::string line = log.substr(line_start == std::string::npos ? 0 : line_start + 1);
      EXPECT_NE(line.find("Console"), std::string::npos) << log;
      EXPECT_NE(line.find("Warn"), std::string::npos) << log;
    }

    x_->focus(window.id);
    x_->key(XK_F12);
    const bool tools = waitUntil([&] { return x_->topLevels(veloxa).size() > 1; }, developer ? 15s : 2s);
    EXPECT_EQ(tools, developer);
    if (!developer) {
      EXPECT_EQ(dir.developerLog().find("console probe"), std::string::npos);
    }

    const std::string listening = listeners(ns);
    EXPECT_EQ(listening.find(":9222"), std::string::npos) << listening;
    EXPECT_EQ(listening.find(":9223"), std::string::npos) << listening;
    std::istringstream lines(listening);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_NE(line.find("127.0.0.1:"), std::string::npos) << "only loopback: " << line;
    }
    EXPECT_EQ(ns.stop(veloxa, 15s), 0) << readFile(dir.log());
  }
}

// Closing the main window (the window manager's WM_DELETE_WINDOW) asks the
// page's zWindowCloseing: false keeps it, an exception or no answer closes
// it, and the main window's end ends the program with 0.
TEST_F(UiEngineTest, ClosingTheMainWindowAsksThePageThenEndsTheProgram) {
  Netns ns("ui4");
  ASSERT_TRUE(ns.ok()) << ns.error();
  struct Case {
    const char* name;
    const char* script;
    bool closes;
  };
  const Case cases[] = {
      {"refuses", "function zWindowCloseing(){ document.title = 'asked'; return false; }", false},
      {"throws", "function zWindowCloseing(){ throw new Error('no'); }", true},
      {"no handler", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.script = c.script;
    options.favicon = false;
    InstallDir dir(options);
    XTopLevel window;
    const pid_t veloxa = startShown(ns, dir, &window);
    ASSERT_GT(veloxa, 0);
    x_->askToClose(window.id);
    if (c.closes) {
      EXPECT_TRUE(waitUntil([veloxa] { return ended(veloxa); }, 15s)) << readFile(dir.log());
      EXPECT_EQ(ns.stop(veloxa, 1s), 0) << readFile(dir.log());
    } else {
      // The page was asked (its title says so) and the window stays.
      EXPECT_TRUE(x_->waitForTitle(veloxa, "asked", 10s).has_value());
      std::this_thread::sleep_for(500ms);
      EXPECT_FALSE(ended(veloxa));
      EXPECT_EQ(x_->topLevels(veloxa).size(), 1u);
      EXPECT_EQ(ns.stop(veloxa, 15s), 0) << readFile(dir.log());
    }
  }
}

// A second start of the program wakes the first, whose page hears of it
// through zNewSelfRun once per start; the second start ends with 0.
TEST_F(UiEngineTest, SecondStartCallsZNewSelfRunOncePerStart) {
  Netns ns("ui7");
  ASSERT_TRUE(ns.ok()) << ns.error();
  Options options;
  options.favicon = false;
  options.script = "var runs = 0; function zNewSelfRun() { document.title = 'self run ' + (++runs); }";
  InstallDir dir(options);
  const pid_t veloxa = startShown(ns, dir, nullptr);
  ASSERT_GT(veloxa, 0);
  for (int start = 1; start <= 2; ++start) {
    const auto second = ns.exec(dir.command(*desktop_), 30s);
    EXPECT_EQ(second.exitCode, 0) << second.output;
    EXPECT_TRUE(x_->waitForTitle(veloxa, "self run " + std::to_string(start), 10s).has_value())
        << readFile(dir.log());
  }
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(x_->waitForTitle(veloxa, "self run 2", 1s).has_value()) << "one call per start";
  EXPECT_EQ(ns.stop(veloxa, 15s), 0) << readFile(dir.log());
}

std::map<std::string, std::string> procStatus(pid_t pid) {
  std::map<std::string, std::string> out;
  std::istringstream in(readFile("/proc/" + std::to_string(pid) + "/status"));
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    out[line.substr(0, colon)] = value;
  }
  return out;
}

std::string nsLink(pid_t pid, const char* kind) {
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/" + kind).string();
}

// The program runs elevated as root or as a user holding CAP_NET_ADMIN and
// CAP_NET_RAW (ambient, as a service manager grants them). Either way its UI
// starts, WebKit's processes hold no capability, and the user's web
// process runs in WebKit's sandbox (never root's: the sandbox refuses root).
TEST_F(UiEngineTest, ElevatedUsersGetTheUiWithUnprivilegedWebKitProcesses) {
  Netns ns("ui5");
  ASSERT_TRUE(ns.ok()) << ns.error();
  for (const bool root : {true, false}) {
    SCOPED_TRACE(root ? "root" : "uid 65534 with two capabilities");
    Options options;
    options.favicon = false;
    InstallDir dir(options);
    std::vector<std::string> extra;
    if (!root) {
      // The user's own places, and a copy of the display's cookie it may read.
      const std::string home = dir.path() + "/home";
      fs::create_directories(home);
      fs::copy_file(desktop_->xauthority(), home + "/Xauthority");
      for (const std::string& owned : {home, home + "/Xauthority", dir.tmp(), dir.path() + "/registry"}) {
        ASSERT_EQ(::chown(owned.c_str(), 65534, 65534), 0) << owned;
      }
      ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
      extra = {"HOME=" + home, "XDG_RUNTIME_DIR=" + home, "XDG_CACHE_HOME=" + home + "/cache",
               "XDG_DATA_HOME=" + home + "/data", "XDG_CONFIG_HOME=" + home + "/config",
               "XAUTHORITY=" + home + "/Xauthority", "DBUS_SESSION_BUS_ADDRESS=disabled:",
               "setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--inh-caps=+net_admin,+net_raw",
               "--ambient-caps=+net_admin,+net_raw"};
    }
    XTopLevel window;
    const pid_t veloxa = startShown(ns, dir, &window, extra);
    ASSERT_GT(veloxa, 0) << readFile(dir.log());
    EXPECT_EQ(procStatus(veloxa)["Uid"].substr(0, root ? 1 : 5), root ? "0" : "65534");

    const auto webkit = webkitProcesses(veloxa);
    ASSERT_GE(webkit.size(), 2u);
    bool sandboxed_web = false;
    for (const pid_t p : webkit) {
      const auto status = procStatus(p);
      for (const char* set : {"CapEff", "CapPrm", "CapInh", "CapAmb"}) {
        EXPECT_EQ(status.at(set), "0000000000000000") << readFile("/proc/" + std::to_string(p) + "/comm") << set;
      }
      if (readFile("/proc/" + std::to_string(p) + "/comm").starts_with("WebKitWebProces")) {
        sandboxed_web = nsLink(p, "mnt") != nsLink(veloxa, "mnt") && nsLink(p, "user") != nsLink(veloxa, "user");
      }
    }
    EXPECT_EQ(sandboxed_web, !root);
    EXPECT_EQ(ns.stop(veloxa, 15s), 0) << readFile(dir.log());
  }
}

// Re-executed by the test below: starts a desktop session of its own, runs
// veloxa from VX_HELPER_DIR on it inside the namespace VX_HELPER_NETNS,
// prints "ready <display> <Xvfb pid> <bus pid> <veloxa pid>" once the main
// window shows, then waits to be killed.
TEST(UiEngineHelper, RunVeloxaOnItsOwnDesktop) {
  const char* netns = std::getenv("VX_HELPER_NETNS");
  const char* program_dir = std::getenv("VX_HELPER_DIR");
  if (netns == nullptr || program_dir == nullptr) GTEST_SKIP() << "helper: only runs when started by a test";
  std::string error;
  auto session = test_support::DesktopSession::start(&error);
  ASSERT_NE(session, nullptr) << error;
  std::vector<std::string> argv = {"ip", "netns", "exec", netns, "env"};
  for (const auto& [name, value] : session->environment()) argv.push_back(name + "=" + value);
  argv.insert(argv.end(), {std::string("VELOXA_REGISTRY_ROOT=") + program_dir + "/registry",
                           std::string("TMPDIR=") + program_dir + "/tmp", std::string(program_dir) + "/veloxa"});
  const pid_t veloxa = ::fork();
  if (veloxa == 0) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ASSERT_GT(veloxa, 0);
  session->applyToProcess();
  XWindows x;
  ASSERT_TRUE(x.ok());
  ASSERT_TRUE(x.waitForTitle(veloxa, "main", 40s).has_value());
  std::printf("ready %s %d %d %d\n", session->display().c_str(), session->xvfbPid(), session->busPid(), veloxa);
  std::fflush(stdout);
  std::this_thread::sleep_for(60s);
}

// A test binary killed outright (SIGKILL) while the real program runs on
// its desktop leaves nothing: the display and bus end with it, the program
// loses its display and ends, and so do WebKit's processes; the bridge
// socket's and the site data's directories go and no X socket stays.
TEST_F(UiEngineTest, KilledTestBinaryLeavesNothingBehind) {
  Netns ns("ui6");
  ASSERT_TRUE(ns.ok()) << ns.error();
  InstallDir dir(Options{});
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const std::string self = test_support::currentExecutable();
  const pid_t helper = ::fork();
  if (helper == 0) {
    ::dup2(out[1], STDOUT_FILENO);
    ::close(out[0]);
    ::setenv("VX_HELPER_NETNS", ns.name().c_str(), 1);
    ::setenv("VX_HELPER_DIR", dir.path().c_str(), 1);
    ::execl(self.c_str(), self.c_str(), "--gtest_filter=UiEngineHelper.RunVeloxaOnItsOwnDesktop",
            static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  ASSERT_GT(helper, 0);
  std::string output;
  std::string ready;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (ready.empty() && std::chrono::steady_clock::now() < deadline) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    output.append(buf, static_cast<std::size_t>(n));
    const auto at = output.find("ready ");
    if (at != std::string::npos && output.find('\n', at) != std::string::npos) {
      ready = output.substr(at, output.find('\n', at) - at);
    }
  }
  ::close(out[0]);
  ASSERT_FALSE(ready.empty()) << output;
  std::istringstream fields(ready.substr(6));
  std::string display;
  pid_t xvfb = 0, bus = 0, veloxa = 0;
  fields >> display >> xvfb >> bus >> veloxa;
  const auto webkit = webkitProcesses(veloxa);
  EXPECT_GE(webkit.size(), 2u);
  ASSERT_EQ(dir.engineDirectories().size(), 2u);

  ::kill(helper, SIGKILL);
  ::waitpid(helper, nullptr, 0);
  std::vector<pid_t> all = webkit;
  all.insert(all.end(), {xvfb, bus, veloxa});
  for (const pid_t p : all) {
    EXPECT_TRUE(waitUntil([p] { return ended(p); }, 15s)) << readFile("/proc/" + std::to_string(p) + "/comm");
  }
  EXPECT_TRUE(waitUntil([&] { return dir.engineDirectories().empty(); }, 10s))
      << ::testing::PrintToString(dir.engineDirectories());
  EXPECT_FALSE(fs::exists("/tmp/.X11-unix/X" + display.substr(1)));
}

}  // namespace
