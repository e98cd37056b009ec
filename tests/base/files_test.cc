/*
 * Tests the file helpers: the errno readFile leaves for a missing path, a directory and a FIFO,
 * its byte limit, and whether writeFileAtomic replaces the whole file, sets the mode and keeps the
 * target when it fails. Each test works inside its own temporary directory.
 */
#include "base/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>

#include "tests/support/temp_dir.h"

namespace {

TEST(FilesTest, ReadFileTellsMissingFromNotAFile) {
  test_support::TempDir dir;
  // errno is cleared first so the check sees only what readFile set.
  errno = 0;
  EXPECT_FALSE(base::readFile(dir.str() + "/missing").has_value());
  EXPECT_EQ(errno, ENOENT);
  errno = 0;
  EXPECT_FALSE(base::readFile(dir.str()).has_value());
  EXPECT_EQ(errno, EISDIR);
}

TEST(FilesTest, ReadFileRefusesAPipeWithoutWaitingForAWriter) {
  test_support::TempDir dir;
  const std::string path = dir.str() + "/pipe";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  // The read runs on another thread, so a readFile that blocks opening the FIFO cannot hang the
  // test itself.
  auto read = std::async(std::launch::async, [&] {
    errno = 0;
    const bool got = base::readFile(path).has_value();
    return std::make_pair(got, errno);
  });
  if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // Release the blocked reader so that the test ends.
    const int writer = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    if (writer >= 0) ::close(writer);
    ADD_FAILURE() << "readFile blocked on a pipe";
  }
  // A FIFO gets the same EISDIR as a directory: anything that is not a regular file.
  EXPECT_EQ(read.get(), std::make_pair(false, EISDIR));
}

// A limit past one read's chunk, inside one, and none.
TEST(FilesTest, ReadFileStopsAtTheLimit) {
  test_support::TempDir dir;
  const std::string path = dir.str() + "/big";
  std::string bytes(200000, 'x');
  // The marker at index 70000 is the last byte a 70001-byte limit allows, so a read that stopped
  // one byte short would miss it.
  bytes[70000] = 'y';
  ASSERT_TRUE(base::writeFileAtomic(path, bytes));
  EXPECT_EQ(base::readFile(path, 70001), bytes.substr(0, 70001));
  EXPECT_EQ(base::readFile(path, 16), std::string(16, 'x'));
  // A limit of zero reads nothing; it does not mean unlimited.
  EXPECT_EQ(base::readFile(path, 0), std::string());
  EXPECT_EQ(base::readFile(path), bytes);
}

TEST(FilesTest, AtomicWriteReplacesWholeAndLeavesNoTemporaryFile) {
  test_support::TempDir dir;
  const std::string path = dir.str() + "/state.json";
  const std::string big(200000, 'x');
  // The umask is pinned so that the expected 0644 does not depend on the environment.
  const mode_t oldMask = ::umask(022);
  ASSERT_TRUE(base::writeFileAtomic(path, big, 0600));
  // The second write is shorter and starts with a NUL, so a leftover tail or a C-string cut would
  // both show.
  ASSERT_TRUE(base::writeFileAtomic(path, std::string("\0short", 6)));
  EXPECT_EQ(base::readFile(path), std::string("\0short", 6));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mode of a replacement comes from the call that made the new file.
  EXPECT_EQ(st.st_mode & 0777, 0644U);
  ::umask(oldMask);
  std::size_t entries = 0;
  // Only the target may remain; a leftover temporary file would raise the count.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1U);
}

TEST(FilesTest, FailedAtomicWriteKeepsTheTarget) {
  test_support::TempDir dir;
  const std::string path = dir.str() + "/kept";
  ASSERT_TRUE(base::writeFileAtomic(path, "old"));
  // A directory standing where the new file should go: the rename fails.
  EXPECT_FALSE(base::writeFileAtomic(dir.str() + "/no-such-dir/file", "new"));
  std::filesystem::create_directory(dir.path() / "blocked");
  std::filesystem::create_directory(dir.path() / "blocked" / "inner");
  // The target path is a non-empty directory, which a rename cannot replace.
  EXPECT_FALSE(base::writeFileAtomic(dir.str() + "/blocked", "new"));
  EXPECT_EQ(base::readFile(path), "old");
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "blocked"));
}

}  // namespace
