/*
 * Exercises a file-backed key/value store with typed values under backslash-separated key paths in
 * two hives. Each test gets a fresh temporary root and opens Registry instances on it. The tests
 * cover typed values, case-insensitive names, deletion, listing order, a root taken from the
 * environment, recovery from a damaged store file and concurrent writers in separate processes.
 * Persistence is checked by writing through one instance and reading through a new one, so no
 * result may rest on in-memory state. The storeFile helper makes the local-machine store exist
 * before the damaged-store test overwrites it.
 */
#include "platform/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;
using platform::Hive;
using platform::Registry;
using ::testing::ElementsAre;

constexpr const char* kUninstallKey =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{3DD97133-7CCB-4E4C-BA3B-3288AEA2D9D3}_is1";

// Binary mode returns the bytes exactly as stored, which the damaged-store comparison relies on.
std::string readFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Truncating first makes each damaged sample fully replace the previous store contents.
void writeFile(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// Any file in dir whose name contains ".damaged-" counts; the rest of the name is not checked, so
// a test can expect exactly one copy whatever suffix it gets.
std::vector<fs::path> damagedCopies(const fs::path& dir) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().find(".damaged-") != std::string::npos) found.push_back(entry.path());
  return found;
}

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the six X characters in place, so afterwards pattern holds the created
    // directory's name.
    char pattern[] = "/tmp/vx-registry-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    dir_ = pattern;
    root_ = dir_ / "registry";  // not created yet: the first write makes it
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing during teardown.
    fs::remove_all(dir_, ec);
  }

  // The store file of the local-machine hive: the one file in the root that
  // is neither the lock nor a damaged copy.
  fs::path storeFile() {
    // A probe key is set and then deleted so the store file exists without leaving a key behind;
    // the file is then picked out by "local" in its name.
    Registry reg(root_.string());
    EXPECT_TRUE(reg.setString(Hive::kLocalMachine, "Probe", "x", "y"));
    EXPECT_TRUE(reg.deleteKey(Hive::kLocalMachine, "Probe"));
    for (const auto& entry : fs::directory_iterator(root_)) {
      const std::string name = entry.path().filename().string();
      if (name.find(".lock") == std::string::npos && name.find(".damaged-") == std::string::npos &&
          name.find("local") != std::string::npos)
        return entry.path();
    }
    // ADD_FAILURE lets the test continue; the empty path it returns makes the caller's
    // ASSERT_FALSE(store.empty()) stop it.
    ADD_FAILURE() << "no store file in " << root_;
    return {};
  }

  fs::path dir_;
  fs::path root_;
};

