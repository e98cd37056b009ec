/*
 * Answers whether an IPv4 address belongs to this host, from a cached list of IFA_LOCAL addresses
 * read by a netlink route dump. The 127/8 range always matches. A miss takes the exclusive lock
 * and reloads the list, but at most once per kRefreshInterval. Repeated lookups of foreign
 * addresses therefore do not each cost a dump.
 */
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

#include "platform/linux/netlink.h"

namespace divert {

LocalAddresses::LocalAddresses() {
  fd_ = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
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
  // Checked again under the exclusive lock, because another thread may have refreshed the list in
  // between.
  if (containsCached(address)) return true;
  const auto now = std::chrono::steady_clock::now();
  // Within the interval a miss is answered from the cache without asking the kernel.
  if (refreshed_ && now - lastRefresh_ < kRefreshInterval) return false;
  refreshLocked();
  lastRefresh_ = now;
  refreshed_ = true;
  return containsCached(address);
}

void LocalAddresses::refreshLocked() {
  // Without a socket the list is never filled, so only loopback addresses match.
  if (fd_ < 0) return;
  struct {
    nlmsghdr header;
    ifaddrmsg body;
  } request{};
  request.header.nlmsg_type = RTM_GETADDR;
  request.header.nlmsg_flags = NLM_F_DUMP;
  request.body.ifa_family = AF_INET;
  std::vector<std::uint32_t> found;
  // At most half a second per receive: a lost answer must not hold up the
  // injecting thread for long.
  const int error = platform::netlink::transact(
      fd_, &request, sizeof request,
      [&](const nlmsghdr& answer) {
        if (answer.nlmsg_type != RTM_NEWADDR || answer.nlmsg_len < NLMSG_LENGTH(sizeof(ifaddrmsg))) return true;
        ifaddrmsg ifa;
        std::memcpy(&ifa, NLMSG_DATA(&answer), sizeof ifa);
        if (ifa.ifa_family != AF_INET) return true;
        const platform::netlink::Attributes attrs = platform::netlink::attributesAfter(answer, sizeof(ifaddrmsg));
        int rest = static_cast<int>(attrs.size);
        for (auto* a = reinterpret_cast<const rtattr*>(attrs.data); RTA_OK(a, rest); a = RTA_NEXT(a, rest)) {
          // For IPv4 the kernel always reports IFA_LOCAL, this host's own
          // address; IFA_ADDRESS is the peer's on point-to-point links.
          if (a->rta_type == IFA_LOCAL && RTA_PAYLOAD(a) == 4) {
            std::uint32_t value = 0;
            std::memcpy(&value, RTA_DATA(a), 4);
            found.push_back(value);
          }
        }
        return true;
      },
      500);
  // A failed read keeps the addresses we had.
  if (error == 0) addresses_ = std::move(found);
}

}  // namespace divert
