// The HTTP proxy the browser engine loads every URL through.
//
// It listens on 127.0.0.1 on a port the system picks and serves only
// connections whose other end is a socket of our own uid (looked up in the
// kernel's socket table; other peers are closed at once). The virtual host
// (kVirtualHost, plain http) is answered by the LoadUrl callback: handled ->
// 200 with the bytes, a Content-Type from the URL's extension and a
// Content-Length; declined -> 404. Every other host, http or CONNECT, gets
// 403: the UI lives entirely in the package, and forwarding would let a page
// reach local services with our rights. Malformed or oversized requests get
// 400 and the connection is closed; a request with a Transfer-Encoding gets
// 501 and is closed. Connections are kept alive as HTTP/1.x allows.
//
// Threads: a ProxyServer belongs to the thread that serves it (the UI thread
// in the program): start(), serve() and the destructor run there, and the
// callback is called there. serve() never blocks; the caller waits for
// fd() to become readable (poll/GLib source) and then calls serve().
// ProxyThread serves one on a thread of its own (tests, tools).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>

namespace proxy {

// Answers one URL of the virtual host: true and the body when handled.
// Called on the serving thread.
using LoadUrl = std::function<bool(const std::string& url, std::string& body)>;

// Most connections open at once; further ones are closed on accept.
inline constexpr std::size_t kMaxConnections = 256;

class ProxyServer {
 public:
  explicit ProxyServer(LoadUrl load_url);
  ~ProxyServer();
  ProxyServer(const ProxyServer&) = delete;
  ProxyServer& operator=(const ProxyServer&) = delete;

  // Opens the listening socket on 127.0.0.1 with a port the system picks.
  // False when it cannot (nothing is left open then).
  [[nodiscard]] bool start();

  // Port in host byte order; 0 before start().
  [[nodiscard]] std::uint16_t port() const { return port_; }

  // A descriptor that is readable whenever serve() has work; -1 before
  // start(). Owned by the server.
  [[nodiscard]] int fd() const { return epoll_fd_; }

  // Accepts waiting connections and reads, answers and writes what is ready,
  // without blocking.
  void serve();

 private:
  struct Connection;
  void acceptAll();
  void handle(Connection& connection, std::uint32_t events);
  bool readInput(Connection& connection);
  void process(Connection& connection);
  bool flush(Connection& connection);
  void updateInterest(Connection& connection);
  void closeConnection(int fd);

  LoadUrl load_url_;
  int listen_fd_ = -1;
  int epoll_fd_ = -1;
  std::uint16_t port_ = 0;
  std::uint32_t uid_ = 0;
  std::unordered_map<int, std::unique_ptr<Connection>> connections_;
};

// Serves a ProxyServer on its own thread until destroyed.
class ProxyThread {
 public:
  explicit ProxyThread(LoadUrl load_url);
  ~ProxyThread();  // stops and joins the thread, then closes the server
  ProxyThread(const ProxyThread&) = delete;
  ProxyThread& operator=(const ProxyThread&) = delete;

  // Starts the server and the thread; false when the server cannot start.
  [[nodiscard]] bool start();
  [[nodiscard]] std::uint16_t port() const { return server_.port(); }

 private:
  ProxyServer server_;
  int stop_fd_ = -1;
  std::thread thread_;
};

}  // namespace proxy
