// node.so exports exactly wkeInitializeEx and the names of wke_exports.inc.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

// Builds the expected set by turning each WKE_EXPORT(name) line of the included list into an
// insert of its stringized name, starting from wkeInitializeEx, which the list itself does not
// hold.
std::set<std::string> expectedExports() {
  std::set<std::string> names{"wkeInitializeEx"};
#define WKE_EXPORT(name) names.insert(#name);
#include "webengine/include/wke_exports.inc"
#undef WKE_EXPORT
  return names;
}

TEST(EngineExports, ExactlyTheListedNames) {
  const std::string command = "nm -D --defined-only " VELOXA_BIN_DIR "/node.so";
  FILE* nm = popen(command.c_str(), "r");
  ASSERT_NE(nm, nullptr);
  std::set<std::string> exported;
  char line[512];
  while (std::fgets(line, sizeof line, nm)) {
    std::istringstream in(line);
    // Each nm line reads as address, kind and name; a line with fewer fields leaves name empty and
    // is skipped below.
    std::string address, kind, name;
    in >> address >> kind >> name;
    if (!name.empty()) exported.insert(name);
  }
  ASSERT_EQ(pclose(nm), 0);
  const std::set<std::string> expected = expectedExports();
  // The fixed count catches entries added to or dropped from the list, which the two loops alone
  // would miss.
  ASSERT_EQ(expected.size(), 354u);
  for (const auto& name : expected) EXPECT_TRUE(exported.contains(name)) << "missing: " << name;
  for (const auto& name : exported) EXPECT_TRUE(expected.contains(name)) << "extra: " << name;
}

}  // namespace
