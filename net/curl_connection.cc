/*
 * Runs one libcurl transfer on the caller's thread and builds request header text for the clients.
 * open() checks the URL, makes the easy and multi handles, and has configure() register the static
 * callbacks with this object as their data. It then alternates drive() and followRedirect() until
 * onHeader marks the final response's headers done. onBody queues body bytes in pending_, and
 * read() drains that queue, calling drive() whenever it is empty. The callbacks refresh
 * lastActivity_, and once onPrerequest sets connected_, stalled() measures it against stallLimit_.
 */
#include "net/curl_connection.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/codec.h"
#include "base/text.h"
#include "net/http_request.h"

namespace net::detail {
namespace {

// Used only when the plan's timeoutMs is 0 or less.
constexpr long kDefaultConnectMs = 60000;
constexpr long kDefaultStallMs = 30000;
// The longest single wait in open() and read(); drive() shortens it as the stall limit nears.
constexpr int kPollSliceMs = 1000;
// The hashed directory of the system's CA certificates (Debian's
// ca-certificates), read beside an extra CA file.
constexpr const char* kSystemCaPath = "/etc/ssl/certs";

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && base::equalsIgnoreAsciiCase(text.substr(0, prefix.size()), prefix);
}

bool isHttps(std::string_view url) { return startsWithIgnoreCase(url, "https://"); }
bool isHttpOrHttps(std::string_view url) { return startsWithIgnoreCase(url, "http://") || isHttps(url); }

// Only a line whose name is followed directly by ':' matches, so "Accept-Encoding: x" does not
// count as "Accept".
bool hasHeaderIgnoreCase(const std::vector<std::string>& lines, std::string_view name) {
  for (const std::string& line : lines) {
    if (line.size() > name.size() && line[name.size()] == ':' && startsWithIgnoreCase(line, name)) return true;
  }
  return false;
}

// The DER bytes of the first PEM certificate in text.
std::string pemToDer(std::string_view text) {
  constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  // Either marker missing yields an empty string, which never equals a non-empty pin.
  const std::size_t begin = text.find(kBegin);
  if (begin == std::string_view::npos) return {};
  const std::size_t from = begin + kBegin.size();
  const std::size_t end = text.find(kEnd, from);
  if (end == std::string_view::npos) return {};
  std::string base64;
  for (char c : text.substr(from, end - from)) {
    if (c != '\r' && c != '\n' && c != ' ' && c != '\t') base64.push_back(c);
  }
  // A failed decode also gives an empty string.
  return base::base64Decode(base64).value_or(std::string());
}

}  // namespace

// Removes only whole CR LF pairs: "A\r\n\r\n" becomes "A", but a lone trailing "\n" stays.
std::string stripTrailingLineEnds(std::string text) {
  while (text.size() >= 2 && text.compare(text.size() - 2, 2, "\r\n") == 0) text.resize(text.size() - 2);
  return text;
}

void addHeaderLine(std::string& text, std::string_view line) {
  if (!text.empty()) text += "\r\n";
  text += line;
}

void addCookieLine(std::string& text, const std::string& cookie) {
  // The test is case-sensitive and looks anywhere in the string, not only at its start.
  addHeaderLine(text, cookie.find("Cookie:") != std::string::npos ? cookie : "Cookie: " + cookie);
}

// The loop runs while from <= size, so "a\r\nb\n" gives "a", "b" and a final "", and empty text
// gives one empty line.
std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t from = 0;
  while (from <= text.size()) {
    std::size_t end = text.find('\n', from);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(from, end - from);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    from = end + 1;
  }
  return lines;
}

bool toHeaderLines(std::string_view text, std::vector<std::string>& lines) {
  for (std::string_view line : splitLines(text)) {
    // A CR still present after splitLines sits inside the line, and like a NUL it would cut or
    // split the header sent.
    if (line.find('\r') != std::string_view::npos || line.find('\0') != std::string_view::npos) return false;
    // Blank lines, including the empty ones splitLines yields, are dropped.
    if (line.find_first_not_of(" \t") != std::string_view::npos) lines.emplace_back(line);
  }
  return true;
}

