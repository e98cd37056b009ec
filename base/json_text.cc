#include "base/json_text.h"

#include "base/utf8_text.h"

#include <memory>

namespace base {

std::string writeCompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  // Strings may hold any bytes, which the writer copies as they are; the
  // reader on the other side needs valid UTF-8.
  return replaceInvalidUtf8(Json::writeString(builder, value));
}

bool readJsonText(std::string_view text, Json::Value& out) {
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), &out, &errors);
  } catch (const std::exception&) {
    return false;
  }
}

std::string jsonTextOf(const Json::Value& value) { return value.isString() ? value.asString() : std::string(); }

std::int64_t jsonIntegerOf(const Json::Value& value) {
  if (value.isInt64()) return value.asInt64();
  if (value.isUInt64()) return static_cast<std::int64_t>(value.asUInt64());
  if (value.isDouble()) {
    const double d = value.asDouble();
    return d > -9.2e18 && d < 9.2e18 ? static_cast<std::int64_t>(d) : 0;
  }
  return 0;
}

}  // namespace base
