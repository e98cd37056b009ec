// Files, directories, known folders and the desktop user, in the terms the
// page's file functions use: Windows last-error numbers for failures and
// Windows file attribute bits.
//
// Paths are UTF-8 and "/" is the only separator: a backslash is an ordinary
// character of a name, and no wildcard is expanded. Relative paths resolve
// against the current directory. Every function may be called from any
// thread; none keeps state between calls.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace platform {

// Windows last-error numbers used below.
inline constexpr int kErrorFileNotFound = 2;
inline constexpr int kErrorPathNotFound = 3;
inline constexpr int kErrorTooManyOpenFiles = 4;
inline constexpr int kErrorAccessDenied = 5;
inline constexpr int kErrorWriteProtect = 19;
inline constexpr int kErrorGenFailure = 31;
inline constexpr int kErrorDiskFull = 112;
inline constexpr int kErrorFilenameTooLong = 206;

// The Windows last-error number for a file operation on `path` that failed
// with errno `err`: ENOENT -> 2, or 3 when a directory of the path is
// missing (or is not a directory); ENOTDIR -> 3; EACCES, EPERM, EISDIR -> 5;
// EROFS -> 19; ENOSPC, EDQUOT -> 112; EMFILE, ENFILE -> 4; ENAMETOOLONG ->
// 206; anything else -> 31. Looks at the file system only for ENOENT.
[[nodiscard]] int windowsFileError(int err, const std::string& path);

struct FileResult {
  bool success = false;
  int error = 0;  // Windows last-error number when !success, else 0
};

// The whole content of a regular file (links followed) into *bytes
// (cleared first). A directory fails with 5; any other kind of file (pipe,
// device, socket) fails with 5 too, without blocking.
[[nodiscard]] FileResult readWholeFile(const std::string& path, std::string* bytes);
// Creates the file (mode 0666 before the umask) or truncates it, then writes
// the bytes. A failure part-way leaves what was written.
[[nodiscard]] FileResult writeWholeFile(const std::string& path, std::string_view bytes);
// Opens or creates the file and appends the bytes at its end.
[[nodiscard]] FileResult appendToFile(const std::string& path, std::string_view bytes);
// Removes a file or a symbolic link (never the link's target). A directory
// fails with 5.
[[nodiscard]] FileResult deleteFile(const std::string& path);

// Creates the directory and every missing parent (mode 0777 before the
// umask). One trailing "/" is dropped; each prefix ending before a "/" that
// already is a directory (also through a link) is skipped. False at the
// first prefix that cannot be made, e.g. because a file holds its name.
// True when the whole path exists as a directory afterwards.
[[nodiscard]] bool createDirectories(const std::string& path);

// Removes the directory with everything in it. Symbolic links inside are
// removed as links, never followed, also when one is swapped in for a
// directory during the walk. When `path` itself is a symbolic link to a
// directory, only the link is removed (the target is left untouched); a
// link to anything else, or a path that is not a directory, fails and is
// left as it is. Entries that cannot be removed are skipped; the result is
// whether the directory itself is gone.
[[nodiscard]] bool deleteDirectoryTree(const std::string& path);

// True when a directory entry has that name: a file, a directory, or any
// symbolic link, also a dangling one.
[[nodiscard]] bool pathExists(const std::string& path);
// True when the path is a directory, or a symbolic link to one.
[[nodiscard]] bool directoryExists(const std::string& path);
// True when the path is a regular file (links followed) we may execute.
[[nodiscard]] bool isExecutableFile(const std::string& path);

// Windows file attribute bits.
inline constexpr std::int32_t kAttributeReadOnly = 0x01;
inline constexpr std::int32_t kAttributeHidden = 0x02;
inline constexpr std::int32_t kAttributeDirectory = 0x10;
inline constexpr std::int32_t kAttributeNormal = 0x80;
inline constexpr std::int32_t kAttributeReparsePoint = 0x400;

// Attribute bits of the entry named by path: 0x10 a directory (also a link
// to one), 0x01 read-only (we may not write to it), 0x02 its name starts
// with ".", 0x400 a symbolic link, 0x80 when no other bit is set. -1 when
// no entry has that name.
[[nodiscard]] std::int32_t fileAttributes(const std::string& path);

struct FileSize {
  bool success = false;
  int error = 0;  // Windows last-error number when !success
  std::uint64_t size = 0;
};
// Size in bytes of a regular file (links followed). A directory or any
// other kind of file fails with 5.
[[nodiscard]] FileSize fileSizeOf(const std::string& path);

// The person at the desktop. When we run as root (effective uid 0) and
// SUDO_UID, else PKEXEC_UID, holds a decimal uid, that user, with gid, name
// and home from the password database; home and name are empty and gid is
// (gid_t)-1 when the database has no such user. Otherwise ourselves (the
// real uid), with home from $HOME when it is an absolute path, else from the
// password database.
struct DesktopUser {
  uid_t uid = 0;
  gid_t gid = 0;
  std::string name;
  std::string home;
  bool self = true;  // ourselves: our environment (XDG_*) describes this user
};
[[nodiscard]] DesktopUser desktopUser();

// Known folder kinds.
inline constexpr int kFolderDocuments = 1;
inline constexpr int kFolderDownloads = 2;
inline constexpr int kFolderFavorites = 3;
inline constexpr int kFolderLocalAppData = 4;
inline constexpr int kFolderProgramData = 5;
inline constexpr int kFolderProgramFiles = 6;
inline constexpr int kFolderSystem = 7;
inline constexpr int kFolderWindows = 8;

// The known folder of that kind for desktopUser() (any unlisted kind reads
// as Desktop), without a trailing "/"; "" when the user has no home.
// Documents, Downloads and Desktop come from the user's
// $XDG_CONFIG_HOME/user-dirs.dirs (an absolute path, or one relative to the
// home as "$HOME/..."), read as text and never executed; when the file or
// the entry is missing, Desktop is home + "/Desktop" and the others are the
// home itself. Favorites is $XDG_DATA_HOME/veloxa/favorites and
// LocalAppData is $XDG_DATA_HOME; then /var/lib, /opt, /usr/lib and "/".
// XDG_CONFIG_HOME and XDG_DATA_HOME are taken from our environment only
// when the desktop user is ourselves (and only when absolute); otherwise
// they are home + "/.config" and home + "/.local/share". Nothing is created.
[[nodiscard]] std::string knownFolder(int kind);

// The same for a given user, for tests and callers that already know it.
[[nodiscard]] std::string knownFolder(int kind, const DesktopUser& user);

}  // namespace platform
