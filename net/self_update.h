// Self-update: the version inside an update package, unpacking a package
// over the program directory, the restart script, and the refresh of the
// product's uninstall entry.
//
// An update package is a ZIP archive signed as net/update_signature.h says.
// Unpacking runs as root over the program directory, so the whole package
// is checked before any file moves: the signature (by the trusted key,
// updateKeyPath()), every entry's name (relative, "/" separated, no "..",
// "." or empty part, no backslash; no two entries for one path, no file
// where another entry needs a directory), type (files and directories only)
// and method (stored or deflated, not encrypted). The package is read into
// memory once and checked and unpacked from that copy, so a file changed
// underneath cannot slip in unchecked bytes.
//
// Then, in two phases:
// 1. every file entry is written to a temporary file beside its target
//    (named ".vxup-<pid>-<n>.del", so that a crash leaves nothing the next
//    start keeps), its size and CRC checked, its mode set: a file that
//    replaces another keeps that file's permission bits, a new one takes the
//    entry's Unix mode limited to 0755 (never set-id), else 0644. Directory
//    entries and missing parents are created (0755). Nothing is written
//    through a symbolic link: every directory is opened relative to its
//    parent with O_NOFOLLOW, and files are created with O_EXCL.
// 2. for every file entry in archive order: an existing file of that name
//    moves aside to name + ".del" ("D" put before the file name while that
//    name is taken, so the copy stays in its directory) and the temporary
//    takes the name; when the existing file cannot be moved (a mount point,
//    for one), the temporary becomes name + ".new" (an existing ".new" moved
//    aside the same way). The next start deletes the ".del" files and puts
//    the ".new" files in place.
// Any failure in either phase removes the temporaries, moves back what this
// run moved, removes what it placed and the directories it created: the
// tree is as before.
//
// Threads: any thread; calls do not share state. Concurrent unpacks into
// one directory are not supported.
#pragma once

#include <cstdint>
#include <string>

namespace platform {
class Registry;
}

namespace net {

// Results of UnpackUpdate.
inline constexpr int kUpdateDone = 0;
inline constexpr int kUpdateCannotOpen = 1;      // the package cannot be opened or read whole
inline constexpr int kUpdateNotReadable = 2;     // no read access to the package
inline constexpr int kUpdateNotArchive = 3;      // no readable ZIP archive
inline constexpr int kUpdateBadEntry = 4;        // an entry's record cannot be read
inline constexpr int kUpdateBadName = 5;         // an entry's name cannot be read
inline constexpr int kUpdateBadSignature = 6;    // no valid signature by the trusted key (or no key)
inline constexpr int kUpdateUnsafeEntry = 7;     // a name leaving the directory, a duplicate, a link or device
inline constexpr int kUpdateDamagedEntry = 8;    // data, size or CRC other than declared; method unsupported
inline constexpr int kUpdateWriteFailed = 9;     // writing or moving failed (disk full, read-only, ...)

// The main executable's entry: the program's base name at the top level.
inline constexpr char kMainExecutableEntry[] = "veloxa";
// Scratch file of packageVersion() in the program directory.
inline constexpr char kScratchFileName[] = "_NewUpdate.del";
// The trusted public key installed beside the program.
inline constexpr char kUpdateKeyFileName[] = "update-key.pem";
// The uninstall entry (local machine hive) and its values.
inline constexpr char kUninstallKey[] =
    "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\{3DD97133-7CCB-4E4C-BA3B-3288AEA2D9D3}_is1";
// Above this "EstimatedSize" (kilobytes) the size is measured again.
inline constexpr std::uint32_t kEstimatedSizeLimit = 512000;

// The path of the trusted public key (PEM, Ed25519): the setting
// VELOXA_UPDATE_KEY when set, else kUpdateKeyFileName in the program
// directory.
[[nodiscard]] std::string updateKeyPath();

// Unpacks `package` over `program_dir` as described above, checking the
// signature with the key in `key_path`.
[[nodiscard]] int UnpackUpdate(const std::string& package, const std::string& program_dir,
                               const std::string& key_path);
// The same over the program directory with updateKeyPath().
[[nodiscard]] int UnpackUpdate(const std::string& package);

// The version text of the main executable inside a signed package: the
// entry is written to kScratchFileName in `program_dir`, its version note
// read and the file deleted again. "" on any failure (unreadable, unsigned,
// no or empty main executable entry, no version note).
[[nodiscard]] std::string packageVersion(const std::string& package, const std::string& program_dir,
                                         const std::string& key_path);

// Writes the restart script into $TMPDIR (default /tmp) and starts it in a
// session of its own: it waits, in one-second steps, until process `pid`
// has ended (at most ten minutes), then deletes itself and starts `program` (in its directory,
// with the environment of the caller, without arguments). The script is
// created new (O_EXCL, O_NOFOLLOW, mode 0700, a random name); paths inside
// are single-quoted. False when the script could not be written or
// started (nothing is left behind then).
[[nodiscard]] bool startRestartScript(const std::string& program, int pid);

// The sum of the sizes of the regular files below `path`, following no
// symbolic link and skipping what cannot be read.
[[nodiscard]] std::uint64_t directorySize(const std::string& path);

// Brings the uninstall entry up to date with `running_version`: nothing
// when the version is empty, the entry is missing or its "InstallLocation"
// is empty. When "DisplayVersion" differs from the running version or
// "EstimatedSize" is above kEstimatedSizeLimit, the files below the install
// location are summed; a non-zero sum writes "DisplayVersion" (the running
// version) and "EstimatedSize" (sum / 1024), each only when the entry
// already has that value.
void SyncUninstallEntry(platform::Registry& registry, const std::string& running_version);
// The same for the process's registry and the running program's version.
void SyncUninstallEntry();

}  // namespace net
