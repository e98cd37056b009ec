/*
 * Converts and measures UTF-8 text. replaceInvalidUtf8 walks the bytes once, copying ASCII and
 * every complete well-formed sequence and writing one replacement for each ill-formed part.
 * utf8ToUtf16 runs it first so that its own decoding can trust every lead byte. utf16Length and
 * dropUtf16Units count units from lead bytes alone, and utf16ToUtf8 builds each code point through
 * appendUtf8.
 */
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
  // Bytes 0x80 to 0xC1 and 0xF5 upward get the empty result. The narrowed second-byte ranges
  // exclude overlong forms (after 0xE0 and 0xF0), surrogates (after 0xED) and code points above
  // U+10FFFF (after 0xF4).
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
    // Only a complete sequence is copied; a stray byte or a cut-short sequence becomes one
    // replacement covering i to end. For E2 82 followed by 'A', one byte is taken, the misfit 'A'
    // stops the loop, and 'A' is examined again as the next start.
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
    // Each byte that is not a continuation starts a code point, so no decoding is needed: 'a'
    // followed by a four-byte sequence gives 3.
    if (!isContinuation(c)) units += unitsOfLead(c);
  }
  return units;
}

std::string_view dropUtf16Units(std::string_view text, std::size_t units) {
  std::size_t i = 0;
  std::size_t counted = 0;
  while (i < text.size() && counted < units) {
    // A lead's units are counted whole, so counted can pass units: with units 1 and a leading
    // four-byte sequence, counted reaches 2 and the whole code point is dropped.
    counted += unitsOfLead(static_cast<unsigned char>(text[i]));
    ++i;
    while (i < text.size() && isContinuation(static_cast<unsigned char>(text[i]))) ++i;
  }
  return text.substr(i);
}

}  // namespace base

namespace base {

namespace {

void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace

std::u16string utf8ToUtf16(std::string_view text) {
  const std::string valid = replaceInvalidUtf8(text);
  std::u16string out;
  out.reserve(valid.size());
  std::size_t i = 0;
  while (i < valid.size()) {
    const auto c = static_cast<unsigned char>(valid[i]);
    const std::size_t length = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    char32_t cp = length == 1 ? c : length == 2 ? (c & 0x1F) : length == 3 ? (c & 0x0F) : (c & 0x07);
    for (std::size_t k = 1; k < length; ++k) cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
    i += length;
    if (cp < 0x10000) {
      out.push_back(static_cast<char16_t>(cp));
    } else {
      // U+1F600 minus 0x10000 is 0xF600; its top ten bits 0x3D give 0xD83D and its low ten bits
      // 0x200 give 0xDE00.
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 | (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 | (cp & 0x3FF)));
    }
  }
  return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char16_t unit = text[i];
    // A high surrogate counts only when a low one follows; D83D DE00 turns back into U+1F600, and
    // the extra increment consumes the low unit.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      appendUtf8(out, 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (text[i + 1] - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      out.append(kReplacement);
    } else {
      appendUtf8(out, unit);
    }
  }
  return out;
}

}  // namespace base
