// Keeping text that came from outside valid UTF-8.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD (one
// per maximal ill-formed part, the usual practice): stray continuation
// bytes, truncated sequences, overlong forms, surrogates and code points
// above U+10FFFF. Valid text comes back unchanged.
[[nodiscard]] std::string replaceInvalidUtf8(std::string_view text);

}  // namespace base

namespace base {

// Length of UTF-8 text in UTF-16 code units: one per code point, two for a
// code point above U+FFFF. Meant for valid UTF-8 (pass outside text through
// replaceInvalidUtf8 first); on ill-formed input every byte that is not a
// continuation byte counts as one unit.
[[nodiscard]] std::size_t utf16Length(std::string_view text);

// The text after its first `units` UTF-16 code units, cut on a code point
// boundary: a code point whose two units straddle the cut is dropped whole.
// Empty when the text is shorter.
[[nodiscard]] std::string_view dropUtf16Units(std::string_view text, std::size_t units);

}  // namespace base

namespace base {

// UTF-8 text as UTF-16; ill-formed sequences become U+FFFD first (as
// replaceInvalidUtf8 does).
[[nodiscard]] std::u16string utf8ToUtf16(std::string_view text);

// UTF-16 text as UTF-8; an unpaired surrogate becomes U+FFFD.
[[nodiscard]] std::string utf16ToUtf8(std::u16string_view text);

}  // namespace base
