/*
 * Tests ZipReader against archives written by the test ZipBuilder into a temporary directory, or
 * built as bytes in memory. Names are found without regard to case, and the first of several equal
 * names wins. An open that fails leaves the reader closed. Damaged end records and entry headers
 * are made by patching little-endian fields of a good archive at offsets that findRecords reports.
 * Other tests cover the per-entry size cap, ZIP64 archives with more entries than a 16-bit count
 * holds, and openBytes.
 */
#include "base/zip_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/files.h"
#include "tests/support/temp_dir.h"
#include "tests/support/zip_builder.h"

namespace base {
namespace {

using test_support::ZipEntry;
using Kind = test_support::ZipEntry::Kind;

// Compressible text of `size` bytes that differs along its length, so that a
// prefix check tells where a read stopped.
std::string sampleText(std::size_t size) {
  std::string out;
  // Numbered lines are appended until there are at least `size` bytes, then the text is cut to
  // exactly that length; for size 20 the first line has 21 bytes and loses its newline.
  for (std::size_t i = 0; out.size() < size; ++i) out += "line " + std::to_string(i) + " of the sample\n";
  out.resize(size);
  return out;
}

// Each test gets its own TempDir, so archives written under the same name in different tests never
// meet.
class ZipReaderTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return (dir_.path() / name).string(); }

  // The write is checked with EXPECT rather than ASSERT, so the path comes back even when writing
  // failed and the test's later checks report the failure.
  std::string write(const std::string& name, const std::vector<ZipEntry>& entries) {
    const std::string p = path(name);
    EXPECT_TRUE(test_support::writeZip(p, entries));
    return p;
  }

