// The veloxa executable's start-up, run for real from a program directory of
// the test's own, inside a network namespace of the test's own (the named
// objects and the iptables rule sets are per namespace, so the test cannot
// meet another instance or the host's rules).
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/application.h"
#include "platform/named_objects.h"
#include "tests/support/desktop/desktop_session.h"
#include "tests/support/netns.h"
#include "tests/support/ntp_server.h"
#include "tests/support/zip_builder.h"

// Last: Xlib defines short macros (None, Success, Status) that clash with
// names in the headers above.
#include <X11/Xlib.h>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::Netns;

namespace {

const std::string kMissingEngineBox = "/node.so丢失,启动失败,建议卸载后重新安装";
const std::string kNotAdminBox = "请以管理员方式运行此程序";

const std::string kDamagedPackageBox = "view.gip文件损坏";
const std::string kUnloadableEngineBox = "node.so无法加载,启动失败,建议卸载后重新安装";

// What stands in the program directory as the engine library: nothing, a
// file that is no library, the stand-in, or the real node.so with its web
// extension (WebKit runs).
enum class Engine { kNone, kUnloadable, kFake, kReal };
// What stands there as the UI package.
enum class Package { kNone, kDamaged, kValid };

// The UI configuration of a valid package.
const std::string kIndexJson =
    R"({"mainwindow":{"x":5,"y":6,"width":400,"height":300,"index":"app/main.html"}})";

// A program directory as an install lays it out: the executable (copied, so
// its own directory is this one), the window libraries it shares with the
// engine, and the engine library and UI package as wanted.
class ProgramDir {
 public:
  explicit ProgramDir(Engine engine, Package package = Package::kValid) {
    char tmpl[] = "/tmp/vxstart-XXXXXX";
    path_ = mkdtemp(tmpl);
    chmod(path_.c_str(), 0755);
    fs::copy_file(std::string(VELOXA_BIN_DIR) + "/veloxa", exe());
    for (const char* library : {"libveloxa_window.so", "libveloxa_window_gtk.so"}) {
      fs::copy_file(std::string(VELOXA_BIN_DIR) + "/" + library, path_ + "/" + library);
    }
    if (engine == Engine::kUnloadable) std::ofstream(path_ + "/node.so") << "";
    if (engine == Engine::kFake) fs::copy_file(VELOXA_FAKE_NODE, path_ + "/node.so");
    if (engine == Engine::kReal) {
      fs::copy_file(std::string(VELOXA_BIN_DIR) + "/node.so", path_ + "/node.so");
      fs::copy(std::string(VELOXA_BIN_DIR) + "/webext", path_ + "/webext", fs::copy_options::recursive);
    }
    if (package == Package::kDamaged) std::ofstream(path_ + "/view.gip") << "not an archive";
    if (package == Package::kValid) {
      EXPECT_TRUE(test_support::writeZip(path_ + "/view.gip", {{"eindex.json", kIndexJson},
                                                                {"app/main.html", "<html></html>"}}));
    }
    fs::create_directories(path_ + "/registry");
  }
  ~ProgramDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  [[nodiscard]] std::string exe() const { return path_ + "/veloxa"; }
  [[nodiscard]] const std::string& path() const { return path_; }
  [[nodiscard]] std::string log() const { return path_ + "/run.log"; }

  // The command line of a start with the start-up trace on and no display:
  // boxes are lines on standard error, never dialogs that wait.
  [[nodiscard]] std::vector<std::string> command(std::vector<std::string> prefix = {}) const {
    prefix.insert(prefix.end(), {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "VELOXA_TRACE_STARTUP=1",
                                 "VELOXA_REGISTRY_ROOT=" + path_ + "/registry", exe()});
    return prefix;
  }
  // The same on the test's display, where boxes are dialogs (and lines).
  [[nodiscard]] std::vector<std::string> commandOn(const test_support::DesktopSession& desktop) const {
    std::vector<std::string> argv = {"env"};
    for (const auto& [name, value] : desktop.environment()) argv.push_back(name + "=" + value);
    argv.insert(argv.end(), {"VELOXA_TRACE_STARTUP=1", "VELOXA_REGISTRY_ROOT=" + path_ + "/registry", exe()});
    return argv;
  }

