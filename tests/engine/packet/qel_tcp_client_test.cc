/*
 * Tests QelTcpClient against two kinds of fake node. FakeNode is a real loopback server whose
 * per-connection scripts talk the node's side of the protocol. NodeWriter and loginReply build the
 * encrypted bytes a node sends, and NodeReader decrypts and cuts the frames a client sends.
 * ScriptedSocket, handed to the client through its socket factory, replaces the network entirely
 * so receives, connect results and endings can be set chunk by chunk, and log lines captured. Each
 * test starts the client, lets the scripts answer, then checks the client's state, statistics,
 * events, delivered packets and what the node read.
 */
#include "engine/packet/qel_tcp_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Every NodeWriter, NodeReader and client in this file uses this key, so each side can decrypt the
// other's bytes.
constexpr char kKey[] = "test connection key";

// The address is zeroed, so the port is 0 and the kernel picks a free one; getsockname reads the
// chosen port back into `port` in host order.
int listenLoopback(std::uint16_t& port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  socklen_t length = sizeof(address);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  EXPECT_EQ(::listen(fd, 16), 0);
  port = ntohs(address.sin_port);
  return fd;
}

// MSG_NOSIGNAL turns a send to a closed peer into an error instead of a SIGPIPE that would kill
// the test. The ASSERT only returns from sendRaw, not from the calling test.
void sendRaw(int fd, const std::string& bytes) {
  ASSERT_EQ(::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
}

// Sends bytes in pieces ending at the given offsets, pausing between them so
// that each piece arrives in its own receive.
void sendPieces(int fd, const std::string& bytes, std::vector<std::size_t> cuts) {
  // The total size is added as a last cut so the tail is sent too, and a cut not past `from` sends
  // nothing. For example, 10 bytes with cuts {3, 7} go out as [0,3), [3,7) and [7,10), 30 ms
  // apart.
  std::size_t from = 0;
  cuts.push_back(bytes.size());
  for (std::size_t cut : cuts) {
    if (cut > from) sendRaw(fd, bytes.substr(from, cut - from));
    from = cut;
    std::this_thread::sleep_for(30ms);
  }
}

// The node's sending side of one connection.
struct NodeWriter {
  tunnel::CipherStream stream;
  NodeWriter() { stream.setKey(kKey, false); }
  // The encrypted bytes of one frame (the header goes in front of the first).
  std::string frame(const std::string& payload) {
    // appendFrame puts the payload behind a length prefix. The client-side tests count this prefix
    // as 2 bytes (1400 payload bytes give 1402 sent).
    std::string framed;
    appendFrame(framed, reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
    return raw(framed);
  }
  // Raw stream bytes with no framing (the header goes in front).
  std::string raw(const std::string& bytes) {
    // The stream keeps state across calls, so pieces made by one writer must be sent in the order
    // they were made; only the first gets the header.
    ZunMemStream::MemPack pack;
    pack.append(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    stream.encryptFrame(pack);
    return pack.toString();
  }
};

// A fresh writer must be passed so the reply carries the header, as readLogin on the client side
// expects a header and then one frame. The data port travels as a decimal string.
std::string loginReply(NodeWriter& writer, const std::string& token, std::uint16_t dataPort,
                       const std::string& tunnelAddress) {
  QelLoginReply reply{"ok", token, std::to_string(dataPort), tunnelAddress, {"e", "f", "g", "h"}, "42"};
  ZunMemStream::MemPack frame;
  EXPECT_TRUE(buildLoginReply(reply, frame));
  writer.stream.encryptFrame(frame);
  return frame.toString();
}

// The node's receiving side: the client's header and its frames.
struct NodeReader {
  tunnel::CipherStream stream;
  QelSpanCutter cutter;
  std::vector<std::string> frames;
  // NodeReader keys with true and NodeWriter with false, matching the two directions the tests
  // decrypt and encrypt.
  NodeReader() { stream.setKey(kKey, true); }
  // Decrypts received bytes and cuts frames; false on a bad header.
  bool feed(const std::string& bytes) {
    ZunMemStream::MemPack chunk;
    chunk.append(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
    // decryptChunk returns false on a header it rejects. The cutter keeps partial frames between
    // feeds, so a frame split over several receives comes out whole.
    if (!stream.decryptChunk(chunk)) return false;
    cutter.feed(chunk.data(), chunk.size(), [this](const std::uint8_t* p, std::size_t n) {
      frames.emplace_back(reinterpret_cast<const char*>(p), n);
    });
    return true;
  }
  // Reads until `count` frames arrived; false on close or time-out.
  bool readFrames(int fd, std::size_t count) {
    // A 5 s receive time-out makes a silent client fail the read, so the handler thread cannot
    // hang forever.
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    char buffer[4096];
    while (frames.size() < count) {
      ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
      // Zero means the client closed, and a negative value is an error or the time-out.
      if (n <= 0 || !feed(std::string(buffer, static_cast<std::size_t>(n)))) return false;
    }
    return true;
  }
};

// A scripted node on loopback: a login listener and a data listener, each
// connection handled by the script of the test on its own thread.
class FakeNode {
 public:
  using Handler = std::function<void(int fd, int index)>;

  // Both listeners get kernel-chosen loopback ports before the acceptor starts, so loginPort and
  // dataPort are valid as soon as the constructor returns.
  FakeNode(Handler onLogin, Handler onData) : onLogin_(std::move(onLogin)), onData_(std::move(onData)) {
    loginFd_ = listenLoopback(loginPort);
    dataFd_ = listenLoopback(dataPort);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~FakeNode() {
    // The acceptor is stopped first so no handler threads are added while they are being joined.
    stop_.store(true);
    acceptor_.join();
    {
      std::lock_guard lock(mutex_);
      // Shutting down every accepted socket wakes handlers blocked in recv (drain, readFrames), so
      // the joins below can finish. The fds are closed only after the joins, so no handler uses a
      // closed number.
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : handlers_) t.join();
    for (int fd : open_) ::close(fd);
    ::close(loginFd_);
    ::close(dataFd_);
  }

  std::uint16_t loginPort = 0;
  std::uint16_t dataPort = 0;
  // These counters count accepted connections per listener. Each connection's index is the count
  // before it: 0 for the first.
  std::atomic<int> logins{0};
  std::atomic<int> dataConnections{0};

 private:
  void acceptLoop() {
    while (!stop_.load()) {
      pollfd fds[2] = {{loginFd_, POLLIN, 0}, {dataFd_, POLLIN, 0}};
      // The 50 ms poll time-out bounds how long the loop takes to notice stop_.
      if (::poll(fds, 2, 50) <= 0) continue;
      for (int i = 0; i < 2; ++i) {
        if (!(fds[i].revents & POLLIN)) continue;
        int fd = ::accept(fds[i].fd, nullptr, nullptr);
        if (fd < 0) continue;
        // Tests use this index to treat connections differently, such as dropping only the first
        // data connection.
        int index = (i == 0 ? logins : dataConnections).fetch_add(1);
        std::lock_guard lock(mutex_);
        open_.push_back(fd);
        Handler& handler = i == 0 ? onLogin_ : onData_;
        // The handler is captured by reference to the member, which outlives the thread because
        // the destructor joins all handlers. A null handler (as in
        // StartFailsWhenTheLoginIsNotAnswered) leaves the connection open until destruction.
        handlers_.emplace_back([&handler, fd, index] {
          if (handler) handler(fd, index);
        });
      }
    }
  }

  Handler onLogin_;
  Handler onData_;
  int loginFd_ = -1;
  int dataFd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<int> open_;
  std::vector<std::thread> handlers_;
  std::thread acceptor_;
};

// The client's login request (header and one frame) as the node reads it.
struct LoginRequest {
  // ok stays false unless a whole frame was read. s0 is what the reader's stream reports after the
  // header: "*login*" on a login, the token on a data connection.
  bool ok = false;
  std::string s0;
  QelLoginRequest fields;
};

LoginRequest readLogin(int fd) {
  NodeReader reader;
  LoginRequest request;
  // Only the first frame is parsed, because a login request is a header and one frame.
  if (!reader.readFrames(fd, 1)) return request;
  const std::string& frame = reader.frames[0];
  request.s0 = reader.stream.s0();
  request.fields = parseLoginRequest(reinterpret_cast<const std::uint8_t*>(frame.data()), frame.size());
  request.ok = true;
  return request;
}

// Holds a data connection open until the client closes it.
void drain(int fd) {
  // This returns when the client closes, or when the FakeNode destructor shuts the socket down.
  char buffer[4096];
  while (::recv(fd, buffer, sizeof(buffer), 0) > 0) {
  }
}

struct Client {
  QelTcpClient client;
  std::shared_ptr<qel_statistics> statistics = std::make_shared<qel_statistics>();
  // Manual-reset events stay set once signalled, so wait(0ms) later tells whether the event ever
  // fired.
  std::shared_ptr<platform::Event> loginLost = std::make_shared<platform::Event>(platform::Event::Reset::kManual);
  std::shared_ptr<platform::Event> connectionLost =
      std::make_shared<platform::Event>(platform::Event::Reset::kManual);
  std::mutex mutex;
  std::vector<tunnel::PacketPtr> inbound;

  explicit Client(const FakeNode& node) {
    // The login address and port are given in network order. The data port is not configured; the
    // client learns it from the login reply.
    client.configure(kKey, "alice", "secret", htonl(INADDR_LOOPBACK), htons(node.loginPort));
    client.setStatistics(statistics);
    client.setEvents(loginLost, connectionLost);
    client.setMachineId("machine-1");
    client.setInboundHandler([this](const tunnel::PacketPtr& packet) {
      std::lock_guard lock(mutex);
      inbound.push_back(packet);
    });
  }
  std::vector<std::string> inboundBytes() {
    // Packets arrive on the client's own thread through the handler, so this copies under the same
    // lock.
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (const auto& p : inbound) out.push_back(p->toString());
    return out;
  }
};

template <class Predicate>
bool waitFor(Predicate predicate) {
  // Polls every 10 ms for about 5 s, then checks one last time so a late success still counts.
  for (int i = 0; i < 500; ++i) {
    if (predicate()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return predicate();
}

// A standard login answer: token "tok", the node's data port, 10.8.0.2.
FakeNode::Handler answerLogin(const std::uint16_t* dataPort, std::string tunnelAddress = "10.8.0.2") {
  // The data port is taken by pointer because the FakeNode must exist before its port is known.
  // The test fills it in after construction, before the client logs in and this handler reads it.
  return [dataPort, tunnelAddress](int fd, int) {
    if (!readLogin(fd).ok) return;
    NodeWriter writer;
    sendRaw(fd, loginReply(writer, "tok", *dataPort, tunnelAddress));
  };
}

TEST(QelTcpClientTest, LoginSendsCredentialsAndParsesSplitReplies) {
  struct Case {
    const char* tunnelAddress;
    std::vector<std::size_t> cuts;  // where the reply is split into receives
    std::uint32_t expected;         // network order
  };
  // An address that does not parse ("not-an-ip", or an octet of 256) still gives a successful
  // login, with address 0. The cuts split the reply inside the header and inside the frame.
  const Case cases[] = {
      {"10.8.0.2", {}, htonl(0x0A080002)},
      {"10.8.0.3", {3, 9, 12, 20, 30}, htonl(0x0A080003)},  // header and frame cut apart
      {"not-an-ip", {1}, 0},
      {"10.8.0.256", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tunnelAddress);
    LoginRequest seen;
    std::uint16_t dataPort = 0;
    FakeNode node(
        [&](int fd, int) {
          seen = readLogin(fd);
          NodeWriter writer;
          sendPieces(fd, loginReply(writer, "token-1", dataPort, c.tunnelAddress), c.cuts);
        },
        [](int fd, int) { drain(fd); });
    // This assignment happens before the client starts, so the login handler, which captured
    // dataPort by reference, sends the real port.
    dataPort = node.dataPort;
    Client client(node);
    // start returns only after both the login and the data connection, so loggedIn and connected
    // are already true here.
    ASSERT_TRUE(client.client.start());
    EXPECT_TRUE(client.client.loggedIn());
    EXPECT_TRUE(client.client.connected());
    EXPECT_EQ(client.client.token(), "token-1");
    EXPECT_EQ(client.client.dataPort(), node.dataPort);
    EXPECT_EQ(client.client.address(), c.expected);
    EXPECT_TRUE(seen.ok);
    EXPECT_EQ(seen.s0, "*login*");
    EXPECT_EQ(seen.fields.username, "alice");
    EXPECT_EQ(seen.fields.password, "secret");
    EXPECT_EQ(seen.fields.kind, "pc");
    EXPECT_EQ(seen.fields.machineId, "machine-1");
    client.client.stop();
  }
}

TEST(QelTcpClientTest, StartFailsWhenTheLoginIsNotAnswered) {
  // A rejected login: the node closes without a reply.
  FakeNode node([](int fd, int) { ::shutdown(fd, SHUT_RDWR); }, nullptr);
  Client client(node);
  EXPECT_FALSE(client.client.start());
  // After a failed start, send refuses packets instead of queueing them.
  EXPECT_FALSE(client.client.send(std::make_shared<tunnel::ip_packet>(20)));
}

TEST(QelTcpClientTest, FramesFromTheNodeAreCutAcrossReceives) {
  std::uint16_t dataPort = 0;
  std::string stream;
  std::vector<std::size_t> cuts;
  {
    NodeWriter writer;
    std::string a = writer.frame("AAA");  // carries the 8-byte header in front
    std::string empty = writer.frame("");
    std::string b = writer.frame(std::string(300, 'B'));
    std::string c = writer.frame("C");
    // The four frames come from one writer and are concatenated in the order they were encrypted,
    // so the node stream stays valid.
    stream = a + empty + b + c;
    // Header split in two; B's length prefix split between its two bytes.
    cuts = {5, a.size() + empty.size() + 1, a.size() + empty.size() + 100};
  }
  // With a 13-byte first frame (8 header, 2 prefix, 3 payload) and a 10-byte empty frame, the cuts
  // fall at 5 (inside the header), 24 (between B's two prefix bytes) and 123 (inside B's payload).
  FakeNode node(answerLogin(&dataPort), [&](int fd, int) {
    sendPieces(fd, stream, cuts);
    drain(fd);
  });
  dataPort = node.dataPort;
  Client client(node);
  ASSERT_TRUE(client.client.start());
  ASSERT_TRUE(waitFor([&] { return client.inboundBytes().size() >= 3; }));
  // This extra wait lets any unexpected fourth packet, such as one for the empty frame, arrive
  // before the exact comparison.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(client.inboundBytes(), (std::vector<std::string>{"AAA", std::string(300, 'B'), "C"}));
  // receivedBytes counts raw stream bytes: the header, the prefixes and the empty frame, not only
  // payloads.
  EXPECT_EQ(client.statistics->receivedBytes(), stream.size());
  {
    std::lock_guard lock(client.mutex);
    for (const auto& packet : client.inbound) {
      // Each delivered packet is expected to be marked inbound, with these address-record fields
      // and needsInterface set.
      EXPECT_EQ(packet->addressRecord.Direction, divert::kDirectionInbound);
      EXPECT_EQ(packet->addressRecord.Impostor, 1);
      EXPECT_EQ(packet->addressRecord.PseudoIPChecksum, 0);
      EXPECT_EQ(packet->addressRecord.IfIdx, 0u);
      EXPECT_TRUE(packet->needsInterface);
    }
  }
  EXPECT_FALSE(client.loginLost->wait(0ms));
}

TEST(QelTcpClientTest, ReceivedBytesCountEvenWithoutACompleteFrame) {
  std::uint16_t dataPort = 0;
  NodeWriter writer;
  // 8 header bytes, a length of 60000, and filler up to 4096 bytes in all.
  std::string bytes = writer.raw(std::string("\x60\xEA", 2) + std::string(4096 - 8 - 2, 'x'));
  // raw adds only the 8 header bytes, so a 4088-byte input gives exactly 4096. The 60000-byte
  // frame cannot finish within the 4086 bytes that follow, so nothing is delivered, yet every byte
  // is counted.
  ASSERT_EQ(bytes.size(), 4096u);
  FakeNode node(answerLogin(&dataPort), [&](int fd, int) {
    sendRaw(fd, bytes);
    drain(fd);
  });
  dataPort = node.dataPort;
  Client client(node);
  ASSERT_TRUE(client.client.start());
  ASSERT_TRUE(waitFor([&] { return client.statistics->receivedBytes() == 4096; }));
  EXPECT_TRUE(client.inboundBytes().empty());
}

TEST(QelTcpClientTest, UnknownHeaderTypeLosesTheLogin) {
  std::uint16_t dataPort = 0;
  tunnel::CipherStream stream;
  stream.setKey(kKey, false);
  std::uint8_t header[8] = {3, 1, 2, 3, 4, 5, 6, 3};
  // The header is encrypted by hand and sent alone on the data connection. The client is expected
  // to reject it, signal loginLost and drop the login while the TCP session itself stays up.
  tunnel::CipherStream::blockEncrypt(header, stream.key1());
  stream.streamEncrypt(header, sizeof(header));
  std::string bytes(reinterpret_cast<char*>(header), sizeof(header));
  FakeNode node(answerLogin(&dataPort), [&](int fd, int) {
    sendRaw(fd, bytes);
    drain(fd);
  });
  dataPort = node.dataPort;
  Client client(node);
  ASSERT_TRUE(client.client.start());
  ASSERT_TRUE(client.loginLost->wait(5000ms));
  EXPECT_FALSE(client.client.loggedIn());
  EXPECT_TRUE(client.inboundBytes().empty());
}

TEST(QelTcpClientTest, SentPacketsAreFramedBehindTheTokenHeader) {
  std::uint16_t dataPort = 0;
  NodeReader reader;
  std::atomic<bool> done{false};
  FakeNode node(answerLogin(&dataPort), [&](int fd, int) {
    done.store(reader.readFrames(fd, 2));
    drain(fd);
  });
  dataPort = node.dataPort;
  Client client(node);
  ASSERT_TRUE(client.client.start());
  std::string first(1400, '\0');
  for (std::size_t i = 0; i < first.size(); ++i) first[i] = static_cast<char>(i);
  auto packet = std::make_shared<tunnel::ip_packet>(0);
  packet->append(first.data(), 1400);
  ASSERT_TRUE(client.client.send(packet));
  // sentBytes counts the payload plus 2 prefix bytes per frame: 1400 + 2 = 1402, then 2 + 2 more
  // gives 1406.
  EXPECT_EQ(client.statistics->sentBytes(), 1402u);
  auto second = std::make_shared<tunnel::ip_packet>(0);
  second->append("xy", 2);
  ASSERT_TRUE(client.client.send(second));
  EXPECT_EQ(client.statistics->sentBytes(), 1406u);
  // Too large for a 16-bit frame length.
  EXPECT_FALSE(client.client.send(std::make_shared<tunnel::ip_packet>(70000)));

  // The node reads exactly two frames, so the refused 70000-byte packet must not have produced a
  // frame.
  ASSERT_TRUE(waitFor([&] { return done.load(); }));
  EXPECT_EQ(reader.stream.s0(), "tok");
  EXPECT_EQ(reader.frames, (std::vector<std::string>{first, "xy"}));
}

// Many packets of mixed sizes queued at once go out in batches (split by
// the batch's packet and byte bounds, and held back while the node does not
// read) and arrive whole and in order.
TEST(QelTcpClientTest, BurstsOfMixedSizesArriveInOrder) {
  std::vector<std::string> payloads;
  // The first ten payloads use letters 'a' to 'j' and include five at the largest 16-bit length,
  // 65535, and one empty payload.
  for (std::size_t size : {1u, 1400u, 65535u, 0u, 20u, 65535u, 65535u, 65535u, 65535u, 3u}) {
    payloads.push_back(std::string(size, static_cast<char>('a' + payloads.size())));
  }
  // The 300 more payloads have sizes 40 + (i*37) % 1400, from 40 to 1439 bytes; i = 1 gives 77.
  for (int i = 0; i < 300; ++i) payloads.push_back(std::string(40 + (i * 37) % 1400, static_cast<char>(i)));
  std::vector<std::string> expected;
  for (const std::string& p : payloads) {
    if (!p.empty()) expected.push_back(p);  // an empty frame carries nothing
  }

  std::uint16_t dataPort = 0;
  NodeReader reader;
  std::atomic<bool> done{false};
  FakeNode node(answerLogin(&dataPort), [&](int fd, int) {
    std::this_thread::sleep_for(100ms);  // let the socket buffers fill and the queue build up
    done.store(reader.readFrames(fd, expected.size()));
    drain(fd);
  });
  dataPort = node.dataPort;
  Client client(node);
  ASSERT_TRUE(client.client.start());
  std::uint64_t framed = 0;
  for (const std::string& p : payloads) {
    auto packet = std::make_shared<tunnel::ip_packet>(0);
    packet->append(p.data(), static_cast<std::uint32_t>(p.size()));
    ASSERT_TRUE(client.client.send(packet));
    // The empty payload adds 2 here as well: it is framed and counted, though the node gets no
    // frame for it.
    framed += p.size() + 2;
  }
  // The count matches right after the sends return, before the node has read anything.
  EXPECT_EQ(client.statistics->sentBytes(), framed);
  ASSERT_TRUE(waitFor([&] { return done.load(); })) << reader.frames.size() << " frames";
  ASSERT_EQ(reader.frames.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) ASSERT_EQ(reader.frames[i], expected[i]) << i;
}

TEST(QelTcpClientTest, PacketQueuedWhileDownIsSentAfterReconnect) {
  std::uint16_t dataPort = 0;
  NodeReader reader;
  std::atomic<bool> done{false};
  FakeNode node(answerLogin(&dataPort), [&](int fd, int index) {
    // The first data connection is closed at once, and the second reads one frame.
    if (index == 0) {
      ::shutdown(fd, SHUT_RDWR);  // the node drops the first data connection
      return;
    }
    done.store(reader.readFrames(fd, 1));
    drain(fd);
  });
  dataPort = node.dataPort;
  Client client(node);
  ASSERT_TRUE(client.client.start());
  ASSERT_TRUE(client.connectionLost->wait(5000ms));
  EXPECT_FALSE(client.client.connected());
  auto packet = std::make_shared<tunnel::ip_packet>(0);
  packet->append("queued", 6);
  // While the data connection is down, send still accepts the packet and holds it until the next
  // connection.
  ASSERT_TRUE(client.client.send(packet));

  // reconnect reopens only the data connection (logins stays 1), and the held packet goes out
  // behind the token header.
  client.client.reconnect();
  EXPECT_TRUE(client.client.connected());
  ASSERT_TRUE(waitFor([&] { return done.load(); }));
  EXPECT_EQ(reader.stream.s0(), "tok");
  EXPECT_EQ(reader.frames, (std::vector<std::string>{"queued"}));
  EXPECT_EQ(node.logins.load(), 1);
  EXPECT_FALSE(client.loginLost->wait(0ms));
}

TEST(QelTcpClientTest, ReconnectBurstLogsInAgainThenGivesUp) {
  std::uint16_t dataPort = 0;
  FakeNode node(answerLogin(&dataPort), [](int fd, int) { drain(fd); });
  dataPort = node.dataPort;
  Client client(node);
  std::uint64_t now = 1000000;
  // The injected clock lets the test space reconnects exactly; 10000 is 10 s in the test's own
  // comments.
  client.client.setClock([&now] { return now; });
  ASSERT_TRUE(client.client.start());

  // Spaced 10 s apart: only the data connection is reopened, never given up.
  for (int call = 1; call <= 13; ++call) {
    // The thirteen spaced calls each open one data connection: 1 from start plus 13 gives 14, with
    // no new login.
    now += 10000;
    client.client.reconnect();
  }
  EXPECT_EQ(node.logins.load(), 1);
  ASSERT_TRUE(waitFor([&] { return node.dataConnections.load() == 14; }));
  EXPECT_FALSE(client.loginLost->wait(0ms));

  for (int call = 1; call <= 12; ++call) {
    SCOPED_TRACE(call);
    int loginsBefore = node.logins.load();
    int dataBefore = node.dataConnections.load();
    // The first call starts the burst: it is 10 s after the one before.
    now += call == 1 ? 10000 : 9999;
    // In the burst, calls after the first come 9999 apart, just under 10 s. Calls 1 to 6 reopen
    // data only, calls 7 to 11 also log in again, and call 12 opens nothing, signals loginLost and
    // clears the token.
    client.client.reconnect();
    std::this_thread::sleep_for(20ms);  // let the node count what arrived
    if (call < 12) {
      EXPECT_EQ(node.logins.load() - loginsBefore, call >= 7 ? 1 : 0);
      EXPECT_TRUE(waitFor([&] { return node.dataConnections.load() == dataBefore + 1; }));
      EXPECT_FALSE(client.loginLost->wait(0ms));
    } else {
      EXPECT_EQ(node.logins.load(), loginsBefore);
      EXPECT_EQ(node.dataConnections.load(), dataBefore);
      EXPECT_TRUE(client.loginLost->wait(0ms));
      EXPECT_FALSE(client.client.loggedIn());
      EXPECT_TRUE(client.client.token().empty());
    }
  }
}

// A scripted socket, to drive the client without a network: connect
// answers with a set result, sends are recorded, and receive hands out the
// scripted chunks one per call; after them it ends as scripted, or waits for
// more chunks (or a shutdown) when no end is set.
class ScriptedSocket final : public platform::TcpSocket {
 public:
  // With no chunks and end kNone, receive blocks until shutdownBoth or close. Data sockets use
  // this to stay open until the client stops.
  explicit ScriptedSocket(int connectResult = kZunOk, std::vector<std::string> chunks = {},
                          platform::ReceiveEnd end = platform::ReceiveEnd::kNone)
      : connectResult_(connectResult), chunks_(std::move(chunks)), end_(end) {}

  // This counts connects so tests can see retries, and records the port in host order so tests can
  // check which port was dialled.
  int connect(const sockaddr_in& address) override {
    std::lock_guard lock(mutex_);
    ++connects_;
    port_ = ntohs(address.sin_port);
    return connectResult_;
  }
  int setKeepAlive(std::uint32_t, std::uint32_t) override { return kZunOk; }
  int setSendTimeout(std::uint32_t) override { return kZunOk; }
  int setReceiveTimeout(std::uint32_t) override { return kZunOk; }
  int setNoDelay(bool) override { return kZunOk; }
  int sendAll(const void* bytes, std::size_t count) override {
    std::lock_guard lock(mutex_);
    sent_.append(static_cast<const char*>(bytes), count);
    return kZunOk;
  }
  int sendAllv(iovec* parts, std::size_t count) override {
    std::lock_guard lock(mutex_);
    for (std::size_t i = 0; i < count; ++i) sent_.append(static_cast<const char*>(parts[i].iov_base), parts[i].iov_len);
    return kZunOk;
  }
  int receive(void* buffer, std::size_t capacity, std::size_t& received) override {
    received = 0;
    std::unique_lock lock(mutex_);
    // This waits for a chunk, a scripted end or a shutdown; push and shutdownBoth notify the
    // condition variable.
    more_.wait(lock, [this] { return next_ < chunks_.size() || end_ != platform::ReceiveEnd::kNone || shut_; });
    // A shutdown wins over chunks still queued. A chunk larger than `capacity` is handed out over
    // several calls; the rest stays in place until it is used up.
    if (next_ < chunks_.size() && !shut_) {
      std::string& chunk = chunks_[next_];
      received = std::min(capacity, chunk.size());
      std::memcpy(buffer, chunk.data(), received);
      chunk.erase(0, received);
      if (chunk.empty()) ++next_;
      lastEnd_ = platform::ReceiveEnd::kNone;
      return kZunOk;
    }
    // After the chunks are used up, receive fails. lastReceiveEnd reports kClosed after a
    // shutdown, otherwise the scripted end.
    lastEnd_ = shut_ ? platform::ReceiveEnd::kClosed : end_;
    return kZunReceiveFailed;
  }
  platform::ReceiveEnd lastReceiveEnd() const override { return lastEnd_; }
  void shutdownBoth() override {
    std::lock_guard lock(mutex_);
    shut_ = true;
    more_.notify_all();
  }
  // close shuts down too, so a receive blocked on another thread wakes and returns.
  void close() override { shutdownBoth(); }

  // This adds a chunk after construction and wakes a receive that is waiting.
  void push(std::string chunk) {
    std::lock_guard lock(mutex_);
    chunks_.push_back(std::move(chunk));
    more_.notify_all();
  }
  std::string sent() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  int connects() {
    std::lock_guard lock(mutex_);
    return connects_;
  }
  std::uint16_t port() {
    std::lock_guard lock(mutex_);
    return port_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable more_;
  const int connectResult_;
  std::vector<std::string> chunks_;
  std::size_t next_ = 0;
  const platform::ReceiveEnd end_;
  platform::ReceiveEnd lastEnd_ = platform::ReceiveEnd::kNone;
  bool shut_ = false;
  std::string sent_;
  int connects_ = 0;
  std::uint16_t port_ = 0;
};

// A client whose sockets are the given scripted ones, in order (a login
// socket, then data sockets), and whose log lines are recorded.
struct ScriptedClient {
  QelTcpClient client;
  std::vector<std::shared_ptr<ScriptedSocket>> sockets;
  std::size_t handedOut = 0;
  std::shared_ptr<platform::Event> loginLost = std::make_shared<platform::Event>(platform::Event::Reset::kManual);
  std::shared_ptr<platform::Event> connectionLost =
      std::make_shared<platform::Event>(platform::Event::Reset::kManual);
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<std::string> inbound;

  // This password is distinctive, so a test can search every log line for it.
  static constexpr char kPassword[] = "pass-7Qx!";

  explicit ScriptedClient(std::vector<std::shared_ptr<ScriptedSocket>> script) : sockets(std::move(script)) {
    client.configure(kKey, "alice", kPassword, htonl(0x0A000001), htons(7000));
    client.setEvents(loginLost, connectionLost);
    client.setMachineId("machine-1");
    client.setSocketFactory([this]() -> std::shared_ptr<platform::TcpSocket> {
      // Sockets are handed out in script order: the login socket first, then data sockets. Past
      // the script, each new socket's connect fails, so extra attempts cannot reach a node.
      if (handedOut < sockets.size()) return sockets[handedOut++];
      return std::make_shared<ScriptedSocket>(kZunConnectFailed);
    });
    client.setLogSink([this](base::LogLevel, std::string_view line) {
      std::lock_guard lock(mutex);
      lines.emplace_back(line);
    });
    client.setInboundHandler([this](const tunnel::PacketPtr& packet) {
      std::lock_guard lock(mutex);
      inbound.push_back(packet->toString());
    });
  }
  std::vector<std::string> logLines() {
    std::lock_guard lock(mutex);
    return lines;
  }
  std::vector<std::string> received() {
    std::lock_guard lock(mutex);
    return inbound;
  }
};

// Cuts bytes into pieces of the given sizes (the rest as the last piece).
std::vector<std::string> pieces(const std::string& bytes, const std::vector<std::size_t>& sizes) {
  std::vector<std::string> out;
  std::size_t at = 0;
  // For example, 20 bytes with sizes {3, 10} give pieces of 3, 10 and 7 bytes. substr clamps, so
  // sizes past the end give short or empty pieces.
  for (std::size_t n : sizes) {
    out.push_back(bytes.substr(at, n));
    at += n;
  }
  if (at < bytes.size()) out.push_back(bytes.substr(at));
  return out;
}

// A login reply delivered one byte per receive, node frames with the
// header and a length prefix split across receives, and the client's
// packets behind its token header: all through scripted sockets.
TEST(QelTcpClientScriptedTest, LoginAndFramesWithoutANetwork) {
  NodeWriter loginWriter;
  const std::string reply = loginReply(loginWriter, "tok", 7001, "10.8.0.9");
  // The login reply arrives one byte per receive and then reports a close, so the client must
  // rebuild the header and frame from single bytes.
  auto login = std::make_shared<ScriptedSocket>(kZunOk, pieces(reply, std::vector<std::size_t>(reply.size(), 1)),
                                                platform::ReceiveEnd::kClosed);
  NodeWriter dataWriter;
  const std::string a = dataWriter.frame("AAA");  // 8 header bytes in front
  const std::string b = dataWriter.frame(std::string(300, 'B'));
  // a is 13 bytes (8 header, 2 prefix, "AAA"), so the third piece, a.size() - 12 bytes, ends one
  // byte into B's 2-byte length prefix. The pieces are 3, 10, 1, 50, then the rest.
  auto data = std::make_shared<ScriptedSocket>(kZunOk, pieces(a + b, {3, 10, a.size() - 13 + 1, 50}));
  ScriptedClient c({login, data});

  ASSERT_TRUE(c.client.start());
  EXPECT_EQ(c.client.token(), "tok");
  EXPECT_EQ(c.client.address(), htonl(0x0A080009));
  // The login goes to the configured port 7000; the data connection goes to 7001, taken from the
  // reply.
  EXPECT_EQ(login->port(), 7000);
  EXPECT_EQ(data->port(), 7001);
  NodeReader loginReader;
  ASSERT_TRUE(loginReader.feed(login->sent()));
  EXPECT_EQ(loginReader.stream.s0(), "*login*");
  ASSERT_EQ(loginReader.frames.size(), 1u);
  const QelLoginRequest request = parseLoginRequest(reinterpret_cast<const std::uint8_t*>(loginReader.frames[0].data()),
                                                    loginReader.frames[0].size());
  EXPECT_EQ(request.username, "alice");
  EXPECT_EQ(request.password, ScriptedClient::kPassword);
  EXPECT_EQ(request.machineId, "machine-1");

  ASSERT_TRUE(waitFor([&] { return c.received().size() == 2; }));
  EXPECT_EQ(c.received(), (std::vector<std::string>{"AAA", std::string(300, 'B')}));

  auto packet = std::make_shared<tunnel::ip_packet>(0);
  packet->append("xy", 2);
  ASSERT_TRUE(c.client.send(packet));
  NodeReader dataReader;
  ASSERT_TRUE(waitFor([&] {
    // Each try decrypts all sent bytes with a fresh reader, because a reader's stream state would
    // be spoiled by feeding the same bytes twice.
    NodeReader r;
    return r.feed(data->sent()) && r.frames.size() == 1;
  }));
  ASSERT_TRUE(dataReader.feed(data->sent()));
  EXPECT_EQ(dataReader.stream.s0(), "tok");
  EXPECT_EQ(dataReader.frames, std::vector<std::string>{"xy"});

  c.client.stop();
  EXPECT_FALSE(c.loginLost->wait(0ms));
  // A session that succeeds writes no log lines.
  EXPECT_TRUE(c.logLines().empty());
}

TEST(QelTcpClientScriptedTest, BadHeaderFromTheNodeEndsTheSessionWithLoginLost) {
  NodeWriter loginWriter;
  const std::vector<std::string> reply = {loginReply(loginWriter, "tok", 7001, "10.8.0.9")};
  auto login = std::make_shared<ScriptedSocket>(kZunOk, reply, platform::ReceiveEnd::kClosed);
  tunnel::CipherStream stream;
  stream.setKey(kKey, false);
  std::uint8_t header[8] = {1, 9, 9, 9, 9, 9, 9, 2};  // types 1 and 2: no such header
  tunnel::CipherStream::blockEncrypt(header, stream.key1());
  stream.streamEncrypt(header, sizeof(header));
  const std::string bad(reinterpret_cast<char*>(header), sizeof(header));
  // The bad header arrives in two receives, 5 bytes and then 3. The socket then waits, since no
  // end is set.
  auto data = std::make_shared<ScriptedSocket>(kZunOk, pieces(bad, {5}));
  ScriptedClient c({login, data});

  ASSERT_TRUE(c.client.start());
  ASSERT_TRUE(c.loginLost->wait(5000ms));
  EXPECT_FALSE(c.client.loggedIn());
  EXPECT_TRUE(c.client.token().empty());
  // Only loginLost fires for a rejected header, not connectionLost, and exactly one log line gives
  // the reason.
  EXPECT_FALSE(c.connectionLost->wait(0ms));
  EXPECT_TRUE(c.received().empty());
  const auto lines = c.logLines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("bad session header"), std::string::npos) << lines[0];
  c.client.stop();
}

// Every way a login can fail leaves one line that says why, and no line
// ever carries the password.
TEST(QelTcpClientScriptedTest, EachLoginFailureSaysWhyWithoutThePassword) {
  using End = platform::ReceiveEnd;
  NodeWriter good;
  const std::string reply = loginReply(good, "tok", 7001, "10.8.0.9");
  // The same reply encrypted under another key.
  tunnel::CipherStream otherKey;
  // The reply is built and encrypted with a different key, so its frame cannot be read with kKey.
  otherKey.setKey("another key", false);
  ZunMemStream::MemPack wrongKey;
  ASSERT_TRUE(buildLoginReply(QelLoginReply{"ok", "tok", "7001", "10.8.0.9", {}, "0"}, wrongKey));
  otherKey.encryptFrame(wrongKey);
  NodeWriter noPortWriter;
  // A data port of 0 in an otherwise valid reply counts as a bad reply.
  const std::string noPort = loginReply(noPortWriter, "tok", 0, "10.8.0.9");

  struct Case {
    const char* name;
    int connectResult;
    std::vector<std::string> chunks;
    End end;
    const char* reason;
    int connects;
  };
  // Connect failures (refused, timed out) are tried 3 times before start fails; failures after a
  // connect succeeds end after 1. A cut reply lacks its last 3 bytes before the close.
  const Case cases[] = {
      {"refused", kZunConnectFailed, {}, End::kNone, "refused", 3},
      {"connect timed out", kZunConnectTimedOut, {}, End::kNone, "timed out", 3},
      {"no answer", kZunOk, {}, End::kTimedOut, "timed out", 1},
      {"closed at once", kZunOk, {}, End::kClosed, "rejected", 1},
      {"wrong key", kZunOk, {wrongKey.toString()}, End::kClosed, "bad reply", 1},
      {"no data port", kZunOk, {noPort}, End::kClosed, "bad reply", 1},
      {"cut reply", kZunOk, {reply.substr(0, reply.size() - 3)}, End::kClosed, "bad reply", 1},
      {"receive error", kZunOk, {}, End::kError, "receive failed", 1},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto login = std::make_shared<ScriptedSocket>(k.connectResult, k.chunks, k.end);
    ScriptedClient c({login});
    EXPECT_FALSE(c.client.start());
    EXPECT_FALSE(c.client.loggedIn());
    EXPECT_EQ(login->connects(), k.connects);
    const auto lines = c.logLines();
    ASSERT_EQ(lines.size(), 1u);
    // The line must name the login address, port and user, then the reason from the case, and must
    // not contain the password.
    EXPECT_NE(lines[0].find("node login to 10.0.0.1:7000 as \"alice\" failed: "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(k.reason), std::string::npos) << lines[0];
    EXPECT_EQ(lines[0].find(ScriptedClient::kPassword), std::string::npos) << lines[0];
  }
}

}  // namespace
