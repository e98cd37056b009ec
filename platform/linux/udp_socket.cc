/*
 * A non-blocking IPv4 UDP socket with deadline-bounded send and receive, plus host-name resolution
 * to one IPv4 address. Both calls try the system call first and poll only on EAGAIN. msUntil turns
 * the fixed deadline into a fresh poll timeout each round, so interrupts never extend the total
 * wait. If the socket cannot be created, fd_ stays negative and every call returns false.
 */
#include "platform/udp_socket.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace platform {

namespace {

// Milliseconds left until `deadline`, rounded up so a wait never ends
// before it; 0 once it has passed.
int msUntil(std::chrono::steady_clock::time_point deadline) {
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) return 0;
  // e.g. 1.2 ms left gives 2, so poll never returns while time remains.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 60000 ? 60000 : static_cast<int>(ms);
}

}  // namespace

// SOCK_NONBLOCK makes every wait go through poll and the deadlines; fd_ is -1 on failure.
UdpSocket::UdpSocket() : fd_(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP)) {}

UdpSocket::~UdpSocket() {
  if (fd_ >= 0) ::close(fd_);
}

bool UdpSocket::sendTo(const sockaddr_in& peer, std::span<const std::uint8_t> bytes, std::chrono::milliseconds limit) {
  if (fd_ < 0) return false;
  // The deadline is fixed once, so every retry shares the one limit.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const ssize_t sent =
        ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&peer), sizeof(peer));
    // A datagram goes out whole; a short count counts as failure.
    if (sent >= 0) return static_cast<std::size_t>(sent) == bytes.size();
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
    pollfd p{fd_, POLLOUT, 0};
    const int wait = msUntil(deadline);
    // A passed deadline, a poll timeout or a poll error each end the send with false.
    if (wait == 0 || ::poll(&p, 1, wait) <= 0) return false;
  }
}

bool UdpSocket::receiveUntil(std::span<std::uint8_t> buffer, std::chrono::steady_clock::time_point deadline,
                             Received& out) {
  if (fd_ < 0) return false;
  for (;;) {
    sockaddr_in from{};
    socklen_t from_size = sizeof(from);
    // MSG_TRUNC returns the datagram's real length. e.g. 1500 bytes into a 512-byte buffer: got is
    // 1500, truncated is true and size is 512.
    const ssize_t got = ::recvfrom(fd_, buffer.data(), buffer.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from),
                                   &from_size);
    if (got >= 0) {
      out.truncated = static_cast<std::size_t>(got) > buffer.size();
      out.size = out.truncated ? buffer.size() : static_cast<std::size_t>(got);
      out.from = from;
      return true;
    }
    if (errno == EINTR) continue;
    // An ICMP error for an earlier send (port unreachable) is reported once
    // on the next receive; the peer then did not answer, and nothing more
    // will come from it, but another sender might: keep waiting.
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != ECONNREFUSED) return false;
    pollfd p{fd_, POLLIN, 0};
    const int wait = msUntil(deadline);
    if (wait == 0) return false;
    const int ready = ::poll(&p, 1, wait);
    // On EINTR the loop retries, and msUntil recomputes the time left.
    if (ready < 0 && errno != EINTR) return false;
    if (ready == 0) return false;
  }
}

// Takes the first IPv4 result, with port stored in network order. out is written only when true is
// returned. A null or empty host fails without a lookup.
bool resolveUdpIpv4(const char* host, std::uint16_t port, sockaddr_in& out) {
  if (host == nullptr || *host == '\0') return false;
  addrinfo hints{};
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  addrinfo* list = nullptr;
  if (::getaddrinfo(host, nullptr, &hints, &list) != 0) return false;
  bool found = false;
  for (const addrinfo* ai = list; ai != nullptr && !found; ai = ai->ai_next) {
    // The length check guarantees that memcpy reads a full sockaddr_in.
    if (ai->ai_family != AF_INET || ai->ai_addr == nullptr || ai->ai_addrlen < sizeof(sockaddr_in)) continue;
    std::memcpy(&out, ai->ai_addr, sizeof(sockaddr_in));
    out.sin_port = htons(port);
    found = true;
  }
  ::freeaddrinfo(list);
  return found;
}

}  // namespace platform
