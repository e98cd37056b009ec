// veloxa-echo: a small UDP/TCP echo server and client for end-to-end tests
// and the demo. The server tells every client which address it saw, so a
// caller learns from one line which path a flow took through the network.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/uio.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kUsage[] =
    "usage: veloxa-echo serve [--bind ADDR] [--udp PORT] [--tcp PORT] [--log]\n"
    "       veloxa-echo send udp|tcp HOST PORT [--bytes N] [--timeout-ms T] [--attempt-ms A]\n"
    "       veloxa-echo hold HOST PORT [--bytes N] [--timeout-ms T]\n"
    "       veloxa-echo rate HOST PORT [--bytes N] [--seconds S] [--timeout-ms T]\n"
    "\n"
    "serve: listens on ADDR (default all IPv4 addresses; \"::\" takes IPv6 and\n"
    "  IPv4) and prints 'ready'.\n"
    "  UDP: every datagram is answered with \"peer <ip>:<port>\\n\" followed by\n"
    "  the datagram's payload; when the two do not fit in one datagram, the\n"
    "  peer line and the payload are sent as two datagrams, in that order.\n"
    "  TCP: each connection first receives \"peer <ip>:<port>\\n\", then an echo\n"
    "  of every byte until the client shuts down its write side.\n"
    "  IPv4 clients of an IPv6 listener are shown by their IPv4 address.\n"
    "  --log: prints 'closed peer=<ip>:<port> bytes=<B> end=<E>' when a TCP\n"
    "  connection ends, E being clean (the client shut down), reset, idle or\n"
    "  error.\n"
    "  Stops on SIGINT or SIGTERM.\n"
    "\n"
    "send: HOST is a numeric IPv4 or IPv6 address (a scope such as %eth0\n"
    "  allowed), or a name: then every address the resolver gives is tried in\n"
    "  its order, each for at most A ms (default T), and each failed try is\n"
    "  printed as 'attempt <ip> failed after_ms=<ms> <reason>'.\n"
    "  udp: sends one datagram of N bytes (default 64, at most 65507) and waits\n"
    "  for the answer, retrying three times; T (default 3000) bounds the whole\n"
    "  exchange. The echo must be byte-identical (in one datagram with the peer\n"
    "  line, or alone next to a datagram with only the peer line, in any order).\n"
    "  tcp: sends N bytes (default 1048576) of a pattern, shuts down its write\n"
    "  side and checks the echo is byte-identical; the connection and every\n"
    "  wait for progress are bounded by T (default 10000).\n"
    "  Prints 'peer=<ip> bytes=<N> ok' and exits 0 (for a name followed by\n"
    "  ' to=<ip> after_ms=<ms>'), or 'error <reason>' and exits 1. Bad\n"
    "  arguments exit 2.\n"
    "\n"
    "hold: one TCP connection held open and used in rounds. Connects, reads the\n"
    "  peer line and prints 'connected peer=<ip>'. Every line read from standard\n"
    "  input starts a round: N bytes (default 100, at most 65536) are sent and\n"
    "  their echo awaited; prints 'round <k> ok' or 'round <k> error <reason>'\n"
    "  (then exits 1). At the end of standard input it shuts down its write\n"
    "  side, waits for the server to close and prints 'done'. Every wait is\n"
    "  bounded by T (default 5000).\n"
    "\n"
    "rate: short TCP connections against a serve instance, one at a time for S\n"
    "  seconds (default 5, at most 3600): connect, send N bytes (default 100, at\n"
    "  most 65536), read the peer line and the echo, close. T (default 3000)\n"
    "  bounds each connection. Prints 'connections=<C> failed=<F> seconds=<S>\n"
    "  rate=<C/S>' and exits 0 when at least one connection completed, else 1.\n";

// The largest UDP payload over IPv4 (65535 less the IP and UDP headers).
constexpr size_t kMaxUdpBytes = 65507;
// Upper bound on --bytes for hold and rate; both also reject 0.
constexpr size_t kMaxRateBytes = 65536;
// Upper bound on --bytes for send tcp: 1 GiB.
constexpr size_t kMaxTcpBytes = size_t{1} << 30;
constexpr int kUdpAttempts = 4;  // the first try and three retries
// Timeout of each poll in serveConnection. A client that stays silent this long ends with
// end=idle.
constexpr int kConnectionIdleMs = 60000;

// Written only by onSignal and read by the loops in serve and rate; volatile sig_atomic_t is the
// type a signal handler may write.
volatile std::sig_atomic_t gStop = 0;

void onSignal(int) { gStop = 1; }

using Clock = std::chrono::steady_clock;

// Rounds down to whole milliseconds and clamps at 0. For example, a deadline 1500.7 ms ahead gives
// 1500, and one 0.4 ms ahead or already past gives 0, which callers treat as expired.
int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Closes the descriptor when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes any descriptor already held before taking the new one, so a second reset does not leak
  // the first.
  void reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Must be called right after the failing call, before anything else can change errno.
std::string errnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// errno is cleared first because strtoull sets it only on overflow. The leading '-' check is
// needed because strtoull accepts negative text and wraps it. With max 65535: "80" gives true,
// "70000", "12ab", "-1" and "" give false.
bool parseNumber(const char* text, uint64_t max, uint64_t& out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || *end != '\0' || text[0] == '-' || value > max) return false;
  out = value;
  return true;
}

