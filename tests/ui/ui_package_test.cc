/*
 * Tests UiPackage, which opens a zip archive and hands out its entries, and the two ways pages
 * reach those entries. serveVirtualHost answers URLs under kBaseUrl by decoding escapes, dropping
 * the base and looking up the rest regardless of case. readPageFile first normalises the path
 * through pageFileEntryName. Each fixture test writes its archive into a fresh temporary directory
 * before opening it.
 */
#include "ui/ui_package.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/recording_message_box.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"

namespace ui {
namespace {

using test_support::ZipEntry;
using Kind = test_support::ZipEntry::Kind;

const std::string kBase(kBaseUrl);

class UiPackageTest : public ::testing::Test {
 protected:
  // Writes the entries as view.gip and opens that file; if either step fails, the test stops.
  void open(const std::vector<ZipEntry>& entries) {
    const std::string path = (dir_.path() / "view.gip").string();
    ASSERT_TRUE(test_support::writeZip(path, entries));
    ASSERT_EQ(package_.open(path), 0);
  }

  test_support::TempDir dir_;
  UiPackage package_;
};

TEST_F(UiPackageTest, OpenReportsFiveForAFileThatCannotBeOpened) {
  // Nothing named kPackageFileName was written in the new directory, so open returns 5 and the
  // closed package serves an empty body.
  EXPECT_EQ(package_.open((dir_.path() / kPackageFileName).string()), 5);
  EXPECT_FALSE(package_.isOpen());
  EXPECT_EQ(serveVirtualHost(package_, kBase + "index.html").body, "");
}

TEST_F(UiPackageTest, VirtualHostServesEntriesByTheNameAfterTheBaseUrl) {
  open({
      {"index.html", "<html>index</html>", Kind::kDeflated},
      {"Pages/", "", Kind::kDirectory},
      {"Pages/Main Page.HTML", "main", Kind::kStored},
      {"app.js", "script", Kind::kStored},
      {"app.js?v=2", "versioned", Kind::kStored},
      {"\xE6\x96\x87.txt", "cjk", Kind::kStored},
  });
  struct Case {
    std::string url;
    bool handled;
    std::string body;
  };
  // Every URL under the base is handled, with an empty body when nothing matches; only a foreign
  // host, a host one character short and the empty URL are not handled.
  const std::vector<Case> cases = {
      {kBase + "index.html", true, "<html>index</html>"},
      {kBase + "pages/main%20page.html", true, "main"},  // case and an encoded space
      {kBase + "PAGES/MAIN%20PAGE.html", true, "main"},
      // URL parsing lower-cases the host; the base URL is still recognised.
      {"http://e41f7a92-3c6b-4d58-9b0e-a27d65c1f394/index.html", true, "<html>index</html>"},
      {kBase + "%E6%96%87.txt", true, "cjk"},
      {kBase + "Pages/", true, ""},             // a directory entry
      {kBase + "Pages", true, ""},              // no such entry
      {kBase + "app.js?v=1", true, ""},         // the query is part of the name
      {kBase + "app.js?v=2", true, "versioned"},
      {kBase + "index.html#top", true, ""},     // so is a fragment
      {kBase + "%zz", true, ""},                // not an escape: kept as is
      {kBase, true, ""},                        // the root itself
      {kBase + "%FF.txt", true, ""},            // a byte that is no UTF-8
      {"http://example.com/index.html", false, ""},
      {"http://E41F7A92-3C6B-4D58-9B0E-A27D65C1F39/index.html", false, ""},
      {"", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const VirtualHostResponse response = serveVirtualHost(package_, c.url);
    EXPECT_EQ(response.handled, c.handled);
    EXPECT_EQ(response.body, c.body);
  }
}

// The first 44 characters are dropped, counted in UTF-16 units after
// decoding: U+1F600 (four bytes, two units) before the base URL leaves the
// base URL's last two characters "4/" in the name, as two ASCII bytes do.
TEST_F(UiPackageTest, VirtualHostDropsFortyFourUtf16Units) {
  open({{"4/page.html", "two units in", Kind::kStored}});
  struct Case {
    std::string url;
    std::string body;
  };
  // The escaped form is decoded before counting, so it drops the same units as the raw bytes. One
  // unit before the base, whether "a" or é's two bytes, leaves only "/page.html", which matches no
  // entry.
  const std::vector<Case> cases = {
      {"\xF0\x9F\x98\x80" + kBase + "page.html", "two units in"},
      {"%F0%9F%98%80" + kBase + "page.html", "two units in"},
      {"ab" + kBase + "page.html", "two units in"},
      {"a" + kBase + "page.html", ""},
      {"\xC3\xA9" + kBase + "page.html", ""},  // one unit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const VirtualHostResponse response = serveVirtualHost(package_, c.url);
    EXPECT_TRUE(response.handled);
    EXPECT_EQ(response.body, c.body);
  }
}

TEST(PercentDecodeTest, EscapesBecomeBytesEverythingElseStays) {
  struct Case {
    std::string text;
    std::string decoded;
  };
  // In "%%41" the first % starts no escape and is kept while the next one decodes; "%2541" is
  // decoded only once; "+" is not turned into a space; hex digits may be either case.
  const std::vector<Case> cases = {
      {"a%20b", "a b"},  {"%41%62", "Ab"},   {"%", "%"},         {"%4", "%4"},  {"%4g", "%4g"},
      {"100%", "100%"},  {"%%41", "%A"},    {"%2541", "%41"},    {"+", "+"},    {"%00", std::string(1, '\0')},
      {"%e4%B8%ad", "\xE4\xB8\xAD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percentDecode(c.text), c.decoded);
  }
}

TEST(PageFileTest, EntryNameDropsTheBaseUrlAndNormalisesTheDirectory) {
  struct Case {
    std::string url;
    std::string entry;
  };
  // A ".." past the root is dropped rather than failing, and a repeated copy of the base URL
  // inside the path is removed. Backslashes count as separators only when the name also holds a
  // "/".
  const std::vector<Case> cases = {
      {kBase + "favicon.ico", "favicon.ico"},
      {kBase + "img/icon.png", "img/icon.png"},
      {kBase + "./img/./icon.png", "img/icon.png"},
      {kBase + "img/sub/../icon.png", "img/icon.png"},
      {kBase + "../../icon.png", "icon.png"},
      {kBase + "a/b/../../c/icon.png", "c/icon.png"},
      {kBase + "img\\sub/icon.png", "img/sub/icon.png"},
      {kBase + "img\\..\\x/icon.png", "x/icon.png"},
      {kBase + "img\\icon.png", "img\\icon.png"},  // no "/": all of it is the file name
      {"/img/icon.png", "img/icon.png"},
      {"img//icon.png", "img/icon.png"},
      {kBase + "img/" + kBase + "icon.png", "img/icon.png"},
      {"http://e41f7a92-3c6b-4d58-9b0e-a27d65c1f394/img/icon.png", "img/icon.png"},
      {"icon.png", "icon.png"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(UiPackage::pageFileEntryName(c.url), c.entry);
  }
}

TEST_F(UiPackageTest, PageFilesAreReadFromTheNormalisedName) {
  open({{"img/favicon.ico", "icon bytes", Kind::kStored}});
  // The name is normalised and then matched regardless of case; the backslash form keeps "\" in
  // the name and finds no entry.
  EXPECT_EQ(package_.readPageFile(kBase + "pages/../IMG/./favicon.ico"), "icon bytes");
  EXPECT_EQ(package_.readPageFile(kBase + "img\\favicon.ico"), "");
  EXPECT_EQ(package_.readPageFile(kBase + "img/missing.ico"), "");
}

TEST_F(UiPackageTest, ConfigurationComesFromTheEntryAndErrorsShowABox) {
  open({{"EIndex.json", R"({"mainwindow":{"x":"left","width":10}})", Kind::kDeflated}});
  test_support::ScopedRecordingMessageBox boxes;
  UiConfiguration config;
  // x is the first key and is mistyped, so reading stops before width, which keeps its default of
  // 0; the message goes to a real box that boxes captures.
  EXPECT_FALSE(loadPackageConfiguration(package_, config));
  ASSERT_EQ(boxes.boxes().size(), 1u);
  EXPECT_EQ(boxes.boxes()[0].text, "载入Json配置文件失败");
  EXPECT_EQ(boxes.boxes()[0].caption, "错误");
  EXPECT_EQ(config.width, 0);
}

}  // namespace
}  // namespace ui
