// A blocking IPv4 TCP client socket with the node tunnel's result codes.
//
// ZunTcpClient wraps one stream socket: connect with a bounded wait, send
// until every byte is out, receive once. Options (buffer sizes, time-outs,
// no-delay, keep-alive) are remembered and applied at the next connect, and
// at once when a socket is open.
//
// Threads: one thread connects, configures and closes. While a socket is
// open, one thread may send and another receive at the same time, and any
// thread may call shutdownBoth() to make a blocked receive or send fail;
// close() must only run once no other thread uses the socket.
#pragma once

#include <netinet/in.h>
#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

// Result codes.
inline constexpr int kZunOk = 0;
inline constexpr int kZunReceiveFailed = 2;    // the receive failed or the peer closed
inline constexpr int kZunNotStarted = 3;       // the socket layer did not start (never on Linux)
inline constexpr int kZunNoSocket = 4;         // no socket, or it could not be made
inline constexpr int kZunConnectFailed = 6;    // refused, unreachable, or the wait failed
inline constexpr int kZunConnectTimedOut = 7;  // no answer within the connect wait
inline constexpr int kZunBadBuffer = 8;        // missing buffer or zero capacity
inline constexpr int kZunOptionFailed = 9;     // a socket option could not be set
inline constexpr int kZunModeFailed = 11;      // blocking/non-blocking switch failed
inline constexpr int kZunSendFailed = 12;      // a send failed

// Longest wait for a connection to be established, in ms.
inline constexpr int kZunConnectWaitMs = 3000;

class ZunTcpClient {
 public:
  ZunTcpClient() = default;
  // Shuts down and closes the socket.
  ~ZunTcpClient();
  ZunTcpClient(const ZunTcpClient&) = delete;
  ZunTcpClient& operator=(const ZunTcpClient&) = delete;

  // Closes any open socket, makes a new one and connects it to `address`
  // (waiting up to kZunConnectWaitMs), then applies the stored options.
  // Any failure leaves no socket open.
  [[nodiscard]] int connect(const sockaddr_in& address);

  // Keep-alive on, with idle time and probe interval in ms when both are
  // non-zero; otherwise keep-alive off.
  int setKeepAlive(std::uint32_t timeMs, std::uint32_t intervalMs);
  // Time-outs in ms (0: wait forever) and the no-delay flag.
  int setSendTimeout(std::uint32_t ms);
  int setReceiveTimeout(std::uint32_t ms);
  int setNoDelay(bool on);
  // Kernel buffer sizes; applied at the next connect only.
  void setSendBufferSize(std::uint32_t bytes) { sendBuffer_ = bytes; }
  void setReceiveBufferSize(std::uint32_t bytes) { receiveBuffer_ = bytes; }

  // Sends all `count` bytes; kZunSendFailed when a send fails (including
  // a send time-out), kZunNoSocket without a socket.
  [[nodiscard]] int sendAll(const void* bytes, std::size_t count);
  // Sends every byte of `count` buffers, in order, with as few system calls
  // as the kernel allows (one when the socket buffer has room). `parts` is
  // used as scratch: its entries are advanced past what was sent. Same
  // results as sendAll.
  [[nodiscard]] int sendAllv(iovec* parts, std::size_t count);
  // One receive of up to `capacity` bytes into `buffer`; `received` is the
  // count. kZunReceiveFailed when the peer closed, the receive failed or
  // timed out.
  [[nodiscard]] int receive(void* buffer, std::size_t capacity, std::size_t& received);

  // Shuts the connection down both ways without releasing the descriptor,
  // so a receive or send blocked on another thread fails. Any thread.
  void shutdownBoth();
  // Shuts down and closes the socket.
  void close();

  [[nodiscard]] bool isOpen() const { return fd_.load() >= 0; }
  // The descriptor, or -1.
  [[nodiscard]] int descriptor() const { return fd_.load(); }

 private:
  int applyOptions();
  int applyKeepAlive();
  int fail(int code);

  std::atomic<int> fd_{-1};
  std::uint32_t sendBuffer_ = 0;
  std::uint32_t receiveBuffer_ = 0;
  std::uint32_t sendTimeout_ = 0;
  std::uint32_t receiveTimeout_ = 0;
  bool sendTimeoutSet_ = false;
  bool receiveTimeoutSet_ = false;
  bool noDelay_ = false;
  bool noDelaySet_ = false;
  bool keepAliveSet_ = false;
  std::uint32_t keepAliveTime_ = 0;
  std::uint32_t keepAliveInterval_ = 0;
};
