// The page's dialog requests and answers around a recording chooser: what
// the chooser is asked for, which filter it shows selected, and the JSON the
// page gets back for each outcome.
#include "ui/file_dialogs.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using platform::FileChooserRequest;
using platform::FileChooserResult;

// Installs a chooser that records its request and answers `answer`.
class RecordingChooser {
 public:
  // The installed lambda captures this, so copying is deleted and the chooser that was replaced is
  // kept for the destructor to put back.
  explicit RecordingChooser(FileChooserResult answer) : answer_(std::move(answer)) {
    previous_ = platform::setFileChooser([this](const FileChooserRequest& request) {
      requests.push_back(request);
      return answer_;
    });
  }
  // Putting the previous chooser back on scope exit leaves the process-wide chooser as it was
  // found after each test or loop pass.
  ~RecordingChooser() { (void)platform::setFileChooser(std::move(previous_)); }
  RecordingChooser(const RecordingChooser&) = delete;
  RecordingChooser& operator=(const RecordingChooser&) = delete;

  // Every request the chooser received, in the order of the calls.
  std::vector<FileChooserRequest> requests;

 private:
  FileChooserResult answer_;
  platform::FileChooser previous_;
};

// A chosen outcome with an empty list still answers error 1, as the last case of
// AnswersForEachOutcome shows.
FileChooserResult chosen(std::vector<std::string> paths) {
  return {FileChooserResult::Outcome::kChosen, std::move(paths)};
}

TEST(FileDialogs, RequestMembersReachTheChooser) {
  test_support::TempDir program;
  std::filesystem::create_directory(program.path() / "data");
  RecordingChooser chooser(chosen({"/a"}));
  (void)ui::runOpenDialog(R"({"Title":"Pick","SelectDir":true,"MultiSelect":true,"DefFolder":"data",)"
                          R"("SetFilter":[{"Name":"Text","Spec":" *.txt ;*.LOG;;"},{"Name":"All","Spec":"*.*"}]})",
                          program.str());
  ASSERT_EQ(chooser.requests.size(), 1u);
  const FileChooserRequest& r = chooser.requests[0];
  EXPECT_EQ(r.action, FileChooserRequest::Action::kOpen);
  EXPECT_EQ(r.title, "Pick");
  EXPECT_TRUE(r.select_folders);
  EXPECT_TRUE(r.select_multiple);
  EXPECT_EQ(r.folder, program.str() + "/data");
  ASSERT_EQ(r.filters.size(), 2u);
  EXPECT_EQ(r.filters[0].name, "Text");
  EXPECT_EQ(r.filters[0].globs, (std::vector<std::string>{"*.txt", "*.LOG"}));
  EXPECT_EQ(r.filters[1].globs, (std::vector<std::string>{"*.*"}));
  EXPECT_EQ(r.selected_filter, 0u);
}

// Each member of the wrong type falls back to its default, and DefFolder true falls back to the
// program directory. Of the six filter entries only "Kept" has a non-empty string Name and a Spec,
// so one filter remains; its string "true" for Default does not count as a default.
TEST(FileDialogs, WrongTypesAndIncompleteFiltersAreIgnored) {
  test_support::TempDir program;
  RecordingChooser chooser(chosen({"/a"}));
  (void)ui::runOpenDialog(R"({"Title":5,"SelectDir":"yes","MultiSelect":1,"DefFolder":true,"SetFilter":[)"
                          R"({"Name":"No spec"},{"Spec":"*.x"},{"Name":"","Spec":"*.y"},{"Name":7,"Spec":"*.z"},)"
                          R"("text",{"Name":"Kept","Spec":"*.k","Default":"true"}]})",
                          program.str());
  ASSERT_EQ(chooser.requests.size(), 1u);
  const FileChooserRequest& r = chooser.requests[0];
  EXPECT_EQ(r.title, "");
  EXPECT_FALSE(r.select_folders);
  EXPECT_FALSE(r.select_multiple);
  EXPECT_EQ(r.folder, program.str());
  ASSERT_EQ(r.filters.size(), 1u);
  EXPECT_EQ(r.filters[0].name, "Kept");
  EXPECT_EQ(r.selected_filter, 0u);

  // SetFilter of another type, and a document that is no object.
  (void)ui::runOpenDialog(R"({"SetFilter":{"Name":"A","Spec":"*"}})", program.str());
  (void)ui::runOpenDialog("[1,2]", program.str());
  // Both later documents still reach the chooser: a SetFilter that is no array and a document that
  // is no object give no filters, not error 2.
  ASSERT_EQ(chooser.requests.size(), 3u);
  EXPECT_TRUE(chooser.requests[1].filters.empty());
  EXPECT_TRUE(chooser.requests[2].filters.empty());
}

