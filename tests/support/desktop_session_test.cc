/*
 * Tests a private desktop session fixture: GTK maps windows on its X display, its session bus
 * answers on the advertised address, the display refuses clients without the cookie, and cleanup
 * ends servers, bus-activated services and session directories. The cleanup tests run a separate
 * holder executable that starts a session and prints one report line, then either stops it or is
 * SIGKILLed. The helpers parse that line and poll /proc to see which processes outlived it. The
 * stale-directory test builds a tree of names keyed by a reaped pid, this pid and pid 1, and
 * checks which ones removeStaleSessionDirectories deletes.
 */
#include "tests/support/desktop/desktop_session.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <gmock/gmock.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"

namespace test_support {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// True when pid is not a running process (reaped here if it became ours).
bool processGoneWithin(pid_t pid, std::chrono::milliseconds limit) {
  // With a limit of 0ms the loop body runs exactly once, so the result is an immediate snapshot
  // rather than a wait.
  const auto deadline = Clock::now() + limit;
  for (;;) {
    // Reaping first keeps a finished child of this process from staying a zombie that would
    // otherwise be read below.
    int status = 0;
    ::waitpid(pid, &status, WNOHANG);
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The state letter sits two characters after the last ')', because the command name in
    // parentheses may itself contain ')'. An empty read means no such process, and state 'Z'
    // counts as gone.
    const std::size_t close = text.rfind(')');
    if (text.empty() || (close != std::string::npos && close + 2 < text.size() && text[close + 2] == 'Z')) return true;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
}

bool tcpPortAccepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool accepted = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return accepted;
}

// Drops the leading colon of ":N"; for example ":99" gives /tmp/.X11-unix/X99.
std::string xSocketOf(const std::string& display) { return "/tmp/.X11-unix/X" + display.substr(1); }

// GDK's default display must be the session's. Then two waits: first the widget is mapped, then
// its server-side window exists, is viewable and has the requested width of 320.
TEST(DesktopSession, GtkWindowIsMappedOnThePrivateDisplay) {
  VX_SHARED_DESKTOP_SESSION(session);
  std::cout << "desktop session started in " << session->startupTime().count() / 1000.0 << " ms on "
            << session->display() << "\n";
  std::string error;
  ASSERT_TRUE(initGtk(&error)) << error;
  EXPECT_EQ(gdk_display_get_name(gdk_display_get_default()), session->display());

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(window), 320, 200);
  gtk_widget_show_all(window);
  EXPECT_TRUE(iterateMainLoopUntil([&] { return gtk_widget_get_mapped(window) != FALSE; }));
  EXPECT_TRUE(iterateMainLoopUntil([&] {
    GdkWindow* gdkWindow = gtk_widget_get_window(window);
    return gdkWindow != nullptr && gdk_window_is_viewable(gdkWindow) && gdk_window_get_width(gdkWindow) == 320;
  }));
  gtk_widget_destroy(window);
}

// rfind(prefix, 0) == 0 is a prefix test: the address must name a unix socket inside the session
// directory. The daemon's GetId must return a 32-character id, and ListNames must include the
// daemon itself and this connection's unique name.
TEST(DesktopSession, SessionBusAnswersOnTheAddressGivenToTheProcess) {
  VX_SHARED_DESKTOP_SESSION(session);
  ASSERT_STREQ(::getenv("DBUS_SESSION_BUS_ADDRESS"), session->busAddress().c_str());
  EXPECT_EQ(session->busAddress().rfind("unix:path=" + (session->directory() / "bus").string(), 0), 0u)
      << session->busAddress();

  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  ASSERT_NE(bus, nullptr) << (error != nullptr ? error->message : "");
  // The bus goes away at the end of the binary; that must not end the process.
  g_dbus_connection_set_exit_on_close(bus, FALSE);

  GVariant* id = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", "GetId", nullptr, G_VARIANT_TYPE("(s)"),
                                             G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  ASSERT_NE(id, nullptr) << (error != nullptr ? error->message : "");
  const gchar* idText = nullptr;
  g_variant_get(id, "(&s)", &idText);
  EXPECT_EQ(std::string(idText).size(), 32u) << idText;
  g_variant_unref(id);

  GVariant* names = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "ListNames", nullptr, G_VARIANT_TYPE("(as)"),
                                                G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  ASSERT_NE(names, nullptr) << (error != nullptr ? error->message : "");
  std::vector<std::string> listed;
  GVariantIter* iter = nullptr;
  const gchar* name = nullptr;
  g_variant_get(names, "(as)", &iter);
  while (g_variant_iter_next(iter, "&s", &name)) listed.emplace_back(name);
  g_variant_iter_free(iter);
  g_variant_unref(names);
  EXPECT_THAT(listed, ::testing::Contains("org.freedesktop.DBus"));
  EXPECT_THAT(listed, ::testing::Contains(g_dbus_connection_get_unique_name(bus)));
  g_object_unref(bus);
}

