/*
 * Packs script values into 64-bit patterns and keeps the non-numeric ones that carry data in a
 * ValueTable. numberBits, tagBits and bitsOf build patterns, and kindOfBits, serialOf and numberOf
 * take them apart. ValueTable::add hands out serials, and find resolves them, checking the kind in
 * the bits against the entry. The remaining functions convert between numbers, text and 32-bit
 * integers the way JavaScript does.
 */
#include "webengine/node/values.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

namespace webnode {

namespace {

constexpr std::uint64_t kSpace = 0xFFF9000000000000ull;
constexpr std::uint64_t kSpaceMask = 0xFFFF000000000000ull;
constexpr std::uint64_t kSerialMask = (1ull << 44) - 1;
constexpr std::uint64_t kCanonicalNaN = 0x7FF8000000000000ull;

// The kind fits the four bits above the serial because Kind stops at 8; for example,
// bitsOf(kString, 3) is 0xFFF9500000000003.
JsBits bitsOf(Kind kind, std::uint64_t serial) {
  return static_cast<JsBits>(kSpace | (static_cast<std::uint64_t>(kind) << 44) | (serial & kSerialMask));
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

}  // namespace

// The id shifted right by 30 picks the kind: 1 is a function, 2 is an array, and any other result,
// 0 included, is an object.
Kind handleKind(bridge::Handle handle) {
  switch (handle.id >> 30) {
    case 1: return Kind::kFunction;
    case 2: return Kind::kArray;
    default: return Kind::kObject;
  }
}

// Collapsing every NaN means that no NaN payload, such as a sign-set 0xFFF9 one, can be read back
// as a tagged value.
JsBits numberBits(double d) {
  return static_cast<JsBits>(std::isnan(d) ? kCanonicalNaN : std::bit_cast<std::uint64_t>(d));
}

JsBits tagBits(Kind kind) { return bitsOf(kind, 0); }

// Anything outside the tag space is a number; for example, -Infinity is 0xFFF0000000000000, and
// its top 16 bits differ from 0xFFF9.
bool isNumberBits(JsBits v) { return (static_cast<std::uint64_t>(v) & kSpaceMask) != kSpace; }

double numberOf(JsBits v) { return std::bit_cast<double>(static_cast<std::uint64_t>(v)); }

Kind kindOfBits(JsBits v) {
  if (isNumberBits(v)) return Kind::kNumber;
  const auto kind = static_cast<std::uint8_t>((static_cast<std::uint64_t>(v) >> 44) & 0xF);
  // Kind nibbles 0 and 9 to 15 name no tagged kind, so they read as undefined.
  if (kind < static_cast<std::uint8_t>(Kind::kUndefined) || kind > static_cast<std::uint8_t>(Kind::kArray)) {
    return Kind::kUndefined;
  }
  return static_cast<Kind>(kind);
}

std::uint64_t serialOf(JsBits v) { return static_cast<std::uint64_t>(v) & kSerialMask; }

std::string numberToText(double d) {
  if (std::isnan(d)) return "NaN";
  // This also catches -0, which is written as "0".
  if (d == 0) return "0";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  std::string sign = d < 0 ? "-" : "";
  d = std::fabs(d);
  // Shortest round-trip digits and exponent, then JavaScript's layout.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  (void)ec;
  std::string sci(buf, end);
  const auto e_pos = sci.find('e');
  std::string digits = sci.substr(0, e_pos);
  digits.erase(std::remove(digits.begin(), digits.end(), '.'), digits.end());
  // Worked example: 123.456 gives "1.23456e+02", so digits is "123456", k is 6 and n is 3, and the
  // second branch writes "123.456". 1e-7 gives n = -6 and falls through to the exponent form
  // "1e-7".
  const int exponent = std::atoi(sci.c_str() + e_pos + 1);
  const int k = static_cast<int>(digits.size());
  const int n = exponent + 1;  // position of the decimal point
  std::string out;
  if (k <= n && n <= 21) {
    out = digits + std::string(static_cast<std::size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    out = digits.substr(0, static_cast<std::size_t>(n)) + "." + digits.substr(static_cast<std::size_t>(n));
  } else if (-6 < n && n <= 0) {
    out = "0." + std::string(static_cast<std::size_t>(-n), '0') + digits;
  } else {
    const int e = n - 1;
    out = digits.substr(0, 1);
    if (k > 1) out += "." + digits.substr(1);
    out += e < 0 ? "e-" : "e+";
    out += std::to_string(std::abs(e));
  }
  return sign + out;
}

double textToNumber(const std::string& text) {
  std::size_t b = 0, e = text.size();
  while (b < e && isSpace(text[b])) ++b;
  while (e > b && isSpace(text[e - 1])) --e;
  std::string t = text.substr(b, e - b);
  if (t.empty()) return 0;
  if (t == "Infinity" || t == "+Infinity") return INFINITY;
  if (t == "-Infinity") return -INFINITY;
  // Hex takes no sign and no fraction: "-0x10" and a bare "0x" both fail the decimal filter below
  // and give NaN. Digits accumulate in a double, so very long literals round.
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    double v = 0;
    for (std::size_t i = 2; i < t.size(); ++i) {
      const char c = t[i];
      int digit;
      if (c >= '0' && c <= '9') digit = c - '0';
      else if (c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') digit = c - 'A' + 10;
      else return NAN;
      v = v * 16 + digit;
    }
    return v;
  }
  // Decimal literal only: strtod alone would also take hex floats, "inf", "nan".
  for (char c : t) {
    // The filter and the full-consumption check reject partial parses: strtod stops "1e" after the
    // "1" and consumes nothing of ".", so both give NaN.
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) return NAN;
  }
  char* stop = nullptr;
  const double v = std::strtod(t.c_str(), &stop);
  if (stop != t.c_str() + t.size()) return NAN;
  return v;
}

int toInt32(double d) {
  if (!std::isfinite(d)) return 0;
  // Worked example: 4294967301 (2^32 + 5) gives 5. -1.5 truncates to -1, fmod keeps it at -1, and
  // adding 2^32 gives 4294967295, which is read back as -1.
  const double m = std::fmod(std::trunc(d), 4294967296.0);
  const auto u = static_cast<std::uint32_t>(static_cast<std::int64_t>(m < 0 ? m + 4294967296.0 : m));
  return static_cast<int>(u);
}

JsBits ValueTable::add(Entry entry) {
  // Serials start at 1, so serial 0 stays free for undefined, null, false and true.
  const std::uint64_t serial = next_++;
  const Kind kind = entry.kind;
  entries_.emplace(serial, std::move(entry));
  return bitsOf(kind, serial);
}

JsBits ValueTable::addString(std::string text) {
  Entry e;
  e.kind = Kind::kString;
  e.text = std::move(text);
  return add(std::move(e));
}

JsBits ValueTable::addHandle(Kind kind, std::uint64_t page, std::uint64_t connection, bridge::Handle handle) {
  Entry e;
  e.kind = kind;
  e.page = page;
  e.connection = connection;
  e.handle = handle;
  return add(std::move(e));
}

const Entry* ValueTable::find(JsBits v) const {
  const Kind kind = kindOfBits(v);
  // Checking the kind too means that bits of another kind carrying the same serial, such as a null
  // tag with serial 5, find nothing.
  if (kind == Kind::kNumber || serialOf(v) == 0) return nullptr;
  auto it = entries_.find(serialOf(v));
  if (it == entries_.end() || it->second.kind != kind) return nullptr;
  return &it->second;
}

// next_ is kept, so bits issued before clear never match an entry added after it.
void ValueTable::clear() { entries_.clear(); }

}  // namespace webnode
