/*
 * Unpacks a signed ZIP update over a program directory, and also probes a package's version,
 * writes a restart script and refreshes the uninstall entry. UnpackUpdate runs four steps in
 * order. loadSignedPackage applies the size limits and then checks the signature over the bytes
 * held in memory. openArchive hands those same bytes to the reader. planEntries checks every entry
 * before the disk is touched, and only then does an Unpacker run. The Unpacker stages all files,
 * renames them into place and journals each change. An Unpacker destroyed before run commits
 * undoes its journal, so every early return leaves the tree as it found it. packageVersion reuses
 * the first two steps, and the remaining functions stand alone.
 */
#include "net/self_update.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/zip_reader.h"
#include "net/update_signature.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/spawn.h"
#include "platform/version.h"

namespace net {

namespace {

// Larger packages are refused before they are read into memory.
constexpr std::uint64_t kMaxPackageSize = std::uint64_t{1} << 31;
// Key files above 64 KiB are refused before they are read; readKey applies the same bound to the
// PEM text.
constexpr std::size_t kMaxKeyFileSize = 1 << 16;

// Owns one file descriptor and closes it on destruction or reset; it is move-only. release() hands
// the descriptor out unclosed, which lets stage check the result of close itself.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  // A moved-from Fd holds -1 and closes nothing.
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  [[nodiscard]] int get() const { return fd_; }
  [[nodiscard]] bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Reads the package whole and checks its signature: kUpdateDone with the
// bytes, or the result code.
int loadSignedPackage(const std::string& package, const std::string& key_path, std::string& bytes) {
  // access checks read permission for the real user ID, so a package the caller cannot read gives
  // kUpdateNotReadable rather than kUpdateCannotOpen.
  if (::access(package.c_str(), R_OK) != 0) return kUpdateNotReadable;
  struct stat st {};
  // Only a regular file no larger than kMaxPackageSize is read; a directory, device or FIFO is
  // refused here.
  if (::stat(package.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) > kMaxPackageSize) {
    return kUpdateCannotOpen;
  }
  auto data = base::readFile(package);
  // The size is checked again after reading because the file can grow between stat and read.
  if (!data || data->size() > kMaxPackageSize) return kUpdateCannotOpen;
  struct stat key_st {};
  // A missing, non-regular or oversized key file counts as a bad signature, so an absent key never
  // lets a package through.
  if (::stat(key_path.c_str(), &key_st) != 0 || !S_ISREG(key_st.st_mode) ||
      static_cast<std::uint64_t>(key_st.st_size) > kMaxKeyFileSize) {
    return kUpdateBadSignature;
  }
  const auto key = base::readFile(key_path);
  // The signature is checked on the very bytes that are later opened and unpacked; `bytes` is
  // filled only on success.
  if (!key || !verifyPackage(*data, *key)) return kUpdateBadSignature;
  bytes = std::move(*data);
  return kUpdateDone;
}

// Hands the verified bytes to the reader, which keeps them; kOk and kCannotOpen map directly, and
// any other reader code becomes kUpdateNotArchive.
int openArchive(base::ZipReader& reader, std::string&& bytes) {
  switch (reader.openOwned(std::move(bytes))) {
    case base::ZipReader::kOk: return kUpdateDone;
    case base::ZipReader::kCannotOpen: return kUpdateCannotOpen;
    default: return kUpdateNotArchive;
  }
}

// One checked entry of a package.
struct Entry {
  // Position in the archive, passed to extractTo.
  std::uint64_t index = 0;
  std::vector<std::string> parts;  // path parts below the program directory
  bool directory = false;
  mode_t mode = 0;                 // the entry's own permission bits; 0 when it has none
};

// Joins the first `count` parts with '/'. For {"a","b","c"} and 2 it gives "a/b"; a count of 0
// gives "", the root's key in Unpacker's directory map.
std::string joinParts(const std::vector<std::string>& parts, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out;
}

// Splits and checks a name: false when it is empty, absolute, has an
// empty, "." or ".." part, or holds a backslash or a NUL byte.
bool splitName(std::string_view name, bool directory, std::vector<std::string>& parts) {
  // Only a directory entry may end in one '/'. "lib/" becomes "lib", while "lib//" keeps a
  // trailing empty part and is refused below.
  if (directory && name.ends_with('/')) name.remove_suffix(1);
  if (name.empty() || name.front() == '/') return false;
  if (name.find('\\') != std::string_view::npos || name.find('\0') != std::string_view::npos) return false;
  parts.clear();
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = name.find('/', start);
    // For "a/b" the loop yields "a" (slash at 1), then "b" with no slash left, and returns true;
    // "a//b" stops at the empty part.
    const std::string_view part = name.substr(start, slash == std::string_view::npos ? name.npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    parts.emplace_back(part);
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Checks every entry of the open archive; kUpdateDone with the plan, or the
// result code of the first fault.
int planEntries(const base::ZipReader& reader, std::vector<Entry>& plan) {
  // Files and directories are gathered as joined paths, so clashes are found across the whole
  // archive whatever the entry order.
  const std::uint64_t count = reader.entryCount();
  std::set<std::string> files;
  std::set<std::string> directories;  // named by entries or needed as parents
  for (std::uint64_t i = 0; i < count; ++i) {
    // An entry whose name comes back empty ends the plan with kUpdateBadName.
    if (reader.entryName(i).empty()) return kUpdateBadName;
    base::ZipEntryInfo info;
    if (!reader.entryInfo(i, info)) return kUpdateBadEntry;
    Entry entry;
    entry.index = i;
    // A type of 0 means the entry carries no Unix file type. Any type other than regular file or
    // directory (a link, device, FIFO or socket) is refused.
    const mode_t type = info.unix_mode & S_IFMT;
    if (type != 0 && type != S_IFREG && type != S_IFDIR) return kUpdateUnsafeEntry;
    entry.directory = info.directory || type == S_IFDIR;
    if (!splitName(info.name, entry.directory, entry.parts)) return kUpdateUnsafeEntry;
    // readable() is the reader's verdict on whether the file's data can be extracted; directories
    // skip the check.
    if (!entry.directory && !info.readable()) return kUpdateDamagedEntry;
    // Only entries that declare a regular Unix type get a mode. Masking with 0755 drops the
    // set-id, sticky and group or other write bits, so 04777 becomes 0755. A mode of 0 leaves the
    // choice to stage.
    if (!entry.directory && type == S_IFREG) entry.mode = info.unix_mode & 0755;
    const std::string path = joinParts(entry.parts, entry.parts.size());
    // Every proper prefix is a needed parent: "a/b/c" adds "a" and "a/b".
    for (std::size_t n = 1; n < entry.parts.size(); ++n) directories.insert(joinParts(entry.parts, n));
    if (entry.directory) {
      directories.insert(path);
    } else if (!files.insert(path).second) {
      return kUpdateUnsafeEntry;
    }
    plan.push_back(std::move(entry));
  }
  // A path that is both a file and a directory, such as a file "a" beside "a/b", is refused
  // whichever entry comes first.
  for (const std::string& file : files) {
    if (directories.count(file) != 0) return kUpdateUnsafeEntry;
  }
  return kUpdateDone;
}

// Also true when fstatat fails for any reason other than ENOENT, so place treats a name it cannot
// inspect as taken. A symbolic link counts as an existing name because it is not followed.
bool exists(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

// The unpacking of one package: its directory handles, its journal of
// what it changed, and the undoing of all of it.
class Unpacker {
 public:
  // The root descriptor is stored under the empty path, where every walk in directory() starts.
  Unpacker(const base::ZipReader& reader, Fd root) : reader_(reader) { dirs_.emplace("", std::move(root)); }
  // Runs before the members are destroyed, so the descriptors in dirs_ that the journal refers to
  // are still open during rollBack.
  ~Unpacker() {
    if (!committed_) rollBack();
  }
  Unpacker(const Unpacker&) = delete;
  Unpacker& operator=(const Unpacker&) = delete;

  // Phase one creates every directory and stages every file before phase two renames any target,
  // so a staging failure never leaves a half-replaced tree. A failing step in either phase returns
  // early, and the destructor rolls back.
  int run(const std::vector<Entry>& plan) {
    std::vector<Staged> staged;
    for (const Entry& entry : plan) {
      // A file's directory is its parts minus the last; a top-level file asks for 0 parts and gets
      // the root.
      const int dir = directory(entry.parts, entry.directory ? entry.parts.size() : entry.parts.size() - 1);
      if (dir < 0) return kUpdateWriteFailed;
      if (entry.directory) continue;
      Staged file;
      const int result = stage(dir, entry, file);
      if (result != kUpdateDone) return result;
      staged.push_back(std::move(file));
    }
    for (const Staged& file : staged) {
      if (!place(file)) return kUpdateWriteFailed;
    }
    // From here on the journal is no longer undone, and the .del and .new files stay as they are.
    committed_ = true;
    return kUpdateDone;
  }

 private:
  // A file written under a temporary name in its target directory; dir is a descriptor borrowed
  // from dirs_ and is valid for the Unpacker's lifetime.
  struct Staged {
    int dir = -1;
    std::string name;  // the target's file name
    std::string temporary;
  };
  // Each journal step tells rollBack how to undo it: remove the directory, unlink the file, or
  // rename the aside name back.
  enum class Action { kCreatedDirectory, kCreatedTemporary, kMoved, kPlaced };
  struct Step {
    Action action;
    int dir;
    std::string name;
    std::string to;  // kMoved: the aside name
  };

  // The descriptor of the directory made of the first `count` parts,
  // created where missing; -1 when a part is no directory or a link.
  int directory(const std::vector<std::string>& parts, std::size_t count) {
    // Walks the prefixes from the top, reusing descriptors already opened. For "a/b" it opens or
    // creates "a", then "b" relative to "a".
    int parent = dirs_.at("").get();
    for (std::size_t n = 1; n <= count; ++n) {
      const std::string path = joinParts(parts, n);
      if (auto it = dirs_.find(path); it != dirs_.end()) {
        parent = it->second.get();
        continue;
      }
      const std::string& part = parts[n - 1];
      // Only a directory created here is journalled, so rollBack never removes one that existed
      // before.
      if (::mkdirat(parent, part.c_str(), 0755) == 0) {
        journal_.push_back({Action::kCreatedDirectory, parent, part, {}});
      } else if (errno != EEXIST) {
        return -1;
      }
      // O_NOFOLLOW with O_DIRECTORY makes the open fail when the name is a symbolic link or not a
      // directory, such as a file where the package expects a directory. Accepting EEXIST above
      // lets an existing directory be reused.
      Fd fd(::openat(parent, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd.valid()) return -1;
      parent = fd.get();
      dirs_.emplace(path, std::move(fd));
    }
    return parent;
  }

  int stage(int dir, const Entry& entry, Staged& file) {
    file.dir = dir;
    file.name = entry.parts.back();
    // Mode precedence: an existing regular target's bits masked with 0777 come first, then the
    // entry's mode, then 0644.
    mode_t mode = entry.mode != 0 ? entry.mode : 0644;
    struct stat st {};
    if (::fstatat(dir, file.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      // A directory standing where a file should go is a write failure, and nothing is moved out
      // of it.
      if (S_ISDIR(st.st_mode)) return kUpdateWriteFailed;
      if (S_ISREG(st.st_mode)) mode = st.st_mode & 0777;
    }
    Fd fd;
    // Up to 100 names are tried; only EEXIST moves on to the next sequence number, and any other
    // open error ends staging. Mode 0600 keeps the partial file private until fchmod.
    for (int attempt = 0; attempt < 100 && !fd.valid(); ++attempt) {
      file.temporary = ".vxup-" + std::to_string(::getpid()) + "-" + std::to_string(++sequence_) + ".del";
      fd = Fd(::openat(dir, file.temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!fd.valid() && errno != EEXIST) return kUpdateWriteFailed;
    }
    if (!fd.valid()) return kUpdateWriteFailed;
    // Journalled before writing, so a failed extraction or chmod still has the temporary removed
    // on rollback.
    journal_.push_back({Action::kCreatedTemporary, dir, file.temporary, {}});
    // kWriteFailed maps to kUpdateWriteFailed, and every other non-success maps to
    // kUpdateDamagedEntry.
    switch (reader_.extractTo(entry.index, fd.get())) {
      case base::ZipReader::kExtracted: break;
      case base::ZipReader::kWriteFailed: return kUpdateWriteFailed;
      default: return kUpdateDamagedEntry;
    }
    if (::fchmod(fd.get(), mode) != 0) return kUpdateWriteFailed;
    // A failed close can be the first report of a failed write.
    if (::close(fd.release()) != 0) return kUpdateWriteFailed;
    return kUpdateDone;
  }

  // Moves `name` aside to ["D"...]name.del; false when it cannot be moved.
  bool moveAside(int dir, const std::string& name) {
    // "prog" tries "prog.del", then "Dprog.del", then "DDprog.del", until a name is free or the
    // name would exceed NAME_MAX. RENAME_NOREPLACE makes a taken name fail with EEXIST instead of
    // being overwritten, and any other error gives up.
    std::string aside = name + ".del";
    while (aside.size() <= NAME_MAX) {
      if (::renameat2(dir, name.c_str(), dir, aside.c_str(), RENAME_NOREPLACE) == 0) {
        journal_.push_back({Action::kMoved, dir, name, aside});
        return true;
      }
      if (errno != EEXIST) return false;
      aside.insert(0, "D");
    }
    return false;
  }

  // The rename refuses to overwrite. On success the temporary's journal step becomes kPlaced under
  // the new name, so rollBack unlinks the placed file and not the vanished temporary.
  bool placeAs(int dir, const std::string& from, const std::string& to) {
    if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) != 0) return false;
    for (Step& step : journal_) {
      if (step.action == Action::kCreatedTemporary && step.dir == dir && step.name == from) {
        step.action = Action::kPlaced;
        step.name = to;
      }
    }
    return true;
  }

  // Three outcomes: the name is free and the temporary takes it; the old file moves aside and the
  // temporary takes its name; or the old file stays and the temporary becomes name + ".new".
  bool place(const Staged& file) {
    if (!exists(file.dir, file.name)) return placeAs(file.dir, file.temporary, file.name);
    if (moveAside(file.dir, file.name)) return placeAs(file.dir, file.temporary, file.name);
    // The file cannot move (a mount point, for one): the new copy goes
    // beside it.
    const std::string beside = file.name + ".new";
    // An earlier .new is moved aside first, because placeAs refuses to overwrite it.
    if (exists(file.dir, beside) && !moveAside(file.dir, beside)) return false;
    return placeAs(file.dir, file.temporary, beside);
  }

  void rollBack() {
    // Undoes in reverse order. For a replaced file, the placed copy is unlinked before the .del
    // copy is renamed back, and files go before the directories created to hold them. Errors are
    // ignored so that every step is attempted.
    for (auto it = journal_.rbegin(); it != journal_.rend(); ++it) {
      switch (it->action) {
        case Action::kCreatedDirectory: ::unlinkat(it->dir, it->name.c_str(), AT_REMOVEDIR); break;
        case Action::kCreatedTemporary:
        case Action::kPlaced: ::unlinkat(it->dir, it->name.c_str(), 0); break;
        // A plain renameat is enough here, because the original name was freed when the placed
        // file was unlinked earlier in this loop.
        case Action::kMoved: ::renameat(it->dir, it->to.c_str(), it->dir, it->name.c_str()); break;
      }
    }
    journal_.clear();
  }

  const base::ZipReader& reader_;
  // Descriptors of opened directories, keyed by joined path with "" as the root; all of them close
  // when the Unpacker is destroyed.
  std::map<std::string, Fd> dirs_;
  std::vector<Step> journal_;
  // Makes temporary names unique within one run, while the pid in the name separates processes.
  unsigned sequence_ = 0;
  bool committed_ = false;
};

// Single-quotes `text` for sh: every ' becomes '\''.
std::string shellQuote(const std::string& text) {
  // it's becomes 'it'\''s', which sh reads back as it's.
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace

// An empty setting counts as unset.
std::string updateKeyPath() {
  const char* setting = std::getenv("VELOXA_UPDATE_KEY");
  if (setting != nullptr && *setting != '\0') return setting;
  return platform::programDirectory() + "/" + kUpdateKeyFileName;
}

int UnpackUpdate(const std::string& package, const std::string& program_dir, const std::string& key_path) {
  std::string bytes;
  if (const int loaded = loadSignedPackage(package, key_path, bytes); loaded != kUpdateDone) return loaded;
  base::ZipReader reader;
  if (const int opened = openArchive(reader, std::move(bytes)); opened != kUpdateDone) return opened;
  std::vector<Entry> plan;
  if (const int planned = planEntries(reader, plan); planned != kUpdateDone) return planned;
  // The program directory is opened only after the whole package has passed its checks, so a
  // refused package writes nothing.
  Fd root(::open(program_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return kUpdateWriteFailed;
  // If run returns early, the Unpacker's destructor undoes everything it did.
  Unpacker unpacker(reader, std::move(root));
  return unpacker.run(plan);
}

int UnpackUpdate(const std::string& package) {
  return UnpackUpdate(package, platform::programDirectory(), updateKeyPath());
}

std::string packageVersion(const std::string& package, const std::string& program_dir, const std::string& key_path) {
  std::string bytes;
  if (loadSignedPackage(package, key_path, bytes) != kUpdateDone) return "";
  base::ZipReader reader;
  if (openArchive(reader, std::move(bytes)) != kUpdateDone) return "";
  const std::uint64_t count = reader.entryCount();
  std::optional<std::uint64_t> main;
  // The first non-directory entry named exactly kMainExecutableEntry is used, and later ones are
  // ignored.
  for (std::uint64_t i = 0; i < count && !main; ++i) {
    base::ZipEntryInfo info;
    if (reader.entryInfo(i, info) && !info.directory && info.name == kMainExecutableEntry) main = i;
  }
  base::ZipEntryInfo info;
  // An empty entry yields "" without anything being written.
  if (!main || !reader.entryInfo(*main, info) || info.size == 0) return "";

  Fd dir(::open(program_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return "";
  ::unlinkat(dir.get(), kScratchFileName, 0);
  Fd fd(::openat(dir.get(), kScratchFileName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return "";
  const bool written = reader.extractTo(*main, fd.get()) == base::ZipReader::kExtracted;
  // Closed before the version is read so that the file is complete on disk.
  fd.reset();
  // The scratch file is removed whether or not extraction or the version read succeeded.
  const std::string version = written ? platform::fileVersionText(program_dir + "/" + kScratchFileName) : "";
  ::unlinkat(dir.get(), kScratchFileName, 0);
  return version;
}

bool startRestartScript(const std::string& program, int pid) {
  // An empty TMPDIR falls back to /tmp, like an unset one.
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  std::string path;
  Fd fd;
  // Each attempt draws 8 random bytes for a 16-digit hex name. A name that already exists is
  // retried, up to 16 times, and any other failure stops.
  for (int attempt = 0; attempt < 16 && !fd.valid(); ++attempt) {
    unsigned char random[8];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random)) return false;
    char suffix[17];
    // Each snprintf writes two digits plus a NUL that the next call overwrites; the final NUL
    // lands in suffix[16].
    for (std::size_t i = 0; i < sizeof random; ++i) std::snprintf(suffix + 2 * i, 3, "%02x", random[i]);
    path = dir + "/veloxa-restart-" + suffix + ".sh";
    fd = Fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (!fd.valid() && errno != EEXIST) return false;
  }
  if (!fd.valid()) return false;

  // The script changes to the directory holding `program` before exec.
  const std::string program_dir = std::filesystem::path(program).parent_path().string();
  const std::string stat_file = shellQuote("/proc/" + std::to_string(pid) + "/stat");
  // The predecessor counts as ended once its /proc entry is gone or it is a
  // zombie (the state after the last ")" of its stat line).
  const std::string script =
      "#!/bin/sh\n"
      "n=0\n"
      "while [ -e " + stat_file + " ] && [ \"$(sed -n 's/.*) \\(.\\).*/\\1/p' " + stat_file +
      " 2>/dev/null)\" != Z ] && [ $n -lt 600 ]; do\n"
      "  sleep 1\n"
      "  n=$((n + 1))\n"
      "done\n"
      "rm -f -- " + shellQuote(path) + "\n"
      "cd -- " + shellQuote(program_dir) + " || exit 1\n"
      "exec " + shellQuote(program) + "\n";
  // The mode is set again with fchmod because the mode given to open is reduced by the umask.
  const bool written = base::writeAll(fd.get(), script) && ::fchmod(fd.get(), 0700) == 0;
  fd.reset();
  // A startDetached result of zero or less counts as failure, and the script file is then removed.
  if (!written || platform::startDetached({"/bin/sh", path}) <= 0) {
    ::unlink(path.c_str());
    return false;
  }
  return true;
}

std::uint64_t directorySize(const std::string& path) {
  namespace fs = std::filesystem;
  std::uint64_t total = 0;
  std::error_code ec;
  // skip_permission_denied passes over directories that cannot be opened. Linked directories are
  // not descended because follow_directory_symlink is not set.
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec);
  // An iteration error ends the walk and returns the sum so far; a missing path gives 0.
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code entry_ec;
    const fs::file_status status = it->symlink_status(entry_ec);
    // symlink_status describes a link itself, so links to files are not counted.
    if (entry_ec || !fs::is_regular_file(status)) continue;
    const std::uintmax_t size = it->file_size(entry_ec);
    if (!entry_ec) total += size;
  }
  return total;
}

void SyncUninstallEntry(platform::Registry& registry, const std::string& running_version) {
  using platform::Hive;
  if (running_version.empty()) return;
  if (!registry.keyExists(Hive::kLocalMachine, kUninstallKey)) return;
  const auto version = registry.getString(Hive::kLocalMachine, kUninstallKey, "DisplayVersion");
  const auto size = registry.getDword(Hive::kLocalMachine, kUninstallKey, "EstimatedSize");
  const std::string location = registry.getString(Hive::kLocalMachine, kUninstallKey, "InstallLocation").value_or("");
  if (location.empty()) return;
  // Nothing is measured when the version already matches and the stored size is within the limit.
  // A missing size counts as 0, and a missing version as "", which differs from any non-empty
  // running version.
  if (version.value_or("") == running_version && size.value_or(0) <= kEstimatedSizeLimit) return;
  const std::uint64_t sum = directorySize(location);
  // A zero sum, from an empty, missing or unreadable location, writes nothing.
  if (sum == 0) return;
  if (version) registry.setString(Hive::kLocalMachine, kUninstallKey, "DisplayVersion", running_version);
  if (size) {
    // 300 MiB is 314572800 bytes and is written as 307200 kilobytes; sums beyond UINT32_MAX
    // kilobytes are clamped to it.
    const std::uint64_t kilobytes = std::min<std::uint64_t>(sum / 1024, UINT32_MAX);
    registry.setDword(Hive::kLocalMachine, kUninstallKey, "EstimatedSize", static_cast<std::uint32_t>(kilobytes));
  }
}

void SyncUninstallEntry() {
  platform::Registry registry;
  SyncUninstallEntry(registry, platform::programVersionText());
}

}  // namespace net