// Zeroes out first, so fields not set below, such as the IPv6 flow info and scope, are 0. It tries
// IPv4, then IPv6, then a scoped IPv6 form. An empty or non-numeric host returns false, which
// resolveTargets reads as a name.
bool parseAddress(const std::string& host, uint16_t port, sockaddr_storage& out, socklen_t& len) {
  std::memset(&out, 0, sizeof(out));
  auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
  if (inet_pton(AF_INET, host.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    len = sizeof(sockaddr_in);
    return true;
  }
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
  if (inet_pton(AF_INET6, host.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    len = sizeof(sockaddr_in6);
    return true;
  }
  // A link-local address with its scope ("fe80::1%eth0").
  if (host.find('%') == std::string::npos) return false;
  addrinfo hints{};
  hints.ai_family = AF_INET6;
  // AI_NUMERICHOST keeps getaddrinfo from doing any name lookup here; only the numeric address and
  // its scope are parsed.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || found == nullptr) return false;
  std::memcpy(&out, found->ai_addr, found->ai_addrlen);
  len = static_cast<socklen_t>(found->ai_addrlen);
  freeaddrinfo(found);
  // No service was passed, so the copied address has port 0 and the port is written afterwards.
  reinterpret_cast<sockaddr_in6*>(&out)->sin6_port = htons(port);
  return true;
}

std::string peerText(const sockaddr_storage& addr) {
  char ip[INET6_ADDRSTRLEN] = "?";
  uint16_t port = 0;
  if (addr.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&addr);
    inet_ntop(AF_INET, &v4->sin_addr, ip, sizeof(ip));
    port = ntohs(v4->sin_port);
  } else if (addr.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&addr);
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      // The last four of the sixteen bytes of a v4-mapped address hold the IPv4 address.
      inet_ntop(AF_INET, v6->sin6_addr.s6_addr + 12, ip, sizeof(ip));
    } else {
      inet_ntop(AF_INET6, &v6->sin6_addr, ip, sizeof(ip));
    }
    port = ntohs(v6->sin6_port);
  }
  return std::string(ip) + ":" + std::to_string(port);
}

// The byte at offset i of a TCP transfer; not periodic in any power of two
// so a lost, repeated or reordered block is caught by the comparison.
uint8_t patternByte(uint64_t i) { return static_cast<uint8_t>((i % 251) ^ (i / 251)); }

// Keeps the other status flags and only adds O_NONBLOCK; false if either fcntl fails.
bool setNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  return flags >= 0 && fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// ---- serve ----

int openListener(int type, const sockaddr_storage& bindAddr, socklen_t len, std::string& error) {
  // SOCK_CLOEXEC keeps the descriptor from leaking into any program this process might exec.
  int fd = ::socket(bindAddr.ss_family, type | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errnoText("socket");
    return -1;
  }
  int one = 1;
  // SO_REUSEADDR lets a restarted server bind the port while connections of an earlier run are
  // still in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (bindAddr.ss_family == AF_INET6) {
    // "::" takes IPv4 clients too, whatever the system's default.
    int off = 0;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  }
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&bindAddr), len) != 0) {
    error = errnoText("bind");
    ::close(fd);
    return -1;
  }
  if (type == SOCK_DGRAM) {
    // Tells answerDatagram which local address each datagram was sent to.
    if (bindAddr.ss_family == AF_INET) {
      setsockopt(fd, IPPROTO_IP, IP_PKTINFO, &one, sizeof(one));
    } else {
      setsockopt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, &one, sizeof(one));
    }
  }
  // Backlog of 64 pending connections; more wait or are refused by the kernel while the poll loop
  // accepts.
  if (type == SOCK_STREAM && ::listen(fd, 64) != 0) {
    error = errnoText("listen");
    ::close(fd);
    return -1;
  }
  return fd;
}

// Loops over partial sends until every byte is written; EINTR retries. MSG_NOSIGNAL turns a write
// to a closed peer into EPIPE instead of SIGPIPE. The caller reads errno after a false return.
bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Set by serve's --log before any connection thread starts; read by each thread's Report.
bool gLogConnections = false;
// Serializes the ready line and the closed lines printed by concurrent connection threads.
std::mutex gOutputLock;

// Runs on its own thread: one TCP client. Ends when the client shuts down
// its write side, on an error, or after a long idle period so a vanished
// client does not hold the thread forever.
void serveConnection(int rawFd, sockaddr_storage peer) {
  // echoed counts only bytes already written back to the client.
  uint64_t echoed = 0;
  // Starts as "error", so any return that is not otherwise labelled reports end=error.
  const char* end = "error";
  // Report holds references and prints in its destructor, so every return path logs one closed
  // line. It is built before fd, so the descriptor is closed before the line is printed.
  struct Report {
    const sockaddr_storage& peer;
    const uint64_t& echoed;
    const char*& end;
    ~Report() {
      if (!gLogConnections) return;
      std::lock_guard<std::mutex> lock(gOutputLock);
      std::printf("closed peer=%s bytes=%llu end=%s\n", peerText(peer).c_str(),
                  static_cast<unsigned long long>(echoed), end);
      std::fflush(stdout);
    }
  } report{peer, echoed, end};
  Fd fd(rawFd);
  // The peer line and the first echo are two small writes in a row: with
  // Nagle the echo would wait for the line's acknowledgement, and a short
  // request/answer client would time delayed ACKs instead of the path.
  int one = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  std::string line = "peer " + peerText(peer) + "\n";
  // If the peer line cannot be written, the connection ends with end=error.
  if (!writeAll(fd.get(), line.data(), line.size())) return;
  std::vector<char> buffer(64 * 1024);
  for (;;) {
    pollfd p{fd.get(), POLLIN, 0};
    // EINTR retries the wait; a timeout is labelled idle, and any other poll failure keeps the
    // error label.
    int ready = ::poll(&p, 1, kConnectionIdleMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) end = "idle";
    if (ready <= 0) return;
    ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // A client that reset the connection is labelled reset; other recv failures stay error.
    if (n < 0 && errno == ECONNRESET) end = "reset";
    if (n < 0) return;
    // recv returns 0 when the client has shut down its write side; every byte received before that
    // has already been echoed.
    if (n == 0) break;
    if (!writeAll(fd.get(), buffer.data(), static_cast<size_t>(n))) {
      if (errno == ECONNRESET || errno == EPIPE) end = "reset";
      return;
    }
    echoed += static_cast<uint64_t>(n);
  }
  ::shutdown(fd.get(), SHUT_WR);
  end = "clean";
}

