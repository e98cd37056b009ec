#include "platform/divert/local_addresses.h"

#include <arpa/inet.h>
#include <linux/if_addr.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace divert {

LocalAddresses::LocalAddresses() {
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd_ < 0) return;
  // A lost answer must never hold up the injecting thread for long.
  timeval tv{0, 500000};
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

LocalAddresses::~LocalAddresses() {
  if (fd_ >= 0) ::close(fd_);
}

bool LocalAddresses::containsCached(std::uint32_t address) const {
  return std::find(addresses_.begin(), addresses_.end(), address) != addresses_.end();
}

bool LocalAddresses::contains(std::uint32_t address) {
  if ((ntohl(address) >> 24) == 127) return true;
  {
    std::shared_lock lock(mutex_);
    if (containsCached(address)) return true;
  }
  std::unique_lock lock(mutex_);
  if (containsCached(address)) return true;
  const auto now = std::chrono::steady_clock::now();
  if (refreshed_ && now - lastRefresh_ < kRefreshInterval) return false;
  refreshLocked();
  lastRefresh_ = now;
  refreshed_ = true;
  return containsCached(address);
}

void LocalAddresses::refreshLocked() {
  if (fd_ < 0) return;
  struct {
    nlmsghdr header;
    ifaddrmsg body;
  } request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = ++sequence_;
  request.body.ifa_family = AF_INET;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd_, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) < 0) return;

  std::vector<std::uint32_t> found;
  alignas(nlmsghdr) char buffer[16384];
  for (int reads = 0; reads < 1024; ++reads) {
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return;  // keep the addresses we had
    int left = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buffer); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
      // Answers to an earlier request that timed out are skipped.
      if (h->nlmsg_seq != sequence_) continue;
      if (h->nlmsg_type == NLMSG_DONE) {
        addresses_ = std::move(found);
        return;
      }
      if (h->nlmsg_type == NLMSG_ERROR) return;
      if (h->nlmsg_type != RTM_NEWADDR || h->nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) continue;
      const auto* ifa = static_cast<const ifaddrmsg*>(NLMSG_DATA(h));
      if (ifa->ifa_family != AF_INET) continue;
      int rest = static_cast<int>(IFA_PAYLOAD(h));
      for (const rtattr* a = IFA_RTA(ifa); RTA_OK(a, rest); a = RTA_NEXT(a, rest)) {
        // For IPv4 the kernel always reports IFA_LOCAL, this host's own
        // address; IFA_ADDRESS is the peer's on point-to-point links.
        if (a->rta_type == IFA_LOCAL && RTA_PAYLOAD(a) == 4) {
          std::uint32_t value = 0;
          std::memcpy(&value, RTA_DATA(a), 4);
          found.push_back(value);
        }
      }
    }
  }
}

}  // namespace divert
