#include "platform/named_objects.h"

#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <optional>
#include <thread>
#include <utility>

#include "platform/linux/netlink.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;

// How often a waiter retries to take a mutex whose owner has not yet gone.
constexpr std::chrono::milliseconds kRetryInterval{10};
// How often a waiter asks again who owns the mutex (a kernel socket dump,
// too costly for every retry).
constexpr std::chrono::milliseconds kHolderCheckInterval{250};
// Limit of one socket dump; a dump that takes longer leaves the owner unknown.
constexpr int kDumpTimeoutMs = 2000;

struct AbstractAddress {
  sockaddr_un addr{};
  socklen_t length = 0;
};

// "\0veloxa.<name>"; false when the name does not fit.
bool makeAddress(const std::string& name, AbstractAddress& out) {
  static constexpr char kPrefix[] = "veloxa.";
  const std::size_t prefix = sizeof(kPrefix) - 1;
  if (1 + prefix + name.size() > sizeof(out.addr.sun_path)) return false;
  out.addr = sockaddr_un{};
  out.addr.sun_family = AF_UNIX;
  std::memcpy(out.addr.sun_path + 1, kPrefix, prefix);
  std::memcpy(out.addr.sun_path + 1 + prefix, name.data(), name.size());
  out.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + prefix + name.size());
  return true;
}

int datagramSocket() {
  return ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
}

int bindTo(int fd, const AbstractAddress& address) {
  return ::bind(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.length) == 0 ? 0
                                                                                          : errno;
}

