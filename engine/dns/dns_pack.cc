#include "engine/dns/dns_pack.h"

#include <algorithm>
#include <array>

namespace ZunDNS {
namespace {

constexpr std::uint8_t kPointerBits = 0xC0;
constexpr std::uint16_t kPointerMark = 0xC000;
// A pointer holds a 14-bit offset.
constexpr std::size_t kMaxPointerTarget = 0x3FFF;
constexpr std::size_t kMaxLabel = 63;
constexpr std::size_t kMaxName = 255;
constexpr std::size_t kWorkArea = 256;

}  // namespace

DNSPack::DNSPack(std::uint32_t n, bool zero) : MemPack(n, zero) {}

void DNSPack::clear() {
  MemPack::clear();
  visitedStarts.clear();
}

std::string DNSPack::readName(bool followPointers) {
  // Pointer chains are walked in a loop rather than by recursion so that a
  // crafted message cannot exhaust the stack. Each level's start is pushed
  // on visitedStarts exactly as a recursive reader would, and all of them
  // are popped before returning.
  const std::size_t outerDepth = visitedStarts.size();
  std::string text;
  std::size_t levelStart = 0;  // where the current level's own text begins
  std::uint32_t start = position();
  std::uint32_t resumeAt = 0;
  bool jumped = false;

  for (;;) {
    if (std::find(visitedStarts.begin(), visitedStarts.end(), start) != visitedStarts.end()) break;
    bool hop = false;
    std::uint32_t target = 0;
    for (std::uint8_t length = readUint8(); length != 0; length = readUint8()) {
      if ((length & kPointerBits) == kPointerBits) {
        if (!followPointers) break;
        target = (static_cast<std::uint32_t>(length & ~kPointerBits) << 8) | readUint8();
        hop = true;
        break;
      }
      if (text.size() > levelStart) text += '.';
      text += readBytes(length);
    }
    if (!hop) break;
    if (!jumped) {
      resumeAt = position();
      jumped = true;
    }
    // The dot separates this level's labels from whatever the target holds,
    // even when that turns out to be empty.
    if (text.size() > levelStart) text += '.';
    levelStart = text.size();
    visitedStarts.push_back(start);
    if (visitedStarts.size() - outerDepth > kMaxPointerHops || text.size() > kMaxNameText) break;
    start = seek(target, ZunMemStream::kSeekBegin);
  }

  visitedStarts.resize(outerDepth);
  if (jumped) seek(resumeAt, ZunMemStream::kSeekBegin);
  return text;
}

void DNSPack::writeName(std::string_view name, bool compress) {
  if (name.size() > kMaxName) throw NameEncodingError(kNameTooLongText);
  if (name.empty()) {
    writeUint8(0);
    return;
  }

  std::string_view body = name;
  if (body.back() == '.') body.remove_suffix(1);

  // Encoded form: length-prefixed labels and the zero byte. labelAt holds
  // each label's offset in it; a 254-character body has at most 255 labels.
  std::array<std::uint8_t, kWorkArea> work{};
  std::array<std::uint16_t, kWorkArea> labelAt{};
  std::size_t length = 0;
  std::size_t labels = 0;
  if (!body.empty()) {
    std::size_t from = 0;
    for (;;) {
      const std::size_t dot = std::min(body.find('.', from), body.size());
      const std::size_t labelLength = dot - from;
      if (labelLength > kMaxLabel) throw NameEncodingError(kLabelTooLongText);
      // One byte must stay free for the closing zero.
      if (length + 1 + labelLength > kWorkArea - 1) throw NameEncodingError(kNameTooLongText);
      labelAt[labels++] = static_cast<std::uint16_t>(length);
      work[length++] = static_cast<std::uint8_t>(labelLength);
      std::copy_n(body.data() + from, labelLength, work.data() + length);
      length += labelLength;
      if (dot == body.size()) break;
      from = dot + 1;
    }
  }
  work[length++] = 0;

  if (compress) {
    for (std::size_t i = 0; i < labels; ++i) {
      const std::string_view rest(reinterpret_cast<const char*>(work.data()) + labelAt[i], length - labelAt[i]);
      const std::string_view written(reinterpret_cast<const char*>(data()), position());
      const std::size_t found = written.find(rest);
      // An occurrence beyond 14 bits cannot be pointed at; writing the
      // label out keeps the message correct.
      if (found != std::string_view::npos && found <= kMaxPointerTarget) {
        writeUint16(static_cast<std::uint16_t>(kPointerMark | found));
        return;
      }
      const std::size_t labelEnd = i + 1 < labels ? labelAt[i + 1] : length - 1;
      (void)write(work.data() + labelAt[i], static_cast<std::uint32_t>(labelEnd - labelAt[i]));
    }
    writeUint8(0);
    return;
  }
  (void)write(work.data(), static_cast<std::uint32_t>(length));
}

std::string DNSPack::readCharString() {
  const std::uint8_t length = readUint8();
  if (length == 0) return {};
  return readBytes(length);
}

void DNSPack::writeCharString(std::string_view text) {
  const auto length = static_cast<std::uint8_t>(text.size() % 256);
  writeUint8(length);
  (void)write(text.data(), length);
}

std::uint8_t DNSPack::readUint8() {
  std::uint8_t value = 0;
  (void)read(&value, 1);
  return value;
}

std::uint16_t DNSPack::readUint16() {
  std::uint8_t bytes[2] = {};
  (void)read(bytes, sizeof bytes);
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

std::uint32_t DNSPack::readUint32() {
  std::uint8_t bytes[4] = {};
  (void)read(bytes, sizeof bytes);
  return (static_cast<std::uint32_t>(bytes[0]) << 24) | (static_cast<std::uint32_t>(bytes[1]) << 16) |
         (static_cast<std::uint32_t>(bytes[2]) << 8) | bytes[3];
}

void DNSPack::writeUint8(std::uint8_t value) { (void)write(&value, 1); }

void DNSPack::writeUint16(std::uint16_t value) {
  const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  (void)write(bytes, sizeof bytes);
}

void DNSPack::writeUint32(std::uint32_t value) {
  const std::uint8_t bytes[4] = {static_cast<std::uint8_t>(value >> 24), static_cast<std::uint8_t>(value >> 16),
                                 static_cast<std::uint8_t>(value >> 8), static_cast<std::uint8_t>(value)};
  (void)write(bytes, sizeof bytes);
}

}  // namespace ZunDNS
