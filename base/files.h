#pragma once

// Whole-file reads and crash-safe whole-file replacement.

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// The bytes of a regular file, the first `limit` of them at most; nullopt
// when the path is missing, is not a regular file or cannot be read. On
// failure errno tells why (ENOENT for a missing path, EISDIR for anything
// that is not a regular file). A pipe or device never blocks the call.
[[nodiscard]] std::optional<std::string> readFile(const std::string& path,
                                                  std::size_t limit = static_cast<std::size_t>(-1));

// Writes all of `bytes` to the descriptor, retrying short writes and
// EINTR. False (errno set) at the first failed write.
[[nodiscard]] bool writeAll(int fd, std::string_view bytes);

// Replaces `path` with `bytes` so that a reader (or a crash) sees either the
// old content or the new one, never a mix: the bytes go to a temporary file
// beside the target, are flushed with fsync, renamed over the target, and the
// directory entry is flushed too. A new file gets `mode` (before the umask).
// On failure the target is untouched and the temporary file is removed.
[[nodiscard]] bool writeFileAtomic(const std::string& path, std::string_view bytes, mode_t mode = 0644);

}  // namespace base
