/*
 * Builds JSON object text as members are added: body_ starts as the opening brace, and every add
 * writes a separator, the quoted key and a colon through key(), then its value. text() appends the
 * closing brace to a copy, so an object can be read and then extended again. Texts and Json::Value
 * values go through the compact writer; integers and booleans are written directly.
 */
#include "base/ordered_json.h"


#include "base/json_text.h"

namespace base {

std::string jsonQuoted(std::string_view text) {
  // The compact writer already escapes exactly as JSON wants and repairs
  // ill-formed UTF-8; a one-element string value is written by it.
  return writeCompactJson(Json::Value(std::string(text)));
}

void OrderedJsonObject::key(std::string_view name) {
  // body_ holds only "{" until the first member is written, so a longer body_ needs a comma before
  // the next key: adding "a" then "b" gives {"a":1,"b":2}.
  if (body_.size() > 1) body_ += ',';
  body_ += jsonQuoted(name);
  body_ += ':';
}

OrderedJsonObject& OrderedJsonObject::add(std::string_view name, std::string_view text) {
  key(name);
  body_ += jsonQuoted(text);
  return *this;
}

OrderedJsonObject& OrderedJsonObject::add(std::string_view name, std::int64_t number) {
  key(name);
  body_ += std::to_string(number);
  return *this;
}

OrderedJsonObject& OrderedJsonObject::add(std::string_view name, std::uint64_t number) {
  key(name);
  body_ += std::to_string(number);
  return *this;
}

OrderedJsonObject& OrderedJsonObject::add(std::string_view name, bool value) {
  key(name);
  body_ += value ? "true" : "false";
  return *this;
}

OrderedJsonObject& OrderedJsonObject::add(std::string_view name, const Json::Value& value) {
  key(name);
  body_ += writeCompactJson(value);
  return *this;
}

OrderedJsonObject& OrderedJsonObject::add(std::string_view name, const OrderedJsonObject& object) {
  key(name);
  body_ += object.text();
  return *this;
}

OrderedJsonObject& OrderedJsonObject::add(std::string_view name, const std::vector<OrderedJsonObject>& objects) {
  key(name);
  // Each element is written through its own text(), so an empty vector gives [].
  body_ += '[';
  for (std::size_t i = 0; i < objects.size(); ++i) {
    if (i > 0) body_ += ',';
    body_ += objects[i].text();
  }
  body_ += ']';
  return *this;
}

}  // namespace base
