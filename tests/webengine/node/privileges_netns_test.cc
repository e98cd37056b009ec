// The processes WebKit starts hold no capability, as root and as a user
// that runs the program with CAP_NET_ADMIN and CAP_NET_RAW ambient; the
// user's web process runs in WebKit's sandbox. Each run is a probe program
// on a desktop session of its own (root label: it changes uid).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/netns.h"
#include "tests/support/temp_dir.h"

namespace {

constexpr char kProbe[] = VELOXA_BIN_DIR "/../tests/engine-privilege-probe";
constexpr char kNoCapabilities[] = "0000000000000000";

std::map<std::string, std::vector<std::string>> parse(const std::string& output) {
  std::map<std::string, std::vector<std::string>> out;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, word;
    words >> key;
    while (words >> word) out[key].push_back(word);
  }
  return out;
}

void expectNoCapabilities(const std::vector<std::string>& fields, const char* what) {
  ASSERT_GE(fields.size(), 5u) << what;
  for (std::size_t i = 1; i <= 4; ++i) EXPECT_EQ(fields[i], kNoCapabilities) << what << " field " << i;
}

TEST(EnginePrivileges, AsRootTheChildrenHoldNoCapability) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  const auto run = test_support::runCommand({kProbe}, std::chrono::seconds(60));
  ASSERT_TRUE(run.ok()) << run.output;
  const auto got = parse(run.output);
  ASSERT_EQ(got.count("result"), 1u) << run.output;
  EXPECT_EQ(got.at("result")[0], "42");
  ASSERT_EQ(got.count("web"), 1u) << run.output;
  expectNoCapabilities(got.at("web"), "web process");
  EXPECT_EQ(got.at("web")[5], "0") << "WebKit's sandbox stays off as root";
  ASSERT_EQ(got.count("network"), 1u) << run.output;
  expectNoCapabilities(got.at("network"), "network process");
}

TEST(EnginePrivileges, AUserWithTheTwoCapabilitiesAmbientRunsSandboxedChildren) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root";
  test_support::TempDir home;
  ASSERT_EQ(::chown(home.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(home.path().c_str(), 0700), 0);
  const std::string dir = home.path().string();
  const auto run = test_support::runCommand(
      {"env", "HOME=" + dir, "TMPDIR=" + dir, "XDG_RUNTIME_DIR=" + dir, "XDG_CACHE_HOME=" + dir + "/cache",
       "XDG_DATA_HOME=" + dir + "/data", "XDG_CONFIG_HOME=" + dir + "/config",
       "setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups", "--inh-caps", "+net_admin,+net_raw",
       "--ambient-caps", "+net_admin,+net_raw", kProbe},
      std::chrono::seconds(60));
  ASSERT_TRUE(run.ok()) << run.output;
  const auto got = parse(run.output);
  ASSERT_EQ(got.count("result"), 1u) << run.output;
  EXPECT_EQ(got.at("result")[0], "42");
  // The UI process keeps its two capabilities (it needs them); its ambient
  // set is empty once the engine started.
  ASSERT_EQ(got.count("self"), 1u) << run.output;
  EXPECT_EQ(got.at("self")[0], "0000000000003000") << "CAP_NET_ADMIN and CAP_NET_RAW";
  EXPECT_EQ(got.at("self")[1], kNoCapabilities);
  ASSERT_EQ(got.count("web"), 1u) << run.output;
  expectNoCapabilities(got.at("web"), "web process");
  EXPECT_EQ(got.at("web")[5], "1") << "the web process runs in WebKit's sandbox";
  ASSERT_EQ(got.count("network"), 1u) << run.output;
  expectNoCapabilities(got.at("network"), "network process");
}

}  // namespace
