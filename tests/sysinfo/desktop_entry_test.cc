// The shortcut reader: the Exec quoting rules both ways, Desktop Entry and
// Windows internet shortcut files, and broken files.
#include "sysinfo/desktop_entry.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/files.h"
#include "tests/support/temp_dir.h"

namespace sysinfo {
namespace {

using Words = std::vector<std::string>;

// Each case gives the expected words, or nullopt when splitExec must reject the line. The cases
// show that field codes such as %U or %f vanish even inside a word or quotes (--file=%f gives
// "--file=", and "%f" gives an empty word), that %% becomes %, that a trailing lone % stays, and
// that shell operators pass through as plain words.
TEST(DesktopEntryExec, SplitsByTheQuotingRulesAndDropsFieldCodes) {
  struct Case {
    const char* exec;  // as it reads after the value escapes are decoded
    std::optional<Words> words;
  };
  // An unterminated quote, or a quoted string ending in a backslash, makes the whole line fail
  // rather than yield partial words.
  const Case cases[] = {
      {"firefox %U", Words{"firefox"}},
      {"  a\t b  \n c ", Words{"a", "b", "c"}},
      {R"("/opt/my app/run" --file=%f %i %c %k)", Words{"/opt/my app/run", "--file="}},
      {"tool 100%% 5%", Words{"tool", "100%", "5%"}},
      {R"(tool "%%f" "%f")", Words{"tool", "%f", ""}},
      {R"(sh -c "echo \"hi\" \$HOME \`id\` \\n")", Words{"sh", "-c", "echo \"hi\" $HOME `id` \\n"}},
      {R"("keep \x backslash")", Words{"keep \\x backslash"}},
      {"prog ; rm -rf / $(id) `id` && x | y", Words{"prog", ";", "rm", "-rf", "/", "$(id)", "`id`", "&&", "x", "|", "y"}},
      {R"(a "" b)", Words{"a", "", "b"}},
      {R"(x"y z"w)", Words{"xy zw"}},
      {"", Words{}},
      {"%f %U", Words{}},
      {R"(prog "unterminated)", std::nullopt},
      {R"(prog "ends in escape\")", std::nullopt},
  };
  // Streaming c.exec into the failure message names the failing case, since the array carries no
  // labels.
  for (const Case& c : cases) EXPECT_EQ(splitExec(c.exec), c.words) << c.exec;
}

// What we write must come back through the file reader exactly, whatever
// the argument holds.
TEST(DesktopEntryExec, QuotedArgumentsRoundTripThroughAFile) {
  // The arguments cover spaces, quotes, shell metacharacters, percent signs, backslashes, the
  // empty string, tab and newline, leading and trailing blanks, and non-ASCII bytes, each of which
  // quoteExecArgument has to carry through unchanged.
  const Words arguments = {"/tmp/my dir/prog", "it's",     "say \"hi\"", "a;b",      "$(touch x)", "`id`",
                           "50%",              "%f",       "%%",         "back\\slash", "",        "tab\there",
                           "new\nline",        " lead",    "trail ",     "#hash",    "~user",      "plain-arg=1",
                           "\\\\server\\share", "\xE4\xB8\xAD"};
  std::string exec;
  // Arguments are quoted one by one and joined with single spaces, the separator splitExec splits
  // on.
  for (const std::string& a : arguments) exec += (exec.empty() ? "" : " ") + quoteExecArgument(a);
  // escapeValue adds the desktop-file value escapes on top of the Exec quoting, so parseShortcut
  // has to undo both layers in the right order to get the words back.
  const std::string file = "[Desktop Entry]\nType=Application\nName=x\nExec=" + escapeValue(exec) + "\n";
  const Shortcut shortcut = parseShortcut(file);
  ASSERT_EQ(shortcut.kind, Shortcut::Kind::kApplication) << file;
  // The first word becomes the shortcut's target and the rest become its arguments.
  EXPECT_EQ(shortcut.target, arguments.front()) << file;
  EXPECT_EQ(shortcut.arguments, Words(arguments.begin() + 1, arguments.end())) << file;
  EXPECT_EQ(file.find('\n'), file.find("\nType")) << "the Exec value stays on one line";
}

TEST(DesktopEntryExec, OnlyArgumentsThatNeedQuotesGetThem) {
  EXPECT_EQ(quoteExecArgument("/usr/bin/veloxa"), "/usr/bin/veloxa");
  EXPECT_EQ(quoteExecArgument("/opt/a b/c"), "\"/opt/a b/c\"");
  EXPECT_EQ(quoteExecArgument("50%"), "50%%");
  EXPECT_EQ(quoteExecArgument("a\"$`\\"), R"("a\"\$\`\\")");
  // escapeValue only doubles backslashes here and leaves the double quotes alone: two input
  // backslashes become four.
  EXPECT_EQ(escapeValue(R"("a\\")"), R"("a\\\\")");
}

