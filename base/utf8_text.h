// Keeping text that came from outside valid UTF-8.
#pragma once

#include <string>
#include <string_view>

namespace base {

// The text with every ill-formed UTF-8 sequence replaced by U+FFFD (one
// per maximal ill-formed part, the usual practice): stray continuation
// bytes, truncated sequences, overlong forms, surrogates and code points
// above U+10FFFF. Valid text comes back unchanged.
[[nodiscard]] std::string replaceInvalidUtf8(std::string_view text);

}  // namespace base
