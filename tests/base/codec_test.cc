/*
 * Checks the CRC-32 and Base64 helpers against known check values, round trips at every length,
 * and malformed input.
 */
#include "base/codec.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CodecTest, Crc32MatchesTheStandardCheckValues) {
  EXPECT_EQ(base::crc32(""), 0x00000000U);
  EXPECT_EQ(base::crc32("123456789"), 0xCBF43926U);
  EXPECT_EQ(base::crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339U);
}

TEST(CodecTest, Base64RoundTripsEveryPaddingLength) {
  const std::string bytes("\x00\xff\x10\x80 binary\n", 13);
  for (std::size_t n = 0; n <= bytes.size(); ++n) {
    const std::string in = bytes.substr(0, n);
    const std::string text = base::base64Encode(in);
    // Every started group of three input bytes becomes four characters with padding, so 13 bytes
    // give 4 * ((13 + 2) / 3) = 20 characters and 0 bytes give none.
    EXPECT_EQ(text.size(), 4 * ((n + 2) / 3));
    EXPECT_EQ(base::base64Decode(text), in) << "length " << n;
  }
  EXPECT_EQ(base::base64Encode("foobar"), "Zm9vYmFy");
  // The decoder skips CR and LF inside the text.
  EXPECT_EQ(base::base64Decode("Zm9v\r\nYmE=\n"), "fooba");
}

TEST(CodecTest, Base64DecodeRejectsMalformedText) {
  // Each holds a cut group, a character outside the standard alphabet, or misplaced or excess
  // padding.
  for (const char* bad : {"Zm9", "Zm9v!A==", "Zm=vYmFy", "Zg==Zm9v", "Z===", "Zm9-", "Zm9_"}) {
    EXPECT_FALSE(base::base64Decode(bad).has_value()) << bad;
  }
}

}  // namespace
