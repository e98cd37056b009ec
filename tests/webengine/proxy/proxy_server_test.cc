/*
 * Runs a ProxyThread on loopback whose callback serves full URLs from the files_ map and records
 * every URL it is asked for. The tests then drive it with raw sockets, a child forked under uid
 * 65534, and curl. Client sends raw bytes and splits responses by Content-Length out of a buffer
 * kept across reads, so answers pipelined on one connection come back one at a time, in order.
 * mutex_ guards files_ and requested_, which the callback touches while the test also reads or
 * writes them.
 */
#include "webengine/proxy/proxy_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace proxy {
namespace {

// Bounds every poll, so a proxy that never answers fails the test after 5 s instead of hanging it.
constexpr int kWaitMs = 5000;

struct Response {
  int status = 0;
  // Lower-cased so lookups do not depend on how the proxy capitalizes names.
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;

  // A missing header gives an empty string, so a comparison with an expected value fails without
  // throwing.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

// A client connection to the proxy with bounded waits.
class Client {
 public:
  // A failed socket or connect is recorded in connected_; the destructor closes any descriptor
  // that was opened.
  explicit Client(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(port);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  // Loops because send may write only part of the bytes; MSG_NOSIGNAL turns a closed peer into a
  // false return instead of SIGPIPE.
  bool send(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t sent = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (sent <= 0) return false;
      done += static_cast<std::size_t>(sent);
    }
    return true;
  }

  // Reads more bytes into buffer_; false on end of stream, error or time-out.
  bool readMore() {
    // Waits at most kWaitMs, then takes whatever one recv returns, up to 64 KiB.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) != 1) return false;
    char chunk[65536];
    const ssize_t got = ::recv(fd_, chunk, sizeof(chunk), 0);
    if (got <= 0) return false;
    buffer_.append(chunk, static_cast<std::size_t>(got));
    return true;
  }

  // Reads one response with a Content-Length; status 0 when none arrives.
  Response readResponse(bool head_only = false) {
    Response response;
    std::size_t end;
    // The head may arrive over several reads.
    while ((end = buffer_.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore()) return response;
    }
    // The head keeps the CRLF that ends its last header line, so the loop below finds an end for
    // every line. The buffer loses the blank line and keeps the body plus any pipelined bytes.
    const std::string head = buffer_.substr(0, end + 2);
    buffer_.erase(0, end + 4);
    std::size_t line_end = head.find("\r\n");
    const std::string status_line = head.substr(0, line_end);
    // Any status line other than HTTP/1.1 leaves status at 0.
    if (status_line.rfind("HTTP/1.1 ", 0) != 0) return response;
    // After the last line, line_end + 2 equals head.size(), which ends the loop.
    for (std::size_t pos = line_end + 2; pos < head.size(); pos = line_end + 2) {
      line_end = head.find("\r\n", pos);
      const std::string line = head.substr(pos, line_end - pos);
      const std::size_t colon = line.find(':');
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      // The value starts two bytes after the colon, so it expects ": " as the separator.
      response.headers[name] = line.substr(colon + 2);
    }
    // A HEAD answer carries Content-Length but no body, so head_only reads none. Every other
    // response must carry the header, because std::stoul throws on the empty string that a missing
    // header yields.
    const std::size_t length = head_only ? 0 : std::stoul(response.header("content-length"));
    while (buffer_.size() < length) {
      if (!readMore()) return response;
    }
    response.body = buffer_.substr(0, length);
    buffer_.erase(0, length);
    // Status is set only after the whole body has arrived, so a response cut short still reports
    // 0.
    response.status = std::stoi(status_line.substr(9, 3));
    return response;
  }

  // True when the proxy closes the connection without sending anything more.
  bool closedByPeer() {
    // True only if the socket turns readable within kWaitMs with nothing buffered and recv then
    // reports end of stream or an error. A time-out gives false.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, kWaitMs) != 1) return false;
    char byte;
    return buffer_.empty() && ::recv(fd_, &byte, 1, 0) <= 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buffer_;
};

// The lower-case spelling; some requests below use upper case, which the proxy must fold.
const std::string kHost = "e41f7a92-3c6b-4d58-9b0e-a27d65c1f394";

class ProxyServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keys are full URLs, query included, exactly as the callback receives them.
    files_["http://" + kHost + "/index.html"] = "<html>hello</html>";
    files_["http://" + kHost + "/app/main.js?v=1"] = "console.log(1);";
    ASSERT_TRUE(proxy_.start());
    ASSERT_NE(proxy_.port(), 0);
  }

