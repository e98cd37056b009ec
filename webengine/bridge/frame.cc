/*
 * Encodes and decodes the bridge's wire frames. Each frame is a header (a type byte, three zero
 * bytes, a little-endian 32-bit payload length and a 64-bit request id) followed by a payload
 * whose layout depends on the type, built from fixed-width little-endian integers and tagged
 * values. encodeFrame sizes the payload with payloadBytes before writing, so a refused frame
 * leaves the output untouched. decodeFrame checks the header as it arrives, then reads the payload
 * with Reader and refuses any frame whose bytes are not used exactly. Endpoint reads the length
 * straight out of header bytes 4 to 7 when sizing its receive buffer, so that field's place and
 * byte order are shared with it.
 */
#include "webengine/bridge/frame.h"

#include <bit>
#include <cmath>
#include <cstring>
#include <optional>

#include "base/span_reader.h"

namespace bridge {

namespace {

// Every NaN is written as this one bit pattern, and value() refuses a NaN with any other bits, so
// each number has a single encoding that the bitwise operator== can compare.
constexpr std::uint64_t kCanonicalNaN = 0x7FF8000000000000ull;

// Written as a value's first byte; any other byte makes value() fail.
enum Tag : std::uint8_t {
  kUndefined = 0,
  kNull = 1,
  kFalse = 2,
  kTrue = 3,
  kNumber = 4,
  kString = 5,
  kHandle = 6,
};

void putU8(std::string& out, std::uint8_t v) { out.push_back(static_cast<char>(v)); }

// Writes the low byte first: putLe<std::uint32_t>(out, 0x01020304) appends 04 03 02 01.
template <typename T>
void putLe(std::string& out, T v) {
  char bytes[sizeof(T)];
  for (std::size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  out.append(bytes, sizeof(T));
}

// Size of a value's encoding, to refuse an oversized frame before writing.
std::size_t valueBytes(const Value& v) {
  // Tag plus eight bytes of number; a string is tag, 4-byte length and its bytes ("abc" takes 8);
  // a handle is tag, id and generation; the rest are the tag alone.
  if (v.isNumber()) return 9;
  if (v.isString()) return 5 + v.asString().size();
  if (v.isHandle()) return 9;
  return 1;
}

void putValue(std::string& out, const Value& v) {
  if (v.isUndefined()) {
    putU8(out, kUndefined);
  } else if (v.isNull()) {
    putU8(out, kNull);
  } else if (v.isBool()) {
    putU8(out, v.asBool() ? kTrue : kFalse);
  } else if (v.isNumber()) {
    putU8(out, kNumber);
    const double d = v.asNumber();
    // Numbers go as their raw bits, except that any NaN becomes the canonical pattern.
    putLe<std::uint64_t>(out, std::isnan(d) ? kCanonicalNaN : std::bit_cast<std::uint64_t>(d));
  } else if (v.isString()) {
    putU8(out, kString);
    putLe<std::uint32_t>(out, static_cast<std::uint32_t>(v.asString().size()));
    out.append(v.asString());
  } else {
    putU8(out, kHandle);
    putLe<std::uint32_t>(out, v.asHandle().id);
    putLe<std::uint32_t>(out, v.asHandle().generation);
  }
}

// Must match encodeFrame's writes byte for byte: its result goes into the header as the length,
// and the peer reads exactly that many bytes and refuses leftovers. A CALL named "f" with no args:
// 8 page + 4 function + 6 name + 4 count = 22.
std::size_t payloadBytes(const Frame& f) {
  std::size_t n = 0;
  for (const Value& v : f.args) n += valueBytes(v);
  switch (f.type) {
    case FrameType::kHello: return 5 + f.text.size();
    case FrameType::kPage: return 9;
    case FrameType::kCall: return 8 + 4 + 5 + f.text.size() + 4 + n;
    case FrameType::kEval: return 8 + valueBytes(f.target) + 4 + n;
    case FrameType::kReply: return 1 + valueBytes(f.reply.value);
    case FrameType::kRelease: return 16;
  }
  return 0;
}

// The values of one payload, read in order.
class Reader {
 public:
  explicit Reader(std::span<const std::uint8_t> bytes) : in_(bytes) {}

  [[nodiscard]] bool done() const { return in_.done(); }

  template <typename T>
  std::optional<T> le() {
    return in_.le<T>();
  }

  std::optional<std::string> bytes(std::size_t count) {
    auto span = in_.take(count);
    if (!span) return std::nullopt;
    return std::string(reinterpret_cast<const char*>(span->data()), span->size());
  }

  std::optional<Value> value() {
    auto tag = le<std::uint8_t>();
    if (!tag) return std::nullopt;
    switch (*tag) {
      case kUndefined: return Value();
      case kNull: return Value(Null{});
      case kFalse: return Value(false);
      case kTrue: return Value(true);
      case kNumber: {
        auto bits = le<std::uint64_t>();
        if (!bits) return std::nullopt;
        const double d = std::bit_cast<double>(*bits);
        if (std::isnan(d) && *bits != kCanonicalNaN) return std::nullopt;
        return Value(d);
      }
      case kString: {
        auto count = le<std::uint32_t>();
        if (!count) return std::nullopt;
        auto s = bytes(*count);
        if (!s) return std::nullopt;
        return Value(std::move(*s));
      }
      case kHandle: {
        auto id = le<std::uint32_t>();
        auto generation = le<std::uint32_t>();
        // Both halves are read before either is checked; a missing one fails the whole value.
        if (!id || !generation) return std::nullopt;
        return Value(Handle{*id, *generation});
      }
      default: return std::nullopt;
    }
  }

  bool values(std::vector<Value>& out) {
    auto count = le<std::uint32_t>();
    // Every value takes at least one byte: a count beyond what is left is
    // refused before anything is reserved.
    if (!count || *count > in_.remaining()) return false;
    out.reserve(*count);
    for (std::uint32_t i = 0; i < *count; ++i) {
      auto v = value();
      if (!v) return false;
      out.push_back(std::move(*v));
    }
    return true;
  }

 private:
  base::SpanCursor in_;
};

bool decodePayload(Reader& in, Frame& f) {
  switch (f.type) {
    case FrameType::kHello: {
      // Frames that carry no request must have a zero id, as encodeFrame writes them.
      if (f.request != 0) return false;
      auto token = in.value();
      if (!token || !token->isString()) return false;
      f.text = token->asString();
      break;
    }
    case FrameType::kPage: {
      if (f.request != 0) return false;
      auto page = in.le<std::uint64_t>();
      auto exists = in.le<std::uint8_t>();
      // The flag must be exactly 0 or 1.
      if (!page || !exists || *exists > 1) return false;
      f.page = *page;
      f.pageExists = *exists == 1;
      break;
    }
    case FrameType::kCall: {
      auto page = in.le<std::uint64_t>();
      auto function = in.le<std::uint32_t>();
      if (!page || !function) return false;
      auto name = in.value();
      if (!name || !name->isString()) return false;
      f.page = *page;
      f.function = *function;
      f.text = name->asString();
      if (!in.values(f.args)) return false;
      break;
    }
    case FrameType::kEval: {
      auto page = in.le<std::uint64_t>();
      if (!page) return false;
      auto target = in.value();
      // The same rule encodeFrame applies before sending.
      if (!target || !(target->isString() || target->isHandle())) return false;
      f.page = *page;
      f.target = std::move(*target);
      if (!in.values(f.args)) return false;
      break;
    }
    case FrameType::kReply: {
      auto status = in.le<std::uint8_t>();
      if (!status || *status > static_cast<std::uint8_t>(ReplyStatus::kNoResult)) return false;
      auto value = in.value();
      if (!value) return false;
      f.reply = Reply{static_cast<ReplyStatus>(*status), std::move(*value)};
      break;
    }
    case FrameType::kRelease: {
      if (f.request != 0) return false;
      auto page = in.le<std::uint64_t>();
      auto id = in.le<std::uint32_t>();
      auto generation = in.le<std::uint32_t>();
      if (!page || !id || !generation) return false;
      f.page = *page;
      f.released = Handle{*id, *generation};
      break;
    }
  }
  // Bytes left after the last field make the frame malformed.
  return in.done();
}

}  // namespace

bool operator==(const Value& a, const Value& b) {
  if (a.isNumber() && b.isNumber()) {
    // Bitwise: two NaNs with equal bits are equal, while 0.0 and -0.0 differ.
    return std::bit_cast<std::uint64_t>(a.asNumber()) == std::bit_cast<std::uint64_t>(b.asNumber());
  }
  return a.v_ == b.v_;
}

bool encodeFrame(const Frame& f, std::string& out) {
  if (f.type == FrameType::kEval && !(f.target.isString() || f.target.isHandle())) return false;
  // A kFailed reply never goes on the wire; Endpoint::serveRequest turns it into kNoResult before
  // sending.
  if (f.type == FrameType::kReply && f.reply.status == ReplyStatus::kFailed) return false;
  const std::size_t payload = payloadBytes(f);
  // Refused before anything is written, so out stays as it was and Endpoint::request can return
  // without breaking the stream.
  if (payload > kMaxPayloadBytes) return false;

  // Appends to out: callers clear it first when they want one frame alone.
  out.reserve(out.size() + kHeaderBytes + payload);
  putU8(out, static_cast<std::uint8_t>(f.type));
  putU8(out, 0);
  putLe<std::uint16_t>(out, 0);
  putLe<std::uint32_t>(out, static_cast<std::uint32_t>(payload));
  // The request id goes out as zero for the one-way types, which decodePayload requires.
  const bool has_request =
      f.type != FrameType::kHello && f.type != FrameType::kPage && f.type != FrameType::kRelease;
  putLe<std::uint64_t>(out, has_request ? f.request : 0);
  switch (f.type) {
    case FrameType::kHello:
      putValue(out, Value(f.text));
      break;
    case FrameType::kPage:
      putLe<std::uint64_t>(out, f.page);
      putU8(out, f.pageExists ? 1 : 0);
      break;
    case FrameType::kCall:
      putLe<std::uint64_t>(out, f.page);
      putLe<std::uint32_t>(out, f.function);
      putValue(out, Value(f.text));
      putLe<std::uint32_t>(out, static_cast<std::uint32_t>(f.args.size()));
      for (const Value& v : f.args) putValue(out, v);
      break;
    case FrameType::kEval:
      putLe<std::uint64_t>(out, f.page);
      putValue(out, f.target);
      putLe<std::uint32_t>(out, static_cast<std::uint32_t>(f.args.size()));
      for (const Value& v : f.args) putValue(out, v);
      break;
    case FrameType::kReply:
      putU8(out, static_cast<std::uint8_t>(f.reply.status));
      putValue(out, f.reply.value);
      break;
    case FrameType::kRelease:
      putLe<std::uint64_t>(out, f.page);
      putLe<std::uint32_t>(out, f.released.id);
      putLe<std::uint32_t>(out, f.released.generation);
      break;
  }
  return true;
}

DecodeResult decodeFrame(std::span<const std::uint8_t> bytes, Frame& frame, std::size_t& consumed) {
  // The header is judged on whatever part of it has arrived, so that a
  // peer sending garbage is refused at once rather than waited for.
  if (!bytes.empty()) {
    const std::uint8_t type = bytes[0];
    if (type < static_cast<std::uint8_t>(FrameType::kHello) ||
        type > static_cast<std::uint8_t>(FrameType::kRelease)) {
      return DecodeResult::kMalformed;
    }
  }
  // The three bytes after the type are always written as zero, so any other value is refused even
  // before the header is complete.
  for (std::size_t i = 1; i < 4 && i < bytes.size(); ++i) {
    if (bytes[i] != 0) return DecodeResult::kMalformed;
  }
  if (bytes.size() < kHeaderBytes) return DecodeResult::kIncomplete;

  Reader header(bytes.first(kHeaderBytes));
  const auto type = static_cast<FrameType>(*header.le<std::uint8_t>());
  (void)header.le<std::uint8_t>();
  (void)header.le<std::uint16_t>();
  const std::uint32_t length = *header.le<std::uint32_t>();
  const std::uint64_t request = *header.le<std::uint64_t>();
  // Judged from the header alone, without waiting for the payload; Endpoint treats this as a
  // protocol failure.
  if (length > kMaxPayloadBytes) return DecodeResult::kTooLarge;
  if (bytes.size() - kHeaderBytes < length) return DecodeResult::kIncomplete;

  Frame f;
  f.type = type;
  f.request = request;
  Reader payload(bytes.subspan(kHeaderBytes, length));
  if (!decodePayload(payload, f)) return DecodeResult::kMalformed;
  // frame and consumed are written only on success; every other result leaves them untouched.
  frame = std::move(f);
  consumed = kHeaderBytes + length;
  return DecodeResult::kFrame;
}

}  // namespace bridge
