/*
 * Reads ZIP archives through libzip, either from a file descriptor or from bytes the reader keeps
 * in bytes_. Each open first closes what was open and hands the new archive to adopt, which maps
 * libzip's error to the reader's codes. The query and read methods return empty results while
 * nothing is open. readEntryAt returns an entry's bytes in memory up to entry_cap_, while
 * extractTo streams one to a descriptor and checks its size and CRC; the archive is discarded,
 * never written back.
 */
#include "base/zip_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "base/text.h"

namespace base {

namespace {

// Size of the end-of-central-directory record without its comment: anything
// shorter cannot be an archive. libzip would take an empty file for a new,
// empty archive.
constexpr std::size_t kEndRecordSize = 22;

// DOS attribute bit of a directory in the external attributes.
constexpr zip_uint32_t kDirectoryAttribute = 0x10;

}  // namespace

ZipReader::~ZipReader() { close(); }

void ZipReader::close() {
  // zip_discard frees the archive without writing it back, and it runs before bytes_ is cleared
  // because a buffer source reads those bytes in place.
  if (archive_ != nullptr) zip_discard(archive_);
  archive_ = nullptr;
  bytes_.clear();
}

int ZipReader::open(const std::string& path) {
  close();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return kCannotOpen;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return kCannotOpen;
  }
  if (static_cast<std::size_t>(st.st_size) < kEndRecordSize) {
    ::close(fd);
    return kDamaged;
  }
  int error = 0;
  zip_t* archive = zip_fdopen(fd, 0, &error);
  // On failure libzip leaves the descriptor to us; on success it owns it.
  if (archive == nullptr) ::close(fd);
  return adopt(archive, error);
}

int ZipReader::openBytes(std::string_view bytes) {
  // Checked before the copy so that a short input is refused without allocating; openOwned checks
  // again for callers that hand it bytes directly.
  if (bytes.size() < kEndRecordSize) {
    close();
    return kDamaged;
  }
  return openOwned(std::string(bytes));
}

int ZipReader::openOwned(std::string&& bytes) {
  close();
  if (bytes.size() < kEndRecordSize) return kDamaged;
  bytes_ = std::move(bytes);
  zip_error_t error;
  zip_error_init(&error);
  // With freep 0 libzip does not free the buffer: bytes_ stays owned by the reader and must
  // outlive archive_.
  zip_source_t* source = zip_source_buffer_create(bytes_.data(), bytes_.size(), 0, &error);
  zip_t* archive = nullptr;
  if (source != nullptr) {
    archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    // The source belongs to the archive only once zip_open_from_source succeeds, so on failure it
    // is freed here.
    if (archive == nullptr) zip_source_free(source);
  }
  const int code = zip_error_code_zip(&error);
  zip_error_fini(&error);
  const int result = adopt(archive, code);
  if (result != kOk) bytes_.clear();
  return result;
}

int ZipReader::adopt(zip_t* archive, int error) {
  if (archive == nullptr) {
    // Only failures to reach the data map to kCannotOpen; every other error, including an
    // unrecognised format, is kDamaged.
    return (error == ZIP_ER_OPEN || error == ZIP_ER_NOENT) ? kCannotOpen : kDamaged;
  }
  archive_ = archive;
  return kOk;
}

std::uint64_t ZipReader::entryCount() const {
  if (archive_ == nullptr) return 0;
  const zip_int64_t count = zip_get_num_entries(archive_, 0);
  return count > 0 ? static_cast<std::uint64_t>(count) : 0;
}

std::string ZipReader::entryName(std::uint64_t index) const {
  if (archive_ == nullptr) return {};
  const char* name = zip_get_name(archive_, index, ZIP_FL_ENC_RAW);
  return name != nullptr ? std::string(name) : std::string();
}

std::string ZipReader::readEntry(std::string_view name) const {
  const std::uint64_t count = entryCount();
  for (std::uint64_t i = 0; i < count; ++i) {
    const char* entry = zip_get_name(archive_, i, ZIP_FL_ENC_RAW);
    // The first entry whose raw name matches ignoring ASCII case wins; the result is empty both
    // when none matches and when that entry is refused or empty.
    if (entry != nullptr && equalsIgnoreAsciiCase(entry, name)) return readEntryAt(i);
  }
  return {};
}

