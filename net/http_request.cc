/*
 * Checks the caller's URL and options, turns them into a detail::RequestPlan and reads the
 * response through detail::CurlConnection, then derives the cookie text from the raw headers. The
 * URL helpers share one path: each normalises the URL, cuts out the authority between "://" and
 * the next slash, and finds the port colon, so UrlHost, UrlPort and UrlPath agree on where the
 * host ends. The header and cookie helpers work on string_view slices of the caller's text and
 * copy only what they return.
 */
#include "net/http_request.h"

#include <charconv>
#include <vector>

#include "base/text.h"
#include "net/curl_connection.h"

namespace net {
namespace {

// Sent as the User-Agent only when the caller's headers name none.
constexpr const char* kDefaultAgent = "Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)";

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && base::equalsIgnoreAsciiCase(text.substr(0, prefix.size()), prefix);
}

std::string_view trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const std::size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::string normalise(const std::string& url) {
  std::string out = url;
  if (out.empty() || out.back() != '/') out.push_back('/');
  if (!startsWithIgnoreCase(out, "http://") && !startsWithIgnoreCase(out, "https://")) out.insert(0, "http://");
  return out;
}

// "host[:port]" of a normalised URL.
std::string_view authority(const std::string& normalised) {
  const std::string_view view(normalised);
  const std::size_t from = view.find("://") + 3;
  const std::size_t slash = view.find('/', from);
  return view.substr(from, slash - from);
}

// Position of the ':' before the port in an authority, or npos.
std::size_t portColon(std::string_view host) {
  // A bracketed IPv6 literal has colons inside it, so only a colon right after ']' marks a port:
  // "[::1]:8080" gives 5 and "[::1]" gives npos.
  if (!host.empty() && host.front() == '[') {
    const std::size_t close = host.find(']');
    if (close == std::string_view::npos || close + 1 >= host.size() || host[close + 1] != ':') {
      return std::string_view::npos;
    }
    return close + 1;
  }
  // Otherwise the last colon counts: "h:8080" gives 1.
  return host.rfind(':');
}

using detail::splitLines;

// Accepts a non-empty run of letters, digits and HTTP token symbols, so a method holding a space
// or a line break is refused before it reaches the request line.
bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!alnum && std::string_view("!#$%&'*+-.^_`|~").find(c) == std::string_view::npos) return false;
  }
  return true;
}

// An item without '=' uses its whole trimmed text as its name.
std::string_view cookieName(std::string_view item) { return trim(item.substr(0, item.find('='))); }

std::vector<std::string_view> cookieItems(std::string_view list) {
  std::vector<std::string_view> items;
  std::size_t from = 0;
  // The <= bound gives the text after the last ';' its turn. For example, "a=1;;b=2;" yields a=1
  // and b=2, with the empty pieces dropped.
  while (from <= list.size()) {
    std::size_t end = list.find(';', from);
    if (end == std::string_view::npos) end = list.size();
    const std::string_view item = trim(list.substr(from, end - from));
    if (!item.empty()) items.push_back(item);
    from = end + 1;
  }
  return items;
}

}  // namespace

std::string UrlHost(const std::string& url, bool keepPort) {
  const std::string normalised = normalise(url);
  std::string_view host = authority(normalised);
  if (!keepPort) {
    const std::size_t colon = portColon(host);
    // Dropping the port keeps the IPv6 brackets: "[::1]:80" gives "[::1]".
    if (colon != std::string_view::npos) host = host.substr(0, colon);
  }
  return std::string(host);
}

int UrlPort(const std::string& url) {
  const std::string normalised = normalise(url);
  const std::string_view host = authority(normalised);
  const std::size_t colon = portColon(host);
  // The default follows the scheme of the normalised URL, so a URL without a scheme counts as http
  // and gets 80.
  if (colon == std::string_view::npos) return startsWithIgnoreCase(normalised, "https") ? 443 : 80;
  const std::string_view digits = host.substr(colon + 1);
  int port = 0;
  // The whole text after the colon must parse as a number in range: "h:", "h:80x" and "h:70000"
  // all give 0.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (error != std::errc() || end != digits.data() + digits.size() || port < 1 || port > 65535) return 0;
  return port;
}

