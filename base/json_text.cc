#include "base/json_text.h"

#include "base/utf8_text.h"

namespace base {

std::string writeCompactJson(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  // Strings may hold any bytes, which the writer copies as they are; the
  // reader on the other side needs valid UTF-8.
  return replaceInvalidUtf8(Json::writeString(builder, value));
}

}  // namespace base
