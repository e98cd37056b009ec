// JSON objects written with their keys in the order they were added, for
// documents whose readers expect a fixed key order (Json::Value sorts its
// keys). Values are written compactly; texts as UTF-8 with the JSON escapes
// (ill-formed UTF-8 becomes U+FFFD, so the text is always valid JSON).
// Not thread-safe; one writer per document.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <json/value.h>

namespace base {

class OrderedJsonObject {
 public:
  OrderedJsonObject& add(std::string_view key, std::string_view text);
  OrderedJsonObject& add(std::string_view key, const char* text) { return add(key, std::string_view(text)); }
  OrderedJsonObject& add(std::string_view key, const std::string& text) { return add(key, std::string_view(text)); }
  OrderedJsonObject& add(std::string_view key, std::int64_t number);
  OrderedJsonObject& add(std::string_view key, std::uint64_t number);
  OrderedJsonObject& add(std::string_view key, int number) { return add(key, static_cast<std::int64_t>(number)); }
  OrderedJsonObject& add(std::string_view key, unsigned number) {
    return add(key, static_cast<std::uint64_t>(number));
  }
  OrderedJsonObject& add(std::string_view key, bool value);
  // Any document (an object's own keys sorted, as Json::Value keeps them).
  OrderedJsonObject& add(std::string_view key, const Json::Value& value);
  // Another ordered object, as written so far.
  OrderedJsonObject& add(std::string_view key, const OrderedJsonObject& object);
  // An array of ordered objects.
  OrderedJsonObject& add(std::string_view key, const std::vector<OrderedJsonObject>& objects);

  // The object's text: "{...}".
  [[nodiscard]] std::string text() const { return body_ + "}"; }

 private:
  void key(std::string_view name);
  std::string body_ = "{";
};

// A JSON string literal of the text (with quotes).
[[nodiscard]] std::string jsonQuoted(std::string_view text);

}  // namespace base
