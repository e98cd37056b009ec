// A private X display and session bus for tests of GTK and WebKit code.
//
// `DesktopSession::start()` launches, in a fresh 0700 directory named
// "veloxa-desktop-<pid>-XXXXXX" under the temporary directory:
//   - `Xvfb -displayfd N -nolisten tcp -auth <dir>/Xauthority -noreset`: the
//     server picks a free display number and reports it on a pipe; only
//     clients holding the random MIT-MAGIC-COOKIE-1 written (with `xauth`) to
//     <dir>/Xauthority may connect;
//   - `dbus-daemon --nofork --address=unix:path=<dir>/bus` with the standard
//     session configuration plus <dir>/services as a service directory: a
//     session bus on a filesystem socket (abstract sockets would stay behind
//     in the network namespace the bus started in).
// `environment()` names the variables the code under test needs (DISPLAY,
// XAUTHORITY, DBUS_SESSION_BUS_ADDRESS, GDK_BACKEND=x11,
// WEBKIT_DISABLE_DMABUF_RENDERER=1, NO_AT_BRIDGE=1); `applyToProcess()` sets
// them in this process, `childEnvironment()` gives them to a child.
//
// Nothing outlives the test binary:
//   - both servers run in their own process group with a parent-death signal
//     (SIGTERM, on which both remove their sockets); the signal follows the
//     *thread* that started them, so start a session from a thread that lives
//     as long as the session (the gtest main thread);
//   - start() makes this process a child subreaper, so processes the servers
//     start (bus-activated services) are adopted by it instead of init;
//     stop() (also the destructor) kills the servers, their descendants and
//     every process whose environment names the session directory, waits
//     for them (bounded) and removes the directory;
//   - bus-activated services do not get the parent-death signal: when the
//     test binary is SIGKILLed they outlive it, and the next start() of any
//     session (`removeStaleSessionDirectories`) ends them and removes the
//     directory once the owning pid is gone.
//
// Typical use in a test, with the binary's shared session (started on first
// use, stopped after the last test by a gtest Environment):
//
//   TEST(Window, Opens) {
//     VX_SHARED_DESKTOP_SESSION(session);  // skips when Xvfb/dbus-daemon are missing
//     ASSERT_TRUE(test_support::initGtk());
//     GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
//     gtk_widget_show(w);
//     EXPECT_TRUE(test_support::iterateMainLoopUntil([&] { return gtk_widget_get_mapped(w); }));
//   }
//
// The shared session applies its environment to the process when it starts,
// before GTK or GIO read it. GTK is initialised at most once per process, so
// all GTK tests of a binary use the shared session; a test that needs its own
// session (e.g. to stop it) calls DesktopSession::start() and hands
// childEnvironment() to the programs it runs.
//
// The shared bus goes away after the last test: turn off exit-on-close on
// connections to it (g_dbus_connection_set_exit_on_close(bus, FALSE)), or
// GDBus raises SIGTERM in a process that still iterates its main loop then.
//
// Threads: a DesktopSession object is used from one thread. The shared
// session and the helpers below belong to the gtest main thread.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace test_support {

// Empty when Xvfb, xauth and dbus-daemon are on PATH; otherwise why not.
std::string desktopUnavailableReason();

// Removes "veloxa-desktop-<pid>-*" directories under `parent` whose pid no
// longer exists; returns how many it removed. Directories of live processes
// (including this one) are kept.
// Before removing one it ends the processes that still name it (see
// sessionProcesses).
int removeStaleSessionDirectories(const std::filesystem::path& parent = std::filesystem::temp_directory_path());

// Processes of this user, other than this one, whose environment names
// `directory` or a path in it: the session's servers (VELOXA_DESKTOP_SESSION),
// what they started (bus-activated services) and programs run with
// childEnvironment() (XAUTHORITY) along with their children.
std::vector<pid_t> sessionProcesses(const std::filesystem::path& directory);

class DesktopSession {
 public:
  using Environment = std::vector<std::pair<std::string, std::string>>;

  // Starts the display and the bus; every wait is bounded by `limit`.
  // Returns null and sets *error (with the servers' own messages) on failure.
  static std::unique_ptr<DesktopSession> start(std::string* error,
                                               std::chrono::milliseconds limit = std::chrono::milliseconds(15000));
  ~DesktopSession();
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  // Terminates both servers and their descendants (SIGTERM, then SIGKILL
  // after a grace time), reaps them and removes the directory. Idempotent.
  void stop();

  [[nodiscard]] const std::string& display() const { return display_; }  // ":N"
  [[nodiscard]] const std::filesystem::path& xauthority() const { return xauthority_; }
  [[nodiscard]] const std::string& busAddress() const { return busAddress_; }
  [[nodiscard]] const std::filesystem::path& directory() const { return directory_; }
  // Where the bus looks for "<name>.service" files to activate, besides the
  // standard session service directories; a test may add its own services.
  [[nodiscard]] std::filesystem::path serviceDirectory() const { return directory_ / "services"; }
  // Writes "<busName>.service" there so the bus starts `execLine` (an
  // absolute path and its arguments) when a client asks for busName.
  bool addService(const std::string& busName, const std::string& execLine, std::string* error = nullptr) const;
  [[nodiscard]] pid_t xvfbPid() const { return xvfbPid_; }
  [[nodiscard]] pid_t busPid() const { return busPid_; }
  // Wall time start() took until both servers answered.
  [[nodiscard]] std::chrono::microseconds startupTime() const { return startupTime_; }

  // The variables to set for code under test, in a fixed order.
  [[nodiscard]] Environment environment() const;
  // This process's environment with environment() laid over it, as
  // "NAME=value" strings for execve.
  [[nodiscard]] std::vector<std::string> childEnvironment() const;
  // setenv() of environment() in this process. Call before other threads
  // run or read the environment (GLib and GTK read it when they start).
  void applyToProcess() const;

 private:
  DesktopSession() = default;

  std::filesystem::path directory_;
  std::filesystem::path xauthority_;
  std::string display_;
  std::string busAddress_;
  pid_t xvfbPid_ = -1;
  pid_t busPid_ = -1;
  std::chrono::microseconds startupTime_{0};
};

// The shared session of this test binary, started (and applied to the
// process) on first call; null when it cannot run, with *skipReason set when
// the tools are missing and *error set when they failed. Stopped after the
// last test.
DesktopSession* sharedDesktopSession(std::string* skipReason, std::string* error);

// Binds `var` (a DesktopSession*) to the shared session in a test body;
// skips the test when Xvfb or dbus-daemon is missing, fails it when the
// session could not start.
#define VX_SHARED_DESKTOP_SESSION(var)                                                               \
  std::string var##SkipReason_, var##Error_;                                                         \
  ::test_support::DesktopSession* var = ::test_support::sharedDesktopSession(&var##SkipReason_, &var##Error_); \
  if (var == nullptr && !var##SkipReason_.empty()) GTEST_SKIP() << var##SkipReason_;                 \
  ASSERT_NE(var, nullptr) << var##Error_

// gtk_init_check() on the shared session, once per process; false (with
// the reason in *error) when there is no session or GTK cannot open it.
bool initGtk(std::string* error = nullptr);

// Runs GLib's default main context until done() is true or `limit` passed;
// returns done()'s last value. Wakes at least every 10 ms to re-check.
bool iterateMainLoopUntil(const std::function<bool()>& done,
                          std::chrono::milliseconds limit = std::chrono::milliseconds(5000));

}  // namespace test_support
