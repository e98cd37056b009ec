/*
 * Maps Windows-style file operations and known-folder lookups onto Linux. Reads, writes, deletes
 * and directory helpers report failures as Windows error codes derived from errno, and file
 * attributes come from lstat and access checks. Folders are resolved for a desktop user: the
 * invoking account when running as root under sudo or pkexec, otherwise the current one. That
 * user's home, the XDG variables and the user-dirs.dirs file pick the documents, downloads,
 * desktop and data folders. Tree deletion works through directory descriptors and does not follow
 * symbolic links inside the tree.
 */
#include "platform/shell_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <vector>

#include "base/files.h"

namespace platform {
namespace {

// Trailing "/" removed, except from "/" itself.
std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

std::string joinPath(const std::string& directory, const std::string& name) {
  // An empty directory yields the bare, relative name. "a/" joined with "b" gives "a/b" without a
  // doubled slash.
  if (directory.empty() || directory.back() == '/') return directory + name;
  return directory + "/" + name;
}

bool isDirectory(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

FileResult failure(int err, const std::string& path) { return {false, windowsFileError(err, path)}; }

FileResult writeOpened(const std::string& path, int flags, std::string_view bytes) {
  // Non-blocking open so that a pipe without a reader fails instead of
  // hanging; the writes themselves block as usual.
  const int fd = ::open(path.c_str(), flags | O_WRONLY | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return failure(errno, path);
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  bool ok = base::writeAll(fd, bytes);
  // errno is captured before close can overwrite it. A close failure is reported only when the
  // writes themselves succeeded.
  int err = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    err = errno;
  }
  return ok ? FileResult{true, 0} : failure(err, path);
}

// Empties the directory open at `fd` (taken over and closed). Every entry is
// first unlinked as a non-directory: a symbolic link goes away as a link
// whatever it points to. Only what unlinkat reports as a directory is opened,
// with O_NOFOLLOW, so a link swapped in meanwhile is never entered.
void clearDirectory(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  const int at = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    // Removal as a file succeeds for files, links and special nodes. Only EISDIR leads on to
    // recursion; any other error leaves the entry in place.
    if (::unlinkat(at, name.c_str(), 0) == 0 || errno != EISDIR) continue;
    const int child = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (child >= 0) {
      // The recursive call owns and closes `child`. The now-empty directory is then removed with
      // AT_REMOVEDIR.
      clearDirectory(child);
    } else if (errno == ELOOP || errno == ENOTDIR) {
      // No longer a directory: remove whatever took its place as a file.
      ::unlinkat(at, name.c_str(), 0);
      continue;
    }
    ::unlinkat(at, name.c_str(), AT_REMOVEDIR);
  }
  ::closedir(dir);
}

std::optional<unsigned long> parseId(const char* text) {
  // Only plain decimal digits are accepted. An unset or empty variable, a sign, blanks or trailing
  // text give nullopt.
  if (text == nullptr || *text == '\0') return std::nullopt;
  const char* end = text;
  while (*end != '\0') ++end;
  unsigned long value = 0;
  const auto [rest, ec] = std::from_chars(text, end, value);
  if (ec != std::errc() || rest != end) return std::nullopt;
  // The all-ones uid, which means "no user", is refused, as is any value that does not fit uid_t.
  if (value >= static_cast<uid_t>(-1) || static_cast<uid_t>(value) != value) return std::nullopt;
  return value;
}

std::optional<passwd> lookUser(uid_t uid, std::vector<char>* buffer) {
  // The buffer starts at 16 KiB and doubles on ERANGE up to 1 MiB. The returned passwd points into
  // `buffer`, so its strings are valid only while the caller keeps that buffer.
  buffer->resize(16384);
  for (;;) {
    passwd entry {};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(uid, &entry, buffer->data(), buffer->size(), &found);
    if (rc == ERANGE && buffer->size() < (1U << 20)) {
      buffer->resize(buffer->size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr) return std::nullopt;
    return entry;
  }
}

// An absolute directory from the environment, as the XDG base directory
// rules accept it; nullopt for unset, empty or relative values.
std::optional<std::string> absoluteFromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  // "/home/u/" becomes "/home/u", and "/" stays "/".
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return withoutTrailingSlashes(value);
}

std::string baseDirectory(const DesktopUser& user, const char* variable, const char* fallback) {
  // These variables describe this process's own user. For a user found through sudo or pkexec, the
  // fallback under that user's home is used instead.
  if (user.self) {
    if (auto fromEnvironment = absoluteFromEnvironment(variable)) return *fromEnvironment;
  }
  return joinPath(user.home, fallback);
}

// One value of a user-dirs.dirs line, as the shell would read it: inside
// double quotes a backslash escapes only $ ` " and \; outside quotes it
// escapes any character and the value ends at a blank. nullopt for an
// unterminated quote.
std::optional<std::string> shellWord(std::string_view text) {
  std::string out;
  std::size_t i = 0;
  if (!text.empty() && text[0] == '"') {
    for (i = 1; i < text.size(); ++i) {
      const char c = text[i];
      if (c == '"') return out;
      // Example: the quoted text "a\$b\c" gives a$b\c. The escaped $ loses its backslash, while \c
      // keeps it.
      if (c == '\\' && i + 1 < text.size() && std::string_view("$`\"\\").find(text[i + 1]) != std::string_view::npos) {
        out += text[++i];
      } else {
        out += c;
      }
    }
    return std::nullopt;
  }
  for (; i < text.size() && text[i] != ' ' && text[i] != '\t'; ++i) {
    // Outside quotes, a backslash makes the next character literal, even a blank; a lone trailing
    // backslash stays as written.
    if (text[i] == '\\' && i + 1 < text.size()) ++i;
    out += text[i];
  }
  return out;
}

// The directory that user-dirs.dirs assigns last to `key` ("XDG_DESKTOP_DIR"),
// resolved against `home`; nullopt when no line gives a usable one. Only
// "$HOME"-relative and absolute values count, as xdg-user-dirs writes them.
std::optional<std::string> userDirectoryEntry(const std::string& content, const std::string& key,
                                              const std::string& home) {
  std::optional<std::string> result;
  std::size_t start = 0;
  while (start < content.size()) {
    std::size_t end = content.find('\n', start);
    if (end == std::string::npos) end = content.size();
    std::string_view line(content.data() + start, end - start);
    start = end + 1;
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    // The key must open the line with exact case. A longer name such as XDG_DESKTOP_DIR2 then
    // fails the "=" check below.
    if (line.substr(0, key.size()) != key) continue;
    line.remove_prefix(key.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (line.empty() || line.front() != '=') continue;
    line.remove_prefix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    const std::optional<std::string> word = shellWord(line);
    if (!word) continue;
    std::string_view value = *word;
    std::string path;
    // With home "/home/u": "$HOME/Desktop" gives "/home/u/Desktop" and "$HOME" alone gives
    // "/home/u". "$HOMEX" is skipped because its rest does not start with "/".
    if (value.substr(0, 5) == "$HOME" || value.substr(0, 7) == "${HOME}") {
      value.remove_prefix(value[1] == '{' ? 7 : 5);
      if (!value.empty() && value.front() != '/') continue;
      while (!value.empty() && value.front() == '/') value.remove_prefix(1);
      path = value.empty() ? home : withoutTrailingSlashes(joinPath(home, std::string(value)));
    } else if (!value.empty() && value.front() == '/') {
      path = withoutTrailingSlashes(std::string(value));
    } else {
      continue;
    }
    // A later usable line overrides an earlier one, as when the shell sources the file.
    result = path;
  }
  return result;
}

std::string userDirectory(const DesktopUser& user, const std::string& key, const std::string& fallback) {
  const std::string file = joinPath(baseDirectory(user, "XDG_CONFIG_HOME", ".config"), "user-dirs.dirs");
  // An unreadable file, or one with no usable line, yields `fallback`.
  if (const std::optional<std::string> content = base::readFile(file)) {
    if (auto entry = userDirectoryEntry(*content, key, user.home)) return *entry;
  }
  return fallback;
}

}  // namespace

int windowsFileError(int err, const std::string& path) {
  switch (err) {
    case ENOENT: {
      // File-not-found and path-not-found are told apart by whether the parent exists. For
      // "/a/b/c", an existing "/a/b" means the file is missing; otherwise part of the path is. A
      // name with no slash, or one directly under "/", counts as file not found.
      const std::string trimmed = withoutTrailingSlashes(path);
      const std::size_t slash = trimmed.rfind('/');
      if (trimmed.empty()) return kErrorPathNotFound;
      if (slash == std::string::npos || slash == 0) return kErrorFileNotFound;
      return isDirectory(trimmed.substr(0, slash)) ? kErrorFileNotFound : kErrorPathNotFound;
    }
    case ENOTDIR: return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    // Opening a directory for writing fails with EISDIR, which is reported as access denied.
    case EISDIR: return kErrorAccessDenied;
    case EROFS: return kErrorWriteProtect;
    case ENOSPC:
    case EDQUOT: return kErrorDiskFull;
    case EMFILE:
    case ENFILE: return kErrorTooManyOpenFiles;
    case ENAMETOOLONG: return kErrorFilenameTooLong;
    default: return kErrorGenFailure;
  }
}

FileResult readWholeFile(const std::string& path, std::string* bytes) {
  bytes->clear();
  std::optional<std::string> content = base::readFile(path);
  if (!content) return failure(errno, path);
  *bytes = std::move(*content);
  return {true, 0};
}

FileResult writeWholeFile(const std::string& path, std::string_view bytes) {
  return writeOpened(path, O_TRUNC, bytes);
}

FileResult appendToFile(const std::string& path, std::string_view bytes) {
  return writeOpened(path, O_APPEND, bytes);
}

FileResult deleteFile(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return failure(errno, path);
  return {true, 0};
}

bool createDirectories(const std::string& path) {
  std::string whole = path;
  if (!whole.empty() && whole.back() == '/') whole.pop_back();
  // A path of "/" succeeds at once, and an empty path fails.
  if (whole.empty()) return path == "/";
  std::size_t slash = 0;
  for (;;) {
    // Each prefix up to a slash is made in turn: "a/b/c" tries "a", then "a/b", then "a/b/c". For
    // an absolute path the search starts past the leading slash, so "/" is never created.
    slash = whole.find('/', slash + 1);
    const std::string prefix = whole.substr(0, slash);
    // EEXIST is accepted only when a directory now stands there, as after a race with another
    // creator; a file in the way still fails.
    if (!isDirectory(prefix) && ::mkdir(prefix.c_str(), 0777) != 0 && !(errno == EEXIST && isDirectory(prefix))) {
      return false;
    }
    if (slash == std::string::npos) return true;
  }
}

bool deleteDirectoryTree(const std::string& path) {
  // Without trailing slashes, so that lstat sees a link named by the path
  // rather than what it points to.
  const std::string target = withoutTrailingSlashes(path);
  struct stat st {};
  if (target.empty() || ::lstat(target.c_str(), &st) != 0) return false;
  // A link to a directory is removed as a link and its target is left alone. A link to anything
  // else is refused.
  if (S_ISLNK(st.st_mode)) return isDirectory(target) && ::unlink(target.c_str()) == 0;
  if (!S_ISDIR(st.st_mode)) return false;
  const int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  // If the directory cannot be opened, its contents stay, and rmdir below fails unless the
  // directory is already empty.
  if (fd >= 0) clearDirectory(fd);
  return ::rmdir(target.c_str()) == 0;
}

bool pathExists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

bool directoryExists(const std::string& path) { return isDirectory(path); }

std::int32_t fileAttributes(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return -1;
  std::int32_t attributes = 0;
  if (S_ISLNK(st.st_mode)) {
    attributes |= kAttributeReparsePoint;
    if (isDirectory(path)) attributes |= kAttributeDirectory;
  } else if (S_ISDIR(st.st_mode)) {
    attributes |= kAttributeDirectory;
  }
  // AT_EACCESS checks with the effective ids. Only permission-type failures mark the file
  // read-only, so a missing path does not.
  if (::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 &&
      (errno == EACCES || errno == EROFS || errno == EPERM)) {
    attributes |= kAttributeReadOnly;
  }
  const std::string trimmed = withoutTrailingSlashes(path);
  const std::string name = trimmed.substr(trimmed.rfind('/') + 1);
  // Dot-files count as hidden. "." fails the length test and ".." is excluded by name.
  if (name.size() > 1 && name[0] == '.' && name != "..") attributes |= kAttributeHidden;
  // kAttributeNormal is returned only when no other attribute applies.
  return attributes == 0 ? kAttributeNormal : attributes;
}

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

FileSize fileSizeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {false, windowsFileError(errno, path), 0};
  // Directories and special files have no size to report, so they fail with access denied.
  if (!S_ISREG(st.st_mode)) return {false, kErrorAccessDenied, 0};
  return {true, 0, static_cast<std::uint64_t>(st.st_size)};
}

DesktopUser desktopUser() {
  std::vector<char> buffer;
  if (::geteuid() == 0) {
    // As root under sudo or pkexec, the desktop belongs to the invoking user. SUDO_UID takes
    // precedence over PKEXEC_UID.
    std::optional<unsigned long> uid = parseId(std::getenv("SUDO_UID"));
    if (!uid) uid = parseId(std::getenv("PKEXEC_UID"));
    if (uid) {
      DesktopUser user;
      user.uid = static_cast<uid_t>(*uid);
      user.self = false;
      if (const std::optional<passwd> entry = lookUser(user.uid, &buffer)) {
        user.gid = entry->pw_gid;
        user.name = entry->pw_name != nullptr ? entry->pw_name : "";
        user.home = entry->pw_dir != nullptr ? withoutTrailingSlashes(entry->pw_dir) : "";
      } else {
        // With no passwd entry, the group is -1 and name and home stay empty. knownFolder then
        // returns only the fixed system folders.
        user.gid = static_cast<gid_t>(-1);
      }
      return user;
    }
  }
  DesktopUser user;
  user.uid = ::getuid();
  user.gid = ::getgid();
  const std::optional<passwd> entry = lookUser(user.uid, &buffer);
  if (entry && entry->pw_name != nullptr) user.name = entry->pw_name;
  // For the process's own user, an absolute HOME overrides the passwd directory.
  if (auto home = absoluteFromEnvironment("HOME")) {
    user.home = *home;
  } else if (entry && entry->pw_dir != nullptr) {
    user.home = withoutTrailingSlashes(entry->pw_dir);
  }
  return user;
}

std::string knownFolder(int kind) { return knownFolder(kind, desktopUser()); }

std::string knownFolder(int kind, const DesktopUser& user) {
  // System folders are fixed Linux locations and do not depend on the user.
  switch (kind) {
    case kFolderProgramData: return "/var/lib";
    case kFolderProgramFiles: return "/opt";
    case kFolderSystem: return "/usr/lib";
    case kFolderWindows: return "/";
    default: break;
  }
  if (user.home.empty()) return "";
  switch (kind) {
    case kFolderDocuments: return userDirectory(user, "XDG_DOCUMENTS_DIR", user.home);
    case kFolderDownloads: return userDirectory(user, "XDG_DOWNLOAD_DIR", user.home);
    // Favorites are kept in a fixed subdirectory of the user's data directory.
    case kFolderFavorites: return joinPath(baseDirectory(user, "XDG_DATA_HOME", ".local/share"), "veloxa/favorites");
    case kFolderLocalAppData: return baseDirectory(user, "XDG_DATA_HOME", ".local/share");
    // Any kind not handled above resolves to the desktop folder, falling back to Desktop under the
    // home directory.
    default: return userDirectory(user, "XDG_DESKTOP_DIR", joinPath(user.home, "Desktop"));
  }
}

}  // namespace platform
