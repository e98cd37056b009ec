/*
 * Tests MemPack, a byte buffer with one read/write cursor. Writes grow the buffer only past its
 * end, overwrite never grows, seeks clamp to [0, size] and reads copy only what remains.
 * Length-prefixed strings use a two-byte little-endian length, or a 0xFFFF mark followed by a
 * four-byte length. Each case is checked as buffer contents through toString plus cursor through
 * position and remaining.
 */
#include "engine/packet/mem_pack.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using ZunMemStream::MemPack;

// Builds a byte string from ints, so zero and high bytes can be written literally.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Rewinds after append, which leaves the cursor at the end, so reads start at byte 0.
MemPack packOf(const std::string& content) {
  MemPack pack;
  pack.append(content.data(), static_cast<std::uint32_t>(content.size()));
  pack.seekStart();
  return pack;
}

TEST(MemPackTest, MadeWithSizeIsZeroedWithCursorAtEnd) {
  MemPack pack(4, false);
  EXPECT_EQ(pack.kind(), ZunMemStream::kKindMemPack);
  EXPECT_EQ(pack.toString(), std::string(4, '\0'));
  EXPECT_EQ(pack.position(), 4u);
  EXPECT_EQ(pack.remaining(), 0u);
}

TEST(MemPackTest, WriteGrowsOnlyByWhatIsMissing) {
  MemPack pack(4, true);
  // The cursor starts after the 4 zero bytes, so this write appends there: size 6, cursor 6.
  EXPECT_EQ(pack.write("ab", 2), 2u);
  EXPECT_EQ(pack.toString(), bytes({0, 0, 0, 0, 'a', 'b'}));
  EXPECT_EQ(pack.position(), 6u);

  // Partly over existing bytes, partly past the end.
  pack.seek(3, ZunMemStream::kSeekBegin);
  // From 3 in a 6-byte buffer, 3 bytes overwrite and 1 is appended, giving size 7 and cursor 7.
  EXPECT_EQ(pack.write("wxyz", 4), 4u);
  EXPECT_EQ(pack.toString(), bytes({0, 0, 0, 'w', 'x', 'y', 'z'}));
  EXPECT_EQ(pack.position(), 7u);

  // Wholly inside: no growth.
  pack.seekStart();
  EXPECT_EQ(pack.write("Q", 1), 1u);
  EXPECT_EQ(pack.size(), 7u);
  EXPECT_EQ(pack.position(), 1u);

  // A null source or zero length writes nothing, returns 0 and leaves the cursor.
  EXPECT_EQ(pack.write(nullptr, 3), 0u);
  EXPECT_EQ(pack.write("x", 0), 0u);
  EXPECT_EQ(pack.position(), 1u);
}

TEST(MemPackTest, WriteFromInsideItsOwnBufferSurvivesGrowth) {
  MemPack pack = packOf("abcdef");
  pack.seekEnd();
  // The source points into the buffer that the write reallocates.
  pack.write(pack.data(), pack.size());
  // The expected doubling shows the whole source was copied even though it lay in the buffer being
  // reallocated.
  EXPECT_EQ(pack.toString(), "abcdefabcdef");
}

TEST(MemPackTest, OverwriteNeverGrows) {
  MemPack pack(10, true);
  pack.seek(7, ZunMemStream::kSeekBegin);
  // From 7 in a 10-byte buffer only 3 of the 10 bytes fit. The cursor stops at the end, so a
  // further overwrite returns 0.
  EXPECT_EQ(pack.overwrite("0123456789", 10), 3u);
  EXPECT_EQ(pack.size(), 10u);
  EXPECT_EQ(pack.position(), 10u);
  EXPECT_EQ(pack.toString().substr(7), "012");
  EXPECT_EQ(pack.overwrite("x", 1), 0u);
  pack.seekStart();
  EXPECT_EQ(pack.overwrite(nullptr, 4), 0u);
  EXPECT_EQ(pack.position(), 0u);
}