// The session directory must be mode 0700, and nothing may accept TCP on 6000 plus the display
// number, for example 6099 for ":99". With xdpyinfo present, a client given the session's
// Xauthority file must connect, and one given /dev/null as cookie file must be refused.
TEST(DesktopSession, DisplayServesOnlyHoldersOfTheCookie) {
  VX_SHARED_DESKTOP_SESSION(session);
  struct stat dirStat {};
  ASSERT_EQ(::stat(session->directory().c_str(), &dirStat), 0);
  EXPECT_EQ(dirStat.st_mode & 0777, 0700u);
  EXPECT_FALSE(tcpPortAccepts(6000 + std::stoi(session->display().substr(1))));

  if (runCommand({"sh", "-c", "command -v xdpyinfo"}).exitCode != 0) GTEST_SKIP() << "xdpyinfo (x11-utils) missing";
  const std::string display = "DISPLAY=" + session->display();
  const CommandResult withCookie =
      runCommand({"env", display, "XAUTHORITY=" + session->xauthority().string(), "xdpyinfo"}, 10s);
  EXPECT_TRUE(withCookie.ok()) << withCookie.output;
  const CommandResult withoutCookie = runCommand({"env", display, "XAUTHORITY=/dev/null", "xdpyinfo"}, 10s);
  EXPECT_FALSE(withoutCookie.ok()) << withoutCookie.output;
}

// Fields of the holder's single report line, parsed by runHolder in this order; directory comes
// last.
struct HolderReport {
  std::string display;
  pid_t xvfb = -1;
  pid_t bus = -1;
  pid_t service = -1;  // started by the bus on request, not by the holder
  std::string directory;
};

