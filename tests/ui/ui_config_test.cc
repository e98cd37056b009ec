/*
 * Tests loadConfiguration, which reads JSON text into a UiConfiguration and reports problems
 * through a message sink. The cases pin down when fields are overwritten. Text that does not parse
 * leaves the configuration untouched, and a parsed document with absent keys resets it to zero.
 * The first value of the wrong type shows exactly one message and stops, so only the keys read
 * before it are kept. Most cases start from earlier(), whose values differ from any the documents
 * set, so a field that was left alone shows up.
 */
#include "ui/ui_config.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/ui_package.h"

namespace ui {

// Lets gtest print both configurations readably when an EXPECT_EQ between two of them fails.
void PrintTo(const UiConfiguration& c, std::ostream* os) {
  *os << "{" << c.x << "," << c.y << "," << c.width << "x" << c.height << " center=" << c.to_center << " index='"
      << c.index_url << "' csp=" << c.csp_check << " npapi=" << c.npapi_plugins << "}";
}

namespace {

const std::string kBase(kBaseUrl);

// Collects each text and caption passed to the sink, in order, so tests can count and check
// messages without a real box.
struct Shown {
  std::vector<std::pair<std::string, std::string>> messages;
  ConfigMessageSink sink() {
    return [this](const std::string& text, const std::string& caption) { messages.emplace_back(text, caption); };
  }
};

// What a configuration holds before it is loaded: every field differs from
// what the documents below set.
UiConfiguration earlier() {
  UiConfiguration c;
  c.x = c.y = c.width = c.height = -7;
  c.to_center = true;
  c.csp_check = true;
  c.npapi_plugins = true;
  return c;
}

TEST(UiConfigTest, ReadsEveryKey) {
  Shown shown;
  UiConfiguration config;
  EXPECT_TRUE(loadConfiguration(R"({"mainwindow":{"x":10,"y":20,"width":800,"height":600,"ToCenter":true,
      "index":"pages/main.html"},"webset":{"CspCheck":true,"NpapiPlugins":true},"other":1})",
                                config, shown.sink()));
  UiConfiguration expected;
  expected.x = 10;
  expected.y = 20;
  expected.width = 800;
  expected.height = 600;
  expected.to_center = true;
  expected.index_url = kBase + "pages/main.html";
  expected.csp_check = true;
  expected.npapi_plugins = true;
  // Keys outside mainwindow and webset, such as "other", are ignored, and the index is joined to
  // the base URL.
  EXPECT_EQ(config, expected);
  EXPECT_TRUE(shown.messages.empty());
}

TEST(UiConfigTest, AbsentKeysReadAsZeroAndUnparsableTextChangesNothing) {
  UiConfiguration zero;
  zero.index_url = kBase;
  struct Case {
    std::string what;
    std::string json;
    UiConfiguration expected;
  };
  // The first three are not parsed at all and leave earlier() as it was; the rest parse and reset
  // every field to zero, with the index set to the base URL alone.
  const std::vector<Case> cases = {
      {"no eindex.json", "", earlier()},
      {"not JSON", "window = 1", earlier()},
      {"cut short", R"({"mainwindow":{"x":1)", earlier()},
      {"empty object", "{}", zero},
      {"null", "null", zero},
      {"no mainwindow", R"({"webset":{}})", zero},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Shown shown;
    UiConfiguration config = earlier();
    loadConfiguration(c.json, config, shown.sink());
    EXPECT_EQ(config, c.expected);
    EXPECT_TRUE(shown.messages.empty());
  }
}

