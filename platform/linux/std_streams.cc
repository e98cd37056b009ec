/*
 * Moves the process's standard input and output onto private close-on-exec descriptors, points
 * descriptor 1 at standard error and descriptor 0 at /dev/null. The caller then reads requests
 * through readOrStop and writes replies through writeAll on the taken descriptors. readOrStop
 * waits on the input and a stop Event together. writeAll writes everything with SIGPIPE held.
 * takeStandardStreams must run before anything else uses descriptors 0 and 1.
 */
#include "platform/std_streams.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

namespace platform {

TakenStreams takeStandardStreams() {
  TakenStreams taken;
  // F_DUPFD_CLOEXEC with 3 gives the lowest free descriptor at 3 or above, so the copies never
  // land on 0–2 and programs started with exec do not inherit them.
  taken.input = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  taken.output = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  ::dup2(STDERR_FILENO, STDOUT_FILENO);
  // If /dev/null cannot be opened, descriptor 0 stays the original input.
  const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null >= 0) {
    ::dup2(null, STDIN_FILENO);
    ::close(null);
  }
  return taken;
}

// Blocks without a timeout until fd is readable or stop is set. When both are ready, stop wins.
// count stays 0 for every result except kData.
ReadStatus readOrStop(int fd, char* buffer, std::size_t size, std::size_t& count, Event& stop) {
  count = 0;
  for (;;) {
    if (stop.isSet()) return ReadStatus::kStopped;
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop.fd(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return ReadStatus::kFailed;
    }
    if (fds[1].revents != 0) return ReadStatus::kStopped;
    // Any revents on the input, POLLHUP or POLLERR included, leads to a read, which then reports
    // kEnd or kFailed.
    if (fds[0].revents == 0) continue;
    const ssize_t n = ::read(fd, buffer, size);
    if (n > 0) {
      count = static_cast<std::size_t>(n);
      return ReadStatus::kData;
    }
    if (n == 0) return ReadStatus::kEnd;
    if (errno == EINTR || errno == EAGAIN) continue;
    return ReadStatus::kFailed;
  }
}

bool writeAll(int fd, std::string_view bytes) {
  if (fd < 0) return false;
  // SIGPIPE is held for this thread while writing and a pending one taken
  // away afterwards, so a reader that went away ends only the write.
  sigset_t pipe_only, previous;
  sigemptyset(&pipe_only);
  sigaddset(&pipe_only, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  // Checked before blocking: a SIGPIPE pending before this call is not ours to take away.
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipe_only, &previous);
  bool ok = true;
  bool broke = false;
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // On a non-blocking descriptor the write waits without limit until there is room.
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, -1);
      continue;
    }
    // Only EPIPE marks the signal for removal; a zero-byte write or any other error just fails.
    broke = n < 0 && errno == EPIPE;
    ok = false;
    break;
  }
  if (broke && !was_pending) {
    const timespec none{0, 0};
    // A zero timeout removes the pending SIGPIPE without waiting; it is retried only on EINTR.
    while (::sigtimedwait(&pipe_only, nullptr, &none) < 0 && errno == EINTR) {
    }
  }
  // The caller's mask comes back only after the drain, or the held SIGPIPE would be delivered at
  // this point.
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  return ok;
}

void closeStream(int fd) {
  if (fd >= 0) ::close(fd);
}

}  // namespace platform
