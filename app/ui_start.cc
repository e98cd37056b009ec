/*
 * Carries out the UI steps of start-up: opening the UI package, binding the engine library and
 * checking its exports, registering every native function group and the log sinks, reading the
 * developer file and creating the main window. runUserInterface then runs the message loop. Inside
 * startUserInterface the order matters: the engine is bound and checked before its table goes to
 * the host and the functions are registered, the callback table is set before createMainWindow,
 * and automation starts only once a main window id exists.
 */
#include "app/ui_start.h"

#include <cstdio>
#include <cstdlib>

#include "app/application.h"
#include "app/automation.h"
#include "app/logging.h"
#include "app/channel_identity.h"
#include "app/command_channel.h"
#include "app/engine_context.h"
#include "app/native_app_functions.h"
#include "app/native_download_functions.h"
#include "app/native_time_functions.h"
#include "net/downloader.h"
#include "platform/message_box.h"
#include "platform/version.h"
#include "probes/fastest_area.h"
#include "probes/ping_engine.h"
#include "probes/ping_log.h"
#include "probes/ping_natives.h"
#include "probes/time_source.h"
#include "sysinfo/machine_identity.h"
#include "ui/developer_file.h"
#include "ui/engine_callbacks.h"
#include "ui/script_hooks.h"
#include "ui/native_functions.h"
#include "ui/window_host.h"

