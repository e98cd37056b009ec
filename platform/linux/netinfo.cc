/*
 * Gathers a picture of the host's network for the platform layer: adapters from getifaddrs,
 * classified through sysfs and given gateways from the IPv4 default routes; the IPv4 neighbour
 * table; the route, interface and source address toward a destination; a device's permanent
 * hardware address; and whether any default route leaves through a live interface. Every rtnetlink
 * question goes through netlinkTransact, which opens a socket of its own per request, so no state
 * is shared between calls. Where rtnetlink fails, routes and neighbours fall back to /proc files.
 * IPv4 addresses travel as 32-bit values in network byte order and are turned into text only by
 * dotted.
 */
#include "platform/netinfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
// After the C library's own network headers, whose definitions they reuse.
#include <linux/ethtool.h>
#include <linux/neighbour.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sockios.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "platform/linux/netlink.h"

namespace platform::netinfo {
namespace {

// ---- rtnetlink ---------------------------------------------------------

class Fd {
 public:
  // Owns one descriptor and closes it on destruction; -1 means none.
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Copying is deleted so that exactly one object closes a given descriptor.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }

 private:
  int fd_;
};

// Passed to netlink::transact as the limit, in milliseconds, of each request.
constexpr int kNetlinkTimeoutMs = 2000;

// Sends one request on a socket of its own and hands every reply message to
// `onMessage` until the dump ends (NLMSG_DONE) or, for a plain request, the
// first answer or error. Returns 0 on success, else a positive errno value.
int netlinkTransact(void* request, std::size_t length, bool dump,
                    const std::function<void(const nlmsghdr*)>& onMessage) {
  // A fresh NETLINK_ROUTE socket per call, closed by Fd on every return path.
  Fd sock(::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE));
  if (!sock.valid()) return errno;
  auto* header = static_cast<nlmsghdr*>(request);
  // Sets or clears NLM_F_DUMP in the caller's buffer to match `dump`, whatever flags the caller
  // set; the request is changed in place.
  header->nlmsg_flags = static_cast<std::uint16_t>(dump ? header->nlmsg_flags | NLM_F_DUMP
                                                        : header->nlmsg_flags & ~NLM_F_DUMP);
  return netlink::transact(
      sock.get(), request, length,
      [&](const nlmsghdr& message) {
        // Always returns true, so every reply message reaches onMessage; each caller filters by
        // message type itself.
        onMessage(&message);
        return true;
      },
      kNetlinkTimeoutMs);
}

// Appends one attribute at the aligned end of the message, or silently does nothing when it would
// not fit in `capacity`. Example: nlmsg_len 28 (16-byte header plus 12-byte rtmsg) plus
// RTA_LENGTH(4) = 8 gives 36, well within routeToward's 92-byte buffer.
void addAttribute(nlmsghdr* header, std::size_t capacity, unsigned short type, const void* data,
                  std::size_t size) {
  const std::size_t len = RTA_LENGTH(size);
  if (NLMSG_ALIGN(header->nlmsg_len) + RTA_ALIGN(len) > capacity) return;
  auto* rta = reinterpret_cast<rtattr*>(reinterpret_cast<char*>(header) + NLMSG_ALIGN(header->nlmsg_len));
  rta->rta_type = type;
  rta->rta_len = static_cast<unsigned short>(len);
  std::memcpy(RTA_DATA(rta), data, size);
  header->nlmsg_len = static_cast<std::uint32_t>(NLMSG_ALIGN(header->nlmsg_len) + RTA_ALIGN(len));
}

// One route as parsed from an RTM_NEWROUTE message; oif 0 means the route named no output
// interface.
struct RouteInfo {
  int family = 0;
  int dstLen = 0;
  int table = 0;
  int type = 0;
  int oif = 0;
  // Network byte order, as in the message; left empty for IPv6 routes.
  std::optional<std::uint32_t> gateway;   // IPv4 only
  std::optional<std::uint32_t> prefsrc;   // IPv4 only
  // One entry per next hop of a multipath route: its interface index and its IPv4 gateway, if any.
  std::vector<std::pair<int, std::optional<std::uint32_t>>> nexthops;  // multipath: oif, gateway
};

