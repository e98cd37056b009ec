// The node tunnel: IP packets to and from a remote acceleration node.
//
// QelTcpClient logs in on a short-lived login connection (which yields a
// session token, the data port and the tunnel address), then keeps one data
// connection open on which packets travel both ways as frames: a 16-bit
// little-endian length followed by the packet (messages and framing:
// node_protocol.h). Both connections are
// encrypted with a CipherStream per direction, keyed from the connection
// key. A packet handed to send while nothing is queued, no other thread
// is writing and the WriteBudget allows it (short bursts, not a steady
// stream) is encrypted and written at once, on the caller's thread,
// without blocking it (what the socket has no room for is kept for the send
// thread), so a lone packet costs no thread hand-off. Otherwise it is
// queued: a send thread drains the send queue in batches (up to
// kQelSendBatchPackets packets or kQelSendBatchBytes bytes), encrypts each
// packet in place and writes the batch with one system call; it is woken
// only when the queue goes from empty to non-empty. Either way the packets
// of one calling thread leave in the order it handed them over, and the
// sending stream is used by one thread at a time. A receive thread reads
// up to kQelReceiveChunk bytes at a time, decrypts them in place, cuts
// frames, joins IPv4 fragments into whole datagrams (Ipv4Reassembler) and
// hands the packets to deliverInbound. Losses are reported through two
// events the session owns: connectionLost (the session then calls
// reconnect) and loginLost (the session is over). Failures are explained
// through an optional log sink (never with the password).
//
// Sockets come from a platform::TcpSocketFactory (the system's by default),
// one per login and one per data connection.
//
// Threads: configure, set*, start, stop and reconnect belong to one thread
// (the session thread). send may be called from any thread. The inbound
// handler runs on the receive thread.
#pragma once

#include <concurrentqueue/concurrentqueue.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log_sink.h"
#include "engine/packet/cipher_stream.h"
#include "engine/packet/ip_tunnel.h"
#include "engine/packet/ipv4_reassembler.h"
#include "engine/packet/node_protocol.h"
#include "engine/packet/packet_pool.h"
#include "engine/packet/qel_statistics.h"
#include "engine/packet/write_budget.h"
#include "platform/events.h"
#include "platform/tcp_socket.h"

// Entries the send queue has room for; send drops packets beyond them.
inline constexpr std::size_t kQelSendQueueCapacity = 4096;
// Most packets and bytes the send thread writes with one system call.
inline constexpr std::size_t kQelSendBatchPackets = 64;
inline constexpr std::size_t kQelSendBatchBytes = 256 * 1024;
// Largest single read from the data connection.
inline constexpr std::size_t kQelReceiveChunk = 256 * 1024;
// Calls to reconnect closer together than this count as one burst.
inline constexpr std::uint64_t kQelBurstWindowMs = 10000;
// In a burst, calls beyond this count log in again; beyond kQelBurstGiveUp
// the session is given up.
inline constexpr std::uint32_t kQelBurstRelogin = 5;
inline constexpr std::uint32_t kQelBurstGiveUp = 10;
// Login connection send and receive time-out.
inline constexpr std::uint32_t kQelLoginTimeoutMs = 5000;

class QelTcpClient : public tunnel::ip_tunnel {
 public:
  // Monotonic milliseconds; replaceable for tests of the burst window.
  using TickClock = std::function<std::uint64_t()>;

  QelTcpClient();
  // Stops the client.
  ~QelTcpClient() override;
  QelTcpClient(const QelTcpClient&) = delete;
  QelTcpClient& operator=(const QelTcpClient&) = delete;

  // Keys both streams and stores the credentials and the node's login
  // address (IPv4 and port, both in network byte order). Before start.
  void configure(std::string_view key, std::string username, std::string password, std::uint32_t nodeAddress,
                 std::uint16_t nodePort);
  // Byte counters shared with the session (may stay unset).
  void setStatistics(std::shared_ptr<qel_statistics> statistics);
  // The session's events; either may be null.
  void setEvents(std::shared_ptr<platform::Event> loginLost, std::shared_ptr<platform::Event> connectionLost);
  // The machine id sent with the login.
  void setMachineId(std::string machineId);
  void setClock(TickClock clock);
  // Where sockets come from; null restores the system's. Before start.
  void setSocketFactory(platform::TcpSocketFactory factory);
  // Where failures are explained; empty means silent. Before start. The
  // sink is called from the session thread and the receive thread.
  void setLogSink(base::LogSink sink);

  // Logs in and opens the data connection. False (and stopped) on failure.
  [[nodiscard]] bool start() override;
  // Closes the data connection and stops; packets still queued stay queued.
  void stop() override;
  // Frames the packet in place (2 length bytes in front) and either writes
  // it at once (encrypted in place; see above) or queues it for the send
  // thread. False when not running, the packet is larger than a frame, or
  // the queue is full; after a full queue the packet is already framed, so
  // the caller drops it rather than sending it again. Any thread; never
  // blocks on the connection.
  bool send(const tunnel::PacketPtr& packet) override;
  // The tunnel address from the last login (network byte order), 0 when
  // the node sent no valid IPv4 address.
  [[nodiscard]] std::uint32_t address() override;

