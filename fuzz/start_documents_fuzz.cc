// Feeds arbitrary text to the readers of the fastest-area and ping-log
// start documents. They must stay inside their input and keep their
// promises: an error code exactly when nothing is read, a send period of at
// least 100 ms, at least one echo, a report period never below the send
// period.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "probes/start_documents.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  int error = -1;
  const auto areas = probes::readAreaInput(text, &error);
  if (areas.has_value() != (error == 0) || (!areas && error != 2 && error != 3)) std::abort();
  error = -1;
  const auto request = probes::readPingLogStart(text, &error);
  if (request.has_value() != (error == 0) || (!request && error != 2 && error != 3)) std::abort();
  if (request) {
    if (request->send_wait < 100 || request->send_count < 1) std::abort();
    if (request->callback_time < static_cast<std::uint32_t>(request->send_wait)) std::abort();
  }
  return 0;
}