RouteInfo parseRoute(const nlmsghdr* msg) {
  RouteInfo info;
  const auto* rtm = static_cast<const rtmsg*>(NLMSG_DATA(msg));
  info.family = rtm->rtm_family;
  info.dstLen = rtm->rtm_dst_len;
  // The header holds only an 8-bit table id; an RTA_TABLE attribute, when present, replaces it
  // with the full 32-bit id.
  info.table = rtm->rtm_table;
  info.type = rtm->rtm_type;
  // Attribute bytes after the rtmsg; RTA_OK stops the walk before any attribute that runs past
  // them.
  int len = static_cast<int>(RTM_PAYLOAD(msg));
  for (const rtattr* rta = RTM_RTA(rtm); RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
    const std::size_t payload = RTA_PAYLOAD(rta);
    switch (rta->rta_type) {
      case RTA_TABLE:
        if (payload >= sizeof(std::uint32_t)) info.table = static_cast<int>(*static_cast<const std::uint32_t*>(RTA_DATA(rta)));
        break;
      case RTA_OIF:
        if (payload >= sizeof(int)) info.oif = *static_cast<const int*>(RTA_DATA(rta));
        break;
      case RTA_GATEWAY:
        if (info.family == AF_INET && payload == 4) {
          std::uint32_t a;
          std::memcpy(&a, RTA_DATA(rta), 4);
          info.gateway = a;
        }
        break;
      case RTA_PREFSRC:
        if (info.family == AF_INET && payload == 4) {
          std::uint32_t a;
          std::memcpy(&a, RTA_DATA(rta), 4);
          info.prefsrc = a;
        }
        break;
      // The payload is a chain of rtnexthop records, each followed by its own attributes; a record
      // whose length is shorter than its header or longer than what is left ends the walk.
      case RTA_MULTIPATH: {
        const char* p = static_cast<const char*>(RTA_DATA(rta));
        std::size_t left = payload;
        while (left >= sizeof(rtnexthop)) {
          const auto* nh = reinterpret_cast<const rtnexthop*>(p);
          if (nh->rtnh_len < sizeof(rtnexthop) || nh->rtnh_len > left) break;
          std::optional<std::uint32_t> gw;
          // Bytes of attributes inside this record, after its rtnexthop header.
          int nlen = static_cast<int>(nh->rtnh_len - RTNH_LENGTH(0));
          for (const rtattr* a = RTNH_DATA(nh); RTA_OK(a, nlen); a = RTA_NEXT(a, nlen)) {
            if (a->rta_type == RTA_GATEWAY && info.family == AF_INET && RTA_PAYLOAD(a) == 4) {
              std::uint32_t addr;
              std::memcpy(&addr, RTA_DATA(a), 4);
              gw = addr;
            }
          }
          info.nexthops.emplace_back(nh->rtnh_ifindex, gw);
          const std::size_t step = RTNH_ALIGN(nh->rtnh_len);
          // A step that reaches or passes the end means this was the last record.
          if (step >= left) break;
          p += step;
          left -= step;
        }
        break;
      }
      default:
        break;
    }
  }
  return info;
}

