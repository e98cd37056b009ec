// Script values as node.so encodes them: number text both ways as
// JavaScript writes and reads it, ToInt32, and the bit patterns and table
// behind the values that are not numbers.
#include "webengine/node/values.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace webnode {
namespace {

TEST(EngineValues, NumbersAsJavaScriptWritesThem) {
  struct Case {
    double number;
    const char* text;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "0"},
      {1.0, "1"},
      {-1.5, "-1.5"},
      {0.1, "0.1"},
      {100.0, "100"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e21, "1e+21"},
      {1.5e-7, "1.5e-7"},
      {0.000001, "0.000001"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"},
      {9007199254740993.0, "9007199254740992"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"},
      {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(numberToText(c.number), c.text) << c.text;
}

TEST(EngineValues, TextAsJavaScriptReadsIt) {
  struct Case {
    const char* text;
    double number;  // NaN: not a number
  };
  const Case cases[] = {
      {"", 0},         {"  12 \n", 12},  {"0x1f", 31},   {"1e3", 1000}, {"-2.5", -2.5},
      {"Infinity", INFINITY}, {"-Infinity", -INFINITY}, {"abc", NAN},  {"inf", NAN},  {"0x", NAN},
      {"12px", NAN},  {"1e", NAN},
  };
  for (const Case& c : cases) {
    const double got = textToNumber(c.text);
    if (std::isnan(c.number)) {
      EXPECT_TRUE(std::isnan(got)) << c.text;
    } else {
      EXPECT_EQ(got, c.number) << c.text;
    }
  }
}

TEST(EngineValues, ToInt32WrapsLikeJavaScript) {
  EXPECT_EQ(toInt32(4294967297.0), 1);
  EXPECT_EQ(toInt32(-1.9), -1);
  EXPECT_EQ(toInt32(2147483648.0), -2147483648);
  EXPECT_EQ(toInt32(-4294967295.0), 1);
  EXPECT_EQ(toInt32(std::nan("")), 0);
  EXPECT_EQ(toInt32(INFINITY), 0);
  EXPECT_EQ(toInt32(1e20), 1661992960);
}

TEST(EngineValues, TagsAndEntriesNeverLookLikeNumbers) {
  // Every NaN becomes the one canonical pattern; a NaN whose bits fall in
  // the tag space is still a number.
  const double odd = std::bit_cast<double>(0xFFF9000000000005ull);
  EXPECT_EQ(static_cast<std::uint64_t>(numberBits(odd)), 0x7FF8000000000000ull);
  EXPECT_TRUE(isNumberBits(numberBits(odd)));
  for (Kind k : {Kind::kUndefined, Kind::kNull, Kind::kFalse, Kind::kTrue}) {
    EXPECT_FALSE(isNumberBits(tagBits(k)));
    EXPECT_EQ(kindOfBits(tagBits(k)), k);
  }
  ValueTable table;
  const JsBits s = table.addString(std::string("a\0b", 3));
  const JsBits h = table.addHandle(Kind::kArray, 7, 1, bridge::Handle{(2u << 30) | 5, 1});
  EXPECT_FALSE(isNumberBits(s));
  ASSERT_NE(table.find(s), nullptr);
  EXPECT_EQ(table.find(s)->text, std::string("a\0b", 3));
  ASSERT_NE(table.find(h), nullptr);
  EXPECT_EQ(table.find(h)->page, 7u);
  // The same serial under another kind is not that entry.
  const JsBits forged = static_cast<JsBits>((static_cast<std::uint64_t>(h) & ~(0xFull << 44)) |
                                            (static_cast<std::uint64_t>(Kind::kFunction) << 44));
  EXPECT_EQ(table.find(forged), nullptr);
  table.clear();
  EXPECT_EQ(table.find(s), nullptr);
  EXPECT_EQ(table.find(h), nullptr);
  // Entries are never reused: a value made after the clear is another one.
  EXPECT_NE(table.addString("x"), s);
  // The kind of a handle rides in its id's top bits.
  EXPECT_EQ(handleKind(bridge::Handle{5, 1}), Kind::kObject);
  EXPECT_EQ(handleKind(bridge::Handle{(1u << 30) | 5, 1}), Kind::kFunction);
  EXPECT_EQ(handleKind(bridge::Handle{(2u << 30) | 5, 1}), Kind::kArray);
}

}  // namespace
}  // namespace webnode
