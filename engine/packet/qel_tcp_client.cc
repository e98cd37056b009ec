#include "engine/packet/qel_tcp_client.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

namespace {

constexpr int kConnectAttempts = 3;
constexpr std::uint32_t kLoginChunk = 1024;
constexpr std::uint32_t kKeepAliveMs = 5000;
constexpr int kSendTries = 51;
constexpr int kSendYieldFrom = 32;
constexpr auto kSendWait = std::chrono::milliseconds(200);

std::uint64_t steadyMs() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
}

const char* receiveEndText(platform::ReceiveEnd end) {
  switch (end) {
    case platform::ReceiveEnd::kClosed:
      return "closed by the node";
    case platform::ReceiveEnd::kTimedOut:
      return "timed out";
    default:
      return "receive failed";
  }
}

const char* connectResultText(int result) {
  switch (result) {
    case kZunConnectFailed:
      return "connection refused or unreachable";
    case kZunConnectTimedOut:
      return "connection timed out";
    default:
      return "socket error";
  }
}

}  // namespace

QelTcpClient::QelTcpClient() : socketFactory_(platform::makeTcpSocket), clock_(steadyMs) {}

QelTcpClient::~QelTcpClient() { stop(); }

void QelTcpClient::configure(std::string_view key, std::string username, std::string password,
                             std::uint32_t nodeAddress, std::uint16_t nodePort) {
  sending_.setKey(key, false);
  receiving_.setKey(key, true);
  username_ = std::move(username);
  password_ = std::move(password);
  serverAddress_ = nodeAddress;
  serverPort_ = nodePort;
}

void QelTcpClient::setStatistics(std::shared_ptr<qel_statistics> statistics) { statistics_ = std::move(statistics); }

void QelTcpClient::setEvents(std::shared_ptr<platform::Event> loginLost,
                             std::shared_ptr<platform::Event> connectionLost) {
  loginLostEvent_ = std::move(loginLost);
  connectionLostEvent_ = std::move(connectionLost);
}

void QelTcpClient::setMachineId(std::string machineId) { machineId_ = std::move(machineId); }

void QelTcpClient::setClock(TickClock clock) { clock_ = clock ? std::move(clock) : TickClock(steadyMs); }

void QelTcpClient::setSocketFactory(platform::TcpSocketFactory factory) {
  socketFactory_ = factory ? std::move(factory) : platform::TcpSocketFactory(platform::makeTcpSocket);
}

void QelTcpClient::setLogSink(base::LogSink sink) { logSink_ = std::move(sink); }

void QelTcpClient::log(base::LogLevel level, const std::string& message) const {
  if (logSink_) logSink_(level, message);
}