// Answers from the address the datagram was sent to: a server listening
// on every address would otherwise answer from the interface's primary
// address, and a connected client drops an answer from anyone else.
void answerDatagram(int fd) {
  // 65536 bytes is larger than any UDP payload, so a datagram is never cut short.
  char buffer[65536];
  sockaddr_storage peer{};
  // Room for the pktinfo message enabled in openListener; alignas satisfies the cmsghdr alignment
  // the CMSG macros expect.
  alignas(cmsghdr) char control[256];
  iovec in{buffer, sizeof(buffer)};
  msghdr msg{};
  msg.msg_name = &peer;
  msg.msg_namelen = sizeof(peer);
  msg.msg_iov = &in;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  // Called only after poll reported POLLIN; MSG_DONTWAIT makes a spurious wakeup return instead of
  // blocking the serve loop.
  ssize_t n = ::recvmsg(fd, &msg, MSG_DONTWAIT);
  if (n < 0) return;

  alignas(cmsghdr) char replyControl[256];
  size_t replyControlLength = 0;
  // Turns the received pktinfo into a control message for the reply, so the reply's source is the
  // address the client sent to.
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof(info));
      in_pktinfo source{};
      // ipi_spec_dst chooses the reply's source address; ipi_ifindex stays 0, so routing picks the
      // interface.
      source.ipi_spec_dst = info.ipi_addr;
      auto* out = reinterpret_cast<cmsghdr*>(replyControl);
      out->cmsg_level = IPPROTO_IP;
      out->cmsg_type = IP_PKTINFO;
      out->cmsg_len = CMSG_LEN(sizeof(source));
      std::memcpy(CMSG_DATA(out), &source, sizeof(source));
      replyControlLength = CMSG_SPACE(sizeof(source));
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info{};
      std::memcpy(&info, CMSG_DATA(c), sizeof(info));
      // Keeps ipi6_addr, the datagram's destination, as the reply's source and clears the
      // interface so routing chooses it.
      info.ipi6_ifindex = 0;
      auto* out = reinterpret_cast<cmsghdr*>(replyControl);
      out->cmsg_level = IPPROTO_IPV6;
      out->cmsg_type = IPV6_PKTINFO;
      out->cmsg_len = CMSG_LEN(sizeof(info));
      std::memcpy(CMSG_DATA(out), &info, sizeof(info));
      replyControlLength = CMSG_SPACE(sizeof(info));
    }
  }

  const std::string line = "peer " + peerText(peer) + "\n";
  auto answer = [&](const char* data, size_t size) {
    iovec out{const_cast<char*>(data), size};
    msghdr reply{};
    reply.msg_name = &peer;
    // The reply goes to the sender with the address length recvmsg filled in, which matches its
    // family.
    reply.msg_namelen = msg.msg_namelen;
    reply.msg_iov = &out;
    reply.msg_iovlen = 1;
    // With no pktinfo received the control buffer is left out and the kernel picks the source
    // address itself.
    if (replyControlLength > 0) {
      reply.msg_control = replyControl;
      reply.msg_controllen = replyControlLength;
    }
    ::sendmsg(fd, &reply, 0);
  };
  if (line.size() + static_cast<size_t>(n) > kMaxUdpBytes) {
    answer(line.data(), line.size());
    answer(buffer, static_cast<size_t>(n));
    return;
  }
  std::string reply = line;
  reply.append(buffer, static_cast<size_t>(n));
  answer(reply.data(), reply.size());
}