 private:
  std::string path_;
};

// Asks the top-level window titled `title` on this process's display to
// close, as a window manager's close button does; false when no such window
// appeared within `limit`.
bool closeWindowTitled(const std::string& title, std::chrono::milliseconds limit) {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  const Atom name_atom = XInternAtom(display, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(display, "UTF8_STRING", False);
  const Atom protocols = XInternAtom(display, "WM_PROTOCOLS", False);
  const Atom delete_window = XInternAtom(display, "WM_DELETE_WINDOW", False);
  bool sent = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!sent && std::chrono::steady_clock::now() < deadline) {
    Window root = DefaultRootWindow(display);
    Window parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, root, &root, &parent, &children, &count) != 0) {
      for (unsigned int i = 0; i < count && !sent; ++i) {
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, children[i], name_atom, 0, 1024, False, utf8, &type, &format, &items, &after,
                               &data) == Success &&
            data != nullptr) {
          if (std::string(reinterpret_cast<char*>(data), items) == title) {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = children[i];
            event.xclient.message_type = protocols;
            event.xclient.format = 32;
            event.xclient.data.l[0] = static_cast<long>(delete_window);
            event.xclient.data.l[1] = CurrentTime;
            sent = XSendEvent(display, children[i], False, NoEventMask, &event) != 0;
            XFlush(display);
          }
          XFree(data);
        }
      }
      if (children != nullptr) XFree(children);
    }
    if (!sent) std::this_thread::sleep_for(50ms);
  }
  XCloseDisplay(display);
  return sent;
}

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