TEST(MemPackTest, SeekClampsToTheBufferInEveryMode) {
  struct Case {
    std::uint32_t from;
    std::int64_t offset;
    int mode;
    std::uint32_t expected;
  };
  // From base 5 in a 10-byte buffer, each result is clamped to [0, 10]. Begin uses the offset,
  // Current adds it to 5 and End adds it to 10, so -4 gives 6 and -20 gives 0. Modes 0 and 4 leave
  // the cursor at 5, and seek returns the new position.
  const Case cases[] = {
      {5, 3, ZunMemStream::kSeekBegin, 3},     {5, 100, ZunMemStream::kSeekBegin, 10},
      {5, -1, ZunMemStream::kSeekBegin, 0},    {5, 2, ZunMemStream::kSeekCurrent, 7},
      {5, 6, ZunMemStream::kSeekCurrent, 10},  {5, -2, ZunMemStream::kSeekCurrent, 3},
      {5, -9, ZunMemStream::kSeekCurrent, 0},  {5, -4, ZunMemStream::kSeekEnd, 6},
      {5, 1, ZunMemStream::kSeekEnd, 10},      {5, -20, ZunMemStream::kSeekEnd, 0},
      {5, 2, 0, 5},                            {5, 2, 4, 5},
  };
  for (const auto& c : cases) {
    MemPack pack(10, true);
    pack.seek(c.from, ZunMemStream::kSeekBegin);
    EXPECT_EQ(pack.seek(c.offset, c.mode), c.expected) << "offset " << c.offset << " mode " << c.mode;
    EXPECT_EQ(pack.position(), c.expected);
  }
  MemPack pack(10, true);
  EXPECT_EQ(pack.seekStart(), 0u);
  EXPECT_EQ(pack.seekEnd(), 10u);
}

TEST(MemPackTest, ReadCopiesWhatIsThereAndLeavesTheRest) {
  MemPack pack = packOf("abc");
  pack.seek(1, ZunMemStream::kSeekBegin);
  char out[5] = {'.', '.', '.', '.', '.'};
  // From 1 in "abc", 2 bytes remain, so only out[0] and out[1] change and the rest stays '.'.
  EXPECT_EQ(pack.read(out, 5), 2u);
  EXPECT_EQ(std::string(out, 5), "bc...");
  EXPECT_EQ(pack.position(), 3u);
  EXPECT_EQ(pack.read(out, 5), 0u);
}

TEST(MemPackTest, AppendStringWritesTheLengthPrefixedField) {
  struct Case {
    std::size_t length;
    std::string prefix;
  };
  // 65534 still fits the two-byte little-endian prefix. 65535 and above write 0xFFFF and then four
  // little-endian bytes, so 70000 = 0x00011170 gives 70 11 01 00. appendString returns the new
  // size: 1 for "H" plus prefix plus text.
  const Case cases[] = {
      {0, bytes({0x00, 0x00})},
      {3, bytes({0x03, 0x00})},
      {65534, bytes({0xFE, 0xFF})},
      {65535, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00})},
      {70000, bytes({0xFF, 0xFF, 0x70, 0x11, 0x01, 0x00})},
  };
  for (const auto& c : cases) {
    std::string text(c.length, '\0');
    for (std::size_t i = 0; i < c.length; ++i) text[i] = static_cast<char>('a' + i % 26);
    MemPack pack = packOf("H");
    EXPECT_EQ(pack.appendString(text), 1 + c.prefix.size() + c.length);
    EXPECT_EQ(pack.position(), pack.size());
    EXPECT_EQ(pack.toString(), "H" + c.prefix + text) << "length " << c.length;

    pack.seek(1, ZunMemStream::kSeekBegin);
    EXPECT_EQ(pack.readString(), text) << "length " << c.length;
    EXPECT_EQ(pack.remaining(), 0u);
  }
}

TEST(MemPackTest, ReadStringShortInputs) {
  struct Case {
    const char* what;
    std::string input;
    std::uint32_t cursorAfter;
  };
  // readString returns empty on short input. The cursor stays at 0 when even the two-byte prefix
  // is incomplete, and stops after the prefix when the data is missing. After a 0xFFFF mark it
  // stops after the mark and whatever of the four-byte length exists: 3 for a cut one, 6 for a
  // full one.
  const Case cases[] = {
      {"nothing", "", 0},
      {"one byte", bytes({0x01}), 0},
      {"length without bytes", bytes({0x01, 0x00}), 2},
      {"length beyond the end", bytes({0x05, 0x00, 'a', 'b'}), 2},
      {"long length beyond the end", bytes({0xFF, 0xFF, 0x05, 0x00, 0x00, 0x00, 'a'}), 6},
      {"long mark cut short", bytes({0xFF, 0xFF, 0x09}), 3},
  };
  for (const auto& c : cases) {
    MemPack pack = packOf(c.input);
    EXPECT_EQ(pack.readString(), "") << c.what;
    EXPECT_EQ(pack.position(), c.cursorAfter) << c.what;
  }
}

