/*
 * Tests the socket-owner source: SystemSocketOwners must attribute IPv4 TCP and UDP sockets, seen
 * through tcpTable, udpTable and snapshot, to the pid holding them, and list processes with
 * lower-cased names and parent pids. Forked children hold sockets or run renamed copies of
 * /bin/sleep. Pipes carry their ports back and keep them alive until the test closes its end, and
 * the Child guard kills and reaps them on every exit path. A fake proc tree passed to the
 * constructor checks how scans treat vanished, nameless or oddly named entries. A forking thread
 * checks scans under churn, and programName and tcpSocketUid are checked directly.
 */
#include "platform/socket_owners.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace platform {
namespace {

namespace fs = std::filesystem;

// Network byte order, the form the row fields hold, so rows compare against it without conversion.
const std::uint32_t kLoopback = htonl(INADDR_LOOPBACK);

// A forked child, killed and reaped when the test ends however it ends.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  // The pid > 0 guard keeps a failed fork or startSleepCopy result of -1 away from kill, where -1
  // would signal every process the test may reach.
  ~Child() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  pid_t pid() const { return pid_; }
  // Unsigned form of the pid, matching the pid fields of ProcessEntry and the owner rows.
  std::uint32_t id() const { return static_cast<std::uint32_t>(pid_); }

 private:
  pid_t pid_;
};

using test_support::TempDir;

// Binds to loopback with port 0, so the kernel picks a free port, then reads it back with
// getsockname. Returns -1 if socket, bind or getsockname fails, leaving *port untouched; the port
// stays in network order.
int boundSocket(int type, std::uint16_t* port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = kLoopback;
  socklen_t len = sizeof(addr);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return -1;
  }
  *port = addr.sin_port;
  return fd;
}

// Linear scan returning a copy of the first entry with that pid, or nullopt when none matches.
std::optional<ProcessEntry> findProcess(const std::vector<ProcessEntry>& list, std::uint32_t pid) {
  for (const ProcessEntry& p : list) {
    if (p.pid == pid) return p;
  }
  return std::nullopt;
}

// Ports (network order) of the sockets a child opened.
struct ChildPorts {
  // Sent raw through a pipe in a single write. The parent reads it with the same layout because
  // the child is a fork of the same binary.
  std::uint16_t listener = 0;
  std::uint16_t client = 0;
  std::uint16_t udp = 0;
};

