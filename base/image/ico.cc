/*
 * Reads and writes icon files. decode checks the six-byte header and the 16-byte directory
 * entries, then turns each entry's data into 32-bit RGBA, as PNG through libpng's simplified API
 * or as a headerless bitmap with colour rows and mask rows. One pixel budget, kMaxTotalPixels, is
 * shared by all entries and shrinks after each, so many entries cannot together exceed it.
 * addImage, fitting and deepest fill and query the image list; encode writes each image as PNG
 * when a side reaches kMaxEncodedSide and as a 32-bit bitmap with a mask otherwise, then lays out
 * header, directory and data in that order.
 */
#include "base/image/ico.h"

#include <png.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/span_reader.h"

namespace ZunImage {
namespace {

constexpr std::size_t kHeaderSize = 6;
constexpr std::size_t kEntrySize = 16;
constexpr std::size_t kInfoHeaderSize = 40;
constexpr std::uint16_t kTypeIcon = 1;
// The directory count is a 16-bit field, so addImage refuses images beyond this many.
constexpr std::size_t kMaxImages = 0xFFFF;
constexpr std::uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Little-endian; only the low 16 bits are kept: 0x12345 writes 0x45 then 0x23.
void putU16(std::vector<std::uint8_t>& out, std::uint32_t v) {
  out.push_back(static_cast<std::uint8_t>(v));
  out.push_back(static_cast<std::uint8_t>(v >> 8));
}

void putU32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  putU16(out, v & 0xFFFF);
  putU16(out, v >> 16);
}

// Overwrites four bytes that already exist in out, little-endian; used to fill directory entries
// after the vector was resized.
void setU32(std::vector<std::uint8_t>& out, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// Bytes of one bitmap row of `width` pixels at `bits` per pixel, padded to
// four bytes.
std::size_t rowStride(std::uint32_t width, std::uint32_t bits) {
  // Worked: width 5 at 4 bits is 20 bits, (20+31)/32*4 = 4 bytes; width 33 at 1 bit is
  // (33+31)/32*4 = 8 bytes.
  return (static_cast<std::size_t>(width) * bits + 31) / 32 * 4;
}

bool isPng(std::span<const std::uint8_t> data) {
  return data.size() >= sizeof(kPngSignature) && std::memcmp(data.data(), kPngSignature, sizeof(kPngSignature)) == 0;
}

// The simplified libpng API keeps its setjmp/longjmp error handling inside
// libpng and reports failure through its return values.
std::optional<Image> decodePng(std::span<const std::uint8_t> data, std::size_t pixel_budget, std::string& error) {
  png_image png;
  // The struct must be zeroed and its version set before the begin call accepts it.
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, data.data(), data.size())) {
    error = std::string("bad PNG entry: ") + png.message;
    return std::nullopt;
  }
  // Sides and the remaining budget are checked before any pixel memory is allocated; the state
  // from the begin call is freed on this path.
  if (png.width == 0 || png.height == 0 || png.width > ICO::kMaxDecodedSide || png.height > ICO::kMaxDecodedSide ||
      static_cast<std::size_t>(png.width) * png.height > pixel_budget) {
    png_image_free(&png);
    error = "PNG entry too large";
    return std::nullopt;
  }
  // Asking for RGBA makes libpng convert any colour type to four 8-bit channels, which is what
  // PNG_IMAGE_SIZE sizes.
  png.format = PNG_FORMAT_RGBA;
  Image image;
  image.width = png.width;
  image.height = png.height;
  image.rgba.resize(PNG_IMAGE_SIZE(png));
  // Recorded as 32 bits whatever the PNG's own depth, which is the figure fitting and deepest
  // compare.
  image.bits = 32;
  // A zero row stride means rows packed at width*4; on failure the read state is freed here before
  // returning.
  if (!png_image_finish_read(&png, nullptr, image.rgba.data(), 0, nullptr)) {
    error = std::string("bad PNG entry: ") + png.message;
    png_image_free(&png);
    return std::nullopt;
  }
  return image;
}

