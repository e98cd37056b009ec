#include "base/utf8_text.h"

#include <cstddef>

namespace base {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

struct LeadByte {
  std::size_t continuations = 0;  // 0: not a lead byte
  unsigned char secondMin = 0x80;  // the second byte's narrower range
  unsigned char secondMax = 0xBF;
};

// The ranges of well-formed sequences (Unicode table 3-7).
LeadByte classify(unsigned char c) {
  if (c >= 0xC2 && c <= 0xDF) return {1};
  if (c == 0xE0) return {2, 0xA0, 0xBF};
  if (c == 0xED) return {2, 0x80, 0x9F};
  if (c >= 0xE1 && c <= 0xEF) return {2};
  if (c == 0xF0) return {3, 0x90, 0xBF};
  if (c == 0xF4) return {3, 0x80, 0x8F};
  if (c >= 0xF1 && c <= 0xF3) return {3};
  return {};
}

}  // namespace

std::string replaceInvalidUtf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    const LeadByte lead = classify(c);
    std::size_t end = i + 1;
    std::size_t taken = 0;
    while (taken < lead.continuations && end < text.size()) {
      const auto d = static_cast<unsigned char>(text[end]);
      const unsigned char lo = taken == 0 ? lead.secondMin : 0x80;
      const unsigned char hi = taken == 0 ? lead.secondMax : 0xBF;
      if (d < lo || d > hi) break;
      ++end;
      ++taken;
    }
    if (lead.continuations != 0 && taken == lead.continuations) {
      out.append(text.substr(i, end - i));
    } else {
      out.append(kReplacement);
    }
    i = end;
  }
  return out;
}

}  // namespace base

namespace base {

namespace {

bool isContinuation(unsigned char c) { return c >= 0x80 && c <= 0xBF; }

// Units of the code point led by `c`: two for the four-byte leads.
std::size_t unitsOfLead(unsigned char c) { return (c >= 0xF0 && c <= 0xF4) ? 2 : 1; }

}  // namespace

std::size_t utf16Length(std::string_view text) {
  std::size_t units = 0;
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (!isContinuation(c)) units += unitsOfLead(c);
  }
  return units;
}

std::string_view dropUtf16Units(std::string_view text, std::size_t units) {
  std::size_t i = 0;
  std::size_t counted = 0;
  while (i < text.size() && counted < units) {
    counted += unitsOfLead(static_cast<unsigned char>(text[i]));
    ++i;
    while (i < text.size() && isContinuation(static_cast<unsigned char>(text[i]))) ++i;
  }
  return text.substr(i);
}

}  // namespace base
