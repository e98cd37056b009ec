/*
 * Tests the file and folder helpers that report failures as Windows-style error numbers: the errno
 * mapping, whole-file read, write and append, deletion of files and directory trees, attribute
 * bits, the desktop user behind sudo or pkexec, and known folders taken from user-dirs.dirs and
 * the XDG variables. The tests run as root. asNobody forks a child that switches to the nobody
 * user so permission checks apply, and sends its results back through a pipe as raw ints.
 * TreeFixture builds a small tree with links leading outside it, and each test that uses it checks
 * that the outside files stay intact.
 */
#include "platform/shell_files.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <vector>

#include "tests/support/scoped_environment.h"
#include "tests/support/temp_dir.h"

namespace fs = std::filesystem;

namespace {

// Used as both uid and gid of nobody; the desktop-user test expects this uid to resolve to the
// name "nobody" with home /nonexistent.
constexpr uid_t kNobody = 65534;

void writeText(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string readText(const fs::path& path) {
  std::string bytes;
  // A failed read is reported at the caller's path, and the empty string comes back because
  // readWholeFile clears the output on failure.
  EXPECT_TRUE(platform::readWholeFile(path.string(), &bytes).success) << path;
  return bytes;
}

// Runs `probe` in a child process that has become the unprivileged user
// "nobody" and returns the numbers it produced; the tests run as root, and
// permission checks only bite for somebody else.
std::vector<int> asNobody(const std::function<std::vector<int>()>& probe) {
  int fds[2];
  // Without a pipe no results can come back; the empty vector makes the caller's comparison fail.
  if (::pipe(fds) != 0) return {};
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // Supplementary groups and the group are dropped before the user, because after setuid the
    // process may no longer change them; exit code 2 marks a failed switch.
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) ::_exit(2);
    const std::vector<int> values = probe();
    const ssize_t size = static_cast<ssize_t>(values.size() * sizeof(int));
    ::_exit(::write(fds[1], values.data(), static_cast<std::size_t>(size)) == size ? 0 : 3);
  }
  ::close(fds[1]);
  std::vector<int> values;
  // The parent reads whole ints until the child's write end closes at exit; it closed its own copy
  // above, so the loop ends on EOF.
  int value = 0;
  while (::read(fds[0], &value, sizeof value) == static_cast<ssize_t>(sizeof value)) values.push_back(value);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "probe child failed";
  return values;
}

using test_support::ScopedEnvironment;

TEST(ShellFilesTest, ErrnoMapsToWindowsErrors) {
  test_support::TempDir dir;
  writeText(dir.path() / "file.txt", "x");
  const std::string d = dir.str();
  // ENOENT is split by the parent directory: a missing last component gives 2, while a missing or
  // non-directory parent gives 3. The empty path counts as a missing parent, and a trailing slash
  // leaves "a" as the last component.
  struct Case {
    int err;
    std::string path;
    int expected;
  } const cases[] = {
      {ENOENT, d + "/missing.txt", 2},
      {ENOENT, d + "/a/b/c.txt", 3},       // "a" is missing
      {ENOENT, d + "/file.txt/c.txt", 3},  // a file where a directory should be
      {ENOENT, d + "/a/", 2},
      {ENOENT, "", 3},
      {ENOTDIR, d + "/file.txt/c.txt", 3},
      {EACCES, d + "/file.txt", 5},
      {EPERM, d + "/file.txt", 5},
      {EISDIR, d, 5},
      {ENOSPC, d + "/file.txt", 112},
      {EDQUOT, d + "/file.txt", 112},
      {EROFS, d + "/file.txt", 19},
      {EIO, d + "/file.txt", 31},
      {ENXIO, d + "/file.txt", 31},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::windowsFileError(c.err, c.path), c.expected) << c.err << " " << c.path;
  }
}