std::string QelTcpClient::nodeText(std::uint16_t portHostOrder) const {
  char text[INET_ADDRSTRLEN] = {};
  in_addr address{serverAddress_};
  ::inet_ntop(AF_INET, &address, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(portHostOrder);
}

std::uint32_t QelTcpClient::address() { return tunnelAddress_.load(); }

sockaddr_in QelTcpClient::socketAddress(std::uint16_t portHostOrder) const {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = serverAddress_;
  address.sin_port = htons(portHostOrder);
  return address;
}

bool QelTcpClient::start() {
  stop();
  running_.store(1);
  try {
    pool_ = tunnel::PacketPool::create(0);
  } catch (const std::exception&) {
    stop();
    return false;
  }
  if (!login() || !openDataConnection()) {
    stop();
    return false;
  }
  return true;
}

void QelTcpClient::stop() {
  int expected = 1;
  if (!running_.compare_exchange_strong(expected, 2)) return;
  closeDataConnection();
  if (pool_) pool_->close();
  pool_.reset();
  running_.store(0);
}

bool QelTcpClient::loginFailed(std::string_view reason) {
  log(base::LogLevel::kError,
      "node login to " + nodeText(ntohs(serverPort_)) + " as \"" + username_ + "\" failed: " + std::string(reason));
  return false;
}

bool QelTcpClient::login() {
  std::shared_ptr<platform::TcpSocket> socket = socketFactory_();
  if (!socket) return loginFailed("no socket");
  sockaddr_in node = socketAddress(ntohs(serverPort_));
  int result = kZunConnectFailed;
  for (int attempt = 0; attempt < kConnectAttempts && result != kZunOk; ++attempt) result = socket->connect(node);
  if (result != kZunOk) return loginFailed(connectResultText(result));
  if (socket->setSendTimeout(kQelLoginTimeoutMs) != kZunOk ||
      socket->setReceiveTimeout(kQelLoginTimeoutMs) != kZunOk) {
    return loginFailed("socket error");
  }

  sending_.resetStream(false);
  if (!sending_.prepareHeader(kQelLoginTag, "", "")) return loginFailed("bad request");
  QelLoginRequest request;
  request.username = username_;
  request.password = password_;
  request.machineId = machineId_;
  ZunMemStream::MemPack frame;
  if (!buildLoginRequest(request, loginPadding(), frame)) return loginFailed("request too long");
  sending_.encryptFrame(frame);
  if (socket->sendAll(frame.data(), frame.size()) != kZunOk) return loginFailed("send failed");

  receiving_.resetStream(true);
  QelMessageReader reader;
  ZunMemStream::MemPack chunk;
  while (!reader.complete()) {
    chunk.resize(kLoginChunk, false);
    std::size_t received = 0;
    if (socket->receive(chunk.data(), kLoginChunk, received) != kZunOk) {
      // A node closes the login connection without a reply when it rejects
      // the user or the password.
      if (socket->lastReceiveEnd() == platform::ReceiveEnd::kClosed) {
        return loginFailed(reader.gathered() == 0 ? "rejected (the node closed the connection without a reply)"
                                                  : "bad reply (the node closed the connection in the middle)");
      }
      if (socket->lastReceiveEnd() == platform::ReceiveEnd::kTimedOut) {
        return loginFailed("timed out waiting for the reply");
      }
      return loginFailed(receiveEndText(socket->lastReceiveEnd()));
    }
    chunk.resize(static_cast<std::uint32_t>(received), false);
    // Once the node's header is wrong no later byte can be decrypted, so
    // waiting for the rest would only end in a time-out.
    if (!receiving_.decryptChunk(chunk)) return loginFailed("bad reply (session header; wrong connection key?)");
    reader.feed(chunk.data(), chunk.size());
  }

  QelLoginReply reply = parseLoginReply(reader.body(), reader.bodySize());
  const std::uint16_t dataPort = reply.dataPortNumber();
  if (dataPort == 0) return loginFailed("bad reply (no data port)");
  reply_ = std::move(reply);
  dataPort_ = dataPort;
  tunnelAddress_.store(reply_.tunnelAddressValue());
  loggedIn_.store(true);
  socket->close();
  return true;
}

void QelTcpClient::onConnected() {
  sending_.resetStream(false);
  (void)sending_.prepareHeader(reply_.token, "", "");
  receiving_.resetStream(true);
  connected_.store(true);
}

bool QelTcpClient::openDataConnection() {
  closeDataConnection();
  std::shared_ptr<platform::TcpSocket> socket = socketFactory_();
  if (!socket) return false;
  (void)socket->setKeepAlive(kKeepAliveMs, kKeepAliveMs);
  (void)socket->setNoDelay(true);
  sockaddr_in data = socketAddress(dataPort_);
  int result = kZunConnectFailed;
  for (int attempt = 0; attempt < kConnectAttempts && result != kZunOk; ++attempt) result = socket->connect(data);
  if (result != kZunOk) {
    log(base::LogLevel::kError, "data connection to " + nodeText(dataPort_) + " failed: " + connectResultText(result));
    return false;
  }
  socket_ = socket;
  onConnected();
  {
    std::lock_guard lock(streamMutex_);
    direct_ = socket;
  }
  receiveThread_ = std::thread(&QelTcpClient::receiveLoop, this, socket);
  sendThread_ = std::thread(&QelTcpClient::sendLoop, this, socket);
  return true;
}

void QelTcpClient::closeDataConnection() {
  connected_.store(false);
  wakeSender();
  // Shut down only: the descriptor stays valid until both threads are
  // gone, so neither can touch a number the system has handed out again.
  if (socket_) socket_->shutdownBoth();
  {
    // A direct write never blocks, and the shutdown ends the send thread's.
    std::lock_guard lock(streamMutex_);
    direct_.reset();
  }
  if (receiveThread_.joinable()) receiveThread_.join();
  if (sendThread_.joinable()) sendThread_.join();
  {
    // Leftover bytes belong to this connection's stream: they go with it.
    std::lock_guard lock(streamMutex_);
    if (!unsent_.empty()) {
      unsent_.clear();
      queued_.fetch_sub(1);
    }
  }
  if (socket_) socket_->close();
  socket_.reset();
}

void QelTcpClient::loseLogin() {
  reply_.token.clear();
  loggedIn_.store(false);
  signalLoginLost();
}

void QelTcpClient::signalLoginLost() {
  if (loginLostEvent_) loginLostEvent_->set();
}

void QelTcpClient::signalConnectionLost() {
  if (connectionLostEvent_) connectionLostEvent_->set();
}

bool QelTcpClient::send(const tunnel::PacketPtr& packet) {
  if (running_.load() != 1 || !packet) return false;
  const std::uint32_t length = packet->size();
  if (!prefixFrame(*packet)) return false;
  if (sendNow(*packet)) {
    if (statistics_) statistics_->addSent(length + kQelFrameLengthSize);
    return true;
  }
  for (int attempt = 1; attempt <= kSendTries; ++attempt) {
    // Counted before it is queued, so the count never trails the queue.
    const std::int64_t before = queued_.fetch_add(1);
    if (sendQueue_.try_enqueue(packet)) {
      if (statistics_) statistics_->addSent(length + kQelFrameLengthSize);
      if (before == 0) wakeSender();
      return true;
    }
    // Another send may have counted from 1 meanwhile and left the wake to
    // this one.
    if (queued_.fetch_sub(1) > 1) wakeSender();
    if (attempt >= kSendYieldFrom) std::this_thread::yield();
  }
  return false;
}

bool QelTcpClient::sendNow(tunnel::ip_packet& packet) {
  if (queued_.load() != 0) return false;
  std::unique_lock lock(streamMutex_, std::try_to_lock);
  // Checked again under the lock: the send thread counts a packet down only
  // after writing it, so 0 here means nothing sent earlier is still waiting.
  if (!lock.owns_lock() || !direct_ || queued_.load() != 0 || !connected_.load() || !directBudget_.take()) {
    return false;
  }
  sending_.encryptFrame(packet);
  const std::uint8_t* bytes = packet.data();
  std::size_t sent = 0;
  if (direct_->sendSome(bytes, packet.size(), sent) != kZunOk) {
    // The packet is part of this connection's stream now and is lost with
    // it; the shutdown lets the receive thread report the loss.
    direct_->shutdownBoth();
    return true;
  }
  const std::size_t left = packet.size() - sent;
  bytes += sent;
  if (left == 0) return true;
  unsent_.assign(reinterpret_cast<const char*>(bytes), left);
  const std::int64_t before = queued_.fetch_add(1);
  lock.unlock();
  if (before == 0) wakeSender();
  return true;
}

void QelTcpClient::wakeSender() {
  // Taking the lock orders this wake after the sender's check of its wait
  // condition, so the notification cannot fall between check and sleep.
  { std::lock_guard lock(wakeMutex_); }
  wake_.notify_one();
}

void QelTcpClient::takeQueued(std::vector<tunnel::PacketPtr>& batch) {
  tunnel::PacketPtr taken[kQelSendBatchPackets];
  bool waited = false;
  for (;;) {
    std::size_t room = kQelSendBatchPackets - batch.size();
    if (room == 0) return;
    std::size_t n = sendQueue_.try_dequeue_bulk(taken, room);
    if (n > 0) {
      for (std::size_t i = 0; i < n; ++i) batch.push_back(std::move(taken[i]));
      return;
    }
    if (!batch.empty() || waited) return;
    std::unique_lock lock(wakeMutex_);
    bool woken = wake_.wait_for(lock, kSendWait, [this] {
      return queued_.load() > 0 || !connected_.load() || running_.load() != 1;
    });
    if (!woken || !connected_.load() || running_.load() != 1) return;
    waited = true;
  }
}

void QelTcpClient::sendLoop(std::shared_ptr<platform::TcpSocket> socket) {
  std::vector<tunnel::PacketPtr> batch = std::move(carried_);
  carried_.clear();
  batch.reserve(kQelSendBatchPackets);
  std::vector<iovec> parts;
  parts.reserve(kQelSendBatchPackets);
  while (running_.load() == 1 && connected_.load()) {
    takeQueued(batch);
    // Taken while the connection was going down: keep them for the next one.
    if (!connected_.load()) break;
    std::unique_lock lock(streamMutex_);
    bool wrote = false;
    int result = kZunOk;
    if (!unsent_.empty()) {
      // What a direct write left over goes before anything queued after it.
      result = socket->sendAll(unsent_.data(), unsent_.size());
      unsent_.clear();
      queued_.fetch_sub(1);
      wrote = true;
    }
    if (result == kZunOk && !batch.empty()) {
      // The longest prefix within the byte bound (at least one packet); the
      // rest waits for the next round.
      std::size_t count = 0;
      std::size_t bytes = 0;
      parts.clear();
      while (count < batch.size() && (count == 0 || bytes + batch[count]->size() <= kQelSendBatchBytes)) {
        tunnel::ip_packet& packet = *batch[count];
        // Once encrypted a packet belongs to this connection's stream: it is
        // sent now or dropped, never carried to the next connection.
        sending_.encryptFrame(packet);
        parts.push_back(iovec{packet.data(), packet.size()});
        bytes += packet.size();
        ++count;
      }
      result = socket->sendAllv(parts.data(), parts.size());
      batch.erase(batch.begin(), batch.begin() + static_cast<std::ptrdiff_t>(count));
      queued_.fetch_sub(static_cast<std::int64_t>(count));
      wrote = true;
    }
    lock.unlock();
    if (result != kZunOk) {
      socket->shutdownBoth();
      break;
    }
    // Woken for a packet counted but not queued yet: let its sender finish.
    if (!wrote) std::this_thread::yield();
  }
  carried_ = std::move(batch);
}

tunnel::PacketPtr QelTcpClient::takePacket() {
  while (running_.load() == 1) {
    tunnel::PacketPtr packet = pool_->acquire();
    if (packet) return packet;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return nullptr;
}

void QelTcpClient::receiveLoop(std::shared_ptr<platform::TcpSocket> socket) {
  QelFrameCutter cutter;
  QelFrameCutter::Acquire acquire = [this]() {
    tunnel::PacketPtr packet = takePacket();
    if (packet) packet->clear();
    return packet;
  };
  // Fragments of an earlier connection will never be completed.
  reassembler_.clear();
  QelFrameCutter::Deliver deliver = [this](const tunnel::PacketPtr& packet) {
    const auto joined = reassembler_.add(*packet, steadyMs());
    if (joined == tunnel::Ipv4Reassembler::Result::kHeld || joined == tunnel::Ipv4Reassembler::Result::kDropped) {
      return;
    }
    packet->addressRecord = divert::Address{};
    packet->addressRecord.Direction = divert::kDirectionInbound;
    packet->addressRecord.Impostor = 1;
    packet->needsInterface = true;
    deliverInbound(packet);
  };
  std::unique_ptr<std::uint8_t[]> buffer(new std::uint8_t[kQelReceiveChunk]);
  // Only used until the node's header has been consumed.
  ZunMemStream::MemPack headerChunk;
  while (running_.load() == 1 && connected_.load()) {
    std::size_t received = 0;
    if (socket->receive(buffer.get(), kQelReceiveChunk, received) != kZunOk) {
      // A stop or reconnect shuts the socket down on purpose: only a loss
      // while still connected is worth a line.
      if (connected_.exchange(false)) {
        log(base::LogLevel::kWarn,
            std::string("data connection to the node lost: ") + receiveEndText(socket->lastReceiveEnd()));
      }
      signalConnectionLost();
      break;
    }
    if (statistics_) statistics_->addReceived(received);
    const std::uint8_t* bytes = buffer.get();
    std::size_t count = received;
    if (receiving_.headerDone()) {
      // Past the header a chunk is payload: decrypt it where it lies.
      receiving_.streamDecrypt(buffer.get(), received);
    } else {
      headerChunk.clear();
      headerChunk.append(buffer.get(), static_cast<std::uint32_t>(received));
      if (!receiving_.decryptChunk(headerChunk)) {
        log(base::LogLevel::kError, "the node sent a bad session header on the data connection; the login is lost");
        loseLogin();
        return;
      }
      bytes = headerChunk.data();
      count = headerChunk.size();
    }
    if (!cutter.feed(bytes, count, acquire, deliver)) break;
  }
}

void QelTcpClient::reconnect() {
  if (running_.load() != 1) return;
  std::uint64_t now = clock_();
  if (reconnectSeen_ && now - lastReconnect_ < kQelBurstWindowMs) {
    ++burst_;
  } else {
    burst_ = 0;
  }
  reconnectSeen_ = true;
  lastReconnect_ = now;
  if (burst_ > kQelBurstGiveUp) {
    log(base::LogLevel::kError, "the data connection keeps failing; giving the session up");
    loseLogin();
    return;
  }
  // The login uses both streams, so the old data connection's threads must
  // be gone first.
  closeDataConnection();
  if (!loggedIn_.load() || burst_ > kQelBurstRelogin) {
    if (!login()) {
      loseLogin();
      return;
    }
  }
  if (!openDataConnection()) loseLogin();
}
