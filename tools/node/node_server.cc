#include "tools/node/node_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <json/json.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "engine/packet/cipher_stream.h"
#include "engine/packet/node_protocol.h"
#include "engine/packet/write_budget.h"

namespace {

// Framed bytes waiting for one client's writer; beyond this, packets from
// the TUN device are dropped and the client's own echo waits.
constexpr std::size_t kOutboxLimit = 1024 * 1024;
// Largest single read from a data connection.
constexpr std::size_t kReadChunk = 256 * 1024;
constexpr auto kWriterWait = std::chrono::milliseconds(200);
constexpr std::uint32_t kMaxLoginRequest = 4096;
constexpr int kLoginTimeoutSeconds = 5;

void logLine(const char* format, const std::string& a = {}, const std::string& b = {}) {
  std::fprintf(stderr, "veloxa-node: ");
  std::fprintf(stderr, format, a.c_str(), b.c_str());
  std::fprintf(stderr, "\n");
}

std::string addressText(std::uint32_t networkOrder) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{networkOrder};
  ::inet_ntop(AF_INET, &a, text, sizeof(text));
  return text;
}

int listenOn(const std::string& host, std::uint16_t port, std::uint16_t& bound) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) return -1;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
  socklen_t length = sizeof(address);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 || ::listen(fd, 64) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  bound = ntohs(address.sin_port);
  return fd;
}