TEST(ShellFilesTest, WriteAppendAndReadWholeFiles) {
  test_support::TempDir dir;
  const std::string path = dir.str() + "/notes.txt";
  // Built with an explicit length so the embedded NUL byte is kept; a C-string literal would stop
  // at it.
  const std::string withNul("a\0b", 3);
  // The first append creates the file; the second must add the three UTF-8 bytes after the NUL
  // without altering either.
  EXPECT_TRUE(platform::appendToFile(path, withNul).success);  // creates
  EXPECT_TRUE(platform::appendToFile(path, "\xE4\xB8\xAD").success);
  EXPECT_EQ(readText(path), withNul + "\xE4\xB8\xAD");
  EXPECT_TRUE(platform::writeWholeFile(path, "new").success);  // truncates
  EXPECT_EQ(readText(path), "new");
  EXPECT_TRUE(platform::writeWholeFile(path, "").success);
  EXPECT_EQ(readText(path), "");
  EXPECT_EQ(platform::fileSizeOf(path).size, 0U);

  // Pre-filled so the check below shows that a failed read clears the output instead of leaving
  // stale text.
  std::string bytes = "stale";
  EXPECT_FALSE(platform::readWholeFile(dir.str() + "/missing", &bytes).success);
  EXPECT_EQ(bytes, "");
}

TEST(ShellFilesTest, FileOperationsReportWindowsErrors) {
  test_support::TempDir dir;
  const std::string d = dir.str();
  // The FIFO gives every operation a path that exists but is neither a regular file nor a
  // directory.
  ASSERT_EQ(::mkfifo((d + "/pipe").c_str(), 0600), 0);
  std::string bytes;
  using Operation = std::function<platform::FileResult(const std::string&)>;
  const std::pair<const char*, Operation> operations[] = {
      {"read", [&](const std::string& p) { return platform::readWholeFile(p, &bytes); }},
      {"write", [](const std::string& p) { return platform::writeWholeFile(p, "x"); }},
      {"append", [](const std::string& p) { return platform::appendToFile(p, "x"); }},
      {"size",
       [](const std::string& p) {
         // FileSize carries the same success and error pair, repacked so all four operations share
         // one signature.
         const platform::FileSize size = platform::fileSizeOf(p);
         return platform::FileResult{size.success, size.error};
       }},
  };
  for (const auto& [name, operation] : operations) {
    SCOPED_TRACE(name);
    // For every operation a missing parent gives 3 and a directory given as a file gives 5.
    EXPECT_EQ(operation(d + "/a/b/c.txt").error, 3);
    EXPECT_EQ(operation(d).error, 5);
    // A pipe without a peer neither blocks nor counts as a file.
    EXPECT_FALSE(operation(d + "/pipe").success);
  }
  EXPECT_EQ(platform::readWholeFile(d + "/missing", &bytes).error, 2);
  EXPECT_EQ(platform::fileSizeOf(d + "/missing").error, 2);
  // Reading the FIFO reports 5, the same error as for a directory.
  EXPECT_EQ(platform::readWholeFile(d + "/pipe", &bytes).error, 5);

  // 70000 bytes is larger than 65535, so a size cut to 16 bits would not pass.
  writeText(dir.path() / "sized", std::string(70000, 'z'));
  const platform::FileSize size = platform::fileSizeOf(d + "/sized");
  EXPECT_TRUE(size.success);
  EXPECT_EQ(size.size, 70000U);
}

TEST(ShellFilesTest, DeleteFileRemovesFilesAndLinksOnly) {
  test_support::TempDir dir;
  writeText(dir.path() / "target", "keep");
  fs::create_symlink(dir.path() / "target", dir.path() / "link");
  fs::create_directory(dir.path() / "sub");

  // Deleting the link removes only the link; the target keeps its contents.
  EXPECT_TRUE(platform::deleteFile(dir.str() + "/link").success);
  EXPECT_FALSE(fs::is_symlink(dir.path() / "link"));
  EXPECT_EQ(readText(dir.path() / "target"), "keep");
  EXPECT_TRUE(platform::deleteFile(dir.str() + "/target").success);
  EXPECT_FALSE(fs::exists(dir.path() / "target"));

  // Repeating the delete gives 2, a missing parent gives 3, and a directory gives 5 and is left in
  // place.
  EXPECT_EQ(platform::deleteFile(dir.str() + "/target").error, 2);
  EXPECT_EQ(platform::deleteFile(dir.str() + "/none/target").error, 3);
  EXPECT_EQ(platform::deleteFile(dir.str() + "/sub").error, 5);
  EXPECT_TRUE(fs::is_directory(dir.path() / "sub"));
}