std::string ZipReader::readEntryAt(std::uint64_t index) const {
  if (archive_ == nullptr) return {};
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_, index, ZIP_FL_ENC_RAW, &st) != 0) return {};
  // A name ending in '/' or the DOS directory bit marks a directory here, the bit being tested
  // whatever system made the entry.
  if ((st.valid & ZIP_STAT_NAME) != 0 && st.name != nullptr) {
    const std::string_view name(st.name);
    if (!name.empty() && name.back() == '/') return {};
  }
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive_, index, 0, &opsys, &attributes) == 0 &&
      (attributes & kDirectoryAttribute) != 0) {
    return {};
  }
  // Only stored or deflated, unencrypted entries with a known size are read; any other comes back
  // empty like a missing one.
  if ((st.valid & ZIP_STAT_COMP_METHOD) == 0 ||
      (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)) {
    return {};
  }
  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) != 0 && st.encryption_method != ZIP_EM_NONE) return {};
  if ((st.valid & ZIP_STAT_SIZE) == 0) return {};

  // Never more than the entry declares nor more than the cap: data that
  // inflates beyond its declared size is cut there.
  const std::size_t limit =
      static_cast<std::size_t>(std::min<zip_uint64_t>(st.size, static_cast<zip_uint64_t>(entry_cap_)));
  zip_file_t* file = zip_fopen_index(archive_, index, 0);
  if (file == nullptr) return {};
  std::string out;
  char piece[kPieceSize];
  // With a declared size of 5000 and a cap of 4096, 4096 bytes are read in pieces of at most
  // kPieceSize, the last want shrinking to what is left.
  while (out.size() < limit) {
    const std::size_t want = std::min(kPieceSize, limit - out.size());
    const zip_int64_t got = zip_fread(file, piece, want);
    if (got <= 0) break;  // end of data, or damage: keep what was read
    out.append(piece, static_cast<std::size_t>(got));
  }
  zip_fclose(file);
  return out;
}

bool ZipReader::entryInfo(std::uint64_t index, ZipEntryInfo& info) const {
  if (archive_ == nullptr || index >= entryCount()) return false;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive_, index, ZIP_FL_ENC_RAW, &st) != 0) return false;
  constexpr zip_uint64_t kNeeded = ZIP_STAT_NAME | ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_CRC |
                                   ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
  if ((st.valid & kNeeded) != kNeeded || st.name == nullptr) return false;
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive_, index, 0, &opsys, &attributes) != 0) return false;
  info = ZipEntryInfo{};
  info.name = st.name;
  info.made_by = opsys;
  info.external_attributes = attributes;
  // Unix makers keep the mode in the upper 16 bits: attributes 0x81A40000 give 0x81A4, a regular
  // file with mode 0644.
  info.unix_mode = opsys == ZIP_OPSYS_UNIX ? attributes >> 16 : 0;
  // The DOS directory flag counts only where the attributes are DOS ones.
  const bool dos_attributes = opsys == ZIP_OPSYS_DOS || opsys == ZIP_OPSYS_WINDOWS_NTFS || opsys == ZIP_OPSYS_VFAT;
  info.directory = (!info.name.empty() && info.name.back() == '/') ||
                   (dos_attributes && (attributes & kDirectoryAttribute) != 0);
  info.size = st.size;
  info.compressed_size = st.comp_size;
  info.crc = st.crc;
  info.method = st.comp_method;
  info.encrypted = st.encryption_method != ZIP_EM_NONE;
  return true;
}

int ZipReader::extractTo(std::uint64_t index, int fd) const {
  ZipEntryInfo info;
  if (!entryInfo(index, info) || info.directory || !info.readable()) return kEntryUnsupported;
  zip_file_t* file = zip_fopen_index(archive_, index, 0);
  if (file == nullptr) return kEntryDamaged;
  const std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> closer(file, zip_fclose);
  // closer closes the libzip file on every return below; fd itself stays open and belongs to the
  // caller.
  const std::unique_ptr<char[]> piece(new char[kExtractPieceSize]);
  std::uint64_t left = info.size;
  uLong crc = crc32(0L, Z_NULL, 0);
  while (left > 0) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kExtractPieceSize, left));
    const zip_int64_t got = zip_fread(file, piece.get(), want);
    if (got <= 0) return kEntryDamaged;  // ends before the declared size, or damaged
    const auto n = static_cast<std::size_t>(got);
    crc = crc32(crc, reinterpret_cast<const Bytef*>(piece.get()), static_cast<uInt>(n));
    for (std::size_t done = 0; done < n;) {
      // write may take fewer bytes than asked, so the rest of the piece is retried; an interrupted
      // call is repeated, and a zero return sets EIO so errno explains kWriteFailed.
      const ssize_t w = ::write(fd, piece.get() + done, n - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        if (w == 0) errno = EIO;
        return kWriteFailed;
      }
      done += static_cast<std::size_t>(w);
    }
    left -= n;
  }
  // One byte more must not exist: data that inflates past what it declares
  // is damage, not a longer file. libzip's own size and CRC check runs at
  // this end of the data as well.
  char extra;
  if (zip_fread(file, &extra, 1) != 0) return kEntryDamaged;
  // The CRC covers exactly the declared bytes, which are already written to fd when a mismatch is
  // reported as damage.
  if (static_cast<std::uint32_t>(crc) != info.crc) return kEntryDamaged;
  return kExtracted;
}

}  // namespace base