// argv starts after the word serve. Both protocols share bindHost, and each listener parses it
// again with its own port.
int serve(int argc, char** argv) {
  std::string bindHost = "0.0.0.0";
  std::optional<uint16_t> udpPort;
  std::optional<uint16_t> tcpPort;
  // Options may come in any order; a repeated option keeps its last value.
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    uint64_t value = 0;
    if (arg == "--bind" && i + 1 < argc) {
      bindHost = argv[++i];
    } else if (arg == "--log") {
      gLogConnections = true;
    } else if ((arg == "--udp" || arg == "--tcp") && i + 1 < argc) {
      if (!parseNumber(argv[++i], 65535, value)) {
        std::fprintf(stderr, "veloxa-echo: bad port %s\n", argv[i]);
        return 2;
      }
      (arg == "--udp" ? udpPort : tcpPort) = static_cast<uint16_t>(value);
    } else {
      std::fprintf(stderr, "veloxa-echo: unknown argument %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  if (!udpPort && !tcpPort) {
    std::fprintf(stderr, "veloxa-echo: serve needs --udp or --tcp\n%s", kUsage);
    return 2;
  }

  std::string error;
  // addr and len are reused: the TCP listener overwrites what the UDP listener used.
  sockaddr_storage addr{};
  socklen_t len = 0;
  Fd udp;
  Fd tcp;
  if (udpPort) {
    if (!parseAddress(bindHost, *udpPort, addr, len)) {
      std::fprintf(stderr, "veloxa-echo: bad bind address %s\n", bindHost.c_str());
      return 2;
    }
    int fd = openListener(SOCK_DGRAM, addr, len, error);
    if (fd < 0) {
      std::printf("error udp %s\n", error.c_str());
      return 1;
    }
    udp.reset(fd);
  }
  if (tcpPort) {
    if (!parseAddress(bindHost, *tcpPort, addr, len)) {
      std::fprintf(stderr, "veloxa-echo: bad bind address %s\n", bindHost.c_str());
      return 2;
    }
    int fd = openListener(SOCK_STREAM, addr, len, error);
    if (fd < 0) {
      std::printf("error tcp %s\n", error.c_str());
      return 1;
    }
    tcp.reset(fd);
  }

  struct sigaction action {};
  action.sa_handler = onSignal;  // no SA_RESTART: poll must wake up
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  {
    // ready is printed only after every requested listener is bound and listening, so a caller
    // that waits for it can send at once.
    std::lock_guard<std::mutex> lock(gOutputLock);
    std::printf("ready\n");
    std::fflush(stdout);
  }

  std::vector<pollfd> fds;
  if (udp.get() >= 0) fds.push_back({udp.get(), POLLIN, 0});
  if (tcp.get() >= 0) fds.push_back({tcp.get(), POLLIN, 0});
  // The 1000 ms poll timeout and EINTR from a signal both bring the loop back to check gStop.
  while (gStop == 0) {
    int ready = ::poll(fds.data(), fds.size(), 1000);
    if (ready < 0) {
      if (errno == EINTR) continue;
      std::printf("error %s\n", errnoText("poll").c_str());
      return 1;
    }
    for (auto& p : fds) {
      if ((p.revents & POLLIN) == 0) continue;
      // When only TCP is served, udp.get() is -1 and never matches a polled descriptor.
      if (p.fd == udp.get()) {
        answerDatagram(p.fd);
        continue;
      }
      sockaddr_storage peer{};
      socklen_t peerLen = sizeof(peer);
      // A failed accept is skipped; the next poll round tries again.
      int client = ::accept4(p.fd, reinterpret_cast<sockaddr*>(&peer), &peerLen, SOCK_CLOEXEC);
      if (client < 0) continue;
      // peer is passed by value to the thread, and the thread owns client through its Fd. Detached
      // threads are never joined.
      std::thread(serveConnection, client, peer).detach();
    }
  }
  return 0;
}

// ---- send ----

struct SendResult {
  bool ok = false;
  // Filled from the server's peer line, so it shows the client address as the server saw it.
  std::string peerIp;  // the address the server saw
  std::string error;
};

// Splits "peer <ip>:<port>" into the ip; the port is the last colon's
// suffix, so IPv6 addresses survive.
bool parsePeerLine(const std::string& line, std::string& ip) {
  const std::string prefix = "peer ";
  if (line.compare(0, prefix.size(), prefix) != 0) return false;
  size_t colon = line.rfind(':');
  if (colon == std::string::npos || colon <= prefix.size()) return false;
  ip = line.substr(prefix.size(), colon - prefix.size());
  return true;
}

SendResult sendUdp(const sockaddr_storage& target, socklen_t targetLen, size_t bytes, int timeoutMs) {
  SendResult result;
  Fd fd(::socket(target.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) {
    result.error = errnoText("socket");
    return result;
  }
  // connect() makes the kernel drop datagrams from anyone but the target.
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&target), targetLen) != 0) {
    result.error = errnoText("connect");
    return result;
  }
  // The payload is letters from 'a' onwards, so it never begins with "peer " and cannot be
  // mistaken for a peer line.
  std::string payload(bytes, '\0');
  for (size_t i = 0; i < bytes; ++i) payload[i] = static_cast<char>('a' + i % 26);

  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::vector<char> buffer(65536);
  bool refused = false;
  // An answer in two datagrams (the peer line alone and the echo alone) may
  // arrive in either order.
  std::string loneLineIp;
  bool loneEcho = false;
  for (int attempt = 0; attempt < kUdpAttempts; ++attempt) {
    // ECONNREFUSED here reports an ICMP error from an earlier try, so the datagram is sent again
    // instead of failing.
    if (::send(fd.get(), payload.data(), payload.size(), 0) < 0 && errno != ECONNREFUSED) {
      result.error = errnoText("send");
      return result;
    }
    // Example with T=3000: each of the four tries waits 750 ms, and the last one waits until the
    // overall deadline, which also absorbs rounding.
    auto attemptEnd = Clock::now() + std::chrono::milliseconds(timeoutMs / kUdpAttempts);
    if (attempt == kUdpAttempts - 1 || attemptEnd > deadline) attemptEnd = deadline;
    for (;;) {
      int wait = msLeft(attemptEnd);
      if (wait == 0) break;
      pollfd p{fd.get(), POLLIN, 0};
      int ready = ::poll(&p, 1, wait);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) break;
      ssize_t n = ::recv(fd.get(), buffer.data(), buffer.size(), 0);
      if (n < 0) {
        // An ICMP error for an earlier try (port closed); the next try
        // may still be answered.
        if (errno == ECONNREFUSED) {
          refused = true;
          continue;
        }
        if (errno == EINTR) continue;
        result.error = errnoText("recv");
        return result;
      }
      std::string reply(buffer.data(), static_cast<size_t>(n));
      // A datagram exactly as long as the payload that does not start with "peer " is taken as a
      // lone echo. With bytes 0 this branch is skipped and a bare peer line passes the combined
      // check below.
      if (!payload.empty() && reply.size() == payload.size() && reply.compare(0, 5, "peer ") != 0) {
        if (reply != payload) {
          result.error = "echo differs from what was sent";
          return result;
        }
        loneEcho = true;
        // A lone echo before its peer line keeps waiting within the same try.
        if (loneLineIp.empty()) continue;
        result.ok = true;
        result.peerIp = loneLineIp;
        return result;
      }
      size_t newline = reply.find('\n');
      std::string ip;
      if (newline == std::string::npos || !parsePeerLine(reply.substr(0, newline), ip)) {
        result.error = "malformed answer (" + std::to_string(reply.size()) + " bytes)";
        return result;
      }
      // A datagram holding only the peer line; success waits for the lone echo unless it has
      // already arrived.
      if (newline + 1 == reply.size() && !payload.empty()) {
        loneLineIp = ip;
        if (!loneEcho) continue;
        result.ok = true;
        result.peerIp = ip;
        return result;
      }
      // Combined answer: everything after the first newline must equal the payload exactly.
      if (reply.compare(newline + 1, std::string::npos, payload) != 0) {
        result.error = "echo differs from what was sent";
        return result;
      }
      result.ok = true;
      result.peerIp = ip;
      return result;
    }
    // No new try is sent once the overall deadline has passed.
    if (msLeft(deadline) == 0) break;
  }
  result.error = "timeout: no answer after " + std::to_string(timeoutMs) + " ms" +
                 (refused ? " (port unreachable)" : "");
  return result;
}

