#include "engine/dns/dns_pack.h"

#include <algorithm>
#include <array>
#include <cstring>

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
  std::uint32_t at = position();
  std::string text = readNameAt(at, followPointers);
  (void)seek(at, ZunMemStream::kSeekBegin);
  return text;
}

std::string DNSPack::readNameAt(std::uint32_t& cursor, bool followPointers) {
  // Pointer chains are walked in a loop rather than by recursion so that a
  // crafted message cannot exhaust the stack. Each level's start is pushed
  // on visitedStarts exactly as a recursive reader would, and all of them
  // are popped before returning.
  //
  // The bytes are walked with a local cursor, bounds-checked against the
  // size at every step, and the buffer's cursor is set once at the end: a
  // name is read byte by byte, and going through the buffer's virtual
  // reads for each byte would cost more than the rest of the decoding.
  const std::uint8_t* const bytes = data();
  const std::uint32_t total = size();
  std::uint32_t at = std::min(cursor, total);
  auto nextByte = [&]() -> std::uint8_t { return at < total ? bytes[at++] : 0; };

  const std::size_t outerDepth = visitedStarts.size();
  std::string text;
  std::size_t levelStart = 0;  // where the current level's own text begins
  std::uint32_t start = at;
  std::uint32_t resumeAt = 0;
  bool jumped = false;

  for (;;) {
    if (std::find(visitedStarts.begin(), visitedStarts.end(), start) != visitedStarts.end()) break;
    bool hop = false;
    std::uint32_t target = 0;
    for (std::uint8_t length = nextByte(); length != 0; length = nextByte()) {
      if ((length & kPointerBits) == kPointerBits) {
        if (!followPointers) break;
        target = (static_cast<std::uint32_t>(length & ~kPointerBits) << 8) | nextByte();
        hop = true;
        break;
      }
      if (text.size() > levelStart) text += '.';
      // A label longer than what remains reads as "" and leaves the cursor
      // where it is.
      if (total - at >= length) {
        text.append(reinterpret_cast<const char*>(bytes + at), length);
        at += length;
      }
    }
    if (!hop) break;
    if (!jumped) {
      resumeAt = at;
      jumped = true;
    }
    // The dot separates this level's labels from whatever the target holds,
    // even when that turns out to be empty.
    if (text.size() > levelStart) text += '.';
    levelStart = text.size();
    visitedStarts.push_back(start);
    if (visitedStarts.size() - outerDepth > kMaxPointerHops || text.size() > kMaxNameText) break;
    at = std::min(target, total);  // a target past the end reads as the end
    start = at;
  }

  visitedStarts.resize(outerDepth);
  cursor = jumped ? resumeAt : at;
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
  // Only the part filled below is ever read: no need to zero them.
  std::array<std::uint8_t, kWorkArea> work;
  std::array<std::uint16_t, kWorkArea> labelAt;
  std::size_t length = 0;
  std::size_t labels = 0;
  if (!body.empty()) {
    std::size_t from = 0;
    for (;;) {
      // A plain scan: labels are a few bytes long, shorter than a library
      // search needs to pay off.
      std::size_t dot = from;
      while (dot < body.size() && body[dot] != '.') ++dot;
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

  if (!compress) {
    (void)write(work.data(), static_cast<std::uint32_t>(length));
    return;
  }

  // The whole name goes out in one write; label i is then looked for among
  // the bytes before it, which are exactly what writing label by label
  // would have left there. On a match the pointer replaces label i and
  // whatever of the name lies beyond it is taken back: cut off past the old
  // end, and the old bytes put back inside the buffer.
  const std::uint32_t start = position();
  const std::uint32_t oldSize = size();
  const std::uint32_t overlap = std::min(oldSize - start, static_cast<std::uint32_t>(length));
  std::array<std::uint8_t, kWorkArea> saved;
  if (overlap != 0) std::memcpy(saved.data(), cursorData(), overlap);
  if (write(work.data(), static_cast<std::uint32_t>(length)) != length) return;
  const auto* const bytes = reinterpret_cast<const char*>(data());
  for (std::size_t i = 0; i < labels; ++i) {
    const std::string_view rest(reinterpret_cast<const char*>(work.data()) + labelAt[i], length - labelAt[i]);
    const std::string_view written(bytes, start + labelAt[i]);
    const std::size_t found = written.find(rest);
    // An occurrence beyond 14 bits cannot be pointed at; the label stays
    // written out, which keeps the message correct.
    if (found == std::string_view::npos || found > kMaxPointerTarget) continue;
    (void)seek(start + labelAt[i], ZunMemStream::kSeekBegin);
    writeUint16(static_cast<std::uint16_t>(kPointerMark | found));
    const std::uint32_t end = position();
    if (end < start + overlap) {
      (void)overwrite(saved.data() + (end - start), start + overlap - end);
      (void)seek(end, ZunMemStream::kSeekBegin);
    }
    resize(std::max(oldSize, end), false);
    return;
  }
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

// Numbers are read in place when all their bytes are there (the common
// case, without a copy through read()); otherwise the missing bytes read as
// 0 and the cursor ends at the end.
std::uint8_t DNSPack::readUint8() {
  if (remaining() == 0) return 0;
  const std::uint8_t value = *cursorData();
  (void)seek(1, ZunMemStream::kSeekCurrent);
  return value;
}

std::uint16_t DNSPack::readUint16() {
  std::uint8_t bytes[2] = {};
  if (remaining() >= sizeof bytes) {
    std::memcpy(bytes, cursorData(), sizeof bytes);
    (void)seek(sizeof bytes, ZunMemStream::kSeekCurrent);
  } else {
    (void)read(bytes, sizeof bytes);
  }
  return static_cast<std::uint16_t>((bytes[0] << 8) | bytes[1]);
}

std::uint32_t DNSPack::readUint32() {
  std::uint8_t bytes[4] = {};
  if (remaining() >= sizeof bytes) {
    std::memcpy(bytes, cursorData(), sizeof bytes);
    (void)seek(sizeof bytes, ZunMemStream::kSeekCurrent);
  } else {
    (void)read(bytes, sizeof bytes);
  }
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
