/*
 * Tests ZunTcpClient against a real loopback listener. The first test sets options before
 * connecting and reads them back from the connected descriptor. It then moves a large payload one
 * way and a short one the other way, and watches lastReceiveEnd move from kNone to kClosed once
 * the peer closes. The second test checks the result codes for an unconnected client, a refused
 * port and bad receive buffers. The third checks that a receive timeout set after connecting, and
 * shutdownBoth, each make later calls fail.
 */
#include "platform/tcp_socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>

namespace {

// A loopback listener on an ephemeral port.
struct Listener {
  int fd = -1;
  // Starts zeroed, so bind asks for port 0 and the kernel picks a free port; getsockname then
  // writes that port back so the tests can pass address straight to connect.
  sockaddr_in address{};
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A bind failure is only recorded, not fatal, so later steps still run against the descriptor.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    EXPECT_EQ(::listen(fd, 8), 0);
  }
  // Closing the listening socket makes its port refuse new connections, which the connect-failure
  // case depends on.
  ~Listener() { ::close(fd); }
  // Blocks until a queued connection exists; connect completes through the listen backlog, so
  // tests call this only after connect has returned.
  int acceptOne() const { return ::accept(fd, nullptr, nullptr); }
};

TEST(ZunTcpClientTest, ConnectsSendsReceivesAndAppliesStoredOptions) {
  Listener listener;
  ZunTcpClient client;
  client.setNoDelay(true);
  // Both values are given in milliseconds; the TCP_KEEPIDLE read below reports seconds, so 5000
  // must come back as 5.
  client.setKeepAlive(5000, 5000);
  client.setReceiveTimeout(2000);
  ASSERT_EQ(client.connect(listener.address), kZunOk);
  int peer = listener.acceptOne();
  ASSERT_GE(peer, 0);

  int value = 0;
  // Reused by each getsockopt below; all three options are int-sized, so the length stays right.
  socklen_t length = sizeof(value);
  ::getsockopt(client.descriptor(), IPPROTO_TCP, TCP_NODELAY, &value, &length);
  EXPECT_NE(value, 0);
  ::getsockopt(client.descriptor(), SOL_SOCKET, SO_KEEPALIVE, &value, &length);
  EXPECT_NE(value, 0);
  ::getsockopt(client.descriptor(), IPPROTO_TCP, TCP_KEEPIDLE, &value, &length);
  EXPECT_EQ(value, 5);

  // 1 MiB whose bytes depend on position (i * 7 truncated to char), so a lost, repeated or
  // reordered chunk makes the final comparison fail.
  std::string big(1 << 20, 'x');
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  ASSERT_EQ(client.sendAll(big.data(), big.size()), kZunOk);
  std::string got;
  char buffer[65536];
  // recv may return any part of what was sent, so it loops until the full length has arrived.
  while (got.size() < big.size()) {
    ssize_t n = ::recv(peer, buffer, sizeof(buffer), 0);
    ASSERT_GT(n, 0);
    got.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, big);

  ASSERT_EQ(::send(peer, "hello", 5, 0), 5);
  std::size_t received = 0;
  ASSERT_EQ(client.receive(buffer, sizeof(buffer), received), kZunOk);
  EXPECT_EQ(std::string(buffer, received), "hello");

  // A receive that got data leaves the end marker at kNone.
  EXPECT_EQ(client.lastReceiveEnd(), platform::ReceiveEnd::kNone);

  ::close(peer);
  // The peer's close makes the client's read return end of stream, which receive reports as a
  // failure with zero bytes and kClosed as the reason.
  EXPECT_EQ(client.receive(buffer, sizeof(buffer), received), kZunReceiveFailed);
  EXPECT_EQ(received, 0u);
  EXPECT_EQ(client.lastReceiveEnd(), platform::ReceiveEnd::kClosed);
}

TEST(ZunTcpClientTest, ResultCodesForMisuseAndFailures) {
  ZunTcpClient client;
  char buffer[16];
  std::size_t received = 0;
  EXPECT_EQ(client.receive(buffer, sizeof(buffer), received), kZunNoSocket);
  EXPECT_EQ(client.sendAll("x", 1), kZunNoSocket);

  sockaddr_in closedPort{};
  {
    // The listener is bound and then destroyed in this scope, so closedPort names a loopback port
    // that now refuses connections.
    Listener gone;
    closedPort = gone.address;
  }
  EXPECT_EQ(client.connect(closedPort), kZunConnectFailed);
  // A failed connect leaves no open socket behind.
  EXPECT_FALSE(client.isOpen());

  Listener listener;
  ASSERT_EQ(client.connect(listener.address), kZunOk);
  // Both a null buffer and a zero capacity are rejected before any read, even on a connected
  // client; nothing is accepted on the listener side, which connect does not need.
  EXPECT_EQ(client.receive(nullptr, 16, received), kZunBadBuffer);
  EXPECT_EQ(client.receive(buffer, 0, received), kZunBadBuffer);
}

TEST(ZunTcpClientTest, ReceiveTimeoutAndShutdownFailTheReceive) {
  Listener listener;
  ZunTcpClient client;
  ASSERT_EQ(client.connect(listener.address), kZunOk);
  int peer = listener.acceptOne();
  char buffer[16];
  std::size_t received = 0;
  // Set after connect: applies to the open socket at once.
  ASSERT_EQ(client.setReceiveTimeout(100), kZunOk);
  EXPECT_EQ(client.receive(buffer, sizeof(buffer), received), kZunReceiveFailed);
  EXPECT_EQ(client.lastReceiveEnd(), platform::ReceiveEnd::kTimedOut);

  // After shutting down both directions, receive and sendAll each fail without blocking, and the
  // peer is still open while they do.
  client.shutdownBoth();
  EXPECT_EQ(client.receive(buffer, sizeof(buffer), received), kZunReceiveFailed);
  EXPECT_EQ(client.sendAll("x", 1), kZunSendFailed);
  ::close(peer);
}

}  // namespace
