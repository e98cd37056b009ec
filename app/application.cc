#include "app/application.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <system_error>
#include <vector>

#include "app/channel_identity.h"
#include "app/command_channel.h"
#include "app/engine_context.h"
#include "app/engine_session.h"
#include "app/logging.h"
#include "app/ui_start.h"
#include "net/self_update.h"
#include "platform/crash_reporter.h"
#include "platform/divert/service_control.h"
#include "platform/message_box.h"
#include "platform/process.h"
#include "platform/version.h"
#include "probes/time_source.h"
#include "sysinfo/machine_identity.h"
#include "ui/window_host.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kErrorCaption = "错误";

// How often the event thread tries again to take the activation name while
// an earlier holder keeps it.
constexpr std::chrono::milliseconds kActivationClaimRetry{500};

// Start-up progress on standard error, for diagnosing a start that ends
// early without a box (and for the start-up tests).
void trace(const char* step) {
  static const bool on = std::getenv("VELOXA_TRACE_STARTUP") != nullptr;
  if (on) std::fprintf(stderr, "startup: %s\n", step);
}

}  // namespace

std::string serviceHost() {
  const char* host = std::getenv("VELOXA_SERVICE_HOST");
  return host != nullptr && *host != '\0' ? host : kDefaultServiceHost;
}

Application& application() {
  static Application app;
  return app;
}

// The activation event is only opened here: the name is taken once this
// process has won the single-instance mutex, so a start that loses that race
// never holds it.
Application::Application() : activate_event_(kActivateEventName, platform::NamedEvent::Mode::kOpen) {}

Application::~Application() {
  if (event_thread_.joinable()) {
    exit_event_.set();
    event_thread_.join();
  }
  if (crash_reporter_) crash_reporter_->uninstall();
}

void Application::setDeveloperInfo(int level, std::string tools_path, std::string tools_key) {
  developer_level_ = level;
  setDeveloperLevel(level);
  dev_tools_path_ = std::move(tools_path);
  dev_tools_key_ = std::move(tools_key);
}

bool Application::startUp() {
  // 1. Work from the program directory.
  const std::string dir = platform::programDirectory();
  std::error_code ec;
  fs::current_path(dir, ec);
  trace("directory");

  // 2. Time source: its query and re-sync loop.
  probes::TimeSourceStart();
  trace("time-source");

  // 3. Required files.
  if (!checkRequiredFiles(dir)) return false;
  trace("files");

  // 4. Crash reporter.
  installCrashReporter();
  trace("crash-reporter");

  // 5. A restarting predecessor hands over.
  waitForRestartingPredecessor();
  trace("hand-over");

  // 6. Single instance.
  if (!enforceSingleInstance()) {
    trace("second-instance");
    return false;
  }
  trace("single-instance");

  // 7. Elevation.
  if (!platform::isElevated()) {
    platform::messageBox("请以管理员方式运行此程序", kErrorCaption);
    return false;
  }
  trace("elevated");

  // 8. Stale diversion services.
  removeOldDriverServices();
  trace("services");

  // 9. Update leftovers.
  promoteUpdateLeftovers(dir);
  trace("update-leftovers");

  // 10. Uninstall-entry refresh, on a thread of its own.
  std::thread([] { net::SyncUninstallEntry(); }).detach();
  trace("uninstall-entry");

  // 11. UI package.
  if (!app::openUiPackage(dir)) return false;
  trace("ui-package");

  // 12. Command channel, over an engine whose sessions do the real work.
  app::engineContext().setSessionFactory(app::engineSessionFactory());
  if (!app::commandChannel().start()) {
    platform::messageBox("QRVS初始化失败，启动失败", kErrorCaption);
    return false;
  }
  trace("command-channel");

  // 13. Application event thread.
  if (!startEventThread()) {
    platform::messageBox("APP事件处理线程启动失败", kErrorCaption);
    return false;
  }
  trace("event-thread");
  return true;
}

void Application::shutDown() {
  // The windows go first: a thread still waiting in a synchronous send to
  // the main window (the event thread with a wake-up, the command channel
  // with a callback) is answered now and later sends fail at once, so the
  // joins below never wait for a message loop that has ended.
  setMainWindow(0, 0);
  platform::window::releaseThread();
  app::commandChannel().stop();
  exit_event_.set();
  if (event_thread_.joinable()) event_thread_.join();
  MBWindowHost& host = MBWindowHost::instance();
  host.setMainWindow(0, 0);
  host.clearRegistry();
  host.clearGlobalStore();
  trace("shutdown");
}