void setReceiveTimeout(int fd, int seconds) {
  timeval tv{seconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
}

bool sendAll(int fd, const std::uint8_t* data, std::size_t n) {
  while (n > 0) {
    ssize_t sent = ::send(fd, data, n, MSG_NOSIGNAL);
    if (sent < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data += sent;
    n -= static_cast<std::size_t>(sent);
  }
  return true;
}

bool equalSecret(const std::string& a, const std::string& b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

bool loadNodeConfig(const std::string& path, NodeConfig& config, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot open " + path;
    return false;
  }
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string parseError;
  if (!Json::parseFromStream(builder, in, &root, &parseError) || !root.isObject()) {
    error = "invalid JSON in " + path + ": " + parseError;
    return false;
  }
  config.listen = root.get("listen", "127.0.0.1").asString();
  auto port = [&](const char* name, std::uint16_t& out) {
    const Json::Value& v = root[name];
    if (v.isNull()) return true;
    if (!v.isUInt() || v.asUInt() > 65535) {
      error = std::string(name) + " must be a port number";
      return false;
    }
    out = static_cast<std::uint16_t>(v.asUInt());
    return true;
  };
  if (!port("login_port", config.loginPort) || !port("data_port", config.dataPort)) return false;
  auto positive = [&](const char* name, std::uint32_t& out) {
    const Json::Value& v = root[name];
    if (v.isNull()) return true;
    if (!v.isUInt() || v.asUInt() == 0) {
      error = std::string(name) + " must be a positive number";
      return false;
    }
    out = v.asUInt();
    return true;
  };
  if (!positive("handshake_timeout_ms", config.handshakeTimeoutMs) ||
      !positive("max_pending_data", config.maxPendingData)) {
    return false;
  }
  config.key = root.get("key", "").asString();
  if (config.key.empty()) {
    error = "key is missing";
    return false;
  }
  const Json::Value& users = root["users"];
  if (!users.isObject() || users.empty()) {
    error = "users must be an object of name: password";
    return false;
  }
  for (const auto& name : users.getMemberNames()) config.users[name] = users[name].asString();
  std::string pool = root.get("pool", "10.8.0.0/24").asString();
  auto slash = pool.find('/');
  in_addr base{};
  int bits = slash == std::string::npos ? -1 : std::atoi(pool.c_str() + slash + 1);
  if (slash == std::string::npos || ::inet_pton(AF_INET, pool.substr(0, slash).c_str(), &base) != 1 || bits < 8 ||
      bits > 30) {
    error = "pool must be an IPv4 network such as 10.8.0.0/24";
    return false;
  }
  std::uint32_t mask = bits == 0 ? 0 : ~0u << (32 - bits);
  // .0 is the network, .1 the node's own end of the TUN device.
  config.poolFirst = (ntohl(base.s_addr) & mask) + 2;
  config.poolCount = (~mask) - 2;
  config.tun = root.get("tun", "").asString();
  if (config.tun.size() >= IFNAMSIZ) {
    error = "tun name too long";
    return false;
  }
  return true;
}

class NodeSession : public std::enable_shared_from_this<NodeSession> {
 public:
  NodeSession(NodeServer& server, int fd, std::uint32_t peer) : server_(server), fd_(fd), peer_(peer) {
    sending_.setKey(server.config_.key, false);
    receiving_.setKey(server.config_.key, true);
  }
  ~NodeSession() { ::close(fd_); }

  // Starts the reader; the writer starts once the client's token is known,
  // so a connection still waiting for its header holds one thread.
  void start() {
    auto self = shared_from_this();
    reader_ = std::thread([self] { self->readLoop(); });
  }

  // Echo mode, the client's own reader: writes framed bytes (one or more
  // frames) at once when nothing waits for the writer, else queues them,
  // waiting while the outbox is full, so a client that does not read stops
  // only its own reader. The writer is woken only when the outbox was
  // empty.
  void enqueueEcho(const std::string& framed) {
    if (framed.empty()) return;
    if (sendNow([&](std::string& out) { out.append(framed); })) return;
    bool wasEmpty = false;
    {
      std::unique_lock lock(outMutex_);
      while (!closed_.load() && !outbox_.empty() && outbox_.size() + framed.size() > kOutboxLimit) {
        outRoom_.wait_for(lock, kWriterWait);
      }
      if (closed_.load()) return;
      wasEmpty = outbox_.empty();
      outbox_ += framed;
    }
    if (wasEmpty) outReady_.notify_one();
  }

  // One packet from the TUN device: written at once when nothing waits for
  // the writer, else queued; dropped when the outbox is full, so a client
  // that does not read never holds back the others.
  void enqueuePacket(const std::uint8_t* packet, std::size_t n) {
    if (sendNow([&](std::string& out) { appendFrame(out, packet, n); })) return;
    bool wasEmpty = false;
    {
      std::lock_guard lock(outMutex_);
      if (closed_.load() || outbox_.size() + n + 2 > kOutboxLimit) return;
      wasEmpty = outbox_.empty();
      appendFrame(outbox_, packet, n);
    }
    if (wasEmpty) outReady_.notify_one();
  }

  void close() {
    closed_.store(true);
    ::shutdown(fd_, SHUT_RDWR);
    { std::lock_guard lock(outMutex_); }
    outReady_.notify_all();
    outRoom_.notify_all();
  }

  // The reader first: it is the one that starts the writer.
  void join() {
    if (reader_.joinable()) reader_.join();
    if (writer_.joinable()) writer_.join();
  }

  [[nodiscard]] bool finished() const { return finished_.load(); }
  // True while the connection has not yet presented a valid token.
  [[nodiscard]] bool pending() const { return !attached_.load() && !closed_.load(); }
  std::uint32_t address = 0;  // network order, set once the token is known

 private:
  // Until the header has come, waits in slices of the handshake limit; a
  // client sends its header only with its first packet, so a connection
  // from an address that holds a login may stay quiet as long as it likes.
  // Anything else gets one slice.
  [[nodiscard]] bool headerMayWait() {
    const int slice = static_cast<int>(std::min<std::uint32_t>(server_.config_.handshakeTimeoutMs, INT_MAX));
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, slice);
      if (ready > 0) return true;
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0 || closed_.load()) return false;
      if (!server_.hasLoginFrom(peer_)) {
        logLine("data connection from %s closed: no session header in time", addressText(peer_));
        return false;
      }
    }
  }

  void readLoop() {
    QelSpanCutter cutter;
    std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kReadChunk]);
    ZunMemStream::MemPack headerChunk;
    std::string echo;
    const bool echoMode = server_.tunFd_ < 0;
    bool known = false;
    auto self = shared_from_this();
    while (!closed_.load()) {
      if (!known && !headerMayWait()) break;
      ssize_t n = ::recv(fd_, buffer.get(), kReadChunk, 0);
      if (n <= 0) break;
      const std::uint8_t* bytes = buffer.get();
      std::size_t count = static_cast<std::size_t>(n);
      if (receiving_.headerDone()) {
        receiving_.streamDecrypt(buffer.get(), count);
      } else {
        headerChunk.clear();
        headerChunk.append(buffer.get(), static_cast<std::uint32_t>(count));
        if (!receiving_.decryptChunk(headerChunk)) {
          logLine("data connection with a bad header closed");
          break;
        }
        if (!receiving_.headerDone()) continue;
        bytes = headerChunk.data();
        count = headerChunk.size();
      }
      if (!known) {
        if (!server_.attach(self, receiving_.s0())) {
          logLine("data connection with an unknown token closed");
          break;
        }
        known = true;
        attached_.store(true);
        writer_ = std::thread([self] { self->writeLoop(); });
      }
      if (echoMode) {
        // Every frame of the chunk goes back in one piece.
        echo.clear();
        cutter.feed(bytes, count, [&](const std::uint8_t* packet, std::size_t length) {
          appendFrame(echo, packet, length);
        });
        enqueueEcho(echo);
      } else {
        cutter.feed(bytes, count, [&](const std::uint8_t* packet, std::size_t length) {
          server_.deliverFromClient(*this, packet, length);
        });
      }
    }
    close();
    server_.detach(self);
    finished_.store(true);
  }

  // Encrypts and writes the bytes `frame` puts in an empty buffer on the
  // calling thread, when no other thread writes and nothing waits for the
  // writer (so nothing can be overtaken). Never blocks on the socket: what
  // it has no room for is left to the writer. False when the bytes must be
  // queued instead.
  template <class Frame>
  bool sendNow(Frame&& frame) {
    std::unique_lock write(writeMutex_, std::try_to_lock);
    if (!write.owns_lock()) return false;
    {
      std::lock_guard lock(outMutex_);
      if (closed_.load() || !outbox_.empty() || unsentWaiting_) return false;
    }
    if (!directBudget_.take()) return false;
    direct_.clear();
    frame(direct_);
    directFrame_.swapContents(direct_);
    sending_.encryptFrame(directFrame_);
    const std::uint8_t* bytes = directFrame_.data();
    std::size_t left = directFrame_.size();
    bool failed = false;
    while (left > 0) {
      const ssize_t sent = ::send(fd_, bytes, left, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (sent > 0) {
        bytes += sent;
        left -= static_cast<std::size_t>(sent);
        continue;
      }
      if (sent < 0 && errno == EINTR) continue;
      failed = !(sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK));
      break;
    }
    if (!failed && left > 0) {
      unsent_.assign(reinterpret_cast<const char*>(bytes), left);
      {
        std::lock_guard lock(outMutex_);
        unsentWaiting_ = true;
      }
      outReady_.notify_one();
    }
    directFrame_.swapContents(direct_);
    write.unlock();
    if (failed) close();
    return true;
  }

  void writeLoop() {
    // The outbox and this buffer trade places, so both keep their capacity.
    std::string taken;
    ZunMemStream::MemPack frame;
    while (!closed_.load()) {
      {
        std::unique_lock lock(outMutex_);
        outReady_.wait_for(lock, kWriterWait, [this] { return !outbox_.empty() || unsentWaiting_ || closed_.load(); });
        if (outbox_.empty() && !unsentWaiting_) continue;
      }
      bool sent = true;
      {
        // Taken with the stream held, so a direct write cannot slip in
        // between taking the outbox and writing it.
        std::lock_guard write(writeMutex_);
        if (!unsent_.empty()) {
          sent = sendAll(fd_, reinterpret_cast<const std::uint8_t*>(unsent_.data()), unsent_.size());
          unsent_.clear();
        }
        {
          std::lock_guard lock(outMutex_);
          unsentWaiting_ = false;
          taken.swap(outbox_);
        }
        outRoom_.notify_all();
        if (sent && !taken.empty()) {
          frame.swapContents(taken);
          sending_.encryptFrame(frame);
          sent = sendAll(fd_, frame.data(), frame.size());
          frame.swapContents(taken);
        }
        taken.clear();
      }
      if (!sent) {
        close();
        break;
      }
    }
  }

  NodeServer& server_;
  int fd_;
  const std::uint32_t peer_;  // the client's address, network order
  tunnel::CipherStream sending_;
  tunnel::CipherStream receiving_;
  std::mutex outMutex_;
  std::condition_variable outReady_;
  std::condition_variable outRoom_;
  std::string outbox_;  // framed, not yet encrypted
  // Held while the sending stream encrypts and the socket is written (by
  // the writer, or by a direct write); taken before outMutex_.
  std::mutex writeMutex_;
  // Under writeMutex_: the encrypted bytes a direct write could not send
  // yet (the writer sends them first), and a direct write's buffers.
  std::string unsent_;
  std::string direct_;
  ZunMemStream::MemPack directFrame_;
  bool unsentWaiting_ = false;  // under outMutex_: unsent_ holds bytes
  // Under writeMutex_: keeps a steady stream on the writer.
  tunnel::WriteBudget directBudget_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> attached_{false};
  std::atomic<bool> finished_{false};
  std::thread reader_;
  std::thread writer_;
};

