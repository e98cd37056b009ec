/*
 * Sends IPv4 ICMP echo requests over a raw socket or an unprivileged datagram ICMP socket and
 * reports each echo's outcome through a completion routine. One epoll set watches the socket, a
 * user timer, a deadline timer and a wake eventfd, and alertableWait is where replies are read,
 * deadlines expire, queued completions run and the user timer routine fires. send records each
 * echo both in in_flight_ by sequence number and in deadlines_ ordered by deadline; finish and
 * expireDeadlines remove it from both. openIcmpSocket tries the raw kind before the datagram kind,
 * as the requested kind allows.
 */
#include "platform/icmp_socket.h"

#include <errno.h>
#include <linux/errqueue.h>
#include <linux/icmp.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

namespace platform {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Tags stored in epoll's data.u32 tell alertableWait which descriptor woke it.
constexpr std::uint32_t kTagSocket = 0;
constexpr std::uint32_t kTagPeriod = 1;
constexpr std::uint32_t kTagDeadline = 2;
constexpr std::uint32_t kTagWake = 3;
// Messages taken from the socket per wait, so one wait stays short under a
// flood; the rest is read by the next wait.
constexpr int kReadsPerWait = 1024;
// SO_RCVBUFFORCE needs privilege; the SO_RCVBUF fallback is capped by the kernel's limit.
constexpr int kReceiveBuffer = 4 << 20;
// Type, code, checksum, id and sequence take eight bytes.
constexpr std::size_t kIcmpHeader = 8;

// Internet checksum: big-endian 16-bit words are summed, an odd last byte is padded with a zero,
// carries are folded back and the sum is complemented. Example: bytes 08 00 00 00 sum to 0x0800
// and give 0xF7FF.
std::uint16_t checksum(std::span<const std::uint8_t> bytes) {
  std::uint32_t sum = 0;
  std::size_t i = 0;
  for (; i + 1 < bytes.size(); i += 2) sum += static_cast<std::uint32_t>((bytes[i] << 8) | bytes[i + 1]);
  if (i < bytes.size()) sum += static_cast<std::uint32_t>(bytes[i] << 8);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<std::uint16_t>(~sum);
}

std::int64_t nanosOf(const timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::int64_t realtimeNanos() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return nanosOf(now);
}

// Echo ids of raw sockets: distinct per socket of this process and unlikely
// to meet another process's.
std::uint16_t nextEchoId() {
  // Seeded from the process id; each call advances the shared counter atomically and takes 16 bits
  // of it.
  static std::atomic<std::uint32_t> counter{static_cast<std::uint32_t>(::getpid()) * 2654435761U};
  return static_cast<std::uint16_t>((counter.fetch_add(40503U) >> 7) & 0xFFFF);
}

class LinuxIcmpSocket final : public IcmpSocket {
 public:
  LinuxIcmpSocket(int sock, bool raw) : sock_(sock), raw_(raw), id_(nextEchoId()) {
    // 65536 bytes hold any IP datagram, so a read is never truncated.
    receive_.resize(65536 + 512);
    next_sequence_ = static_cast<std::uint16_t>(id_ * 7);
  }

  ~LinuxIcmpSocket() override {
    // Descriptors still at -1, as after a failed setUp, are skipped.
    for (int fd : {sock_, epoll_, period_fd_, deadline_fd_, wake_fd_}) {
      if (fd >= 0) ::close(fd);
    }
  }

