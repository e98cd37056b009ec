// Update packages unpacked over a program directory of the test's own: the
// signature, names, moving aside, modes, damaged archives and the version
// inside a package; and the uninstall entry's refresh.
#include "net/self_update.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/registry.h"
#include "tests/support/temp_dir.h"
#include "tests/support/update_package.h"
#include "tests/support/zip_builder.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::PackageEntry;
using test_support::readBytes;
using test_support::treeSnapshot;

namespace {

// Key pairs are made once per suite in their own directory; each test gets a fresh dir_ with an
// empty program/ inside.
class SelfUpdateTest : public ::testing::Test {
 protected:
  // other_keys_ is a second pair, used only as a trusted key that does not match the signature.
  static void SetUpTestSuite() {
    keys_dir_ = new test_support::TempDir("vx-keys");
    keys_ = test_support::makeKeyPair(keys_dir_->str());
    other_keys_ = test_support::makeKeyPair(keys_dir_->str(), "other");
  }
  static void TearDownTestSuite() {
    delete keys_dir_;
    keys_dir_ = nullptr;
  }

  // A failed key creation is reported in each test here rather than in SetUpTestSuite.
  void SetUp() override {
    ASSERT_FALSE(keys_.public_key.empty()) << "openssl could not make a key pair";
    fs::create_directories(program());
  }

  [[nodiscard]] std::string program() const { return dir_.str() + "/program"; }
  [[nodiscard]] std::string at(const std::string& rel) const { return program() + "/" + rel; }
  // Creates the parent directories, writes the bytes, then chmods, so the mode is exactly `mode`
  // whatever the umask.
  void put(const std::string& rel, const std::string& bytes, mode_t mode = 0644) const {
    fs::create_directories(fs::path(at(rel)).parent_path());
    ASSERT_TRUE(test_support::writeBytes(at(rel), bytes));
    ::chmod(at(rel).c_str(), mode);
  }

  // A package signed by the trusted key.
  std::string package(const std::vector<PackageEntry>& entries, const std::string& name = "update.zip") {
    const std::string path = dir_.str() + "/" + name;
    EXPECT_TRUE(test_support::writeSignedPackage(path, entries, keys_.private_key));
    return path;
  }
  // Always unpacks over program() with the trusted public key.
  int unpack(const std::string& path) { return net::UnpackUpdate(path, program(), keys_.public_key); }

  static inline test_support::TempDir* keys_dir_ = nullptr;
  static inline test_support::KeyPair keys_;
  static inline test_support::KeyPair other_keys_;
  test_support::TempDir dir_;
};

// lstat reads a link's own mode. & 07777 keeps the permission bits together with the set-id and
// sticky bits, so a set-user-id bit would still show; a missing path gives 0.
mode_t modeOf(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

// Files in use move aside ("D" before the file name while the aside name
// is taken, also in a sub-directory); new files are placed; modes follow
// the rules; a directory entry is made.
TEST_F(SelfUpdateTest, MovesOldFilesAsideAndPlacesNewOnes) {
  // a.dll.del is taken, so the old a.dll must move to Da.dll.del. In sub/ both a.dll.del and
  // Da.dll.del are taken, so its old a.dll gets two Ds: DDa.dll.del.
  put("a.dll", "old a");
  put("a.dll.del", "older a");
  put("sub/a.dll", "old sub a", 0700);
  put("sub/a.dll.del", "older sub a");
  put("sub/Da.dll.del", "oldest sub a");
  put("keep.txt", "untouched");
  // The third field is a mode in st_mode form (0 for none) and the fourth marks a directory entry.
  const std::string path = package({
      {"a.dll", "new a"},
      {"sub/a.dll", "new sub a", S_IFREG | 0644},  // replaces: keeps the old file's 0700
      {"bin/tool", "new tool", S_IFREG | 04777},   // new: at most 0755, never set-id
      {"bin/plain", "dos made"},                   // new without a mode: 0644
      {"empty/", "", 0, true},
  });
  ASSERT_EQ(unpack(path), net::kUpdateDone);

  EXPECT_EQ(readBytes(at("a.dll")), "new a");
  EXPECT_EQ(readBytes(at("Da.dll.del")), "old a");
  EXPECT_EQ(readBytes(at("a.dll.del")), "older a");
  EXPECT_EQ(readBytes(at("sub/a.dll")), "new sub a");
  EXPECT_EQ(readBytes(at("sub/DDa.dll.del")), "old sub a");
  EXPECT_EQ(readBytes(at("sub/Da.dll.del")), "oldest sub a");
  // The package asks for 0644, but a replaced file keeps the old file's 0700.
  EXPECT_EQ(modeOf(at("sub/a.dll")), 0700u);
  // 04777 becomes 0755: the set-user-id bit is dropped, and so is write for group and others.
  EXPECT_EQ(modeOf(at("bin/tool")), 0755u);
  EXPECT_EQ(modeOf(at("bin/plain")), 0644u);
  EXPECT_TRUE(fs::is_directory(at("empty")));
  EXPECT_EQ(readBytes(at("keep.txt")), "untouched");
  // No temporary is left.
  for (const auto& entry : fs::recursive_directory_iterator(program())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".vxup-")) << entry.path();
  }
}