// Binds a fresh socket to the name: the socket on success, -1 with error set.
int bindName(const AbstractAddress& address, int& error) {
  int fd = datagramSocket();
  if (fd < 0) {
    error = errno;
    return -1;
  }
  error = bindTo(fd, address);
  if (error != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Our own user and root: the users whose processes may hold our names and
// wake us, as the access check on a kernel object would allow.
bool trustedUid(uid_t uid) { return uid == 0 || uid == ::getuid() || uid == ::geteuid(); }

enum class Holder {
  kNone,      // no socket is bound to the name
  kTrusted,   // bound by a socket of a trusted user
  kStranger,  // bound by a socket of another unprivileged user
  kUnknown,   // bound, or maybe bound, but the owner could not be learnt
};

// Who holds the datagram socket bound to the address, judged by the user
// that created the socket. The kernel's socket dump (sock_diag) is the one
// place that tells: a datagram socket carries no peer credentials.
Holder holderOf(const AbstractAddress& address) {
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return Holder::kUnknown;
  struct {
    nlmsghdr header;
    unix_diag_req request;
  } query{};
  query.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  query.header.nlmsg_flags = NLM_F_DUMP;
  query.request.sdiag_family = AF_UNIX;
  query.request.udiag_states = ~0u;
  query.request.udiag_show = UDIAG_SHOW_NAME | UDIAG_SHOW_UID;

  // The name as the dump reports it: the bytes of sun_path in use.
  const char* name = address.addr.sun_path;
  const std::size_t name_length = address.length - offsetof(sockaddr_un, sun_path);
  Holder holder = Holder::kNone;
  const int error = netlink::transact(
      nl, &query, sizeof(query),
      [&](const nlmsghdr& answer) {
        if (answer.nlmsg_type != SOCK_DIAG_BY_FAMILY || answer.nlmsg_len < NLMSG_LENGTH(sizeof(unix_diag_msg))) {
          return true;
        }
        unix_diag_msg msg;
        std::memcpy(&msg, NLMSG_DATA(&answer), sizeof(msg));
        if (msg.udiag_type != SOCK_DGRAM) return true;
        bool named = false;
        std::optional<uid_t> uid;
        const netlink::Attributes attrs = netlink::attributesAfter(answer, sizeof(unix_diag_msg));
        int attr_left = static_cast<int>(attrs.size);
        for (auto* a = reinterpret_cast<const rtattr*>(attrs.data); RTA_OK(a, attr_left); a = RTA_NEXT(a, attr_left)) {
          if (a->rta_type == UNIX_DIAG_NAME) {
            named = RTA_PAYLOAD(a) == name_length && std::memcmp(RTA_DATA(a), name, name_length) == 0;
          } else if (a->rta_type == UNIX_DIAG_UID && RTA_PAYLOAD(a) >= sizeof(uid_t)) {
            uid_t value;
            std::memcpy(&value, RTA_DATA(a), sizeof(value));
            uid = value;
          }
        }
        if (!named) return true;
        // One socket at most holds a name: the rest of the dump can go.
        holder = !uid ? Holder::kUnknown : trustedUid(*uid) ? Holder::kTrusted : Holder::kStranger;
        return false;
      },
      kDumpTimeoutMs);
  ::close(nl);
  return error == 0 ? holder : Holder::kUnknown;
}

}  // namespace

NamedMutex::~NamedMutex() { release(); }

NamedMutex::NamedMutex(NamedMutex&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      valid_(std::exchange(other.valid_, false)),
      already_existed_(std::exchange(other.already_existed_, false)) {}

NamedMutex& NamedMutex::operator=(NamedMutex&& other) noexcept {
  if (this != &other) {
    release();
    fd_ = std::exchange(other.fd_, -1);
    valid_ = std::exchange(other.valid_, false);
    already_existed_ = std::exchange(other.already_existed_, false);
  }
  return *this;
}

NamedMutex NamedMutex::create(const std::string& name) {
  NamedMutex mutex;
  AbstractAddress address;
  if (!makeAddress(name, address)) return mutex;
  // A holder that goes between the bind and the look-up leaves the name
  // free: try again, a few times.
  for (int attempt = 0; attempt < 3; ++attempt) {
    int error = 0;
    mutex.fd_ = bindName(address, error);
    if (mutex.fd_ >= 0) {
      mutex.valid_ = true;
      return mutex;
    }
    if (error != EADDRINUSE) return mutex;
    const Holder holder = holderOf(address);
    if (holder == Holder::kNone) continue;
    // Held by another user's process: the name is unusable, not taken.
    if (holder == Holder::kStranger) return mutex;
    break;
  }
  mutex.valid_ = true;
  mutex.already_existed_ = true;
  return mutex;
}

bool NamedMutex::exists(const std::string& name) {
  AbstractAddress address;
  if (!makeAddress(name, address)) return false;
  int fd = datagramSocket();
  if (fd < 0) return false;
  // Connecting only succeeds while a socket is bound to the name, and unlike
  // a trial bind it never holds the name, not even for a moment.
  bool bound =
      ::connect(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.length) == 0;
  ::close(fd);
  if (!bound) return false;
  const Holder holder = holderOf(address);
  return holder == Holder::kTrusted || holder == Holder::kUnknown;
}

WaitResult NamedMutex::waitFor(const std::string& name, std::chrono::milliseconds timeout) {
  AbstractAddress address;
  if (!makeAddress(name, address)) return {WaitResult::Kind::kFailed, 0, EINVAL};
  const bool unlimited = timeout.count() < 0;
  const auto deadline = unlimited ? Clock::time_point::max() : Clock::now() + timeout;
  auto next_holder_check = Clock::now();
  for (;;) {
    int error = 0;
    int fd = bindName(address, error);
    if (fd >= 0) {
      ::close(fd);
      return {WaitResult::Kind::kSignalled, 0, 0};
    }
    if (error != EADDRINUSE) return {WaitResult::Kind::kFailed, 0, error};
    auto now = Clock::now();
    if (now >= next_holder_check) {
      // Another user's process holds nothing of ours: as good as free.
      if (holderOf(address) == Holder::kStranger) return {WaitResult::Kind::kSignalled, 0, 0};
      now = Clock::now();
      next_holder_check = now + kHolderCheckInterval;
    }
    if (!unlimited && now >= deadline) return {WaitResult::Kind::kTimeout, 0, 0};
    auto pause = unlimited ? kRetryInterval
                           : std::min<Clock::duration>(kRetryInterval, deadline - now);
    std::this_thread::sleep_for(pause);
  }
}

void NamedMutex::release() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

NamedEvent::NamedEvent(const std::string& name, Mode mode) : name_(name) {
  AbstractAddress address;
  if (!makeAddress(name, address)) return;
  fd_ = datagramSocket();
  if (fd_ < 0) return;
  // The kernel then attaches each sender's credentials to its datagram.
  int on = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
  if (mode == Mode::kOpen) return;
  int error = bindTo(fd_, address);
  if (error == 0) {
    owner_ = true;
  } else if (error != EADDRINUSE) {
    // Neither owner nor opener: the name cannot be used.
    ::close(fd_);
    fd_ = -1;
  }
  // On EADDRINUSE the unbound socket stays as the opener's sending socket.
}

NamedEvent::~NamedEvent() {
  if (fd_ >= 0) ::close(fd_);
}

bool NamedEvent::claim() {
  if (owner_) return true;
  if (fd_ < 0) return false;
  AbstractAddress address;
  if (!makeAddress(name_, address)) return false;
  int fd = datagramSocket();
  if (fd < 0) return false;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_PASSCRED, &on, sizeof(on));
  if (bindTo(fd, address) != 0) {
    ::close(fd);
    return false;
  }
  ::close(fd_);
  fd_ = fd;
  owner_ = true;
  return true;
}

void NamedEvent::set() {
  if (fd_ < 0) return;
  AbstractAddress address;
  if (!makeAddress(name_, address)) return;
  const char wake = 1;
  // Errors need no handling: no owner means nobody to wake, and a full queue
  // (EAGAIN) already holds wake-ups for the owner.
  while (::sendto(fd_, &wake, sizeof(wake), MSG_DONTWAIT | MSG_NOSIGNAL,
                  reinterpret_cast<const sockaddr*>(&address.addr), address.length) < 0 &&
         errno == EINTR) {
  }
}

bool NamedEvent::consume() {
  if (!owner_) return false;
  for (;;) {
    char data[16];
    iovec iov{data, sizeof(data)};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred))];
    msghdr msg{};
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control;
    msg.msg_controllen = sizeof(control);
    ssize_t n = ::recvmsg(fd_, &msg, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_CREDENTIALS) continue;
      ucred cred;
      std::memcpy(&cred, CMSG_DATA(c), sizeof(cred));
      // Like the access check on a kernel object: only our own user and root
      // may wake us. Other datagrams are dropped.
      if (trustedUid(cred.uid)) return true;
    }
  }
}

}  // namespace platform
