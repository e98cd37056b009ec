// Feeds arbitrary bytes to the proxy's request parser, as any local program
// connecting to the proxy could send them, request after request. A complete
// head must lie inside the input and inside the head bound, its body length
// inside the body bound, and every prefix of the input must parse as
// incomplete or bad (never as another request). Any crash, sanitizer report
// or broken bound is a finding.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "webengine/proxy/http_request.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  for (int i = 0; i < 8 && !input.empty(); ++i) {
    proxy::ProxyRequest request;
    const proxy::ParseResult result = proxy::parseProxyRequest(input, request);
    if (result != proxy::ParseResult::kComplete) break;
    if (request.headBytes == 0 || request.headBytes > input.size() || request.headBytes > proxy::kMaxHeadBytes ||
        request.contentLength > proxy::kMaxBodyBytes) {
      std::abort();
    }
    // The head alone parses the same way; a shorter prefix never completes.
    proxy::ProxyRequest again;
    if (proxy::parseProxyRequest(input.substr(0, request.headBytes), again) != proxy::ParseResult::kComplete ||
        again.headBytes != request.headBytes || again.host != request.host || again.port != request.port) {
      std::abort();
    }
    if (proxy::parseProxyRequest(input.substr(0, request.headBytes - 1), again) == proxy::ParseResult::kComplete) {
      std::abort();
    }
    (void)proxy::isVirtualHostRequest(request);
    (void)proxy::contentTypeFor(request.pathAndQuery);
    input.remove_prefix(request.headBytes);
  }
  return 0;
}