std::optional<Image> decodeBitmap(std::span<const std::uint8_t> data, std::size_t pixel_budget, std::string& error) {
  const base::SpanReader in(data);
  std::uint32_t header_size = 0, raw_width = 0, raw_height = 0, compression = 0, colours_used = 0;
  std::uint16_t planes = 0, bits = 0;
  // Each field is read at a fixed offset of the info header and any failed read refuses the entry;
  // header_size must be at least 40 and lie within the data.
  if (!in.le(0, header_size) || header_size < kInfoHeaderSize || header_size > data.size() ||
      !in.le(4, raw_width) || !in.le(8, raw_height) || !in.le(12, planes) || !in.le(14, bits) ||
      !in.le(16, compression) || !in.le(32, colours_used)) {
    error = "bad bitmap header";
    return std::nullopt;
  }
  // The stored height counts the colour rows and the mask rows.
  const auto width = static_cast<std::int32_t>(raw_width);
  // Read as signed so that a negative width or height falls to the check below.
  const auto double_height = static_cast<std::int32_t>(raw_height);
  // The colour rows are half the stored height: 64 gives h = 32, followed by 32 mask rows; an odd
  // height drops its extra row.
  if (width <= 0 || double_height < 2 || static_cast<std::uint32_t>(width) > ICO::kMaxEncodedSide ||
      static_cast<std::uint32_t>(double_height / 2) > ICO::kMaxEncodedSide) {
    error = "bad bitmap size";
    return std::nullopt;
  }
  const auto w = static_cast<std::uint32_t>(width);
  const auto h = static_cast<std::uint32_t>(double_height / 2);
  // The budget is checked before the RGBA buffer is sized.
  if (static_cast<std::size_t>(w) * h > pixel_budget) {
    error = "bitmap entry too large";
    return std::nullopt;
  }
  // Only uncompressed entries of 1, 4, 8, 24 or 32 bits decode.
  if (compression != 0 || (bits != 1 && bits != 4 && bits != 8 && bits != 24 && bits != 32)) {
    error = "unsupported bitmap format";
    return std::nullopt;
  }

  std::size_t palette_size = 0;
  if (bits <= 8) {
    // colours_used 0 means a full palette: at 8 bits that is 256 entries of 4 bytes, 1024 bytes
    // after the header.
    const std::uint32_t full = 1u << bits;
    if (colours_used > full) {
      error = "bad bitmap palette";
      return std::nullopt;
    }
    palette_size = colours_used == 0 ? full : colours_used;
  }
  const auto palette = in.slice(header_size, palette_size * 4);
  const std::size_t colour_at = header_size + palette_size * 4;
  const std::size_t colour_stride = rowStride(w, bits);
  const auto colour = in.slice(colour_at, colour_stride * h);
  // An empty slice means its range does not fit in the entry's data.
  if (!palette || !colour) {
    error = "bitmap entry truncated";
    return std::nullopt;
  }
  const std::size_t mask_stride = rowStride(w, 1);
  // A 32-bit entry carries its transparency in the alpha bytes; some writers
  // leave its mask out.
  auto mask = in.slice(colour_at + colour_stride * h, mask_stride * h);
  if (!mask && bits != 32) {
    error = "bitmap mask truncated";
    return std::nullopt;
  }

  Image image;
  image.width = w;
  image.height = h;
  image.bits = bits;
  image.rgba.resize(static_cast<std::size_t>(w) * h * 4);
  bool any_alpha = false;
  for (std::uint32_t y = 0; y < h; ++y) {
    // Rows are stored bottom to top.
    const std::uint8_t* row = colour->data() + (h - 1 - y) * colour_stride;
    std::uint8_t* out = image.rgba.data() + static_cast<std::size_t>(y) * w * 4;
    for (std::uint32_t x = 0; x < w; ++x, out += 4) {
      // These pixels are stored blue, green, red (and alpha) and are swapped into RGBA; any_alpha
      // notes whether any alpha byte is nonzero.
      if (bits == 32 || bits == 24) {
        const std::uint8_t* p = row + static_cast<std::size_t>(x) * (bits / 8);
        out[0] = p[2];
        out[1] = p[1];
        out[2] = p[0];
        out[3] = bits == 32 ? p[3] : 255;
        any_alpha = any_alpha || (bits == 32 && p[3] != 0);
        continue;
      }
      // Packed indices take the high bits first: at 4 bits, x = 3 starts at bit 12, in byte 1 with
      // shift 8-4-4 = 0, so it is the low nibble.
      const std::size_t bit_at = static_cast<std::size_t>(x) * bits;
      const unsigned shift = 8 - bits - static_cast<unsigned>(bit_at % 8);
      const unsigned index = (row[bit_at / 8] >> shift) & ((1u << bits) - 1);
      if (index < palette_size) {
        const std::uint8_t* entry = palette->data() + index * 4;
        out[0] = entry[2];
        out[1] = entry[1];
        out[2] = entry[0];
      }  // an index past the palette reads as black
      out[3] = 255;
    }
  }
  // Without alpha bytes of its own the mask decides: a set bit is transparent.
  if (mask && !any_alpha) {
    // A 32-bit entry whose alpha bytes are all zero counts as having none, so its mask decides
    // when present.
    for (std::uint32_t y = 0; y < h; ++y) {
      const std::uint8_t* row = mask->data() + (h - 1 - y) * mask_stride;
      for (std::uint32_t x = 0; x < w; ++x) {
        // Mask bits also run high bit first: x = 10 reads bit 7-2 = 5 of byte 1.
        const bool transparent = (row[x / 8] >> (7 - x % 8)) & 1;
        image.rgba[(static_cast<std::size_t>(y) * w + x) * 4 + 3] = transparent ? 0 : 255;
      }
    }
  }
  return image;
}