  std::vector<std::string> requested() {
    std::lock_guard lock(mutex_);
    return requested_;
  }

  std::mutex mutex_;
  std::map<std::string, std::string> files_;
  std::vector<std::string> requested_;
  // Records every URL, then fills body and returns true for known ones. The cases below show an
  // unknown URL answered with 404.
  ProxyThread proxy_{[this](const std::string& url, std::string& body) {
    std::lock_guard lock(mutex_);
    requested_.push_back(url);
    auto it = files_.find(url);
    if (it == files_.end()) return false;
    body = it->second;
    return true;
  }};
};

TEST_F(ProxyServerTest, AnswersEachKindOfRequest) {
  struct Case {
    std::string request;
    int status;
    std::string body;  // checked when not empty
    std::string type;  // checked when not empty
    bool closes;
  };
  // 64 KiB of header value with no blank line is expected to be refused as too large (400) rather
  // than waited on.
  const std::string oversized = "GET http://" + kHost + "/index.html HTTP/1.1\r\nX: " + std::string(64 * 1024, 'a');
  std::string many_headers = "GET http://" + kHost + "/index.html HTTP/1.1\r\n";
  // 200 header lines are expected to exceed the header-count limit and get 400.
  for (int i = 0; i < 200; ++i) many_headers += "X: y\r\n";
  // Other hosts get 403 and keep the connection, while CONNECT gets 403 and closes. Malformed
  // heads get 400 and a chunked body gets 501, and both close.
  const Case cases[] = {
      {"GET http://E41F7A92-3C6B-4D58-9B0E-A27D65C1F394/index.html HTTP/1.1\r\n\r\n", 200, "<html>hello</html>",
       "text/html; charset=utf-8", false},
      {"GET http://" + kHost + "/app/main.js?v=1 HTTP/1.1\r\nConnection: close\r\n\r\n", 200, "console.log(1);",
       "text/javascript; charset=utf-8", true},
      {"GET http://" + kHost + "/missing.png HTTP/1.1\r\n\r\n", 404, "", "", false},
      {"GET http://127.0.0.1:22/ HTTP/1.1\r\n\r\n", 403, "", "", false},
      {"GET http://example.com/index.html HTTP/1.1\r\n\r\n", 403, "", "", false},
      {"CONNECT " + kHost + ":443 HTTP/1.1\r\n\r\n", 403, "", "", true},
      {"CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n", 403, "", "", true},
      {"GET /index.html HTTP/1.1\r\nHost: " + kHost + "\r\n\r\n", 400, "", "", true},
      {"HELLO\r\n\r\n", 400, "", "", true},
      {oversized, 400, "", "", true},
      {many_headers + "\r\n", 400, "", "", true},
      {"POST http://" + kHost + "/index.html HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 501, "", "",
       true},
  };
  // A new connection per case, so a closing case cannot affect the next one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 60));
    Client client(proxy_.port());
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(c.request));
    const Response response = client.readResponse();
    EXPECT_EQ(response.status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(response.body, c.body);
    }
    if (!c.type.empty()) {
      EXPECT_EQ(response.header("content-type"), c.type);
    }
    // Every answer names its Connection state, either close or keep-alive.
    EXPECT_EQ(response.header("connection"), c.closes ? "close" : "keep-alive");
    if (c.closes) {
      EXPECT_TRUE(client.closedByPeer());
    }
  }
  // Only requests for the virtual host reach the callback, with the host as
  // the URL parser spells it.
  EXPECT_EQ(requested(), (std::vector<std::string>{"http://" + kHost + "/index.html",
                                                   "http://" + kHost + "/app/main.js?v=1",
                                                   "http://" + kHost + "/missing.png"}));
}