namespace app {

namespace {

constexpr const char* kErrorCaption = "错误";

// What ping-log reports carry and where they go.
probes::PingLogEnvironment pingLogEnvironment() {
  probes::PingLogEnvironment env;
  // The environment's fields are functions, not values, so each fact or figure is read whenever
  // the ping log calls it, not when the environment is built.
  env.facts = [] {
    return probes::ReporterFacts{sysinfo::machineId(), platform::programVersionText(), channelIdentity().channel(),
                                 sysinfo::systemName()};
  };
  env.traffic = [] {
    const TrafficTotals totals = engineContext().readTotals();
    CommandChannel& channel = commandChannel();
    return probes::TrafficFigures{totals.sent,
                                  totals.received,
                                  channel.sendPerSecond(),
                                  channel.readPerSecond(),
                                  channel.peakSendPerSecond(),
                                  channel.peakReadPerSecond()};
  };
  env.rule_mode = [] { return commandChannel().ruleMode(); };
  // The time source answers decimal text; strtoll turns it into milliseconds, and text with no
  // leading digits gives 0.
  env.now_ms = [] {
    return static_cast<std::int64_t>(
        std::strtoll(probes::TimeSourceNow(probes::TimeUnit::kMilliseconds).c_str(), nullptr, 10));
  };
  env.report_url = [] { return "https://" + serviceHost() + kPingReportPath; };
  return env;
}

}  // namespace

bool openUiPackage(const std::string& program_directory) {
  const std::string path = program_directory + "/" + std::string(ui::kPackageFileName);
  // Any nonzero result from opening the package counts as failure and stops start-up.
  if (MBWindowHost::instance().package().open(path) != 0) {
    platform::messageBox("view.gip文件损坏", kErrorCaption);
    return false;
  }
  return true;
}

std::vector<std::string> missingEngineCalls(const ui::EngineApi& api) {
  std::vector<std::string> missing;
  // wkeInitializeEx is called while binding and has no place in the table.
#define VELOXA_CHECK_ENGINE_CALL(name)                            \
  [&](const auto& table) {                                       \
    if constexpr (requires { table.name; }) {                    \
      if (table.name == nullptr) missing.emplace_back(#name);    \
    }                                                            \
  }(api);
  // The list macro expands the checker once per export name; the requires-test skips any name the
  // table has no member for, so only existing members left null are reported, in the list's order.
  VELOXA_ENGINE_TYPED_EXPORTS(VELOXA_CHECK_ENGINE_CALL)
#undef VELOXA_CHECK_ENGINE_CALL
  return missing;
}

void RegisterNativeFunctions() {
  (void)ui::bindNativeFunctions(MBWindowHost::instance(),
                                {ui::windowFunctions(), ui::storeFunctions(), ui::fileFunctions(), ui::shellFunctions(),
                                 ui::trayFunctions(), engineFunctions(), applicationFunctions(), systemFunctions(),
                                 downloadFunctions(), updateFunctions(), timeFunctions(), probes::pingFunctions(),
                                 probes::fastestAreaFunctions(), probes::pingLogFunctions(), ui::pendingFunctions()});
}

bool startUserInterface(Application& application, const std::string& program_directory, bool has_display,
                        Automation* automation) {
  MBWindowHost& host = MBWindowHost::instance();

  // The engine draws its windows on a desktop; without one it cannot start.
  if (!has_display) {
    std::fprintf(stderr, "veloxa: no display: the user interface needs a graphical desktop (DISPLAY)\n");
    return false;
  }

  // 14. Engine library, native functions, message hook and wrapper.
  ui::setEngineLibraryPath(ui::engineLibraryPathIn(program_directory));
  // A result of 0 means the library could not be bound; when automation is given, its engine
  // settings go into the binding.
  if (ui::BindEngine(automation != nullptr ? automation->engineSettings() : nullptr) == 0) {
    platform::messageBox(std::string(ui::kEngineLibraryName) + "无法加载,启动失败,建议卸载后重新安装", kErrorCaption);
    return false;
  }
  // All missing exports are gathered first so that one box names them all, comma-joined: two
  // missing names a and b appear as "a,b".
  const std::vector<std::string> missing = missingEngineCalls(ui::engineApi());
  if (!missing.empty()) {
    std::string names;
    for (const std::string& name : missing) names += (names.empty() ? "" : ",") + name;
    platform::messageBox(std::string(ui::kEngineLibraryName) + "缺少接口 " + names + ",启动失败,建议卸载后重新安装",
                         kErrorCaption);
    return false;
  }
  // The table goes to the host and the native functions are bound only after the export check
  // passed and before any main window exists, as RegisterNativeFunctions requires.
  host.setEngineApi(&ui::engineApi());
  RegisterNativeFunctions();
  net::setDownloadLog(logSinkFor("global"));
  probes::setPingLog(logSinkFor("global"));
  probes::setPingLogEnvironment(pingLogEnvironment());
  host.installMessageHook();
  ui::installScriptHooks(host);

  // 15. Developer file.
  const ui::DeveloperInfo developer = ui::readDeveloperFile(program_directory);
  application.setDeveloperInfo(developer.level, developer.tools_path, developer.tools_key);
  host.setDeveloperSettings(developer, program_directory);
  // The console sink is installed only in developer mode; otherwise console output gets no sink
  // here.
  if (developer.developerMode()) ui::setConsoleLog(logSinkFor("Console"));

  // 16. Callback table and main window.
  host.setCallbackTable(ui::fillCallbackTable(developer.developerMode(), MBWindowHost::windowHostCallbacks()));
  if (automation != nullptr) {
    // The preparer is set only around createMainWindow and cleared right after, so views created
    // later are never passed to it.
    host.setMainViewPreparer([automation](wkeWebView view) { automation->prepareMainView(ui::engineApi(), view); });
  }
  const bool created = host.createMainWindow();
  host.setMainViewPreparer(nullptr);
  if (!created) {
    platform::window::postQuitMessage(0);
    return false;
  }
  application.setMainWindow(host.mainWindowHandle(), host.mainWindowId());
  // A failed automation start does not undo start-up: it prints a line and posts a quit message,
  // yet true is returned because the main window already exists.
  if (automation != nullptr && !automation->start(host.mainWindowId())) {
    std::fprintf(stderr, "veloxa: automation could not start\n");
    platform::window::postQuitMessage(0);
  }
  return true;
}

int runUserInterface() { return MBWindowHost::instance().runMessageLoop(); }

}  // namespace app
