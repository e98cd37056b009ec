// Writes ZIP archives for tests with libzip, and patches header fields of
// the bytes to make damaged ones. Link the test with libzip.
#pragma once

#include <zip.h>

#include <cstdint>
#include <string>
#include <vector>

namespace test_support {

struct ZipEntry {
  enum class Kind { kStored, kDeflated, kDirectory };
  std::string name;
  std::string data;
  Kind kind = Kind::kDeflated;
};

// Writes `entries` in order to a new archive at `path`; false on failure.
// Directory entries are added as libzip does (name ending in "/").
inline bool writeZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  if (archive == nullptr) return false;
  for (const ZipEntry& entry : entries) {
    if (entry.kind == ZipEntry::Kind::kDirectory) {
      if (zip_dir_add(archive, entry.name.c_str(), ZIP_FL_ENC_RAW) < 0) {
        zip_discard(archive);
        return false;
      }
      continue;
    }
    // libzip copies nothing until zip_close, and `entries` outlives it.
    zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
    const zip_int64_t index =
        source == nullptr ? -1 : zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW);
    if (index < 0) {
      if (source != nullptr) zip_source_free(source);
      zip_discard(archive);
      return false;
    }
    const zip_int32_t method = entry.kind == ZipEntry::Kind::kStored ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
    zip_set_file_compression(archive, static_cast<zip_uint64_t>(index), method, 0);
  }
  return zip_close(archive) == 0;
}

// Little-endian field writes into archive bytes.
inline void put16(std::string& bytes, std::size_t at, std::uint16_t value) {
  bytes.at(at) = static_cast<char>(value & 0xFF);
  bytes.at(at + 1) = static_cast<char>(value >> 8);
}
inline void put32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes.at(at + i) = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Offsets of every record with a four-byte signature ("PK\1\2" central
// headers, "PK\3\4" local headers, "PK\5\6" end record).
inline std::vector<std::size_t> findRecords(const std::string& bytes, std::uint32_t signature) {
  const std::string sig = {static_cast<char>(signature & 0xFF), static_cast<char>((signature >> 8) & 0xFF),
                           static_cast<char>((signature >> 16) & 0xFF), static_cast<char>(signature >> 24)};
  std::vector<std::size_t> found;
  for (std::size_t at = bytes.find(sig); at != std::string::npos; at = bytes.find(sig, at + 1)) found.push_back(at);
  return found;
}

inline constexpr std::uint32_t kLocalHeader = 0x04034b50;
inline constexpr std::uint32_t kCentralHeader = 0x02014b50;
inline constexpr std::uint32_t kEndRecord = 0x06054b50;

// Field offsets inside the local header and the central directory header.
struct ZipField {
  std::size_t local;
  std::size_t central;
};
inline constexpr ZipField kFlagsField{6, 8};
inline constexpr ZipField kMethodField{8, 10};
inline constexpr ZipField kCompressedSizeField{18, 20};
inline constexpr ZipField kSizeField{22, 24};

}  // namespace test_support
