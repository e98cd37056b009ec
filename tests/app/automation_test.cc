// The automation line protocol: how input is cut into numbered lines and
// which output line each answer of the page becomes.
#include "app/automation.h"

#include <json/json.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using app::AutomationLine;
using app::AutomationLineSplitter;

// A line reduced to what the checks compare: its number, its script, and whether it was refused,
// which counts as any non-empty error text.
struct Seen {
  std::uint64_t id;
  std::string script;
  bool refused;
};

// Feeds every chunk into one splitter in order, then calls finish unless asked not to, so that an
// unfinished last line is still reported; the lines come back as Seen.
std::vector<Seen> split(const std::vector<std::string>& chunks, std::size_t cap, bool finish = true) {
  AutomationLineSplitter splitter(cap);
  std::vector<AutomationLine> lines;
  for (const std::string& chunk : chunks) splitter.feed(chunk, lines);
  if (finish) splitter.finish(lines);
  std::vector<Seen> out;
  for (const AutomationLine& l : lines) out.push_back({l.id, l.script, !l.error.empty()});
  return out;
}

// Each case shows that refused lines keep their number: a refusal takes one id and the next line
// gets the following one.
TEST(AutomationLineSplitter, NumbersEveryLineAndRefusesBadOnes) {
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
    std::vector<Seen> expected;
  };
  const std::size_t cap = 8;
  const Case cases[] = {
      {"lines split across chunks", {"retu", "rn 1\nreturn", " 2\n"}, {{1, "return 1", false}, {2, "return 2", false}}},
      {"empty line between two", {"a\n\nb\n"}, {{1, "a", false}, {2, "", true}, {3, "b", false}}},
      {"invalid UTF-8", {"x='\xC3'\n", "y='\xC3\xA9'\n"}, {{1, "", true}, {2, "y='\xC3\xA9'", false}}},
      {"exactly the cap", {"12345678\n"}, {{1, "12345678", false}}},
      // Refused once it passes the cap, skipped up to its newline, and the
      // next line is whole.
      {"over the cap", {"123456789", "abcdef", "ghij\nok\n"}, {{1, "", true}, {2, "ok", false}}},
      {"over the cap at the end", {"123456789abc"}, {{1, "", true}}},
      {"unfinished at the end", {"a\nreturn 3"}, {{1, "a", false}, {2, "", true}}},
      {"nothing", {}, {}},
  };
  // Every case gets a fresh splitter from split, so ids restart at 1 for each.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<Seen> got = split(c.chunks, cap);
    // Asserted, not expected, so that the loop below never indexes past either vector.
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].id, c.expected[i].id);
      EXPECT_EQ(got[i].script, c.expected[i].script);
      EXPECT_EQ(got[i].refused, c.expected[i].refused);
    }
  }
}

// Also checks that the answer holds no newline, since each answer must be exactly one output line.
Json::Value parse(const std::string& line) {
  EXPECT_EQ(line.find('\n'), std::string::npos) << line;
  Json::Value v;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(line);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &v, &errors)) << line << ": " << errors;
  return v;
}

TEST(AutomationAnswerLine, EachAnswerBecomesOneJsonLine) {
  // Results are copied as the page serialised them.
  EXPECT_EQ(app::automationAnswerLine(3, std::string("R{\"a\":[1,2.5,\"x\"]}")),
            "{\"id\":3,\"result\":{\"a\":[1,2.5,\"x\"]}}");
  // Undefined is answered as a null result plus an undefined flag, so it can be told apart from a
  // real null.
  EXPECT_EQ(app::automationAnswerLine(4, std::string("U")), "{\"id\":4,\"result\":null,\"undefined\":true}");

  // The text after E is a JSON string, so its escaped \n comes back as a real newline in the
  // exception.
  const Json::Value thrown = parse(app::automationAnswerLine(5, std::string("E\"ReferenceError: nope\\n\"")));
  EXPECT_EQ(thrown["id"].asUInt64(), 5u);
  EXPECT_EQ(thrown["exception"].asString(), "ReferenceError: nope\n");

  struct Refused {
    const char* name;
    std::optional<std::string> answer;
  };
  // Every kind of bad answer, including none at all, must still give a line with the same id, an
  // error string and no result.
  const Refused refused[] = {
      {"no answer", std::nullopt},
      {"empty answer", std::string()},
      {"unknown kind", std::string("Q1")},
      {"not JSON", std::string("R{oops")},
      {"two lines", std::string("R[1,\n2]")},
      {"trailing text", std::string("R1 2")},
      {"does not serialise", std::string("S\"TypeError: cyclic\"")},
      {"over the cap", std::string("L2000000")},
      {"exception text not a string", std::string("E42")},
  };
  for (const Refused& r : refused) {
    SCOPED_TRACE(r.name);
    const Json::Value line = parse(app::automationAnswerLine(9, r.answer));
    EXPECT_EQ(line["id"].asUInt64(), 9u);
    EXPECT_TRUE(line["error"].isString());
    EXPECT_FALSE(line.isMember("result"));
  }
}

TEST(AutomationEventLine, CarriesTheTextOrRefusesOneOverTheCap) {
  EXPECT_EQ(parse(app::automationEventLine("a \"quoted\"\nline"))["event"].asString(), "a \"quoted\"\nline");
  // One byte over kAutomationCap turns the event into an error line that carries no event text.
  const Json::Value over = parse(app::automationEventLine(std::string(app::kAutomationCap + 1, 'x')));
  EXPECT_FALSE(over.isMember("event"));
  EXPECT_TRUE(over["error"].isString());
  // The bytes are base64-encoded: the four bytes 0x89 'P' 'N' 'G' give "iVBORw==", padded because
  // 4 is not a multiple of 3.
  const Json::Value snapshot = parse(app::automationSnapshotLine(std::string("\x89PNG", 4), 7, 9));
  EXPECT_EQ(snapshot["snapshot"].asString(), "iVBORw==");
  EXPECT_EQ(snapshot["width"].asInt(), 7);
  EXPECT_EQ(snapshot["height"].asInt(), 9);
}

// Only an argument equal to "--automation" after argv[0] counts; "--automation=1" and forms with
// fewer dashes do not.
TEST(AutomationFlag, OnlyTheExactFlagTurnsItOn) {
  const char* with[] = {"veloxa", "--other", "--automation"};
  const char* without[] = {"veloxa", "--automation=1", "automation", "-automation"};
  const char* program_only[] = {"--automation"};
  EXPECT_TRUE(app::automationRequested(3, with));
  EXPECT_FALSE(app::automationRequested(4, without));
  // argv[0] is the program's name, never a flag.
  EXPECT_FALSE(app::automationRequested(1, program_only));
}

}  // namespace
