/*
 * Checks how developer settings are read. parseDeveloperText takes a level from where a marker
 * first appears, and a tools path and key from tagged text. readDeveloperFile applies that parse
 * to one file picked from a directory, and developerToolsUrl joins a program directory and a tools
 * path into a file URL. Developer mode is expected exactly when the level exceeds 50.
 */
#include "ui/developer_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace ui {
namespace {

const std::string kMarker(kDeveloperMarker);

// Concatenates piece the given number of times; a count of zero or less gives an empty string.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// The level counts UTF-16 units before the marker: developer mode starts
// when the marker begins at unit 50, whatever the bytes of the prefix.
TEST(DeveloperFileTest, LevelIsOnePlusTheMarkerPositionInUtf16Units) {
  struct Case {
    std::string what;
    std::string text;
    int level;
  };
  // Each multibyte case is labelled by its encoded width. Two- and three-byte sequences count one
  // unit each, and a four-byte one counts as a surrogate pair of two, so 24 pairs plus one x is 49
  // units and level 50, while 25 pairs is 50 units and level 51; the two ill-formed bytes count
  // one each, so 2 + 48 gives 51.
  const std::vector<Case> cases = {
      {"no marker", "nothing here", 0},
      {"empty", "", 0},
      {"at 0", kMarker, 1},
      {"at 49", std::string(49, 'x') + kMarker, 50},
      {"at 50", std::string(50, 'x') + kMarker, 51},
      {"49 two-byte characters", repeat("\xC3\xA9", 49) + kMarker, 50},
      {"50 three-byte characters", repeat("\xE4\xB8\xAD", 50) + kMarker, 51},
      {"24 surrogate pairs and one more", repeat("\xF0\x9F\x98\x80", 24) + "x" + kMarker, 50},
      {"25 surrogate pairs", repeat("\xF0\x9F\x98\x80", 25) + kMarker, 51},
      {"first of two", "ab" + kMarker + std::string(80, 'y') + kMarker, 3},
      {"ill-formed bytes count one each", "\xFF\xFE" + std::string(48, 'x') + kMarker, 51},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const DeveloperInfo info = parseDeveloperText(c.text);
    EXPECT_EQ(info.level, c.level);
    EXPECT_EQ(info.developerMode(), c.level > 50);
  }
}

TEST(DeveloperFileTest, PathAndKeyAreTakenBetweenTheirTags) {
  const std::string po(kDeveloperToolsPathOpen), pc(kDeveloperToolsPathClose);
  const std::string ko(kDeveloperToolsKeyOpen), kc(kDeveloperToolsKeyClose);
  struct Case {
    std::string text;
    std::string path;
    std::string key;
  };
  // A value needs an open tag followed later by its close tag, and the first close after that open
  // ends it. So a close that only comes before the open yields nothing, and an open with no close
  // leaves both fields empty.
  const std::vector<Case> cases = {
      {po + "devtools/inspector.html" + pc + ko + "inspector" + kc, "devtools/inspector.html", "inspector"},
      {ko + "k" + kc + po + "p" + pc, "p", "k"},
      {po + "no close", "", ""},
      {pc + "before" + po + "after", "", ""},
      {pc + po + "first" + pc + "second" + pc, "first", ""},
      {po + pc, "", ""},
      {po + "\xE4\xB8\xAD" + pc, "\xE4\xB8\xAD", ""},
      {"[" + kMarker + "]x[/" + kMarker + "]", "x", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const DeveloperInfo info = parseDeveloperText(c.text);
    EXPECT_EQ(info.tools_path, c.path);
    EXPECT_EQ(info.tools_key, c.key);
  }
  // The path tag holds the marker itself, so a path near the start is also
  // a developer level.
  EXPECT_EQ(parseDeveloperText(po + "p" + pc).level, 2);
}

TEST(DeveloperFileTest, ReadsTheFirstMatchingFileByName) {
  test_support::TempDir dir;
  const auto write = [&](const std::string& name, const std::string& text) {
    std::ofstream(dir.path() / name, std::ios::binary) << text;
  };
  const std::string suffix(kDeveloperFileSuffix);
  EXPECT_EQ(readDeveloperFile(dir.str()).level, 0);

  // The bak name does not end in the suffix, and the directory sorts first but is not a regular
  // file, so only the b- file is read: 60 spaces put the marker at unit 60, giving level 61.
  write("b-" + suffix, std::string(60, ' ') + kMarker);
  write("c" + suffix + ".bak", kMarker);
  std::filesystem::create_directory(dir.path() / ("a-" + suffix));  // not a file
  const DeveloperInfo info = readDeveloperFile(dir.str());
  EXPECT_EQ(info.level, 61);
  EXPECT_TRUE(info.developerMode());

  write(suffix, std::string(3, ' ') + kMarker);  // an empty prefix sorts first
  EXPECT_EQ(readDeveloperFile(dir.str()).level, 4);

  // A directory that does not exist reads as level 0 rather than failing.
  EXPECT_EQ(readDeveloperFile((dir.path() / "missing").string()).level, 0);
}

// Backslashes become forward slashes, spaces stay unescaped, and an empty tools path still leaves
// the joining slash.
TEST(DeveloperFileTest, ToolsUrlIsAFileUrlUnderTheProgramDirectory) {
  EXPECT_EQ(developerToolsUrl("/opt/veloxa", "devtools/inspector.html"),
            "file:///opt/veloxa/devtools/inspector.html");
  EXPECT_EQ(developerToolsUrl("/opt/ve loxa", "x.html"), "file:///opt/ve loxa/x.html");
  EXPECT_EQ(developerToolsUrl("C:\\Program Files\\Veloxa", "x.html"), "file:///C:/Program Files/Veloxa/x.html");
  EXPECT_EQ(developerToolsUrl("/opt/veloxa", ""), "file:///opt/veloxa/");
}

}  // namespace
}  // namespace ui