std::string UrlPath(const std::string& url) {
  const std::string normalised = normalise(url);
  const std::size_t from = normalised.find("://") + 3;
  const std::size_t slash = normalised.find('/', from);
  return slash == std::string::npos ? "/" : normalised.substr(slash);
}

bool HasHeader(std::string_view headers, std::string_view name) {
  for (std::string_view line : splitLines(headers)) {
    // The ':' must follow the name directly, so "Accept" does not match an "Accept-Language:"
    // line.
    if (line.size() > name.size() && line.substr(0, name.size()) == name && line[name.size()] == ':') return true;
  }
  return false;
}

std::string HeaderValue(std::string_view headers, std::string_view name) {
  for (std::string_view line : splitLines(headers)) {
    if (line.size() <= name.size() || line.substr(0, name.size()) != name || line[name.size()] != ':') continue;
    // The value ends at the line's end, and a lone CR ends a line too.
    std::string_view rest = line.substr(name.size() + 1);
    rest = rest.substr(0, rest.find('\r'));
    // A line with nothing after the colon is skipped. A line with only blanks ends the search and
    // returns "".
    if (!rest.empty()) return std::string(trim(rest));
  }
  return {};
}

bool isSafeEntityTag(std::string_view etag) {
  for (const char c : etag) {
    const auto u = static_cast<unsigned char>(c);
    // Bytes are checked as unsigned, so bytes above 0x7F pass and only ASCII controls and DEL
    // fail.
    if (c == '"' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

std::string entityTagOf(std::string_view rawHeaders) {
  // The mark is matched case-sensitively with exactly one space. A weak tag written W/"..." or a
  // lower-case header name therefore gives "".
  static constexpr std::string_view kMark = "ETag: \"";
  const std::size_t at = rawHeaders.find(kMark);
  if (at == std::string_view::npos) return {};
  const std::size_t begin = at + kMark.size();
  const std::size_t end = rawHeaders.find('"', begin);
  if (end == std::string_view::npos) return {};
  const std::string_view tag = rawHeaders.substr(begin, end - begin);
  return isSafeEntityTag(tag) ? std::string(tag) : std::string();
}

std::string ResponseCookies(std::string_view rawHeaders) {
  std::string out;
  const std::vector<std::string_view> lines = splitLines(rawHeaders);
  // Two passes, one per spelling, so every "Set-Cookie" item comes before every "set-cookie" one.
  // The prefix may sit anywhere in a line.
  for (std::string_view marker : {std::string_view("Set-Cookie"), std::string_view("set-cookie")}) {
    const std::string prefix = std::string(marker) + ":";
    for (std::string_view line : lines) {
      const std::size_t at = line.find(prefix);
      if (at == std::string_view::npos) continue;
      std::string_view item = line.substr(at + prefix.size());
      // Only the name=value part before the first ';' is kept: "Set-Cookie: a=1; Path=/" adds
      // "a=1".
      item = trim(item.substr(0, item.find(';')));
      if (item.empty()) continue;
      out.append(item);
      out += "; ";
    }
  }
  // Removes the last "; " separator.
  if (!out.empty()) out.resize(out.size() - 2);
  return out;
}

std::string MergeCookies(std::string_view explicitList, std::string_view serverList) {
  // 7 is the length of "Cookie:". The prefix is matched in any letter case.
  if (startsWithIgnoreCase(trim(explicitList), "Cookie:")) explicitList = trim(explicitList).substr(7);
  std::vector<std::string_view> items = cookieItems(serverList);
  const std::size_t serverCount = items.size();
  for (std::string_view item : cookieItems(explicitList)) {
    bool replaced = false;
    // Explicit items are compared by name only with server items, so the server's value wins. For
    // example, server "a=1" with explicit "a=9; c=3" gives "a=1; c=3".
    for (std::size_t i = 0; i < serverCount && !replaced; ++i) replaced = cookieName(items[i]) == cookieName(item);
    if (!replaced) items.push_back(item);
  }
  std::string out;
  std::vector<std::string_view> kept;
  for (std::string_view item : items) {
    constexpr std::string_view kDeleted = "=deleted";
    // Items ending in "=deleted" are dropped, and an item identical to one already kept is
    // skipped.
    if (item.size() >= kDeleted.size() && item.substr(item.size() - kDeleted.size()) == kDeleted) continue;
    bool repeated = false;
    for (std::string_view earlier : kept) repeated = repeated || earlier == item;
    if (repeated) continue;
    kept.push_back(item);
    if (!out.empty()) out += "; ";
    out.append(item);
  }
  return out;
}

std::string HttpRequest(const std::string& url, const HttpRequestOptions& options, HttpResponseMeta& meta) {
  // meta is cleared first, so a refused request leaves no stale data from an earlier call.
  meta = HttpResponseMeta{};
  // These checks run before anything is sent. A line break in the URL, cookie or proxy, a bad
  // method token, or a port of 0 returns "" with empty meta.
  if (url.empty() || detail::hasLineBreak(url) || detail::hasLineBreak(options.cookie) ||
      detail::hasLineBreak(options.proxy) || !isToken(options.method) || UrlPort(url) == 0 ||
      UrlHost(url).empty()) {
    return {};
  }
  // Tested on the URL as given, so a URL without a scheme is sent as http.
  const bool https = startsWithIgnoreCase(url, "https://");

  std::string headers = detail::stripTrailingLineEnds(options.headers);
  detail::RequestPlan plan;
  plan.userAgent = HeaderValue(headers, "User-Agent");
  if (plan.userAgent.empty()) plan.userAgent = kDefaultAgent;

  // Default lines are added only for names that are missing. The Referer is the URL itself.
  if (options.defaultHeaders == 1) {
    if (!HasHeader(headers, "Accept")) detail::addHeaderLine(headers, "Accept: */*");
    if (!HasHeader(headers, "Referer")) detail::addHeaderLine(headers, "Referer: " + url);
    if (!HasHeader(headers, "Accept-Language")) detail::addHeaderLine(headers, "Accept-Language: zh-cn");
    if (options.method == "POST" && !HasHeader(headers, "Content-Type")) {
      detail::addHeaderLine(headers, "Content-Type: application/x-www-form-urlencoded");
    }
  }
  // The explicit cookie goes in as a header line. When present, it also turns the cookie engine
  // off below.
  if (!options.cookie.empty()) detail::addCookieLine(headers, options.cookie);
  if (!detail::toHeaderLines(headers, plan.headerLines)) return {};

  const std::string host = UrlHost(url, false);
  plan.url = std::string(https ? "https://" : "http://") + host + ":" + std::to_string(UrlPort(url)) + UrlPath(url);
  plan.method = options.method;
  // GET sends no body even when one is given.
  if (options.method != "GET") plan.body = options.body;
  plan.proxy = options.proxy;
  plan.pinnedCertificate = options.pinnedCertificate;
  plan.followRedirects = options.noRedirect == 0;
  plan.cookieEngine = options.cookie.empty() && options.automaticCookies != 0;
  plan.timeoutMs = options.timeoutMs;
  plan.maxBodyBytes = kMaxBodyBytes;

  detail::CurlConnection connection;
  const bool opened = connection.open(std::move(plan));
  // The raw headers are kept even when open fails, so a caller can see what the server answered.
  meta.rawHeaders = connection.rawHeaders();
  if (!opened) return {};
  std::string body;
  char block[16384];
  while (const std::size_t n = connection.read(block, sizeof block)) body.append(block, n);
  // An oversized body is refused as a whole rather than cut.
  if (connection.tooLarge()) body.clear();

  // Cookies come from the final response's headers. With an explicit list and mergeCookies set,
  // MergeCookies combines the two.
  meta.cookies = ResponseCookies(meta.rawHeaders);
  if (options.mergeCookies != 0 && !options.cookie.empty()) meta.cookies = MergeCookies(options.cookie, meta.cookies);
  return body;
}

// The same request, with the metadata discarded.
std::string HttpRequest(const std::string& url, const HttpRequestOptions& options) {
  HttpResponseMeta meta;
  return HttpRequest(url, options, meta);
}

}  // namespace net
