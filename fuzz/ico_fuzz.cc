// Feeds arbitrary bytes to the icon decoder. Any crash, sanitizer report or
// hang is a finding; so is a decoded image whose buffer does not match its
// sides, and a decoded file that does not survive encoding and decoding again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "base/image/ico.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto ico = ZunImage::ICO::decode(std::span(data, size));
  if (!ico) return 0;
  ZunImage::ICO copy;
  bool copyable = true;
  for (const ZunImage::Image& image : ico->images()) {
    if (image.rgba.size() != static_cast<std::size_t>(image.width) * image.height * 4) std::abort();
    if (image.width > ZunImage::ICO::kMaxDecodedSide || image.height > ZunImage::ICO::kMaxDecodedSide) std::abort();
    copyable = copyable && copy.addImage(image);
  }
  if (!copyable) return 0;
  const auto again = ZunImage::ICO::decode(copy.encode());
  if (!again || again->images() != ico->images()) std::abort();
  return 0;
}
