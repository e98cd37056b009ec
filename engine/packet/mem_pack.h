// Growable byte buffer with one read/write cursor.
//
// MemPack is the storage under packets (tunnel::ip_packet), DNS messages
// (ZunDNS::DNSPack) and the node login messages, and a scratch buffer for
// anything else that builds or parses bytes. It is not thread-safe: one
// thread at a time may use a buffer (packets are handed between threads by
// shared pointer, never used by two at once).
//
// The cursor never stands beyond the size: every operation that could move it
// past the end leaves it at the end. Reads never go past the end either, so
// outside bytes can be parsed through read/readBytes/readString without any
// further bounds checks.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ZunMemStream {

// Stream kinds returned by MemStream::kind().
inline constexpr int kKindMemPack = 1;
inline constexpr int kKindMemBuff = 2;
inline constexpr int kKindMemFile = 3;

// Seek modes of MemStream::seek().
inline constexpr int kSeekBegin = 1;    // cursor = offset
inline constexpr int kSeekCurrent = 2;  // cursor = cursor + offset
inline constexpr int kSeekEnd = 3;      // cursor = size + offset

// Abstract byte stream with a cursor.
class MemStream {
 public:
  virtual ~MemStream() = default;

  // Stream kind: kKindMemPack, kKindMemBuff or kKindMemFile.
  [[nodiscard]] virtual int kind() const = 0;
  // Empties the stream; the cursor goes to 0.
  virtual void clear() = 0;
  [[nodiscard]] virtual std::uint32_t size() const = 0;
  // Size minus cursor.
  [[nodiscard]] virtual std::uint32_t remaining() const = 0;
  // Cursor to 0; returns 0.
  virtual std::uint32_t seekStart() = 0;
  // Cursor to the size; returns it.
  virtual std::uint32_t seekEnd() = 0;
  // Moves the cursor by mode (kSeekBegin/kSeekCurrent/kSeekEnd; any other
  // mode leaves it where it is), then limits it to [0, size]. Returns the
  // new cursor.
  virtual std::uint32_t seek(std::int64_t offset, int mode) = 0;
  [[nodiscard]] virtual std::uint32_t position() const = 0;
  // Copies min(n, remaining) bytes over the bytes at the cursor without ever
  // growing; the cursor advances by that count, which is returned (0 when n
  // is 0 or bytes is null).
  virtual std::uint32_t overwrite(const void* bytes, std::uint32_t n) = 0;
  // Copies n bytes at the cursor, growing the stream to cursor + n when
  // fewer than n remain; the cursor advances by n. Returns n (0 when n is 0,
  // bytes is null or the stream cannot grow that far).
  virtual std::uint32_t write(const void* bytes, std::uint32_t n) = 0;
  // Copies min(n, remaining) bytes from the cursor into destination and
  // advances the cursor by that count, which is returned. Destination bytes
  // beyond that count are left as they were, so callers that zero the
  // destination first read missing bytes as 0.
  virtual std::uint32_t read(void* destination, std::uint32_t n) = 0;
};

// MemStream over an owned, growable byte string.
//
// data()/cursorData() pointers stay valid until the next operation that
// changes the size (resize, write past the end, append*, insert, clear,
// swapContents).
class MemPack : public MemStream {
 public:
  // n zero bytes with the cursor at the end (n). The bytes are always zero;
  // the flag only exists for symmetry with resize().
  explicit MemPack(std::uint32_t n = 0, bool zero = true);
  ~MemPack() override = default;

  MemPack(const MemPack&) = default;
  MemPack& operator=(const MemPack&) = default;
  MemPack(MemPack&&) noexcept = default;
  MemPack& operator=(MemPack&&) noexcept = default;

  [[nodiscard]] int kind() const override;
  void clear() override;
  [[nodiscard]] std::uint32_t size() const override;
  [[nodiscard]] std::uint32_t remaining() const override;
  std::uint32_t seekStart() override;
  std::uint32_t seekEnd() override;
  std::uint32_t seek(std::int64_t offset, int mode) override;
  [[nodiscard]] std::uint32_t position() const override;
  std::uint32_t overwrite(const void* bytes, std::uint32_t n) override;
  std::uint32_t write(const void* bytes, std::uint32_t n) override;
  std::uint32_t read(void* destination, std::uint32_t n) override;

  // Grows with zero bytes or truncates to n; with zero set every byte
  // becomes 0. The cursor is then limited to the new size.
  virtual void resize(std::uint32_t n, bool zero);
  // Sets every byte to 0.
  virtual void zeroAll();
  // Exchanges the bytes with bytes; the cursor goes to the (new) end.
  virtual void swapContents(std::string& bytes);
  // Sets every byte to value.
  virtual void fill(std::uint8_t value);
  // First byte (valid also for an empty buffer, but not to be dereferenced).
  [[nodiscard]] virtual std::uint8_t* data();
  // Byte at the cursor (one past the last byte when the cursor is at the end).
  [[nodiscard]] virtual std::uint8_t* cursorData();
  // Copy of all bytes.
  [[nodiscard]] virtual std::string toString() const;
  // Adds n bytes at the end (nothing when n is 0 or bytes is null); the
  // cursor goes to the end, which is returned.
  virtual std::uint32_t append(const void* bytes, std::uint32_t n);
  // Adds text as a length-prefixed string field at the end: a 16-bit
  // little-endian length, or for 65535 bytes and more the 16-bit value
  // 0xFFFF followed by a 32-bit little-endian length; then the bytes. The
  // cursor goes to the end, which is returned.
  virtual std::uint32_t appendString(std::string_view text);
  // Adds n pseudo-random bytes at the end; the cursor goes to the end, which
  // is returned. Not for anything secret: the generator is a plain
  // per-thread linear congruential one, reseeded from the clocks each call.
  virtual std::uint32_t appendRandom(std::uint32_t n);
  // Inserts n bytes at the cursor, shifting the rest back; the cursor
  // advances by n (nothing happens when n is 0 or bytes is null).
  virtual void insert(const void* bytes, std::uint32_t n);
  // Reads a length-prefixed string field (see appendString) at the cursor.
  // Returns "" when at most one byte remains (cursor unchanged) or when
  // fewer bytes remain than the length says (cursor left after the length
  // field); otherwise the bytes, with the cursor after them.
  [[nodiscard]] virtual std::string readString();
  // The next n bytes, cursor advanced by n; when fewer than n remain, ""
  // with the cursor unchanged.
  [[nodiscard]] virtual std::string readBytes(std::uint32_t n);
  // Limits the cursor to the size.
  virtual void clampCursor();

 private:
  // True when the buffer can grow by extra bytes without its size leaving
  // the 32-bit range.
  [[nodiscard]] bool canGrowBy(std::uint64_t extra) const;

  std::string bytes_;
  std::uint32_t cursor_ = 0;
};

}  // namespace ZunMemStream
