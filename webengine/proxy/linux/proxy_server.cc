/*
 * Serves a loopback HTTP proxy endpoint from one epoll set. start binds a kernel-chosen port, and
 * serve dispatches ready sockets; each connection then goes through readInput, process, flush and
 * updateInterest. process answers only the virtual host, through load_url_, and gives error
 * statuses to everything else while bounding unsent output. A connection that must close is shut
 * down for writing and drained before it is closed. ProxyThread runs serve on its own thread,
 * woken by poll and stopped through an eventfd.
 */
#include "webengine/proxy/proxy_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <string_view>
#include <utility>

#include "platform/socket_owners.h"
#include "webengine/proxy/http_request.h"

namespace proxy {

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// A connection answered with an error is read (and the bytes dropped) up to
// this much after our side is shut down, so that the peer sees the answer
// rather than a reset caused by unread data.
constexpr std::size_t kMaxDrainBytes = 256 * 1024;
// New requests are taken while less than this much of the answers so far is
// still unsent.
constexpr std::size_t kMaxPendingOutput = 64 * 1024;
constexpr int kMaxEventsPerServe = 64;

std::string_view reasonOf(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 501: return "Not Implemented";
    default: return "Error";
  }
}

// HEAD answers keep the Content-Length of the full body but leave the body out. For example, a 404
// error has the body "404 Not Found\n", so its Content-Length is 14.
void appendResponse(std::string& out, int status, std::string_view type, std::string_view body, bool head_only,
                    bool keep_alive) {
  out += "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reasonOf(status);
  out += "\r\nContent-Type: ";
  out += type;
  out += "\r\nContent-Length: ";
  out += std::to_string(body.size());
  out += keep_alive ? "\r\nConnection: keep-alive\r\n\r\n" : "\r\nConnection: close\r\n\r\n";
  if (!head_only) out += body;
}

void appendError(std::string& out, int status, bool head_only, bool keep_alive) {
  const std::string body = std::to_string(status) + " " + std::string(reasonOf(status)) + "\n";
  appendResponse(out, status, "text/plain; charset=utf-8", body, head_only, keep_alive);
}

}  // namespace

// Holds the buffers and state of one accepted socket; connections_ holds each one through a
// unique_ptr keyed by fd.
struct ProxyServer::Connection {
  int fd = -1;
  std::string in;
  std::string out;
  std::size_t outPos = 0;
  std::uint64_t discard = 0;  // request body bytes still to drop
  bool closeAfter = false;    // no more requests: close once the output is out
  bool draining = false;      // our side is shut down; reading to the end
  bool peerClosed = false;
  std::size_t drained = 0;
  // Holds the epoll events last registered, so updateInterest can skip a call when nothing
  // changed.
  std::uint32_t interest = 0;

  std::size_t pending() const { return out.size() - outPos; }
};

ProxyServer::ProxyServer(LoadUrl load_url) : load_url_(std::move(load_url)) {}

ProxyServer::~ProxyServer() {
  for (auto& [fd, connection] : connections_) ::close(fd);
  connections_.clear();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  if (epoll_fd_ >= 0) ::close(epoll_fd_);
}