  // Creates the epoll set and its timers; false (errno set) when any fails.
  bool setUp() {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    period_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    deadline_fd_ = ::timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    // Descriptors created before the failure are closed by the destructor.
    if (epoll_ < 0 || period_fd_ < 0 || deadline_fd_ < 0 || wake_fd_ < 0) return false;
    const std::pair<int, std::uint32_t> members[] = {
        {sock_, kTagSocket}, {period_fd_, kTagPeriod}, {deadline_fd_, kTagDeadline}, {wake_fd_, kTagWake}};
    for (const auto& [fd, tag] : members) {
      epoll_event event{};
      event.events = EPOLLIN;
      event.data.u32 = tag;
      if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &event) != 0) return false;
    }
    const int on = 1;
    ::setsockopt(sock_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    if (::setsockopt(sock_, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer, sizeof kReceiveBuffer) != 0) {
      ::setsockopt(sock_, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
    }
    if (raw_) {
      // Only replies and the errors that can quote an echo reach us.
      icmp_filter filter{};
      // Each set bit of the filter blocks that ICMP type, so the complement lets through only the
      // five listed.
      filter.data = ~((1U << ICMP_ECHOREPLY) | (1U << ICMP_DEST_UNREACH) | (1U << ICMP_SOURCE_QUENCH) |
                      (1U << ICMP_TIME_EXCEEDED) | (1U << ICMP_PARAMETERPROB));
      ::setsockopt(sock_, SOL_RAW, ICMP_FILTER, &filter, sizeof filter);
    } else {
      // The datagram kind reports ICMP errors only through the error queue.
      ::setsockopt(sock_, IPPROTO_IP, IP_RECVERR, &on, sizeof on);
    }
    return true;
  }

  void setCompletionRoutine(CompletionRoutine routine) override { on_complete_ = std::move(routine); }

  // Returns kPending for a sent echo and also for one the kernel at once reports unreachable; that
  // result is queued and delivered by the next alertableWait.
  SendResult send(const Echo& echo, int* error) override {
    auto refuse = [&](int code) {
      if (error != nullptr) *error = code;
      return SendResult::kRefused;
    };
    if (echo.payload.size() > kMaxEchoPayload) return refuse(EMSGSIZE);
    // The sequence advances even when the echo is then refused, and wraps after 65535; a wrapped
    // sequence that is still in flight is refused with EBUSY.
    const std::uint16_t sequence = next_sequence_++;
    if (in_flight_.contains(sequence)) return refuse(EBUSY);
    // ttl_ starts at -1, so the first send always sets the TTL; later sends set it only when it
    // changes.
    if (echo.ttl != ttl_) {
      const int ttl = echo.ttl;
      if (::setsockopt(sock_, IPPROTO_IP, IP_TTL, &ttl, sizeof ttl) != 0) return refuse(errno);
      ttl_ = echo.ttl;
    }
    // The checksum bytes stay zero while the sum is taken.
    packet_.assign(kIcmpHeader, 0);
    packet_[0] = ICMP_ECHO;
    packet_[4] = static_cast<std::uint8_t>(id_ >> 8);
    packet_[5] = static_cast<std::uint8_t>(id_);
    packet_[6] = static_cast<std::uint8_t>(sequence >> 8);
    packet_[7] = static_cast<std::uint8_t>(sequence);
    packet_.insert(packet_.end(), echo.payload.begin(), echo.payload.end());
    const std::uint16_t sum = checksum(packet_);
    packet_[2] = static_cast<std::uint8_t>(sum >> 8);
    packet_[3] = static_cast<std::uint8_t>(sum);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    // The destination is used unconverted, so it must already be in network byte order.
    to.sin_addr.s_addr = echo.destination;
    InFlight entry;
    entry.context = echo.context;
    entry.destination = echo.destination;
    entry.deadline = SteadyClock::now() + std::chrono::milliseconds(echo.timeout_ms);
    // Realtime, like SO_TIMESTAMPNS stamps, so finish can subtract the two.
    entry.sent_ns = realtimeNanos();
    auto sendPacket = [&] {
      return ::sendto(sock_, packet_.data(), packet_.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    };
    ssize_t sent = sendPacket();
    // A send also reports (and clears) an error the socket kept from an
    // earlier ICMP error, which says nothing about this echo: once more.
    if (sent < 0) sent = sendPacket();
    if (sent < 0) {
      const int code = errno;
      // Unreachable errors become a completion with a status and zero round trip rather than a
      // refusal; no deadline is recorded for them.
      if (code != ENETUNREACH && code != EHOSTUNREACH) return refuse(code);
      ready_.push_back({echo.context, code == ENETUNREACH ? kIpDestNetUnreachable : kIpDestHostUnreachable, 0, 0});
      return SendResult::kPending;
    }
    deadlines_.emplace(entry.deadline, sequence);
    in_flight_.emplace(sequence, entry);
    armDeadline();
    return SendResult::kPending;
  }

  // Replaces any previous routine and setting. Example: due 1500 ms gives 1 s plus 500,000,000 ns;
  // a zero period fires once.
  bool setTimer(std::chrono::milliseconds due, std::chrono::milliseconds period, TimerRoutine routine) override {
    if (period.count() < 0) {
      errno = EINVAL;
      return false;
    }
    on_timer_ = std::move(routine);
    itimerspec spec{};
    // A zero due time means "now"; timerfd reads zero as "disarmed".
    const std::int64_t due_ns = due.count() > 0 ? due.count() * 1'000'000 : 1;
    spec.it_value.tv_sec = static_cast<time_t>(due_ns / 1'000'000'000);
    spec.it_value.tv_nsec = static_cast<long>(due_ns % 1'000'000'000);
    spec.it_interval.tv_sec = static_cast<time_t>(period.count() / 1000);
    spec.it_interval.tv_nsec = static_cast<long>(period.count() % 1000) * 1'000'000;
    return ::timerfd_settime(period_fd_, 0, &spec, nullptr) == 0;
  }

  void cancelTimer() override {
    itimerspec off{};
    ::timerfd_settime(period_fd_, 0, &off, nullptr);
    // Draining a pending expiration keeps the next wait from seeing an old tick.
    std::uint64_t expirations = 0;
    [[maybe_unused]] ssize_t n = ::read(period_fd_, &expirations, sizeof expirations);
    on_timer_ = nullptr;
  }

  WaitResult alertableWait(std::chrono::milliseconds timeout) override {
    std::array<epoll_event, 4> events{};
    // Queued completions make the wait poll without blocking; the timeout is capped at 2^30 ms and
    // a negative one waits without limit.
    const int wait_ms = !ready_.empty() ? 0 : static_cast<int>(std::min<std::int64_t>(timeout.count(), 1 << 30));
    const int count = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), wait_ms < 0 ? -1 : wait_ms);
    // On EINTR count is -1, so no event is handled, but deadlines and queued completions are still
    // processed.
    if (count < 0 && errno != EINTR) return WaitResult::kFailed;
    bool ran = false;
    bool woken = false;
    bool tick = false;
    bool deadline = false;
    for (int i = 0; i < count; ++i) {
      switch (events[i].data.u32) {
        case kTagSocket:
          ran |= readSocket();
          break;
        case kTagPeriod: {
          std::uint64_t expirations = 0;
          tick = ::read(period_fd_, &expirations, sizeof expirations) == sizeof expirations;
          break;
        }
        case kTagDeadline: {
          std::uint64_t expirations = 0;
          [[maybe_unused]] ssize_t n = ::read(deadline_fd_, &expirations, sizeof expirations);
          deadline = true;
          break;
        }
        case kTagWake: {
          std::uint64_t value = 0;
          woken = ::read(wake_fd_, &value, sizeof value) == sizeof value;
          break;
        }
        default:
          break;
      }
    }
    // Replies read above beat deadlines passing in the same wait.
    if (deadline || !deadlines_.empty()) ran |= expireDeadlines();
    // A completion routine may call send, which can append to ready_; swapping out the batch and
    // looping delivers those too.
    while (!ready_.empty()) {
      std::vector<Completion> ready;
      ready.swap(ready_);
      for (const Completion& completion : ready) complete(completion);
      ran = true;
    }
    if (tick && on_timer_) {
      on_timer_();
      ran = true;
    }
    // Rearms the deadline timer for whatever deadlines are left after replies and expiries.
    armDeadline();
    // A wake takes precedence over completions in the result.
    if (woken) return WaitResult::kWoken;
    return ran ? WaitResult::kCompletions : WaitResult::kTimeout;
  }

  void wake() override {
    const std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
  }

  // Queued completions count as in flight until delivered.
  [[nodiscard]] std::size_t inFlight() const override { return in_flight_.size() + ready_.size(); }
  [[nodiscard]] bool raw() const override { return raw_; }

 private:
  struct InFlight {
    void* context = nullptr;
    std::uint32_t destination = 0;
    SteadyClock::time_point deadline;
    std::int64_t sent_ns = 0;
  };

  void complete(const Completion& completion) {
    if (on_complete_) on_complete_(completion);
  }

  // Completes the echo `sequence` when it is ours and was sent to `expected`.
  void finish(std::uint16_t sequence, std::uint32_t destination, std::uint32_t status, std::uint32_t address,
              std::int64_t received_ns) {
    auto it = in_flight_.find(sequence);
    // Unknown sequences and replies from an address other than the echo's destination are ignored.
    if (it == in_flight_.end() || it->second.destination != destination) return;
    const InFlight entry = it->second;
    in_flight_.erase(it);
    deadlines_.erase({entry.deadline, sequence});
    const std::int64_t elapsed = received_ns - entry.sent_ns;
    // Whole milliseconds, truncated: 2.7 ms reports 2; a non-positive difference reports 0.
    const auto round_trip = static_cast<std::uint32_t>(elapsed > 0 ? elapsed / 1'000'000 : 0);
    complete({entry.context, status, round_trip, address});
  }

  // Falls back to the current realtime clock when the message carries no timestamp.
  static std::int64_t receiveTime(msghdr& message) {
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c != nullptr; c = CMSG_NXTHDR(&message, c)) {
      if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS &&
          c->cmsg_len >= CMSG_LEN(sizeof(timespec))) {
        timespec stamp{};
        std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
        return nanosOf(stamp);
      }
    }
    return realtimeNanos();
  }

