// HTTP/1.x proxy requests as a browser engine sends them to its proxy:
// absolute-form targets ("GET http://host/path HTTP/1.1") and CONNECT with
// an authority ("CONNECT host:443 HTTP/1.1").
//
// Pure functions over bytes; any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace proxy {

// Host name of the virtual host the program answers itself (compared
// without ASCII case: URL parsing lower-cases host names).
inline constexpr std::string_view kVirtualHost = "e41f7a92-3c6b-4d58-9b0e-a27d65c1f394";

// Bounds of a request head (request line, header lines and the empty line).
inline constexpr std::size_t kMaxHeadBytes = 16 * 1024;
inline constexpr std::size_t kMaxHeaderCount = 100;
// Largest request body the proxy reads (and drops) to keep a connection.
inline constexpr std::uint64_t kMaxBodyBytes = 1024 * 1024;

struct ProxyRequest {
  std::string method;  // as sent (methods are case-sensitive)
  std::string target;  // request target as sent
  bool connect = false;  // CONNECT: target is host:port
  // Target parts. For "http://" targets scheme is "http"; for other
  // absolute targets the scheme as sent, lower-cased. Host is lower-cased
  // (brackets of an IPv6 literal kept); port 0 when not given.
  std::string scheme;
  std::string host;
  std::uint16_t port = 0;
  std::string pathAndQuery;  // from the first "/" or "?" after the authority; "/" when empty
  bool http10 = false;
  bool keepAlive = true;  // after this request, from the version and Connection headers
  std::uint64_t contentLength = 0;
  bool chunked = false;  // a Transfer-Encoding header was sent
  std::size_t headBytes = 0;  // bytes of the head, the empty line included
};

enum class ParseResult {
  kComplete,    // out holds the request; its head is out.headBytes long
  kIncomplete,  // no full head yet and the bytes so far are acceptable
  kBad,         // malformed, or the head is longer than kMaxHeadBytes or has
                // more than kMaxHeaderCount header lines
};

// Parses the request head at the start of data. Lines end with CRLF or LF.
// Bad: a request line that is not "method SP target SP HTTP/1.0|1.1", a
// target that is neither absolute ("scheme://authority...") nor, for
// CONNECT, "host:port"; an empty host or a port outside 1-65535; header
// lines without a name and colon, with folded continuation, or with
// characters outside visible ASCII, space and tab (bytes >= 0x80 are allowed
// in values); an unparsable or conflicting Content-Length or one above
// kMaxBodyBytes.
[[nodiscard]] ParseResult parseProxyRequest(std::string_view data, ProxyRequest& out);

// True when the request names the virtual host over plain http on the
// default port (not CONNECT).
[[nodiscard]] bool isVirtualHostRequest(const ProxyRequest& request);

// The URL the virtual host is asked for: "http://" + host + pathAndQuery,
// the host as kVirtualHost is spelled in lower case.
[[nodiscard]] std::string virtualHostUrl(const ProxyRequest& request);

// Content-Type for a URL path by its extension (ASCII case folded; query
// and fragment ignored); "application/octet-stream" for anything unknown.
[[nodiscard]] std::string_view contentTypeFor(std::string_view path_and_query);

}  // namespace proxy
