// A narrow way for libraries below app/ to write diagnostic lines.
//
// A component that can explain its failures takes a LogSink through a
// setter; an empty sink means silent. The program connects a sink to one of
// its named loggers; tests connect one that records the lines. A sink gets
// finished messages (no line end) and must not keep the view after it
// returns. It may be called from any thread of the component, so it must be
// safe to call concurrently.
//
// Messages never carry secrets (passwords, keys, tokens).
#pragma once

#include <functional>
#include <string_view>

namespace base {

// Numbered like the program's log levels.
enum class LogLevel : int { kFatal = 1, kError = 2, kWarn = 3, kInfo = 4, kDebug = 5 };

using LogSink = std::function<void(LogLevel level, std::string_view message)>;

}  // namespace base
