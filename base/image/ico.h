// Icon files (the ICO format): decoding a file into its images, collecting
// images, and encoding them back into one file.
//
// An image is 8-bit RGBA, rows top to bottom, not premultiplied. Decoding
// reads both kinds of entries an icon file holds: PNG streams and device-
// independent bitmaps (1, 4, 8, 24 and 32 bits per pixel, uncompressed, with
// the 1-bit transparency mask after the colour rows). Encoding writes a
// 256x256 image as a PNG stream (as the format requires for that size) and
// every smaller one as a 32-bit bitmap with its transparency mask, which all
// readers of the format understand.
//
// Damaged input is an error, never a crash: every count, offset and size is
// checked against the bytes, image sides are capped, and the pixels one file
// may decode to are capped in total so that a small file cannot demand a
// large allocation.
//
// Threads: an ICO object is a plain value; use one from one thread at a time.
// Different objects may be used on different threads at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace ZunImage {

struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;  // width * height * 4 bytes
  // Colour depth in bits per pixel: what the file's entry held (1, 4, 8,
  // 24 or 32 for a bitmap, 32 for a PNG stream). Encoding writes every
  // image at 32 bits, so a decoded encoding reads 32.
  std::uint16_t bits = 32;

  friend bool operator==(const Image&, const Image&) = default;
};

class ICO {
 public:
  // Largest side of an image this class stores or encodes (the format's own
  // limit).
  static constexpr std::uint32_t kMaxEncodedSide = 256;
  // Largest side a decoded PNG entry may have; bitmap entries are capped at
  // kMaxEncodedSide.
  static constexpr std::uint32_t kMaxDecodedSide = 1024;
  // Most pixels all images of one decoded file may hold together.
  static constexpr std::size_t kMaxTotalPixels = std::size_t{16} << 20;

  // Decodes an icon file. On damaged input returns nothing and, when `error`
  // is given, stores a short reason there. A file listing no images decodes
  // to an empty ICO.
  [[nodiscard]] static std::optional<ICO> decode(std::span<const std::uint8_t> bytes, std::string* error = nullptr);

  // Appends an image as a new entry. Refused (false, nothing changed) when a
  // side is 0 or above kMaxEncodedSide, the pixel buffer does not hold
  // exactly width * height * 4 bytes, or the file already holds 65535 images.
  [[nodiscard]] bool addImage(Image image);

  // The images in file order.
  [[nodiscard]] const std::vector<Image>& images() const { return images_; }

  // The choices among the images for a place of a given size (null when
  // no image qualifies):
  // - fitting: among the images at most `max_width` wide, the widest; of
  //   equal widths the deeper colour; of equal both the first in file order
  //   (a small icon of 16 or a large one of 32 pixels);
  // - deepest: the deepest colour; of equal depths the widest; of equal
  //   both the first.
  [[nodiscard]] const Image* fitting(std::uint32_t max_width) const;
  [[nodiscard]] const Image* deepest() const;

  // The whole icon file of all images, in order (a 6-byte header listing no
  // images when there are none). Empty only if PNG encoding failed.
  [[nodiscard]] std::vector<std::uint8_t> encode() const;

 private:
  std::vector<Image> images_;
};

}  // namespace ZunImage