// The child opens a TCP listener, a connected pair through it and a UDP
// socket, reports the ports, and waits until the test closes its pipe.
TEST(SocketOwnersTest, ChildSocketsAreFoundWithTheChildsPid) {
  // The report pipe carries the child's ports to the parent. The hold pipe keeps the child alive:
  // it blocks reading hold[0] until the parent closes hold[1] or the Child guard kills it.
  int report[2];
  int hold[2];
  ASSERT_EQ(::pipe2(report, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(hold, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child leaves only through _exit, so no atexit handlers or test-framework state run twice
  // in the fork.
  if (pid == 0) {
    ::close(report[0]);
    ::close(hold[1]);
    ChildPorts ports;
    int listener = boundSocket(SOCK_STREAM, &ports.listener);
    int udp = boundSocket(SOCK_DGRAM, &ports.udp);
    int client = boundSocket(SOCK_STREAM, &ports.client);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = kLoopback;
    to.sin_port = ports.listener;
    // The backlog lets connect finish before accept. accept then creates the third socket, whose
    // local port is the listener's; its descriptor is not kept but stays open until the child
    // exits.
    if (listener < 0 || udp < 0 || client < 0 || ::listen(listener, 4) != 0 ||
        ::connect(client, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0 ||
        ::accept(listener, nullptr, nullptr) < 0) {
      ::_exit(1);
    }
    (void)!::write(report[1], &ports, sizeof(ports));
    char byte;
    (void)!::read(hold[0], &byte, 1);
    ::_exit(0);
  }
  // Wrapped right after the fork so every ASSERT below that returns early still kills and reaps
  // the child.
  Child child(pid);
  ::close(report[1]);
  ::close(hold[0]);
  ChildPorts ports;
  // The parent closed its own write end first. If the child exits with 1 before writing, this read
  // sees end of file and fails instead of hanging.
  ASSERT_EQ(::read(report[0], &ports, sizeof(ports)), static_cast<ssize_t>(sizeof(ports)));
  ::close(report[0]);

  // Both the single tables and the combined snapshot are queried, and each expected row is checked
  // in both.
  SystemSocketOwners source;
  std::vector<TcpOwnerRow> tcp;
  std::vector<UdpOwnerRow> udp;
  ASSERT_TRUE(source.tcpTable(tcp));
  ASSERT_TRUE(source.udpTable(udp));
  OwnerSnapshot snap;
  ASSERT_TRUE(source.snapshot(snap));

  struct Expected {
    const char* what;
    std::uint16_t localPort;
    std::uint32_t remoteAddress;
    std::uint16_t remotePort;
  };
  const Expected expected[] = {
      {"listener", ports.listener, 0, 0},
      {"client", ports.client, kLoopback, ports.listener},
      {"accepted", ports.listener, kLoopback, ports.client},
  };
  for (const auto* rows : {&tcp, &snap.tcp}) {
    for (const Expected& e : expected) {
      SCOPED_TRACE(e.what);
      auto it = std::find_if(rows->begin(), rows->end(), [&](const TcpOwnerRow& r) {
        return r.localAddress == kLoopback && r.localPort == e.localPort &&
               r.remoteAddress == e.remoteAddress && r.remotePort == e.remotePort;
      });
      ASSERT_NE(it, rows->end());
      EXPECT_EQ(it->pid, child.id());
    }
  }
  for (const auto* rows : {&udp, &snap.udp}) {
    auto it = std::find_if(rows->begin(), rows->end(), [&](const UdpOwnerRow& r) {
      return r.localAddress == kLoopback && r.localPort == ports.udp;
    });
    ASSERT_NE(it, rows->end());
    EXPECT_EQ(it->pid, child.id());
  }
  auto entry = findProcess(snap.processes, child.id());
  ASSERT_TRUE(entry.has_value());
  // The child was forked by this process, so its parent pid must be ours.
  EXPECT_EQ(entry->parentPid, static_cast<std::uint32_t>(::getpid()));
  ::close(hold[1]);
}

// Runs a copy of /bin/sleep placed at `program` with the given argv[0] and
// returns once it has been executed (pid -1 on failure).
pid_t startSleepCopy(const fs::path& program, const std::string& argv0) {
  std::error_code error;
  fs::copy_file("/bin/sleep", program, error);
  fs::permissions(program, fs::perms::owner_all, error);
  // The read below waits until the child has either executed the copy or exited. Both close its
  // close-on-exec write end, and the parent closes its own after the fork.
  int exec_sync[2];
  if (error || ::pipe2(exec_sync, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    // argv[0] differs from the program path on purpose. Thirty seconds outlasts the test, and the
    // Child guard ends it.
    const char* argv[] = {argv0.c_str(), "30", nullptr};
    ::execv(program.c_str(), const_cast<char* const*>(argv));
    ::_exit(127);
  }
  ::close(exec_sync[1]);
  char byte;
  // End of file: the copy was executed (or the child is gone).
  if (pid > 0 && ::read(exec_sync[0], &byte, 1) != 0) pid = -1;
  ::close(exec_sync[0]);
  return pid;
}

// A copy of /bin/sleep under a mixed-case name is listed lower-cased with
// us as its parent.
TEST(SocketOwnersTest, ProcessListedByLowerCaseExecutableNameAndParent) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // Mixed case checks the lower-casing; the pid suffix keeps concurrent runs apart. With pid 4321
  // the copy is Vx-Sleep-4321 and the expected name is vx-sleep-4321.
  const std::string name = "Vx-Sleep-" + std::to_string(::getpid());
  Child child(startSleepCopy(dir.path() / name, name));
  ASSERT_GT(child.pid(), 0);

  SystemSocketOwners source;
  std::vector<ProcessEntry> list;
  ASSERT_TRUE(source.processes(list));
  auto entry = findProcess(list, child.id());
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->name, "vx-sleep-" + std::to_string(::getpid()));
  EXPECT_EQ(entry->parentPid, static_cast<std::uint32_t>(::getpid()));
  // Our own entry must be listed too, with our real parent.
  auto self = findProcess(list, static_cast<std::uint32_t>(::getpid()));
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->parentPid, static_cast<std::uint32_t>(::getppid()));
}

// For a Wine loader executable the name is the last component of argv[0], split on both '\\' and
// '/', lower-cased. For example "C:\\mixed/Sep\\Last.EXE" gives "last.exe". An empty argv[0], one
// ending in a separator, or a non-loader executable keeps the executable name.
TEST(SocketOwnersTest, ProgramNameOfWineLoadersIsTheWindowsImage) {
  struct Case {
    const char* executable;
    const char* argv0;
    const char* expected;
  };
  const Case cases[] = {
      {"wine64-preloader", "C:\\Games\\Game.EXE", "game.exe"},
      {"wine-preloader", "Z:\\home\\me\\Setup.exe", "setup.exe"},
      {"wine64", "/home/me/.wine/drive_c/Tool.Exe", "tool.exe"},
      {"wine", "C:\\mixed/Sep\\Last.EXE", "last.exe"},
      {"wine64-preloader", "Launcher.exe", "launcher.exe"},
      {"wine64-preloader", "", "wine64-preloader"},              // unreadable argv[0]
      {"wine64-preloader", "C:\\Games\\", "wine64-preloader"},   // no image name in it
      {"wineserver", "C:\\Games\\Game.exe", "wineserver"},        // not a loader
      {"sleep", "C:\\Games\\Game.exe", "sleep"},
      {"game.exe", "/opt/x/GAME.EXE", "game.exe"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(programName(c.executable, c.argv0), c.expected) << c.executable << " " << c.argv0;
  }
}

// A Windows program under Wine: the executable is the loader, argv[0] the
// image path. Another program with such an argv[0] keeps its own name.
TEST(SocketOwnersTest, WineProgramListedByItsWindowsImageName) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  // The loader name is on the copy's path, and the Windows image path is only argv[0].
  Child wine(startSleepCopy(dir.path() / "wine64-preloader", "C:\\Games\\Game.EXE"));
  // Same kind of argv[0] but not a loader executable, so it is listed under its own lower-cased
  // file name.
  Child other(startSleepCopy(dir.path() / "Vx-Tool", "C:\\Games\\Other.exe"));
  ASSERT_GT(wine.pid(), 0);
  ASSERT_GT(other.pid(), 0);

  SystemSocketOwners source;
  std::vector<ProcessEntry> list;
  ASSERT_TRUE(source.processes(list));
  auto game = findProcess(list, wine.id());
  auto tool = findProcess(list, other.id());
  ASSERT_TRUE(game && tool);
  EXPECT_EQ(game->name, "game.exe");
  EXPECT_EQ(game->parentPid, static_cast<std::uint32_t>(::getpid()));
  EXPECT_EQ(tool->name, "vx-tool");
}

// Sockets of the AF_INET6 family in this process: those that can carry IPv4
// are listed with their IPv4 addresses (wildcard as 0), IPv6-only ones not.
TEST(SocketOwnersTest, DualStackSocketsAreListedAsIpv4) {
  // Skips only when creating an AF_INET6 socket fails outright.
  if (const int probe = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0); probe >= 0) {
    ::close(probe);
  } else {
    GTEST_SKIP() << "this kernel has no IPv6 sockets";
  }
  std::uint16_t listener_port = 0;
  int listener = boundSocket(SOCK_STREAM, &listener_port);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  // Every descriptor opened below is pushed here. Close closes them all when the test leaves,
  // including after an early ASSERT.
  std::vector<int> fds{listener};
  struct Close {
    std::vector<int>& fds;
    ~Close() {
      for (int fd : fds) ::close(fd);
    }
  } closer{fds};

  // port starts at 0 and is filled from getsockname, then used to find the row.
  struct Case {
    const char* what;
    int type;
    const char* bind_to;     // local address
    const char* connect_to;  // peer (port: our IPv4 listener), or null
    int v6only;
    bool listed;
    std::uint32_t local;  // expected IPv4 local address
    std::uint16_t port = 0;
  };
  Case cases[] = {
      {"tcp to a mapped address", SOCK_STREAM, "::", "::ffff:127.0.0.1", 0, true, kLoopback},
      {"tcp listener on [::]", SOCK_STREAM, "::", nullptr, 0, true, 0},
      {"tcp listener on [::], v6 only", SOCK_STREAM, "::", nullptr, 1, false, 0},
      {"udp on [::]", SOCK_DGRAM, "::", nullptr, 0, true, 0},
      {"udp on [::], v6 only", SOCK_DGRAM, "::", nullptr, 1, false, 0},
      {"udp on a mapped address", SOCK_DGRAM, "::ffff:127.0.0.1", nullptr, 0, true, kLoopback},
      {"udp on [::1]", SOCK_DGRAM, "::1", nullptr, 0, false, 0},
  };
  for (Case& c : cases) {
    const int fd = ::socket(AF_INET6, c.type | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << c.what;
    fds.push_back(fd);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    ASSERT_EQ(::inet_pton(AF_INET6, c.bind_to, &addr.sin6_addr), 1);
    socklen_t len = sizeof(addr);
    // IPV6_V6ONLY is set before bind because it cannot be changed once the socket is bound.
    ASSERT_EQ(::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &c.v6only, sizeof(c.v6only)), 0) << c.what;
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0) << c.what;
    if (c.connect_to != nullptr) {
      sockaddr_in6 peer{};
      peer.sin6_family = AF_INET6;
      peer.sin6_port = listener_port;
      ASSERT_EQ(::inet_pton(AF_INET6, c.connect_to, &peer.sin6_addr), 1);
      ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&peer), sizeof(peer)), 0) << c.what;
    } else if (c.type == SOCK_STREAM) {
      ASSERT_EQ(::listen(fd, 4), 0) << c.what;
    }
    // Port 0 was bound, so the kernel-chosen port is read back here.
    ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0) << c.what;
    c.port = addr.sin6_port;
  }

  SystemSocketOwners source;
  OwnerSnapshot snap;
  ASSERT_TRUE(source.snapshot(snap));
  std::vector<TcpOwnerRow> tcp;
  std::vector<UdpOwnerRow> udp;
  ASSERT_TRUE(source.tcpTable(tcp));
  ASSERT_TRUE(source.udpTable(udp));
  const auto self = static_cast<std::uint32_t>(::getpid());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.type == SOCK_STREAM) {
      for (const auto* rows : {&tcp, &snap.tcp}) {
        // Rows are matched by local port alone. The expected addresses are then checked
        // separately, so a listed row with a wrong address fails instead of hiding.
        auto it = std::find_if(rows->begin(), rows->end(), [&](const TcpOwnerRow& r) { return r.localPort == c.port; });
        ASSERT_EQ(it != rows->end(), c.listed);
        if (!c.listed) continue;
        EXPECT_EQ(it->localAddress, c.local);
        EXPECT_EQ(it->remoteAddress, c.connect_to != nullptr ? kLoopback : 0u);
        EXPECT_EQ(it->remotePort, c.connect_to != nullptr ? listener_port : 0);
        EXPECT_EQ(it->pid, self);
      }
    } else {
      for (const auto* rows : {&udp, &snap.udp}) {
        auto it = std::find_if(rows->begin(), rows->end(), [&](const UdpOwnerRow& r) { return r.localPort == c.port; });
        ASSERT_EQ(it != rows->end(), c.listed);
        if (!c.listed) continue;
        EXPECT_EQ(it->localAddress, c.local);
        EXPECT_EQ(it->pid, self);
      }
    }
  }
}