// Waits until the child has ended by itself (it stays a zombie until
// reaped, so its exit status can still be had); bounded.
bool waitForExit(pid_t pid, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(50ms);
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
  ProgramDir dir(Engine::kNone);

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
  ProgramDir dir(Engine::kUnloadable, Package::kNone);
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

// The main window's page is asked once per second start.
constexpr char kNewSelfRun[] = "fake-node: window 1 runs try{if(typeof zNewSelfRun === 'function')";

TEST_F(StartupTest, SecondStartWakesTheFirstOncePerStartAndExits) {
  Netns ns("start3");
  ASSERT_TRUE(ns.ok()) << ns.error();
  VX_SHARED_DESKTOP_SESSION(desktop);
  ProgramDir dir(Engine::kFake);
  ASSERT_TRUE(ns.exec({"iptables", "-w", "5", "-t", "mangle", "-N", "WinDivert1.4-out"}).ok());
  // Leftovers of an update: a ".del" file goes, a ".new" file replaces its
  // original.
  std::ofstream(dir.path() + "/old.del") << "x";
  std::ofstream(dir.path() + "/data.txt") << "old";
  std::ofstream(dir.path() + "/data.txt.new") << "new";

  const pid_t first = ns.start(dir.commandOn(*desktop), dir.log());
  ASSERT_GT(first, 0);
  ASSERT_TRUE(waitForText(dir.log(), "veloxa: running")) << readFile(dir.log());
  // The main window comes from the package's configuration and is shown
  // once its document is ready.
  EXPECT_TRUE(waitForText(dir.log(), "fake-node: window 1 shown")) << readFile(dir.log());
  const std::string started = readFile(dir.log());
  EXPECT_NE(started.find("fake-node: window 1 type 1 at 5,6 size 400x300"), std::string::npos) << started;
  EXPECT_NE(started.find("fake-node: window 1 loads http://E41F7A92-3C6B-4D58-9B0E-A27D65C1F394/app/main.html"),
            std::string::npos)
      << started;
  EXPECT_LT(started.find("startup: ui-package"), started.find("startup: command-channel")) << started;
  EXPECT_FALSE(ns.exec({"iptables", "-w", "5", "-t", "mangle", "-S", "WinDivert1.4-out"}).ok())
      << "an elevated start removes stale rule sets";
  EXPECT_FALSE(fs::exists(dir.path() + "/old.del"));
  EXPECT_FALSE(fs::exists(dir.path() + "/data.txt.new"));
  EXPECT_EQ(readFile(dir.path() + "/data.txt"), "new");

  for (int start = 1; start <= 2; ++start) {
    const auto second = ns.exec(dir.command(), 30s);
    EXPECT_EQ(second.exitCode, 0) << second.output;
    EXPECT_NE(second.output.find("startup: second-instance"), std::string::npos) << second.output;
    ASSERT_TRUE(waitForText(dir.log(), kNewSelfRun, start)) << readFile(dir.log());
  }
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(count(readFile(dir.log()), kNewSelfRun), 2) << readFile(dir.log());

  // A signal ends the loop without asking the page.
  EXPECT_EQ(ns.stop(first, 10s), 0);
  EXPECT_NE(readFile(dir.log()).find("startup: shutdown"), std::string::npos) << readFile(dir.log());
  EXPECT_EQ(readFile(dir.log()).find("asked to close"), std::string::npos) << readFile(dir.log());
}

// The UI package is opened before the command channel starts; without it
// the start ends with one box.
TEST_F(StartupTest, DamagedOrMissingPackageShowsOneBoxAndExits) {
  Netns ns("start8");
  ASSERT_TRUE(ns.ok()) << ns.error();
  for (const Package package : {Package::kDamaged, Package::kNone}) {
    ProgramDir dir(Engine::kFake, package);
    const auto r = ns.exec(dir.command(), 30s);
    EXPECT_EQ(r.exitCode, 0) << r.output;
    EXPECT_EQ(count(r.output, kDamagedPackageBox), 1) << r.output;
    EXPECT_EQ(count(r.output, "错误"), 1) << r.output;
    EXPECT_EQ(r.output.find("startup: command-channel"), std::string::npos) << r.output;
    EXPECT_EQ(r.output.find("fake-node:"), std::string::npos) << r.output;
  }
}

TEST_F(StartupTest, WithoutADisplayOneLineAndNoEngine) {
  Netns ns("start9");
  ASSERT_TRUE(ns.ok()) << ns.error();
  ProgramDir dir(Engine::kFake);
  const auto r = ns.exec(dir.command(), 30s);
  EXPECT_EQ(r.exitCode, 0) << r.output;
  EXPECT_EQ(count(r.output, "veloxa: no display"), 1) << r.output;
  EXPECT_EQ(count(r.output, "错误"), 0) << r.output;
  EXPECT_EQ(r.output.find("fake-node:"), std::string::npos) << r.output;
  EXPECT_EQ(r.output.find("veloxa: running"), std::string::npos) << r.output;
}

// On a display the box is a dialog: the start waits for it to be closed,
// then ends.
TEST_F(StartupTest, UnloadableEngineLibraryShowsOneBoxAndExits) {
  VX_SHARED_DESKTOP_SESSION(desktop);
  Netns ns("start10");
  ASSERT_TRUE(ns.ok()) << ns.error();
  ProgramDir dir(Engine::kUnloadable);
  const pid_t veloxa = ns.start(dir.commandOn(*desktop), dir.log());
  ASSERT_TRUE(waitForText(dir.log(), kUnloadableEngineBox)) << readFile(dir.log());
  ASSERT_TRUE(closeWindowTitled("错误", 10s)) << readFile(dir.log());
  EXPECT_TRUE(waitForExit(veloxa, 10s));
  EXPECT_EQ(ns.stop(veloxa, 1s), 0);
  const std::string output = readFile(dir.log());
  EXPECT_EQ(count(output, kUnloadableEngineBox), 1) << output;
  EXPECT_EQ(output.find("veloxa: running"), std::string::npos) << output;
}

// A crash once the engine runs (WebKit, GTK and GLib all started after the
// crash reporter) still writes a report naming the signal, and the process
// still dies by that signal.
TEST_F(StartupTest, CrashAfterTheEngineStartedWritesAReport) {
  Netns ns("start11");
  ASSERT_TRUE(ns.ok()) << ns.error();
  VX_SHARED_DESKTOP_SESSION(desktop);
  // The signals' default action would dump a core: not here.
  const rlimit no_core{0, 0};
  ASSERT_EQ(setrlimit(RLIMIT_CORE, &no_core), 0);

  struct Case {
    int signal;
    const char* line;
  };
  for (const Case& c : {Case{SIGSEGV, "Signal: 11 (SIGSEGV)"}, Case{SIGABRT, "Signal: 6 (SIGABRT)"}}) {
    SCOPED_TRACE(c.line);
    ProgramDir dir(Engine::kReal);
    std::vector<std::string> command = dir.commandOn(*desktop);
    // In an AddressSanitizer build the sanitizer's SIGSEGV handler comes
    // before ours and would end the process with its own report (exit 1):
    // without it the reporter passes the signal on to the default action,
    // as in a normal build.
    const char* asan = std::getenv("ASAN_OPTIONS");
    command.insert(command.begin() + 1, std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + " handle_segv=0");
    const pid_t veloxa = ns.start(command, dir.log());
    ASSERT_GT(veloxa, 0);
    ASSERT_TRUE(waitForText(dir.log(), "startup: main-document-ready", 1, 60s)) << readFile(dir.log());
    ASSERT_EQ(kill(veloxa, c.signal), 0);
    ASSERT_TRUE(waitForExit(veloxa, 10s)) << readFile(dir.log());
    siginfo_t ended{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(veloxa), &ended, WEXITED | WNOWAIT), 0);
    EXPECT_EQ(ended.si_code, CLD_KILLED) << readFile(dir.log());
    EXPECT_EQ(ended.si_status, c.signal);
    ns.stop(veloxa, 1s);

    std::vector<fs::path> reports;
    for (const auto& entry : fs::directory_iterator(dir.path() + "/CrashReports")) reports.push_back(entry.path());
    ASSERT_EQ(reports.size(), 1u) << readFile(dir.log());
    const std::string report = readFile(reports[0].string());
    EXPECT_NE(report.find(c.line), std::string::npos) << report;
    EXPECT_NE(report.find("Process: " + std::to_string(veloxa)), std::string::npos) << report;
    EXPECT_NE(report.find("End of report"), std::string::npos) << report;
  }
}

