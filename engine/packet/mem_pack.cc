/*
 * Keeps bytes in an owned std::string with one 32-bit cursor that every method holds within [0,
 * size]. Reads and overwrite copy only what remains, while write and insert grow the string at the
 * cursor. The append family adds at the end and then leaves the cursor there, even when the growth
 * was refused. canGrowBy keeps every size within 32 bits so the cast in size() stays exact, and
 * appendString and readString share one length-prefixed format.
 */
#include "engine/packet/mem_pack.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>

namespace ZunMemStream {
namespace {

// The largest size the buffer may reach, so that size() and the cursor can hold every offset.
constexpr std::uint64_t kMaxSize = std::numeric_limits<std::uint32_t>::max();
// A short length field with this value announces a 32-bit length, so a string of exactly 65535
// bytes already takes the long form; otherwise readString could not tell it apart.
constexpr std::uint16_t kLongStringMark = 0xFFFF;

// A private generator instead of the C library's rand(): reseeding the
// shared one here would change the sequence every other thread draws.
std::minstd_rand& generator() {
  // One generator per thread needs no lock; appendRandom reseeds it before each use.
  thread_local std::minstd_rand gen;
  return gen;
}

}  // namespace

// The cursor starts at n, so a later append or write goes on after the zeros.
MemPack::MemPack(std::uint32_t n, bool /*zero*/) : bytes_(n, '\0'), cursor_(n) {}

int MemPack::kind() const { return kKindMemPack; }

void MemPack::clear() {
  bytes_.clear();
  cursor_ = 0;
}

std::uint32_t MemPack::size() const { return static_cast<std::uint32_t>(bytes_.size()); }

std::uint32_t MemPack::remaining() const { return size() - cursor_; }

std::uint32_t MemPack::seekStart() {
  cursor_ = 0;
  return cursor_;
}

std::uint32_t MemPack::seekEnd() {
  cursor_ = size();
  return cursor_;
}

// Worked: size 10, cursor 4: seek(-6, kSeekCurrent) gives -2 and ends at 0; seek(5, kSeekEnd)
// gives 15 and ends at 10; an unknown mode keeps 4. A 64-bit target lets negative and oversized
// sums be clamped instead of wrapping.
std::uint32_t MemPack::seek(std::int64_t offset, int mode) {
  std::int64_t target = cursor_;
  switch (mode) {
    case kSeekBegin:
      target = offset;
      break;
    case kSeekCurrent:
      target = static_cast<std::int64_t>(cursor_) + offset;
      break;
    case kSeekEnd:
      target = static_cast<std::int64_t>(size()) + offset;
      break;
    default:
      break;
  }
  // A cursor before the start is as meaningless as one past the end.
  cursor_ = static_cast<std::uint32_t>(std::clamp<std::int64_t>(target, 0, size()));
  return cursor_;
}

std::uint32_t MemPack::position() const { return cursor_; }

std::uint32_t MemPack::overwrite(const void* bytes, std::uint32_t n) {
  if (bytes == nullptr || n == 0) return 0;
  const std::uint32_t count = std::min(n, remaining());
  // memmove: the source may lie inside this buffer.
  std::memmove(bytes_.data() + cursor_, bytes, count);
  cursor_ += count;
  return count;
}

std::uint32_t MemPack::write(const void* bytes, std::uint32_t n) {
  if (bytes == nullptr || n == 0) return 0;
  // Summed in 64 bits so cursor + n cannot wrap; a write that would pass the limit is refused
  // whole, not cut short.
  if (static_cast<std::uint64_t>(cursor_) + n > kMaxSize) return 0;
  const char* source = static_cast<const char*>(bytes);
  if (n <= remaining()) {
    // Within the bytes: memmove copes with a source inside this buffer.
    std::memmove(bytes_.data() + cursor_, source, n);
  } else if (cursor_ == bytes_.size()) {
    // At the end, where builders write: append copes with a source inside
    // this buffer too and grows geometrically.
    bytes_.append(source, n);
  } else {
    // replace() copes with a source inside this buffer even when it grows.
    bytes_.replace(cursor_, remaining(), source, n);
  }
  // Every branch leaves the size at least cursor + n, so the cursor stays within it; e.g. size 10,
  // cursor 8, n 5 replaces the last 2 bytes and ends with size 13, cursor 13.
  cursor_ += n;
  return n;
}

std::uint32_t MemPack::read(void* destination, std::uint32_t n) {
  if (destination == nullptr || n == 0) return 0;
  const std::uint32_t count = std::min(n, remaining());
  std::memmove(destination, bytes_.data() + cursor_, count);
  cursor_ += count;
  return count;
}

void MemPack::resize(std::uint32_t n, bool zero) {
  // With zero every byte is rewritten; otherwise the old bytes stay and only an added tail is
  // zero.
  if (zero) {
    bytes_.assign(n, '\0');
  } else {
    bytes_.resize(n, '\0');
  }
  clampCursor();
}

void MemPack::zeroAll() { std::fill(bytes_.begin(), bytes_.end(), '\0'); }

// Refusing swaps back, so the caller gets its own string again and the bytes are unchanged, but
// the cursor still moves to the end.
void MemPack::swapContents(std::string& bytes) {
  bytes_.swap(bytes);
  if (bytes_.size() > kMaxSize) {
    // Sizes are 32-bit: refuse a string the cursor could not address.
    bytes_.swap(bytes);
  }
  cursor_ = size();
}

void MemPack::fill(std::uint8_t value) { std::fill(bytes_.begin(), bytes_.end(), static_cast<char>(value)); }

std::uint8_t* MemPack::data() { return reinterpret_cast<std::uint8_t*>(bytes_.data()); }

std::uint8_t* MemPack::cursorData() { return data() + cursor_; }

std::string MemPack::toString() const { return bytes_; }

std::uint32_t MemPack::append(const void* bytes, std::uint32_t n) {
  // A refused append adds nothing yet still moves the cursor to the end, so the returned value is
  // the unchanged size.
  if (bytes != nullptr && n != 0 && canGrowBy(n)) bytes_.append(static_cast<const char*>(bytes), n);
  cursor_ = size();
  return cursor_;
}

std::uint32_t MemPack::appendString(std::string_view text) {
  const std::uint64_t length = text.size();
  // Worked: "abc" needs 2 + 3 = 5 bytes; a 70000-byte text needs 6 + 70000 = 70006.
  const std::uint64_t field = length + (length >= kLongStringMark ? 6 : 2);
  if (!canGrowBy(field)) {
    cursor_ = size();
    return cursor_;
  }
  bytes_.reserve(bytes_.size() + field);
  auto putLe = [this](std::uint32_t value, int width) {
    for (int i = 0; i < width; ++i) bytes_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
  };
  if (length >= kLongStringMark) {
    putLe(kLongStringMark, 2);
    putLe(static_cast<std::uint32_t>(length), 4);
  } else {
    putLe(static_cast<std::uint32_t>(length), 2);
  }
  bytes_.append(text);
  cursor_ = size();
  return cursor_;
}

std::uint32_t MemPack::appendRandom(std::uint32_t n) {
  if (n == 0 || !canGrowBy(n)) {
    cursor_ = size();
    return cursor_;
  }
  auto& gen = generator();
  const auto ticks = static_cast<std::uint32_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count());
  const auto seconds = static_cast<std::uint32_t>(std::time(nullptr));
  // The seed mixes a draw from the previous state with the steady clock's milliseconds and the
  // wall clock's seconds.
  gen.seed(ticks ^ static_cast<std::uint32_t>(gen()) ^ seconds);