  // One message read without waiting into receive_: its address (the
  // sender, or for the error queue the echo's destination) and its control
  // data. got < 0 when nothing was there.
  struct Received {
    sockaddr_in address{};
    iovec io{};
    // Aligned so the CMSG macros can read headers from it.
    alignas(cmsghdr) std::array<char, 512> control{};
    msghdr message{};
    ssize_t got = -1;
  };
  void receiveOne(int flags, Received& r) {
    r.io = iovec{receive_.data(), receive_.size()};
    r.message = msghdr{};
    r.message.msg_name = &r.address;
    r.message.msg_namelen = sizeof r.address;
    r.message.msg_iov = &r.io;
    r.message.msg_iovlen = 1;
    r.message.msg_control = r.control.data();
    r.message.msg_controllen = r.control.size();
    r.got = ::recvmsg(sock_, &r.message, flags | MSG_DONTWAIT);
  }

  // Reads what the socket holds (data, then the error queue of the datagram
  // kind). True when an echo completed.
  bool readSocket() {
    bool ran = false;
    for (int i = 0; i < kReadsPerWait; ++i) {
      Received r;
      receiveOne(0, r);
      const ssize_t got = r.got;
      if (got < 0) break;
      const std::int64_t received_ns = receiveTime(r.message);
      const sockaddr_in& from = r.address;
      const auto bytes = std::span<const std::uint8_t>(receive_.data(), static_cast<std::size_t>(got));
      // The raw flag tells the parser whether the bytes begin with an IP header.
      const auto parsed = parseIcmpMessage(bytes, raw_);
      if (!parsed) continue;
      const std::size_t before = in_flight_.size();
      if (parsed->kind == IcmpMessage::Kind::kEchoReply) {
        // The datagram kind's replies are already ours (the kernel owns the
        // id); a raw socket sees every reply on the host.
        if (raw_ && parsed->id != id_) continue;
        // A raw socket's source comes from the parsed packet; the datagram kind's from the address
        // recvmsg filled in.
        const std::uint32_t source = raw_ ? parsed->source : from.sin_addr.s_addr;
        finish(parsed->sequence, source, kIpSuccess, source, received_ns);
      } else if (raw_ && parsed->id == id_) {
        finish(parsed->sequence, parsed->quoted_destination, ipStatusOf(parsed->type, parsed->code),
               parsed->source, received_ns);
      }
      // An echo completed exactly when finish removed an entry.
      ran |= in_flight_.size() != before;
    }
    if (!raw_) ran |= readErrorQueue();
    return ran;
  }