bool hasLineBreak(std::string_view text) {
  // The explicit length 3 puts the NUL into the set; the literal alone would stop before it.
  return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The easy handle leaves the multi handle before either is freed; the header list goes last
// because the easy handle points at it.
CurlConnection::~CurlConnection() {
  if (multi_ != nullptr && easy_ != nullptr) curl_->multi_remove_handle(multi_, easy_);
  if (easy_ != nullptr) curl_->easy_cleanup(easy_);
  if (multi_ != nullptr) curl_->multi_cleanup(multi_);
  if (headerList_ != nullptr) curl_->slist_free_all(headerList_);
}

// libcurl calls this once per header line; returning anything other than bytes ends the transfer
// with an error.
std::size_t CurlConnection::onHeader(char* data, std::size_t size, std::size_t count, void* self) {
  auto& c = *static_cast<CurlConnection*>(self);
  const std::size_t bytes = size * count;
  c.lastActivity_ = Clock::now();
  if (c.headersDone_) return bytes;  // trailers of a chunked body
  const std::string_view line(data, bytes);
  if (line.substr(0, 5) == "HTTP/") {
    // A new response (after an interim 1xx one): only the last one counts.
    c.rawHeaders_.clear();
    c.redirectPending_ = false;
  }
  if (c.rawHeaders_.size() + bytes > kMaxHeaderBytes) return 0;  // ends the transfer
  c.rawHeaders_.append(line);
  if (line != "\r\n" && line != "\n") return bytes;

  // The empty line closes a response. A 1xx waits for the next one, a followed 3xx (not 304) with
  // a Location only sets redirectPending_ for open(), and any other status makes these headers
  // final.
  long code = 0;
  c.curl_->easy_getinfo(c.easy_, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200) return bytes;  // interim answer: the real one follows
  c.status_ = code;
  if (c.plan_.followRedirects && code >= 300 && code < 400 && code != 304) {
    c.redirectTarget_ = c.locationTarget();
    if (!c.redirectTarget_.empty()) {
      c.redirectPending_ = true;
      return bytes;
    }
  }
  c.headersDone_ = true;
  return bytes;
}

std::size_t CurlConnection::onBody(char* data, std::size_t size, std::size_t count, void* self) {
  auto& c = *static_cast<CurlConnection*>(self);
  const std::size_t bytes = size * count;
  c.lastActivity_ = Clock::now();
  // These bytes are discarded but still reported as taken, so the transfer goes on.
  if (c.redirectPending_ || !c.headersDone_) return bytes;  // the body of a redirect
  c.bodyBytes_ += bytes;
  // bodyBytes_ counts every final-response byte; returning 0 ends the transfer, and tooLarge()
  // then reports it.
  if (c.plan_.maxBodyBytes != 0 && c.bodyBytes_ > c.plan_.maxBodyBytes) return 0;
  // Once every queued byte has been read, the buffer restarts instead of growing.
  if (c.pendingOffset_ == c.pending_.size()) {
    c.pending_.clear();
    c.pendingOffset_ = 0;
  }
  c.pending_.append(data, bytes);
  return bytes;
}

// Runs after the connection is made and before the request is sent, so on a pin mismatch no
// request byte leaves.
int CurlConnection::onPrerequest(void* self, char*, char*, int, int) {
  auto& c = *static_cast<CurlConnection*>(self);
  if (!c.plan_.pinnedCertificate.empty() && !c.pinMatches()) return CURL_PREREQFUNC_ABORT;
  c.connected_ = true;
  c.lastActivity_ = Clock::now();
  return CURL_PREREQFUNC_OK;
}

// Only upload progress counts here; received bytes already count in onHeader and onBody, so a slow
// upload answered by nothing does not look stalled.
int CurlConnection::onProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t ulNow) {
  auto& c = *static_cast<CurlConnection*>(self);
  if (ulNow != c.lastUploaded_) {
    c.lastUploaded_ = ulNow;
    c.lastActivity_ = Clock::now();
  }
  return 0;
}