TEST(MemPackTest, ReadBytesAllOrNothing) {
  MemPack pack = packOf("abcde");
  EXPECT_EQ(pack.readBytes(2), "ab");
  // Asking for 4 bytes with 3 left returns empty and does not move the cursor.
  EXPECT_EQ(pack.readBytes(4), "");
  EXPECT_EQ(pack.position(), 2u);
  EXPECT_EQ(pack.readBytes(3), "cde");
  EXPECT_EQ(pack.readBytes(0), "");
  EXPECT_EQ(pack.position(), 5u);
}

TEST(MemPackTest, InsertShiftsTheRest) {
  MemPack pack = packOf("abcd");
  // insert places bytes at the cursor, shifts the rest right and leaves the cursor after them, so
  // 0 becomes 2 and later 4 becomes 5.
  pack.insert("XY", 2);
  EXPECT_EQ(pack.toString(), "XYabcd");
  EXPECT_EQ(pack.position(), 2u);

  pack.seek(4, ZunMemStream::kSeekBegin);
  pack.insert("-", 1);
  EXPECT_EQ(pack.toString(), "XYab-cd");
  EXPECT_EQ(pack.position(), 5u);

  pack.seekEnd();
  pack.insert("!", 1);
  EXPECT_EQ(pack.toString(), "XYab-cd!");
  // A null source inserts nothing, so the size stays 8.
  pack.insert(nullptr, 1);
  EXPECT_EQ(pack.size(), 8u);
}

TEST(MemPackTest, AppendMovesTheCursorToTheEnd) {
  MemPack pack = packOf("ab");
  // append returns the new size and moves the cursor to the end. With a null source it only
  // reports the size.
  EXPECT_EQ(pack.append("cd", 2), 4u);
  pack.seekStart();
  EXPECT_EQ(pack.append(nullptr, 2), 4u);
  EXPECT_EQ(pack.toString(), "abcd");
}

TEST(MemPackTest, ResizeClampsTheCursorAndZeroesOnRequest) {
  MemPack pack = packOf("abcdef");
  pack.seekEnd();
  // Shrinking below the cursor pulls it to the new end, while growing pads with zero bytes and
  // keeps the cursor.
  pack.resize(3, false);
  EXPECT_EQ(pack.toString(), "abc");
  EXPECT_EQ(pack.position(), 3u);

  pack.seek(1, ZunMemStream::kSeekBegin);
  pack.resize(5, false);
  EXPECT_EQ(pack.toString(), bytes({'a', 'b', 'c', 0, 0}));
  EXPECT_EQ(pack.position(), 1u);

  // true zeroes the whole buffer, not only the bytes added.
  pack.resize(4, true);
  EXPECT_EQ(pack.toString(), std::string(4, '\0'));
}

TEST(MemPackTest, WholeBufferOperations) {
  MemPack pack = packOf("abc");
  pack.fill(0x7A);
  EXPECT_EQ(pack.toString(), "zzz");
  pack.zeroAll();
  EXPECT_EQ(pack.toString(), std::string(3, '\0'));

  std::string other = "hello";
  pack.seekStart();
  // The contents are exchanged with the string and the cursor moves to the new end, 5.
  pack.swapContents(other);
  EXPECT_EQ(pack.toString(), "hello");
  EXPECT_EQ(other, std::string(3, '\0'));
  EXPECT_EQ(pack.position(), 5u);

  pack.seek(1, ZunMemStream::kSeekBegin);
  // cursorData points at the cursor, here position 1 of "hello".
  EXPECT_EQ(*pack.cursorData(), 'e');
  EXPECT_EQ(pack.data()[4], 'o');

  pack.clear();
  EXPECT_EQ(pack.size(), 0u);
  EXPECT_EQ(pack.position(), 0u);
}

TEST(MemPackTest, AppendRandomAddsExactlyNBytes) {
  MemPack pack = packOf("H");
  // appendRandom returns the new size, 1 + 7 = 8, and a count of zero adds nothing.
  EXPECT_EQ(pack.appendRandom(7), 8u);
  EXPECT_EQ(pack.size(), 8u);
  EXPECT_EQ(pack.toString()[0], 'H');
  EXPECT_EQ(pack.appendRandom(0), 8u);

  // Each call reseeds from the clocks and the previous state, so two
  // consecutive draws differ even within one clock tick.
  MemPack a;
  MemPack b;
  a.appendRandom(64);
  b.appendRandom(64);
  EXPECT_NE(a.toString(), b.toString());
}

}  // namespace