// Expects a non-blocking fd. An immediate success returns true; EINPROGRESS waits for writability,
// and SO_ERROR then tells whether the connection succeeded.
bool connectWithin(int fd, const sockaddr_storage& target, socklen_t targetLen, int timeoutMs, std::string& error) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), targetLen) == 0) return true;
  if (errno != EINPROGRESS) {
    error = errnoText("connect");
    return false;
  }
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    pollfd p{fd, POLLOUT, 0};
    // msLeft is computed again on each pass, so EINTR retries do not extend the deadline.
    int ready = ::poll(&p, 1, msLeft(deadline));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      error = errnoText("poll");
      return false;
    }
    if (ready == 0) {
      error = "timeout: connect took longer than " + std::to_string(timeoutMs) + " ms";
      return false;
    }
    int soError = 0;
    socklen_t soLen = sizeof(soError);
    getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &soLen);
    if (soError != 0) {
      error = std::string("connect: ") + std::strerror(soError);
      return false;
    }
    return true;
  }
}

SendResult sendTcp(const sockaddr_storage& target, socklen_t targetLen, uint64_t bytes, int timeoutMs) {
  SendResult result;
  Fd fd(::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The error text uses errno from whichever of socket or fcntl failed.
  if (fd.get() < 0 || !setNonBlocking(fd.get())) {
    result.error = errnoText("socket");
    return result;
  }
  if (!connectWithin(fd.get(), target, targetLen, timeoutMs, result.error)) return result;

  // Writes and reads interleave: the server echoes while we still send, and
  // with both socket buffers full a write-then-read client would deadlock.
  std::vector<uint8_t> out(64 * 1024);
  std::vector<char> in(64 * 1024);
  uint64_t sent = 0;
  uint64_t echoed = 0;
  bool shutDown = false;
  std::string header;
  bool haveHeader = false;
  for (;;) {
    // Once every byte is out, the write side is shut down so the server sees end of file, finishes
    // echoing and shuts down in turn, which ends the loop with recv 0.
    if (sent == bytes && !shutDown) {
      ::shutdown(fd.get(), SHUT_WR);
      shutDown = true;
    }
    // POLLOUT is asked for only until shutdown; after that the loop waits only for echo bytes.
    pollfd p{fd.get(), static_cast<short>(POLLIN | (shutDown ? 0 : POLLOUT)), 0};
    // Each wait gets the full T, so T bounds the time without progress, not the whole transfer.
    int ready = ::poll(&p, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      result.error = errnoText("poll");
      return result;
    }
    if (ready == 0) {
      result.error = "timeout: no progress for " + std::to_string(timeoutMs) + " ms after " + std::to_string(sent) +
                     " bytes sent and " + std::to_string(echoed) + " echoed";
      return result;
    }
    if ((p.revents & POLLOUT) != 0 && sent < bytes) {
      // The chunk is the smaller of 64 KiB and what is left, and it is generated from offset sent.
      // For example, after a partial send of 30000 bytes the next chunk starts at
      // patternByte(30000).
      size_t chunk = static_cast<size_t>(std::min<uint64_t>(out.size(), bytes - sent));
      for (size_t i = 0; i < chunk; ++i) out[i] = patternByte(sent + i);
      ssize_t n = ::send(fd.get(), out.data(), chunk, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        result.error = errnoText("send");
        return result;
      }
      if (n > 0) sent += static_cast<uint64_t>(n);
    }
    // POLLHUP and POLLERR also lead into recv, so end of file or the socket error surfaces there.
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    ssize_t n = ::recv(fd.get(), in.data(), in.size(), 0);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      result.error = errnoText("recv");
      return result;
    }
    if (n == 0) break;
    size_t offset = 0;
    // The peer line is gathered byte by byte, even across reads; bytes after its newline in the
    // same read are echo.
    while (!haveHeader && offset < static_cast<size_t>(n)) {
      char c = in[offset++];
      if (c == '\n') {
        haveHeader = true;
        if (!parsePeerLine(header, result.peerIp)) {
          result.error = "malformed peer line: " + header;
          return result;
        }
      } else if (header.size() < 256) {
        header.push_back(c);
      } else {
        result.error = "malformed peer line";
        return result;
      }
    }
    for (; offset < static_cast<size_t>(n); ++offset, ++echoed) {
      // echoed >= bytes rejects any byte beyond what was sent. Otherwise each byte is checked
      // against the pattern at its offset.
      if (echoed >= bytes || static_cast<uint8_t>(in[offset]) != patternByte(echoed)) {
        result.error = "echo differs from what was sent at byte " + std::to_string(echoed);
        return result;
      }
    }
  }
  if (!haveHeader) {
    result.error = "connection closed without a peer line";
    return result;
  }
  if (echoed != bytes) {
    result.error = "echo ended after " + std::to_string(echoed) + " of " + std::to_string(bytes) + " bytes";
    return result;
  }
  result.ok = true;
  return result;
}

