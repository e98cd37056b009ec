// Feeds arbitrary bytes to the checks an update package passes before any
// file moves: the signature (with a fixed key that signed none of them),
// then, as if it had passed, the entry walk and the streaming extraction of
// every entry. Any crash, sanitizer report or hang is a finding, and so is
// an extraction that reports success with another size than declared.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/zip_reader.h"
#include "net/update_signature.h"

namespace {

constexpr char kPublicKey[] =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEA2xavyM4VezWKGq1B5/YNH6UHkx8F9xhtpvpO4xwskHM=\n"
    "-----END PUBLIC KEY-----\n";
constexpr std::uint64_t kMaxEntries = 64;
// Larger declared sizes are skipped: inflating them only makes runs slow.
constexpr std::uint64_t kMaxEntrySize = 1 << 22;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)net::findEndRecord(bytes);
  if (net::verifyPackage(bytes, kPublicKey)) std::abort();  // nobody holds that key's private half

  base::ZipReader reader;
  if (reader.openBytes(bytes) != base::ZipReader::kOk) return 0;
  const int fd = memfd_create("entry", MFD_CLOEXEC);
  if (fd < 0) return 0;
  for (std::uint64_t i = 0; i < reader.entryCount() && i < kMaxEntries; ++i) {
    base::ZipEntryInfo info;
    if (!reader.entryInfo(i, info) || info.size > kMaxEntrySize) continue;
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) break;
    if (reader.extractTo(i, fd) == base::ZipReader::kExtracted) {
      struct stat st {};
      if (fstat(fd, &st) != 0 || static_cast<std::uint64_t>(st.st_size) != info.size) std::abort();
    }
  }
  close(fd);
  return 0;
}
