#pragma once

// Checksums and text encodings shared by file formats and reports (zlib's
// CRC-32, OpenSSL's base64).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// CRC-32 (IEEE 802.3, reflected, as zip and zlib compute it).
[[nodiscard]] std::uint32_t crc32(std::string_view bytes);

// Standard base64 alphabet with "=" padding, no line breaks.
[[nodiscard]] std::string base64Encode(std::string_view bytes);

// Strict standard base64: line breaks and blanks between characters are
// tolerated (installers may wrap the text); any other character outside the
// alphabet, a length that is not a multiple of four, or padding anywhere but
// the last one or two places gives nullopt.
[[nodiscard]] std::optional<std::string> base64Decode(std::string_view text);

}  // namespace base
