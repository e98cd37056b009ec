#include "platform/socket_owners.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "base/text.h"
#include "platform/linux/netlink.h"

namespace platform {

namespace {

constexpr char kDeletedSuffix[] = " (deleted)";
constexpr char kSocketPrefix[] = "socket:[";

struct DiagRow {
  std::uint32_t localAddress;
  std::uint16_t localPort;
  std::uint32_t remoteAddress;
  std::uint16_t remotePort;
  std::uint32_t inode;
  std::uint8_t state;
  std::uint32_t uid;
};

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// The IPv4 address an IPv6 socket address stands for: the embedded address
// of ::ffff:a.b.c.d, or 0 for the wildcard ::. False for an IPv6-only address.
bool ipv4Of(const std::uint32_t (&words)[4], std::uint32_t& out) {
  if (words[0] != 0 || words[1] != 0) return false;
  if (words[2] == htonl(0xFFFF)) {
    out = words[3];
    return true;
  }
  if (words[2] != 0 || words[3] != 0) return false;
  out = 0;
  return true;
}

// True when the attributes after an AF_INET6 socket's inet_diag_msg mark it
// IPV6_V6ONLY. A kernel that does not report the flag leaves it false.
bool ipv6OnlyFlag(const std::uint8_t* attrs, std::size_t size) {
  while (size >= sizeof(rtattr)) {
    rtattr attr;
    std::memcpy(&attr, attrs, sizeof(attr));
    if (attr.rta_len < sizeof(rtattr) || attr.rta_len > size) return false;
    if (attr.rta_type == INET_DIAG_SKV6ONLY && attr.rta_len > RTA_LENGTH(0)) {
      return attrs[RTA_LENGTH(0)] != 0;
    }
    const std::size_t step = RTA_ALIGN(attr.rta_len);
    if (step >= size) return false;
    attrs += step;
    size -= step;
  }
  return false;
}

// Appends one socket of a dump to rows when it carries IPv4: every AF_INET
// socket, and the AF_INET6 sockets that are not IPV6_V6ONLY and whose local
// and remote addresses are IPv4-mapped or the wildcard.
void addDiagRow(const inet_diag_msg& diag, const std::uint8_t* attrs, std::size_t attrs_size,
                std::vector<DiagRow>& rows) {
  if (diag.idiag_family == AF_INET) {
    rows.push_back({diag.id.idiag_src[0], diag.id.idiag_sport, diag.id.idiag_dst[0],
                    diag.id.idiag_dport, diag.idiag_inode, diag.idiag_state,
                    diag.idiag_uid});
    return;
  }
  if (diag.idiag_family != AF_INET6) return;
  std::uint32_t local = 0;
  std::uint32_t remote = 0;
  if (!ipv4Of(diag.id.idiag_src, local) || !ipv4Of(diag.id.idiag_dst, remote)) return;
  if (ipv6OnlyFlag(attrs, attrs_size)) return;
  rows.push_back({local, diag.id.idiag_sport, remote, diag.id.idiag_dport, diag.idiag_inode, diag.idiag_state,
                    diag.idiag_uid});
}

// Sends one dump request over an open sock_diag socket and appends the
// sockets of the answer that carry IPv4 to rows.
template <typename Request>
bool dumpSockets(int sock, std::uint16_t type, const Request& request, std::vector<DiagRow>& rows) {
  struct {
    nlmsghdr header;
    Request request;
  } message{};
  message.header.nlmsg_type = type;
  message.header.nlmsg_flags = NLM_F_DUMP;
  message.request = request;
  return netlink::transact(sock, &message, sizeof(message), [&](const nlmsghdr& answer) {
    if (answer.nlmsg_type != type || answer.nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return true;
    inet_diag_msg diag;
    std::memcpy(&diag, NLMSG_DATA(&answer), sizeof(diag));
    const netlink::Attributes attrs = netlink::attributesAfter(answer, sizeof(inet_diag_msg));
    addDiagRow(diag, attrs.data, attrs.size, rows);
    return true;
  }) == 0;
}

// Appends the sockets of one family and protocol in every state.
bool dumpFamily(int sock, std::uint8_t family, std::uint8_t protocol, std::vector<DiagRow>& rows) {
  inet_diag_req_v2 request{};
  request.sdiag_family = family;
  request.sdiag_protocol = protocol;
  request.idiag_states = ~0u;
  return dumpSockets(sock, SOCK_DIAG_BY_FAMILY, request, rows);
}

// Every socket of one protocol that carries IPv4: the AF_INET sockets and
// the dual-stack part of the AF_INET6 ones, over one netlink socket.
bool dumpIpv4Sockets(int sock, std::uint8_t protocol, std::vector<DiagRow>& rows) {
  rows.clear();
  if (protocol == IPPROTO_TCP) {
    // A TCP dump walks the whole connection hash table whatever it returns,
    // which costs far more than the rows; the original TCP request lists
    // both families in one walk. Kernels without it get two dumps.
    inet_diag_req legacy{};
    legacy.idiag_family = AF_INET;
    legacy.idiag_states = ~0u;
    if (dumpSockets(sock, TCPDIAG_GETSOCK, legacy, rows)) return true;
    rows.clear();
  }
  return dumpFamily(sock, AF_INET, protocol, rows) && dumpFamily(sock, AF_INET6, protocol, rows);
}

int openSockDiag() { return ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_SOCK_DIAG); }

// Socket inode -> owning pid (0 until an owner is found).
using InodeOwners = std::unordered_map<std::uint32_t, std::uint32_t>;

void addInodes(const std::vector<DiagRow>& rows, InodeOwners& owners) {
  for (const DiagRow& row : rows) {
    if (row.inode != 0) owners.emplace(row.inode, 0);
  }
}

std::uint32_t ownerOf(const InodeOwners& owners, std::uint32_t inode) {
  if (inode == 0) return 0;
  auto it = owners.find(inode);
  return it == owners.end() ? 0 : it->second;
}

// Parses a decimal pid directory name; 0 for anything else.
std::uint32_t parsePid(const char* name) {
  std::uint64_t value = 0;
  if (*name == '\0') return 0;
  for (const char* p = name; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return 0;
    value = value * 10 + static_cast<std::uint64_t>(*p - '0');
    if (value > 0xFFFFFFFFu) return 0;
  }
  return static_cast<std::uint32_t>(value);
}

// Reads up to size - 1 bytes of a small file below dir and terminates them;
// returns the count or -1.
ssize_t readSmallFile(int dir, const char* name, char* out, std::size_t size) {
  Fd file(::openat(dir, name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (file.get() < 0) return -1;
  std::size_t used = 0;
  while (used + 1 < size) {
    ssize_t n = ::read(file.get(), out + used, size - 1 - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -1;
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  out[used] = '\0';
  return static_cast<ssize_t>(used);
}

bool isWineLoader(std::string_view name) {
  return name == "wine64-preloader" || name == "wine-preloader" || name == "wine64" || name == "wine";
}

// argv[0] of a process; empty when it cannot be read (a kernel thread, a
// process that ended). Only the first argument is wanted, so a bounded read.
std::string firstArgument(int pid_dir) {
  char cmdline[4096];
  const ssize_t got = readSmallFile(pid_dir, "cmdline", cmdline, sizeof(cmdline));
  if (got <= 0) return {};
  return std::string(cmdline, ::strnlen(cmdline, static_cast<std::size_t>(got)));
}

// Name of the executable, or the command name when the executable link
// cannot be read; empty when neither can (the process is gone).
std::string processName(int pid_dir) {
  char link[4096];
  ssize_t n = ::readlinkat(pid_dir, "exe", link, sizeof(link));
  std::string name;
  if (n > 0 && static_cast<std::size_t>(n) < sizeof(link)) {
    std::string path(link, static_cast<std::size_t>(n));
    const std::size_t suffix = sizeof(kDeletedSuffix) - 1;
    if (path.size() > suffix && path.compare(path.size() - suffix, suffix, kDeletedSuffix) == 0) {
      path.resize(path.size() - suffix);
    }
    const std::size_t slash = path.rfind('/');
    name = slash == std::string::npos ? path : path.substr(slash + 1);
    base::asciiLowerInPlace(name);
    if (isWineLoader(name)) return programName(name, firstArgument(pid_dir));
  }
  if (name.empty()) {
    char comm[128];
    ssize_t got = readSmallFile(pid_dir, "comm", comm, sizeof(comm));
    if (got <= 0) return {};
    std::size_t length = static_cast<std::size_t>(got);
    if (comm[length - 1] == '\n') --length;
    name.assign(comm, length);
    base::asciiLowerInPlace(name);
  }
  return name;
}

// The parent pid from "pid (comm) state ppid ...". The command name may hold
// spaces and ')' itself, so the fields start after the last ')'.
std::uint32_t parentPid(int pid_dir) {
  char stat[1024];
  ssize_t got = readSmallFile(pid_dir, "stat", stat, sizeof(stat));
  if (got <= 0) return 0;
  const char* paren = std::strrchr(stat, ')');
  if (paren == nullptr) return 0;
  const char* p = paren + 1;
  // " S " then the parent pid.
  if (p[0] != ' ' || p[1] == '\0' || p[2] != ' ') return 0;
  p += 3;
  std::uint64_t value = 0;
  const char* start = p;
  while (*p >= '0' && *p <= '9') {
    value = value * 10 + static_cast<std::uint64_t>(*p - '0');
    if (value > 0xFFFFFFFFu) return 0;
    ++p;
  }
  return p == start ? 0 : static_cast<std::uint32_t>(value);
}

// Records pid as the owner of every socket in owners that the process holds
// and no lower pid claimed first.
void claimSockets(int pid_dir, std::uint32_t pid, InodeOwners& owners) {
  int fd_dir = ::openat(pid_dir, "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd_dir < 0) return;
  DIR* entries = ::fdopendir(fd_dir);
  if (entries == nullptr) {
    ::close(fd_dir);
    return;
  }
  constexpr std::size_t prefix = sizeof(kSocketPrefix) - 1;
  char link[64];
  while (dirent* entry = ::readdir(entries)) {
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    ssize_t n = ::readlinkat(fd_dir, entry->d_name, link, sizeof(link) - 1);
    if (n <= static_cast<ssize_t>(prefix) || std::memcmp(link, kSocketPrefix, prefix) != 0)
      continue;
    link[n] = '\0';
    std::uint64_t inode = 0;
    const char* p = link + prefix;
    while (*p >= '0' && *p <= '9') inode = inode * 10 + static_cast<std::uint64_t>(*p++ - '0');
    if (*p != ']' || inode == 0 || inode > 0xFFFFFFFFu) continue;
    auto it = owners.find(static_cast<std::uint32_t>(inode));
    if (it != owners.end() && it->second == 0) it->second = pid;
  }
  ::closedir(entries);
}

// One pass over the processes: claims sockets in owners (when given) and
// lists processes (when given). False when the process directory cannot be
// read; a process that ends during the pass is simply left out.
bool walkProcesses(const std::string& root, InodeOwners* owners, std::vector<ProcessEntry>* list) {
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return false;
  const int root_fd = ::dirfd(dir);
  while (dirent* entry = ::readdir(dir)) {
    const std::uint32_t pid = parsePid(entry->d_name);
    if (pid == 0) continue;
    Fd pid_dir(::openat(root_fd, entry->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW));
    if (pid_dir.get() < 0) continue;
    if (owners != nullptr && !owners->empty()) claimSockets(pid_dir.get(), pid, *owners);
    if (list != nullptr) {
      std::string name = processName(pid_dir.get());
      if (name.empty()) continue;
      list->push_back({pid, std::move(name), parentPid(pid_dir.get())});
    }
  }
  ::closedir(dir);
  return true;
}

void toTcpRows(const std::vector<DiagRow>& dump, const InodeOwners& owners,
               std::vector<TcpOwnerRow>& rows) {
  rows.clear();
  rows.reserve(dump.size());
  for (const DiagRow& d : dump) {
    rows.push_back(
        {d.localAddress, d.localPort, d.remoteAddress, d.remotePort, ownerOf(owners, d.inode)});
  }
}

void toUdpRows(const std::vector<DiagRow>& dump, const InodeOwners& owners,
               std::vector<UdpOwnerRow>& rows) {
  rows.clear();
  rows.reserve(dump.size());
  for (const DiagRow& d : dump)
    rows.push_back({d.localAddress, d.localPort, ownerOf(owners, d.inode)});
}

}  // namespace

std::string programName(std::string_view executable_name, std::string_view argv0) {
  std::string name(executable_name);
  if (!isWineLoader(name)) return name;
  const std::size_t separator = argv0.find_last_of("\\/");
  const std::string_view image = separator == std::string_view::npos ? argv0 : argv0.substr(separator + 1);
  if (image.empty()) return name;
  name.assign(image);
  base::asciiLowerInPlace(name);
  return name;
}

bool socketFlows(std::vector<SocketFlowRow>& rows) {
  rows.clear();
  std::vector<DiagRow> tcp;
  std::vector<DiagRow> udp;
  Fd sock(openSockDiag());
  if (sock.get() < 0 || !dumpIpv4Sockets(sock.get(), IPPROTO_TCP, tcp) ||
      !dumpIpv4Sockets(sock.get(), IPPROTO_UDP, udp)) {
    return false;
  }
  rows.reserve(tcp.size() + udp.size());
  for (const DiagRow& d : tcp) rows.push_back({true, d.state, d.localAddress, d.localPort, d.remoteAddress, d.remotePort});
  for (const DiagRow& d : udp) rows.push_back({false, d.state, d.localAddress, d.localPort, d.remoteAddress, d.remotePort});
  return true;
}

bool tcpSocketUid(std::uint32_t local_address, std::uint16_t local_port, std::uint32_t remote_address,
                  std::uint16_t remote_port, std::uint32_t& uid) {
  std::vector<DiagRow> tcp;
  Fd sock(openSockDiag());
  if (sock.get() < 0 || !dumpIpv4Sockets(sock.get(), IPPROTO_TCP, tcp)) return false;
  for (const DiagRow& d : tcp) {
    if (d.localAddress == local_address && d.localPort == local_port && d.remoteAddress == remote_address &&
        d.remotePort == remote_port) {
      uid = d.uid;
      return true;
    }
  }
  return false;
}

SystemSocketOwners::SystemSocketOwners(std::string proc_root) : proc_root_(std::move(proc_root)) {}

bool SystemSocketOwners::tcpTable(std::vector<TcpOwnerRow>& rows) {
  Fd sock(openSockDiag());
  std::vector<DiagRow> dump;
  if (sock.get() < 0 || !dumpIpv4Sockets(sock.get(), IPPROTO_TCP, dump)) return false;
  InodeOwners owners;
  addInodes(dump, owners);
  if (!walkProcesses(proc_root_, &owners, nullptr)) return false;
  toTcpRows(dump, owners, rows);
  return true;
}

bool SystemSocketOwners::udpTable(std::vector<UdpOwnerRow>& rows) {
  Fd sock(openSockDiag());
  std::vector<DiagRow> dump;
  if (sock.get() < 0 || !dumpIpv4Sockets(sock.get(), IPPROTO_UDP, dump)) return false;
  InodeOwners owners;
  addInodes(dump, owners);
  if (!walkProcesses(proc_root_, &owners, nullptr)) return false;
  toUdpRows(dump, owners, rows);
  return true;
}

bool SystemSocketOwners::processes(std::vector<ProcessEntry>& list) {
  list.clear();
  return walkProcesses(proc_root_, nullptr, &list);
}

bool SystemSocketOwners::snapshot(OwnerSnapshot& out) {
  std::vector<DiagRow> tcp;
  std::vector<DiagRow> udp;
  {
    Fd sock(openSockDiag());
    if (sock.get() < 0 || !dumpIpv4Sockets(sock.get(), IPPROTO_TCP, tcp) ||
        !dumpIpv4Sockets(sock.get(), IPPROTO_UDP, udp)) {
      return false;
    }
  }
  InodeOwners owners;
  owners.reserve(tcp.size() + udp.size());
  addInodes(tcp, owners);
  addInodes(udp, owners);
  out.processes.clear();
  if (!walkProcesses(proc_root_, &owners, &out.processes)) return false;
  toTcpRows(tcp, owners, out.tcp);
  toUdpRows(udp, owners, out.udp);
  return true;
}

}  // namespace platform
