// The process's UI host on the real engine library, set up as the program
// sets it up, for test programs that drive real pages in-process: the
// binary's shared desktop session, node.so bound, a package written from
// the given entries, then what the test adds (natives, hooks, an input
// filter), the message hook, the callback table, the window system's GLib
// source and the main window. Also openbox for tests that need a window
// manager. Threads: the gtest main thread only.
#pragma once

#include <linux/securebits.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/window/glib/message_source.h"
#include "tests/support/desktop/desktop_session.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"
#include "ui/engine_api.h"
#include "ui/engine_callbacks.h"
#include "ui/window_host.h"

namespace test_support {

// The engine keeps root's capabilities out of the programs the UI thread
// starts (WebKit's processes); `ip` and chronyd need them, so for the
// scope of this object programs started from this thread get them again.
class RootChildren {
 public:
  RootChildren() : saved_(::prctl(PR_GET_SECUREBITS, 0, 0, 0, 0)) {
    if (saved_ >= 0) ::prctl(PR_SET_SECUREBITS, saved_ & ~SECBIT_NOROOT, 0, 0, 0);
  }
  ~RootChildren() {
    if (saved_ >= 0) ::prctl(PR_SET_SECUREBITS, saved_, 0, 0, 0);
  }
  RootChildren(const RootChildren&) = delete;
  RootChildren& operator=(const RootChildren&) = delete;

 private:
  int saved_;
};

struct EngineHost {
  std::string skip;   // why the suite cannot run here (no desktop); empty when it can
  std::string error;  // what went wrong setting it up; empty when nothing did
  std::unique_ptr<TempDir> package_dir;
  std::unique_ptr<platform::window::GlibMessageSource> source;

  // `prepare` runs after the engine table is set and before the message
  // hook, the callback table and the main window.
  void start(const std::vector<ZipEntry>& entries, const std::function<void(MBWindowHost&)>& prepare = {}) {
    if (sharedDesktopSession(&skip, &error) == nullptr) {
      if (!skip.empty()) error.clear();
      return;
    }
    package_dir = std::make_unique<TempDir>();
    const std::string package = package_dir->path().string() + "/view.gip";
    if (!writeZip(package, entries)) {
      error = "cannot write the package";
      return;
    }
    MBWindowHost& host = MBWindowHost::instance();
    ui::setEngineLibraryPath(VELOXA_BIN_DIR "/node.so");
    if (ui::BindEngine() == 0 || host.package().open(package) != 0) {
      error = "cannot bind node.so or open the package";
      return;
    }
    host.setEngineApi(&ui::engineApi());
    if (prepare) prepare(host);
    host.installMessageHook();
    host.setCallbackTable(ui::fillCallbackTable(false, MBWindowHost::windowHostCallbacks()));
    source = std::make_unique<platform::window::GlibMessageSource>();
    if (!host.createMainWindow()) error = "no main window";
  }
};

// Starts openbox on the shared display (its configuration and cache looked
// up in the session's directory, not the user's home); it ends with the
// binary. *pid is kept when already running. False when openbox is not
// installed or cannot start.
inline bool startOpenbox(pid_t* pid) {
  if (*pid > 0) return true;
  if (::access("/usr/bin/openbox", X_OK) != 0) return false;
  DesktopSession* session = sharedDesktopSession(nullptr, nullptr);
  if (session == nullptr) return false;
  const std::string dir = session->directory().string();
  *pid = ::fork();
  if (*pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
    ::setenv("XDG_CACHE_HOME", dir.c_str(), 1);
    ::execl("/usr/bin/openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  return *pid > 0;
}

// Ends openbox started by startOpenbox.
inline void stopOpenbox(pid_t* pid) {
  if (*pid <= 0) return;
  ::kill(*pid, SIGTERM);
  ::waitpid(*pid, nullptr, 0);
  *pid = -1;
}

}  // namespace test_support