// The time source starts second, right after the program directory: the
// start asks the NTP server of the setting (chronyd in a namespace of its
// own counts the request).
TEST_F(StartupTest, StartAsksTheConfiguredTimeServer) {
  Netns ns("start12");
  Netns server("start12s");
  ASSERT_TRUE(ns.ok()) << ns.error();
  ASSERT_TRUE(server.ok()) << server.error();
  ASSERT_TRUE(test_support::addVeth({&ns, "st0", "10.79.2.1/24", ""}, {&server, "st1", "10.79.2.2/24", ""}));
  test_support::ChronyServer chrony(server, "10.79.2.2", std::chrono::hours(1));
  ASSERT_TRUE(chrony.ok()) << chrony.error();
  ASSERT_EQ(chrony.ntpPacketsReceived(), 0);
  VX_SHARED_DESKTOP_SESSION(desktop);
  ProgramDir dir(Engine::kFake);

  std::vector<std::string> command = dir.commandOn(*desktop);
  command.insert(command.begin() + 1, "VELOXA_NTP_SERVERS=10.79.2.2");
  const pid_t veloxa = ns.start(command, dir.log());
  ASSERT_GT(veloxa, 0);
  long asked = 0;
  for (int i = 0; i < 200 && asked < 1; ++i) {
    std::this_thread::sleep_for(100ms);
    asked = chrony.ntpPacketsReceived();
  }
  EXPECT_EQ(asked, 1) << readFile(dir.log()) << chrony.log();
  ASSERT_TRUE(waitForText(dir.log(), "veloxa: running")) << readFile(dir.log());
  const std::string output = readFile(dir.log());
  EXPECT_LT(output.find("startup: directory"), output.find("startup: time-source")) << output;
  EXPECT_LT(output.find("startup: time-source"), output.find("startup: files")) << output;
  EXPECT_EQ(ns.stop(veloxa, 10s), 0);
}