// The first Location line wins; size > 9 requires something after the colon.
std::string CurlConnection::locationTarget() const {
  std::string_view location;
  for (std::string_view line : splitLines(rawHeaders_)) {
    if (line.size() > 9 && startsWithIgnoreCase(line, "Location:")) {
      location = line.substr(9);
      break;
    }
  }
  while (!location.empty() && (location.front() == ' ' || location.front() == '\t')) location.remove_prefix(1);
  while (!location.empty() && (location.back() == ' ' || location.back() == '\t')) location.remove_suffix(1);
  if (location.empty()) return {};
  // Resolved against the URL just requested, as a browser would.
  CURLU* url = curl_->url();
  if (url == nullptr) return {};
  std::string out;
  char* text = nullptr;
  if (curl_->url_set(url, CURLUPART_URL, plan_.url.c_str(), 0) == CURLUE_OK &&
      curl_->url_set(url, CURLUPART_URL, std::string(location).c_str(), 0) == CURLUE_OK &&
      curl_->url_get(url, CURLUPART_URL, &text, 0) == CURLUE_OK && text != nullptr) {
    out = text;
  }
  // The string came from libcurl and is freed through it.
  if (text != nullptr) curl_->free(text);
  curl_->url_cleanup(url);
  return out;
}

// The leaf certificate of the TLS connection just made, as libcurl's
// certificate info gives it (PEM), against the pinned DER bytes.
bool CurlConnection::pinMatches() {
  curl_certinfo* info = nullptr;
  if (curl_->easy_getinfo(easy_, CURLINFO_CERTINFO, &info) != CURLE_OK || info == nullptr ||
      info->num_of_certs < 1) {
    return false;
  }
  // certinfo[0] is the leaf; only its first "Cert:" field is compared.
  for (curl_slist* item = info->certinfo[0]; item != nullptr; item = item->next) {
    const std::string_view field(item->data);
    if (field.substr(0, 5) == "Cert:") return pemToDer(field.substr(5)) == plan_.pinnedCertificate;
  }
  return false;
}