  bool readErrorQueue() {
    bool ran = false;
    for (int i = 0; i < kReadsPerWait; ++i) {
      Received r;
      receiveOne(MSG_ERRQUEUE, r);
      const ssize_t got = r.got;
      if (got < 0) break;
      const std::int64_t received_ns = receiveTime(r.message);
      const sockaddr_in& original = r.address;
      const sock_extended_err* error = nullptr;
      for (cmsghdr* c = CMSG_FIRSTHDR(&r.message); c != nullptr; c = CMSG_NXTHDR(&r.message, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_RECVERR &&
            c->cmsg_len >= CMSG_LEN(sizeof(sock_extended_err))) {
          error = reinterpret_cast<const sock_extended_err*>(CMSG_DATA(c));
        }
      }
      // The queued bytes are the echo we sent: type, code, checksum, id, sequence.
      if (error == nullptr || got < static_cast<ssize_t>(kIcmpHeader) || receive_[0] != ICMP_ECHO) continue;
      const auto sequence = static_cast<std::uint16_t>((receive_[6] << 8) | receive_[7]);
      std::uint32_t status = kIpGeneralFailure;
      std::uint32_t offender = 0;
      // ICMP-originated errors carry the type, code and offending router; locally raised ones are
      // mapped from their errno, anything else staying a general failure.
      if (error->ee_origin == SO_EE_ORIGIN_ICMP) {
        status = ipStatusOf(error->ee_type, error->ee_code);
        const sockaddr* from = SO_EE_OFFENDER(error);
        // The offender stays 0 unless it is an IPv4 address.
        if (from->sa_family == AF_INET) offender = reinterpret_cast<const sockaddr_in*>(from)->sin_addr.s_addr;
      } else if (error->ee_errno == ENETUNREACH) {
        status = kIpDestNetUnreachable;
      } else if (error->ee_errno == EHOSTUNREACH) {
        status = kIpDestHostUnreachable;
      } else if (error->ee_errno == EMSGSIZE) {
        status = kIpPacketTooBig;
      }
      const std::size_t before = in_flight_.size();
      // For the error queue, the message address is the echo's destination, which finish compares.
      finish(sequence, original.sin_addr.s_addr, status, offender, received_ns);
      ran |= in_flight_.size() != before;
    }
    return ran;
  }