bool Application::checkRequiredFiles(const std::string& dir) {
  // The engine library is the one file the program cannot run without; the
  // kernel's own queueing replaces the driver files.
  static const char* const kRequired[] = {"/node.so"};
  for (const char* name : kRequired) {
    if (access((dir + name).c_str(), R_OK) != 0) {
      platform::messageBox(std::string(name) + "丢失,启动失败,建议卸载后重新安装", kErrorCaption);
      return false;
    }
  }
  return true;
}

void Application::installCrashReporter() {
  // Ascending key order, as the reporter receives them.
  const std::map<std::string, std::string> properties = {
      {"channel", app::channelIdentity().channel()},
      {"clienttype", "pc"},
      {"machine_id", sysinfo::machineId()},
  };

  platform::CrashReporterInfo info;
  info.application_name = "Veloxa";
  info.application_version = platform::programVersionText();
  info.upload_url = "https://" + serviceHost() + "/api/v1/c/crash_reports_collect";

  auto reporter = std::make_unique<platform::CrashReporter>();
  if (reporter->install(info) != 0) {
    std::printf("%s\n", reporter->lastErrorMessage().c_str());
  } else {
    for (const auto& [name, value] : properties) reporter->addProperty(name, value);
  }
  if (crash_reporter_) crash_reporter_->uninstall();
  crash_reporter_ = std::move(reporter);
  name_ = "Veloxa";
}

void Application::waitForRestartingPredecessor() {
  if (!platform::NamedMutex::exists(kRestartMutexName)) return;
  const auto result = platform::NamedMutex::waitFor(kRestartMutexName, std::chrono::milliseconds(30000));
  if (result.signalled()) std::this_thread::sleep_for(std::chrono::milliseconds(2000));
}

bool Application::enforceSingleInstance() {
  if (instance_mutex_) return true;
  platform::NamedMutex mutex = platform::NamedMutex::create(kInstanceMutexName);
  if (mutex.valid() && mutex.alreadyExisted()) {
    mutex.release();
    activate_event_.set();
    return false;
  }
  // Stored even when it could not be created: the process then runs without
  // single-instance protection.
  instance_mutex_.emplace(std::move(mutex));
  // Now that we are the one instance, the activation name is ours. A holder
  // that is still ending (a predecessor, a start that lost the race before
  // it opened the name only) may keep it a moment longer: the event thread
  // tries again until it has it.
  activate_event_.claim();
  return true;
}

bool Application::startEventThread() {
  if (event_thread_.joinable()) return false;
  try {
    event_thread_ = std::thread([this] { eventThreadMain(); });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

void Application::eventThreadMain() {
  for (;;) {
    const bool listening = activate_event_.owner() || activate_event_.claim();
    const auto r = listening ? platform::waitAny({&exit_event_, &activate_event_})
                             : platform::waitAny({&exit_event_, &activate_event_}, kActivationClaimRetry);
    if (r.kind == platform::WaitResult::Kind::kTimeout) continue;
    if (r.signalled() && r.index == 0) return;
    if (r.signalled() && r.index == 1) {
      platform::window::sendMessage(main_window_.load(), platform::window::UM_NEW_SELF_RUN,
                                    static_cast<platform::window::WPARAM>(main_window_id_.load()), 0);
      continue;
    }
    platform::messageBox("app事件处理线程出错", "");
    // A wait that fails once fails again at once: pause so the box is not
    // repeated in a tight loop.
    if (exit_event_.wait(std::chrono::seconds(1))) return;
  }
}

void promoteUpdateLeftovers(const std::string& program_dir) {
  std::error_code ec;
  const auto opts = fs::directory_options::skip_permission_denied;

  auto extensionIs = [](const fs::path& p, const char* ext) {
    const std::string name = p.filename().string();
    const auto dot = name.rfind('.');
    return dot != std::string::npos && name.compare(dot + 1, std::string::npos, ext) == 0;
  };

  std::vector<fs::path> doomed;
  for (auto it = fs::recursive_directory_iterator(program_dir, opts, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec) && extensionIs(it->path(), "del")) doomed.push_back(it->path());
  }
  for (const auto& p : doomed) fs::remove(p, ec);

  ec.clear();
  std::vector<fs::path> fresh;
  for (auto it = fs::recursive_directory_iterator(program_dir, opts, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->is_regular_file(ec) && extensionIs(it->path(), "new")) fresh.push_back(it->path());
  }
  for (const auto& p : fresh) {
    fs::path target = p;
    target.replace_extension();
    std::error_code ignored;
    if (fs::exists(target, ignored)) fs::remove(target, ignored);
    fs::rename(p, target, ignored);
  }
}

void removeOldDriverServices() {
  divert::ServiceControl services;
  for (const char* name : {"WinDivert1.3", "WinDivert1.4", "WinDivert"}) {
    services.stop(name);
    services.remove(name);
  }
}