bool ProxyServer::start() {
  if (listen_fd_ >= 0) return true;
  const int listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (listen_fd < 0) return false;
  // The port is left at zero so the kernel picks a free loopback port, which getsockname reads
  // back below.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof(address);
  const int epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = listen_fd;
  if (epoll_fd < 0 || ::bind(listen_fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(listen_fd, SOMAXCONN) != 0 ||
      ::getsockname(listen_fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
      ::epoll_ctl(epoll_fd, EPOLL_CTL_ADD, listen_fd, &event) != 0) {
    ::close(listen_fd);
    if (epoll_fd >= 0) ::close(epoll_fd);
    return false;
  }
  listen_fd_ = listen_fd;
  epoll_fd_ = epoll_fd;
  port_ = ntohs(address.sin_port);
  // acceptAll compares uid_ with the owner of each peer socket.
  uid_ = ::geteuid();
  return true;
}

void ProxyServer::serve() {
  if (epoll_fd_ < 0) return;
  std::array<epoll_event, kMaxEventsPerServe> events;
  // The zero timeout means serve never blocks and handles at most kMaxEventsPerServe ready sockets
  // per call; the caller does the waiting.
  const int count = ::epoll_wait(epoll_fd_, events.data(), kMaxEventsPerServe, 0);
  for (int i = 0; i < count; ++i) {
    const int fd = events[static_cast<std::size_t>(i)].data.fd;
    if (fd == listen_fd_) {
      acceptAll();
      continue;
    }
    // An earlier event of this round may have closed it.
    auto it = connections_.find(fd);
    if (it != connections_.end()) handle(*it->second, events[static_cast<std::size_t>(i)].events);
  }
}

void ProxyServer::acceptAll() {
  // Each call makes at most kMaxEventsPerServe accepts. The listening socket is level-triggered,
  // so any remaining backlog is reported again in the next round.
  for (int i = 0; i < kMaxEventsPerServe; ++i) {
    sockaddr_in peer{};
    socklen_t peer_length = sizeof(peer);
    const int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&peer), &peer_length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    sockaddr_in local{};
    socklen_t local_length = sizeof(local);
    std::uint32_t peer_uid = 0;
    // The peer's own socket has the peer's address as its local end and ours
    // as its remote end; its owner is whoever made it.
    const bool ours = peer.sin_family == AF_INET &&
                      ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) == 0 &&
                      platform::tcpSocketUid(peer.sin_addr.s_addr, peer.sin_port, local.sin_addr.s_addr,
                                             local.sin_port, peer_uid) &&
                      peer_uid == uid_;
    // A connection is kept only when tcpSocketUid finds the peer socket and that socket belongs to
    // uid_. Others, and any beyond kMaxConnections, are closed at once.
    if (!ours || connections_.size() >= kMaxConnections) {
      ::close(fd);
      continue;
    }
    auto connection = std::make_unique<Connection>();
    connection->fd = fd;
    connection->interest = EPOLLIN;
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.fd = fd;
    if (::epoll_ctl(epoll_fd_, EPOLL_CTL_ADD, fd, &event) != 0) {
      ::close(fd);
      continue;
    }
    connections_.emplace(fd, std::move(connection));
  }
}

