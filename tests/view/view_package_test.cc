// The built view.gip, read with the program's own package reader: it holds
// every file of view/ under its path relative to view/, the main window's
// configuration reads without complaint, and everything the start page
// refers to is served from the package.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "base/image/ico.h"
#include "ui/ui_config.h"
#include "ui/ui_package.h"

namespace fs = std::filesystem;

namespace {

const std::string kPackagePath = VELOXA_BIN_DIR "/view.gip";
const fs::path kViewDir = VELOXA_VIEW_DIR;

std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string upper(std::string text) {
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::toupper(c); });
  return text;
}

class ViewPackageTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_EQ(package_.open(kPackagePath), 0) << kPackagePath; }
  ui::UiPackage package_;
};

TEST_F(ViewPackageTest, HoldsEveryFileOfTheSourceByItsRelativeName) {
  std::vector<std::string> names;
  for (const auto& entry : fs::recursive_directory_iterator(kViewDir)) {
    if (entry.is_regular_file()) names.push_back(fs::relative(entry.path(), kViewDir).generic_string());
  }
  ASSERT_FALSE(names.empty());
  for (const std::string& name : names) {
    const std::string bytes = readFile(kViewDir / name);
    EXPECT_EQ(package_.readEntry(name), bytes) << name;
    // The program finds entries whatever the letter case of the request.
    EXPECT_EQ(package_.readEntry(upper(name)), bytes) << upper(name);
  }
}

TEST_F(ViewPackageTest, ConfigurationOpensACentredMainWindowOnTheStartPage) {
  ui::UiConfiguration config;
  std::vector<std::string> messages;
  EXPECT_TRUE(ui::loadConfiguration(package_.readEntry(ui::kConfigEntryName), config,
                                    [&](const std::string& text, const std::string&) { messages.push_back(text); }));
  EXPECT_TRUE(messages.empty());
  EXPECT_EQ(config.index_url, std::string(ui::kBaseUrl) + "index.html");
  EXPECT_TRUE(config.to_center);
  EXPECT_GE(config.width, 640);
  EXPECT_GE(config.height, 480);
}

// Every src and href of the start page is a file of the package, so the
// page never reaches outside it; the favicon beside the start page is the
// window's icon and must decode.
TEST_F(ViewPackageTest, StartPageRefersOnlyToFilesOfThePackage) {
  const std::string page = ui::serveVirtualHost(package_, std::string(ui::kBaseUrl) + "index.html").body;
  ASSERT_FALSE(page.empty());
  const std::regex reference(R"re((?:src|href)\s*=\s*"([^"]*)")re");
  int references = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), reference); it != std::sregex_iterator(); ++it) {
    const std::string target = (*it)[1];
    ++references;
    EXPECT_EQ(target.find(':'), std::string::npos) << "refers outside the package: " << target;
    const ui::VirtualHostResponse served = ui::serveVirtualHost(package_, std::string(ui::kBaseUrl) + target);
    EXPECT_TRUE(served.handled) << target;
    EXPECT_FALSE(served.body.empty()) << target << " is not in the package";
  }
  EXPECT_GE(references, 2) << "the stylesheet and the script";

  const std::string icon = package_.readPageFile(std::string(ui::kBaseUrl) + "favicon.ico");
  std::string error;
  const auto decoded =
      ZunImage::ICO::decode({reinterpret_cast<const std::uint8_t*>(icon.data()), icon.size()}, &error);
  ASSERT_TRUE(decoded.has_value()) << error;
  EXPECT_FALSE(decoded->images().empty());
}

}  // namespace
