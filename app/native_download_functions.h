// The page's download functions: eDownload_Asyn and eDownload_Resume start
// a download whose events reach the page's zDownloadEx hook (through
// UM_DOWNLOAD_EX to the window that started it); eDownload opens the URL
// for the zDownload hook without transferring the body.
//
// Threads: UI thread, inside the engine's call (see ui/native_functions.h).
// The reports are sent from download threads and wait for the UI thread.
#pragma once

#include <span>

#include "ui/native_functions.h"

namespace app {

[[nodiscard]] std::span<const ui::NativeFunction> downloadFunctions();

}  // namespace app