// Runs the holder program in `mode` and reads its report line. In "hold"
// mode the holder is then SIGKILLed; otherwise it is waited for (bounded).
::testing::AssertionResult runHolder(const std::string& mode, HolderReport* report) {
  // The holder binary sits next to this test binary. The pipe ends close on exec, but dup2 gives
  // the holder a stdout without that flag, so only stdout reaches it.
  const std::string holder = (std::filesystem::path(currentExecutable()).parent_path() / "desktop-session-holder");
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return ::testing::AssertionFailure() << "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], 1);
    ::execl(holder.c_str(), holder.c_str(), mode.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  // Reading stops at the first newline, at EOF or after 20 s. Polls of 100 ms keep the deadline
  // checked even when the holder writes nothing. Closing the write end above lets read return 0
  // once the holder exits.
  std::string line;
  const auto deadline = Clock::now() + 20s;
  char buf[512];
  while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
    pollfd pfd{pipeFds[0], POLLIN, 0};
    if (::poll(&pfd, 1, 100) <= 0) continue;
    const ssize_t n = ::read(pipeFds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  ::close(pipeFds[0]);
  // In "hold" mode the holder is killed with no chance to clean up, which is the case under test.
  // Other modes get 15 s to exit on their own. The blocking waitpid then reaps it, so status can
  // appear in the failure message.
  if (mode == "hold" || !processGoneWithin(pid, 15s)) ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::istringstream fields(line);
  // A missing or non-numeric field fails the parse, and the raw line is reported instead.
  if (!(fields >> report->display >> report->xvfb >> report->bus >> report->service >> report->directory)) {
    return ::testing::AssertionFailure() << "holder reported \"" << line << "\" (exit status " << status << ")";
  }
  return ::testing::AssertionSuccess();
}

// Checks that the servers are gone (killing any survivor so it does not
// disturb later tests) and that they removed their sockets.
void expectServersGone(const HolderReport& held, std::chrono::milliseconds limit) {
  // Each server is checked once with the full limit and again with 0ms, so a server that ended
  // between the two checks is not signalled.
  for (const pid_t server : {held.xvfb, held.bus}) {
    EXPECT_TRUE(processGoneWithin(server, limit)) << "server " << server << " outlived its session";
    if (!processGoneWithin(server, 0ms)) ::kill(server, SIGKILL);
  }
  // The bus must have removed its socket file from the session directory.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(held.directory) / "bus"));
  // Another server may have taken the display number since.
  if (!std::filesystem::exists("/tmp/.X" + held.display.substr(1) + "-lock")) {
    EXPECT_FALSE(std::filesystem::exists(xSocketOf(held.display)));
  }
}

// After stop() has run in the holder, the servers, the service the bus activated and the whole
// session directory must already be gone, with no grace period.
TEST(DesktopSessionCleanup, StopEndsServersAndActivatedServicesAndRemovesTheDirectory) {
  if (const std::string reason = desktopUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
  HolderReport held;
  ASSERT_TRUE(runHolder("stop", &held));
  expectServersGone(held, 0ms);
  EXPECT_TRUE(processGoneWithin(held.service, 0ms)) << "activated service " << held.service << " outlived stop()";
  if (!processGoneWithin(held.service, 0ms)) ::kill(held.service, SIGKILL);
  EXPECT_FALSE(std::filesystem::exists(held.directory));
}

TEST(DesktopSessionCleanup, KilledBinaryLeavesNoServersAndTheNextStartEndsTheRest) {
  if (const std::string reason = desktopUnavailableReason(); !reason.empty()) GTEST_SKIP() << reason;
  HolderReport held;
  ASSERT_TRUE(runHolder("hold", &held));
  // The servers go on their parent-death signal alone.
  expectServersGone(held, 5s);
  // Nothing of the killed binary ran after SIGKILL, so its directory stays
  // until a session start ends the rest; with test programs running in
  // parallel, another program's start may already have done so.

  // The activated service has no such signal; the next session start ends it
  // along with the directory.
  std::string error;
  // Starting a fresh session is what ends the killed binary's leftovers. The service then gets 5 s
  // to vanish, and the old directory must be gone.
  auto next = DesktopSession::start(&error);
  ASSERT_NE(next, nullptr) << error;
  EXPECT_TRUE(processGoneWithin(held.service, 5s)) << "activated service " << held.service << " survived";
  if (!processGoneWithin(held.service, 0ms)) ::kill(held.service, SIGKILL);
  EXPECT_FALSE(std::filesystem::exists(held.directory));
}

// A child that exits at once and is reaped gives a pid with no running process, barring reuse.
// Only the directory with that pid, the expected prefix and a suffix counts as stale. The same
// name as a plain file, this pid, pid 1, a prefix with an extra character and another prefix are
// all kept.
TEST(DesktopSessionCleanup, OnlyDirectoriesOfGoneProcessesAreStale) {
  const pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(dead, &status, 0), dead);

  TempDir parent;
  ASSERT_FALSE(parent.path().empty());
  struct Case {
    std::string name;
    bool directory;
    bool removed;
  };
  const std::string goneId = std::to_string(dead);
  const std::vector<Case> cases = {
      {"veloxa-desktop-" + goneId + "-aaaaaa", true, true},
      {"veloxa-desktop-" + std::to_string(::getpid()) + "-bbbbbb", true, false},  // this process
      {"veloxa-desktop-1-cccccc", true, false},                                   // a live process
      {"veloxa-desktop-" + goneId + "-file", false, false},                       // not a directory
      {"veloxa-desktop-x" + goneId + "-dddddd", true, false},                     // not our naming
      {"other-" + goneId + "-eeeeee", true, false},
  };
  for (const Case& c : cases) {
    if (c.directory) {
      // The nested "inner/file" means removal must be recursive.
      std::filesystem::create_directories(parent.path() / c.name / "inner");
      std::ofstream(parent.path() / c.name / "inner" / "file") << "x";
    } else {
      std::ofstream(parent.path() / c.name) << "x";
    }
  }
  // The return value counts removed directories, so exactly the one stale case.
  EXPECT_EQ(removeStaleSessionDirectories(parent.path()), 1);
  for (const Case& c : cases) {
    EXPECT_EQ(std::filesystem::exists(parent.path() / c.name), !c.removed) << c.name;
  }
}

}  // namespace
}  // namespace test_support
