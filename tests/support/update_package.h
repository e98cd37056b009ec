// Update packages for tests and benchmarks: an Ed25519 key pair made with
// the openssl tool, ZIP archives with Unix modes written with libzip, the
// signature, a version-stamped copy of an executable (objcopy), and a
// snapshot of a directory tree to tell whether anything changed. Link
// libzip and veloxa_net.
#pragma once

#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "net/update_signature.h"
#include "platform/version_note.h"
#include "tests/support/netns.h"

namespace test_support {

struct PackageEntry {
  std::string name;
  std::string data;
  std::uint32_t unix_mode = 0;  // 0: made by DOS with no mode; else made by Unix with this st_mode
  bool directory = false;
  bool stored = false;
};

inline std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline bool writeBytes(const std::string& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
  return static_cast<bool>(out);
}

struct KeyPair {
  std::string private_key;  // paths of the PEM files
  std::string public_key;
};

// A fresh key pair in `dir`; empty paths when openssl failed.
inline KeyPair makeKeyPair(const std::string& dir, const std::string& name = "update") {
  KeyPair keys{dir + "/" + name + "-private.pem", dir + "/" + name + "-public.pem"};
  if (!runCommand({"openssl", "genpkey", "-algorithm", "ed25519", "-out", keys.private_key}).ok() ||
      !runCommand({"openssl", "pkey", "-in", keys.private_key, "-pubout", "-out", keys.public_key}).ok()) {
    return {};
  }
  return keys;
}

// Writes the entries in order, unsigned; false on failure.
inline bool writePackageZip(const std::string& path, const std::vector<PackageEntry>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) return false;
  for (const PackageEntry& entry : entries) {
    zip_int64_t index = -1;
    if (entry.directory) {
      index = zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
      index = source == nullptr ? -1 : zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW);
      if (index < 0 && source != nullptr) zip_source_free(source);
      if (index >= 0) {
        zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), entry.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE,
                                 entry.stored ? 0 : 1);
      }
    }
    if (index < 0) {
      zip_discard(archive);
      return false;
    }
    if (entry.unix_mode != 0) {
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       entry.unix_mode << 16);
    } else {
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_DOS,
                                       entry.directory ? 0x10 : 0);
    }
  }
  return zip_close(archive) == 0;
}

// Signs the archive at `path` in place with the private key file.
inline bool signFile(const std::string& path, const std::string& private_key) {
  const auto signed_bytes = net::signPackage(readBytes(path), readBytes(private_key));
  return signed_bytes && writeBytes(path, *signed_bytes);
}

inline bool writeSignedPackage(const std::string& path, const std::vector<PackageEntry>& entries,
                               const std::string& private_key) {
  return writePackageZip(path, entries) && signFile(path, private_key);
}

// Copies the executable `from` to `to` with its version note set to the
// four numbers (objcopy --update-section), debug sections left out.
inline bool stampVersion(const std::string& from, const std::string& to, std::uint32_t a, std::uint32_t b,
                         std::uint32_t c, std::uint32_t d) {
  platform::VersionNote note{sizeof(platform::kVersionNoteName), 16, platform::kVersionNoteType, "Veloxa", {a, b, c, d}};
  const std::string note_file = to + ".note";
  if (!writeBytes(note_file, std::string(reinterpret_cast<const char*>(&note), sizeof note))) return false;
  const bool ok = runCommand({"objcopy", "--strip-debug", "--update-section",
                              std::string(platform::kVersionNoteSection) + "=" + note_file, from, to})
                      .ok();
  std::filesystem::remove(note_file);
  return ok;
}

// Every entry below `dir` (links not followed): relative path -> type,
// permission bits and content (of files) or target (of links).
inline std::map<std::string, std::string> treeSnapshot(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    const std::string rel = fs::relative(it->path(), dir).string();
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) continue;
    std::string value = std::to_string(st.st_mode) + ":";
    if (S_ISREG(st.st_mode)) value += readBytes(it->path().string());
    if (S_ISLNK(st.st_mode)) value += fs::read_symlink(it->path(), ec).string();
    out[rel] = value;
  }
  return out;
}

}  // namespace test_support
