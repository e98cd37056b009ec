// Unpacking where the file system itself gets in the way, each in a private
// mount namespace of a child process (root): a file that is a mount point
// cannot move, so its new copy goes beside it; a program directory too
// small for the package is left as it was.
#include "net/self_update.h"

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"
#include "tests/support/mount_namespace.h"
#include "tests/support/update_package.h"

namespace fs = std::filesystem;
using test_support::readBytes;

namespace {

using test_support::inPrivateMounts;

// Skips before creating anything when not root. Keys go in the temporary directory, and program/
// starts empty.
class SelfUpdateMountTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root for mount namespaces";
    keys_ = test_support::makeKeyPair(dir_.str());
    ASSERT_FALSE(keys_.public_key.empty());
    fs::create_directories(program());
  }
  [[nodiscard]] std::string program() const { return dir_.str() + "/program"; }

  test_support::TempDir dir_;
  test_support::KeyPair keys_;
};

TEST_F(SelfUpdateMountTest, MountPointTargetGetsANewFileBesideIt) {
  // a.dll.new already holds stale bytes. The bind mount below makes a.dll a mount point, which
  // rename cannot move.
  test_support::writeBytes(program() + "/a.dll", "old a");
  test_support::writeBytes(program() + "/a.dll.new", "stale new");
  test_support::writeBytes(dir_.str() + "/mounted", "mounted a");
  const std::string package = dir_.str() + "/update.zip";
  ASSERT_TRUE(test_support::writeSignedPackage(package, {{"a.dll", "new a"}, {"b.dll", "new b"}}, keys_.private_key));

  // inPrivateMounts runs the lambda in a child with its own mount namespace, so mounts end with
  // the child. The result comes back as text that is empty when every check passes, and each
  // failed check adds its own phrase.
  const std::string result = inPrivateMounts([&]() -> std::string {
    const std::string target = program() + "/a.dll";
    // Returning "bind" makes a failed mount show in the final comparison instead of passing
    // silently.
    if (::mount((dir_.str() + "/mounted").c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0) return "bind";
    const int code = net::UnpackUpdate(package, program(), keys_.public_key);
    std::string out;
    if (code != net::kUpdateDone) out += "result " + std::to_string(code) + "; ";
    if (readBytes(target) != "mounted a") out += "the mount point changed; ";
    if (readBytes(target + ".new") != "new a") out += "no new copy beside it; ";
    // The stale a.dll.new must be moved to a.dll.new.del before the new copy takes its name.
    if (readBytes(target + ".new.del") != "stale new") out += "the earlier new copy was not moved aside; ";
    if (readBytes(program() + "/b.dll") != "new b") out += "b.dll missing; ";
    return out;
  });
  EXPECT_EQ(result, "");
}

TEST_F(SelfUpdateMountTest, DirectoryTooSmallLeavesTheTreeAsItWas) {
  const std::string package = dir_.str() + "/update.zip";
  // 700 << 10 = 716800 bytes. Each entry fits in the 1 MiB tmpfs (1048576 bytes) on its own, but
  // the two together, 1433600 bytes, do not.
  std::string big(700 << 10, '\0');
  std::uint32_t seed = 7;
  // Pseudo-random bytes: each step of a linear congruential recurrence gives its top 8 bits, so
  // the data stays long in the archive too.
  for (char& c : big) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  ASSERT_TRUE(test_support::writeSignedPackage(
      package, {{"a.dll", "new a"}, {"sub/one", big}, {"sub/new/two", big}, {"z", "z"}}, keys_.private_key));

  const std::string result = inPrivateMounts([&]() -> std::string {
    // The tmpfs is mounted over program/ with a 1 MiB limit. The old files are written after
    // mounting, so they live on it.
    if (::mount("tmpfs", program().c_str(), "tmpfs", 0, "size=1m,mode=0755") != 0) return "tmpfs";
    test_support::writeBytes(program() + "/a.dll", "old a");
    fs::create_directories(program() + "/sub");
    test_support::writeBytes(program() + "/sub/one", "old one");
    const auto before = test_support::treeSnapshot(program());
    const int code = net::UnpackUpdate(package, program(), keys_.public_key);
    std::string out;
    // The write failure must leave a.dll and sub/one with their old bytes, and no sub/new or z:
    // the snapshot must match exactly.
    if (code != net::kUpdateWriteFailed) out += "result " + std::to_string(code) + "; ";
    if (test_support::treeSnapshot(program()) != before) out += "the tree changed; ";
    return out;
  });
  EXPECT_EQ(result, "");
}

}  // namespace
