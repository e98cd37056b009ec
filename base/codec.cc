/*
 * Wraps zlib's CRC-32 and OpenSSL's base64 block functions, feeding them in chunks because both
 * take 32-bit lengths. Decoding validates the whole text first (blanks dropped, length and padding
 * place checked) and only then runs EVP_DecodeBlock, trimming the zero bytes it writes for
 * padding.
 */
#include "base/codec.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <climits>

namespace base {
namespace {

// The 64 characters of the standard alphabet; '=' is handled by the caller.
bool inAlphabet(char ch) {
  return (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '+' ||
         ch == '/';
}

}  // namespace

std::uint32_t crc32(std::string_view bytes) {
  uLong crc = ::crc32(0L, Z_NULL, 0);
  // zlib takes at most uInt bytes per call.
  while (!bytes.empty()) {
    // Each call continues from the running crc, so chunking gives the same result as one call.
    const std::size_t n = bytes.size() < UINT_MAX ? bytes.size() : UINT_MAX;
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(n));
    bytes.remove_prefix(n);
  }
  return static_cast<std::uint32_t>(crc);
}

std::string base64Encode(std::string_view bytes) {
  std::string out;
  // EVP_EncodeBlock takes an int length; encode in chunks of whole groups.
  constexpr std::size_t kChunk = 3 * (1U << 20);
  // The chunk size is a multiple of 3, so every chunk but the last encodes without padding and the
  // pieces join into one valid text: 3 MiB of input becomes 4 MiB of text.
  while (!bytes.empty()) {
    const std::size_t n = bytes.size() < kChunk ? bytes.size() : kChunk;
    const std::size_t at = out.size();
    // Room for four characters per started group plus the terminating zero EVP_EncodeBlock writes:
    // n = 5 reserves 9, then the resize below trims to the 8 written.
    out.resize(at + 4 * ((n + 2) / 3) + 1);
    const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                        reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(n));
    out.resize(at + static_cast<std::size_t>(written));
    bytes.remove_prefix(n);
  }
  return out;
}

std::optional<std::string> base64Decode(std::string_view text) {
  std::string chars;
  chars.reserve(text.size());
  for (char ch : text) {
    if (ch == '\r' || ch == '\n' || ch == ' ' || ch == '\t') continue;
    chars.push_back(ch);
  }
  if (chars.size() % 4 != 0) return std::nullopt;
  // Padding only in the last group's last two places, nothing after it.
  std::size_t pad = 0;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const char ch = chars[i];
    if (ch == '=') {
      // With 8 characters an '=' passes only at i = 6 or 7; any later non-'=' fails through pad >
      // 0, so "AB=C" is refused.
      if (i + 2 < chars.size()) return std::nullopt;
      ++pad;
    } else if (pad > 0 || !inAlphabet(ch)) {
      return std::nullopt;
    }
  }
  std::string out;
  std::string_view rest(chars);
  // A multiple of four, so every chunk holds whole groups and only the last chunk can contain
  // padding.
  constexpr std::size_t kChunk = 4 * (1U << 20);
  while (!rest.empty()) {
    const std::size_t n = rest.size() < kChunk ? rest.size() : kChunk;
    const std::size_t at = out.size();
    // Three bytes per four characters, padding groups included.
    out.resize(at + n / 4 * 3);
    const int written = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + at),
                                        reinterpret_cast<const unsigned char*>(rest.data()), static_cast<int>(n));
    if (written < 0) return std::nullopt;
    rest.remove_prefix(n);
  }
  // EVP_DecodeBlock writes a zero byte for each padding character.
  out.resize(out.size() - pad);
  return out;
}

}  // namespace base
