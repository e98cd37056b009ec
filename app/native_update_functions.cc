// The page's self-update functions: the version inside a package, the
// unpacking over the program directory and the restart.
#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include "app/application.h"
#include "app/native_app_functions.h"
#include "net/self_update.h"
#include "platform/named_objects.h"
#include "platform/process.h"
#include "platform/window/window.h"
#include "ui/window_host.h"

namespace app {

namespace {

using ui::NativeCall;
using ui::NativeFunction;

// How often the restart script is tried before the program ends anyway.
constexpr int kRestartAttempts = 3;

jsValue appGetZipVersion(NativeCall& call) {
  return call.string(net::packageVersion(call.text(0), platform::programDirectory(), net::updateKeyPath()));
}

jsValue appUpdateForFile(NativeCall& call) {
  ui::enterProgramDirectory();
  // The diversion rule sets go first, so that nothing of the old version
  // holds on while its files are replaced.
  removeOldDriverServices();
  const int error = net::UnpackUpdate(call.text(0));
  return call.object({{"success", error == net::kUpdateDone}, {"error", static_cast<double>(error)}});
}

jsValue appRestart(NativeCall& call) {
  // Held until the process ends: the new instance waits for it.
  static std::optional<platform::NamedMutex> restart_mutex;
  if (!restart_mutex) restart_mutex.emplace(platform::NamedMutex::create(kRestartMutexName));
  const std::string program = platform::programDirectory() + "/" + net::kMainExecutableEntry;
  bool started = false;
  for (int attempt = 0; attempt < kRestartAttempts && !started; ++attempt) {
    started = net::startRestartScript(program, static_cast<int>(::getpid()));
  }
  if (!started) std::fprintf(stderr, "veloxa: the restart could not be arranged\n");
  // Every page window closes; the loop ends and the process with it.
  call.host().clearRegistry();
  platform::window::postQuitMessage(0);
  return call.undefined();
}

constexpr NativeFunction kUpdateFunctions[] = {
    {"eAppGetZipVersion", 2, "s", appGetZipVersion, ui::emptyTextResult},
    {"eAppUpdateForFile", 2, "s", appUpdateForFile, ui::failedCheckResult},
    {"eAppRestart", 1, "", appRestart, ui::undefinedResult},
};

}  // namespace

std::span<const NativeFunction> updateFunctions() { return kUpdateFunctions; }

}  // namespace app
