// Host name resolution through the system resolver.
#pragma once

#include <string>
#include <vector>

namespace platform {

struct HostAddress {
  bool ipv6 = false;
  std::string text;  // numeric form: dotted IPv4 or IPv6 text
};

// Resolves a host name for a TCP connection (any address family, stream
// socket, TCP) and lists the IPv4 and IPv6 results in the resolver's order.
// Empty when the name does not resolve. Blocks for as long as the resolver
// takes. Any thread.
[[nodiscard]] std::vector<HostAddress> resolveTcpHost(const std::string& host);

}  // namespace platform