// HOST PORT of the send and rate commands; prints the reason when bad.
bool parseTarget(const char* host, const char* portText, sockaddr_storage& target, socklen_t& len) {
  uint64_t port = 0;
  if (!parseNumber(portText, 65535, port) || port == 0) {
    std::fprintf(stderr, "veloxa-echo: bad port %s\n", portText);
    return false;
  }
  if (!parseAddress(host, static_cast<uint16_t>(port), target, len)) {
    std::fprintf(stderr, "veloxa-echo: HOST must be a numeric address, not %s\n", host);
    return false;
  }
  return true;
}

// Accepts 1 ms to one hour; 0 and anything longer print an error.
bool parseTimeout(const char* text, uint64_t& timeoutMs) {
  if (!parseNumber(text, 3600 * 1000, timeoutMs) || timeoutMs == 0) {
    std::fprintf(stderr, "veloxa-echo: bad time-out %s\n", text);
    return false;
  }
  return true;
}

// Every address of HOST for the protocol, in the resolver's order: the
// numeric address itself, or what the name resolves to. Prints the reason
// and returns false when there is none.
bool resolveTargets(const char* host, const char* portText, bool udp,
                    std::vector<std::pair<sockaddr_storage, socklen_t>>& targets, bool& isName) {
  uint64_t port = 0;
  if (!parseNumber(portText, 65535, port) || port == 0) {
    std::fprintf(stderr, "veloxa-echo: bad port %s\n", portText);
    return false;
  }
  sockaddr_storage one{};
  socklen_t len = 0;
  // A host that parseAddress cannot read is treated as a name and resolved.
  isName = !parseAddress(host, static_cast<uint16_t>(port), one, len);
  if (!isName) {
    targets.emplace_back(one, len);
    return true;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Setting the socket type makes the resolver list each address once for this protocol instead of
  // once per socket type.
  hints.ai_socktype = udp ? SOCK_DGRAM : SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = getaddrinfo(host, portText, &hints, &found);
  if (rc != 0) {
    std::fprintf(stderr, "veloxa-echo: cannot resolve %s: %s\n", host, gai_strerror(rc));
    return false;
  }
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    sockaddr_storage address{};
    std::memcpy(&address, a->ai_addr, a->ai_addrlen);
    targets.emplace_back(address, static_cast<socklen_t>(a->ai_addrlen));
  }
  freeaddrinfo(found);
  return !targets.empty();
}

// Strips the last ":port" of peerText: "::1:80" gives "::1".
std::string ipText(const sockaddr_storage& address) {
  const std::string text = peerText(address);
  return text.substr(0, text.rfind(':'));
}