TEST_F(SelfUpdateTest, DirectoriesOnlyPackage) {
  // a/b/c/ has to be created together with its parents; d/ carries a directory mode.
  ASSERT_EQ(unpack(package({{"a/", "", 0, true}, {"a/b/c/", "", 0, true}, {"d/", "", S_IFDIR | 0755, true}})),
            net::kUpdateDone);
  EXPECT_TRUE(fs::is_directory(at("a/b/c")));
  EXPECT_TRUE(fs::is_directory(at("d")));
}

// A running program's file moves aside and the program keeps running from
// it.
TEST_F(SelfUpdateTest, RunningProgramMovesAsideAndKeepsRunning) {
  // A copy of /bin/sleep is run from inside program/. If execl fails, the child exits with 127.
  fs::copy_file("/bin/sleep", at("sleeper"));
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(at("sleeper").c_str(), "sleeper", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // Until it runs the file, it is no running program yet.
  for (int i = 0; i < 200 && fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").filename() != "sleeper"; ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // sleeper.del is free, so no D is added. /proc/<pid>/exe follows the rename, which shows the old
  // file moved aside rather than being overwritten.
  const int result = unpack(package({{"sleeper", "#!/bin/sh\n", S_IFREG | 0755}}));
  EXPECT_EQ(result, net::kUpdateDone);
  EXPECT_EQ(readBytes(at("sleeper")), "#!/bin/sh\n");
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/exe"), fs::path(at("sleeper.del")));
  // WNOHANG returning 0 means the child still runs. It is then killed and reaped, so no zombie
  // remains.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), 0) << "the program ended";
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Whatever is wrong with a package, nothing in the tree changes, also not
// the entries before the faulty one.
TEST_F(SelfUpdateTest, RefusedPackagesChangeNothing) {
  put("a.dll", "old a");
  put("sub/b", "old b");
  // link points at dir_ itself, outside program/, so an entry written through it would land beside
  // program/ as "escaped".
  fs::create_directory_symlink(dir_.path(), at("link"));
  const std::vector<PackageEntry> good = {{"a.dll", "new a"}, {"fresh/c", "c"}};
  // Every bad entry comes after two good ones, so a refused package must not have placed a.dll or
  // fresh/c before finding the fault.
  auto with = [&](PackageEntry bad) {
    std::vector<PackageEntry> entries = good;
    entries.push_back(std::move(bad));
    return entries;
  };
  struct Case {
    const char* what;
    std::vector<PackageEntry> entries;
    int expected;
  };
  // The first eight are refused for their name or type (kUpdateUnsafeEntry). "fresh" is a file
  // where fresh/c needs a directory. The last two have acceptable names and fail only when
  // writing, through link or over sub/.
  const std::vector<Case> cases = {
      {"parent reference", with({"../escaped", "x"}), net::kUpdateUnsafeEntry},
      {"nested parent reference", with({"sub/../../escaped", "x"}), net::kUpdateUnsafeEntry},
      {"absolute name", with({"/tmp/escaped", "x"}), net::kUpdateUnsafeEntry},
      {"backslash", with({"..\\escaped", "x"}), net::kUpdateUnsafeEntry},
      {"dot part", with({"./a.dll", "x"}), net::kUpdateUnsafeEntry},
      {"empty part", with({"sub//b", "x"}), net::kUpdateUnsafeEntry},
      {"file where a directory is needed", with({"fresh", "x"}), net::kUpdateUnsafeEntry},
      {"symbolic link entry", with({"evil", "/etc/passwd", S_IFLNK | 0777}), net::kUpdateUnsafeEntry},
      {"through a linked directory", with({"link/escaped", "x"}), net::kUpdateWriteFailed},
      {"over a directory", with({"sub", "x"}), net::kUpdateWriteFailed},
  };
  // One snapshot for all cases: each must leave the tree exactly as it was at the start.
  const auto before = treeSnapshot(program());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(unpack(package(c.entries)), c.expected);
    EXPECT_TRUE(treeSnapshot(program()) == before);
    // ../escaped and link/escaped would both land at dir_/escaped.
    EXPECT_FALSE(fs::exists(dir_.path() / "escaped"));
  }

  // Two entries of one name (libzip writes none such: the second is renamed
  // in the bytes).
  const std::string plain = dir_.str() + "/twice.zip";
  // Each "a.dl_" in the raw bytes, local and central names alike, has its fifth character changed
  // from '_' to 'l', giving two entries named a.dll. The patched bytes are then signed so the
  // signature is valid.
  ASSERT_TRUE(test_support::writePackageZip(plain, {{"a.dll", "one"}, {"a.dl_", "two"}}));
  std::string bytes = readBytes(plain);
  for (auto at = bytes.find("a.dl_"); at != std::string::npos; at = bytes.find("a.dl_")) bytes[at + 4] = 'l';
  const auto twice = net::signPackage(bytes, readBytes(keys_.private_key));
  ASSERT_TRUE(twice && test_support::writeBytes(plain, *twice));
  EXPECT_EQ(unpack(plain), net::kUpdateUnsafeEntry);
  EXPECT_TRUE(treeSnapshot(program()) == before);
}

// Only a package signed by the trusted key, and not changed or extended
// since, is unpacked.
TEST_F(SelfUpdateTest, SignatureIsCheckedBeforeAnything) {
  put("a.dll", "old a");
  // a.dll is given as a new file and the archive is built twice: once unsigned and once signed by
  // the trusted key.
  const std::vector<PackageEntry> entries = {{"a.dll", "new a", 0, false, true}};
  const std::string plain = dir_.str() + "/plain.zip";
  ASSERT_TRUE(test_support::writePackageZip(plain, entries));
  const std::string signed_bytes = readBytes(package(entries));
  const std::string stored_at = "new a";

  struct Case {
    const char* what;
    std::string bytes;
    std::string key;
  };
  std::string tampered = signed_bytes;
  // Changes the first byte of the first "new a" in the signed bytes to 'N', so the data no longer
  // matches the signature.
  tampered[tampered.find(stored_at)] = 'N';
  std::string truncated_comment = signed_bytes.substr(0, signed_bytes.size() - 1);
  // Every case must give kUpdateBadSignature, a missing key file and a private key given as the
  // trusted one included, and must leave the tree unchanged.
  const std::vector<Case> cases = {
      {"unsigned", readBytes(plain), keys_.public_key},
      {"tampered data", tampered, keys_.public_key},
      {"a byte appended", signed_bytes + "x", keys_.public_key},
      {"signature cut short", truncated_comment, keys_.public_key},
      {"another key", signed_bytes, other_keys_.public_key},
      {"no key file", signed_bytes, dir_.str() + "/missing.pem"},
      {"a private key as the trusted key", signed_bytes, keys_.private_key},
  };
  const auto before = treeSnapshot(program());
  const std::string path = dir_.str() + "/case.zip";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(test_support::writeBytes(path, c.bytes));
    EXPECT_EQ(net::UnpackUpdate(path, program(), c.key), net::kUpdateBadSignature);
    EXPECT_TRUE(treeSnapshot(program()) == before);
  }
  // A package file that does not exist gives kUpdateNotReadable instead.
  EXPECT_EQ(net::UnpackUpdate(dir_.str() + "/missing.zip", program(), keys_.public_key), net::kUpdateNotReadable);

  // The signed package is still a plain ZIP archive for other tools, and
  // the signing tool makes the same kind of package.
  ASSERT_TRUE(test_support::writeBytes(path, signed_bytes));
  // unzip -tq tests the archive; ok() means it accepts the signed bytes as a ZIP file.
  EXPECT_TRUE(test_support::runCommand({"unzip", "-tq", path}).ok());
  const std::string by_tool = dir_.str() + "/by-tool.zip";
  // veloxa-sign signs plain.zip into by-tool.zip with the private key. Its output must unpack with
  // the trusted key and replace a.dll.
  const auto tool = test_support::runCommand({VELOXA_BIN_DIR "/veloxa-sign", keys_.private_key, plain, by_tool});
  ASSERT_TRUE(tool.ok()) << tool.output;
  EXPECT_EQ(net::UnpackUpdate(by_tool, program(), keys_.public_key), net::kUpdateDone);
  EXPECT_EQ(readBytes(at("a.dll")), "new a");
}

// Damaged archives, signed after the damage so that the archive itself is
// what is checked: refused, nothing changed, no crash.
TEST_F(SelfUpdateTest, DamagedArchivesAreRefused) {
  put("a.dll", "old a");
  // Incompressible, so that the data is long in the archive too.
  std::string text(20000, '\0');
  std::uint32_t seed = 1;
  for (char& c : text) c = static_cast<char>((seed = seed * 1103515245u + 12345u) >> 24);
  const std::string plain = dir_.str() + "/plain.zip";
  ASSERT_TRUE(test_support::writePackageZip(plain, {{"first", "1"}, {"a.dll", text}}));
  const std::string bytes = readBytes(plain);
  // The offsets of each record in the unsigned archive: two entries give two central and two local
  // headers, and end_record is the last end record found.
  const auto central = test_support::findRecords(bytes, test_support::kCentralHeader);
  const auto local = test_support::findRecords(bytes, test_support::kLocalHeader);
  ASSERT_EQ(central.size(), 2u);
  ASSERT_EQ(local.size(), 2u);
  const std::size_t end_record = test_support::findRecords(bytes, test_support::kEndRecord).back();
  using test_support::put16;
  using test_support::put32;

  struct Case {
    const char* what;
    std::function<void(std::string&)> damage;
  };
  // Each damage hits the second entry, a.dll, or the end record, and is applied to a fresh copy of
  // the bytes.
  const std::vector<Case> cases = {
      {"truncated inside the data", [&](std::string& b) { b.erase(local[1] + 60, 200); }},
      {"central directory cut out", [&](std::string& b) { b.erase(central[0], end_record - central[0]); }},
      {"declared size too small (inflates past it)",
       [&](std::string& b) { put32(b, central[1] + test_support::kSizeField.central, 100); }},
      {"declared size too large", [&](std::string& b) { put32(b, central[1] + test_support::kSizeField.central, 30000); }},
      {"bad CRC", [&](std::string& b) { put32(b, central[1] + 16, 0x12345678); }},
      {"unknown method", [&](std::string& b) {
         put16(b, central[1] + test_support::kMethodField.central, 99);
         put16(b, local[1] + test_support::kMethodField.local, 99);
       }},
      {"encrypted", [&](std::string& b) {
         put16(b, central[1] + test_support::kFlagsField.central, 1);
         put16(b, local[1] + test_support::kFlagsField.local, 1);
       }},
      {"end record pointing past the file", [&](std::string& b) { put32(b, end_record + 16, 0x7FFFFFF0); }},
  };
  const auto before = treeSnapshot(program());
  const std::string path = dir_.str() + "/damaged.zip";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string damaged = bytes;
    c.damage(damaged);
    // Without an end record there is no place for a signature: give it one.
    if (!net::findEndRecord(damaged)) damaged += std::string("PK\x05\x06", 4) + std::string(18, '\0');
    const auto signed_bytes = net::signPackage(damaged, readBytes(keys_.private_key));
    ASSERT_TRUE(signed_bytes.has_value());
    ASSERT_TRUE(test_support::writeBytes(path, *signed_bytes));
    // The signature is valid, so the refusal must come from the archive check and must not be
    // reported as a bad signature.
    const int result = net::UnpackUpdate(path, program(), keys_.public_key);
    EXPECT_NE(result, net::kUpdateDone);
    EXPECT_NE(result, net::kUpdateBadSignature);
    EXPECT_TRUE(treeSnapshot(program()) == before);
  }
}

