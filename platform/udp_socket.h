// A blocking IPv4 UDP socket for request/answer exchanges (SNTP): send one
// datagram to a peer, then take datagrams until a deadline, each with the
// address and port it came from so the caller can tell its peer's answer
// from anything else that arrives.
//
// Threads: one thread uses a socket at a time. The socket is closed when the
// object is destroyed.
#pragma once

#include <netinet/in.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>

namespace platform {

class UdpSocket {
 public:
  // Opens an unbound IPv4 datagram socket; check ok().
  UdpSocket();
  ~UdpSocket();
  UdpSocket(const UdpSocket&) = delete;
  UdpSocket& operator=(const UdpSocket&) = delete;

  [[nodiscard]] bool ok() const { return fd_ >= 0; }

  // Sends `bytes` as one datagram to `peer`, waiting at most `limit` for
  // room in the send buffer. False when it did not go out whole.
  [[nodiscard]] bool sendTo(const sockaddr_in& peer, std::span<const std::uint8_t> bytes,
                            std::chrono::milliseconds limit);

  struct Received {
    std::size_t size = 0;  // bytes of the datagram (at most the buffer's size; longer ones are cut)
    bool truncated = false;  // the datagram was longer than the buffer
    sockaddr_in from{};    // where it came from
  };
  // Takes the next datagram into `buffer`, waiting until `deadline` (a
  // steady-clock time). False when none came in time or the receive failed.
  [[nodiscard]] bool receiveUntil(std::span<std::uint8_t> buffer, std::chrono::steady_clock::time_point deadline,
                                  Received& out);

 private:
  int fd_ = -1;
};

// The first IPv4 address of `host` (a name or a dotted literal) from the
// system resolver, with `port` (host order); false when it has none.
[[nodiscard]] bool resolveUdpIpv4(const char* host, std::uint16_t port, sockaddr_in& out);

}  // namespace platform
