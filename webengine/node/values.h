// Script values as node.so hands them to the program: 64-bit patterns and
// the program-side table behind the ones that are not numbers.
//
// A number is its IEEE double's bits (every NaN as 0x7FF8000000000000).
// Everything else lies in 0xFFF9xxxxxxxxxxxx, a sign-set NaN space no
// number uses once NaN is canonical:
//
//   bits 63..48  0xFFF9
//   bits 47..44  kind (Kind)
//   bits 43..0   serial of a table entry (strings, objects, functions,
//                arrays); 0 for undefined, null, false, true
//
// Table entries are never reused: the serial counter runs up and 2^44 is
// out of reach, so an entry that was dropped reads as undefined forever.
//
// Plain data: belongs to the UI thread like the rest of the engine.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "webengine/bridge/frame.h"

namespace webnode {

using JsBits = std::int64_t;

enum class Kind : std::uint8_t {
  kNumber = 0,
  kUndefined = 1,
  kNull = 2,
  kFalse = 3,
  kTrue = 4,
  kString = 5,
  kObject = 6,
  kFunction = 7,
  kArray = 8,
};

// The kind the web extension gives a handle: the top two bits of its id.
Kind handleKind(bridge::Handle handle);

JsBits numberBits(double d);
JsBits tagBits(Kind kind);  // undefined, null, false, true
[[nodiscard]] bool isNumberBits(JsBits v);
[[nodiscard]] double numberOf(JsBits v);
// The kind the bits name; kNumber for numbers. Table kinds are not checked
// against the table here.
[[nodiscard]] Kind kindOfBits(JsBits v);
[[nodiscard]] std::uint64_t serialOf(JsBits v);

// Number to text as JavaScript's String(number) writes it.
std::string numberToText(double d);
// Text to number as JavaScript's Number(text) reads it (decimal, hex,
// Infinity, white space around); NaN when it is not a number.
double textToNumber(const std::string& text);
// ToInt32.
int toInt32(double d);

struct Entry {
  Kind kind = Kind::kUndefined;
  std::string text;             // kString: UTF-8
  std::uint64_t page = 0;       // handles: the page that owns the object
  std::uint64_t connection = 0; // handles: the connection that sent it
  bridge::Handle handle;        // handles: the web extension's entry
};

class ValueTable {
 public:
  JsBits addString(std::string text);
  JsBits addHandle(Kind kind, std::uint64_t page, std::uint64_t connection, bridge::Handle handle);
  // Null for numbers, tags and dropped entries.
  [[nodiscard]] const Entry* find(JsBits v) const;
  [[nodiscard]] std::size_t size() const { return entries_.size(); }
  // Drops every entry.
  void clear();

 private:
  JsBits add(Entry entry);
  std::unordered_map<std::uint64_t, Entry> entries_;
  std::uint64_t next_ = 1;
};

}  // namespace webnode
