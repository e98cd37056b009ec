// Byte buffer of one DNS message: MemPack plus DNS names and
// character-strings.
//
// All reads go through MemPack's bounds-checked reads: running out of bytes
// is never an error here, missing bytes read as 0 and a label or
// character-string longer than what remains reads as "". Not thread-safe;
// a DNSPack belongs to one message being decoded or encoded on one thread.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "engine/packet/mem_pack.h"

namespace ZunDNS {

// Raised by DNSPack::writeName when a name cannot be encoded; what() is one
// of kNameTooLongText / kLabelTooLongText.
class NameEncodingError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kNameTooLongText = "Domain name too long to be stored in dns message";
inline constexpr const char* kLabelTooLongText =
    "Encoding failed because of too long domain label (max length is 63 characters)";

class DNSPack : public ZunMemStream::MemPack {
 public:
  // n zero bytes, cursor at the end.
  explicit DNSPack(std::uint32_t n = 0, bool zero = true);

  // Empties the bytes and visitedStarts; cursor 0.
  void clear() override;

  // Reads a name at the cursor and returns it as dotted text without a
  // trailing dot. With followPointers a compression pointer is followed (its
  // target read recursively) and reading ends after it; without, reading
  // stops at the pointer's first byte and leaves the second unread.
  // A label length byte is a pointer only when both top bits are set; 0x40 to
  // 0xBF are plain labels of that length. Loops end through visitedStarts: a
  // name whose start is already being read yields "" (so "a" plus a pointer
  // to itself reads as "a."). Malformed input is cut short the same way when
  // a chain is longer than kMaxPointerHops pointers or the text already
  // exceeds kMaxNameText characters at a pointer.
  virtual std::string readName(bool followPointers);
  // readName at `cursor` instead of the buffer's cursor, which is left
  // alone: reads as readName would from there and moves `cursor` to where
  // readName would leave the buffer's cursor. For decoders that walk the
  // bytes with a cursor of their own.
  std::string readNameAt(std::uint32_t& cursor, bool followPointers);

  // Writes name at the cursor (growing the buffer as needed). A single
  // trailing dot is ignored; "" and "." are one zero byte; two dots in a row
  // give an empty label. With compress, the first label whose remainder of
  // the encoded name (labels and zero byte) already occurs among the bytes
  // before the cursor, at an offset a pointer can hold, is replaced by a
  // pointer to the lowest such offset.
  // Throws NameEncodingError(kNameTooLongText) for names over 255 characters
  // or whose encoding would exceed 256 bytes, NameEncodingError(
  // kLabelTooLongText) for a label over 63 bytes; nothing is written then.
  virtual void writeName(std::string_view name, bool compress);

  // One length byte, then that many bytes ("" when the length is 0 or fewer
  // bytes remain).
  virtual std::string readCharString();

  // One byte holding text's length modulo 256, then that many bytes of text.
  virtual void writeCharString(std::string_view text);

  // Big-endian numbers at the cursor. Reads return 0 for missing bytes;
  // writes grow the buffer as needed.
  [[nodiscard]] std::uint8_t readUint8();
  [[nodiscard]] std::uint16_t readUint16();
  [[nodiscard]] std::uint32_t readUint32();
  void writeUint8(std::uint8_t value);
  void writeUint16(std::uint16_t value);
  void writeUint32(std::uint32_t value);

  // Start offsets of the names being read at the moment, one per level of
  // pointer following; empty between readName calls.
  std::vector<std::uint32_t> visitedStarts;

  // Bounds that only malformed messages reach: a well-formed name has at
  // most 127 labels and 255 characters.
  static constexpr std::size_t kMaxPointerHops = 128;
  static constexpr std::size_t kMaxNameText = 255;
};

}  // namespace ZunDNS
