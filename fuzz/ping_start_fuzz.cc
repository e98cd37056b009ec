// The page's ping start document: not JSON, wrong types, empty or huge
// lists, negative and 2^31 numbers, IPv6 literals. Either refused or read
// with every floor applied.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "probes/ping_start_document.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const auto request = probes::readPingStartDocument(text);
  if (!request) return 0;
  const probes::PingParameters& p = request->parameters;
  if (p.targets.empty() || p.CallBackTime < 100 || p.MaxEchoCount == 0 || p.PingTimeOut == 0 || p.SendCount == 0 ||
      p.SendSize == 0 || p.SendWait < 10) {
    std::abort();
  }
  return 0;
}
