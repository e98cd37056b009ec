// The process: its start-up sequence, the application event thread and the
// shutdown sequence.
//
// The start-up runs on the UI thread (the thread of main) in a fixed order:
// program directory, required files, crash reporter, restart hand-over,
// single instance, elevation, stale diversion services, update leftovers,
// uninstall-entry refresh, UI package, command channel, event thread, then
// the UI host (app/ui_start.h). Every failure ends the process with exit code 0 after at most
// one message box; nothing started earlier is stopped on those paths.
//
// The activation name (how a second start wakes us) is taken only by the
// process that won the single-instance mutex: Application opens the event
// without owning it, and the winner claims it. A start that loses the race
// therefore never holds the name and leaves the winner deaf. Where an
// earlier holder keeps the name a moment longer (a predecessor still ending,
// another user's process), the event thread claims it again every half
// second until it is ours.
//
// Shutdown runs on the UI thread after its loop ended: it first destroys the
// UI thread's windows, so nobody can stay blocked in a synchronous send to
// the main window, and only then stops the command channel and joins the
// event thread.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "platform/events.h"
#include "platform/named_objects.h"
#include "platform/window/window.h"

namespace platform {
class CrashReporter;
}

// Names of the process-wide kernel objects.
inline constexpr const char* kInstanceMutexName = "E41F7A92-3C6B-4D58-9B0E-A27D65C1F394";
inline constexpr const char* kRestartMutexName = "5D8B2E47-9A1C-4F06-B3E2-7C41A9D0F6B8";
inline constexpr const char* kActivateEventName = "043A5E43-F740-61D8-D6A7-9A19C6EF72CB";

// The host of the crash-report upload address; a setting (environment
// VELOXA_SERVICE_HOST) with this default.
inline constexpr const char* kDefaultServiceHost = "api.veloxa.invalid";
// The setting's value, or the default. Any thread.
[[nodiscard]] std::string serviceHost();
// Where ping-log reports go: "https://" + serviceHost() + this path.
inline constexpr const char* kPingReportPath = "/api/v1/c/ping_log_collect";

class Application {
 public:
  // Creates both events; a second process opens the first one's activation
  // event instead of owning it.
  Application();
  ~Application();
  Application(const Application&) = delete;
  Application& operator=(const Application&) = delete;

  [[nodiscard]] const std::string& applicationName() const { return name_; }
  [[nodiscard]] int developerLevel() const { return developer_level_; }
  [[nodiscard]] bool developerMode() const { return developer_level_ > 50; }
  [[nodiscard]] const std::string& developerToolsPath() const { return dev_tools_path_; }
  [[nodiscard]] const std::string& developerToolsKey() const { return dev_tools_key_; }
  // Filled from the developer file when the UI package reads it.
  void setDeveloperInfo(int level, std::string tools_path, std::string tools_key);

  // Start-up steps 1-13 of the sequence above. Returns true when the process
  // should go on to the UI host and its message loop; false means start-up
  // ended here and main returns 0.
  bool startUp();
  // Destroys the windows of the calling (UI) thread, stops the command
  // channel, ends the event thread and clears the UI host's main window,
  // window registry and global store. Call on the UI thread once its
  // message loop has ended; safe when start-up ended early.
  void shutDown();

  // The window that receives UM_NEW_SELF_RUN when a second start wakes us.
  void setMainWindow(platform::window::HWND hwnd, int id) {
    main_window_id_.store(id);
    main_window_.store(hwnd);
  }
  [[nodiscard]] platform::window::HWND mainWindow() const { return main_window_.load(); }

  platform::Event& exitEvent() { return exit_event_; }

 private:
  bool checkRequiredFiles(const std::string& dir);
  void installCrashReporter();
  void waitForRestartingPredecessor();
  // False when another instance runs (it has been woken).
  bool enforceSingleInstance();
  bool startEventThread();
  void eventThreadMain();

  std::optional<platform::NamedMutex> instance_mutex_;
  std::unique_ptr<platform::CrashReporter> crash_reporter_;
  std::string name_;
  int developer_level_ = 0;
  std::string dev_tools_path_;
  std::string dev_tools_key_;
  platform::Event exit_event_{platform::Event::Reset::kManual};
  platform::NamedEvent activate_event_;
  std::thread event_thread_;
  std::atomic<platform::window::HWND> main_window_{0};
  std::atomic<int> main_window_id_{0};
};

// The process-wide application object.
Application& application();

// Step 9 of start-up: in the program directory tree, delete every "*.del"
// file, then move every "*.new" file over the file of the same name without
// the extension. Failures are ignored.
void promoteUpdateLeftovers(const std::string& program_dir);

// Step 8 of start-up: stop and delete the diversion services an earlier
// version or run left behind, in the fixed order.
void removeOldDriverServices();
