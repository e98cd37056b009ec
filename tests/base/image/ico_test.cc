/*
 * Tests the ICO codec: encode and decode round trips at several sizes, decoding of hand-built
 * bitmap and PNG entries at each supported depth, rejection of damaged files with an error
 * message, refusal of images the format cannot hold, and the choice of an image by size and depth.
 * The helpers build icon files byte by byte, little-endian as the format is, while PNG chunks are
 * big-endian. Because the test input is made independently of the encoder, the decoder is not
 * checked only against its own output.
 */
#include "base/image/ico.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using ZunImage::ICO;
using ZunImage::Image;
using Bytes = std::vector<std::uint8_t>;

void put16(Bytes& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void put32(Bytes& b, std::uint32_t v) {
  put16(b, v & 0xFFFF);
  put16(b, v >> 16);
}
void put32be(Bytes& b, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}
// The top byte is widened before the shift by 24, so the result does not overflow a signed int.
std::uint32_t get32(const Bytes& b, std::size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

// An icon file whose directory lists the given (offset, size) pairs followed
// by the payloads laid out one after the other; with `entries` left empty
// every payload gets its own entry.
Bytes iconFile(const std::vector<Bytes>& payloads) {
  Bytes out;
  // Reserved 0, type 1 for an icon, then the entry count; the damage cases overwrite byte 2 and
  // byte 4.
  put16(out, 0);
  put16(out, 1);
  put16(out, static_cast<std::uint32_t>(payloads.size()));
  // Payloads start after the 6-byte header and 16 bytes per directory entry, so a single payload
  // begins at 22 and its offset sits at bytes 18 to 21.
  std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * payloads.size());
  for (const Bytes& p : payloads) {
    // Width, height, colour count and reserved byte are all 0, so the pixel sizes the tests expect
    // can only come from the payload.
    out.insert(out.end(), {0, 0, 0, 0});
    put16(out, 1);
    put16(out, 32);
    put32(out, static_cast<std::uint32_t>(p.size()));
    put32(out, offset);
    offset += static_cast<std::uint32_t>(p.size());
  }
  for (const Bytes& p : payloads) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A bitmap entry: info header, palette (BGRx), colour rows and mask rows as
// given (bottom row first, already padded).
Bytes bitmapEntry(std::int32_t width, std::int32_t height, std::uint16_t bits, const Bytes& palette,
                  const Bytes& colour_rows, const Bytes& mask_rows, std::uint32_t colours_used = 0) {
  Bytes b;
  put32(b, 40);
  put32(b, static_cast<std::uint32_t>(width));
  // The height field covers the colour rows and the mask together, hence twice the image height.
  put32(b, static_cast<std::uint32_t>(height * 2));
  put16(b, 1);
  put16(b, bits);
  put32(b, 0);
  put32(b, 0);
  put32(b, 0);
  put32(b, 0);
  // The colours-used count; 0 leaves the palette at the full size for the depth.
  put32(b, colours_used);
  put32(b, 0);
  b.insert(b.end(), palette.begin(), palette.end());
  b.insert(b.end(), colour_rows.begin(), colour_rows.end());
  b.insert(b.end(), mask_rows.begin(), mask_rows.end());
  return b;
}

void pngChunk(Bytes& out, const char* type, const Bytes& data) {
  // The length counts only the data, while the CRC covers the type and the data, which is why both
  // are gathered in body first.
  put32be(out, static_cast<std::uint32_t>(data.size()));
  Bytes body(type, type + 4);
  body.insert(body.end(), data.begin(), data.end());
  out.insert(out.end(), body.begin(), body.end());
  put32be(out, static_cast<std::uint32_t>(crc32(0, body.data(), static_cast<uInt>(body.size()))));
}

// An 8-bit RGBA PNG stream written by hand (no filter on any row).
Bytes pngStream(std::uint32_t width, std::uint32_t height, const Bytes& rgba) {
  Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  Bytes ihdr;
  put32be(ihdr, width);
  put32be(ihdr, height);
  // Bit depth 8, colour type 6 (RGBA), then compression, filter and interlace all 0.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  pngChunk(out, "IHDR", ihdr);
  Bytes raw;
  for (std::uint32_t y = 0; y < height; ++y) {
    raw.push_back(0);
    raw.insert(raw.end(), rgba.begin() + y * width * 4, rgba.begin() + (y + 1) * width * 4);
  }
  // compressBound gives a buffer that compress cannot overrun; the buffer is then shrunk to the
  // size compress reports.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  Bytes idat(size);
  compress(idat.data(), &size, raw.data(), static_cast<uLong>(raw.size()));
  idat.resize(size);
  pngChunk(out, "IDAT", idat);
  pngChunk(out, "IEND", {});
  return out;
}

// Every pixel different, with opaque, clear and half-transparent ones.
Image patterned(std::uint32_t w, std::uint32_t h) {
  Image image{w, h, {}};
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      // (x + y) % 3 cycles alpha through 0, 255 and 128: (0,0) is clear, (1,0) opaque, (2,0) half.
      const std::uint8_t alpha = (x + y) % 3 == 0 ? 0 : ((x + y) % 3 == 1 ? 255 : 128);
      image.rgba.insert(image.rgba.end(), {static_cast<std::uint8_t>(x * 7 + y), static_cast<std::uint8_t>(y * 5),
                                           static_cast<std::uint8_t>(x ^ y), alpha});
    }
  }
  return image;
}