// All five fields are compared for each case. The cases show that a leading BOM and comments are
// skipped, that localized keys such as Exec[de] and keys in other groups are ignored, that spaces
// around = and at the line end are trimmed, and that \s in a value decodes to a space.
TEST(DesktopEntryFile, ReadsApplicationLinkAndWindowsInternetShortcuts) {
  struct Case {
    const char* name;
    std::string text;
    Shortcut::Kind kind;
    std::string target;
    Words arguments;
    std::string url;
    std::string icon;
  };
  // The internet-shortcut group and key names are matched regardless of case, while a lower-case
  // [desktop entry] is not taken as a Desktop Entry group. When both groups are present, the
  // Desktop Entry group decides.
  const Case cases[] = {
      {"application",
       "\xEF\xBB\xBF# comment\n[Desktop Entry]\nType=Application\nName=Game\nName[de]=Spiel\nExec[de]=/bin/evil\n"
       "Exec = /opt/game/run --level 3 %u \nIcon=/opt/game/icon.ico\n"
       "[Desktop Action other]\nExec=/bin/other\n",
       Shortcut::Kind::kApplication, "/opt/game/run", {"--level", "3"}, "", "/opt/game/icon.ico"},
      {"application, CRLF and value escapes",
       "[Desktop Entry]\r\nType=Application\r\nExec=\"/opt/a\\sb/run\" \"x\\\\\\\\y\"\r\nIcon=game\r\n",
       Shortcut::Kind::kApplication, "/opt/a b/run", {"x\\y"}, "", "game"},
      {"link", "[Desktop Entry]\nType=Link\nURL=https://example.com/a?b=c&d=%20\nIcon=web\n", Shortcut::Kind::kLink,
       "", {}, "https://example.com/a?b=c&d=%20", "web"},
      {"windows internet shortcut",
       "[{000214A0-0000-0000-C000-000000000046}]\r\nProp3=19,11\r\n[internetshortcut]\r\nurl=http://example.com/\r\n"
       "IDList=\r\niconfile=C:\\icons\\a.ico\r\nIconIndex=0\r\n",
       Shortcut::Kind::kLink, "", {}, "http://example.com/", "C:\\icons\\a.ico"},
      {"a desktop entry wins over an internet shortcut group",
       "[InternetShortcut]\nURL=http://a/\n[Desktop Entry]\nType=Link\nURL=http://b/\n", Shortcut::Kind::kLink, "", {},
       "http://b/", ""},
      {"other type", "[Desktop Entry]\nType=Directory\nExec=/bin/true\n", Shortcut::Kind::kNone, "", {}, "", ""},
      {"group name differs in case", "[desktop entry]\nType=Application\nExec=/bin/true\n", Shortcut::Kind::kNone, "",
       {}, "", ""},
      {"broken quotes", "[Desktop Entry]\nType=Application\nExec=\"/bin/true\n", Shortcut::Kind::kApplication, "", {},
       "", ""},
      {"no groups, garbage lines",
       "Exec=/bin/true\n[unterminated\n=novalue\nno equals sign\n\xff\n", Shortcut::Kind::kNone, "", {}, "", ""},
  };
  // A broken Exec line still yields an application shortcut, only with an empty target and no
  // arguments.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Shortcut s = parseShortcut(c.text);
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.target, c.target);
    EXPECT_EQ(s.arguments, c.arguments);
    EXPECT_EQ(s.url, c.url);
    EXPECT_EQ(s.icon, c.icon);
  }
}

// readShortcutFile must return a kNone shortcut for a missing path, for a directory and for a
// device whose reads never end, rather than fail.
TEST(DesktopEntryFile, ReadsFilesAndRefusesWhatIsNotOne) {
  test_support::TempDir dir;
  const std::string path = dir.str() + "/a.desktop";
  // The ASSERT stops the test when the file cannot be written, for instance when TempDir left its
  // path empty.
  ASSERT_TRUE(base::writeFileAtomic(path, "[Desktop Entry]\nType=Link\nURL=vx://a\n"));
  EXPECT_EQ(readShortcutFile(path).url, "vx://a");
  EXPECT_EQ(readShortcutFile(dir.str() + "/missing.desktop").kind, Shortcut::Kind::kNone);
  EXPECT_EQ(readShortcutFile(dir.str()).kind, Shortcut::Kind::kNone);
  EXPECT_EQ(readShortcutFile("/dev/zero").kind, Shortcut::Kind::kNone);
}

}  // namespace
}  // namespace sysinfo
