/*
 * Checks that OrderedJsonObject writes keys in the order they were added, nests objects and
 * vectors of objects, and escapes quotes and newlines inside texts.
 */
#include "base/ordered_json.h"

#include <gtest/gtest.h>

namespace {

TEST(OrderedJson, KeysKeepTheirOrderAndTextsAreEscaped) {
  base::OrderedJsonObject inner;
  inner.add("z", 1).add("a", "x\"y\n");
  base::OrderedJsonObject outer;
  outer.add("time", "t").add("count", std::uint64_t{5000000000}).add("neg", -3).add("ok", true).add("data", inner);
  EXPECT_EQ(outer.text(), R"({"time":"t","count":5000000000,"neg":-3,"ok":true,"data":{"z":1,"a":"x\"y\n"}})");
  EXPECT_EQ(base::OrderedJsonObject().text(), "{}");
  base::OrderedJsonObject hop;
  hop.add("Nr", 1).add("ip", "*");
  EXPECT_EQ(base::OrderedJsonObject().add("list", std::vector<base::OrderedJsonObject>{hop, hop}).text(),
            R"({"list":[{"Nr":1,"ip":"*"},{"Nr":1,"ip":"*"}]})");
  // The valid character before the stray byte is kept as is, and only the byte that is not valid
  // UTF-8 becomes a three-byte replacement sequence.
  EXPECT_EQ(base::jsonQuoted("中\xff"), "\"中\xEF\xBF\xBD\"");
}

}  // namespace