// The version of the package's main executable, read through the scratch
// file, which is gone afterwards.
TEST_F(SelfUpdateTest, PackageVersionOfTheMainExecutable) {
  const std::string stamped = dir_.str() + "/veloxa";
  // The fourth part, 65536, does not fit in 16 bits: a 16-bit field would give 0, so "9.8.7.65536"
  // shows it is kept whole.
  ASSERT_TRUE(test_support::stampVersion(VELOXA_BIN_DIR "/veloxa", stamped, 9, 8, 7, 65536));
  const std::string exe = readBytes(stamped);
  // A stale scratch file is already there; it must be gone after the version is read.
  put(net::kScratchFileName, "stale scratch");

  auto version = [&](const std::vector<PackageEntry>& entries) {
    return net::packageVersion(package(entries), program(), keys_.public_key);
  };
  EXPECT_EQ(version({{"view.gip", "x"}, {"veloxa", exe, S_IFREG | 0755}}), "9.8.7.65536");
  EXPECT_FALSE(fs::exists(at(net::kScratchFileName)));
  // Only a top-level "veloxa" counts: sub/veloxa, an empty file, bytes that are not an executable,
  // and a directory of that name all give "".
  EXPECT_EQ(version({{"view.gip", "x"}, {"sub/veloxa", exe}}), "");
  EXPECT_EQ(version({{"veloxa", ""}}), "");
  EXPECT_EQ(version({{"veloxa", "not an executable"}}), "");
  EXPECT_EQ(version({{"veloxa/", "", 0, true}}), "");

  const std::string plain = dir_.str() + "/plain.zip";
  ASSERT_TRUE(test_support::writePackageZip(plain, {{"veloxa", exe}}));
  // The right executable in an unsigned package gives "", as does a missing package, and neither
  // leaves the scratch file behind.
  EXPECT_EQ(net::packageVersion(plain, program(), keys_.public_key), "");
  EXPECT_EQ(net::packageVersion(dir_.str() + "/missing.zip", program(), keys_.public_key), "");
  EXPECT_FALSE(fs::exists(at(net::kScratchFileName)));
}

