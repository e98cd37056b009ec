#include "base/utf8_text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace base {
namespace {

TEST(Utf8TextTest, IllFormedSequencesBecomeOneReplacementPerMaximalPart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string text;
    std::string expected;
  };
  const std::vector<Case> cases = {
      // Well-formed text of every length, up to the last code point.
      {"a\xC2\x80\xDF\xBF-\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80-\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       "a\xC2\x80\xDF\xBF-\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80-\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {std::string("x\0y", 3), std::string("x\0y", 3)},
      {"\x80x", r + "x"},                           // stray continuation byte
      {"\xC0\xAF", r + r},                          // overlong '/'
      {"\xE0\x80\x80", r + r + r},                  // overlong three-byte form
      {"\xED\xA0\x80", r + r + r},                  // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},          // above U+10FFFF
      {"\xF5\x80", r + r},                          // no such lead byte
      {"\xE4\xB8", r},                              // cut at the end
      {"\xF0\x9F\x98-", r + "-"},                   // cut before ASCII
      {"\xE4\xB8\xE4\xB8\xAD", r + "\xE4\xB8\xAD"},  // cut before a valid one
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(replaceInvalidUtf8(c.text), c.expected);
  }
}

TEST(Utf8TextTest, Utf16UnitsCountSurrogatePairsTwice) {
  struct Case {
    std::string text;
    std::size_t units;
    std::size_t drop;
    std::string rest;
  };
  const std::vector<Case> cases = {
      {"", 0, 3, ""},
      {"abc", 3, 1, "bc"},
      {"abc", 3, 5, ""},
      {"\xC3\xA9x", 2, 1, "x"},                        // two bytes, one unit
      {"\xE4\xB8\xADx", 2, 1, "x"},                    // three bytes, one unit
      {"\xF0\x9F\x98\x80x", 3, 2, "x"},                // four bytes, two units
      {"\xF0\x9F\x98\x80x", 3, 1, "x"},                // a pair cut in the middle goes whole
      {"a\xF0\x9F\x98\x80\xE4\xB8\xAD", 4, 3, "\xE4\xB8\xAD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.text));
    EXPECT_EQ(utf16Length(c.text), c.units);
    EXPECT_EQ(dropUtf16Units(c.text, c.drop), c.rest);
  }
}

TEST(Utf8TextTest, Utf16ConversionsPairAstralCodePointsAndReplaceBrokenUnits) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string utf8;
    std::u16string utf16;
  };
  const std::vector<Case> both_ways = {
      {"", u""},
      {"a\xC3\xA9\xE4\xB8\xAD", u"a\u00E9\u4E2D"},
      {"\xF0\x9F\x98\x80!", u"\U0001F600!"},
      {"\xF4\x8F\xBF\xBF", u"\U0010FFFF"},
  };
  for (const Case& c : both_ways) {
    SCOPED_TRACE(::testing::PrintToString(c.utf8));
    EXPECT_EQ(utf8ToUtf16(c.utf8), c.utf16);
    EXPECT_EQ(utf16ToUtf8(c.utf16), c.utf8);
  }
  EXPECT_EQ(utf8ToUtf16("a\xFF" "b\xE4\xB8"), u"a\uFFFDb\uFFFD");
  EXPECT_EQ(utf16ToUtf8(std::u16string{u'a', char16_t(0xD83D), u'b', char16_t(0xDE00)}), "a" + r + "b" + r);
  EXPECT_EQ(utf16ToUtf8(std::u16string{char16_t(0xD83D)}), r);
}

}  // namespace
}  // namespace base