TEST(ShellFilesTest, PermissionDeniedForAnotherUser) {
  test_support::TempDir dir;
  const std::string d = dir.str();
  fs::permissions(dir.path(), fs::perms(0755));  // nobody may look in, not write
  writeText(dir.path() / "secret", "s");
  // secret is 0600, readonly 0444, shared 0666 and open 0777, so each probe below meets a
  // different permission.
  fs::permissions(dir.path() / "secret", fs::perms(0600));
  writeText(dir.path() / "readonly", "r");
  fs::permissions(dir.path() / "readonly", fs::perms(0444));
  writeText(dir.path() / "shared", "w");
  fs::permissions(dir.path() / "shared", fs::perms(0666));
  fs::create_directory(dir.path() / "open");
  fs::permissions(dir.path() / "open", fs::perms(0777));

  const std::vector<int> seen = asNobody([&] {
    std::string bytes;
    // These ten results are returned in the same order as the expected list below.
    return std::vector<int>{
        platform::readWholeFile(d + "/secret", &bytes).error,
        platform::writeWholeFile(d + "/new.txt", "x").error,
        platform::appendToFile(d + "/readonly", "x").error,
        platform::deleteFile(d + "/shared").error,
        platform::fileAttributes(d + "/readonly"),
        platform::fileAttributes(d + "/shared"),
        platform::fileAttributes(d),
        platform::fileAttributes(d + "/open"),
        platform::createDirectories(d + "/made/inner") ? 1 : 0,
        platform::createDirectories(d + "/open/made/inner") ? 1 : 0,
    };
  });
  // Each of the four file operations fails with 5; the new file and the delete fail because nobody
  // cannot write to the 0755 directory, even where the file itself is writable. Attributes:
  // readonly 0x01, shared 0x80, the root-owned directory 0x11 and the open one 0x10, so 0x01
  // follows whether nobody may write.
  EXPECT_EQ(seen, (std::vector<int>{5, 5, 5, 5, 0x01, 0x80, 0x11, 0x10, 0, 1}));
}

TEST(ShellFilesTest, CreateDirectoriesMakesEveryMissingLevel) {
  test_support::TempDir dir;
  writeText(dir.path() / "file", "");
  // The working directory moves into dir so relative cases resolve there, and it is restored at
  // the end for later tests.
  const fs::path previous = fs::current_path();
  fs::current_path(dir.path());
  // The root "/" already exists and succeeds; the empty path and paths through a regular file
  // fail.
  struct Case {
    std::string path;
    bool ok;
    std::string made;  // a directory that must exist afterwards, relative to dir
  } const cases[] = {
      {"one/two/three", true, "one/two/three"},
      {"one/two/three", true, "one/two/three"},  // already there
      {"trail/ing/", true, "trail/ing"},
      {"dou//ble", true, "dou/ble"},
      {"back\\slash/x", true, "back\\slash/x"},  // a backslash is part of the name
      {dir.str() + "/abs/olute", true, "abs/olute"},
      {"file/sub", false, ""},
      {"file", false, ""},
      {"", false, ""},
      {"/", true, ""},
  };
  for (const Case& c : cases) {
    // The repeated one/two/three case shows that an existing path counts as success.
    EXPECT_EQ(platform::createDirectories(c.path), c.ok) << c.path;
    if (!c.made.empty()) {
      EXPECT_TRUE(fs::is_directory(dir.path() / c.made)) << c.made;
    }
  }
  // Proves the backslash case made one directory named back\slash instead of splitting the name
  // there.
  EXPECT_FALSE(fs::exists(dir.path() / "back"));
  fs::current_path(previous);
}

// tree/ with files, nested directories and links leading out of it.
struct TreeFixture {
  test_support::TempDir dir;
  // Members initialize in declaration order, so dir exists before tree and outside are derived
  // from it.
  fs::path tree = dir.path() / "tree";
  fs::path outside = dir.path() / "outside";
  TreeFixture() {
    fs::create_directories(tree / "sub" / "deep");
    fs::create_directories(outside / "inner");
    writeText(tree / "a.txt", "a");
    writeText(tree / ".hidden", "h");
    writeText(tree / "sub" / "deep" / "b.txt", "b");
    writeText(outside / "keep.txt", "keep");
    writeText(outside / "inner" / "keep.txt", "keep");
    // A directory link, a file link and a dangling link: none may be followed when the tree is
    // deleted.
    fs::create_directory_symlink(outside, tree / "sub" / "out-dir");
    fs::create_symlink(outside / "keep.txt", tree / "out-file");
    fs::create_symlink(dir.path() / "nowhere", tree / "dangling");
  }
  void expectOutsideIntact() const {
    EXPECT_EQ(readText(outside / "keep.txt"), "keep");
    EXPECT_EQ(readText(outside / "inner" / "keep.txt"), "keep");
  }
};

