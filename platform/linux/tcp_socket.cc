/*
 * A TCP client over a Linux IPv4 socket, returning kZun result codes. connect opens a fresh socket
 * and sets buffer sizes before the handshake. It connects non-blocking so the wait is bounded by
 * kZunConnectWaitMs, then switches back to blocking and replays the remembered options. Each
 * setter stores its value and a "set" flag and applies it at once only when a socket is open, so
 * values chosen earlier take effect on the next connect. The descriptor is atomic: close swaps in
 * -1, and send, receive and shutdownBoth from other threads then see no socket.
 */
#include "platform/tcp_socket.h"

#include <fcntl.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

namespace {

bool setBlocking(int fd, bool blocking) {
  int flags = ::fcntl(fd, F_GETFL, 0);
  if (flags < 0) return false;
  // Read-modify-write keeps every other file status flag as it was.
  flags = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
  return ::fcntl(fd, F_SETFL, flags) == 0;
}

bool setTimeout(int fd, int option, std::uint32_t ms) {
  timeval tv{};
  // e.g. 2500 ms gives 2 s and 500000 µs; 0 means no timeout for the kernel.
  tv.tv_sec = static_cast<time_t>(ms / 1000);
  tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
  return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof(tv)) == 0;
}

bool setInt(int fd, int level, int option, int value) {
  return ::setsockopt(fd, level, option, &value, sizeof(value)) == 0;
}

}  // namespace

std::shared_ptr<platform::TcpSocket> platform::makeTcpSocket() { return std::make_shared<ZunTcpClient>(); }

ZunTcpClient::~ZunTcpClient() { close(); }

// Used inside connect so a failed attempt leaves no half-configured descriptor; the code passes
// through unchanged.
int ZunTcpClient::fail(int code) {
  close();
  return code;
}

int ZunTcpClient::connect(const sockaddr_in& address) {
  close();
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return kZunNoSocket;
  // Stored before any option is set so that fail() closes it.
  fd_.store(fd);
  // A buffer size of 0 keeps the kernel default.
  if (sendBuffer_ != 0 && !setInt(fd, SOL_SOCKET, SO_SNDBUF, static_cast<int>(sendBuffer_))) {
    return fail(kZunOptionFailed);
  }
  if (receiveBuffer_ != 0 && !setInt(fd, SOL_SOCKET, SO_RCVBUF, static_cast<int>(receiveBuffer_))) {
    return fail(kZunOptionFailed);
  }
  // Non-blocking only for the connect itself, so its wait can be limited.
  if (!setBlocking(fd, false)) return fail(kZunModeFailed);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
    // EINPROGRESS is the normal answer of a non-blocking connect; completion shows as writability.
    if (errno != EINPROGRESS) return fail(kZunConnectFailed);
    pollfd p{fd, POLLOUT, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, kZunConnectWaitMs);
    } while (ready < 0 && errno == EINTR);
    if (ready == 0) return fail(kZunConnectTimedOut);
    int error = 0;
    socklen_t length = sizeof(error);
    // Writable does not mean connected: SO_ERROR holds the attempt's outcome, e.g. ECONNREFUSED.
    if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
      return fail(kZunConnectFailed);
    }
  }
  // Back to blocking, so SO_SNDTIMEO and SO_RCVTIMEO govern later sends and receives.
  if (!setBlocking(fd, true)) return fail(kZunModeFailed);
  int result = applyOptions();
  if (result != kZunOk) return fail(result);
  return kZunOk;
}

int ZunTcpClient::applyOptions() {
  int fd = fd_.load();
  if (noDelaySet_ && !setInt(fd, IPPROTO_TCP, TCP_NODELAY, noDelay_ ? 1 : 0)) return kZunOptionFailed;
  if (sendTimeoutSet_ && !setTimeout(fd, SO_SNDTIMEO, sendTimeout_)) return kZunOptionFailed;
  if (receiveTimeoutSet_ && !setTimeout(fd, SO_RCVTIMEO, receiveTimeout_)) return kZunOptionFailed;
  if (keepAliveSet_) return applyKeepAlive();
  return kZunOk;
}

int ZunTcpClient::applyKeepAlive() {
  int fd = fd_.load();
  // Keep-alive is switched on only when both values are non-zero; either one 0 turns it off.
  bool on = keepAliveTime_ != 0 && keepAliveInterval_ != 0;
  if (!setInt(fd, SOL_SOCKET, SO_KEEPALIVE, on ? 1 : 0)) return kZunOptionFailed;
  if (!on) return kZunOk;
  // The kernel counts in whole seconds; round up so a short value still
  // means "probe", never "off".
  int idle = static_cast<int>((keepAliveTime_ + 999) / 1000);
  // e.g. 1500 ms gives (1500 + 999) / 1000 = 2 s, and 1 ms gives 1 s.
  int interval = static_cast<int>((keepAliveInterval_ + 999) / 1000);
  if (!setInt(fd, IPPROTO_TCP, TCP_KEEPIDLE, idle) || !setInt(fd, IPPROTO_TCP, TCP_KEEPINTVL, interval)) {
    return kZunOptionFailed;
  }
  return kZunOk;
}

