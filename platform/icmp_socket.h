// ICMP echo for one sending thread: the counterpart of an ICMP handle whose
// echo completions run as APCs on the thread that sent them.
//
// An IcmpSocket is an ICMP socket with its own echo id, plus an epoll set of
// that socket, a period timer, a deadline timer and a wake eventfd. Each echo
// gets a sequence number of its own, the TTL it asks for and a deadline; it
// ends with exactly one completion: the reply, an ICMP error quoting it (time
// exceeded, unreachable, ...) or the deadline (11010). Round-trip times are
// whole milliseconds from the kernel's receive time stamp.
//
// Completions, timer ticks and wakes are only ever acted on inside
// alertableWait on the thread that calls it (the "alertable sleep"): the
// completion routine and the timer routine run there, on that thread, one
// at a time. Replies are matched by echo id, sequence and the quoted or
// replying address, so another program's echoes never complete ours.
//
// Kinds: a raw ICMP socket when the process holds CAP_NET_RAW; otherwise the
// kernel's unprivileged ICMP datagram socket where net.ipv4.ping_group_range
// admits the process's group (the kernel owns the echo id then, and ICMP
// errors come through the socket's error queue).
//
// Threads: one owner thread calls everything but wake(), which any thread
// may call. The routines must not destroy the socket.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

namespace platform {

// IP_STATUS numbers of echo completions (they reach the page and the
// service unchanged).
inline constexpr std::uint32_t kIpSuccess = 0;
inline constexpr std::uint32_t kIpDestNetUnreachable = 11002;
inline constexpr std::uint32_t kIpDestHostUnreachable = 11003;
inline constexpr std::uint32_t kIpDestProtUnreachable = 11004;
inline constexpr std::uint32_t kIpDestPortUnreachable = 11005;
inline constexpr std::uint32_t kIpPacketTooBig = 11009;
inline constexpr std::uint32_t kIpReqTimedOut = 11010;
inline constexpr std::uint32_t kIpTtlExpiredTransit = 11013;
inline constexpr std::uint32_t kIpTtlExpiredReassem = 11014;
inline constexpr std::uint32_t kIpParamProblem = 11015;
inline constexpr std::uint32_t kIpSourceQuench = 11016;
inline constexpr std::uint32_t kIpGeneralFailure = 11050;

// The largest echo payload one IPv4 datagram carries (65535 - 20 - 8).
inline constexpr std::size_t kMaxEchoPayload = 65507;

// The status an ICMP message of this type and code completes an echo with:
// echo reply 0; destination unreachable by code (net 11002, host 11003,
// protocol 11004, port 11005, fragmentation needed 11009, unknown net 11002,
// unknown host 11003); time exceeded in transit 11013, in reassembly 11014;
// parameter problem 11015; source quench 11016; anything else 11050.
[[nodiscard]] std::uint32_t ipStatusOf(std::uint8_t type, std::uint8_t code);

// IPv4 addresses here are the four address bytes as they lie in memory,
// read as a little-endian number (1.2.3.4 is 0x04030201), like in_addr.

// One received ICMP message as far as echo matching needs it.
struct IcmpMessage {
  enum class Kind { kEchoReply, kError };
  Kind kind = Kind::kEchoReply;
  std::uint8_t type = 0;
  std::uint8_t code = 0;
  std::uint16_t id = 0;        // echo id (of the reply, or of the quoted echo)
  std::uint16_t sequence = 0;  // likewise
  std::uint32_t source = 0;    // sender of the datagram; 0 when bytes carry no IP header
  std::uint32_t quoted_destination = 0;  // errors: destination of the quoted datagram
  std::uint8_t quoted_ttl = 0;           // errors: TTL left in the quoted header
};

// Parses an echo reply or an ICMP error that quotes an ICMP echo request.
// `bytes` is a whole IPv4 datagram when `with_ip_header` (raw sockets), else
// a bare ICMP message (datagram sockets, whose replies carry no IP header).
// nullopt for anything else, for truncated data and for bad header lengths;
// every read is bounds-checked.
[[nodiscard]] std::optional<IcmpMessage> parseIcmpMessage(std::span<const std::uint8_t> bytes, bool with_ip_header);

class IcmpSocket {
 public:
  struct Echo {
    std::uint32_t destination = 0;
    std::span<const std::uint8_t> payload;
    std::uint8_t ttl = 128;
    std::uint32_t timeout_ms = 1000;
    void* context = nullptr;  // handed back in the completion
  };
  struct Completion {
    void* context = nullptr;
    std::uint32_t status = kIpSuccess;
    std::uint32_t round_trip_ms = 0;
    std::uint32_t address = 0;  // who answered (reply or error); 0 at the deadline
  };
  enum class SendResult { kPending, kRefused };
  enum class WaitResult { kTimeout, kCompletions, kWoken, kFailed };
  using CompletionRoutine = std::function<void(const Completion&)>;
  using TimerRoutine = std::function<void()>;

  virtual ~IcmpSocket() = default;

  // Where completions go; set before the first send.
  virtual void setCompletionRoutine(CompletionRoutine routine) = 0;

  // Sends one echo. kPending: its completion runs in a later alertableWait
  // on this thread; a send the network refuses at once as unreachable
  // (ENETUNREACH, EHOSTUNREACH) is pending too and completes there as 11002
  // or 11003. kRefused: nothing completes; *error (when given) is the errno:
  // EMSGSIZE for a payload past kMaxEchoPayload (nothing is copied), EBUSY
  // when the next sequence number is still in flight, or the kernel's error.
  virtual SendResult send(const Echo& echo, int* error) = 0;

  // The period timer: the routine runs in alertableWait at `due` and then
  // every `period` (0: once). False (errno set) when the timer cannot be armed.
  virtual bool setTimer(std::chrono::milliseconds due, std::chrono::milliseconds period, TimerRoutine routine) = 0;
  virtual void cancelTimer() = 0;

  // The alertable sleep: waits up to `timeout` (negative: no limit) until
  // something is ready, then runs every completion and timer tick that is
  // ready, on this thread. kWoken when a wake() arrived, else kCompletions
  // when a routine ran, else kTimeout; kFailed when epoll failed.
  virtual WaitResult alertableWait(std::chrono::milliseconds timeout) = 0;

  // Any thread: the owner's current or next alertableWait returns kWoken.
  virtual void wake() = 0;

  // Echoes sent and not completed yet.
  [[nodiscard]] virtual std::size_t inFlight() const = 0;
  // True for a raw socket, false for the unprivileged datagram kind.
  [[nodiscard]] virtual bool raw() const = 0;
};

enum class IcmpSocketKind { kAny, kRawOnly, kDatagramOnly };

// Opens an ICMP socket on the calling thread's network namespace: raw when
// allowed, else the datagram kind (kAny); or only the kind asked for. Null
// when none opens; *error (when given) is the errno of the last attempt
// (EPERM/EACCES: neither CAP_NET_RAW nor ping_group_range admits us).
[[nodiscard]] std::unique_ptr<IcmpSocket> openIcmpSocket(int* error = nullptr,
                                                         IcmpSocketKind kind = IcmpSocketKind::kAny);

}  // namespace platform
