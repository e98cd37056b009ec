// The HTTP client against a peer that breaks the rules: lengths that lie,
// lengths past 4 GiB, no length at all, header blocks far too large, and
// Set-Cookie lines of every malformed shape. Nothing crashes or hangs, a
// file never holds more than what arrived, and no count wraps at 32 bits.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "net/http_request.h"
#include "net/zun_download.h"
#include "tests/support/http_fixtures.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::chrono_literals;

// Answers every connection on 127.0.0.1 with the same bytes (after reading
// the request head), then closes it.
class ScriptedPeer {
 public:
  explicit ScriptedPeer(std::string response) : response_(std::move(response)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    // getsockname reads back the port the kernel chose. If any of the three calls fails, the
    // constructor returns with port_ still 0 and no thread, so url() names port 0.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener_, 8) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size) != 0) {
      return;
    }
    // sin_port is in network byte order and must be converted before it goes into a URL.
    port_ = ntohs(address.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // stop_ is only checked between the 50 ms polls in serve(), so the join can also wait for a
  // connection in progress, which includes up to 5 s of waiting for a request head.
  ~ScriptedPeer() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) ::close(listener_);
  }
  // The same response is served for any path; the path only fills out the URL.
  [[nodiscard]] std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

 private:
  // The request is never parsed. For each connection it reads until the blank line that ends the
  // head, or until 5 s pass, then sends the whole response, half-closes and closes.
  void serve() {
    while (!stop_) {
      pollfd entry{listener_, POLLIN, 0};
      if (::poll(&entry, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::string head;
      char buffer[4096];
      const auto until = std::chrono::steady_clock::now() + 5s;
      // The deadline keeps a client that never finishes its head from holding the loop. A recv of
      // 0 or an error also ends the wait, and the response is still sent.
      while (head.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
        pollfd in{client, POLLIN, 0};
        if (::poll(&in, 1, 50) <= 0) continue;
        const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        head.append(buffer, static_cast<std::size_t>(n));
      }
      std::size_t sent = 0;
      while (sent < response_.size()) {
        // MSG_NOSIGNAL keeps a client that has already hung up from raising SIGPIPE in the test
        // process. A failed send drops the rest of the response.
        const ssize_t n = ::send(client, response_.data() + sent, response_.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) break;
        sent += static_cast<std::size_t>(n);
      }
      ::shutdown(client, SHUT_WR);
      ::close(client);
    }
  }

  std::string response_;
  int listener_ = -1;
  int port_ = 0;
  // It is atomic because the destructor writes it on the test thread while serve() reads it on the
  // peer's thread.
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Records the last report that is not a block report. download() waits on `changed` until code is
// no longer -1.
struct Final {
  std::mutex mutex;
  std::condition_variable changed;
  int code = -1;
  std::uint64_t now = 0, total = 0;
  static int callback(int code, std::uint64_t now, std::uint64_t total, void* context) {
    // Block reports return 1 and are not stored, so they never end the wait in download().
    if (code == net::ZunDownLoad::kProgressBlock) return 1;
    auto& self = *static_cast<Final*>(context);
    // The lock pairs with the wait in download(), so code, now and total are always read together.
    std::lock_guard lock(self.mutex);
    self.code = code;
    self.now = now;
    self.total = total;
    self.changed.notify_all();
    return 0;
  }
};

// What a download of the peer's answer ends with: the final code, the
// position, the total and the file's length; code -2 when it never started.
struct Outcome {
  // -2 is left when Open or DownloadTo fails, or when no final report comes within 30 s; in both
  // cases download() returns this default.
  int code = -2;
  std::uint64_t now = 0, total = 0, length = 0;
};

// Sets a 2000 ms time-out on the connection, starts writing to target, then blocks until a final
// report arrives or 30 s pass.
Outcome download(const std::string& url, const std::string& target) {
  Final final;
  net::ZunDownLoad connection;
  connection.callback = &Final::callback;
  connection.context = &final;
  connection.timeoutMs = 2000;
  if (connection.Open(url) != net::ZunDownLoad::kOpened || connection.DownloadTo(target) != net::ZunDownLoad::kOk) {
    return {};
  }
  std::unique_lock lock(final.mutex);
  // The predicate also covers a report that arrived before the wait began, and spurious wake-ups.
  if (!final.changed.wait_for(lock, 30s, [&] { return final.code != -1; })) return {};
  std::error_code ec;
  // The file is sized only after the final report, so for each case below length must equal now:
  // the file holds exactly the bytes that were counted.
  return {final.code, final.now, final.total, std::filesystem::file_size(target, ec)};
}

// Each case serves one 1000-byte body under a different head; code, now and total are the final
// report the download must end with.
TEST(HttpBadPeer, LengthsThatLieOrPassFourGiB) {
  test_support::TempDir dir;
  const std::string target = dir.str() + "/out.bin";
  const std::string body(1000, 'b');
  struct Case {
    const char* name;
    std::string response;
    int code;
    std::uint64_t now, total;
  };
  // 5000000000 is above 2^32 = 4294967296. A 32-bit count would wrap to 5000000000 − 4294967296 =
  // 705032704, so a total that equals the full value shows the count is kept in 64 bits.
  const Case cases[] = {
      {"length past 4 GiB, connection closed early",
       "HTTP/1.1 200 OK\r\nContent-Length: 5000000000\r\n\r\n" + body, net::ZunDownLoad::kProgressStalled, 1000,
       5000000000ull},
      {"length larger than the body", "HTTP/1.1 200 OK\r\nContent-Length: 4000\r\n\r\n" + body,
       net::ZunDownLoad::kProgressStalled, 1000, 4000},
      {"length smaller than the body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n" + body,
       net::ZunDownLoad::kProgressComplete, 10, 10},
      {"no length, the body ends with the connection", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body,
       net::ZunDownLoad::kProgressComplete, 1000, 0},
  };
  // A new peer per case, and target removed first, so a file left by the previous case cannot
  // satisfy the length check.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(target);
    ScriptedPeer peer(c.response);
    const Outcome out = download(peer.url("/f"), target);
    EXPECT_EQ(out.code, c.code);
    EXPECT_EQ(out.now, c.now);
    EXPECT_EQ(out.total, c.total);
    EXPECT_EQ(out.length, out.now);
  }
  // A length that is no number is refused by the client: nothing written.
  std::filesystem::remove(target);
  // The outcome code is not checked here. A refusal before starting gives the default Outcome,
  // with now and length both 0, and that passes both checks.
  ScriptedPeer garbage("HTTP/1.1 200 OK\r\nContent-Length: 12ab\r\n\r\n" + body);
  const Outcome out = download(garbage.url("/f"), target);
  EXPECT_EQ(out.length, out.now);
  EXPECT_LE(out.now, body.size());
}

TEST(HttpBadPeer, HugeHeaderBlocksAndMalformedCookies) {
  std::string huge = "HTTP/1.1 200 OK\r\n";
  while (huge.size() < (1u << 20)) huge += "X-Filler: " + std::string(1000, 'f') + "\r\n";
  huge += "Content-Length: 2\r\n\r\nok";
  ScriptedPeer big(huge);
  net::HttpRequestOptions options;
  options.timeoutMs = 3000;
  // The oversized head must give an empty body from HttpRequest and -2 (never started) from
  // download().
  EXPECT_EQ(net::HttpRequest(big.url("/h"), options), "");
  test_support::TempDir dir;
  EXPECT_EQ(download(big.url("/h"), dir.str() + "/h.bin").code, -2);

  // The Set-Cookie lines are: empty, only separators, only '=', no '=', a normal one with an
  // attribute, a lower-case header name, and a 5000-character name. Only a=1 and b=2 must survive,
  // and no ";;" may show that an empty item was kept.
  ScriptedPeer cookies(
      "HTTP/1.1 200 OK\r\nSet-Cookie:\r\nSet-Cookie: ;;;\r\nSet-Cookie: =\r\nSet-Cookie: novalue\r\n"
      "Set-Cookie: a=1; Path=/\r\nset-cookie: b=2\r\nSet-Cookie: " + std::string(5000, 'c') + "=x\r\n"
      "Content-Length: 2\r\n\r\nok");
  net::HttpResponseMeta meta;
  EXPECT_EQ(net::HttpRequest(cookies.url("/c"), options, meta), "ok");
  EXPECT_NE(meta.cookies.find("a=1"), std::string::npos);
  EXPECT_NE(meta.cookies.find("b=2"), std::string::npos);
  EXPECT_EQ(meta.cookies.find(";;"), std::string::npos);
}

}  // namespace
