// The start documents of the fastest-area selection and of ping logs, read
// into plain values. Pure functions of the page's text (no sockets, no
// sessions): any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace probes {

// One area of a fastest-area input, with its probe host.
struct AreaInput {
  std::int32_t area_id = 0;
  std::string area_name;
  std::string speed_address;
};

// The areas of {"lines": {"node_area": [...]}} in input order, leaving out
// elements that are not objects or whose "speed_address" is missing or
// null. nullopt with *error 2 when the text is not a JSON object, 3 when
// "node_area" is not a non-empty array.
[[nodiscard]] std::optional<std::vector<AreaInput>> readAreaInput(const std::string& text, int* error);

// What a ping log's start document asks for, with the session's rhythm
// worked out: SendWait = "interval.in.seconds" x 1000, at least 100;
// SendCount at least 1; CallBackTime = "log.seconds" x 1000, never below
// SendWait.
struct PingLogRequest {
  std::string ip;
  std::string user_name;
  std::string session_id;
  std::string country_code;  // "NowCountryCode"
  std::int32_t send_wait = 100;
  std::int32_t send_count = 1;
  std::uint32_t callback_time = 100;
};

// nullopt with *error 2 when the text is not a JSON object, 3 when
// "data" -> "countryCode.list" is not an array holding "ALL" or the user's
// country (any case; an empty "NowCountryCode" matches only "ALL").
[[nodiscard]] std::optional<PingLogRequest> readPingLogStart(const std::string& text, int* error);

}  // namespace probes