TEST(ShellFilesTest, DeleteDirectoryTreeRemovesLinksNotTheirTargets) {
  TreeFixture f;
  // The trailing slash must not change what is removed; symlink_status shows that nothing at all,
  // not even a link, remains at tree.
  EXPECT_TRUE(platform::deleteDirectoryTree(f.tree.string() + "/"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(f.tree)));
  f.expectOutsideIntact();
}

TEST(ShellFilesTest, DeleteDirectoryTreeOnALinkRemovesOnlyTheLink) {
  TreeFixture f;
  const fs::path link = f.dir.path() / "link-to-outside";
  fs::create_directory_symlink(f.outside, link);
  // With a trailing slash the path would name the target; the link still is
  // what goes.
  EXPECT_TRUE(platform::deleteDirectoryTree(link.string() + "/"));
  // symlink_status inspects the link itself, so this passes only when the link is gone, whatever
  // happened to its target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(link)));
  f.expectOutsideIntact();

  const fs::path fileLink = f.dir.path() / "link-to-file";
  fs::create_symlink(f.outside / "keep.txt", fileLink);
  // A link to a file, a regular file and a missing path are not directory trees, so each call
  // fails and leaves things as they were.
  EXPECT_FALSE(platform::deleteDirectoryTree(fileLink.string()));
  EXPECT_TRUE(fs::is_symlink(fileLink));
  EXPECT_FALSE(platform::deleteDirectoryTree((f.outside / "keep.txt").string()));
  EXPECT_FALSE(platform::deleteDirectoryTree((f.dir.path() / "missing").string()));
  f.expectOutsideIntact();
}

TEST(ShellFilesTest, DeleteDirectoryTreeFailsWhileSomethingStays) {
  TreeFixture f;
  // Everything belongs to nobody except one directory of root's, whose file
  // nobody cannot remove.
  fs::permissions(f.dir.path(), fs::perms(0777));
  // lchown changes the links themselves rather than their targets, so outside stays root's and
  // only the tree passes to nobody.
  for (const auto& entry : fs::recursive_directory_iterator(f.tree)) {
    ASSERT_EQ(::lchown(entry.path().c_str(), kNobody, kNobody), 0);
  }
  ASSERT_EQ(::chown(f.tree.c_str(), kNobody, kNobody), 0);
  // Created after the ownership loop, so roots and stuck stay root's.
  fs::create_directory(f.tree / "roots");
  writeText(f.tree / "roots" / "stuck", "");
  const std::string tree = f.tree.string();
  // The bool result is carried as an int through the pipe of asNobody.
  const std::vector<int> seen = asNobody([&] { return std::vector<int>{platform::deleteDirectoryTree(tree)}; });
  // Deletion goes on past the failure: a.txt is gone while stuck stays, and the call still reports
  // false.
  EXPECT_EQ(seen, std::vector<int>{0});
  EXPECT_TRUE(fs::exists(f.tree / "roots" / "stuck"));
  EXPECT_FALSE(fs::exists(f.tree / "a.txt"));
  f.expectOutsideIntact();
}

