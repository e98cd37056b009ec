// The parameters document of ePingStart. Any thread.
#pragma once

#include <optional>
#include <string>

#include "probes/ping_engine.h"

namespace probes {

// The parameters document of ePingStart, read: every number as a 32-bit
// integer (a missing key reads 0; a fraction is cut; a number past 32 bits
// keeps its low 32 bits; true reads 1), with the floors applied
// (CallBackTime below 100 unsigned -> 100, MaxEchoCount 0 -> 1, PingTimeOut
// 0 -> 100, SendCount 0 -> 1, SendSize 0 -> 32, SendWait below 10 signed ->
// 10). nullopt when the text is not a JSON object, "DomainList" is not a
// non-empty array, an entry is not an object, or a value has the wrong type
// (a text or structure where a number belongs, a non-text "Domain").
struct PageStartRequest {
  std::string context;        // "Context", copied into every notification
  PingParameters parameters;  // without callback and context
};
[[nodiscard]] std::optional<PageStartRequest> readPingStartDocument(const std::string& text);

}  // namespace probes
