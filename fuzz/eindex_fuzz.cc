// Feeds arbitrary bytes to the "eindex.json" loader. Any crash, sanitizer
// report or hang is a finding, and so is more than one message for one load
// or a failed parse that changed the configuration.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ui/ui_config.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  int messages = 0;
  const ui::ConfigMessageSink sink = [&messages](const std::string&, const std::string&) { ++messages; };
  ui::UiConfiguration config;
  config.x = -1;
  const bool complete = ui::loadConfiguration(std::string_view(reinterpret_cast<const char*>(data), size), config, sink);
  if (messages > 1) std::abort();
  if (complete && messages != 0) std::abort();
  if (!complete && messages == 0 && config.x != -1) std::abort();  // unparsable text changes nothing
  return 0;
}