  // Expired contexts are collected first so completion routines run after both containers are
  // updated.
  bool expireDeadlines() {
    const auto now = SteadyClock::now();
    std::vector<void*> expired;
    while (!deadlines_.empty() && deadlines_.begin()->first <= now) {
      const std::uint16_t sequence = deadlines_.begin()->second;
      deadlines_.erase(deadlines_.begin());
      auto it = in_flight_.find(sequence);
      // A sequence already finished has no in-flight entry and is skipped.
      if (it == in_flight_.end()) continue;
      expired.push_back(it->second.context);
      in_flight_.erase(it);
    }
    for (void* context : expired) complete({context, kIpReqTimedOut, 0, 0});
    return !expired.empty();
  }

  // armed_ remembers the programmed deadline, so the timer is reprogrammed only when the earliest
  // deadline changes; with none left, the zero spec disarms it.
  void armDeadline() {
    const SteadyClock::time_point next = deadlines_.empty() ? SteadyClock::time_point{} : deadlines_.begin()->first;
    if (next == armed_) return;
    armed_ = next;
    itimerspec spec{};
    if (!deadlines_.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(next - SteadyClock::now()).count();
      // At least one nanosecond, since an all-zero value would disarm rather than fire.
      if (left < 1) left = 1;
      spec.it_value.tv_sec = static_cast<time_t>(left / 1'000'000'000);
      spec.it_value.tv_nsec = static_cast<long>(left % 1'000'000'000);
    }
    ::timerfd_settime(deadline_fd_, 0, &spec, nullptr);
  }

  int sock_ = -1;
  int epoll_ = -1;
  int period_fd_ = -1;
  int deadline_fd_ = -1;
  int wake_fd_ = -1;
  bool raw_;
  std::uint16_t id_;
  std::uint16_t next_sequence_ = 0;
  int ttl_ = -1;
  // Echoes awaiting a reply, keyed by sequence number.
  std::unordered_map<std::uint16_t, InFlight> in_flight_;
  // The same echoes ordered by deadline, so the earliest is first.
  std::set<std::pair<SteadyClock::time_point, std::uint16_t>> deadlines_;
  SteadyClock::time_point armed_{};
  // Completions waiting for the next alertableWait to deliver them.
  std::vector<Completion> ready_;
  std::vector<std::uint8_t> packet_;
  std::vector<std::uint8_t> receive_;
  CompletionRoutine on_complete_;
  TimerRoutine on_timer_;
};

}  // namespace

// On failure returns null and, when error is given, the errno of the last attempt.
std::unique_ptr<IcmpSocket> openIcmpSocket(int* error, IcmpSocketKind kind) {
  int last_error = 0;
  for (const bool raw : {true, false}) {
    if ((raw && kind == IcmpSocketKind::kDatagramOnly) || (!raw && kind == IcmpSocketKind::kRawOnly)) continue;
    const int fd = ::socket(AF_INET, (raw ? SOCK_RAW : SOCK_DGRAM) | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_ICMP);
    if (fd < 0) {
      last_error = errno;
      continue;
    }
    auto socket = std::make_unique<LinuxIcmpSocket>(fd, raw);
    // The failed socket is destroyed here, closing its descriptors before the next kind is tried.
    if (!socket->setUp()) {
      last_error = errno;
      continue;
    }
    return socket;
  }
  if (error != nullptr) *error = last_error;
  return nullptr;
}

}  // namespace platform