// In the third case filters 0 and 2 are marked Default and the later one, 2, wins; in the fourth
// the first entry lacks a Spec, so A is position 0 and B, the default, is position 1.
TEST(FileDialogs, TheLastDefaultFilterIsSelected) {
  struct Case {
    const char* filters;
    std::size_t selected;
  };
  const Case cases[] = {
      {R"([{"Name":"A","Spec":"*.a"},{"Name":"B","Spec":"*.b"}])", 0},
      {R"([{"Name":"A","Spec":"*.a"},{"Name":"B","Spec":"*.b","Default":true}])", 1},
      {R"([{"Name":"A","Spec":"*.a","Default":true},{"Name":"B","Spec":"*.b"},{"Name":"C","Spec":"*.c","Default":true}])",
       2},
      // Positions count among the used filters only.
      {R"([{"Name":"skipped","Default":true},{"Name":"A","Spec":"*.a"},{"Name":"B","Spec":"*.b","Default":true}])", 1},
  };
  test_support::TempDir program;
  for (const Case& c : cases) {
    RecordingChooser chooser(chosen({"/a"}));
    (void)ui::runSaveDialog(std::string(R"({"SetFilter":)") + c.filters + "}", program.str());
    ASSERT_EQ(chooser.requests.size(), 1u) << c.filters;
    EXPECT_EQ(chooser.requests[0].selected_filter, c.selected) << c.filters;
  }
}

// The save request ignores SelectDir and MultiSelect, and an absolute DefFolder that does not
// exist falls back to the program directory.
TEST(FileDialogs, SaveKeepsItsMembersButNotTheOpenOnes) {
  test_support::TempDir program;
  RecordingChooser chooser(chosen({"/a"}));
  (void)ui::runSaveDialog(R"({"Title":"Keep","SelectDir":true,"MultiSelect":true,"DefFolder":")" + program.str() +
                              R"(/missing"})",
                          program.str());
  ASSERT_EQ(chooser.requests.size(), 1u);
  const FileChooserRequest& r = chooser.requests[0];
  EXPECT_EQ(r.action, FileChooserRequest::Action::kSave);
  EXPECT_EQ(r.title, "Keep");
  EXPECT_FALSE(r.select_folders);
  EXPECT_FALSE(r.select_multiple);
  EXPECT_EQ(r.folder, program.str());  // a folder that does not exist falls back
}

// Open answers every chosen path with ListCount, while save answers the first path only; cancelled
// gives 4, failed gives 1. The non-ASCII bytes of the second path come back as they are, not as
// escapes.
TEST(FileDialogs, AnswersForEachOutcome) {
  struct Case {
    FileChooserResult result;
    const char* open;
    const char* save;
  };
  const Case cases[] = {
      {chosen({"/tmp/a b.txt", "/tmp/\xe4\xb8\xad.txt"}),
       "{\"FileList\":[\"/tmp/a b.txt\",\"/tmp/\xe4\xb8\xad.txt\"],\"ListCount\":2,\"error\":0}",
       R"({"FilePath":"/tmp/a b.txt","error":0})"},
      {{FileChooserResult::Outcome::kCancelled, {}}, R"({"error":4})", R"({"error":4})"},
      {{FileChooserResult::Outcome::kFailed, {}}, R"({"error":1})", R"({"error":1})"},
      {chosen({}), R"({"error":1})", R"({"error":1})"},
  };
  test_support::TempDir program;
  for (const Case& c : cases) {
    RecordingChooser chooser(c.result);
    EXPECT_EQ(ui::runOpenDialog("{}", program.str()), c.open);
    EXPECT_EQ(ui::runSaveDialog("{}", program.str()), c.save);
  }
}

// Text that does not parse as JSON answers 2 before any chooser is asked, which the empty request
// list confirms.
TEST(FileDialogs, NotJsonAnswersTwoWithoutAChooserAndNoChooserAnswersOne) {
  test_support::TempDir program;
  {
    RecordingChooser chooser(chosen({"/a"}));
    for (const char* text : {"", "{", "Title", "{\"Title\":}"}) {
      EXPECT_EQ(ui::runOpenDialog(text, program.str()), R"({"error":2})") << text;
      EXPECT_EQ(ui::runSaveDialog(text, program.str()), R"({"error":2})") << text;
    }
    EXPECT_TRUE(chooser.requests.empty());
  }
  // No chooser installed (as without a display).
  const platform::FileChooser previous = platform::setFileChooser({});
  EXPECT_EQ(ui::runOpenDialog("{}", program.str()), R"({"error":1})");
  EXPECT_EQ(ui::runSaveDialog("{}", program.str()), R"({"error":1})");
  (void)platform::setFileChooser(previous);
}

}  // namespace