bool CurlConnection::configure() {
  CURL* e = easy_;
  auto set = [&](CURLoption option, auto value) { return curl_->easy_setopt(e, option, value) == CURLE_OK; };
  bool ok = set(CURLOPT_URL, plan_.url.c_str());
  ok = ok && set(CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by open() and followRedirect() instead, which apply their own limits.
  ok = ok && set(CURLOPT_FOLLOWLOCATION, 0L);
  ok = ok && set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  ok = ok && set(CURLOPT_NOSIGNAL, 1L);
  ok = ok && set(CURLOPT_USERAGENT, plan_.userAgent.c_str());

  // libcurl adds Accept, Expect and (for a body) Content-Type of its own;
  // an empty "Name:" line removes its line.
  for (const std::string& line : plan_.headerLines) {
    curl_slist* grown = curl_->slist_append(headerList_, line.c_str());
    if (grown == nullptr) return false;
    headerList_ = grown;
  }
  // A bare "Name:" line is added for each of the three unless the plan already sends that header.
  for (const char* name : {"Accept", "Expect", "Content-Type"}) {
    if (hasHeaderIgnoreCase(plan_.headerLines, name)) continue;
    curl_slist* grown = curl_->slist_append(headerList_, (std::string(name) + ":").c_str());
    if (grown == nullptr) return false;
    headerList_ = grown;
  }
  ok = ok && set(CURLOPT_HTTPHEADER, headerList_);

  if (plan_.proxy.empty()) {
    // An empty proxy string plus "*" for no-proxy keeps libcurl from taking a proxy from the
    // environment.
    ok = ok && set(CURLOPT_PROXY, "") && set(CURLOPT_NOPROXY, "*");
  } else {
    ok = ok && set(CURLOPT_PROXY, ("http://" + plan_.proxy).c_str());
  }

  ok = ok && set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  ok = ok && set(CURLOPT_SSL_VERIFYPEER, 1L) && set(CURLOPT_SSL_VERIFYHOST, 2L);
  if (const char* ca = std::getenv("VELOXA_CA_FILE"); ca != nullptr && *ca != '\0') {
    // The extra CA file is read together with the system directory, so both sets of CAs are
    // accepted.
    ok = ok && set(CURLOPT_CAINFO, ca) && set(CURLOPT_CAPATH, kSystemCaPath);
  }
  if (!plan_.pinnedCertificate.empty()) ok = ok && set(CURLOPT_CERTINFO, 1L);

  // timeoutMs 5000 gives 5 s for both limits; -1 gives 60 s to connect and 30 s for a stall.
  const long connectMs = plan_.timeoutMs > 0 ? plan_.timeoutMs : kDefaultConnectMs;
  stallLimit_ = std::chrono::milliseconds(plan_.timeoutMs > 0 ? plan_.timeoutMs : kDefaultStallMs);
  ok = ok && set(CURLOPT_CONNECTTIMEOUT_MS, connectMs);
  if (plan_.cookieEngine) ok = ok && set(CURLOPT_COOKIEFILE, "");
  // libcurl refuses bodies whose announced size is over the limit; onBody catches those sent
  // without a size.
  if (plan_.maxBodyBytes != 0) {
    ok = ok && set(CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(plan_.maxBodyBytes));
  }

  if (plan_.method == "GET") {
    ok = ok && set(CURLOPT_HTTPGET, 1L);
  } else if (plan_.method == "HEAD") {
    ok = ok && set(CURLOPT_NOBODY, 1L);
  } else {
    // Every method other than GET and HEAD goes out as a POST with the body, renamed by
    // CUSTOMREQUEST; libcurl does not copy POSTFIELDS, and plan_.body lives as long as the handle.
    ok = ok && set(CURLOPT_POST, 1L);
    ok = ok && set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(plan_.body.size()));
    ok = ok && set(CURLOPT_POSTFIELDS, plan_.body.data());
    if (plan_.method != "POST") ok = ok && set(CURLOPT_CUSTOMREQUEST, plan_.method.c_str());
  }

  ok = ok && set(CURLOPT_HEADERFUNCTION, &CurlConnection::onHeader) && set(CURLOPT_HEADERDATA, this);
  ok = ok && set(CURLOPT_WRITEFUNCTION, &CurlConnection::onBody) && set(CURLOPT_WRITEDATA, this);
  ok = ok && set(CURLOPT_PREREQFUNCTION, &CurlConnection::onPrerequest) && set(CURLOPT_PREREQDATA, this);
  // Without this libcurl never calls the transfer-info callback.
  ok = ok && set(CURLOPT_NOPROGRESS, 0L);
  ok = ok && set(CURLOPT_XFERINFOFUNCTION, &CurlConnection::onProgress) && set(CURLOPT_XFERINFODATA, this);
  return ok;
}

bool CurlConnection::open(RequestPlan plan) {
  // The plan is stored first so the strings handed to libcurl live in plan_; on any early false
  // the destructor frees what was made.
  plan_ = std::move(plan);
  curl_ = platform::curlLibrary();
  if (curl_ == nullptr || !isHttpOrHttps(plan_.url) || hasLineBreak(plan_.url)) return false;
  easy_ = curl_->easy_init();
  multi_ = curl_->multi_init();
  if (easy_ == nullptr || multi_ == nullptr || !configure()) return false;
  lastActivity_ = Clock::now();
  // easy_ is cleared so the destructor does not remove it from a multi handle it never joined.
  if (curl_->multi_add_handle(multi_, easy_) != CURLM_OK) {
    curl_->easy_cleanup(easy_);
    easy_ = nullptr;
    return false;
  }
  while (!headersDone_) {
    if (redirectPending_) {
      if (!followRedirect()) {
        failed_ = true;
        return false;
      }
      continue;
    }
    // A redirect answer may end (done_) in the step that read its headers.
    if (!drive(kPollSliceMs) && !redirectPending_) break;
  }
  return headersDone_ && !failed_;
}

