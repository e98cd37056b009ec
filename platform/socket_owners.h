// Which process owns which socket that carries IPv4, and the machine's
// process list.
//
// The process filter refreshes its caches from a SocketOwnerSource on a
// worker whenever a packet's owner is unknown. SystemSocketOwners reads the
// running kernel (sock_diag netlink for the sockets, /proc for owners and
// processes); unit tests of the filter use a fake.
//
// Addresses are IPv4 values in network byte order and ports 16-bit values in
// network byte order, as the kernel reports them. IPv4 travels over AF_INET
// sockets and over dual-stack AF_INET6 sockets (IPV6_V6ONLY off); the
// latter are reported like AF_INET ones: an IPv4-mapped address
// (::ffff:a.b.c.d) as its IPv4 address and the wildcard :: as 0. Sockets that
// can carry only IPv6 are left out. Process ids are those of thread-group
// leaders (what the rest of the system calls a process).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

struct TcpOwnerRow {
  std::uint32_t localAddress = 0;
  std::uint16_t localPort = 0;
  std::uint32_t remoteAddress = 0;
  std::uint16_t remotePort = 0;
  std::uint32_t pid = 0;  // 0 when no process holds the socket (TIME_WAIT, ...)
};

struct UdpOwnerRow {
  std::uint32_t localAddress = 0;
  std::uint16_t localPort = 0;
  std::uint32_t pid = 0;  // 0 when no process holds the socket
};

struct ProcessEntry {
  std::uint32_t pid = 0;
  // Base name of the executable with ASCII letters lower-cased (other UTF-8
  // bytes kept as they are); the kernel's " (deleted)" mark of a replaced
  // executable is dropped. A Windows program run by a Wine loader is named
  // by its image instead (see programName). For a process without a
  // readable executable (kernel threads, zombies) the lower-cased command
  // name instead.
  std::string name;
  std::uint32_t parentPid = 0;  // 0 when it cannot be read
};

// One socket that carries IPv4 as the kernel lists it, without its owner:
// the flow it belongs to and its state (the kernel's TCP state numbers,
// e.g. 1 ESTABLISHED, 10 LISTEN; a UDP socket is 1 when connected, else 7).
struct SocketFlowRow {
  bool tcp = false;  // false: UDP
  std::uint8_t state = 0;
  std::uint32_t localAddress = 0;
  std::uint16_t localPort = 0;
  std::uint32_t remoteAddress = 0;
  std::uint16_t remotePort = 0;
};

inline constexpr std::uint8_t kSocketStateEstablished = 1;
inline constexpr std::uint8_t kSocketStateListen = 10;

// Every TCP socket (any state) and every UDP socket of the caller's network
// namespace that carries IPv4, with the same IPv4/dual-stack rules as the
// owner tables, read with sock_diag only (no walk of the processes). False
// when a table cannot be read (rows are then not to be used). Any thread.
[[nodiscard]] bool socketFlows(std::vector<SocketFlowRow>& rows);

// The uid that owns the TCP socket whose local end is local_address:local_port
// and whose remote end is remote_address:remote_port (network byte order, as
// above): the file-system uid of the process that made it, as the kernel
// records it. Used to tell whose program is at the other end of a loopback
// connection. False when no such socket is listed or the table cannot be
// read. Any thread.
[[nodiscard]] bool tcpSocketUid(std::uint32_t local_address, std::uint16_t local_port,
                                std::uint32_t remote_address, std::uint16_t remote_port,
                                std::uint32_t& uid);

// One refresh's worth of tables, read as close together as possible.
struct OwnerSnapshot {
  std::vector<TcpOwnerRow> tcp;
  std::vector<UdpOwnerRow> udp;
  std::vector<ProcessEntry> processes;
};

class SocketOwnerSource {
 public:
  virtual ~SocketOwnerSource() = default;

  // Every TCP socket that carries IPv4 in the caller's network namespace in
  // any state, listeners included, with its owner. False when the table
  // cannot be read (the rows are then not to be used).
  [[nodiscard]] virtual bool tcpTable(std::vector<TcpOwnerRow>& rows) = 0;
  // Every UDP socket that carries IPv4, with its owner. False when it cannot
  // be read.
  [[nodiscard]] virtual bool udpTable(std::vector<UdpOwnerRow>& rows) = 0;
  // Every process of the machine (pid 0 never appears). False when the list
  // cannot be read at all; processes that end while being read are left out.
  [[nodiscard]] virtual bool processes(std::vector<ProcessEntry>& list) = 0;

  // The three tables in the order TCP, UDP, processes; false as soon as one
  // fails. Implementations may share work between them (one walk of the
  // process list for all three).
  [[nodiscard]] virtual bool snapshot(OwnerSnapshot& out) {
    return tcpTable(out.tcp) && udpTable(out.udp) && processes(out.processes);
  }
};

// The name a process is listed under, from the base name of its executable
// (ASCII letters already lower-cased) and its first argument. Under Wine or
// Proton the executable is the loader ("wine64-preloader", "wine-preloader",
// "wine64", "wine") and argv[0] the Windows image path: for those the name is
// the part of argv[0] after its last "\\" or "/", ASCII letters lower-cased,
// or the executable's name when that part is empty. Any other executable
// name is returned as it is.
[[nodiscard]] std::string programName(std::string_view executable_name, std::string_view argv0);

// The running kernel. Socket owners come from the sockets' inodes found in
// each process's descriptor table; a socket shared by several processes (a
// descriptor inherited over fork) is attributed to the first one in /proc
// order (lowest pid). Holds no state between calls: any thread may call any
// function, also concurrently.
class SystemSocketOwners final : public SocketOwnerSource {
 public:
  // proc_root is where the process file system is mounted; only tests pass
  // anything but "/proc".
  explicit SystemSocketOwners(std::string proc_root = "/proc");

  [[nodiscard]] bool tcpTable(std::vector<TcpOwnerRow>& rows) override;
  [[nodiscard]] bool udpTable(std::vector<UdpOwnerRow>& rows) override;
  [[nodiscard]] bool processes(std::vector<ProcessEntry>& list) override;
  // Both socket dumps first, then one walk of the processes that maps
  // socket inodes to pids and reads each process's name and parent.
  [[nodiscard]] bool snapshot(OwnerSnapshot& out) override;

 private:
  std::string proc_root_;
};

}  // namespace platform
