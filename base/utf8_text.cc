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