// A zombie has no readable executable: it is listed by its command name,
// whose ')' and spaces must not derail reading the parent.
TEST(SocketOwnersTest, ZombieListedByCommandNameWithTrickyParentheses) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::prctl(PR_SET_NAME, "Z) (Q) 7 8", 0, 0, 0);
    ::_exit(0);
  }
  Child child(pid);
  siginfo_t info{};
  // WNOWAIT reports the exit but leaves the child a zombie for the scan. The Child guard reaps it
  // later, and kill on a zombie does nothing.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);

  SystemSocketOwners source;
  std::vector<ProcessEntry> list;
  ASSERT_TRUE(source.processes(list));
  auto entry = findProcess(list, child.id());
  ASSERT_TRUE(entry.has_value());
  // The name from comm is lower-cased as it is for live processes.
  EXPECT_EQ(entry->name, "z) (q) 7 8");
  EXPECT_EQ(entry->parentPid, static_cast<std::uint32_t>(::getpid()));
}

// Writes without checking; a failed write shows up as a wrong name or parent below.
void writeFile(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// Directories of processes that ended mid-scan (entries gone), odd names and
// a replaced executable, laid out as the kernel would show them; the real
// socket of the test is claimed through the fixture's descriptor link.
TEST(SocketOwnersTest, ScanSkipsVanishedProcessesInAProcTree) {
  TempDir root;
  ASSERT_FALSE(root.path().empty());
  std::uint16_t port = 0;
  int sock = boundSocket(SOCK_DGRAM, &port);
  ASSERT_GE(sock, 0);
  // The real socket's inode goes into the link "socket:[inode]" under the fake pid 100. The real
  // UDP row for this port is then expected to be owned by 100.
  struct stat st {};
  ASSERT_EQ(::fstat(sock, &st), 0);

  const fs::path alive = root.path() / "100";
  fs::create_directories(alive / "fd");
  writeFile(alive / "comm", "Alpha\n");
  // Command name Alpha, parent pid 1.
  writeFile(alive / "stat", "100 (Alpha) S 1 100 100 0 -1");
  fs::create_symlink("socket:[" + std::to_string(st.st_ino) + "]", alive / "fd" / "3");
  fs::create_symlink("/dev/null", alive / "fd" / "4");
  // Directory 200 is empty, as after a process ends mid-scan; it must be skipped, not fail the
  // scan.
  fs::create_directories(root.path() / "200");  // ended: nothing left to read
  const fs::path replaced = root.path() / "300";
  fs::create_directories(replaced);
  // The executable link has spaces in its directory and the " (deleted)" suffix. The expected name
  // is still game.exe, taken from the file name before the suffix, lower-cased.
  fs::create_symlink("/opt/Some Dir/GAME.EXE (deleted)", replaced / "exe");
  // The command field itself contains ')', and the parent pid after the last ')' must read as 7.
  writeFile(replaced / "stat", "300 (x) y) R 7 1 1");
  const fs::path no_stat = root.path() / "400";
  fs::create_directories(no_stat);
  // Directory 400 has a name but no stat, so its parent pid is expected as 0.
  writeFile(no_stat / "comm", "beta\n");
  // A non-numeric directory and the self link must not be listed; the count of 3 below confirms
  // that together with the skipped 200.
  fs::create_directories(root.path() / "abc");
  fs::create_symlink("100", root.path() / "self");

  SystemSocketOwners source(root.path().string());
  OwnerSnapshot snap;
  ASSERT_TRUE(source.snapshot(snap));
  ASSERT_EQ(snap.processes.size(), 3u);
  auto a = findProcess(snap.processes, 100);
  auto game = findProcess(snap.processes, 300);
  auto beta = findProcess(snap.processes, 400);
  ASSERT_TRUE(a && game && beta);
  EXPECT_EQ(a->name, "alpha");
  EXPECT_EQ(a->parentPid, 1u);
  EXPECT_EQ(game->name, "game.exe");
  EXPECT_EQ(game->parentPid, 7u);
  EXPECT_EQ(beta->parentPid, 0u);

  auto row = std::find_if(snap.udp.begin(), snap.udp.end(), [&](const UdpOwnerRow& r) {
    return r.localAddress == kLoopback && r.localPort == port;
  });
  ASSERT_NE(row, snap.udp.end());
  EXPECT_EQ(row->pid, 100u);
  ::close(sock);

  // A root that does not exist makes snapshot fail.
  EXPECT_FALSE(SystemSocketOwners((root.path() / "missing").string()).snapshot(snap));
}

// Processes keep starting and ending while the real process list is read:
// every scan still succeeds and finds us.
TEST(SocketOwnersTest, ScanSurvivesProcessesEndingDuringIt) {
  std::atomic<bool> stop{false};
  // Forks up to 2000 children that exit at once, stopping early after ten seconds or when stop is
  // set. The children call only _exit, since this process has other threads.
  std::thread churn([&] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int i = 0; i < 2000 && !stop && std::chrono::steady_clock::now() < deadline; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) ::_exit(0);
      if (pid > 0) ::waitpid(pid, nullptr, 0);
    }
  });
  // Sets stop and joins the thread when the test leaves, including after an early ASSERT, so the
  // thread never outlives the variables it uses.
  struct Join {
    std::atomic<bool>& stop;
    std::thread& thread;
    ~Join() {
      stop = true;
      thread.join();
    }
  } join{stop, churn};
  SystemSocketOwners source;
  const auto self = static_cast<std::uint32_t>(::getpid());
  // Forty scans all run while processes appear and vanish; each must succeed and still list this
  // process.
  for (int i = 0; i < 40; ++i) {
    OwnerSnapshot snap;
    ASSERT_TRUE(source.snapshot(snap)) << "scan " << i;
    ASSERT_TRUE(findProcess(snap.processes, self).has_value());
  }
}

}  // namespace
}  // namespace platform

