// The operating-system side of the bridge: Unix stream sockets, the peer's
// uid, readiness waits and random tokens. Everything else in the bridge
// talks to the socket only through these calls.
//
// Any thread may call these functions; a descriptor is used by one thread
// at a time. Every descriptor made here is close-on-exec. The listening
// socket is non-blocking; the connected ones are in blocking mode, so that
// readWaiting() can sleep in the read itself, yet readSome() and
// writeSome() never wait on any socket, whatever its mode.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>

namespace bridge {

// Owns one descriptor; closes it on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  [[nodiscard]] int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A connected pair of stream sockets; both invalid on failure.
[[nodiscard]] std::pair<UniqueFd, UniqueFd> makeSocketPair();

// A listening socket bound to `path` (an existing file there is not
// replaced: the bind fails). Invalid on failure. The caller keeps the
// directory private and removes the path when done.
[[nodiscard]] UniqueFd listenAt(const std::string& path);
// Waits up to `timeout` for one connection on `listener`; invalid on
// time-out or failure.
[[nodiscard]] UniqueFd acceptFrom(int listener, std::chrono::milliseconds timeout);
// Connects to the socket at `path`; invalid on failure.
[[nodiscard]] UniqueFd connectTo(const std::string& path);

// The effective uid of the process at the other end (as it was when it
// connected or made the pair), nullopt when the kernel does not say.
[[nodiscard]] std::optional<uid_t> peerUid(int fd);
[[nodiscard]] uid_t ownUid();

// Stops both directions of a connection: the peer reads end of stream and
// any wait of ours on it wakes. The descriptor stays open.
void shutdownSocket(int fd);

enum class Io { kDone, kWouldBlock, kClosed, kError };
// One non-blocking read or write; `count` is how many bytes moved when kDone.
[[nodiscard]] Io readSome(int fd, void* bytes, std::size_t capacity, std::size_t& count);
[[nodiscard]] Io writeSome(int fd, const void* bytes, std::size_t size, std::size_t& count);
// One read that waits, without limit, until bytes arrive or the stream
// ends: never kWouldBlock. On a blocking socket that is one system call
// (the reason it exists: a request's answer costs no separate wait); on a
// non-blocking one, or once a receive time-out passed, it waits for
// readiness in between.
[[nodiscard]] Io readWaiting(int fd, void* bytes, std::size_t capacity, std::size_t& count);

// Sets how long a read that waits on the blocking socket `fd` (readWaiting,
// readWithin) sleeps at most before the call gives up with kWouldBlock; a
// positive duration. False when the kernel refuses it.
bool setReceiveTimeout(int fd, std::chrono::microseconds timeout);
// One read that waits up to the socket's receive time-out (see
// setReceiveTimeout) for bytes: kWouldBlock when none came. On a blocking
// socket that is one system call, where a readiness wait and a read are two.
[[nodiscard]] Io readWithin(int fd, void* bytes, std::size_t capacity, std::size_t& count);

// One descriptor of a readiness wait: what to wait for, and what came.
struct WaitFd {
  int fd = -1;
  bool wantRead = false;
  bool wantWrite = false;
  bool readable = false;  // also set on end of stream or error, so a read reports it
  bool writable = false;  // also set on error, so a write reports it
};
// Waits until one of `fds` is ready or `timeout` passes (negative: no
// limit; microseconds are honoured). Returns how many are ready (0 on
// time-out), -1 on failure. Interrupted waits are resumed with the time
// that is left.
int waitReady(std::span<WaitFd> fds, std::chrono::microseconds timeout);

// A set of descriptors watched for input together, kept from one wait to
// the next (epoll): a wait costs one system call whatever the set's size,
// and nothing is registered again per wait. Level-triggered: a member stays
// ready until its input is read. One thread at a time.
class WaitSet {
 public:
  WaitSet();
  // No set (valid() is false) and no system call.
  enum NoneTag { kNone };
  explicit WaitSet(NoneTag) {}
  WaitSet(WaitSet&&) noexcept = default;
  WaitSet& operator=(WaitSet&&) noexcept = default;

  [[nodiscard]] bool valid() const { return set_.valid(); }
  // Adds `fd` (or keeps it); false when the kernel refuses it.
  bool add(int fd);
  void remove(int fd);
  // Readable while any member has input: for an outer wait to watch.
  [[nodiscard]] int fd() const { return set_.get(); }
  // Waits up to `timeout` (negative: no limit; microseconds are honoured)
  // for members with input; writes up to ready.size() of them to `ready`.
  // Returns how many (0 on time-out), -1 on failure.
  int wait(std::span<int> ready, std::chrono::microseconds timeout);

 private:
  UniqueFd set_;
};

// `bytes` random bytes from the kernel, as lower-case hex; empty on failure.
[[nodiscard]] std::string randomToken(std::size_t bytes = 32);

}  // namespace bridge