TEST(ShellFilesTest, ExistenceAndAttributes) {
  TreeFixture f;
  const std::string t = f.tree.string();
  // -1 means the path cannot be found, also when a regular file stands where a directory should
  // be. The out-dir link gives 0x410, the directory value 0x10 plus the 0x400 every link here
  // gets, the dangling one included. A leading dot gives 0x02.
  struct Case {
    std::string path;
    bool exists;
    bool directory;
    std::int32_t attributes;
  } const cases[] = {
      {t + "/a.txt", true, false, 0x80},
      {t + "/sub", true, true, 0x10},
      {t + "/sub/", true, true, 0x10},
      {t + "/.hidden", true, false, 0x02},
      {t + "/sub/out-dir", true, true, 0x410},
      {t + "/out-file", true, false, 0x400},
      {t + "/dangling", true, false, 0x400},
      {t + "/missing", false, false, -1},
      {t + "/a.txt/x", false, false, -1},
      {".", true, true, 0x10},
  };
  for (const Case& c : cases) {
    // A dangling link counts as existing, so the link itself is examined and not its target.
    EXPECT_EQ(platform::pathExists(c.path), c.exists) << c.path;
    EXPECT_EQ(platform::directoryExists(c.path), c.directory) << c.path;
    EXPECT_EQ(platform::fileAttributes(c.path), c.attributes) << c.path;
  }
}

TEST(ShellFilesTest, DesktopUserFollowsSudoAndPkexec) {
  ASSERT_EQ(::geteuid(), 0U) << "the test runs as root";
  // SUDO_UID wins over PKEXEC_UID when both are set; an empty, partly numeric or absent value
  // falls back to the process itself and sets self.
  struct Case {
    const char* sudo;
    const char* pkexec;
    uid_t uid;
    const char* name;
    bool self;
  } const cases[] = {
      {"65534", nullptr, kNobody, "nobody", false},
      {nullptr, "65534", kNobody, "nobody", false},
      {"0", "65534", 0, "root", false},
      {"65534x", nullptr, 0, "root", true},  // not a number: ourselves
      {"", nullptr, 0, "root", true},
      {nullptr, nullptr, 0, "root", true},
  };
  for (const Case& c : cases) {
    ScopedEnvironment env;
    env.set("SUDO_UID", c.sudo);
    env.set("PKEXEC_UID", c.pkexec);
    const platform::DesktopUser user = platform::desktopUser();
    EXPECT_EQ(user.uid, c.uid) << (c.sudo ? c.sudo : "-") << " " << (c.pkexec ? c.pkexec : "-");
    EXPECT_EQ(user.name, c.name);
    EXPECT_EQ(user.self, c.self);
  }

  ScopedEnvironment env;
  env.set("SUDO_UID", "65534");
  env.set("HOME", "/root");
  const platform::DesktopUser nobody = platform::desktopUser();
  EXPECT_EQ(nobody.gid, kNobody);
  EXPECT_EQ(nobody.home, "/nonexistent");  // from the password database, not our $HOME
  // Kind 0 is the desktop, built from the desktop user's home.
  EXPECT_EQ(platform::knownFolder(0), "/nonexistent/Desktop");

  env.set("SUDO_UID", "3999999");  // nobody has that uid
  const platform::DesktopUser unknown = platform::desktopUser();
  // An unknown uid is still taken, with an empty home and gid -1; per-user folders then come back
  // empty while fixed system folders still resolve.
  EXPECT_EQ(unknown.uid, 3999999U);
  EXPECT_EQ(unknown.home, "");
  EXPECT_EQ(unknown.gid, static_cast<gid_t>(-1));
  EXPECT_EQ(platform::knownFolder(platform::kFolderDocuments), "");
  EXPECT_EQ(platform::knownFolder(platform::kFolderProgramFiles), "/opt");

  // With no SUDO_UID the process's own user is used: an absolute HOME wins with its trailing slash
  // dropped, and a relative one gives way to the password database.
  env.set("SUDO_UID", nullptr);
  env.set("HOME", "/tmp/elsewhere/");
  EXPECT_EQ(platform::desktopUser().home, "/tmp/elsewhere");
  env.set("HOME", "relative");
  EXPECT_EQ(platform::desktopUser().home, "/root");
}

