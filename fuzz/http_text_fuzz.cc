// Feeds arbitrary text to the HTTP client's URL, header and cookie helpers,
// as a server or a page could hand it over: the first byte picks a split
// point, the rest is a URL, a header block and a cookie list. The helpers
// must stay inside their input and keep their promises: a port is 0 or in
// 1..65535, a path starts with "/", a found header has a value without line
// ends, merged cookies hold no empty item, an entity tag is safe to send
// back.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "net/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t split = std::min<std::size_t>(data[0], input.size());
  const std::string first(input.substr(0, split));
  const std::string_view second = input.substr(split);

  const int port = net::UrlPort(first);
  if (port < 0 || port > 65535) std::abort();
  const std::string path = net::UrlPath(first);
  if (path.empty() || path.front() != '/') std::abort();
  const std::string host = net::UrlHost(first, true);
  if (host.find('/') != std::string::npos) std::abort();
  (void)net::UrlHost(first, false);

  for (std::string_view name : {std::string_view("User-Agent"), std::string_view("Set-Cookie")}) {
    const std::string value = net::HeaderValue(second, name);
    if (value.find_first_of("\r\n") != std::string::npos) std::abort();
    if (!value.empty() && !net::HasHeader(second, name)) std::abort();
  }
  const std::string tag = net::entityTagOf(second);
  if (!net::isSafeEntityTag(tag)) std::abort();
  const std::string cookies = net::ResponseCookies(second);
  const std::string merged = net::MergeCookies(first, cookies);
  if (merged.find(";;") != std::string::npos || merged.find("; ;") != std::string::npos) std::abort();
  return 0;
}
