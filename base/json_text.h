// One way of writing JSON documents as text for the page and its peers.
#pragma once

#include <string>

#include <json/json.h>

namespace base {

// Writes a document compactly: no indentation, keys in sorted order,
// non-ASCII text as UTF-8 rather than \u escapes. Bytes that are not valid
// UTF-8 come out as U+FFFD, so the text is always valid JSON. Any thread.
[[nodiscard]] std::string writeCompactJson(const Json::Value& value);

}  // namespace base