TEST(IcoRoundTrip, EncodeThenDecodeGivesTheSameImages) {
  struct Size {
    std::uint32_t w, h;
    bool png;
  };
  // 7x5 is a size off the usual grid; only the 256x256 image is expected to be stored as PNG.
  const Size sizes[] = {{16, 16, false}, {32, 32, false}, {48, 48, false}, {7, 5, false}, {256, 256, true}};
  ICO all;
  for (const Size& s : sizes) {
    SCOPED_TRACE(std::to_string(s.w) + "x" + std::to_string(s.h));
    ICO one;
    ASSERT_TRUE(one.addImage(patterned(s.w, s.h)));
    ASSERT_TRUE(all.addImage(patterned(s.w, s.h)));
    const Bytes file = one.encode();
    ASSERT_GT(file.size(), 22u);
    // Directory byte 6 is the width, so 256 appears as 256 & 0xFF = 0.
    EXPECT_EQ(file[6], s.w & 0xFF);
    // The first payload's offset, used to check whether it starts with the PNG signature.
    const std::uint32_t offset = get32(file, 18);
    EXPECT_EQ(file[offset] == 0x89 && file[offset + 1] == 'P', s.png);
    const auto back = ICO::decode(file);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->images(), one.images());
  }
  const Bytes file = all.encode();
  const auto back = ICO::decode(file);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->images(), all.images());

  // Every shorter prefix of the file is damaged.
  for (std::size_t n = 0; n < file.size(); n += (n < 200 ? 1 : 97)) {
    EXPECT_FALSE(ICO::decode(std::span(file.data(), n))) << n;
  }
  // An empty icon still encodes to a file that decodes to no images.
  EXPECT_EQ(ICO::decode(ICO().encode())->images().size(), 0u);
}