TEST_F(RegistryTest, ValuesOfEveryTypeSurviveAFreshInstance) {
  {
    // The inner scope destroys this instance before the second one opens the root, so the reads
    // below come from the files.
    Registry reg(root_.string());
    ASSERT_TRUE(reg.setString(Hive::kLocalMachine, kUninstallKey, "CnlDat", "q83v+/base64=="));
    ASSERT_TRUE(reg.setString(Hive::kLocalMachine, kUninstallKey, "DisplayName", "加速器 \"Veloxa\"\n"));
    ASSERT_TRUE(reg.setString(Hive::kLocalMachine, kUninstallKey, "Empty", ""));
    // 0xFFFFFFFF is the largest 32-bit unsigned value; it must come back without sign or width
    // loss.
    ASSERT_TRUE(reg.setDword(Hive::kLocalMachine, kUninstallKey, "EstimatedSize", 0xFFFFFFFFu));
    ASSERT_TRUE(reg.setDword(Hive::kLocalMachine, kUninstallKey, "Zero", 0));
    // The empty middle item and the list with no items must both come back unchanged, so item
    // boundaries have to survive storage.
    ASSERT_TRUE(reg.setMultiString(Hive::kLocalMachine, kUninstallKey, "List", {"a", "", "c d"}));
    ASSERT_TRUE(reg.setMultiString(Hive::kLocalMachine, kUninstallKey, "NoItems", {}));
  }
  Registry reg(root_.string());
  EXPECT_EQ(reg.getString(Hive::kLocalMachine, kUninstallKey, "CnlDat"), "q83v+/base64==");
  EXPECT_EQ(reg.getString(Hive::kLocalMachine, kUninstallKey, "DisplayName"), "加速器 \"Veloxa\"\n");
  EXPECT_EQ(reg.getString(Hive::kLocalMachine, kUninstallKey, "Empty"), "");
  EXPECT_EQ(reg.getDword(Hive::kLocalMachine, kUninstallKey, "EstimatedSize"), 0xFFFFFFFFu);
  EXPECT_EQ(reg.getDword(Hive::kLocalMachine, kUninstallKey, "Zero"), 0u);
  EXPECT_EQ(reg.getMultiString(Hive::kLocalMachine, kUninstallKey, "List"),
            (std::vector<std::string>{"a", "", "c d"}));
  EXPECT_EQ(reg.getMultiString(Hive::kLocalMachine, kUninstallKey, "NoItems"), std::vector<std::string>{});

  // A value read as another type is absent; an overwrite may change the type.
  EXPECT_FALSE(reg.getString(Hive::kLocalMachine, kUninstallKey, "EstimatedSize"));
  EXPECT_FALSE(reg.getDword(Hive::kLocalMachine, kUninstallKey, "CnlDat"));
  ASSERT_TRUE(reg.setDword(Hive::kLocalMachine, kUninstallKey, "CnlDat", 7));
  EXPECT_EQ(reg.getDword(Hive::kLocalMachine, kUninstallKey, "CnlDat"), 7u);
  EXPECT_FALSE(reg.getString(Hive::kLocalMachine, kUninstallKey, "CnlDat"));

  // Parents exist; the other hive and missing names stay empty.
  EXPECT_TRUE(reg.keyExists(Hive::kLocalMachine, "SOFTWARE\\Microsoft\\Windows"));
  // Writes went only to the local-machine hive, so the current-user hive holds no keys at all.
  EXPECT_FALSE(reg.keyExists(Hive::kCurrentUser, "SOFTWARE"));
  EXPECT_FALSE(reg.getString(Hive::kCurrentUser, kUninstallKey, "CnlDat"));
  EXPECT_FALSE(reg.getString(Hive::kLocalMachine, kUninstallKey, "Missing"));
  EXPECT_FALSE(reg.getString(Hive::kLocalMachine, "SOFTWARE\\Nope", "CnlDat"));
}

TEST_F(RegistryTest, KeyAndValueNamesIgnoreCaseAndKeepTheirFirstSpelling) {
  Registry reg(root_.string());
  ASSERT_TRUE(reg.setString(Hive::kLocalMachine, "SOFTWARE\\Veloxa\\Sub", "InstallLocation", "/opt/veloxa"));
  // Same key and value in other case: the data is replaced, but the listings below show the names
  // keep the spelling of the first write.
  ASSERT_TRUE(reg.setString(Hive::kLocalMachine, "software\\VELOXA\\sub", "INSTALLLOCATION", "/opt/other"));
  // Leading, doubled and trailing backslashes are ignored, so this path names the existing
  // second-level key and adds Count to it.
  ASSERT_TRUE(reg.setDword(Hive::kLocalMachine, "\\Software\\veloxa\\\\", "Count", 1));

  EXPECT_EQ(reg.getString(Hive::kLocalMachine, "Software\\Veloxa\\SUB", "installlocation"), "/opt/other");
  EXPECT_EQ(reg.getDword(Hive::kLocalMachine, "SOFTWARE\\VELOXA", "count"), 1u);
  // An empty path names the hive root.
  EXPECT_THAT(reg.subKeys(Hive::kLocalMachine, ""), ElementsAre("SOFTWARE"));
  EXPECT_THAT(reg.subKeys(Hive::kLocalMachine, "software"), ElementsAre("Veloxa"));
  EXPECT_THAT(reg.subKeys(Hive::kLocalMachine, "software\\veloxa"), ElementsAre("Sub"));
  EXPECT_THAT(reg.valueNames(Hive::kLocalMachine, "software\\veloxa\\sub"), ElementsAre("InstallLocation"));
}

