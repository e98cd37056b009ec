/*
 * Tests how the platform reads a version from an ELF note. The binary's own note, embedded by the
 * macro below, is read back through /proc/self/exe. Small 64-bit images are built in memory, with
 * a GNU note and then a Veloxa note of four numbers, placed either through a section table or a
 * PT_NOTE segment and written to a temporary directory. Each damage case starts from a fresh image
 * and overwrites one header, table or note field at a computed offset. Further cases cut the file
 * at every length or overwrite random bytes, and every such file must give no version.
 */
#include "platform/version.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "platform/version_note.h"

// The first test expects exactly these four numbers, the last above 2^31, back from the running
// program.
VELOXA_VERSION_NOTE(3, 14, 159, 4000000000u);

namespace fs = std::filesystem;

namespace {

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "veloxa-version-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the buffer with a unique name and creates that directory;
    // path_ keeps the result.
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  // Each call overwrites the file of that name, so loops reuse one path.
  std::string file(const std::string& name, const std::vector<unsigned char>& bytes) const {
    const std::string path = path_ + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                static_cast<std::streamsize>(bytes.size()));
    return path;
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Copies the value's raw bytes at byte offset at, growing the vector first when the write runs
// past its end, so it both patches and appends.
template <typename T>
void put(std::vector<unsigned char>& bytes, std::size_t at, const T& value) {
  if (bytes.size() < at + sizeof value) bytes.resize(at + sizeof value);
  std::memcpy(bytes.data() + at, &value, sizeof value);
}

void appendNote(std::vector<unsigned char>& area, const std::string& name, std::uint32_t type,
                const std::vector<std::uint32_t>& desc) {
  // namesz counts the name's terminating zero, descsz counts bytes (4 per word), and type comes
  // third, as in Elf64_Nhdr.
  const Elf64_Nhdr header{static_cast<Elf64_Word>(name.size() + 1), static_cast<Elf64_Word>(desc.size() * 4), type};
  put(area, area.size(), header);
  area.insert(area.end(), name.begin(), name.end());
  // Adds the zero terminator and pads the name to a multiple of 4. For "Veloxa" after its header
  // at area offset 36: 36 + 6 = 42, (42 + 1 + 3) / 4 * 4 = 44.
  area.resize((area.size() + 1 + 3) / 4 * 4, 0);
  for (std::uint32_t word : desc) put(area, area.size(), word);
}

// A minimal 64-bit ELF file: header, the note area at offset 64, then either
// a section table (null section + one SHT_NOTE) or one PT_NOTE segment.
struct ElfImage {
  std::vector<unsigned char> bytes;
  // The damage cases add Elf64_Shdr member offsets to this to patch the note's own section entry.
  std::size_t table = 0;  // offset of the note's section or program header
};

ElfImage buildElf(const std::vector<unsigned char>& notes, bool as_segment = false) {
  ElfImage image;
  Elf64_Ehdr ehdr{};
  std::memcpy(ehdr.e_ident, ELFMAG, SELFMAG);
  ehdr.e_ident[EI_CLASS] = ELFCLASS64;
  ehdr.e_ident[EI_DATA] = ELFDATA2LSB;
  ehdr.e_ident[EI_VERSION] = EV_CURRENT;
  ehdr.e_type = ET_EXEC;
  ehdr.e_machine = EM_X86_64;
  ehdr.e_version = EV_CURRENT;
  ehdr.e_ehsize = sizeof ehdr;
  // Rounds the table start up to 8 bytes. With the 60-byte note area: (64 + 60 + 7) / 8 * 8 = 128.
  const std::size_t table = (sizeof ehdr + notes.size() + 7) / 8 * 8;
  image.bytes.resize(table, 0);
  std::memcpy(image.bytes.data() + sizeof ehdr, notes.data(), notes.size());
  if (as_segment) {
    ehdr.e_phoff = table;
    ehdr.e_phentsize = sizeof(Elf64_Phdr);
    ehdr.e_phnum = 1;
    Elf64_Phdr phdr{};
    phdr.p_type = PT_NOTE;
    phdr.p_offset = sizeof ehdr;
    phdr.p_filesz = notes.size();
    phdr.p_align = 4;
    put(image.bytes, table, phdr);
    image.table = table;
  } else {
    ehdr.e_shoff = table;
    ehdr.e_shentsize = sizeof(Elf64_Shdr);
    ehdr.e_shnum = 2;
    // Section 0 is the ELF null entry, so the note lives at index 1 and image.table points past
    // the null entry.
    put(image.bytes, table, Elf64_Shdr{});
    Elf64_Shdr shdr{};
    shdr.sh_type = SHT_NOTE;
    shdr.sh_offset = sizeof ehdr;
    shdr.sh_size = notes.size();
    shdr.sh_addralign = 4;
    image.table = table + sizeof(Elf64_Shdr);
    put(image.bytes, image.table, shdr);
  }
  // Written last, after both layouts have filled in the table offset, count and entry size.
  put(image.bytes, 0, ehdr);
  return image;
}

std::vector<unsigned char> versionNotes() {
  std::vector<unsigned char> notes;
  // Comes first, so a reader must step over a note of another name and type to reach the version
  // note.
  appendNote(notes, "GNU", 3, {0x11111111, 0x22222222});
  appendNote(notes, "Veloxa", platform::kVersionNoteType, {1, 2, 3, 4});
  return notes;
}

constexpr std::size_t kNoteArea = sizeof(Elf64_Ehdr);
// Skips the GNU note: 12-byte header, "GNU" plus terminator padded to 4 bytes, and 8 bytes of
// data, so the version note starts 24 bytes into the area.
constexpr std::size_t kVersionNoteAt = kNoteArea + 12 + 4 + 8;  // after the GNU note

TEST(VersionTest, ReadsTheNoteThisProgramEmbeds) {
  EXPECT_EQ(platform::programVersionText(), "3.14.159.4000000000");
  const auto numbers = platform::readVersionNote("/proc/self/exe");
  ASSERT_TRUE(numbers.has_value());
  EXPECT_EQ(*numbers, (std::array<std::uint32_t, 4>{3, 14, 159, 4000000000u}));
}

TEST(VersionTest, FindsTheNoteInSectionsOrSegments) {
  TempDir dir;
  // Both layouts carry the same notes and must yield the same text.
  EXPECT_EQ(platform::fileVersionText(dir.file("sections", buildElf(versionNotes()).bytes)), "1.2.3.4");
  EXPECT_EQ(platform::fileVersionText(dir.file("segments", buildElf(versionNotes(), true).bytes)), "1.2.3.4");
}

TEST(VersionTest, FilesWithoutTheNoteOrDamagedFilesGiveNoVersion) {
  using Mutate = std::function<void(ElfImage&)>;
  struct Case {
    const char* name;
    Mutate mutate;
  };
  const auto field = [](std::size_t at, auto value) {
    return [at, value](ElfImage& image) { put(image.bytes, at, value); };
  };
  const auto section = [](std::size_t member, auto value) {
    return [member, value](ElfImage& image) { put(image.bytes, image.table + member, value); };
  };
  // Close to the largest 64-bit value, so adding any offset or size of 8 or more wraps around.
  const std::uint64_t huge = ~std::uint64_t{0} - 7;
  const Case cases[] = {
      {"empty file", [](ElfImage& image) { image.bytes.clear(); }},
      {"header cut short", [](ElfImage& image) { image.bytes.resize(20); }},
      {"not ELF", field(0, std::uint32_t{0x464c457e})},
      {"32-bit class", field(EI_CLASS, std::uint8_t{ELFCLASS32})},
      {"big-endian", field(EI_DATA, std::uint8_t{ELFDATA2MSB})},
      {"section table past the end", field(offsetof(Elf64_Ehdr, e_shoff), std::uint64_t{1} << 40)},
      {"section table offset overflows", field(offsetof(Elf64_Ehdr, e_shoff), huge)},
      {"section entry size wrong", field(offsetof(Elf64_Ehdr, e_shentsize), std::uint16_t{40})},
      {"note area past the end", section(offsetof(Elf64_Shdr, sh_offset), std::uint64_t{1} << 40)},
      {"note area offset overflows", section(offsetof(Elf64_Shdr, sh_offset), huge)},
      {"note area size huge", section(offsetof(Elf64_Shdr, sh_size), huge)},
      {"note area cut before the numbers", section(offsetof(Elf64_Shdr, sh_size), std::uint64_t{kVersionNoteAt - kNoteArea + 20 + 8})},
      {"note name size huge", field(kVersionNoteAt, std::uint32_t{0xffffffff})},
      {"first note's data size huge", field(kNoteArea + 4, std::uint32_t{0xfffffff0})},
      {"version data size 8", field(kVersionNoteAt + 4, std::uint32_t{8})},
      {"other note type", field(kVersionNoteAt + 8, std::uint32_t{2})},
      {"other note name", field(kVersionNoteAt + 12 + 5, 'b')},
      {"no note section", section(offsetof(Elf64_Shdr, sh_type), std::uint32_t{SHT_PROGBITS})},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh image for each case, so only that case's change is present.
    ElfImage image = buildElf(versionNotes());
    c.mutate(image);
    const std::string path = dir.file("damaged", image.bytes);
    EXPECT_FALSE(platform::readVersionNote(path).has_value());
    EXPECT_EQ(platform::fileVersionText(path), "");
  }

  // Not regular files, or no file at all; a FIFO must not block.
  const std::string fifo = dir.path() + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // A directory, a path that does not exist and a FIFO must all give empty text.
  for (const std::string& path : {dir.path(), dir.path() + "/missing", fifo}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(platform::fileVersionText(path), "");
  }
}

TEST(VersionTest, TruncatedOrScrambledFilesNeverCrash) {
  TempDir dir;
  // The image is 256 bytes: header and notes up to 128, then two 64-byte section entries.
  const ElfImage image = buildElf(versionNotes());
  // The section table sits at the end, so every cut loses it.
  for (std::size_t length = 0; length < image.bytes.size(); ++length) {
    const std::vector<unsigned char> cut(image.bytes.begin(), image.bytes.begin() + static_cast<long>(length));
    EXPECT_FALSE(platform::readVersionNote(dir.file("cut", cut)).has_value()) << "length " << length;
  }

  std::mt19937 random(12345);
  for (int round = 0; round < 500; ++round) {
    // Alternates between the section and segment layouts.
    std::vector<unsigned char> bytes = buildElf(versionNotes(), round % 2 == 1).bytes;
    const int flips = 1 + static_cast<int>(random() % 4);
    // Overwrites 1 to 4 random positions; the same position may be hit twice.
    for (int i = 0; i < flips; ++i) bytes[random() % bytes.size()] = static_cast<unsigned char>(random());
    // Only that it returns matters here (and, under the sanitizers, that it
    // reads nothing outside its buffers).
    (void)platform::readVersionNote(dir.file("scrambled", bytes));
  }
}

}  // namespace
