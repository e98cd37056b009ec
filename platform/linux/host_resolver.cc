/*
 * Resolves a host name to its TCP addresses with getaddrinfo and returns each IPv4 or IPv6 address
 * as text, flagged true when it is IPv6; an empty host or a failed lookup yields an empty vector,
 * and entries of other families are skipped.
 */
#include "platform/host_resolver.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

namespace platform {

std::vector<HostAddress> resolveTcpHost(const std::string& host) {
  std::vector<HostAddress> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  if (host.empty() || getaddrinfo(host.c_str(), nullptr, &hints, &list) != 0) return out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // INET6_ADDRSTRLEN is large enough for the text of either address family.
    char text[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET && ai->ai_addr != nullptr) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      if (inet_ntop(AF_INET, &sin->sin_addr, text, sizeof(text)) != nullptr) out.push_back({false, text});
    } else if (ai->ai_family == AF_INET6 && ai->ai_addr != nullptr) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      if (inet_ntop(AF_INET6, &sin6->sin6_addr, text, sizeof(text)) != nullptr) out.push_back({true, text});
    }
  }
  // Reached only after a successful lookup, since the early return leaves list unallocated.
  freeaddrinfo(list);
  return out;
}

}  // namespace platform
