// Blocking IPv4 TCP client sockets with the node tunnel's result codes.
//
// platform::TcpSocket is what the node client talks to: connect with a
// bounded wait, send until every byte is out, receive once. ZunTcpClient is
// the system's implementation (made by makeTcpSocket()); unit tests of the
// node client hand it a scripted fake instead. Options (buffer sizes,
// time-outs, no-delay, keep-alive) are remembered and applied at the next
// connect, and at once when a socket is open.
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
#include <functional>
#include <memory>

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

namespace platform {

// Why the last receive of a socket failed.
enum class ReceiveEnd {
  kNone,      // it did not fail (or no receive yet)
  kClosed,    // the connection was closed or reset (by the peer, or shut down here)
  kTimedOut,  // the receive time-out ran out
  kError,     // any other failure (no socket, bad buffer, ...)
};

class TcpSocket {
 public:
  virtual ~TcpSocket() = default;

  // Closes any open socket, makes a new one and connects it to `address`
  // (waiting up to kZunConnectWaitMs), then applies the stored options.
  // Any failure leaves no socket open.
  [[nodiscard]] virtual int connect(const sockaddr_in& address) = 0;
  // Keep-alive on, with idle time and probe interval in ms when both are
  // non-zero; otherwise keep-alive off.
  virtual int setKeepAlive(std::uint32_t timeMs, std::uint32_t intervalMs) = 0;
  // Time-outs in ms (0: wait forever) and the no-delay flag.
  virtual int setSendTimeout(std::uint32_t ms) = 0;
  virtual int setReceiveTimeout(std::uint32_t ms) = 0;
  virtual int setNoDelay(bool on) = 0;
  // Sends all `count` bytes; kZunSendFailed when a send fails (including
  // a send time-out), kZunNoSocket without a socket.
  [[nodiscard]] virtual int sendAll(const void* bytes, std::size_t count) = 0;
  // Sends every byte of `count` buffers, in order, with as few system calls
  // as the kernel allows (one when the socket buffer has room). `parts` is
  // used as scratch: its entries are advanced past what was sent. Same
  // results as sendAll.
  [[nodiscard]] virtual int sendAllv(iovec* parts, std::size_t count) = 0;
  // Sends as much of `count` bytes as the socket buffer takes right now,
  // without waiting; `sent` is how many went (0 when the buffer is full).
  // kZunSendFailed when the connection failed, kZunNoSocket without a
  // socket. A socket that cannot send without waiting (the default) takes
  // nothing, and the caller falls back to sendAll from its own thread.
  [[nodiscard]] virtual int sendSome(const void* bytes, std::size_t count, std::size_t& sent) {
    (void)bytes;
    (void)count;
    sent = 0;
    return kZunOk;
  }
  // One receive of up to `capacity` bytes into `buffer`; `received` is the
  // count. kZunReceiveFailed when the peer closed, the receive failed or
  // timed out; lastReceiveEnd() then tells which.
  [[nodiscard]] virtual int receive(void* buffer, std::size_t capacity, std::size_t& received) = 0;
  // Why the last receive failed (kNone after a successful one). Read by the
  // thread that received.
  [[nodiscard]] virtual ReceiveEnd lastReceiveEnd() const = 0;
  // Shuts the connection down both ways without releasing the descriptor,
  // so a receive or send blocked on another thread fails. Any thread.
  virtual void shutdownBoth() = 0;
  // Shuts down and closes the socket.
  virtual void close() = 0;
};

// Makes an unconnected socket. The caller owns it (shared, as the node
// client's threads hold it while they run).
using TcpSocketFactory = std::function<std::shared_ptr<TcpSocket>()>;
// The system's sockets: a ZunTcpClient.
[[nodiscard]] std::shared_ptr<TcpSocket> makeTcpSocket();

}  // namespace platform

class ZunTcpClient final : public platform::TcpSocket {
 public:
  ZunTcpClient() = default;
  // Shuts down and closes the socket.
  ~ZunTcpClient() override;
  ZunTcpClient(const ZunTcpClient&) = delete;
  ZunTcpClient& operator=(const ZunTcpClient&) = delete;

  [[nodiscard]] int connect(const sockaddr_in& address) override;
  int setKeepAlive(std::uint32_t timeMs, std::uint32_t intervalMs) override;
  int setSendTimeout(std::uint32_t ms) override;
  int setReceiveTimeout(std::uint32_t ms) override;
  int setNoDelay(bool on) override;
  // Kernel buffer sizes; applied at the next connect only.
  void setSendBufferSize(std::uint32_t bytes) { sendBuffer_ = bytes; }
  void setReceiveBufferSize(std::uint32_t bytes) { receiveBuffer_ = bytes; }

  [[nodiscard]] int sendAll(const void* bytes, std::size_t count) override;
  [[nodiscard]] int sendAllv(iovec* parts, std::size_t count) override;
  [[nodiscard]] int sendSome(const void* bytes, std::size_t count, std::size_t& sent) override;
  [[nodiscard]] int receive(void* buffer, std::size_t capacity, std::size_t& received) override;
  [[nodiscard]] platform::ReceiveEnd lastReceiveEnd() const override { return receiveEnd_; }
  void shutdownBoth() override;
  void close() override;

  [[nodiscard]] bool isOpen() const { return fd_.load() >= 0; }
  // The descriptor, or -1 (for tests that inspect socket options).
  [[nodiscard]] int descriptor() const { return fd_.load(); }

 private:
  int applyOptions();
  int applyKeepAlive();
  int fail(int code);

  std::atomic<int> fd_{-1};
  platform::ReceiveEnd receiveEnd_ = platform::ReceiveEnd::kNone;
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