// The install tree holds 3000 + 2000 = 5000 bytes of regular files, plus a file link and a
// directory link that must not be counted.
class UninstallEntryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(install());
    test_support::writeBytes(install() + "/a", std::string(3000, 'a'));
    fs::create_directories(install() + "/sub");
    test_support::writeBytes(install() + "/sub/b", std::string(2000, 'b'));
    // Neither a link's target nor a linked directory counts.
    fs::create_symlink("/bin/sh", install() + "/link");
    fs::create_directory_symlink("/usr", install() + "/linked");
  }
  [[nodiscard]] std::string install() const { return dir_.str() + "/install"; }

  test_support::TempDir dir_;
  platform::Registry registry_{dir_.str() + "/registry"};
};

TEST_F(UninstallEntryTest, RefreshesVersionAndSizeOnlyWhenDue) {
  using platform::Hive;
  // 5000 / 1024 = 4 by integer division: the size in whole KiB expected after a re-measure.
  constexpr std::uint32_t kMeasured = 5000 / 1024;
  struct Case {
    const char* what;
    std::optional<std::string> version;
    std::optional<std::uint32_t> size;
    std::string location;
    std::optional<std::string> want_version;
    std::optional<std::uint32_t> want_size;
  };
  const std::string dir = install();
  // A stored size of 512000 is kept and 512001 is re-measured to 4. Another version updates the
  // version and re-measures. Values that are absent stay absent. Without a usable install
  // location, nothing changes, the version included.
  const std::vector<Case> cases = {
      {"same version, size at the limit", "1.2.3.4", 512000, dir, "1.2.3.4", 512000},
      {"same version, size above the limit", "1.2.3.4", 512001, dir, "1.2.3.4", kMeasured},
      {"other version", "1.0.0.0", 7, dir, "1.2.3.4", kMeasured},
      {"absent size stays absent", "1.0.0.0", std::nullopt, dir, "1.2.3.4", std::nullopt},
      {"absent version stays absent", std::nullopt, 7, dir, std::nullopt, kMeasured},
      {"no install location", "1.0.0.0", 7, "", "1.0.0.0", 7},
      {"install location without files", "1.0.0.0", 7, dir + "/missing", "1.0.0.0", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The key is deleted before each case, so values from the previous case cannot remain.
    registry_.deleteKey(Hive::kLocalMachine, net::kUninstallKey);
    if (c.version) registry_.setString(Hive::kLocalMachine, net::kUninstallKey, "DisplayVersion", *c.version);
    if (c.size) registry_.setDword(Hive::kLocalMachine, net::kUninstallKey, "EstimatedSize", *c.size);
    if (!c.location.empty()) {
      registry_.setString(Hive::kLocalMachine, net::kUninstallKey, "InstallLocation", c.location);
    }
    net::SyncUninstallEntry(registry_, "1.2.3.4");
    EXPECT_EQ(registry_.getString(Hive::kLocalMachine, net::kUninstallKey, "DisplayVersion"), c.want_version);
    EXPECT_EQ(registry_.getDword(Hive::kLocalMachine, net::kUninstallKey, "EstimatedSize"), c.want_size);
  }

  // A missing entry is not created; an empty running version does nothing.
  registry_.deleteKey(Hive::kLocalMachine, net::kUninstallKey);
  net::SyncUninstallEntry(registry_, "1.2.3.4");
  // Syncing with no entry present must not create the key.
  EXPECT_FALSE(registry_.keyExists(Hive::kLocalMachine, net::kUninstallKey));
  registry_.setString(Hive::kLocalMachine, net::kUninstallKey, "DisplayVersion", "1.0.0.0");
  registry_.setString(Hive::kLocalMachine, net::kUninstallKey, "InstallLocation", dir);
  net::SyncUninstallEntry(registry_, "");
  EXPECT_EQ(registry_.getString(Hive::kLocalMachine, net::kUninstallKey, "DisplayVersion"), "1.0.0.0");
}

}  // namespace
