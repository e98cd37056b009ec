// The acceleration node: the node side of the tunnel protocol.
//
// NodeServer accepts logins (user and password from the configuration),
// hands each user a tunnel address from the pool and a session token,
// accepts data connections whose header carries a valid token, and carries
// frames both ways. A data connection with a bad header or an unknown token
// is closed at once; one that has not sent its header yet may wait for it
// as long as its address holds a login (a client sends the header with its
// first packet), otherwise for the handshake limit; their number is
// bounded. Packets from a client whose source is its tunnel
// address are written to a TUN device (the node's namespace routes and
// masquerades them); packets read from the TUN device go to the client that
// owns their destination. Without a TUN device the node echoes every frame
// back to its sender (for tests and benchmarks on loopback).
//
// Each data connection has a reader and a writer thread. The reader reads
// large chunks, decrypts them in place and cuts frames without copying
// them. Outgoing frames (from the TUN device, or the reader's echo) are
// encrypted and written at once by the thread that has them, without
// blocking it, when nothing is queued for the client, no one else is
// writing and the WriteBudget allows it (short bursts, not a steady
// stream); otherwise they are queued, and the writer takes everything
// queued for its client at once (a bounded buffer of framed packets),
// encrypts it in one pass and writes it with one send. Bytes a direct
// write could not send go to the writer, ahead of anything queued later. A
// client that stops reading loses its own packets (or, in echo mode, stops
// its own reader) and never blocks the others.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct NodeConfig {
  std::string listen = "127.0.0.1";
  std::uint16_t loginPort = 0;  // 0: any free port
  std::uint16_t dataPort = 0;
  std::string key;
  std::map<std::string, std::string> users;  // name -> password
  std::uint32_t poolFirst = 0;               // host byte order
  std::uint32_t poolCount = 0;
  std::string tun;  // empty: echo mode
  // A data connection waits this long for its session header; a connection
  // from an address that holds a login waits as long as it likes.
  std::uint32_t handshakeTimeoutMs = 10000;
  // Most data connections waiting for their header at once; a new one
  // beyond this closes the oldest.
  std::uint32_t maxPendingData = 64;
};

// Reads the JSON configuration; on failure returns false with `error` set.
[[nodiscard]] bool loadNodeConfig(const std::string& path, NodeConfig& config, std::string& error);

class NodeSession;

class NodeServer {
 public:
  explicit NodeServer(NodeConfig config);
  ~NodeServer();
  NodeServer(const NodeServer&) = delete;
  NodeServer& operator=(const NodeServer&) = delete;

  // Opens the listeners (and the TUN device) and starts serving. False with
  // `error` set when something could not be opened.
  [[nodiscard]] bool start(std::string& error);
  // Stops serving and ends every session.
  void stop();

  // The ports actually listened on.
  [[nodiscard]] std::uint16_t loginPort() const { return loginPort_; }
  [[nodiscard]] std::uint16_t dataPort() const { return dataPort_; }

 private:
  friend class NodeSession;
  void acceptLoop();
  void handleLogin(int fd, std::uint32_t peer);
  void handleData(int fd, std::uint32_t peer);
  // True when a login came from this client address (network order).
  bool hasLoginFrom(std::uint32_t peer);
  void tunLoop();
  // Writes a client's packet to the TUN device (reader thread of the
  // session).
  void deliverFromClient(const NodeSession& session, const std::uint8_t* packet, std::size_t n);
  void reapSessions(bool all);
  // Binds a data connection to the session of `token`; false when the
  // token is unknown. Replaces an older connection of the same address.
  bool attach(const std::shared_ptr<NodeSession>& session, const std::string& token);
  void detach(const std::shared_ptr<NodeSession>& session);

  NodeConfig config_;
  int loginFd_ = -1;
  int dataFd_ = -1;
  int tunFd_ = -1;
  int wakeFd_ = -1;
  std::uint16_t loginPort_ = 0;
  std::uint16_t dataPort_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptThread_;
  std::thread tunThread_;
  std::mutex mutex_;
  struct Login {
    std::uint32_t address = 0;  // tunnel address, network order
    std::uint32_t peer = 0;     // the client's address, network order
  };
  std::map<std::string, Login> tokens_;                 // token -> login
  std::map<std::string, std::uint32_t> userAddress_;    // user -> tunnel address
  std::uint32_t nextAddress_ = 0;
  std::map<std::uint32_t, std::shared_ptr<NodeSession>> byAddress_;
  std::vector<std::shared_ptr<NodeSession>> sessions_;
  struct LoginThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Joins finished login threads (all of them when `all`).
  void reapLogins(bool all);
  std::vector<LoginThread> loginThreads_;  // accept thread only
};