// Starts the request again at the redirect's target, on the same handle
// (so the cookie engine keeps what the redirect set).
bool CurlConnection::followRedirect() {
  const std::string target = redirectTarget_;
  if (++redirects_ > kMaxRedirects || !isHttpOrHttps(target) || hasLineBreak(target)) return false;
  if (isHttps(plan_.url) && !isHttps(target)) return false;
  // 303 always turns into GET, 301 and 302 only from POST; 307 and 308 keep the method and body.
  const bool toGet = status_ == 303 || ((status_ == 301 || status_ == 302) && plan_.method == "POST");
  curl_->multi_remove_handle(multi_, easy_);
  plan_.url = target;
  bool ok = curl_->easy_setopt(easy_, CURLOPT_URL, plan_.url.c_str()) == CURLE_OK;
  if (toGet && plan_.method != "GET" && plan_.method != "HEAD") {
    plan_.method = "GET";
    // Clearing the custom method stops a name such as "PUT" from staying on the GET.
    ok = ok && curl_->easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, static_cast<char*>(nullptr)) == CURLE_OK;
    ok = ok && curl_->easy_setopt(easy_, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  }
  // Per-response state starts over; headersDone_ is still false here.
  redirectPending_ = false;
  connected_ = false;
  done_ = false;
  status_ = 0;
  rawHeaders_.clear();
  lastActivity_ = Clock::now();
  return ok && curl_->multi_add_handle(multi_, easy_) == CURLM_OK;
}

// Before onPrerequest sets connected_, only the connect limit applies.
bool CurlConnection::stalled() const { return connected_ && Clock::now() - lastActivity_ > stallLimit_; }

bool CurlConnection::drive(int waitMs) {
  if (done_ || failed_) return false;
  int running = 0;
  if (curl_->multi_perform(multi_, &running) != CURLM_OK) {
    failed_ = true;
    return false;
  }
  int left = 0;
  // The DONE message carries the transfer's result code; done_ is checked before the stall so a
  // finished transfer is not marked failed.
  while (CURLMsg* message = curl_->multi_info_read(multi_, &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy_) {
      done_ = true;
      result_ = message->data.result;
    }
  }
  if (done_) return false;
  if (stalled()) {
    failed_ = true;
    return false;
  }
  // Wake in time to notice a stall.
  int wait = waitMs;
  if (connected_) {
    // With a 30000 ms limit and 29500 ms since the last activity, left_ms is 500 and the wait is
    // 501, clamped into 1..waitMs.
    const auto left_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(stallLimit_ - (Clock::now() - lastActivity_)).count();
    wait = static_cast<int>(std::clamp<long long>(left_ms + 1, 1, waitMs));
  }
  if (curl_->multi_poll(multi_, nullptr, 0, wait, nullptr) != CURLM_OK) {
    failed_ = true;
    return false;
  }
  return true;
}

std::size_t CurlConnection::read(char* out, std::size_t max) {
  if (easy_ == nullptr || !headersDone_ || max == 0) return 0;
  // drive() runs the callbacks that fill pending_; if the transfer ended in the same step that
  // brought bytes, those are still handed out before 0.
  while (pendingOffset_ == pending_.size()) {
    if (!drive(kPollSliceMs)) {
      if (pendingOffset_ != pending_.size()) break;  // the last bytes came with the end
      return 0;
    }
  }
  const std::size_t n = std::min(max, pending_.size() - pendingOffset_);
  std::memcpy(out, pending_.data() + pendingOffset_, n);
  pendingOffset_ += n;
  return n;
}

}  // namespace net::detail