TEST(ShellFilesTest, KnownFoldersFromUserDirs) {
  test_support::TempDir dir;
  const std::string home = dir.str();
  fs::create_directories(dir.path() / ".config");
  // The last usable assignment of a key wins. Surrounding spaces and trailing comments are
  // allowed, escaped quotes are unescaped and a trailing slash is dropped. Relative values,
  // commented lines and keys with extra letters are ignored. "$HOMEWORK" is not $HOME plus WORK,
  // so it stays relative and is skipped.
  writeText(dir.path() / ".config" / "user-dirs.dirs",
            "# written by xdg-user-dirs-update\n"
            "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
            "XDG_DOWNLOAD_DIR=\"/srv/down loads/\"\n"
            "XDG_DOCUMENTS_DIR=\"$HOME/old\"\n"
            "  XDG_DOCUMENTS_DIR = \"$HOME/My \\\"Docs\\\"\"  # trailing comment\n"
            "XDG_DOCUMENTS_DIR=\"relative/ignored\"\n"
            "#XDG_DOWNLOAD_DIR=\"$HOME/commented\"\n"
            "XDG_DOWNLOAD_DIRX=\"$HOME/other-key\"\n"
            "XDG_DESKTOP_DIR=\"$HOMEWORK\"\n");
  // self is false, so the lookup must read this home's config even though our XDG variables point
  // elsewhere.
  const platform::DesktopUser user{kNobody, kNobody, "nobody", home, false};
  ScopedEnvironment env;
  env.set("XDG_CONFIG_HOME", "/nowhere");  // ours, not the desktop user's
  env.set("XDG_DATA_HOME", "/nowhere");

  // Kinds 1 and 2 come from the file, 3 and 4 lie under the user's data directory, 5 to 8 are
  // fixed system paths, and both 0 and an unknown kind such as 42 give the desktop.
  struct Case {
    int kind;
    std::string expected;
  } const cases[] = {
      {1, home + "/My \"Docs\""},
      {2, "/srv/down loads"},
      {3, home + "/.local/share/veloxa/favorites"},
      {4, home + "/.local/share"},
      {5, "/var/lib"},
      {6, "/opt"},
      {7, "/usr/lib"},
      {8, "/"},
      {0, home + "/Schreibtisch"},
      {42, home + "/Schreibtisch"},
  };
  for (const Case& c : cases) EXPECT_EQ(platform::knownFolder(c.kind, user), c.expected) << c.kind;

  // Without the file: the defaults of xdg-user-dir.
  fs::remove(dir.path() / ".config" / "user-dirs.dirs");
  // Without the file the desktop falls back to home/Desktop, while documents and downloads fall
  // back to home itself.
  EXPECT_EQ(platform::knownFolder(0, user), home + "/Desktop");
  EXPECT_EQ(platform::knownFolder(1, user), home);
  EXPECT_EQ(platform::knownFolder(2, user), home);
}

TEST(ShellFilesTest, KnownFoldersOfOurselvesFollowOurXdgEnvironment) {
  test_support::TempDir dir;
  const std::string d = dir.str();
  fs::create_directories(dir.path() / "cfg");
  writeText(dir.path() / "cfg" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=$HOME/Docs\n");
  const platform::DesktopUser self{0, 0, "root", d + "/home", true};
  ScopedEnvironment env;
  // A trailing slash on XDG_CONFIG_HOME is accepted, and the file's unquoted value still parses.
  env.set("XDG_CONFIG_HOME", (d + "/cfg/").c_str());
  env.set("XDG_DATA_HOME", (d + "/data").c_str());
  EXPECT_EQ(platform::knownFolder(1, self), d + "/home/Docs");
  EXPECT_EQ(platform::knownFolder(3, self), d + "/data/veloxa/favorites");
  EXPECT_EQ(platform::knownFolder(4, self), d + "/data");
  // Relative values do not count.
  env.set("XDG_CONFIG_HOME", "cfg");
  env.set("XDG_DATA_HOME", "data");
  // With relative XDG values the home defaults apply: there is no documents entry, so documents is
  // home itself, and data is home/.local/share.
  EXPECT_EQ(platform::knownFolder(1, self), d + "/home");
  EXPECT_EQ(platform::knownFolder(4, self), d + "/home/.local/share");

  // A pipe where the file should be neither blocks nor counts.
  env.set("XDG_CONFIG_HOME", (d + "/cfg").c_str());
  fs::remove(dir.path() / "cfg" / "user-dirs.dirs");
  // The FIFO takes the exact file name the lookup reads, so it meets a non-regular file at the
  // config path.
  ASSERT_EQ(::mkfifo((d + "/cfg/user-dirs.dirs").c_str(), 0600), 0);
  EXPECT_EQ(platform::knownFolder(0, self), d + "/home/Desktop");
}

}  // namespace
