/*
 * Turns the ePingStart text into a PageStartRequest. readPingStartDocument parses the JSON and
 * checks DomainList. It then reads each field through readInteger, readUnsigned and readText,
 * which throw WrongType on a value of the wrong type. The one catch at the end turns any such
 * throw, from any field or entry, into nullopt, so no partly read request escapes.
 */
#include "probes/ping_start_document.h"

#include <cmath>
#include <memory>

#include <json/json.h>

#include "base/json_text.h"

namespace probes {

namespace {

// Thrown by the readers below and caught only in readPingStartDocument.
struct WrongType {};

// A number of the document as a 32-bit integer; see readPingStartDocument.
std::int32_t readInteger(const Json::Value& value) {
  if (value.isNull()) return 0;
  if (value.isBool()) return value.asBool() ? 1 : 0;
  // Casting through uint32_t keeps the low 32 bits: 4294967297 reads 1, and -1 stays -1.
  if (value.isInt64()) return static_cast<std::int32_t>(static_cast<std::uint32_t>(value.asInt64()));
  if (value.isUInt64()) return static_cast<std::int32_t>(static_cast<std::uint32_t>(value.asUInt64()));
  if (value.isDouble()) {
    const double number = value.asDouble();
    // Non-finite numbers and magnitudes at or past 9.0e18 are refused before the int64 conversion;
    // within range, 2.9 reads 2 and -1.5 reads -1.
    if (!std::isfinite(number) || std::fabs(number) >= 9.0e18) throw WrongType{};
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::int64_t>(number)));
  }
  throw WrongType{};
}

std::uint32_t readUnsigned(const Json::Value& value) { return static_cast<std::uint32_t>(readInteger(value)); }

std::string readText(const Json::Value& value) {
  if (value.isNull()) return "";
  if (!value.isString()) throw WrongType{};
  return value.asString();
}

}  // namespace

std::optional<PageStartRequest> readPingStartDocument(const std::string& text) {
  Json::Value root;
  if (!base::readJsonText(text, root) || !root.isObject()) {
    return std::nullopt;
  }
  const Json::Value& list = root["DomainList"];
  if (!list.isArray() || list.empty()) return std::nullopt;
  try {
    PageStartRequest request;
    request.context = readText(root["Context"]);
    PingParameters& p = request.parameters;
    p.CallBackTime = readUnsigned(root["CallBackTime"]);
    // This floor compares unsigned, so a CallBackTime of -1 reads 4294967295 and is left as it is,
    // whereas the SendWait floor compares signed.
    if (p.CallBackTime < 100) p.CallBackTime = 100;
    p.MaxEchoCount = readUnsigned(root["MaxEchoCount"]);
    if (p.MaxEchoCount == 0) p.MaxEchoCount = 1;
    p.PingTimeOut = readUnsigned(root["PingTimeOut"]);
    if (p.PingTimeOut == 0) p.PingTimeOut = 100;
    p.SendCount = readInteger(root["SendCount"]);
    if (p.SendCount == 0) p.SendCount = 1;
    p.SendSize = readInteger(root["SendSize"]);
    if (p.SendSize == 0) p.SendSize = 32;
    p.SendWait = readInteger(root["SendWait"]);
    if (p.SendWait < 10) p.SendWait = 10;
    for (const Json::Value& entry : list) {
      if (!entry.isObject()) return std::nullopt;
      p.targets.push_back({readText(entry["Domain"]), readInteger(entry["Context"])});
    }
    return request;
  } catch (const WrongType&) {
    return std::nullopt;
  }
}

}  // namespace probes
