/*
 * Parses a proxy request head line by line. parseProxyRequest splits the lines and passes the
 * request line to parseRequestLine, which checks method and version and hands the target to
 * parseTarget and parseAuthority. Each header line goes to parseHeaderLine, which records
 * Content-Length, Transfer-Encoding and Connection effects in the same ProxyRequest. The helpers
 * at the end decide whether a parsed request goes to the virtual host, build its URL and choose a
 * content type.
 */
#include "webengine/proxy/http_request.h"

#include <array>
#include <utility>

#include "base/text.h"

namespace proxy {

namespace {

// Letters, digits and the listed punctuation make up an HTTP token, as used for methods and header
// names.
bool isTokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// The unsigned cast lets bytes above 0x7F count as visible, for example 0xC3 as 195; only
// controls, space and DEL fail.
bool isVisible(char c) { return static_cast<unsigned char>(c) > 0x20 && c != 0x7F; }

std::string_view trimSpaces(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Decimal digits only, no sign, below limit.
bool parseDecimal(std::string_view text, std::uint64_t limit, std::uint64_t& out) {
  // At most 19 digits are read, because 10^19 − 1 stays below 2^64 (about 1.8 × 10^19), so value
  // cannot wrap before limit is checked. Leading zeros are accepted: "0080" reads as 80.
  if (text.empty() || text.size() > 19) return false;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  if (value > limit) return false;
  out = value;
  return true;
}

// "host" or "host:port" or "[v6]" / "[v6]:port"; lower-cases the host.
bool parseAuthority(std::string_view authority, bool port_required, ProxyRequest& out) {
  // User information is never sent to a proxy by an engine; drop it if present.
  const std::size_t at = authority.rfind('@');
  // Cutting at the last '@' turns "u:p@Host:8080" into "Host:8080".
  if (at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 literal keeps its brackets in the host, and colons inside it are not port
  // separators. "[::1]:8080" gives host "[::1]" and port 8080, while "[::1]x" is bad.
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      port = rest.substr(1);
      if (port.empty()) return false;
    }
  } else {
    // The split is at the first colon, so "h:80:90" leaves port "80:90", which parseDecimal
    // rejects.
    const std::size_t colon = authority.find(':');
    if (colon != std::string_view::npos) {
      host = authority.substr(0, colon);
      port = authority.substr(colon + 1);
      if (port.empty()) return false;
    }
  }
  if (host.empty()) return false;
  for (char c : host) {
    // CONNECT targets were never split at '/', '?' or '#', so those characters are refused in the
    // host here.
    if (!isVisible(c) || c == '/' || c == '?' || c == '#') return false;
  }
  if (!port.empty()) {
    std::uint64_t value = 0;
    // Rejecting port 0 keeps out.port == 0 meaning that no port was given.
    if (!parseDecimal(port, 65535, value) || value == 0) return false;
    out.port = static_cast<std::uint16_t>(value);
  } else if (port_required) {
    return false;
  }
  out.host = base::asciiLower(host);
  return true;
}

bool parseTarget(ProxyRequest& out) {
  const std::string_view target = out.target;
  // A CONNECT target is a bare authority with a mandatory port, so "CONNECT host HTTP/1.1" is bad.
  if (out.connect) return parseAuthority(target, true, out);
  const std::size_t scheme_end = target.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return false;
  const std::string_view scheme = target.substr(0, scheme_end);
  for (char c : scheme) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                    c == '-' || c == '.';
    if (!ok) return false;
  }
  out.scheme = base::asciiLower(scheme);
  const std::string_view rest = target.substr(scheme_end + 3);
  const std::size_t authority_end = rest.find_first_of("/?#");
  const std::string_view authority = rest.substr(0, authority_end);
  if (!parseAuthority(authority, false, out)) return false;
  std::string_view path = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  // A fragment is never sent; drop it should one arrive.
  path = path.substr(0, path.find('#'));
  out.pathAndQuery = path.empty() || path.front() != '/' ? "/" + std::string(path) : std::string(path);
  return true;
}

// Comma-separated tokens of a Connection header.
void applyConnection(std::string_view value, ProxyRequest& out) {
  while (!value.empty()) {
    const std::size_t comma = value.find(',');
    const std::string_view item = trimSpaces(value.substr(0, comma));
    // Items are trimmed and matched without regard to case. keep-alive only changes anything on
    // HTTP/1.0, because 1.1 already defaults to it.
    if (base::equalsIgnoreAsciiCase(item, "close")) out.keepAlive = false;
    if (base::equalsIgnoreAsciiCase(item, "keep-alive") && out.http10) out.keepAlive = true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
}

// Splits the next line off text (without its CRLF or LF); false when no
// line end is in text.
bool nextLine(std::string_view& text, std::string_view& line) {
  const std::size_t lf = text.find('\n');
  if (lf == std::string_view::npos) return false;
  line = text.substr(0, lf);
  // Only a CR directly before the LF is removed, so bare-LF lines are accepted too.
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  text.remove_prefix(lf + 1);
  return true;
}

bool parseRequestLine(std::string_view line, ProxyRequest& out) {
  const std::size_t first = line.find(' ');
  if (first == std::string_view::npos) return false;
  const std::size_t second = line.find(' ', first + 1);
  if (second == std::string_view::npos) return false;
  const std::string_view method = line.substr(0, first);
  const std::string_view target = line.substr(first + 1, second - first - 1);
  const std::string_view version = line.substr(second + 1);
  if (!isToken(method) || target.empty()) return false;
  for (char c : target) {
    if (!isVisible(c)) return false;
  }
  if (version == "HTTP/1.1") {
    out.http10 = false;
  } else if (version == "HTTP/1.0") {
    out.http10 = true;
  } else {
    return false;
  }
  out.method.assign(method);
  out.target.assign(target);
  out.connect = method == "CONNECT";
  // The version sets the default; Connection headers parsed afterwards may change it.
  out.keepAlive = !out.http10;
  return parseTarget(out);
}

bool parseHeaderLine(std::string_view line, ProxyRequest& out, bool& have_length) {
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  const std::string_view name = line.substr(0, colon);
  // A space before the colon, as in "Host : x", makes the name fail the token check.
  if (!isToken(name)) return false;
  const std::string_view value = trimSpaces(line.substr(colon + 1));
  for (char c : value) {
    if (c != '\t' && static_cast<unsigned char>(c) < 0x20) return false;
    if (c == 0x7F) return false;
  }
  if (base::equalsIgnoreAsciiCase(name, "Content-Length")) {
    std::uint64_t length = 0;
    if (!parseDecimal(value, kMaxBodyBytes, length)) return false;
    // The caller keeps have_length across lines, so a repeated Content-Length is accepted only
    // with the same value.
    if (have_length && length != out.contentLength) return false;
    have_length = true;
    out.contentLength = length;
  } else if (base::equalsIgnoreAsciiCase(name, "Transfer-Encoding")) {
    // Any value sets chunked, whatever coding it names.
    out.chunked = true;
  } else if (base::equalsIgnoreAsciiCase(name, "Connection") ||
             base::equalsIgnoreAsciiCase(name, "Proxy-Connection")) {
    applyConnection(value, out);
  }
  return true;
}

}  // namespace

ParseResult parseProxyRequest(std::string_view data, ProxyRequest& out) {
  // Resetting out keeps fields from an earlier parse out of this one.
  out = ProxyRequest{};
  const bool truncated = data.size() > kMaxHeadBytes;
  // Only the first kMaxHeadBytes are searched. With no complete head inside them, the result is
  // kBad if more bytes arrived and kIncomplete otherwise: 20000 bytes without an empty line are
  // bad, while 10000 are incomplete.
  std::string_view rest = data.substr(0, kMaxHeadBytes);
  std::string_view line;
  // Blank lines before a request line are tolerated.
  do {
    if (!nextLine(rest, line)) return truncated ? ParseResult::kBad : ParseResult::kIncomplete;
  } while (line.empty());
  if (!parseRequestLine(line, out)) return ParseResult::kBad;
  std::size_t count = 0;
  bool have_length = false;
  while (true) {
    if (!nextLine(rest, line)) return truncated ? ParseResult::kBad : ParseResult::kIncomplete;
    if (line.empty()) break;
    // A line that starts with space or tab is a folded continuation and is refused.
    if (line.front() == ' ' || line.front() == '\t') return ParseResult::kBad;
    // Counting before parsing makes the 101st header line bad.
    if (++count > kMaxHeaderCount) return ParseResult::kBad;
    if (!parseHeaderLine(line, out, have_length)) return ParseResult::kBad;
  }
  out.headBytes = data.substr(0, kMaxHeadBytes).size() - rest.size();
  return ParseResult::kComplete;
}

bool isVirtualHostRequest(const ProxyRequest& request) {
  // Port 0 (none given) and an explicit 80 both count. The host is compared exactly, after
  // parseAuthority lower-cased it.
  return !request.connect && request.scheme == "http" && (request.port == 0 || request.port == 80) &&
         request.host == kVirtualHost;
}

std::string virtualHostUrl(const ProxyRequest& request) {
  // The URL is built from kVirtualHost rather than the host as sent, and without the port, so a
  // request with ":80" maps to the same URL as one without it.
  std::string url = "http://";
  url += kVirtualHost;
  url += request.pathAndQuery;
  return url;
}

std::string_view contentTypeFor(std::string_view path_and_query) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes{{
      {"html", "text/html; charset=utf-8"},
      {"htm", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"svg", "image/svg+xml"},
      {"ico", "image/x-icon"},
      {"woff", "font/woff"},
      {"woff2", "font/woff2"},
      {"ttf", "font/ttf"},
      {"txt", "text/plain; charset=utf-8"},
      {"wasm", "application/wasm"},
  }};
  // Worked example: "/app/Main.JS?v=2" becomes "Main.JS", whose extension "JS" matches "js".
  // "/a.b/file" has no dot in its last segment, so it gets octet-stream.
  std::string_view path = path_and_query.substr(0, path_and_query.find_first_of("?#"));
  const std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  const std::size_t dot = path.rfind('.');
  if (dot != std::string_view::npos) {
    const std::string_view extension = path.substr(dot + 1);
    for (const auto& [name, type] : kTypes) {
      if (base::equalsIgnoreAsciiCase(extension, name)) return type;
    }
  }
  return "application/octet-stream";
}

}  // namespace proxy
