#pragma once

// ASCII-only case handling for protocol words, rule keywords and process
// names. Bytes outside A-Z (including every byte of a multi-byte UTF-8
// sequence) are left as they are, so the result never depends on a locale.

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

[[nodiscard]] constexpr char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// Copy of `text` with A-Z turned into a-z.
[[nodiscard]] inline std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = asciiLower(c);
  return out;
}

// Lower-cases A-Z in place.
inline void asciiLowerInPlace(std::string& text) {
  for (char& c : text) c = asciiLower(c);
}

// True when both texts are equal once A-Z are lower-cased.
[[nodiscard]] constexpr bool equalsIgnoreAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

// Position of the first occurrence of `needle` in `text` with A-Z folded,
// or npos. An empty needle is found at 0.
[[nodiscard]] constexpr std::size_t findIgnoreAsciiCase(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return std::string_view::npos;
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
    if (equalsIgnoreAsciiCase(text.substr(i, needle.size()), needle)) return i;
  }
  return std::string_view::npos;
}

}  // namespace base