int ZunTcpClient::setKeepAlive(std::uint32_t timeMs, std::uint32_t intervalMs) {
  keepAliveSet_ = true;
  keepAliveTime_ = timeMs;
  keepAliveInterval_ = intervalMs;
  if (fd_.load() < 0) return kZunOk;
  return applyKeepAlive();
}

int ZunTcpClient::setSendTimeout(std::uint32_t ms) {
  sendTimeoutSet_ = true;
  sendTimeout_ = ms;
  int fd = fd_.load();
  if (fd >= 0 && !setTimeout(fd, SO_SNDTIMEO, ms)) return kZunOptionFailed;
  return kZunOk;
}

int ZunTcpClient::setReceiveTimeout(std::uint32_t ms) {
  receiveTimeoutSet_ = true;
  receiveTimeout_ = ms;
  int fd = fd_.load();
  if (fd >= 0 && !setTimeout(fd, SO_RCVTIMEO, ms)) return kZunOptionFailed;
  return kZunOk;
}

int ZunTcpClient::setNoDelay(bool on) {
  noDelaySet_ = true;
  noDelay_ = on;
  int fd = fd_.load();
  if (fd >= 0 && !setInt(fd, IPPROTO_TCP, TCP_NODELAY, on ? 1 : 0)) return kZunOptionFailed;
  return kZunOk;
}

// Loops until every byte is sent. A timeout from SO_SNDTIMEO, or a peer gone (EPIPE instead of
// SIGPIPE thanks to MSG_NOSIGNAL), returns kZunSendFailed.
int ZunTcpClient::sendAll(const void* bytes, std::size_t count) {
  int fd = fd_.load();
  if (fd < 0) return kZunNoSocket;
  if (bytes == nullptr && count != 0) return kZunBadBuffer;
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  while (count > 0) {
    ssize_t sent = ::send(fd, p, count, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return kZunSendFailed;
    }
    p += sent;
    count -= static_cast<std::size_t>(sent);
  }
  return kZunOk;
}

// Never waits: once the send buffer is full it returns kZunOk with sent below count, and the
// caller sends the rest later. sent also holds the bytes sent before a failure.
int ZunTcpClient::sendSome(const void* bytes, std::size_t count, std::size_t& sent) {
  sent = 0;
  const int fd = fd_.load();
  if (fd < 0) return kZunNoSocket;
  if (bytes == nullptr && count != 0) return kZunBadBuffer;
  const auto* p = static_cast<const std::uint8_t*>(bytes);
  while (sent < count) {
    const ssize_t n = ::send(fd, p + sent, count - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return kZunOk;
    return kZunSendFailed;
  }
  return kZunOk;
}

// Consumes the caller's iovec array in place, at most IOV_MAX parts per sendmsg. e.g. parts of 10
// and 20 bytes with 15 sent: the first part is skipped and the second starts 5 bytes in with
// length 15.
int ZunTcpClient::sendAllv(iovec* parts, std::size_t count) {
  int fd = fd_.load();
  if (fd < 0) return kZunNoSocket;
  if (parts == nullptr && count != 0) return kZunBadBuffer;
  while (count > 0) {
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = std::min<std::size_t>(count, IOV_MAX);
    ssize_t sent = ::sendmsg(fd, &message, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return kZunSendFailed;
    }
    auto left = static_cast<std::size_t>(sent);
    // Zero-length parts are skipped here too.
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0 && left > 0) {
      parts->iov_base = static_cast<std::uint8_t*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
  return kZunOk;
}

// A single recv. receiveEnd_ records why it failed: kClosed for an orderly close or reset,
// kTimedOut when SO_RCVTIMEO expired, kError otherwise; kNone with data.
int ZunTcpClient::receive(void* buffer, std::size_t capacity, std::size_t& received) {
  received = 0;
  // Set first so the early returns for no socket or a bad buffer report kError.
  receiveEnd_ = platform::ReceiveEnd::kError;
  int fd = fd_.load();
  if (fd < 0) return kZunNoSocket;
  if (buffer == nullptr || capacity == 0) return kZunBadBuffer;
  ssize_t n;
  do {
    n = ::recv(fd, buffer, capacity, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    if (n == 0 || errno == ECONNRESET) {
      receiveEnd_ = platform::ReceiveEnd::kClosed;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      receiveEnd_ = platform::ReceiveEnd::kTimedOut;
    }
    return kZunReceiveFailed;
  }
  receiveEnd_ = platform::ReceiveEnd::kNone;
  received = static_cast<std::size_t>(n);
  return kZunOk;
}

void ZunTcpClient::shutdownBoth() {
  int fd = fd_.load();
  // Ends both directions but keeps the descriptor, so a recv blocked in another thread returns
  // while the number stays reserved until close.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
}

void ZunTcpClient::close() {
  // The exchange lets only one of several racing callers close the descriptor; later calls do
  // nothing.
  int fd = fd_.exchange(-1);
  if (fd < 0) return;
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}
