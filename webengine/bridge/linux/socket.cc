/*
 * Implements the bridge's socket calls on Linux with Unix stream sockets, each made close-on-exec:
 * the listener is non-blocking, while pairs, accepted and connected sockets stay blocking. Reads
 * and writes retry on EINTR and map errno onto Io, so EAGAIN becomes kWouldBlock and a reset or
 * broken pipe becomes kClosed. Readiness waits go through the raw ppoll system call, or through an
 * epoll set that WaitSet keeps between waits. Tokens come from getrandom and are hex-encoded.
 */
#include "webengine/bridge/socket.h"

#include <errno.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <vector>

namespace bridge {

namespace {

// The memset leaves sun_path NUL-terminated, so a path must leave room for that byte: with a
// 108-byte sun_path, 107 bytes fit and 108 are refused.
bool addressOf(const std::string& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, path.data(), path.size());
  return true;
}

}  // namespace

// Takes the other's descriptor before reset closes this one's old descriptor, if there is one.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::pair<UniqueFd, UniqueFd> makeSocketPair() {
  int fds[2];
  // On failure both members of the returned pair are default UniqueFds, so both read as invalid.
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return {};
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

UniqueFd listenAt(const std::string& path) {
  sockaddr_un address;
  if (!addressOf(path, address)) return {};
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return {};
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  // The backlog is 8 pending connections.
  if (::listen(fd.get(), 8) != 0) return {};
  return fd;
}

UniqueFd acceptFrom(int listener, std::chrono::milliseconds timeout) {
  WaitFd wait{.fd = listener, .wantRead = true};
  // waitReady gives 1 only when the listener is readable. A time-out (0) or failure (-1) returns
  // an invalid fd, and so does a failed accept4 (-1). The accepted socket gets no SOCK_NONBLOCK,
  // so it is blocking.
  if (waitReady({&wait, 1}, timeout) != 1) return {};
  return UniqueFd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
}

UniqueFd connectTo(const std::string& path) {
  sockaddr_un address;
  if (!addressOf(path, address)) return {};
  // A Unix socket connects at once or fails.
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return {};
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) return {};
  return fd;
}

std::optional<uid_t> peerUid(int fd) {
  ucred credentials{};
  socklen_t size = sizeof credentials;
  // SO_PEERCRED reports the peer as it was at connect or socketpair time, and a short answer is
  // refused.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
      size != sizeof credentials) {
    return std::nullopt;
  }
  return credentials.uid;
}

uid_t ownUid() { return ::geteuid(); }

void shutdownSocket(int fd) { ::shutdown(fd, SHUT_RDWR); }

namespace {

// A result of 0 is end of stream and reads as kClosed. With a capacity of zero, recv also returns
// 0, which reads as kClosed too.
Io receive(int fd, void* bytes, std::size_t capacity, int flags, std::size_t& count) {
  for (;;) {
    const ssize_t n = ::recv(fd, bytes, capacity, flags);
    if (n > 0) {
      count = static_cast<std::size_t>(n);
      return Io::kDone;
    }
    if (n == 0) return Io::kClosed;
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::kWouldBlock;
    return errno == ECONNRESET ? Io::kClosed : Io::kError;
  }
}

}  // namespace

Io readSome(int fd, void* bytes, std::size_t capacity, std::size_t& count) {
  // MSG_DONTWAIT keeps this read from blocking whatever the socket's mode.
  return receive(fd, bytes, capacity, MSG_DONTWAIT, count);
}

Io readWaiting(int fd, void* bytes, std::size_t capacity, std::size_t& count) {
  for (;;) {
    const Io io = receive(fd, bytes, capacity, 0, count);
    // On a blocking socket, kWouldBlock only comes once SO_RCVTIMEO expires; the wait that follows
    // then has no limit.
    if (io != Io::kWouldBlock) return io;
    // A non-blocking socket: wait for it, then read again.
    WaitFd wait{.fd = fd, .wantRead = true};
    if (waitReady({&wait, 1}, std::chrono::microseconds(-1)) < 0) return Io::kError;
  }
}

bool setReceiveTimeout(int fd, std::chrono::microseconds timeout) {
  // A zero SO_RCVTIMEO would mean no limit, so only positive durations pass. Example: 1500000 µs
  // gives tv_sec 1 and tv_usec 500000.
  if (timeout.count() <= 0) return false;
  timeval limit{.tv_sec = static_cast<time_t>(timeout.count() / 1000000),
                .tv_usec = static_cast<suseconds_t>(timeout.count() % 1000000)};
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit) == 0;
}

Io readWithin(int fd, void* bytes, std::size_t capacity, std::size_t& count) {
  // This is the same as readWaiting's first read, but a time-out is returned as kWouldBlock
  // instead of being waited out.
  return receive(fd, bytes, capacity, 0, count);
}