// argv[0] is the protocol, argv[1] the host and argv[2] the port; options start at index 3.
int send(int argc, char** argv) {
  if (argc < 3) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  std::string proto = argv[0];
  if (proto != "udp" && proto != "tcp") {
    std::fprintf(stderr, "veloxa-echo: protocol must be udp or tcp, not %s\n", proto.c_str());
    return 2;
  }
  bool isUdp = proto == "udp";
  uint64_t bytes = isUdp ? 64 : 1024 * 1024;
  uint64_t timeoutMs = isUdp ? 3000 : 10000;
  uint64_t attemptMs = 0;
  for (int i = 3; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--bytes" && i + 1 < argc) {
      if (!parseNumber(argv[++i], isUdp ? kMaxUdpBytes : kMaxTcpBytes, bytes)) {
        std::fprintf(stderr, "veloxa-echo: bad byte count %s (at most %zu)\n", argv[i],
                     isUdp ? kMaxUdpBytes : kMaxTcpBytes);
        return 2;
      }
    } else if (arg == "--timeout-ms" && i + 1 < argc) {
      if (!parseTimeout(argv[++i], timeoutMs)) return 2;
    } else if (arg == "--attempt-ms" && i + 1 < argc) {
      if (!parseTimeout(argv[++i], attemptMs)) return 2;
    } else {
      std::fprintf(stderr, "veloxa-echo: unknown argument %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  std::vector<std::pair<sockaddr_storage, socklen_t>> targets;
  bool isName = false;
  if (!resolveTargets(argv[1], argv[2], isUdp, targets, isName)) return 2;
  // Without --attempt-ms, each address of a name gets the full T.
  if (attemptMs == 0) attemptMs = timeoutMs;
  std::signal(SIGPIPE, SIG_IGN);
  const auto start = Clock::now();
  auto elapsedMs = [&] {
    return static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
  };
  SendResult result;
  for (const auto& [target, targetLen] : targets) {
    // A numeric host is tried once with T; each address of a name gets A. For TCP the limit bounds
    // the connect and each wait, not the whole exchange.
    const int limit = static_cast<int>(isName ? attemptMs : timeoutMs);
    result = isUdp ? sendUdp(target, targetLen, static_cast<size_t>(bytes), limit)
                   : sendTcp(target, targetLen, bytes, limit);
    if (result.ok) {
      if (!isName) {
        std::printf("peer=%s bytes=%llu ok\n", result.peerIp.c_str(), static_cast<unsigned long long>(bytes));
      } else {
        std::printf("peer=%s bytes=%llu ok to=%s after_ms=%lld\n", result.peerIp.c_str(),
                    static_cast<unsigned long long>(bytes), ipText(target).c_str(), elapsedMs());
      }
      return 0;
    }
    if (isName) {
      std::printf("attempt %s failed after_ms=%lld %s\n", ipText(target).c_str(), elapsedMs(), result.error.c_str());
    }
  }
  // When every address fails, the error shown is the last address's.
  std::printf("error %s\n", result.error.c_str());
  return 1;
}

// ---- hold ----

// Reads until `want` bytes arrived or the peer line is complete (want 0),
// each wait bounded by timeoutMs. Appends to `into`.
bool receiveSome(int fd, std::string& into, size_t want, bool line, int timeoutMs, std::string& error) {
  char buffer[4096];
  while (line ? into.find('\n') == std::string::npos : into.size() < want) {
    pollfd p{fd, POLLIN, 0};
    int ready = ::poll(&p, 1, timeoutMs);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      error = ready == 0 ? "timeout: no answer within " + std::to_string(timeoutMs) + " ms" : errnoText("poll");
      return false;
    }
    ssize_t n = ::recv(fd, buffer, line ? 1 : std::min(sizeof(buffer), want - into.size()), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errnoText("recv");
      return false;
    }
    if (n == 0) {
      error = "connection closed by the server";
      return false;
    }
    into.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

int hold(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  sockaddr_storage target{};
  socklen_t targetLen = 0;
  if (!parseTarget(argv[0], argv[1], target, targetLen)) return 2;
  uint64_t bytes = 100;
  uint64_t timeoutMs = 5000;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--bytes" && i + 1 < argc) {
      if (!parseNumber(argv[++i], kMaxRateBytes, bytes) || bytes == 0) {
        std::fprintf(stderr, "veloxa-echo: bad byte count %s (1 to %zu)\n", argv[i], kMaxRateBytes);
        return 2;
      }
    } else if (arg == "--timeout-ms" && i + 1 < argc) {
      if (!parseTimeout(argv[++i], timeoutMs)) return 2;
    } else {
      std::fprintf(stderr, "veloxa-echo: unknown argument %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  std::signal(SIGPIPE, SIG_IGN);
  const int limit = static_cast<int>(timeoutMs);
  Fd fd(::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  std::string error;
  if (fd.get() < 0 || !setNonBlocking(fd.get())) {
    std::printf("error %s\n", errnoText("socket").c_str());
    return 1;
  }
  int one = 1;
  // Each round's payload goes out at once instead of waiting for the previous echo's
  // acknowledgement.
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  std::string header;
  std::string peer;
  // error stays empty only when parsePeerLine fails, which picks the "malformed peer line"
  // message.
  if (!connectWithin(fd.get(), target, targetLen, limit, error) ||
      !receiveSome(fd.get(), header, 0, true, limit, error) ||
      !parsePeerLine(header.substr(0, header.find('\n')), peer)) {
    std::printf("error %s\n", error.empty() ? "malformed peer line" : error.c_str());
    return 1;
  }
  // Rounds are small: blocking writes, bounded reads.
  const int flags = fcntl(fd.get(), F_GETFL, 0);
  if (flags >= 0) fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  std::printf("connected peer=%s\n", peer.c_str());
  std::fflush(stdout);

  // The pattern offset carries over between rounds: with 100 bytes, round 2 sends patternByte(100)
  // to patternByte(199), so a stale echo from round 1 would not match.
  uint64_t offset = 0;
  std::string line;
  for (int round = 1;; ++round) {
    int c;
    line.clear();
    while ((c = std::getchar()) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    // A last line without a newline still starts a round; only end of input with nothing read ends
    // the loop.
    if (c == EOF && line.empty()) break;
    std::string payload(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) payload[i] = static_cast<char>(patternByte(offset + i));
    std::string echo;
    if (!writeAll(fd.get(), payload.data(), payload.size())) {
      error = errnoText("send");
    } else if (receiveSome(fd.get(), echo, payload.size(), false, limit, error) && echo != payload) {
      error = "echo differs from what was sent";
    }
    if (!error.empty()) {
      std::printf("round %d error %s\n", round, error.c_str());
      return 1;
    }
    offset += bytes;
    std::printf("round %d ok\n", round);
    std::fflush(stdout);
  }
  ::shutdown(fd.get(), SHUT_WR);
  std::string rest;
  // After the shutdown, the only expected outcome is the server closing. A timeout gives that
  // error, and a byte arriving leaves error empty, which is printed as unexpected bytes.
  receiveSome(fd.get(), rest, 1, false, limit, error);
  if (error != "connection closed by the server") {
    std::printf("error %s\n", error.empty() ? "unexpected bytes after the last round" : error.c_str());
    return 1;
  }
  std::printf("done\n");
  return 0;
}

// ---- rate ----

// One short connection: connect, send the payload, read the peer line and
// the echo, close. False on any error, a wrong echo, or when T passes.
bool shortConnection(const sockaddr_storage& target, socklen_t targetLen, const std::vector<char>& payload,
                     int timeoutMs) {
  Fd fd(::socket(target.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0 || !setNonBlocking(fd.get())) return false;
  int one = 1;
  setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
  auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string error;
  if (!connectWithin(fd.get(), target, targetLen, timeoutMs, error)) return false;
  size_t sent = 0;
  size_t echoed = 0;
  size_t headerLength = 0;
  bool haveHeader = false;
  char buffer[4096];
  while (echoed < payload.size()) {
    int wait = msLeft(deadline);
    if (wait == 0) return false;
    // POLLOUT is asked for only while payload bytes remain to be sent.
    pollfd p{fd.get(), static_cast<short>(POLLIN | (sent < payload.size() ? POLLOUT : 0)), 0};
    int ready = ::poll(&p, 1, wait);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    if ((p.revents & POLLOUT) != 0 && sent < payload.size()) {
      ssize_t n = ::send(fd.get(), payload.data() + sent, payload.size() - sent, MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (n > 0) sent += static_cast<size_t>(n);
    }
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
    ssize_t n = ::recv(fd.get(), buffer, sizeof(buffer), 0);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    // 0 means the server closed before the full echo arrived, which counts as a failure.
    if (n <= 0) return false;
    // Skips peer-line bytes up to and including the newline and fails if that takes more than 256.
    // Every later byte must match the payload at its position.
    for (ssize_t i = 0; i < n; ++i) {
      if (!haveHeader) {
        haveHeader = buffer[i] == '\n';
        if (++headerLength > 256) return false;
      } else if (echoed >= payload.size() || buffer[i] != payload[echoed++]) {
        return false;
      }
    }
  }
  return true;
}

int rate(int argc, char** argv) {
  if (argc < 2) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  sockaddr_storage target{};
  socklen_t targetLen = 0;
  if (!parseTarget(argv[0], argv[1], target, targetLen)) return 2;
  uint64_t bytes = 100;
  uint64_t seconds = 5;
  uint64_t timeoutMs = 3000;
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--bytes" && i + 1 < argc) {
      if (!parseNumber(argv[++i], kMaxRateBytes, bytes) || bytes == 0) {
        std::fprintf(stderr, "veloxa-echo: bad byte count %s (1 to %zu)\n", argv[i], kMaxRateBytes);
        return 2;
      }
    } else if (arg == "--seconds" && i + 1 < argc) {
      if (!parseNumber(argv[++i], 3600, seconds) || seconds == 0) {
        std::fprintf(stderr, "veloxa-echo: bad duration %s (1 to 3600 seconds)\n", argv[i]);
        return 2;
      }
    } else if (arg == "--timeout-ms" && i + 1 < argc) {
      if (!parseTimeout(argv[++i], timeoutMs)) return 2;
    } else {
      std::fprintf(stderr, "veloxa-echo: unknown argument %s\n%s", arg.c_str(), kUsage);
      return 2;
    }
  }
  // Every connection sends the same payload from pattern offset 0.
  std::vector<char> payload(bytes);
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(patternByte(i));

  // The action is zeroed, so SA_RESTART is not set. A signal ends the loop after the connection in
  // progress.
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  uint64_t completed = 0;
  uint64_t failed = 0;
  auto start = Clock::now();
  auto end = start + std::chrono::seconds(seconds);
  // Connections run one after another; a failed one is counted and the loop goes on until the time
  // is up or a signal arrives.
  while (gStop == 0 && Clock::now() < end) {
    if (shortConnection(target, targetLen, payload, static_cast<int>(timeoutMs))) {
      ++completed;
    } else {
      ++failed;
    }
  }
  // Elapsed time is measured, not taken from S, since the last connection may run past the end.
  // Example: 500 completions in 5.002 s print rate=100.0.
  double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("connections=%llu failed=%llu seconds=%.3f rate=%.1f\n", static_cast<unsigned long long>(completed),
              static_cast<unsigned long long>(failed), elapsed, elapsed > 0 ? completed / elapsed : 0.0);
  // Success needs at least one completed connection, however many failed.
  return completed > 0 ? 0 : 1;
}

}  // namespace

// Dispatches on argv[1] and passes the remaining arguments to the subcommand; no subcommand or an
// unknown one prints the usage and exits with 2.
int main(int argc, char** argv) {
  if (argc >= 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (argc >= 2 && std::strcmp(argv[1], "serve") == 0) return serve(argc - 2, argv + 2);
  if (argc >= 2 && std::strcmp(argv[1], "send") == 0) return send(argc - 2, argv + 2);
  if (argc >= 2 && std::strcmp(argv[1], "rate") == 0) return rate(argc - 2, argv + 2);
  if (argc >= 2 && std::strcmp(argv[1], "hold") == 0) return hold(argc - 2, argv + 2);
  std::fputs(kUsage, stderr);
  return 2;
}
