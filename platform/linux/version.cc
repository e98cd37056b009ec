#include "platform/version.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/version_note.h"

namespace platform {
namespace {

// Limits that keep a damaged file from making us allocate or loop much.
constexpr std::uint64_t kMaxNoteAreaSize = 1 << 20;
constexpr std::uint32_t kMaxHeaders = 4096;

class FileReader {
 public:
  explicit FileReader(const std::string& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK)) {
    struct stat st {};
    if (fd_ >= 0 && ::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode)) size_ = static_cast<std::uint64_t>(st.st_size);
  }
  ~FileReader() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Reads exactly size bytes at offset; false when any of them lies past
  // the end of the file.
  bool read(std::uint64_t offset, void* out, std::uint64_t size) const {
    if (offset > size_ || size > size_ - offset) return false;
    auto* dst = static_cast<char*>(out);
    while (size > 0) {
      const ssize_t n = ::pread(fd_, dst, size, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      dst += n;
      offset += static_cast<std::uint64_t>(n);
      size -= static_cast<std::uint64_t>(n);
    }
    return true;
  }

 private:
  int fd_;
  std::uint64_t size_ = 0;
};

std::uint64_t alignUp(std::uint64_t value, std::uint64_t alignment) {
  return (value + alignment - 1) / alignment * alignment;
}

// Walks the notes of one note area (alignment 4, or 8 where the area says
// so) and returns the version note's numbers when present.
std::optional<std::array<std::uint32_t, 4>> findInNotes(const std::vector<unsigned char>& area,
                                                        std::uint64_t alignment) {
  const std::uint64_t align = alignment == 8 ? 8 : 4;
  const std::uint64_t size = area.size();
  std::uint64_t pos = 0;
  while (size - pos >= sizeof(Elf64_Nhdr)) {
    Elf64_Nhdr header;
    std::memcpy(&header, area.data() + pos, sizeof header);
    const std::uint64_t name_at = pos + sizeof header;
    const std::uint64_t desc_at = alignUp(name_at + header.n_namesz, align);
    const std::uint64_t next = alignUp(desc_at + header.n_descsz, align);
    // namesz and descsz are 32-bit, so none of the sums above can overflow.
    if (desc_at > size || header.n_descsz > size - desc_at) return std::nullopt;
    if (header.n_type == kVersionNoteType && header.n_namesz == sizeof(kVersionNoteName) &&
        std::memcmp(area.data() + name_at, kVersionNoteName, sizeof(kVersionNoteName)) == 0 &&
        header.n_descsz == 16) {
      std::array<std::uint32_t, 4> numbers{};
      std::memcpy(numbers.data(), area.data() + desc_at, sizeof numbers);
      return numbers;
    }
    if (next >= size) break;
    pos = next;
  }
  return std::nullopt;
}

std::optional<std::array<std::uint32_t, 4>> findInArea(const FileReader& file, std::uint64_t offset,
                                                       std::uint64_t size, std::uint64_t alignment) {
  if (size == 0 || size > kMaxNoteAreaSize) return std::nullopt;
  std::vector<unsigned char> area(size);
  if (!file.read(offset, area.data(), size)) return std::nullopt;
  return findInNotes(area, alignment);
}

}  // namespace

std::optional<std::array<std::uint32_t, 4>> readVersionNote(const std::string& path) {
  FileReader file(path);
  Elf64_Ehdr ehdr;
  if (!file.read(0, &ehdr, sizeof ehdr)) return std::nullopt;
  if (std::memcmp(ehdr.e_ident, ELFMAG, SELFMAG) != 0 || ehdr.e_ident[EI_CLASS] != ELFCLASS64 ||
      ehdr.e_ident[EI_DATA] != ELFDATA2LSB) {
    return std::nullopt;
  }

  // Sections first: they survive in files whose segments were rearranged,
  // and name the note area exactly.
  if (ehdr.e_shoff != 0 && ehdr.e_shentsize == sizeof(Elf64_Shdr) && ehdr.e_shnum <= kMaxHeaders) {
    for (std::uint32_t i = 0; i < ehdr.e_shnum; ++i) {
      Elf64_Shdr shdr;
      if (!file.read(ehdr.e_shoff + std::uint64_t{i} * sizeof shdr, &shdr, sizeof shdr)) break;
      if (shdr.sh_type != SHT_NOTE) continue;
      if (auto found = findInArea(file, shdr.sh_offset, shdr.sh_size, shdr.sh_addralign)) return found;
    }
  }
  if (ehdr.e_phoff != 0 && ehdr.e_phentsize == sizeof(Elf64_Phdr) && ehdr.e_phnum <= kMaxHeaders) {
    for (std::uint32_t i = 0; i < ehdr.e_phnum; ++i) {
      Elf64_Phdr phdr;
      if (!file.read(ehdr.e_phoff + std::uint64_t{i} * sizeof phdr, &phdr, sizeof phdr)) break;
      if (phdr.p_type != PT_NOTE) continue;
      if (auto found = findInArea(file, phdr.p_offset, phdr.p_filesz, phdr.p_align)) return found;
    }
  }
  return std::nullopt;
}

std::string fileVersionText(const std::string& path) {
  const auto numbers = readVersionNote(path);
  if (!numbers) return "";
  // Unsigned: the note holds 32-bit numbers, and a version never reads as
  // negative.
  char text[64];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", (*numbers)[0], (*numbers)[1], (*numbers)[2], (*numbers)[3]);
  return text;
}

std::string programVersionText() {
  // The running image cannot change under the process (/proc/self/exe
  // stays the file that was started, even when the path is replaced), so
  // it is read once; callers answer the page's version queries with it.
  static const std::string text = fileVersionText("/proc/self/exe");
  return text;
}

}  // namespace platform
