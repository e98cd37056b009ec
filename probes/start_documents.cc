#include "probes/start_documents.h"

#include <algorithm>

#include <json/json.h>

#include "base/json_text.h"
#include "base/text.h"

namespace probes {

namespace {

std::string textOf(const Json::Value& value) { return value.isString() ? value.asString() : std::string(); }

// A document number as a 64-bit integer (not a number: 0).
std::int64_t integerOf(const Json::Value& value) {
  if (value.isInt64()) return value.asInt64();
  if (value.isUInt64()) return static_cast<std::int64_t>(value.asUInt64());
  if (value.isDouble()) {
    const double d = value.asDouble();
    if (!(d > -9.2e18 && d < 9.2e18)) return 0;
    return static_cast<std::int64_t>(d);
  }
  return 0;
}

}  // namespace

std::optional<std::vector<AreaInput>> readAreaInput(const std::string& text, int* error) {
  Json::Value document;
  if (!base::readJsonText(text, document) || !document.isObject()) {
    *error = 2;
    return std::nullopt;
  }
  const Json::Value& lines = document["lines"];
  const Json::Value areas = lines.isObject() ? lines["node_area"] : Json::Value();
  if (!areas.isArray() || areas.empty()) {
    *error = 3;
    return std::nullopt;
  }
  std::vector<AreaInput> out;
  for (const Json::Value& element : areas) {
    if (!element.isObject()) continue;
    const Json::Value& address = element["speed_address"];
    if (address.isNull()) continue;
    out.push_back(AreaInput{static_cast<std::int32_t>(integerOf(element["area_id"])), textOf(element["area_name"]),
                            textOf(address)});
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
  const Json::Value list = data.isObject() ? data["countryCode.list"] : Json::Value();
  const std::string now_country = textOf(document["NowCountryCode"]);
  bool listed = false;
  if (list.isArray()) {
    for (const Json::Value& item : list) {
      const std::string code = textOf(item);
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
  request.ip = textOf(document["ip"]);
  request.user_name = textOf(document["UserName"]);
  request.session_id = textOf(document["session_id"]);
  request.country_code = now_country;
  const Json::Value& settings = data;
  const std::int64_t interval = std::clamp<std::int64_t>(integerOf(settings["interval.in.seconds"]), -2147483, 2147483);
  request.send_wait = static_cast<std::int32_t>(std::max<std::int64_t>(interval * 1000, 100));
  request.send_count = static_cast<std::int32_t>(std::clamp<std::int64_t>(integerOf(settings["sendCount"]), 1, 2147483647));
  const std::int64_t log_seconds = std::clamp<std::int64_t>(integerOf(settings["log.seconds"]), 0, 4294967);
  request.callback_time =
      std::max(static_cast<std::uint32_t>(log_seconds * 1000), static_cast<std::uint32_t>(request.send_wait));
  *error = 0;
  return request;
}

}  // namespace probes