// Default unicast routes of the main table. Empty optional when netlink
// could not be asked.
std::optional<std::vector<RouteInfo>> defaultRoutes(unsigned char family) {
  struct {
    nlmsghdr header;
    rtmsg body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.body.rtm_family = family;
  std::vector<RouteInfo> routes;
  // Keeps only default routes (prefix length 0) of the main table that are unicast; IPv6 routes
  // pass too, but with no gateway.
  int err = netlinkTransact(&request, request.header.nlmsg_len, true, [&](const nlmsghdr* msg) {
    if (msg->nlmsg_type != RTM_NEWROUTE) return;
    RouteInfo info = parseRoute(msg);
    if (info.dstLen == 0 && info.table == RT_TABLE_MAIN && info.type == RTN_UNICAST) routes.push_back(std::move(info));
  });
  // nullopt tells a failed request apart from an answer with no default routes, which is an empty
  // vector.
  if (err != 0) return std::nullopt;
  return routes;
}

// /proc/net/route: the same default routes when netlink is unavailable.
std::vector<RouteInfo> defaultRoutesFromProc() {
  std::vector<RouteInfo> routes;
  // IPv4 only; if the file cannot be read, getline fails and the result is empty.
  std::ifstream in("/proc/net/route");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string ifname, dst, gw, flags, refcnt, use, metric, mask;
    if (!(fields >> ifname >> dst >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
    // A destination and mask of all zeros is a default route; other routes are skipped.
    if (dst != "00000000" || mask != "00000000") continue;
    RouteInfo info;
    info.family = AF_INET;
    // if_nametoindex gives 0 for an unknown name, which leaves oif at 0.
    info.oif = static_cast<int>(if_nametoindex(ifname.c_str()));
    // The file prints addresses as the host-order value of network-order bytes.
    std::uint32_t g = static_cast<std::uint32_t>(std::stoul(gw, nullptr, 16));
    // A zero gateway is a directly attached route and stays empty.
    if (g != 0) info.gateway = g;
    routes.push_back(info);
  }
  return routes;
}

// Expects a network-order address, as inet_ntop does.
std::string dotted(std::uint32_t addr) {
  char buf[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = addr;
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

// ---- sysfs --------------------------------------------------------------

bool pathExists(const std::string& path) {
  struct stat st {};
  // lstat, so a dangling symlink still counts as present.
  return ::lstat(path.c_str(), &st) == 0;
}

// Empty when the file is missing or empty.
std::string readFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::string linkBaseName(const std::string& path) {
  char buf[4096];
  // readlink does not terminate the buffer; one byte is kept for the NUL. Returns the last path
  // component, e.g. "e1000e" for a target ending in "/drivers/e1000e", or empty on failure.
  ssize_t n = ::readlink(path.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  buf[n] = '\0';
  std::string target(buf);
  auto slash = target.rfind('/');
  return slash == std::string::npos ? target : target.substr(slash + 1);
}

// Driver and device names joined by a space, e.g. "e1000e 0000:00:1f.6"; virtual interfaces
// without a device link fall back to the interface name.
std::string describe(const std::string& ifname) {
  const std::string base = "/sys/class/net/" + ifname + "/device";
  const std::string driver = linkBaseName(base + "/driver");
  const std::string device = linkBaseName(base);
  if (driver.empty() && device.empty()) return ifname;
  if (driver.empty()) return device;
  if (device.empty()) return driver;
  return driver + " " + device;
}

bool onUsbBus(const std::string& ifname) {
  char resolved[PATH_MAX];
  const std::string link = "/sys/class/net/" + ifname + "/device";
  if (::realpath(link.c_str(), resolved) == nullptr) return false;
  // Walk up the device tree: a USB network device has a usb ancestor.
  std::string dir(resolved);
  // At most 32 levels, and never above /sys/devices itself; each level is tested through its
  // subsystem link.
  for (int depth = 0; depth < 32 && dir.size() > std::strlen("/sys/devices"); ++depth) {
    if (linkBaseName(dir + "/subsystem") == "usb") return true;
    auto slash = dir.rfind('/');
    if (slash == std::string::npos) break;
    dir.resize(slash);
  }
  return false;
}

bool isVpn(const std::string& ifname) {
  const std::string base = "/sys/class/net/" + ifname;
  // tun_flags exists only for tun and tap devices; the type file holds the link type as decimal
  // text, compared with ARPHRD_PPP.
  if (pathExists(base + "/tun_flags")) return true;  // tun and tap
  const std::string type = readFirstLine(base + "/type");
  if (type == std::to_string(ARPHRD_PPP)) return true;
  std::ifstream uevent(base + "/uevent");
  std::string line;
  while (std::getline(uevent, line)) {
    if (line == "DEVTYPE=wireguard" || line == "DEVTYPE=ppp") return true;
  }
  return false;
}

// Either sysfs entry marks a wireless interface.
bool isWireless(const std::string& ifname) {
  const std::string base = "/sys/class/net/" + ifname;
  return pathExists(base + "/wireless") || pathExists(base + "/phy80211");
}

// Both flags are needed: an interface that is administratively up but has no carrier counts as
// down.
bool interfaceUp(unsigned int flags) { return (flags & IFF_UP) != 0 && (flags & IFF_RUNNING) != 0; }

// Maps the index to a name, then asks SIOCGIFFLAGS; nullopt when the index is unknown or the ioctl
// fails.
std::optional<unsigned int> interfaceFlags(int index) {
  char name[IF_NAMESIZE] = {};
  if (if_indextoname(static_cast<unsigned int>(index), name) == nullptr) return std::nullopt;
  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return std::nullopt;
  ifreq req{};
  // Copies at most IFNAMSIZ-1 bytes so the zeroed request keeps its terminator.
  std::memcpy(req.ifr_name, name, std::min(std::strlen(name), std::size_t{IFNAMSIZ - 1}));
  if (::ioctl(sock.get(), SIOCGIFFLAGS, &req) != 0) return std::nullopt;
  // ifr_flags is a short; going through unsigned short keeps high flag bits from sign-extending.
  return static_cast<unsigned short>(req.ifr_flags);
}

bool allZero(const std::uint8_t* p, std::size_t n) {
  return std::all_of(p, p + n, [](std::uint8_t b) { return b == 0; });
}

struct RouteAnswer {
  int oif = 0;
  std::optional<std::uint32_t> prefsrc;
};

// A single non-dump RTM_GETROUTE with a /32 RTA_DST asks the kernel for the route it would use
// toward dst. The result is also nullopt when no reply of an accepted route type arrives.
std::optional<RouteAnswer> routeToward(std::uint32_t dst) {
  struct {
    nlmsghdr header;
    rtmsg body;
    char attrs[64];
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(rtmsg));
  request.header.nlmsg_type = RTM_GETROUTE;
  request.header.nlmsg_flags = NLM_F_REQUEST;
  request.body.rtm_family = AF_INET;
  request.body.rtm_dst_len = 32;
  // dst is sent as-is, so it must already be in network order.
  addAttribute(&request.header, sizeof request, RTA_DST, &dst, sizeof dst);
  std::optional<RouteAnswer> answer;
  int err = netlinkTransact(&request, request.header.nlmsg_len, false, [&](const nlmsghdr* msg) {
    if (msg->nlmsg_type != RTM_NEWROUTE) return;
    RouteInfo info = parseRoute(msg);
    if (info.type != RTN_UNICAST && info.type != RTN_LOCAL && info.type != RTN_BROADCAST &&
        info.type != RTN_MULTICAST)
      return;
    answer = RouteAnswer{info.oif, info.prefsrc};
  });
  if (err != 0) return std::nullopt;
  return answer;
}

// The kernel's source choice toward dst, learned by connecting a UDP socket
// (connect on a datagram socket sends nothing).
std::optional<std::uint32_t> sourceByUdpConnect(std::uint32_t dst) {
  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return std::nullopt;
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  // connect needs a destination port; port 9 is fixed, and no datagram is sent.
  peer.sin_port = htons(9);
  peer.sin_addr.s_addr = dst;
  if (::connect(sock.get(), reinterpret_cast<sockaddr*>(&peer), sizeof peer) != 0) return std::nullopt;
  sockaddr_in local{};
  socklen_t len = sizeof local;
  if (::getsockname(sock.get(), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  // INADDR_ANY means the kernel picked no source.
  if (local.sin_addr.s_addr == INADDR_ANY) return std::nullopt;
  return local.sin_addr.s_addr;
}

// The fallback for neighbours(): entries whose IP or hardware address does not parse, incomplete
// entries (flags 0) and all-zero addresses are all skipped.
std::vector<Neighbour> neighboursFromProc() {
  std::vector<Neighbour> result;
  std::ifstream in("/proc/net/arp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string ip, hwType, flags, hw, mask, dev;
    if (!(fields >> ip >> hwType >> flags >> hw >> mask >> dev)) continue;
    Neighbour n;
    unsigned int b[6];
    in_addr addr{};
    if (::inet_pton(AF_INET, ip.c_str(), &addr) != 1) continue;
    if (std::sscanf(hw.c_str(), "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6) continue;
    // Flags 0 marks an incomplete entry: it has no hardware address yet.
    if (std::stoul(flags, nullptr, 16) == 0) continue;
    for (int i = 0; i < 6; ++i) n.mac[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(b[i]);
    if (allZero(n.mac.data(), n.mac.size())) continue;
    n.ipv4 = ip;
    n.index = static_cast<int>(if_nametoindex(dev.c_str()));
    result.push_back(n);
  }
  return result;
}

}  // namespace

// Two passes over the getifaddrs list: the first builds one Adapter per link name, the second
// gives each its first IPv4 address. Gateways then come from the IPv4 default routes whose
// interface, or a next hop's, matches the adapter's index.
std::vector<Adapter> adapters() {
  std::vector<Adapter> result;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) {
    // On failure, reports to stdout and returns an empty list.
    std::fprintf(stdout, "getifaddrs failed with error: %d\n", errno);
    return result;
  }
  std::map<std::string, Adapter> byName;
  // Link entries carry an AF_PACKET address, or none at all for links
  // without a hardware address (tun, ppp, wireguard).
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr) continue;
    if (ifa->ifa_addr != nullptr && ifa->ifa_addr->sa_family != AF_PACKET) continue;
    const std::string name = ifa->ifa_name;
    // operator[] creates the entry on first sight; a later link entry with the same name
    // overwrites its fields.
    Adapter& a = byName[name];
    a.name = name;
    a.up = interfaceUp(ifa->ifa_flags);
    a.loopback = (ifa->ifa_flags & IFF_LOOPBACK) != 0;
    const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
    // Entries without a link-layer address take their index from the name.
    a.index = ll != nullptr ? ll->sll_ifindex : static_cast<int>(if_nametoindex(name.c_str()));
    if (ll != nullptr && ll->sll_halen == 6 && !allZero(ll->sll_addr, 6)) {
      Mac mac{};
      std::memcpy(mac.data(), ll->sll_addr, 6);
      a.mac = mac;
    }
  }
  // IPv4 addresses come as separate entries (an alias such as "eth0:1"
  // belongs to its base interface); the first one listed is the primary.
  for (ifaddrs* ifa = list; ifa != nullptr; ifa = ifa->ifa_next) {
    if (ifa->ifa_name == nullptr || ifa->ifa_addr == nullptr || ifa->ifa_addr->sa_family != AF_INET) continue;
    std::string name = ifa->ifa_name;
    if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    auto it = byName.find(name);
    // Names with no link entry are dropped, and an adapter that already has an address keeps it,
    // so the first listed wins.
    if (it == byName.end() || !it->second.ipv4.empty()) continue;
    it->second.ipv4 = dotted(reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr.s_addr);
  }
  ::freeifaddrs(list);

  std::vector<RouteInfo> routes;
  if (auto fromNetlink = defaultRoutes(AF_INET)) {
    routes = std::move(*fromNetlink);
  } else {
    routes = defaultRoutesFromProc();
  }

  for (auto& [name, a] : byName) {
    if (a.ipv4.empty()) a.ipv4 = "0.0.0.0";
    a.description = describe(name);
    a.wireless = isWireless(name);
    a.usb = onUsbBus(name);
    a.vpn = isVpn(name);
    // A route contributes both its own gateway and those of its next hops; several matching routes
    // can add the same gateway more than once.
    for (const RouteInfo& r : routes) {
      if (r.oif == a.index && r.gateway) a.gateways.push_back(dotted(*r.gateway));
      for (const auto& [oif, gw] : r.nexthops)
        if (oif == a.index && gw) a.gateways.push_back(dotted(*gw));
    }
    result.push_back(std::move(a));
  }
  // The map orders by name; the result is reordered by interface index.
  std::sort(result.begin(), result.end(), [](const Adapter& x, const Adapter& y) { return x.index < y.index; });
  return result;
}

// Dumps the IPv4 neighbour table, skipping incomplete or failed entries and entries lacking an
// address or hardware address. Only a failed request falls back to /proc/net/arp; an empty table
// does not.
std::vector<Neighbour> neighbours() {
  struct {
    nlmsghdr header;
    ndmsg body;
  } request{};
  request.header.nlmsg_len = NLMSG_LENGTH(sizeof(ndmsg));
  request.header.nlmsg_type = RTM_GETNEIGH;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.body.ndm_family = AF_INET;
  std::vector<Neighbour> result;
  int err = netlinkTransact(&request, request.header.nlmsg_len, true, [&](const nlmsghdr* msg) {
    if (msg->nlmsg_type != RTM_NEWNEIGH) return;
    const auto* ndm = static_cast<const ndmsg*>(NLMSG_DATA(msg));
    if (ndm->ndm_family != AF_INET) return;
    if ((ndm->ndm_state & (NUD_INCOMPLETE | NUD_FAILED)) != 0) return;
    std::optional<std::uint32_t> dst;
    std::optional<Mac> mac;
    // Attributes follow the aligned ndmsg; len counts only their bytes.
    int len = static_cast<int>(msg->nlmsg_len - NLMSG_LENGTH(sizeof(ndmsg)));
    for (const rtattr* rta = reinterpret_cast<const rtattr*>(reinterpret_cast<const char*>(ndm) + NLMSG_ALIGN(sizeof(ndmsg)));
         RTA_OK(rta, len); rta = RTA_NEXT(rta, len)) {
      if (rta->rta_type == NDA_DST && RTA_PAYLOAD(rta) == 4) {
        std::uint32_t a;
        std::memcpy(&a, RTA_DATA(rta), 4);
        dst = a;
      } else if (rta->rta_type == NDA_LLADDR && RTA_PAYLOAD(rta) == 6) {
        Mac m{};
        std::memcpy(m.data(), RTA_DATA(rta), 6);
        mac = m;
      }
    }
    // Loopback and NOARP entries carry an all-zero address: no hardware address.
    if (!dst || !mac || allZero(mac->data(), mac->size())) return;
    result.push_back(Neighbour{dotted(*dst), *mac, ndm->ndm_ifindex});
  });
  if (err != 0) return neighboursFromProc();
  return result;
}

// ETHTOOL_GPERMADDR writes the address after the header and the real length into header->size; the
// buffer gives it 32 bytes. Fewer than 6 bytes, or an all-zero address, means none.
std::optional<Mac> permanentAddress(const std::string& ifname) {
  // Names under IFNAMSIZ leave room for the terminator in the zeroed ifreq.
  if (ifname.empty() || ifname.size() >= IFNAMSIZ) return std::nullopt;
  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!sock.valid()) return std::nullopt;
  constexpr std::uint32_t kMaxAddress = 32;  // MAX_ADDR_LEN
  alignas(ethtool_perm_addr) std::uint8_t query[sizeof(ethtool_perm_addr) + kMaxAddress] = {};
  auto* header = reinterpret_cast<ethtool_perm_addr*>(query);
  header->cmd = ETHTOOL_GPERMADDR;
  header->size = kMaxAddress;
  ifreq req{};
  std::memcpy(req.ifr_name, ifname.data(), ifname.size());  // size checked above
  req.ifr_data = reinterpret_cast<char*>(query);
  if (::ioctl(sock.get(), SIOCETHTOOL, &req) != 0) return std::nullopt;
  const std::uint8_t* address = query + sizeof(ethtool_perm_addr);
  if (header->size < 6 || allZero(address, 6)) return std::nullopt;
  Mac mac{};
  std::memcpy(mac.data(), address, 6);
  return mac;
}

// 17 characters plus the NUL fill the 18-byte buffer, e.g. "00-1A-2B-3C-4D-5E".
std::string formatMac(const Mac& mac) {
  char buf[18];
  std::snprintf(buf, sizeof buf, "%02X-%02X-%02X-%02X-%02X-%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
  return buf;
}

// Collects IPv4 and IPv6 default routes; true as soon as any route's interface, or a next hop's,
// is up, running and not loopback.
bool networkAlive() {
  std::vector<RouteInfo> routes;
  for (unsigned char family : {static_cast<unsigned char>(AF_INET), static_cast<unsigned char>(AF_INET6)}) {
    if (auto found = defaultRoutes(family)) {
      routes.insert(routes.end(), found->begin(), found->end());
    } else if (family == AF_INET) {
      // IPv4 is asked first, so routes is still empty when this fallback replaces it.
      routes = defaultRoutesFromProc();
    }
  }
  for (const RouteInfo& r : routes) {
    std::vector<int> oifs;
    if (r.oif != 0) oifs.push_back(r.oif);
    for (const auto& nh : r.nexthops) oifs.push_back(nh.first);
    for (int oif : oifs) {
      auto flags = interfaceFlags(oif);
      if (flags && interfaceUp(*flags) && (*flags & IFF_LOOPBACK) == 0) return true;
    }
  }
  return false;
}

// The route's preferred source comes first; without one, or when the route lookup fails, the
// source the kernel picks for a connected UDP socket is used.
std::optional<std::uint32_t> localAddressToward(std::uint32_t dst) {
  if (auto route = routeToward(dst)) {
    if (route->prefsrc) return route->prefsrc;
  }
  return sourceByUdpConnect(dst);
}

std::optional<int> interfaceToward(std::uint32_t dst) {
  auto route = routeToward(dst);
  // A route without an output interface (oif 0) counts as no answer.
  if (!route || route->oif == 0) return std::nullopt;
  return route->oif;
}

}  // namespace platform::netinfo