// The first write call only fills size when given a null buffer; the second writes. An empty
// result tells encode() the image failed.
std::vector<std::uint8_t> encodePng(const Image& image) {
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = image.width;
  png.height = image.height;
  png.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&png, nullptr, &size, 0, image.rgba.data(), 0, nullptr)) return {};
  std::vector<std::uint8_t> out(size);
  if (!png_image_write_to_memory(&png, out.data(), &size, 0, image.rgba.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}

std::vector<std::uint8_t> encodeBitmap(const Image& image) {
  const std::uint32_t w = image.width;
  const std::uint32_t h = image.height;
  const std::size_t colour_stride = rowStride(w, 32);
  const std::size_t mask_stride = rowStride(w, 1);
  std::vector<std::uint8_t> out;
  out.reserve(kInfoHeaderSize + (colour_stride + mask_stride) * h);
  // A 40-byte info header with the height doubled for colour rows plus mask rows, the layout
  // decodeBitmap reads.
  putU32(out, kInfoHeaderSize);
  putU32(out, w);
  putU32(out, h * 2);
  putU16(out, 1);   // planes
  putU16(out, 32);  // bits per pixel
  putU32(out, 0);   // uncompressed
  // The image size field covers colour and mask rows together.
  putU32(out, static_cast<std::uint32_t>((colour_stride + mask_stride) * h));
  for (int i = 0; i < 4; ++i) putU32(out, 0);  // resolution and palette: unused
  // Rows go bottom to top; y-- > 0 counts h-1 down to 0 without wrapping the unsigned counter.
  for (std::uint32_t y = h; y-- > 0;) {
    const std::uint8_t* p = image.rgba.data() + static_cast<std::size_t>(y) * w * 4;
    for (std::uint32_t x = 0; x < w; ++x, p += 4) out.insert(out.end(), {p[2], p[1], p[0], p[3]});
  }
  for (std::uint32_t y = h; y-- > 0;) {
    std::vector<std::uint8_t> row(mask_stride, 0);
    const std::uint8_t* p = image.rgba.data() + static_cast<std::size_t>(y) * w * 4;
    for (std::uint32_t x = 0; x < w; ++x) {
      // A mask bit is set only where alpha is exactly 0; partial alpha stays in the colour bytes.
      if (p[x * 4 + 3] == 0) row[x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    }
    out.insert(out.end(), row.begin(), row.end());
  }
  return out;
}

}  // namespace

// Any failing entry ends the whole decode with nullopt; error, when non-null, receives the reason.
std::optional<ICO> ICO::decode(std::span<const std::uint8_t> bytes, std::string* error) {
  std::string reason;
  const auto fail = [&](std::string why) -> std::optional<ICO> {
    if (error) *error = std::move(why);
    return std::nullopt;
  };
  const base::SpanReader in(bytes);
  std::uint16_t reserved = 0, type = 0, count = 0;
  if (!in.le(0, reserved) || !in.le(2, type) || !in.le(4, count)) return fail("truncated header");
  if (reserved != 0 || type != kTypeIcon) return fail("not an icon file");
  // The header reads succeeded, so the size is at least 6 and the subtraction cannot wrap; a count
  // of 2 needs 32 directory bytes.
  if (bytes.size() - kHeaderSize < static_cast<std::size_t>(count) * kEntrySize) return fail("truncated directory");

  ICO ico;
  ico.images_.reserve(count);
  std::size_t budget = kMaxTotalPixels;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t entry = kHeaderSize + i * kEntrySize;
    std::uint32_t size = 0, offset = 0;
    // Only each entry's size and offset fields are read; its other fields are not trusted.
    if (!in.le(entry + 8, size) || !in.le(entry + 12, offset)) return fail("truncated directory");
    const auto data = in.slice(offset, size);
    if (!data) return fail("image data past the end of the file");
    // The sides in the directory are advisory; the image data has the real ones.
    std::optional<Image> image =
        isPng(*data) ? decodePng(*data, budget, reason) : decodeBitmap(*data, budget, reason);
    if (!image) return fail(std::move(reason));
    // Each decoder refused anything beyond the remaining budget, so this never goes below zero.
    budget -= static_cast<std::size_t>(image->width) * image->height;
    ico.images_.push_back(std::move(*image));
  }
  return ico;
}