namespace platform {
namespace {

// Connects a new TCP socket to 127.0.0.1:port (network order); its local
// port (network order) in *local_port.
int connectedSocket(std::uint16_t port, std::uint16_t* local_port) {
  // Returns -1 if the socket, connect or getsockname fails; *local_port is written only on
  // success.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = kLoopback;
  addr.sin_port = port;
  socklen_t len = sizeof(addr);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    return -1;
  }
  *local_port = addr.sin_port;
  return fd;
}

TEST(SocketOwnersTest, TcpSocketUidNamesWhoMadeEachEnd) {
  std::uint16_t listen_port = 0;
  const int listener = boundSocket(SOCK_STREAM, &listen_port);
  ASSERT_GE(listener, 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  std::uint16_t own_port = 0;
  const int own = connectedSocket(listen_port, &own_port);
  ASSERT_GE(own, 0);
  // Preset to a value unlikely to be the answer, so the check below shows the call wrote it.
  std::uint32_t uid = 12345;
  // Arguments are the socket's local address and port, then its remote address and port.
  ASSERT_TRUE(tcpSocketUid(kLoopback, own_port, kLoopback, listen_port, uid));
  EXPECT_EQ(uid, ::geteuid());
  // The direction matters: no socket has the listener's port as its local
  // end and this port as its remote end until the connection is accepted.
  EXPECT_FALSE(tcpSocketUid(kLoopback, own_port, kLoopback, own_port, uid));

  // Only root can switch user. The child connects as uid 65534, and the lookup by its local port
  // must report that uid, not ours.
  if (::geteuid() == 0) {
    int ports[2];
    ASSERT_EQ(::pipe(ports), 0);
    int hold[2];
    ASSERT_EQ(::pipe(hold), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ports[0]);
      ::close(hold[1]);
      // The group is set first, because after setuid the process may no longer change it.
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
      std::uint16_t port = 0;
      if (connectedSocket(listen_port, &port) < 0) ::_exit(3);
      if (::write(ports[1], &port, sizeof(port)) != sizeof(port)) ::_exit(4);
      char byte;
      (void)::read(hold[0], &byte, 1);
      ::_exit(0);
    }
    Child child(pid);
    ::close(ports[1]);
    ::close(hold[0]);
    std::uint16_t child_port = 0;
    // The child's local port arrives in network order, ready to pass to tcpSocketUid; the hold
    // pipe keeps its connection open meanwhile.
    ASSERT_EQ(::read(ports[0], &child_port, sizeof(child_port)), static_cast<ssize_t>(sizeof(child_port)));
    ASSERT_TRUE(tcpSocketUid(kLoopback, child_port, kLoopback, listen_port, uid));
    EXPECT_EQ(uid, 65534u);
    ::close(ports[0]);
    ::close(hold[1]);
  }
  ::close(own);
  ::close(listener);
}

}  // namespace
}  // namespace platform
