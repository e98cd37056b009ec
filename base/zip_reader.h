// Read-only access to the entries of a ZIP archive (PKWARE format with the
// ZIP64 extensions), built on libzip.
//
// Entries are looked up by walking the central directory in order; the first
// entry whose raw name equals the requested name once ASCII letters are
// folded wins (other bytes, including every byte of a multi-byte UTF-8
// sequence, must match exactly, so the result never depends on a locale).
// Only stored and deflated entries are read; directories, encrypted entries
// and other methods read as empty.
//
// Damaged archives never crash the reader: an archive whose end record or
// central directory cannot be parsed fails to open, and an entry whose data
// is damaged ends its read early with the bytes read so far. An entry never
// yields more than its declared size nor more than the reader's cap, so an
// entry whose data inflates beyond what it declares (a "zip bomb") reads as
// damaged.
//
// Besides lookups by name, the reader walks entries in order with their
// attributes (entryInfo) and streams one entry into a file descriptor
// (extractTo) in bounded pieces, checking the declared size and CRC.
//
// Threads: one reader has one cursor; use it from one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

struct zip;

namespace base {

// What the central directory says about one entry.
struct ZipEntryInfo {
  std::string name;              // raw bytes as stored
  bool directory = false;        // name ends in "/", or DOS directory attribute 0x10
  std::uint8_t made_by = 0;      // system that made the entry (0 DOS, 3 Unix, ...)
  std::uint32_t external_attributes = 0;
  std::uint32_t unix_mode = 0;   // high 16 bits of the external attributes when made by Unix, else 0
  std::uint64_t size = 0;        // declared uncompressed size
  std::uint64_t compressed_size = 0;
  std::uint32_t crc = 0;         // declared CRC-32 of the uncompressed data
  std::uint16_t method = 0;      // 0 stored, 8 deflated, others unsupported
  bool encrypted = false;
  // Stored or deflated, not encrypted: extractTo() can read it.
  [[nodiscard]] bool readable() const { return (method == 0 || method == 8) && !encrypted; }
};

class ZipReader {
 public:
  // Result codes of open().
  static constexpr int kOk = 0;
  static constexpr int kCannotOpen = 5;  // missing, unreadable, not a file
  static constexpr int kDamaged = 13;    // not a readable ZIP archive

  // The most bytes one entry read returns by default.
  static constexpr std::size_t kDefaultEntryCap = std::size_t{256} << 20;
  // Entry data is taken from the archive in pieces of this many bytes.
  static constexpr std::size_t kPieceSize = 4095;

  explicit ZipReader(std::size_t entry_cap = kDefaultEntryCap) : entry_cap_(entry_cap) {}
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // Opens the archive at `path` for reading, closing any archive opened
  // before. Returns kOk, kCannotOpen when the file cannot be opened for
  // reading, or kDamaged when it is no readable archive. On failure the
  // reader is left closed.
  [[nodiscard]] int open(const std::string& path);

  // Opens an archive held in memory; the reader keeps its own copy.
  // Results as open().
  [[nodiscard]] int openBytes(std::string_view bytes);
  // The same, taking over `bytes` without a copy.
  [[nodiscard]] int openOwned(std::string&& bytes);

  // Results of extractTo().
  static constexpr int kExtracted = 0;
  static constexpr int kEntryDamaged = 1;      // unreadable data, size or CRC other than declared
  static constexpr int kEntryUnsupported = 2;  // directory, encrypted, other method, or no such entry
  static constexpr int kWriteFailed = 3;       // writing to the descriptor failed (errno kept)

  void close();
  [[nodiscard]] bool isOpen() const { return archive_ != nullptr; }

  // Number of entries in the central directory; 0 when closed.
  [[nodiscard]] std::uint64_t entryCount() const;

  // Raw name of entry `index` (bytes as stored); empty when out of range.
  [[nodiscard]] std::string entryName(std::uint64_t index) const;

  // The bytes of the first entry named `name` (see above for matching).
  // Empty when the reader is closed, no entry matches, the entry is a
  // directory (external attribute bit 0x10 or a name ending in "/"), is
  // encrypted or uses another method than stored or deflated. A damaged
  // entry gives the bytes read before the damage showed.
  [[nodiscard]] std::string readEntry(std::string_view name) const;

  // The bytes of entry `index`, by the same rules as readEntry().
  [[nodiscard]] std::string readEntryAt(std::uint64_t index) const;

  // The central directory's record of entry `index`; false when the reader
  // is closed, the index is out of range or the record cannot be read.
  [[nodiscard]] bool entryInfo(std::uint64_t index, ZipEntryInfo& info) const;

  // Streams the data of entry `index` to `fd` at its current position in
  // pieces of at most kExtractPieceSize bytes. Never writes more than the
  // declared size: data that goes on past it, ends before it or has another
  // CRC gives kEntryDamaged (what was written stays; the caller discards
  // the file). The entry cap does not apply here.
  [[nodiscard]] int extractTo(std::uint64_t index, int fd) const;
  static constexpr std::size_t kExtractPieceSize = std::size_t{256} << 10;

 private:
  int adopt(struct zip* archive, int error);

  std::size_t entry_cap_;
  struct zip* archive_ = nullptr;
  std::string bytes_;  // the archive itself when opened from memory
};

}  // namespace base
