// The user-interface part of the process's start-up and shutdown: the UI
// package, the engine binding, the message hook, developer mode, the main
// window and the message loop, all on the UI thread (the thread of main).
#pragma once

#include <string>
#include <vector>

#include "ui/engine_api.h"

class Application;

namespace app {

class Automation;

// Opens "view.gip" of the program directory into the UI host. On failure
// shows "view.gip文件损坏" (caption "错误") and returns false.
bool openUiPackage(const std::string& program_directory);

// Binds the engine library of the program directory, the native functions
// and the message hook with the page's script hooks, reads the developer file and creates the main
// window. Returns false when start-up ends here (main then returns 0 without
// the shutdown steps), after at most one box or line:
// - no display (`has_display` false): one line on standard error;
// - the library cannot be loaded, or it lacks an export the program calls:
//   one box (caption "错误") naming the library or the exports;
// - no main window: a quit message is posted.
// With `automation` (not owned; outlives the process's UI), the engine
// starts with automation on, the main view is marked before it loads and
// reading input starts once the main window exists.
bool startUserInterface(Application& application, const std::string& program_directory, bool has_display,
                        Automation* automation = nullptr);

// Runs the message loop until a quit message; returns its exit code.
int runUserInterface();

// The exports of `api` the program calls (VELOXA_ENGINE_TYPED_EXPORTS) that
// are missing, in that list's order.
[[nodiscard]] std::vector<std::string> missingEngineCalls(const ui::EngineApi& api);

// Binds every native function of the page (ui/native_functions.h) to the
// UI host. After the engine is bound, before the main window.
void RegisterNativeFunctions();

}  // namespace app