  const std::size_t start = bytes_.size();
  bytes_.resize(start + n);
  char* out = bytes_.data() + start;
  // Each pair of bytes is the low 16 bits of the product of two draws, low byte first; an odd n
  // takes its last byte from one more draw.
  for (std::uint32_t i = 0; i < n / 2; ++i) {
    const std::uint64_t a = gen();
    const std::uint64_t b = gen();
    const auto value = static_cast<std::uint16_t>((a * b) & 0xFFFF);
    *out++ = static_cast<char>(value & 0xFF);
    *out++ = static_cast<char>(value >> 8);
  }
  if (n % 2 != 0) *out = static_cast<char>(gen() & 0xFF);
  cursor_ = size();
  return cursor_;
}

void MemPack::insert(const void* bytes, std::uint32_t n) {
  if (bytes == nullptr || n == 0 || !canGrowBy(n)) return;
  bytes_.insert(cursor_, static_cast<const char*>(bytes), n);
  cursor_ += n;
}

std::string MemPack::readString() {
  // Fewer than two bytes cannot hold even the short length, so nothing is read.
  if (remaining() <= 1) return {};
  std::uint8_t field[4] = {};
  (void)read(field, 2);
  std::uint32_t length = field[0] | (static_cast<std::uint32_t>(field[1]) << 8);
  if (length == kLongStringMark) {
    std::memset(field, 0, sizeof field);
    (void)read(field, 4);
    length = field[0] | (static_cast<std::uint32_t>(field[1]) << 8) | (static_cast<std::uint32_t>(field[2]) << 16) |
             (static_cast<std::uint32_t>(field[3]) << 24);
  }
  return readBytes(length);
}

std::string MemPack::readBytes(std::uint32_t n) {
  if (remaining() < n) return {};
  std::string out(bytes_, cursor_, n);
  cursor_ += n;
  return out;
}

void MemPack::clampCursor() { cursor_ = std::min(cursor_, size()); }

bool MemPack::canGrowBy(std::uint64_t extra) const { return bytes_.size() + extra <= kMaxSize; }

}  // namespace ZunMemStream
