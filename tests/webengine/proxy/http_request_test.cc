/*
 * Checks the proxy's request-head parser on absolute-form heads. It splits them into method,
 * scheme, host, port, path with query, body length and keep-alive, and reports where the head
 * ends. It also covers which requests count as the virtual host and the URL rebuilt for them,
 * heads that are incomplete or rejected, the exact header-count and head-size limits, and content
 * types chosen from the path's extension. Most cases parse into a fresh ProxyRequest; the bounds
 * test reuses one across calls.
 */
#include "webengine/proxy/http_request.h"

#include <gtest/gtest.h>

#include <string>

namespace proxy {
namespace {

TEST(HttpRequestTest, AbsoluteFormRequestIsSplitIntoItsParts) {
  // The host is upper case and carries an explicit :80 and a fragment. The expected URL is lower
  // case with no port and no fragment, yet it keeps the query and the path's case.
  const std::string head =
      "GET http://E41F7A92-3C6B-4D58-9B0E-A27D65C1F394:80/Pages/Main.HTML?x=1#frag HTTP/1.1\r\n"
      "Host: e41f7a92-3c6b-4d58-9b0e-a27d65c1f394\r\n"
      "Content-Length: 3\r\n"
      "\r\n";
  ProxyRequest request;
  // The trailing "abcGET" is the 3-byte body plus the start of a next request. headBytes equals
  // the head alone, so parsing stops at the blank line and leaves the body unread.
  ASSERT_EQ(parseProxyRequest(head + "abcGET", request), ParseResult::kComplete);
  EXPECT_EQ(request.headBytes, head.size());
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.scheme, "http");
  EXPECT_EQ(request.host, kVirtualHost);
  EXPECT_EQ(request.port, 80);
  EXPECT_EQ(request.pathAndQuery, "/Pages/Main.HTML?x=1");
  EXPECT_EQ(request.contentLength, 3u);
  EXPECT_TRUE(request.keepAlive);
  EXPECT_TRUE(isVirtualHostRequest(request));
  EXPECT_EQ(virtualHostUrl(request), "http://e41f7a92-3c6b-4d58-9b0e-a27d65c1f394/Pages/Main.HTML?x=1");
}

TEST(HttpRequestTest, ConnectAndOtherHostsAreNotTheVirtualHost) {
  struct Case {
    const char* head;
    bool virtualHost;
  };
  // Only plain http to the exact host on the implied port 80 counts as the virtual host. CONNECT
  // never does, even to that host. User info is ignored, a query with no path is accepted, and
  // bare LF line endings with HTTP/1.0 parse.
  const Case cases[] = {
      {"CONNECT e41f7a92-3c6b-4d58-9b0e-a27d65c1f394:443 HTTP/1.1\r\n\r\n", false},
      {"CONNECT [::1]:8080 HTTP/1.1\r\n\r\n", false},
      {"GET http://e41f7a92-3c6b-4d58-9b0e-a27d65c1f394:8080/ HTTP/1.1\r\n\r\n", false},
      {"GET https://e41f7a92-3c6b-4d58-9b0e-a27d65c1f394/ HTTP/1.1\r\n\r\n", false},
      {"GET http://127.0.0.1/ HTTP/1.1\r\n\r\n", false},
      {"GET http://e41f7a92-3c6b-4d58-9b0e-a27d65c1f394.evil/ HTTP/1.1\r\n\r\n", false},
      {"GET http://user@e41f7a92-3c6b-4d58-9b0e-a27d65c1f394 HTTP/1.1\r\n\r\n", true},
      {"POST http://e41f7a92-3c6b-4d58-9b0e-a27d65c1f394?q HTTP/1.0\n\n", true},
  };
  for (const Case& c : cases) {
    ProxyRequest request;
    ASSERT_EQ(parseProxyRequest(c.head, request), ParseResult::kComplete) << c.head;
    EXPECT_EQ(isVirtualHostRequest(request), c.virtualHost) << c.head;
  }
}

TEST(HttpRequestTest, KeepAliveFollowsVersionAndConnectionHeaders) {
  struct Case {
    const char* version;
    const char* headers;
    bool keepAlive;
  };
  // HTTP/1.1 keeps the connection alive by default and HTTP/1.0 closes it. A "close" token wins
  // even when listed with keep-alive, and header names and tokens match in any case.
  const Case cases[] = {
      {"HTTP/1.1", "", true},
      {"HTTP/1.1", "Connection: Close\r\n", false},
      {"HTTP/1.1", "Proxy-Connection: keep-alive, close\r\n", false},
      {"HTTP/1.0", "", false},
      {"HTTP/1.0", "Proxy-Connection: Keep-Alive\r\n", true},
  };
  for (const Case& c : cases) {
    const std::string head = std::string("GET http://a/ ") + c.version + "\r\n" + c.headers + "\r\n";
    ProxyRequest request;
    ASSERT_EQ(parseProxyRequest(head, request), ParseResult::kComplete) << head;
    EXPECT_EQ(request.keepAlive, c.keepAlive) << head;
  }
}

TEST(HttpRequestTest, IncompleteAndMalformedHeads) {
  struct Case {
    std::string head;
    ParseResult result;
  };
  // kIncomplete means no blank line has arrived yet. The last case still has none, but it is
  // already longer than kMaxHeadBytes, so it is kBad and not kIncomplete.
  const Case cases[] = {
      {"", ParseResult::kIncomplete},
      {"GET http://a/ HTTP/1.1\r\nHost: a\r\n", ParseResult::kIncomplete},
      {"GET http://a/ HTTP/1.1\r\n", ParseResult::kIncomplete},
      {"GET /index.html HTTP/1.1\r\n\r\n", ParseResult::kBad},
      {"GET http://a/ HTTP/2.0\r\n\r\n", ParseResult::kBad},
      {"GET  http://a/ HTTP/1.1\r\n\r\n", ParseResult::kBad},
      {"GET http://a/\tb HTTP/1.1\r\n\r\n", ParseResult::kBad},
      {"G(T http://a/ HTTP/1.1\r\n\r\n", ParseResult::kBad},
      {"GET http:/// HTTP/1.1\r\n\r\n", ParseResult::kBad},
      {"GET http://a:0/ HTTP/1.1\r\n\r\n", ParseResult::kBad},
      {"GET http://a:65536/ HTTP/1.1\r\n\r\n", ParseResult::kBad},
      {"GET http://a:/ HTTP/1.1\r\n\r\n", ParseResult::kBad},
      {"GET http://[::1/ HTTP/1.1\r\n\r\n", ParseResult::kBad},
      {"CONNECT host HTTP/1.1\r\n\r\n", ParseResult::kBad},
      {"GET http://a/ HTTP/1.1\r\nNoColon\r\n\r\n", ParseResult::kBad},
      {"GET http://a/ HTTP/1.1\r\nBad Name: x\r\n\r\n", ParseResult::kBad},
      {"GET http://a/ HTTP/1.1\r\nA: b\r\n  folded\r\n\r\n", ParseResult::kBad},
      {"GET http://a/ HTTP/1.1\r\nA: b\x01\r\n\r\n", ParseResult::kBad},
      {"GET http://a/ HTTP/1.1\r\nContent-Length: -1\r\n\r\n", ParseResult::kBad},
      {"GET http://a/ HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n", ParseResult::kBad},
      {"GET http://a/ HTTP/1.1\r\nContent-Length: 99999999999\r\n\r\n", ParseResult::kBad},
      {"GET http://a/ HTTP/1.1\r\nX: " + std::string(kMaxHeadBytes, 'x'), ParseResult::kBad},
  };
  for (const Case& c : cases) {
    ProxyRequest request;
    EXPECT_EQ(parseProxyRequest(c.head, request), c.result) << c.head.substr(0, 80);
  }
}

TEST(HttpRequestTest, HeadBoundsAreExact) {
  // Exactly the header count limit passes, one more fails.
  std::string head = "GET http://a/ HTTP/1.1\r\n";
  // Adds exactly kMaxHeaderCount header lines of "X: y".
  for (std::size_t i = 0; i < kMaxHeaderCount; ++i) head += "X: y\r\n";
  ProxyRequest request;
  EXPECT_EQ(parseProxyRequest(head + "\r\n", request), ParseResult::kComplete);
  EXPECT_EQ(parseProxyRequest(head + "X: y\r\n\r\n", request), ParseResult::kBad);

  // A head of exactly kMaxHeadBytes passes, one byte more fails.
  const std::string start = "GET http://a/ HTTP/1.1\r\nX: ";
  // The start is 27 bytes, so the filler is kMaxHeadBytes - 31 bytes long, and with the closing
  // "\r\n\r\n" the head totals exactly kMaxHeadBytes.
  const std::string filler(kMaxHeadBytes - start.size() - 4, 'v');
  EXPECT_EQ(parseProxyRequest(start + filler + "\r\n\r\n", request), ParseResult::kComplete);
  // headBytes counts through the final blank line.
  EXPECT_EQ(request.headBytes, kMaxHeadBytes);
  EXPECT_EQ(parseProxyRequest(start + filler + "v\r\n\r\n", request), ParseResult::kBad);
}

TEST(HttpRequestTest, ContentTypeByExtension) {
  struct Case {
    const char* path;
    const char* type;
  };
  // Only the extension of the last path segment counts, matched in any case after the query and
  // fragment are removed. "/dir.html/file" and "/?q=a.html" therefore fall back to
  // application/octet-stream.
  const Case cases[] = {
      {"/index.html", "text/html; charset=utf-8"},
      {"/a/b.HTM", "text/html; charset=utf-8"},
      {"/app.js?v=2", "text/javascript; charset=utf-8"},
      {"/m.mjs", "text/javascript; charset=utf-8"},
      {"/s.css#x", "text/css; charset=utf-8"},
      {"/eindex.json", "application/json"},
      {"/i.png", "image/png"},
      {"/i.JPG", "image/jpeg"},
      {"/i.jpeg", "image/jpeg"},
      {"/i.gif", "image/gif"},
      {"/i.svg", "image/svg+xml"},
      {"/favicon.ico", "image/x-icon"},
      {"/f.woff", "font/woff"},
      {"/f.woff2", "font/woff2"},
      {"/f.ttf", "font/ttf"},
      {"/r.txt", "text/plain; charset=utf-8"},
      {"/m.wasm", "application/wasm"},
      {"/dir.html/file", "application/octet-stream"},
      {"/noext", "application/octet-stream"},
      {"/x.bin", "application/octet-stream"},
      {"/?q=a.html", "application/octet-stream"},
  };
  for (const Case& c : cases) EXPECT_EQ(contentTypeFor(c.path), c.type) << c.path;
}

}  // namespace
}  // namespace proxy