TEST_F(RegistryTest, DeletesValuesAndWholeKeysAndListsSubKeysInWrittenOrder) {
  Registry reg(root_.string());
  // Keys are created in the order Zeta, alpha, Mid, so listings are shown to follow creation order
  // rather than sorting or case.
  for (const char* name : {"Zeta", "alpha", "Mid"})
    ASSERT_TRUE(reg.setString(Hive::kCurrentUser, std::string("Root\\") + name + "\\Leaf", "v", name));
  ASSERT_TRUE(reg.setString(Hive::kCurrentUser, "Root", "Keep", "1"));
  ASSERT_TRUE(reg.setString(Hive::kCurrentUser, "Root", "Drop", "2"));
  EXPECT_THAT(reg.subKeys(Hive::kCurrentUser, "root"), ElementsAre("Zeta", "alpha", "Mid"));
  EXPECT_THAT(reg.valueNames(Hive::kCurrentUser, "root"), ElementsAre("Keep", "Drop"));

  EXPECT_TRUE(reg.deleteValue(Hive::kCurrentUser, "ROOT", "drop"));
  // A second delete of the same value, or one under a missing key, reports false.
  EXPECT_FALSE(reg.deleteValue(Hive::kCurrentUser, "ROOT", "drop"));
  EXPECT_FALSE(reg.deleteValue(Hive::kCurrentUser, "NoSuchKey", "Keep"));
  EXPECT_THAT(reg.valueNames(Hive::kCurrentUser, "root"), ElementsAre("Keep"));

  // Deleting a key removes its whole subtree, here the Leaf key below it.
  EXPECT_TRUE(reg.deleteKey(Hive::kCurrentUser, "root\\ALPHA"));
  EXPECT_FALSE(reg.keyExists(Hive::kCurrentUser, "Root\\alpha\\Leaf"));
  EXPECT_FALSE(reg.deleteKey(Hive::kCurrentUser, "root\\alpha"));
  // The empty path names the hive root, which cannot be deleted.
  EXPECT_FALSE(reg.deleteKey(Hive::kCurrentUser, ""));
  EXPECT_THAT(reg.subKeys(Hive::kCurrentUser, "root"), ElementsAre("Zeta", "Mid"));
  EXPECT_EQ(reg.getString(Hive::kCurrentUser, "Root\\Mid\\Leaf", "v"), "Mid");
  EXPECT_EQ(reg.getString(Hive::kCurrentUser, "Root", "Keep"), "1");
}

TEST_F(RegistryTest, RootComesFromTheEnvironmentAndAnUnusableRootFailsWrites) {
  ::setenv("VELOXA_REGISTRY_ROOT", root_.c_str(), 1);
  // The variable is read at construction, so unsetting it right after still leaves fromEnv on the
  // temporary root.
  Registry fromEnv;
  ::unsetenv("VELOXA_REGISTRY_ROOT");
  EXPECT_EQ(fromEnv.root(), root_.string());
  // Without the variable the fixed system default is used.
  EXPECT_EQ(Registry().root(), "/etc/veloxa/registry");

  writeFile(dir_ / "plainfile", "x");
  // A path below a regular file can never become a directory, so the write fails and the read
  // finds nothing.
  Registry blocked((dir_ / "plainfile" / "registry").string());
  EXPECT_FALSE(blocked.setString(Hive::kLocalMachine, "K", "v", "x"));
  EXPECT_FALSE(blocked.getString(Hive::kLocalMachine, "K", "v"));
}

