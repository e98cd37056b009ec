// The process's standard streams, for a program that speaks a line protocol
// over them while the rest of it (and every process it starts) must not.
//
// takeStandardStreams() runs once, on the main thread, before any other
// thread or child process exists. The other calls: any thread.
#pragma once

#include <cstddef>
#include <string_view>

#include "platform/events.h"

namespace platform {

struct TakenStreams {
  int input = -1;   // the original standard input, close-on-exec
  int output = -1;  // the original standard output, close-on-exec
};

// Keeps close-on-exec copies of descriptors 0 and 1, then points 1 at
// standard error and 0 at /dev/null: from then on only the copies reach
// the original streams, and no child process inherits them. A descriptor
// that cannot be copied is -1.
[[nodiscard]] TakenStreams takeStandardStreams();

enum class ReadStatus { kData, kEnd, kStopped, kFailed };

// Waits until `fd` has bytes, reaches its end, or `stop` is set (checked
// first), then reads at most `size` bytes into `buffer`; `count` is what
// was read with kData.
[[nodiscard]] ReadStatus readOrStop(int fd, char* buffer, std::size_t size, std::size_t& count, Event& stop);

// Writes all of `bytes` (waiting while the reader is slow). False when the
// stream is closed or fails; a closed pipe raises no SIGPIPE.
[[nodiscard]] bool writeAll(int fd, std::string_view bytes);

void closeStream(int fd);

}  // namespace platform