TEST(IcoDecode, ReadsHandBuiltBitmapAndPngEntries) {
  // 3x2 pixels; the mask makes the top-left and bottom-right pixel clear.
  // Mask rows (bottom first): bottom row 001 -> 0x20, top row 100 -> 0x80.
  const Bytes mask = {0x20, 0, 0, 0, 0x80, 0, 0, 0};
  // Palette entries are blue, green, red and a reserved byte.
  const Bytes palette4 = {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0xFF, 0, 0xFF, 0, 0, 0};  // black white red blue
  // The expected image for palette indices top {0,1,2} bottom {3,2,1}.
  const Bytes expected = {0, 0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 255, 0, 0, 255, 255, 255, 0, 0, 255, 255, 255, 255, 0};
  struct Case {
    const char* name;
    Bytes entry;
    Bytes rgba;
  };
  // Colour rows run bottom row first, each padded to four bytes: the 8-bit rows {3,2,1,0} then
  // {0,1,2,0} are bottom {3,2,1} and top {0,1,2}, and at 4 bits the high nibble comes first, so
  // 0x32 0x10 is 3,2,1. Pixels of 24 and 32 bits are stored blue first, so the 32-bit top row
  // 4,5,6,0xFF comes out as RGBA 6,5,4,255.
  const Case cases[] = {
      {"1 bit", bitmapEntry(3, 2, 1, {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0}, {0xA0, 0, 0, 0, 0x40, 0, 0, 0}, mask),
       {0, 0, 0, 0, 255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 255, 0, 0, 0, 255, 255, 255, 255, 0}},
      {"4 bit", bitmapEntry(3, 2, 4, palette4, {0x32, 0x10, 0, 0, 0x01, 0x20, 0, 0}, mask, 4), expected},
      {"8 bit", bitmapEntry(3, 2, 8, palette4, {3, 2, 1, 0, 0, 1, 2, 0}, mask, 4), expected},
      {"24 bit",
       bitmapEntry(3, 2, 24, {}, {0xFF, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0, 0, 0xFF, 0, 0, 0},
                   mask),
       expected},
      // Alpha bytes present: they win over the mask.
      {"32 bit", bitmapEntry(1, 2, 32, {}, {1, 2, 3, 0x80, 4, 5, 6, 0xFF}, {0x80, 0, 0, 0, 0x80, 0, 0, 0}),
       {6, 5, 4, 0xFF, 3, 2, 1, 0x80}},
      // No alpha at all: the mask decides.
      {"32 bit, mask", bitmapEntry(1, 2, 32, {}, {1, 2, 3, 0, 4, 5, 6, 0}, {0x80, 0, 0, 0, 0, 0, 0, 0}),
       {6, 5, 4, 255, 3, 2, 1, 0}},
      {"png", pngStream(2, 1, {1, 2, 3, 4, 250, 251, 252, 253}), {1, 2, 3, 4, 250, 251, 252, 253}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    const auto ico = ICO::decode(iconFile({c.entry}), &error);
    ASSERT_TRUE(ico) << error;
    ASSERT_EQ(ico->images().size(), 1u);
    const Image& image = ico->images()[0];
    // Four bytes per pixel: width times height times four.
    EXPECT_EQ(image.width * image.height * 4, c.rgba.size());
    EXPECT_EQ(image.rgba, c.rgba);
  }
}

TEST(IcoDecode, DamagedFilesAreErrors) {
  const Bytes good_bitmap = bitmapEntry(1, 1, 32, {}, {1, 2, 3, 4}, {0, 0, 0, 0});
  Bytes good_png = pngStream(2, 1, {1, 2, 3, 4, 5, 6, 7, 8});
  // Both good entries decode together, so each case below fails only because of its own change.
  ASSERT_TRUE(ICO::decode(iconFile({good_bitmap, good_png})));

  Bytes bad_crc = good_png;
  bad_crc[29] ^= 1;  // inside the IHDR CRC
  Bytes cut_png = good_png;
  // Dropping 20 bytes removes the 12-byte IEND chunk and the end of IDAT.
  cut_png.resize(cut_png.size() - 20);
  Bytes type_cursor = iconFile({good_bitmap});
  // Type 2 marks a cursor file, not an icon.
  type_cursor[2] = 2;
  Bytes count_too_big = iconFile({good_bitmap});
  // The count claims 9 entries while the file holds one entry's directory and data.
  count_too_big[4] = 9;
  Bytes offset_past_end = iconFile({good_bitmap});
  // The offset becomes 240 while the whole file is 22 + 48 = 70 bytes.
  offset_past_end[18] = 0xF0;
  Bytes size_past_end = iconFile({good_bitmap});
  // The size becomes 240 where the payload is 48 bytes, so 22 + 240 runs past the end.
  size_past_end[14] = 0xF0;
  Bytes size_wraps = iconFile({good_bitmap});
  // Size and offset both become 0xFFFFFFFF, whose sum does not fit in 32 bits.
  for (int i = 14; i < 22; ++i) size_wraps[i] = 0xFF;
  Bytes header_past_end = good_bitmap;
  header_past_end[1] = 1;  // info header of 296 bytes

  // Seventeen entries share one 1024x1024 stream of a few kilobytes: more
  // pixels than one file may decode to.
  const Bytes big_png = pngStream(1024, 1024, Bytes(1024 * 1024 * 4, 0));
  // Seventeen empty payloads give 17 directory entries, and the loop points every one of them at
  // the single PNG appended after them.
  Bytes shared = iconFile(std::vector<Bytes>(17, Bytes{}));
  const auto big_offset = static_cast<std::uint32_t>(shared.size());
  for (std::size_t i = 0; i < 17; ++i) {
    const std::size_t e = 6 + i * 16;
    for (int k = 0; k < 4; ++k) {
      // Entry bytes 8 to 11 hold the payload size and 12 to 15 its offset, low byte first.
      shared[e + 8 + k] = static_cast<std::uint8_t>(big_png.size() >> (8 * k));
      shared[e + 12 + k] = static_cast<std::uint8_t>(big_offset >> (8 * k));
    }
  }
  shared.insert(shared.end(), big_png.begin(), big_png.end());
  // The file stays under 100000 bytes, so this case can only fail on the total of decoded pixels,
  // 17 * 1024 * 1024, not on input size.
  ASSERT_LT(shared.size(), 100000u);

  struct Case {
    const char* name;
    Bytes file;
  };
  const Case cases[] = {
      {"empty", {}},
      {"truncated header", {0, 0, 1, 0, 1}},
      {"not an icon", type_cursor},
      {"count larger than the data", count_too_big},
      {"offset past the end", offset_past_end},
      {"size past the end", size_past_end},
      {"offset plus size wraps", size_wraps},
      {"info header past the entry", iconFile({header_past_end})},
      {"zero width", iconFile({bitmapEntry(0, 1, 32, {}, {}, {})})},
      {"zero height", iconFile({bitmapEntry(1, 0, 32, {}, {}, {})})},
      {"negative width", iconFile({bitmapEntry(-4, 1, 32, {}, {}, {})})},
      {"huge bitmap", iconFile({bitmapEntry(100000, 100000, 32, {}, Bytes(64, 0), {})})},
      {"16 bits per pixel", iconFile({bitmapEntry(1, 1, 16, {}, {1, 2, 3, 4}, {0, 0, 0, 0})})},
      {"palette larger than the bit depth", iconFile({bitmapEntry(1, 1, 1, Bytes(12, 0), {0, 0, 0, 0}, {0, 0, 0, 0}, 3)})},
      {"colour rows truncated", iconFile({bitmapEntry(4, 4, 24, {}, Bytes(40, 0), {})})},
      {"mask missing", iconFile({bitmapEntry(1, 1, 8, Bytes(1024, 0), {0, 0, 0, 0}, {})})},
      {"png bad crc", iconFile({bad_crc})},
      {"png truncated", iconFile({cut_png})},
      {"png huge", iconFile({pngStream(5000, 1, Bytes(5000 * 4, 0))})},
      {"too many pixels in all", shared},
  };
  for (const Case& c : cases) {
    // Each failure must also fill in an error message.
    std::string error;
    EXPECT_FALSE(ICO::decode(c.file, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
}

TEST(IcoAddImage, RefusesImagesTheFormatCannotHold) {
  ICO ico;
  // Zero width, a side over 256, and 15 bytes where 2x2 needs 16 are each refused, and no refused
  // image is kept.
  EXPECT_FALSE(ico.addImage(Image{0, 16, {}}));
  EXPECT_FALSE(ico.addImage(Image{257, 1, Bytes(257 * 4, 0)}));
  EXPECT_FALSE(ico.addImage(Image{2, 2, Bytes(15, 0)}));
  EXPECT_TRUE(ico.images().empty());
  // A side of 256 is still accepted, and width and height may differ.
  EXPECT_TRUE(ico.addImage(Image{1, 256, Bytes(256 * 4, 9)}));
  const auto back = ICO::decode(ico.encode());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->images(), ico.images());
}


// A square bitmap entry of side `w` at `bits` per pixel, all zero (full
// palette for the palette depths), with its mask.
Bytes plainBitmap(std::int32_t w, std::uint16_t bits) {
  // Rows are padded to whole 32-bit words: 16 px at 4 bits take 8 bytes, at 24 bits 48 bytes, and
  // the 1-bit mask of 16 px takes 4.
  const std::size_t colour_stride = (static_cast<std::size_t>(w) * bits + 31) / 32 * 4;
  const std::size_t mask_stride = (static_cast<std::size_t>(w) + 31) / 32 * 4;
  // Palette depths get 2^bits four-byte entries, e.g. 256 * 4 = 1024 bytes at 8 bits; other depths
  // get none.
  const Bytes palette(bits <= 8 ? (std::size_t{1} << bits) * 4 : 0, 0);
  return bitmapEntry(w, w, bits, palette, Bytes(colour_stride * w, 0), Bytes(mask_stride * w, 0));
}

TEST(IcoChoices, FittingWidestThenDeepestAndDeepestThenWidest) {
  // index: 0 16px/8  1 16px/32  2 32px/4  3 32px/24  4 48px/32  5 16px/32 (tie of 1)
  const auto ico = ICO::decode(iconFile({plainBitmap(16, 8), plainBitmap(16, 32), plainBitmap(32, 4),
                                         plainBitmap(32, 24), pngStream(48, 48, Bytes(48 * 48 * 4, 0)),
                                         plainBitmap(16, 32)}));
  ASSERT_TRUE(ico);
  const auto& images = ico->images();
  ASSERT_EQ(images.size(), 6u);
  // A bitmap reports the depth from its header, and the PNG entry reports 32.
  EXPECT_EQ(images[0].bits, 8);
  EXPECT_EQ(images[2].bits, 4);
  EXPECT_EQ(images[4].bits, 32);
  const auto index = [&](const Image* image) { return image == nullptr ? -1 : static_cast<int>(image - images.data()); };
  EXPECT_EQ(index(ico->fitting(16)), 1);  // the deeper of two 16s; the later equal one loses
  // No entry is 31 wide or narrower except the 16s, so the 32s do not fit.
  EXPECT_EQ(index(ico->fitting(31)), 1);
  EXPECT_EQ(index(ico->fitting(32)), 3);  // the deeper 32
  EXPECT_EQ(index(ico->fitting(256)), 4);
  // Nothing is 15 pixels wide or narrower.
  EXPECT_EQ(index(ico->fitting(15)), -1);
  EXPECT_EQ(index(ico->deepest()), 4);    // 32 bits at 16 and 48: the widest

  const auto two = ICO::decode(iconFile({plainBitmap(32, 8), plainBitmap(16, 24), plainBitmap(48, 8)}));
  ASSERT_TRUE(two);
  // 24 bits beats the wider 8-bit entries: depth is compared before width.
  EXPECT_EQ(two->deepest(), &two->images()[1]);
  // An icon with no images offers no choice at all.
  EXPECT_EQ(ICO().deepest(), nullptr);
  EXPECT_EQ(ICO().fitting(16), nullptr);
}

}  // namespace