// A present key whose value cannot be converted shows one message and stops:
// the keys before it are taken, it and the keys after it are not.
TEST(UiConfigTest, AMistypedKeyShowsOneMessageAndKeepsWhatWasReadBefore) {
  const std::vector<std::string> keys = {"x", "y", "width", "height", "ToCenter", "index", "CspCheck", "NpapiPlugins"};
  const std::vector<std::string> good = {"1", "2", "3", "4", "false", "\"start.html\"", "false", "false"};
  struct Case {
    std::size_t key;  // index into keys
    std::string bad;
  };
  // 3000000000 is a number but lies outside int range, so it counts as mistyped just as strings,
  // arrays and objects do.
  const std::vector<Case> cases = {
      {0, "\"left\""}, {0, "3000000000"}, {1, "[1]"},      {2, "{}"},       {3, "\"10\""},
      {4, "\"yes\""},  {4, "[]"},         {5, "{}"},       {5, "[\"a\"]"},  {6, "\"on\""},
      {7, "[true]"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> values = good;
    values[c.key] = c.bad;
    std::string json = "{\"mainwindow\":{";
    // The six mainwindow keys are written in the order of keys, so the bad value's position
    // decides which keys come before it.
    for (std::size_t i = 0; i < 6; ++i) json += (i ? "," : "") + ("\"" + keys[i] + "\":" + values[i]);
    json += "},\"webset\":{\"CspCheck\":" + values[6] + ",\"NpapiPlugins\":" + values[7] + "}}";
    SCOPED_TRACE(json);

    // With key 3 (height) bad, x, y and width are taken, and everything from height on keeps
    // earlier()'s value.
    UiConfiguration expected = earlier();
    if (c.key > 0) expected.x = 1;
    if (c.key > 1) expected.y = 2;
    if (c.key > 2) expected.width = 3;
    if (c.key > 3) expected.height = 4;
    if (c.key > 4) expected.to_center = false;
    if (c.key > 5) expected.index_url = kBase + "start.html";
    if (c.key > 6) expected.csp_check = false;

    Shown shown;
    UiConfiguration config = earlier();
    EXPECT_FALSE(loadConfiguration(json, config, shown.sink()));
    EXPECT_EQ(config, expected);
    ASSERT_EQ(shown.messages.size(), 1u);
    EXPECT_EQ(shown.messages[0].first, "载入Json配置文件失败");
    EXPECT_EQ(shown.messages[0].second, "错误");
  }
}

TEST(UiConfigTest, ARootOrSectionThatIsNoObjectIsATypeError) {
  struct Case {
    std::string json;
    bool window_read;
  };
  const std::vector<Case> cases = {
      {"[1,2]", false},
      {"[{\"mainwindow\":{\"x\":5}}]", false},
      {"\"text\"", false},
      {"5", false},
      {R"({"mainwindow":5})", false},
      {R"({"mainwindow":[]})", false},
      {R"({"mainwindow":{"x":5},"webset":"on"})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    Shown shown;
    UiConfiguration config = earlier();
    EXPECT_FALSE(loadConfiguration(c.json, config, shown.sink()));
    EXPECT_EQ(shown.messages.size(), 1u);
    // Only the last case has a readable mainwindow before the bad webset; csp_check stays true in
    // every case because webset is never read.
    EXPECT_EQ(config.x, c.window_read ? 5 : -7);
    EXPECT_TRUE(config.csp_check);
  }
}

TEST(UiConfigTest, ConvertibleValuesConvertAndASetIndexUrlStays) {
  Shown shown;
  UiConfiguration config;
  config.index_url = "http://elsewhere/";
  EXPECT_TRUE(loadConfiguration(R"({"mainwindow":{"x":12.9,"y":-3,"ToCenter":1,"index":"ignored"},
      "webset":{"CspCheck":0,"NpapiPlugins":null}})",
                                config, shown.sink()));
  // 12.9 is truncated to 12, the numbers 1 and 0 convert to true and false, and null for
  // NpapiPlugins is accepted without a message.
  EXPECT_EQ(config.x, 12);
  EXPECT_EQ(config.y, -3);
  EXPECT_TRUE(config.to_center);
  EXPECT_FALSE(config.csp_check);
  // An index_url that is already set is kept, so "ignored" is never joined to the base.
  EXPECT_EQ(config.index_url, "http://elsewhere/");
  EXPECT_TRUE(shown.messages.empty());
}

}  // namespace
}  // namespace ui