void ProxyServer::handle(Connection& connection, std::uint32_t events) {
  const int fd = connection.fd;
  // HUP and ERR also lead to a read, where recv reports end of stream or the error.
  if ((events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0 && !connection.peerClosed) {
    if (!readInput(connection)) {
      closeConnection(fd);
      return;
    }
  }
  if (connection.draining) {
    // While draining, only input matters. The connection ends when the peer closes or once more
    // than kMaxDrainBytes have been dropped.
    if (connection.peerClosed || connection.drained > kMaxDrainBytes) closeConnection(fd);
    return;
  }
  process(connection);
  if (!flush(connection)) {
    closeConnection(fd);
    return;
  }
  // Answers that freed room for more may let buffered requests through.
  process(connection);
  if (!flush(connection)) {
    closeConnection(fd);
    return;
  }
  // A peer that has closed and has no output waiting gets nothing more.
  if (connection.peerClosed && connection.pending() == 0 && !connection.draining) {
    closeConnection(fd);
    return;
  }
  if (connection.draining && connection.peerClosed) {
    closeConnection(fd);
    return;
  }
  updateInterest(connection);
}

bool ProxyServer::readInput(Connection& connection) {
  char buffer[kReadChunk];
  // There is one recv per event; data left in the socket keeps it readable and is read in the next
  // round.
  const ssize_t got = ::recv(connection.fd, buffer, sizeof(buffer), 0);
  if (got == 0) {
    connection.peerClosed = true;
    return true;
  }
  // Would-block and interrupt are not failures. Any other error makes handle close the connection.
  if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
  if (connection.draining) {
    connection.drained += static_cast<std::size_t>(got);
  } else {
    connection.in.append(buffer, static_cast<std::size_t>(got));
  }
  return true;
}

void ProxyServer::process(Connection& connection) {
  // The backlog is checked before each request, so one large answer can push pending() past
  // kMaxPendingOutput.
  while (!connection.closeAfter && connection.pending() < kMaxPendingOutput) {
    // A body announced by Content-Length is dropped before the next request is parsed, possibly
    // across several reads.
    if (connection.discard > 0) {
      const std::size_t drop = static_cast<std::size_t>(
          std::min<std::uint64_t>(connection.discard, connection.in.size()));
      connection.in.erase(0, drop);
      connection.discard -= drop;
      if (connection.discard > 0) return;
    }
    if (connection.in.empty()) return;
    ProxyRequest request;
    const ParseResult result = parseProxyRequest(connection.in, request);
    if (result == ParseResult::kIncomplete) return;
    if (result == ParseResult::kBad) {
      // After a malformed head the rest of the input cannot be framed, so it is thrown away and
      // the connection closes after the 400.
      connection.in.clear();
      connection.closeAfter = true;
      appendError(connection.out, 400, false, false);
      return;
    }
    connection.in.erase(0, request.headBytes);
    const bool head_only = request.method == "HEAD";
    if (request.chunked) {
      // Without a length the body cannot be skipped, so the connection closes after the 501.
      connection.closeAfter = true;
      appendError(connection.out, 501, head_only, false);
      return;
    }
    connection.discard = request.contentLength;
    // CONNECT is never kept alive. Since it is never a virtual-host request, it always gets a 403
    // followed by a close.
    const bool keep_alive = request.keepAlive && !request.connect;
    if (!keep_alive) connection.closeAfter = true;
    if (!isVirtualHostRequest(request)) {
      appendError(connection.out, 403, head_only, keep_alive);
      continue;
    }
    std::string body;
    if (!load_url_ || !load_url_(virtualHostUrl(request), body)) {
      appendError(connection.out, 404, head_only, keep_alive);
      continue;
    }
    appendResponse(connection.out, 200, contentTypeFor(request.pathAndQuery), body, head_only, keep_alive);
  }
}

bool ProxyServer::flush(Connection& connection) {
  while (connection.pending() > 0) {
    // MSG_NOSIGNAL makes a send to a closed peer fail with EPIPE instead of raising SIGPIPE.
    const ssize_t sent = ::send(connection.fd, connection.out.data() + connection.outPos, connection.pending(),
                                MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return errno == EAGAIN || errno == EWOULDBLOCK;
    }
    connection.outPos += static_cast<std::size_t>(sent);
  }
  connection.out.clear();
  connection.outPos = 0;
  // This runs only once all output is sent: shutting down the write side starts draining, and any
  // unparsed input is discarded.
  if (connection.closeAfter && !connection.draining) {
    ::shutdown(connection.fd, SHUT_WR);
    connection.draining = true;
    connection.in.clear();
  }
  return true;
}

void ProxyServer::updateInterest(Connection& connection) {
  std::uint32_t interest = 0;
  // Reading pauses while output is backed up past kMaxPendingOutput, but never while draining,
  // which has to read to the end.
  if (!connection.peerClosed && (connection.draining || connection.pending() < kMaxPendingOutput)) {
    interest |= EPOLLIN;
  }
  if (connection.pending() > 0) interest |= EPOLLOUT;
  if (interest == connection.interest) return;
  epoll_event event{};
  event.events = interest;
  event.data.fd = connection.fd;
  // Closing here destroys the connection, so nothing afterwards may touch it.
  if (::epoll_ctl(epoll_fd_, EPOLL_CTL_MOD, connection.fd, &event) != 0) {
    closeConnection(connection.fd);
    return;
  }
  connection.interest = interest;
}

void ProxyServer::closeConnection(int fd) {
  ::epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, fd, nullptr);
  ::close(fd);
  // Erasing the entry frees the Connection; every caller returns right after.
  connections_.erase(fd);
}

ProxyThread::ProxyThread(LoadUrl load_url) : server_(std::move(load_url)) {}

ProxyThread::~ProxyThread() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    // Writing to the eventfd wakes the thread's poll, and the thread returns. Joining in the
    // destructor body keeps server_ alive until the thread ends, because members are destroyed
    // only afterwards.
    [[maybe_unused]] const ssize_t written = ::write(stop_fd_, &one, sizeof(one));
    thread_.join();
  }
  if (stop_fd_ >= 0) ::close(stop_fd_);
}

bool ProxyThread::start() {
  if (thread_.joinable()) return true;
  if (!server_.start()) return false;
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) return false;
  thread_ = std::thread([this] {
    // A readable server fd leads to a serve call, and a readable stop_fd_ ends the loop first. A
    // poll failure other than EINTR also ends the thread.
    std::array<pollfd, 2> fds{{{server_.fd(), POLLIN, 0}, {stop_fd_, POLLIN, 0}}};
    while (true) {
      fds[0].revents = 0;
      fds[1].revents = 0;
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
      if ((fds[1].revents & POLLIN) != 0) return;
      server_.serve();
    }
  });
  return true;
}

}  // namespace proxy
