// One way of writing JSON documents as text for the page and its peers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <json/json.h>

namespace base {

// Writes a document compactly: no indentation, keys in sorted order,
// non-ASCII text as UTF-8 rather than \u escapes. Bytes that are not valid
// UTF-8 come out as U+FFFD, so the text is always valid JSON. Any thread.
[[nodiscard]] std::string writeCompactJson(const Json::Value& value);

// Reads a JSON text (jsoncpp's default rules) into `out`; false when it is
// not JSON. Never throws. Any thread.
[[nodiscard]] bool readJsonText(std::string_view text, Json::Value& out);

// A value's text, or "" when it is not a string.
[[nodiscard]] std::string jsonTextOf(const Json::Value& value);
// A value as a 64-bit integer: integers as they are, other numbers cut
// toward zero (0 outside the 64-bit range), anything else 0.
[[nodiscard]] std::int64_t jsonIntegerOf(const Json::Value& value);

}  // namespace base