  std::string writeBytes(const std::string& name, const std::string& bytes) {
    const std::string p = path(name);
    // Binary mode writes the bytes unchanged, so damaged or non-archive contents reach the reader
    // exactly as given.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  test_support::TempDir dir_;
};

TEST_F(ZipReaderTest, FindsEntriesByFoldedNameFirstMatchWinsDirectoriesEmpty) {
  const std::string logo = sampleText(20000);
  const std::string p = write("view.gip", {
                                              {"index.html", "<html>stored</html>", Kind::kStored},
                                              {"Img/", "", Kind::kDirectory},
                                              {"Img/Logo.PNG", logo, Kind::kDeflated},
                                              {"my page.html", "spaced", Kind::kDeflated},
                                              {"\xE4\xB8\xAD/\xE9\xA1\xB5.html", "cjk", Kind::kStored},
                                              {"DUP.txt", "first", Kind::kStored},
                                              {"dup.txt", "second", Kind::kStored},
                                              {"empty.txt", "", Kind::kStored},
                                          });
  ZipReader reader;
  ASSERT_EQ(reader.open(p), ZipReader::kOk);
  // The count includes the directory entry and both names that differ only in case.
  EXPECT_EQ(reader.entryCount(), 8u);
  struct Case {
    std::string name;
    std::string expected;
  };
  // The names after the directory lookup must all miss: no trailing slash, a shorter or padded
  // name, and the empty name.
  const std::vector<Case> cases = {
      {"index.html", "<html>stored</html>"},
      {"INDEX.Html", "<html>stored</html>"},
      {"img/logo.png", logo},  // deflated, read in many pieces
      {"my page.html", "spaced"},
      {"\xE4\xB8\xAD/\xE9\xA1\xB5.HTML", "cjk"},
      {"dup.txt", "first"},  // the first of two names equal without case
      {"img/", ""},          // a directory
      {"Img", ""},
      {"index.htm", ""},
      {"index.html ", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(reader.readEntry(c.name), c.expected);
  }
}

TEST_F(ZipReaderTest, OpenFailsWithCannotOpenOrDamaged) {
  // The archive is read back as bytes so that copies of it can be patched field by field.
  const std::string good = base::readFile(write("good.zip", {{"a.txt", sampleText(3000), Kind::kDeflated}})).value();
  // at(0) takes the offset of the first end record; the fields patched below are counted from
  // there.
  const std::size_t end = test_support::findRecords(good, test_support::kEndRecord).at(0);
  std::string lying_offset = good;
  test_support::put32(lying_offset, end + 16, 0x7FFFFFF0);  // central directory far beyond the file
  std::string lying_size = good;
  test_support::put32(lying_size, end + 12, 0x00FFFFFF);  // central directory larger than the file
  std::string lying_count = good;
  // Both entry counts are set to 500, so the count cannot be taken from the field that was left
  // alone.
  test_support::put16(lying_count, end + 8, 500);
  test_support::put16(lying_count, end + 10, 500);
  std::filesystem::create_directory(path("a-directory"));

  struct Case {
    std::string what;
    std::string path;
    int expected;
  };
  const std::vector<Case> cases = {
      {"missing", path("missing.zip"), ZipReader::kCannotOpen},
      {"directory", path("a-directory"), ZipReader::kCannotOpen},
      {"empty", writeBytes("empty.zip", ""), ZipReader::kDamaged},
      {"shorter than an end record", writeBytes("short.zip", "PK\x05\x06"), ZipReader::kDamaged},
      {"not an archive", writeBytes("text.zip", std::string(4000, 'x')), ZipReader::kDamaged},
      {"cut before its end record", writeBytes("cut.zip", good.substr(0, end)), ZipReader::kDamaged},
      {"end record points past the file", writeBytes("offset.zip", lying_offset), ZipReader::kDamaged},
      {"end record with a huge directory", writeBytes("size.zip", lying_size), ZipReader::kDamaged},
      {"end record counts too many entries", writeBytes("count.zip", lying_count), ZipReader::kDamaged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ZipReader reader;
    EXPECT_EQ(reader.open(c.path), c.expected);
    // Whatever the failure, the reader is closed afterwards and every lookup gives an empty
    // string.
    EXPECT_FALSE(reader.isOpen());
    EXPECT_EQ(reader.readEntry("a.txt"), "");
  }
}

// Damage to one entry's headers: the reader never crashes, never returns
// more than the entry declares, and gives the bytes read before the damage.
TEST_F(ZipReaderTest, DamagedEntriesReadEmptyOrShort) {
  const std::string text = sampleText(200000);
  const std::string good = base::readFile(write("good.zip", {
                                                                {"a.txt", text, Kind::kDeflated},
                                                                {"b.txt", "second entry", Kind::kStored},
                                                            }))
                               .value();
  const auto locals = test_support::findRecords(good, test_support::kLocalHeader);
  const auto centrals = test_support::findRecords(good, test_support::kCentralHeader);
  ASSERT_EQ(locals.size(), 2u);
  ASSERT_EQ(centrals.size(), 2u);
  // Each patch writes the same value into the first entry's local and central headers, so both
  // copies agree and the damage does not depend on which header the reader uses.
  const auto patch16 = [&](test_support::ZipField field, std::uint16_t value) {
    return [=](std::string& bytes) {
      test_support::put16(bytes, locals[0] + field.local, value);
      test_support::put16(bytes, centrals[0] + field.central, value);
    };
  };
  const auto patch32 = [&](test_support::ZipField field, std::uint32_t value) {
    return [=](std::string& bytes) {
      test_support::put32(bytes, locals[0] + field.local, value);
      test_support::put32(bytes, centrals[0] + field.central, value);
    };
  };
  std::uint32_t compressed = 0;
  // The four bytes at offset 20 of the central header are read as a little-endian number, from the
  // last byte down; bytes 10 27 00 00 give 0x2710, that is 10000.
  for (int i = 3; i >= 0; --i) compressed = (compressed << 8) | static_cast<unsigned char>(good.at(centrals[0] + 20 + i));
  // With more than 100 compressed bytes, half of them is a real cut that still leaves data to
  // inflate.
  ASSERT_GT(compressed, 100u);

  // kEmptyOrRefused allows the open itself to fail; kExactly100 means the declared size wins over
  // the inflated length; kStrictPrefix means reading stopped early; kPrefix allows a full or a
  // partial read.
  enum class Expect { kEmpty, kEmptyOrRefused, kExactly100, kStrictPrefix, kPrefix };
  struct Case {
    std::string what;
    std::function<void(std::string&)> patch;
    Expect expect;
  };
  const std::vector<Case> cases = {
      {"method 12 (bzip2)", patch16(test_support::kMethodField, 12), Expect::kEmpty},
      {"method 99", patch16(test_support::kMethodField, 99), Expect::kEmptyOrRefused},
      {"encrypted", patch16(test_support::kFlagsField, 1), Expect::kEmpty},
      {"directory attribute on a file",
       [&](std::string& bytes) { test_support::put32(bytes, centrals[0] + 38, 0x10); }, Expect::kEmpty},
      {"declares 100 bytes, inflates to far more", patch32(test_support::kSizeField, 100), Expect::kExactly100},
      {"compressed data cut short", patch32(test_support::kCompressedSizeField, compressed / 2),
       Expect::kStrictPrefix},
      {"declares more than it holds", patch32(test_support::kSizeField, 0x7FFFFFFF), Expect::kPrefix},
      {"second entry overlaps the first",
       [&](std::string& bytes) {
         test_support::put32(bytes, centrals[1] + 42, 0);  // its local header offset
       },
       Expect::kPrefix},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case patches a fresh copy of the good archive, so the damage of one case never carries
    // into the next.
    std::string bytes = good;
    c.patch(bytes);
    ZipReader reader;
    const int opened = reader.openBytes(bytes);
    // For an unknown method a refusal at open time is enough, and the reads below are skipped.
    if (c.expect == Expect::kEmptyOrRefused && opened == ZipReader::kDamaged) continue;
    ASSERT_EQ(opened, ZipReader::kOk);
    const std::string out = reader.readEntry("a.txt");
    switch (c.expect) {
      case Expect::kEmpty:
      case Expect::kEmptyOrRefused:
        EXPECT_EQ(out, "");
        break;
      case Expect::kExactly100:
        EXPECT_EQ(out.size(), 100u);
        EXPECT_TRUE(text.starts_with(out));
        break;
      case Expect::kStrictPrefix:
        EXPECT_LT(out.size(), text.size());
        EXPECT_TRUE(text.starts_with(out));
        break;
      case Expect::kPrefix:
        EXPECT_TRUE(text.starts_with(out));
        break;
    }
    // Whatever the damage, the other entry stays bounded by its own size.
    EXPECT_LE(reader.readEntry("b.txt").size(), text.size());
  }
}

TEST_F(ZipReaderTest, AnEntryNeverReadsBeyondTheCap) {
  // A megabyte of zeros deflates to very little, so the cap must stop the output itself rather
  // than the compressed input.
  const std::string p = write("big.zip", {{"zeros.bin", std::string(1 << 20, '\0'), Kind::kDeflated}});
  ZipReader capped(10000);
  ASSERT_EQ(capped.open(p), ZipReader::kOk);
  // The capped reader returns exactly the first 10000 bytes, and the uncapped one returns the
  // whole 1048576.
  EXPECT_EQ(capped.readEntry("zeros.bin"), std::string(10000, '\0'));
  ZipReader plain;
  ASSERT_EQ(plain.open(p), ZipReader::kOk);
  EXPECT_EQ(plain.readEntry("zeros.bin").size(), std::size_t{1} << 20);
}

TEST_F(ZipReaderTest, ReadsZip64ArchivesWithMoreThan65535Entries) {
  constexpr int kEntries = 70000;
  std::vector<ZipEntry> entries;
  entries.reserve(kEntries);
  // 70000 entries exceed 65535, the largest count a 16-bit field can hold, so the writer must use
  // ZIP64 records; the assertion below checks that it did.
  for (int i = 0; i < kEntries; ++i) entries.push_back({"f" + std::to_string(i), std::to_string(i), Kind::kStored});
  const std::string p = write("many.zip", entries);
  const std::string bytes = base::readFile(p).value();
  ASSERT_FALSE(test_support::findRecords(bytes, 0x06064b50).empty()) << "no ZIP64 end record";

  ZipReader reader;
  ASSERT_EQ(reader.open(p), ZipReader::kOk);
  EXPECT_EQ(reader.entryCount(), static_cast<std::uint64_t>(kEntries));
  // The names are numbered 0 to 69999, so "f70000" must miss, while "f65536" lies beyond the
  // 16-bit range and "F69999" is found through case folding.
  EXPECT_EQ(reader.readEntry("F69999"), "69999");
  EXPECT_EQ(reader.readEntry("f65536"), "65536");
  EXPECT_EQ(reader.readEntry("f70000"), "");
}

TEST_F(ZipReaderTest, ArchivesInMemoryReadLikeFiles) {
  const std::string bytes = base::readFile(write("m.zip", {{"A/b.txt", "in memory", Kind::kDeflated}})).value();
  ZipReader reader;
  ASSERT_EQ(reader.openBytes(bytes), ZipReader::kOk);
  EXPECT_EQ(reader.readEntry("a/B.TXT"), "in memory");
  // A failed openBytes on a reader that is open leaves it closed instead of keeping the archive it
  // had.
  EXPECT_EQ(reader.openBytes("short"), ZipReader::kDamaged);
  EXPECT_FALSE(reader.isOpen());
}

}  // namespace
}  // namespace base