NodeServer::NodeServer(NodeConfig config) : config_(std::move(config)) {}

NodeServer::~NodeServer() { stop(); }

bool NodeServer::start(std::string& error) {
  loginFd_ = listenOn(config_.listen, config_.loginPort, loginPort_);
  if (loginFd_ < 0) {
    error = "cannot listen on " + config_.listen + " login port " + std::to_string(config_.loginPort);
    return false;
  }
  dataFd_ = listenOn(config_.listen, config_.dataPort, dataPort_);
  if (dataFd_ < 0) {
    error = "cannot listen on " + config_.listen + " data port " + std::to_string(config_.dataPort);
    return false;
  }
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (!config_.tun.empty()) {
    tunFd_ = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
    ifreq request{};
    request.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(request.ifr_name, config_.tun.c_str(), IFNAMSIZ - 1);
    if (tunFd_ < 0 || ::ioctl(tunFd_, TUNSETIFF, &request) != 0) {
      error = "cannot open TUN device " + config_.tun + ": " + std::strerror(errno);
      return false;
    }
    tunThread_ = std::thread([this] { tunLoop(); });
  }
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return true;
}

void NodeServer::stop() {
  if (stopping_.exchange(true)) return;
  if (wakeFd_ >= 0) {
    std::uint64_t one = 1;
    (void)::write(wakeFd_, &one, sizeof(one));
  }
  if (acceptThread_.joinable()) acceptThread_.join();
  if (tunThread_.joinable()) tunThread_.join();
  reapLogins(true);
  reapSessions(true);
  for (int* fd : {&loginFd_, &dataFd_, &tunFd_, &wakeFd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

void NodeServer::acceptLoop() {
  while (!stopping_.load()) {
    pollfd fds[3] = {{loginFd_, POLLIN, 0}, {dataFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(fds, 3, 1000) <= 0) {
      reapSessions(false);
      continue;
    }
    if (fds[2].revents != 0) break;
    sockaddr_in peer{};
    socklen_t length = sizeof(peer);
    if (fds[0].revents & POLLIN) {
      int fd = ::accept4(loginFd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      if (fd >= 0) {
        auto done = std::make_shared<std::atomic<bool>>(false);
        const std::uint32_t from = peer.sin_addr.s_addr;
        loginThreads_.push_back({std::thread([this, fd, from, done] {
                                   handleLogin(fd, from);
                                   done->store(true);
                                 }),
                                 done});
      }
    }
    length = sizeof(peer);
    if (fds[1].revents & POLLIN) {
      int fd = ::accept4(dataFd_, reinterpret_cast<sockaddr*>(&peer), &length, SOCK_CLOEXEC);
      if (fd >= 0) handleData(fd, peer.sin_addr.s_addr);
    }
    reapSessions(false);
    reapLogins(false);
  }
}

void NodeServer::reapLogins(bool all) {
  for (auto it = loginThreads_.begin(); it != loginThreads_.end();) {
    if (all || it->done->load()) {
      it->thread.join();
      it = loginThreads_.erase(it);
    } else {
      ++it;
    }
  }
}

void NodeServer::handleLogin(int fd, std::uint32_t peer) {
  setReceiveTimeout(fd, kLoginTimeoutSeconds);
  timeval tv{kLoginTimeoutSeconds, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  tunnel::CipherStream receiving;
  receiving.setKey(config_.key, true);
  QelMessageReader reader;
  ZunMemStream::MemPack chunk;
  std::uint32_t total = 0;
  while (!reader.complete() && total < kMaxLoginRequest) {
    chunk.resize(1024, false);
    ssize_t n = ::recv(fd, chunk.data(), 1024, 0);
    if (n <= 0) break;
    total += static_cast<std::uint32_t>(n);
    chunk.resize(static_cast<std::uint32_t>(n), false);
    if (!receiving.decryptChunk(chunk)) break;
    reader.feed(chunk.data(), chunk.size());
  }
  if (!reader.complete() || receiving.s0() != kQelLoginTag) {
    logLine("login connection closed: no valid login request");
    ::close(fd);
    return;
  }
  const QelLoginRequest request = parseLoginRequest(reader.body(), reader.bodySize());
  const std::string& user = request.username;
  auto known = config_.users.find(user);
  if (known == config_.users.end() || !equalSecret(known->second, request.password)) {
    logLine("login rejected for user \"%s\"", user);
    ::close(fd);
    return;
  }
  std::uint8_t random[16];
  if (RAND_bytes(random, sizeof(random)) != 1) {
    ::close(fd);
    return;
  }
  std::string token;
  for (std::uint8_t b : random) {
    static const char kHex[] = "0123456789abcdef";
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  std::uint32_t address = 0;
  {
    std::lock_guard lock(mutex_);
    auto it = userAddress_.find(user);
    if (it != userAddress_.end()) {
      address = it->second;
    } else if (nextAddress_ < config_.poolCount) {
      address = htonl(config_.poolFirst + nextAddress_++);
      userAddress_[user] = address;
    }
    if (address != 0) tokens_[token] = Login{address, peer};
  }
  if (address == 0) {
    logLine("login rejected for user \"%s\": address pool exhausted", user);
    ::close(fd);
    return;
  }
  QelLoginReply reply;
  reply.status = "ok";
  reply.token = token;
  reply.dataPort = std::to_string(dataPort_);
  reply.tunnelAddress = addressText(address);
  reply.number = "0";
  ZunMemStream::MemPack frame;
  if (!buildLoginReply(reply, frame)) {
    ::close(fd);
    return;
  }
  tunnel::CipherStream sending;
  sending.setKey(config_.key, false);
  sending.encryptFrame(frame);
  if (sendAll(fd, frame.data(), frame.size())) logLine("user \"%s\" logged in, tunnel address %s", user, addressText(address));
  ::shutdown(fd, SHUT_WR);
  ::close(fd);
}

bool NodeServer::hasLoginFrom(std::uint32_t peer) {
  std::lock_guard lock(mutex_);
  for (const auto& [token, login] : tokens_) {
    if (login.peer == peer) return true;
  }
  return false;
}

void NodeServer::handleData(int fd, std::uint32_t peer) {
  // Keep-alive ends connections whose client vanished without a word.
  int on = 1, idle = 30, interval = 10, count = 3;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof(count));
  auto session = std::make_shared<NodeSession>(*this, fd, peer);
  std::shared_ptr<NodeSession> evicted;
  {
    std::lock_guard lock(mutex_);
    // Connections still waiting for their header are bounded: the oldest
    // one makes room for the newest.
    std::size_t pending = 0;
    for (const auto& s : sessions_) {
      if (!s->pending()) continue;
      if (!evicted) evicted = s;
      ++pending;
    }
    if (pending < config_.maxPendingData) evicted.reset();
    sessions_.push_back(session);
  }
  if (evicted) {
    logLine("too many data connections without a session header: the oldest closed");
    evicted->close();
  }
  session->start();
}

bool NodeServer::attach(const std::shared_ptr<NodeSession>& session, const std::string& token) {
  std::shared_ptr<NodeSession> previous;
  {
    std::lock_guard lock(mutex_);
    auto it = tokens_.find(token);
    if (it == tokens_.end()) return false;
    session->address = it->second.address;
    auto& slot = byAddress_[it->second.address];
    if (slot != session) previous = slot;
    slot = session;
  }
  if (previous) previous->close();
  logLine("data connection of %s up", addressText(session->address));
  return true;
}

void NodeServer::detach(const std::shared_ptr<NodeSession>& session) {
  std::lock_guard lock(mutex_);
  auto it = byAddress_.find(session->address);
  if (it != byAddress_.end() && it->second == session) {
    byAddress_.erase(it);
    logLine("data connection of %s closed", addressText(session->address));
  }
}

void NodeServer::reapSessions(bool all) {
  std::vector<std::shared_ptr<NodeSession>> done;
  {
    std::lock_guard lock(mutex_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (all || (*it)->finished()) {
        done.push_back(*it);
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& session : done) {
    session->close();
    session->join();
  }
}

void NodeServer::deliverFromClient(const NodeSession& session, const std::uint8_t* packet, std::size_t n) {
  // Only IPv4 packets that carry the client's own tunnel address as source.
  if (n < 20 || (packet[0] >> 4) != 4) return;
  std::uint32_t source = 0;
  std::memcpy(&source, packet + 12, 4);
  if (source != session.address) return;
  (void)::write(tunFd_, packet, n);
}

void NodeServer::tunLoop() {
  std::string buffer(65536, '\0');
  // Non-blocking reads: a burst is read back to back, and poll runs only
  // once the device is empty.
  const int flags = ::fcntl(tunFd_, F_GETFL);
  const bool nonBlocking = flags >= 0 && ::fcntl(tunFd_, F_SETFL, flags | O_NONBLOCK) == 0;
  while (!stopping_.load()) {
    ssize_t n = nonBlocking ? ::read(tunFd_, buffer.data(), buffer.size()) : -1;
    if (n < 0) {
      pollfd fds[2] = {{tunFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      if (::poll(fds, 2, 1000) <= 0) continue;
      if (fds[1].revents != 0) break;
      if (nonBlocking) continue;
      n = ::read(tunFd_, buffer.data(), buffer.size());
    }
    if (n < 20 || (static_cast<std::uint8_t>(buffer[0]) >> 4) != 4 || n > static_cast<ssize_t>(kQelMaxFrame)) continue;
    std::uint32_t destination = 0;
    std::memcpy(&destination, buffer.data() + 16, 4);
    std::shared_ptr<NodeSession> session;
    {
      std::lock_guard lock(mutex_);
      auto it = byAddress_.find(destination);
      if (it != byAddress_.end()) session = it->second;
    }
    if (session) {
      session->enqueuePacket(reinterpret_cast<const std::uint8_t*>(buffer.data()), static_cast<std::size_t>(n));
    }
  }
}
