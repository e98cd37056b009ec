// Bounds-checked little-endian reads over bytes that came from outside (a
// file, a socket): a read that does not fit fails instead of reading past
// the end. Header-only, so code built apart from our libraries (the web
// extension) can use it too.
//
// Plain values over a span the caller keeps alive: any thread.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace base {

// Reads at absolute offsets.
class SpanReader {
 public:
  explicit SpanReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  [[nodiscard]] std::size_t size() const { return bytes_.size(); }

  // The little-endian T at `at`; false (and `out` unchanged) when its bytes
  // are not all there.
  template <std::unsigned_integral T>
  [[nodiscard]] bool le(std::size_t at, T& out) const {
    if (at > bytes_.size() || bytes_.size() - at < sizeof(T)) return false;
    T v = 0;
    for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<T>(static_cast<T>(bytes_[at + i]) << (8 * i));
    out = v;
    return true;
  }

  // The `size` bytes at `at`, or nothing when they are not all there.
  [[nodiscard]] std::optional<std::span<const std::uint8_t>> slice(std::size_t at, std::size_t size) const {
    if (at > bytes_.size() || bytes_.size() - at < size) return std::nullopt;
    return bytes_.subspan(at, size);
  }

 private:
  std::span<const std::uint8_t> bytes_;
};

// Reads in order, each read moving on past what it took.
class SpanCursor {
 public:
  explicit SpanCursor(std::span<const std::uint8_t> bytes) : in_(bytes) {}

  [[nodiscard]] bool done() const { return pos_ == in_.size(); }
  [[nodiscard]] std::size_t remaining() const { return in_.size() - pos_; }

  template <std::unsigned_integral T>
  [[nodiscard]] std::optional<T> le() {
    T v = 0;
    if (!in_.le(pos_, v)) return std::nullopt;
    pos_ += sizeof(T);
    return v;
  }

  [[nodiscard]] std::optional<std::span<const std::uint8_t>> take(std::size_t count) {
    auto bytes = in_.slice(pos_, count);
    if (bytes) pos_ += count;
    return bytes;
  }

 private:
  SpanReader in_;
  std::size_t pos_ = 0;
};

}  // namespace base