// Re-executed inside the namespace by the tests below, as another process
// holding names: owns the mutexes listed in VX_HOLD_MUTEXES (comma-separated)
// and the event VX_HOLD_EVENT for VX_HOLD_MS milliseconds, then ends.
TEST(StartupHelper, HoldNames) {
  const char* hold = std::getenv("VX_HOLD_MS");
  if (hold == nullptr) GTEST_SKIP() << "helper: only runs when started by a start-up test";
  std::vector<platform::NamedMutex> mutexes;
  std::stringstream names(std::getenv("VX_HOLD_MUTEXES") != nullptr ? std::getenv("VX_HOLD_MUTEXES") : "");
  for (std::string name; std::getline(names, name, ',');) {
    mutexes.push_back(platform::NamedMutex::create(name));
    ASSERT_TRUE(mutexes.back().owned()) << name;
  }
  std::optional<platform::NamedEvent> event;
  if (const char* name = std::getenv("VX_HOLD_EVENT")) {
    event.emplace(name);
    ASSERT_TRUE(event->owner()) << name;
  }
  std::printf("holding\n");
  std::fflush(stdout);
  std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(hold)));
}

// Re-executed inside the namespace: wakes the running instance over and over
// for VX_FLOOD_MS milliseconds, as a burst of second starts does.
TEST(StartupHelper, FloodActivations) {
  const char* flood = std::getenv("VX_FLOOD_MS");
  if (flood == nullptr) GTEST_SKIP() << "helper: only runs when started by a start-up test";
  platform::NamedEvent activation(kActivateEventName);
  ASSERT_FALSE(activation.owner());
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::atoi(flood));
  while (std::chrono::steady_clock::now() < until) {
    activation.set();
    std::this_thread::yield();
  }
}

// Starts a helper above inside ns, with the environment given, logging to log.
pid_t startHelper(Netns& ns, const std::string& helper, std::vector<std::string> env, const std::string& log,
                  std::vector<std::string> prefix = {}) {
  prefix.push_back("env");
  prefix.insert(prefix.end(), env.begin(), env.end());
  prefix.insert(prefix.end(), {test_support::currentExecutable(), "--gtest_filter=StartupHelper." + helper});
  return ns.start(prefix, log);
}

TEST_F(StartupTest, RestartWaitsForThePredecessorThenTwoSeconds) {
  Netns ns("start4");
  ASSERT_TRUE(ns.ok()) << ns.error();
  VX_SHARED_DESKTOP_SESSION(desktop);
  ProgramDir dir(Engine::kFake);
  const std::string holder_log = dir.path() + "/holder.log";

  const pid_t holder =
      startHelper(ns, "HoldNames", {"VX_HOLD_MS=1500", std::string("VX_HOLD_MUTEXES=") + kRestartMutexName}, holder_log);
  ASSERT_TRUE(waitForText(holder_log, "holding")) << readFile(holder_log);
  const auto started = std::chrono::steady_clock::now();
  const pid_t veloxa = ns.start(dir.commandOn(*desktop), dir.log());

  ASSERT_TRUE(waitForText(dir.log(), "startup: hand-over", 1, 40s)) << readFile(dir.log());
  const auto waited = std::chrono::steady_clock::now() - started;
  // The holder keeps the mutex ~1.5 s; the new start then sleeps 2 s more.
  EXPECT_GE(waited, 3s);
  EXPECT_FALSE(ns.running(holder));
  ASSERT_TRUE(waitForText(dir.log(), "veloxa: running")) << readFile(dir.log());
  EXPECT_EQ(ns.stop(veloxa, 10s), 0);
}