  // Repairs a lost data connection; logs in again when the login was lost
  // or the calls come in a burst; signals loginLost when it gives up.
  // Session thread, only while running.
  virtual void reconnect();
  // Prepares both streams for a new data connection.
  virtual void onConnected();
  virtual void signalLoginLost();
  virtual void signalConnectionLost();

  [[nodiscard]] bool loggedIn() const { return loggedIn_.load(); }
  [[nodiscard]] bool connected() const { return connected_.load(); }
  // Login reply fields (session thread).
  [[nodiscard]] const std::string& token() const { return reply_.token; }
  [[nodiscard]] std::uint16_t dataPort() const { return dataPort_; }

 private:
  [[nodiscard]] bool login();
  // Logs why the login failed and returns false.
  bool loginFailed(std::string_view reason);
  [[nodiscard]] bool openDataConnection();
  void closeDataConnection();
  void loseLogin();
  void log(base::LogLevel level, const std::string& message) const;
  // "address:port" of the node for a port in host byte order.
  [[nodiscard]] std::string nodeText(std::uint16_t portHostOrder) const;
  void sendLoop(std::shared_ptr<platform::TcpSocket> socket);
  // Writes the framed packet on the caller's thread when nothing is queued
  // and the stream is free; false when it must be queued instead.
  bool sendNow(tunnel::ip_packet& packet);
  // Send thread: tops `batch` up from the queue; waits (up to the send
  // wait) when nothing is counted in queued_. May return with `batch`
  // empty when woken for bytes a direct write left over.
  void takeQueued(std::vector<tunnel::PacketPtr>& batch);
  // Wakes the send thread (after the queue went non-empty, or to notice a
  // closing connection).
  void wakeSender();
  void receiveLoop(std::shared_ptr<platform::TcpSocket> socket);
  [[nodiscard]] tunnel::PacketPtr takePacket();
  [[nodiscard]] sockaddr_in socketAddress(std::uint16_t portHostOrder) const;

  std::shared_ptr<qel_statistics> statistics_;
  std::atomic<int> running_{0};
  std::string username_;
  std::string password_;
  std::string machineId_;
  std::uint32_t serverAddress_ = 0;
  std::uint16_t serverPort_ = 0;  // network byte order
  tunnel::CipherStream sending_;
  tunnel::CipherStream receiving_;
  std::atomic<bool> loggedIn_{false};
  std::atomic<bool> connected_{false};
  platform::TcpSocketFactory socketFactory_;
  base::LogSink logSink_;
  std::shared_ptr<platform::TcpSocket> socket_;
  TickClock clock_;
  std::uint64_t lastReconnect_ = 0;
  bool reconnectSeen_ = false;
  std::uint32_t burst_ = 0;
  // The last login's reply (every field kept); its token is emptied when
  // the login is lost.
  QelLoginReply reply_;
  std::uint16_t dataPort_ = 0;  // host byte order
  std::atomic<std::uint32_t> tunnelAddress_{0};
  std::thread sendThread_;
  std::thread receiveThread_;
  // Receive thread only: fragments from the node become whole datagrams
  // before they are handed on (a port translation needs the transport
  // header, which only the first fragment has).
  tunnel::Ipv4Reassembler reassembler_;
  std::shared_ptr<platform::Event> loginLostEvent_;
  std::shared_ptr<platform::Event> connectionLostEvent_;
  moodycamel::ConcurrentQueue<tunnel::PacketPtr> sendQueue_{kQelSendQueueCapacity};
  // Everything not yet written on the connection that a direct write must
  // not overtake: packets queued (counted before they enter the queue),
  // packets the send thread took (counted down only once they are written
  // or dropped, carried ones included) and, as one, the leftover bytes of
  // a direct write. It is never below the true number, so 0 means nothing
  // is waiting. The send that moves it from 0 wakes the sender, which
  // sleeps only while it is 0.
  std::atomic<std::int64_t> queued_{0};
  // Held while the sending stream encrypts and the data connection is
  // written: by the send thread for a batch, by send for a direct write.
  std::mutex streamMutex_;
  // Under streamMutex_: the data connection for direct writes (empty while
  // there is none), and the encrypted bytes of a direct write the socket had
  // no room for, which the send thread writes before anything else.
  std::shared_ptr<platform::TcpSocket> direct_;
  std::string unsent_;
  // Under streamMutex_: keeps a steady stream on the send thread.
  tunnel::WriteBudget directBudget_;
  std::mutex wakeMutex_;
  std::condition_variable wake_;
  // Packets the send thread took but did not send before the connection
  // went down, in order; the next send thread sends them first. Only the
  // send thread touches them while it runs.
  std::vector<tunnel::PacketPtr> carried_;
  std::shared_ptr<tunnel::PacketPool> pool_;
};