TEST_F(RegistryTest, DamagedStoreReadsEmptyAndIsKeptAsideByTheNextWrite) {
  const fs::path store = storeFile();
  ASSERT_FALSE(store.empty());
  // Every sample must be rejected as a whole: the last two are valid JSON and only their DWORD
  // data is wrong, one not a number and one negative.
  const std::vector<std::string> damaged = {
      "{\"name\": \"\", \"keys\": [",                                                    // cut short
      "",                                                                                // emptied
      "[1, 2, 3]",                                                                      // not a key
      R"({"name":"","values":[{"name":"Size","type":"REG_DWORD","data":"ten"}],"keys":[]})",  // bad data
      R"({"name":"","values":[{"name":"Size","type":"REG_DWORD","data":-1}],"keys":[]})",     // out of range
  };
  for (const std::string& text : damaged) {
    SCOPED_TRACE("store: " + text);
    // Copies left by the previous sample are removed so the count of one below belongs to this
    // sample.
    for (const fs::path& old : damagedCopies(root_)) fs::remove(old);
    writeFile(store, text);
    Registry reg(root_.string());

    // A damaged store reads as an empty hive rather than failing part-way.
    EXPECT_FALSE(reg.getDword(Hive::kLocalMachine, "", "Size"));
    EXPECT_FALSE(reg.keyExists(Hive::kLocalMachine, "SOFTWARE"));
    EXPECT_TRUE(reg.subKeys(Hive::kLocalMachine, "").empty());
    EXPECT_FALSE(reg.deleteValue(Hive::kLocalMachine, "", "Size"));
    EXPECT_FALSE(reg.deleteKey(Hive::kLocalMachine, "SOFTWARE"));
    // Reads and failed deletes must leave the damaged file untouched; only a successful write may
    // move it aside.
    EXPECT_EQ(readFile(store), text) << "a read or a failed delete changed the damaged store";
    EXPECT_TRUE(damagedCopies(root_).empty());

    ::testing::internal::CaptureStderr();
    // Stderr is captured around this first write only, because that is when the damaged file is
    // set aside and reported.
    const bool written = reg.setString(Hive::kLocalMachine, "SOFTWARE\\Veloxa", "Fresh", "yes");
    const std::string stderrText = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(written);
    EXPECT_EQ(reg.getString(Hive::kLocalMachine, "software\\veloxa", "Fresh"), "yes");
    const auto copies = damagedCopies(root_);
    // Exactly one copy, holding the damaged bytes, and its file name must appear in the stderr
    // message.
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(readFile(copies[0]), text);
    EXPECT_THAT(stderrText, ::testing::HasSubstr(copies[0].filename().string()));
  }
}

// Two processes each add their own values to one key at the same time; the
// lock makes every read-modify-write see the other's earlier writes.
TEST_F(RegistryTest, ConcurrentWritersInTwoProcessesLoseNothing) {
  constexpr int kPerProcess = 40;
  std::vector<pid_t> children;
  for (int p = 0; p < 2; ++p) {
    // Each forked child opens its own Registry, so only the on-disk lock orders the writes of the
    // two processes.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Registry reg(root_.string());
      bool ok = true;
      for (int i = 0; i < kPerProcess; ++i) {
        // ok comes last so every setDword still runs after an earlier failure.
        ok = reg.setDword(Hive::kLocalMachine, "Shared\\Key", "p" + std::to_string(p) + "-" + std::to_string(i),
                          static_cast<std::uint32_t>(p * 1000 + i)) &&
             ok;
      }
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  // One deadline covers both children; polling with WNOHANG lets a hung writer be killed instead
  // of blocking the test forever.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (pid_t pid : children) {
    int status = -1;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        // After the kill, status reports a signal, so the check below fails with the hung-writer
        // message.
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "writer " << pid << " failed or hung";
  }
  Registry reg(root_.string());
  // 80 names in all, 40 per process; a write based on a stale read of the key would drop some of
  // the other process's names.
  EXPECT_EQ(reg.valueNames(Hive::kLocalMachine, "shared\\key").size(), 2u * kPerProcess);
  for (int p = 0; p < 2; ++p)
    for (int i = 0; i < kPerProcess; ++i)
      EXPECT_EQ(reg.getDword(Hive::kLocalMachine, "Shared\\Key", "p" + std::to_string(p) + "-" + std::to_string(i)),
                static_cast<std::uint32_t>(p * 1000 + i));
  // Temporary files never outlive a write.
  for (const auto& entry : fs::directory_iterator(root_))
    EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

}  // namespace
