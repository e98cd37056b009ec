// The page's time function: eGetUINXTimestamp answers the time source's
// current Unix time (probes/time_source.h) as decimal text, in seconds when
// its argument is true and in milliseconds when it is false; a call without
// a boolean argument answers "".
//
// Threads: UI thread, inside the engine's call (see ui/native_functions.h).
// A call made before the time source's first query has ended waits for it,
// at most one second.
#pragma once

#include <span>

#include "ui/native_functions.h"

namespace app {

[[nodiscard]] std::span<const ui::NativeFunction> timeFunctions();

}  // namespace app