TEST_F(ProxyServerTest, KeepsConnectionsAliveAcrossRequests) {
  Client client(proxy_.port());
  ASSERT_TRUE(client.connected());
  // One request, then a POST with a body and a HEAD sent in one write: the
  // body is skipped and every answer comes back in order.
  ASSERT_TRUE(client.send("GET http://" + kHost + "/index.html HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(client.readResponse().body, "<html>hello</html>");
  // The POST's 5-byte body "GET /" must be skipped by Content-Length, not parsed as a request. The
  // HEAD and a GET to another host follow in the same write.
  ASSERT_TRUE(client.send("POST http://" + kHost + "/app/main.js?v=1 HTTP/1.1\r\nContent-Length: 5\r\n\r\nGET /"
                          "HEAD http://" + kHost + "/index.html HTTP/1.1\r\n\r\n"
                          "GET http://other/ HTTP/1.1\r\n\r\n"));
  const Response post = client.readResponse();
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, "console.log(1);");
  // 18 is the length of "<html>hello</html>", which HEAD reports without sending.
  const Response head = client.readResponse(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "18");
  // The 403 for another host keeps the connection open, so the request after it is still served.
  EXPECT_EQ(client.readResponse().status, 403);
  // Still open for more.
  ASSERT_TRUE(client.send("GET http://" + kHost + "/index.html HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(client.readResponse().status, 200);
}

TEST_F(ProxyServerTest, SendsLargeBodiesWhole) {
  std::string big(8 * 1024 * 1024, '\0');
  // (i * 131) >> 7 gives varied bytes, including zeros (i = 0, 1, 2 give 0, 1, 2), so any cut,
  // shift or reordering changes the body.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 131) >> 7);
  {
    std::lock_guard lock(mutex_);
    // Held under the lock because the proxy's callback reads files_.
    files_["http://" + kHost + "/big.wasm"] = big;
  }
  Client client(proxy_.port());
  ASSERT_TRUE(client.connected());
  // Two in a row on one connection, the second queued behind the first.
  ASSERT_TRUE(client.send("GET http://" + kHost + "/big.wasm HTTP/1.1\r\n\r\n"
                          "GET http://" + kHost + "/big.wasm HTTP/1.1\r\n\r\n"));
  for (int i = 0; i < 2; ++i) {
    const Response response = client.readResponse();
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.header("content-type"), "application/wasm");
    // EXPECT_TRUE reports only the expression on failure, not the two 8 MiB values.
    EXPECT_TRUE(response.body == big);
  }
}

TEST_F(ProxyServerTest, ClosesConnectionsFromOtherUsers) {
  // Only root can switch to uid 65534 in the child.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const std::uint16_t port = proxy_.port();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // setgid comes first because after setuid drops root it would no longer be allowed. Exit codes
    // 2, 3 and 1 tell the failures apart, and _exit skips the parent's copied test state at exit.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    Client client(port);
    if (!client.connected()) ::_exit(3);
    // The request may already be refused while it is sent.
    (void)client.send("GET http://" + kHost + "/index.html HTTP/1.1\r\n\r\n");
    ::_exit(client.closedByPeer() ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Shows that the other uid's request never reached the callback.
  EXPECT_TRUE(requested().empty());

  // Our own uid is still served.
  Client client(port);
  // Run after the child has finished.
  ASSERT_TRUE(client.send("GET http://" + kHost + "/index.html HTTP/1.1\r\n\r\n"));
  EXPECT_EQ(client.readResponse().status, 200);
}

TEST_F(ProxyServerTest, ServesCurlAsAProxyClient) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(proxy_.port());
  struct Case {
    std::string url;
    std::string output;
  };
  const Case cases[] = {
      {"http://E41F7A92-3C6B-4D58-9B0E-A27D65C1F394/index.html",
       "<html>hello</html>|200|text/html; charset=utf-8"},
      {"http://" + kHost + "/nothing.css", "404 Not Found\n|404|text/plain; charset=utf-8"},
      {"http://localhost:1/", "403 Forbidden\n|403|text/plain; charset=utf-8"},
  };
  for (const Case& c : cases) {
    // --noproxy '' clears any no_proxy from the environment so the loopback URL still goes through
    // -x. -w appends |code|content-type, and 2>&1 puts curl's errors into the compared output.
    const std::string command = "curl -sS --max-time 10 --noproxy '' -x " + proxy + " -w '|%{http_code}|%{content_type}' '" +
                                c.url + "' 2>&1";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char chunk[4096];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof(chunk), pipe)) > 0) output.append(chunk, got);
    EXPECT_EQ(::pclose(pipe), 0) << output;
    EXPECT_EQ(output, c.output);
  }
  // https goes through CONNECT, which is refused.
  const std::string command = "curl -s --max-time 10 --noproxy '' -x " + proxy + " -o /dev/null https://" + kHost + "/ 2>&1";
  // curl can only reach an https URL through CONNECT, which the proxy answers with 403, so curl
  // exits non-zero.
  EXPECT_NE(std::system(command.c_str()), 0);
}

}  // namespace
}  // namespace proxy