Io writeSome(int fd, const void* bytes, std::size_t size, std::size_t& count) {
  for (;;) {
    // MSG_NOSIGNAL: a dead peer is a result here, not a SIGPIPE.
    const ssize_t n = ::send(fd, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);
    // With a size of 0, n is 0 and the call reports kDone with count 0.
    if (n >= 0) {
      count = static_cast<std::size_t>(n);
      return Io::kDone;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return Io::kWouldBlock;
    return errno == EPIPE || errno == ECONNRESET ? Io::kClosed : Io::kError;
  }
}

int waitReady(std::span<WaitFd> fds, std::chrono::microseconds timeout) {
  // Waits are on the call path: a few descriptors stay off the heap.
  pollfd few[8];
  // Used only when there are more than eight descriptors.
  std::vector<pollfd> many;
  pollfd* polls = few;
  if (fds.size() > std::size(few)) {
    many.resize(fds.size());
    polls = many.data();
  }
  for (std::size_t i = 0; i < fds.size(); ++i) {
    polls[i].fd = fds[i].fd;
    polls[i].events = static_cast<short>((fds[i].wantRead ? POLLIN : 0) | (fds[i].wantWrite ? POLLOUT : 0));
  }
  // The system call itself (not the C library's wrapper) writes the time
  // left back on an interruption, so resuming needs no clock read: a wait
  // is on every request's path.
  const bool limited = timeout.count() >= 0;
  timespec left{};
  if (limited) {
    left.tv_sec = static_cast<time_t>(timeout.count() / 1000000);
    // Example: 2500 µs gives tv_sec 0 and tv_nsec 2500000.
    left.tv_nsec = static_cast<long>(timeout.count() % 1000000) * 1000;
  }
  long ready;
  do {
    ready = ::syscall(SYS_ppoll, polls, fds.size(), limited ? &left : nullptr, nullptr, 0);
  } while (ready < 0 && errno == EINTR);
  if (ready < 0) return -1;
  for (std::size_t i = 0; i < fds.size(); ++i) {
    const short r = polls[i].revents;
    // Hang-up, error and invalid-descriptor bits count as ready, so the caller's next read or
    // write sees the condition itself.
    fds[i].readable = fds[i].wantRead && (r & (POLLIN | POLLHUP | POLLERR | POLLNVAL));
    fds[i].writable = fds[i].wantWrite && (r & (POLLOUT | POLLERR | POLLHUP | POLLNVAL));
  }
  return static_cast<int>(ready);
}

// If epoll_create1 fails, set_ holds -1 and valid() is false.
WaitSet::WaitSet() : set_(::epoll_create1(EPOLL_CLOEXEC)) {}

bool WaitSet::add(int fd) {
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (::epoll_ctl(set_.get(), EPOLL_CTL_ADD, fd, &event) == 0) return true;
  // A fd that is already a member gets EEXIST, and is then modified to the same EPOLLIN event, so
  // adding twice succeeds.
  return errno == EEXIST && ::epoll_ctl(set_.get(), EPOLL_CTL_MOD, fd, &event) == 0;
}

void WaitSet::remove(int fd) { (void)::epoll_ctl(set_.get(), EPOLL_CTL_DEL, fd, nullptr); }

int WaitSet::wait(std::span<int> ready, std::chrono::microseconds timeout) {
  epoll_event events[8];
  // At most eight events come back per call, even when `ready` is larger. epoll needs a positive
  // count, so an empty span returns -1.
  const int capacity = static_cast<int>(std::min(ready.size(), std::size(events)));
  if (capacity == 0) return -1;
  const bool limited = timeout.count() >= 0;
  auto limitOf = [](std::chrono::microseconds t) {
    return timespec{.tv_sec = static_cast<time_t>(t.count() / 1000000),
                    .tv_nsec = static_cast<long>(t.count() % 1000000) * 1000};
  };
  timespec limit = limitOf(limited ? timeout : std::chrono::microseconds(0));
  // The clock is read only when a signal interrupts the wait, to resume
  // it with the time that is left: a wait is on every request's path.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  int n;
  for (;;) {
    n = ::epoll_pwait2(set_.get(), events, capacity, limited ? &limit : nullptr, nullptr);
    if (n >= 0 || errno != EINTR) break;
    if (!limited) continue;
    const auto now = std::chrono::steady_clock::now();
    // The deadline counts from the first interruption rather than the call's start. Example: with
    // 1000 µs and a signal 300 µs in, the total wait can reach about 1300 µs. Rounding up with
    // ceil keeps the wait from ever ending early.
    if (!deadline) deadline = now + timeout;  // a little late, never early
    limit = limitOf(std::max(std::chrono::microseconds(0),
                             std::chrono::ceil<std::chrono::microseconds>(*deadline - now)));
  }
  if (n < 0) return -1;
  for (int i = 0; i < n; ++i) ready[static_cast<std::size_t>(i)] = events[i].data.fd;
  return n;
}

std::string randomToken(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  std::size_t got = 0;
  while (got < bytes) {
    // getrandom may return fewer bytes than asked, so the loop continues from `got`. Any error
    // other than EINTR gives an empty token.
    const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {};
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(bytes * 2);
  for (unsigned char c : raw) {
    // Each byte becomes two characters, high nibble first: 0xA7 gives "a7", so 32 bytes give 64
    // characters. A request for zero bytes also returns an empty string.
    text.push_back(kHex[c >> 4]);
    text.push_back(kHex[c & 0xF]);
  }
  return text;
}

}  // namespace bridge
