/*
 * Reads two JSON start documents into plain values with jsoncpp and the base JSON helpers.
 * readAreaInput collects the probe areas. readPingLogStart first checks the country list, then
 * derives the send rhythm, clamping each number so the millisecond products fit their field types.
 */
#include "probes/start_documents.h"

#include <algorithm>

#include <json/json.h>

#include "base/json_text.h"
#include "base/text.h"

namespace probes {

std::optional<std::vector<AreaInput>> readAreaInput(const std::string& text, int* error) {
  Json::Value document;
  if (!base::readJsonText(text, document) || !document.isObject()) {
    *error = 2;
    return std::nullopt;
  }
  const Json::Value& lines = document["lines"];
  // Copied by value because the fallback is a temporary null value; a missing "lines" object thus
  // reads as a non-array and gives error 3.
  const Json::Value areas = lines.isObject() ? lines["node_area"] : Json::Value();
  if (!areas.isArray() || areas.empty()) {
    *error = 3;
    return std::nullopt;
  }
  // An array whose elements are all skipped still succeeds, with an empty vector and *error 0.
  std::vector<AreaInput> out;
  for (const Json::Value& element : areas) {
    if (!element.isObject()) continue;
    const Json::Value& address = element["speed_address"];
    if (address.isNull()) continue;
    out.push_back(AreaInput{static_cast<std::int32_t>(base::jsonIntegerOf(element["area_id"])), base::jsonTextOf(element["area_name"]),
                            base::jsonTextOf(address)});
  }
  *error = 0;
  return out;
}

std::optional<PingLogRequest> readPingLogStart(const std::string& text, int* error) {
  Json::Value document;
  if (!base::readJsonText(text, document) || !document.isObject()) {
    *error = 2;
    return std::nullopt;
  }
  const Json::Value& data = document["data"];
  // "countryCode.list" is one key that contains dots, not a path.
  const Json::Value list = data.isObject() ? data["countryCode.list"] : Json::Value();
  const std::string now_country = base::jsonTextOf(document["NowCountryCode"]);
  bool listed = false;
  if (list.isArray()) {
    for (const Json::Value& item : list) {
      const std::string code = base::jsonTextOf(item);
      if (base::equalsIgnoreAsciiCase(code, "ALL") ||
          (!now_country.empty() && base::equalsIgnoreAsciiCase(code, now_country))) {
        listed = true;
        break;
      }
    }
  }
  if (!listed) {
    *error = 3;
    return std::nullopt;
  }
  PingLogRequest request;
  request.ip = base::jsonTextOf(document["ip"]);
  request.user_name = base::jsonTextOf(document["UserName"]);
  request.session_id = base::jsonTextOf(document["session_id"]);
  request.country_code = now_country;
  // Reached only when "data" is an object, since the country list was found inside it.
  const Json::Value& settings = data;
  // The bound of 2,147,483 keeps interval x 1000 within int32 (2,147,483,000); zero or negative
  // intervals end at 100 ms, and 5 gives 5000.
  const std::int64_t interval = std::clamp<std::int64_t>(base::jsonIntegerOf(settings["interval.in.seconds"]), -2147483, 2147483);
  request.send_wait = static_cast<std::int32_t>(std::max<std::int64_t>(interval * 1000, 100));
  request.send_count = static_cast<std::int32_t>(std::clamp<std::int64_t>(base::jsonIntegerOf(settings["sendCount"]), 1, 2147483647));
  // At the bound of 4,294,967, log.seconds x 1000 stays below 2^32; with log.seconds 2 and
  // interval 5 the callback time is max(2000, 5000) = 5000.
  const std::int64_t log_seconds = std::clamp<std::int64_t>(base::jsonIntegerOf(settings["log.seconds"]), 0, 4294967);
  request.callback_time =
      std::max(static_cast<std::uint32_t>(log_seconds * 1000), static_cast<std::uint32_t>(request.send_wait));
  *error = 0;
  return request;
}

}  // namespace probes