// A start that loses the race for the single-instance mutex may already have
// built its activation event and hold the name for a moment; the instance
// that won must take the name once it is free and hear later starts.
TEST_F(StartupTest, InstanceTakesTheActivationNameOnceAnEarlierHolderIsGone) {
  Netns ns("start5");
  ASSERT_TRUE(ns.ok()) << ns.error();
  VX_SHARED_DESKTOP_SESSION(desktop);
  ProgramDir dir(Engine::kFake);
  const std::string holder_log = dir.path() + "/holder.log";

  const pid_t holder = startHelper(ns, "HoldNames", {"VX_HOLD_MS=4000", std::string("VX_HOLD_EVENT=") + kActivateEventName},
                                   holder_log);
  ASSERT_TRUE(waitForText(holder_log, "holding")) << readFile(holder_log);
  const pid_t veloxa = ns.start(dir.commandOn(*desktop), dir.log());
  ASSERT_TRUE(waitForText(dir.log(), "veloxa: running")) << readFile(dir.log());
  for (int i = 0; i < 100 && ns.running(holder); ++i) std::this_thread::sleep_for(100ms);
  ASSERT_FALSE(ns.running(holder));

  // The instance takes the freed name within a second or so; a start before
  // that wakes nobody, so keep starting until one gets through.
  bool heard = false;
  for (int start = 0; start < 20 && !heard; ++start) {
    const auto second = ns.exec(dir.command(), 30s);
    ASSERT_NE(second.output.find("startup: second-instance"), std::string::npos) << second.output;
    heard = waitForText(dir.log(), kNewSelfRun, 1, 500ms);
  }
  EXPECT_TRUE(heard) << readFile(dir.log());
  EXPECT_EQ(ns.stop(veloxa, 10s), 0);
}

// Wake-ups keep arriving while the instance ends: the event thread may be
// waiting in a send to the main window when the message loop stops. The
// exit must still complete in order.
TEST_F(StartupTest, ExitCompletesWhileActivationsArrive) {
  Netns ns("start6");
  ASSERT_TRUE(ns.ok()) << ns.error();
  VX_SHARED_DESKTOP_SESSION(desktop);
  ProgramDir dir(Engine::kFake);

  // The send has to fall between the end of the loop and the end of the
  // event thread, so a few rounds make a hang close to certain.
  for (int round = 1; round <= 3; ++round) {
    const std::string log = dir.path() + "/run" + std::to_string(round) + ".log";
    const pid_t veloxa = ns.start(dir.commandOn(*desktop), log);
    ASSERT_TRUE(waitForText(log, "veloxa: running")) << readFile(log);
    const pid_t flood = startHelper(ns, "FloodActivations", {"VX_FLOOD_MS=15000"}, {});
    ASSERT_TRUE(waitForText(log, kNewSelfRun, 50));

    // A hung exit is killed after the grace period and reported as -1.
    const int status = ns.stop(veloxa, 10s);
    ns.stop(flood, 1s);
    ASSERT_EQ(status, 0) << "round " << round;
    ASSERT_NE(readFile(log).find("startup: shutdown"), std::string::npos) << "round " << round;
  }
}

// Names held by a process of another (unprivileged) user cannot stand for
// our own instance: they neither make a start a "second instance" nor hold
// it up as a restarting predecessor would.
TEST_F(StartupTest, NamesHeldByAnotherUserAreIgnored) {
  Netns ns("start7");
  ASSERT_TRUE(ns.ok()) << ns.error();
  VX_SHARED_DESKTOP_SESSION(desktop);
  ProgramDir dir(Engine::kFake);
  const std::string holder_log = dir.path() + "/holder.log";

  const pid_t squatter = startHelper(
      ns, "HoldNames",
      {"VX_HOLD_MS=60000", std::string("VX_HOLD_MUTEXES=") + kInstanceMutexName + "," + kRestartMutexName},
      holder_log, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
  ASSERT_TRUE(waitForText(holder_log, "holding")) << readFile(holder_log);

  const pid_t veloxa = ns.start(dir.commandOn(*desktop), dir.log());
  // Well below the 30 s a real predecessor may take.
  EXPECT_TRUE(waitForText(dir.log(), "startup: hand-over", 1, 10s)) << readFile(dir.log());
  ASSERT_TRUE(waitForText(dir.log(), "veloxa: running")) << readFile(dir.log());
  EXPECT_EQ(readFile(dir.log()).find("startup: second-instance"), std::string::npos) << readFile(dir.log());
  EXPECT_TRUE(ns.running(squatter));
  EXPECT_EQ(ns.stop(veloxa, 10s), 0);
  ns.stop(squatter, 1s);
}

}  // namespace