// Refuses an empty image, a side over kMaxEncodedSide, a buffer not exactly width*height*4 bytes,
// or a full list.
bool ICO::addImage(Image image) {
  if (image.width == 0 || image.height == 0 || image.width > kMaxEncodedSide || image.height > kMaxEncodedSide ||
      image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4 || images_.size() >= kMaxImages) {
    return false;
  }
  images_.push_back(std::move(image));
  return true;
}

// The widest image no wider than max_width, with more bits breaking ties and the first kept on a
// full tie; nullptr when none fits.
const Image* ICO::fitting(std::uint32_t max_width) const {
  const Image* best = nullptr;
  for (const Image& image : images_) {
    if (image.width > max_width) continue;
    if (best == nullptr || image.width > best->width || (image.width == best->width && image.bits > best->bits)) {
      best = &image;
    }
  }
  return best;
}

// The most bits per pixel, with width breaking ties and the first kept on a full tie; nullptr for
// an empty list.
const Image* ICO::deepest() const {
  const Image* best = nullptr;
  for (const Image& image : images_) {
    if (best == nullptr || image.bits > best->bits || (image.bits == best->bits && image.width > best->width)) {
      best = &image;
    }
  }
  return best;
}

std::vector<std::uint8_t> ICO::encode() const {
  std::vector<std::vector<std::uint8_t>> blobs;
  blobs.reserve(images_.size());
  for (const Image& image : images_) {
    const bool as_png = image.width == kMaxEncodedSide || image.height == kMaxEncodedSide;
    blobs.push_back(as_png ? encodePng(image) : encodeBitmap(image));
    // One failed encode makes the whole result empty.
    if (blobs.back().empty()) return {};
  }
  std::vector<std::uint8_t> out;
  putU16(out, 0);
  putU16(out, kTypeIcon);
  putU16(out, static_cast<std::uint32_t>(images_.size()));
  // The directory is zero-filled so the fields not set below stay 0.
  out.resize(kHeaderSize + images_.size() * kEntrySize);
  // Image data starts right after the directory: with 2 images, at 6 + 2*16 = 38.
  std::size_t offset = out.size();
  for (std::size_t i = 0; i < images_.size(); ++i) {
    const std::size_t entry = kHeaderSize + i * kEntrySize;
    // A side of 256 is written as 0.
    out[entry + 0] = static_cast<std::uint8_t>(images_[i].width & 0xFF);
    out[entry + 1] = static_cast<std::uint8_t>(images_[i].height & 0xFF);
    // Every entry claims 1 plane and 32 bits, matching what both encoders produce.
    out[entry + 4] = 1;   // planes
    out[entry + 6] = 32;  // bits per pixel
    setU32(out, entry + 8, static_cast<std::uint32_t>(blobs[i].size()));
    setU32(out, entry + 12, static_cast<std::uint32_t>(offset));
    offset += blobs[i].size();
  }
  for (const auto& blob : blobs) out.insert(out.end(), blob.begin(), blob.end());
  return out;
}

}  // namespace ZunImage
