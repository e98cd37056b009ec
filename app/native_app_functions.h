// The page's native functions that reach the program's own services: the
// command channel and acceleration state, the application (quit, version,
// developer mode, channel), self-update and the facts about the computer.
//
// Threads: UI thread, inside the engine's call (see ui/native_functions.h).
#pragma once

#include <span>

#include "ui/native_functions.h"

namespace app {

[[nodiscard]] std::span<const ui::NativeFunction> engineFunctions();       // acceleration engine
[[nodiscard]] std::span<const ui::NativeFunction> applicationFunctions();  // quit, version, mode, channel
[[nodiscard]] std::span<const ui::NativeFunction> systemFunctions();       // computer facts
[[nodiscard]] std::span<const ui::NativeFunction> updateFunctions();       // package version, unpack, restart

}  // namespace app
