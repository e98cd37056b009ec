// Frames and script values of the bridge between the program (UI process)
// and our web extension (web process).
//
// Wire format, every integer little-endian:
//
//   header (16 bytes)
//     0  u8   frame type (FrameType)
//     1  u8   0 (reserved)
//     2  u16  0 (reserved)
//     4  u32  payload length, at most kMaxPayloadBytes
//     8  u64  request id (0 for HELLO, PAGE and RELEASE)
//   payload, by type
//     HELLO  value                       the token (a string)
//     PAGE   u64 page, u8 0|1            the page went away | exists
//     CALL   u64 page, u32 function, value name (string), u32 count, values
//     EVAL   u64 page, value target (string: script text; handle: function),
//            u32 count, values
//     REPLY  u8 status (ReplyStatus, not kFailed), value
//     RELEASE u64 page, u32 id, u32 generation   the program holds no
//            handle of the page up to and including this one
//
//   value: u8 tag, then by tag
//     0 undefined, 1 null, 2 false, 3 true   nothing
//     4 number   u64 bits of the IEEE double (NaN only as 0x7FF8000000000000)
//     5 string   u32 byte count, UTF-8 bytes (NUL allowed)
//     6 handle   u32 id, u32 generation
//
// The encoding is canonical: reserved bytes are zero, NaN has one form and a
// payload has no bytes after its last field, so a decoded frame encodes back
// to exactly the bytes it came from. Anything else is refused.
//
// Everything here is plain data and free functions: any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace bridge {

// Largest payload a frame may carry: room for a 64 MiB string plus the
// frame's own fields.
inline constexpr std::uint32_t kMaxPayloadBytes = (64u << 20) + (64u << 10);
inline constexpr std::size_t kHeaderBytes = 16;

// An object or function living in the web process's table. A stale handle
// (its generation no longer matches the entry) reads as undefined there.
struct Handle {
  std::uint32_t id = 0;
  std::uint32_t generation = 0;
  friend bool operator==(const Handle&, const Handle&) = default;
};

struct Null {
  friend bool operator==(const Null&, const Null&) = default;
};

// A script value crossing the bridge. Default-constructed: undefined.
class Value {
 public:
  Value() = default;
  Value(Null) : v_(Null{}) {}
  Value(bool b) : v_(b) {}
  Value(double d) : v_(d) {}
  Value(int i) : v_(static_cast<double>(i)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Handle h) : v_(h) {}

  [[nodiscard]] bool isUndefined() const { return v_.index() == 0; }
  [[nodiscard]] bool isNull() const { return std::holds_alternative<Null>(v_); }
  [[nodiscard]] bool isBool() const { return std::holds_alternative<bool>(v_); }
  [[nodiscard]] bool isNumber() const { return std::holds_alternative<double>(v_); }
  [[nodiscard]] bool isString() const { return std::holds_alternative<std::string>(v_); }
  [[nodiscard]] bool isHandle() const { return std::holds_alternative<Handle>(v_); }
  // The held value; the kind must match (check with the is* calls).
  [[nodiscard]] bool asBool() const { return std::get<bool>(v_); }
  [[nodiscard]] double asNumber() const { return std::get<double>(v_); }
  [[nodiscard]] const std::string& asString() const { return std::get<std::string>(v_); }
  [[nodiscard]] Handle asHandle() const { return std::get<Handle>(v_); }

  // Numbers compare by their bits (NaN equals NaN, -0 differs from 0): the
  // question is whether a value crossed unchanged.
  friend bool operator==(const Value& a, const Value& b);

 private:
  std::variant<std::monostate, Null, bool, double, std::string, Handle> v_;
};

enum class FrameType : std::uint8_t {
  kHello = 1,  // handshake: the web process's token; the program's answer
  kPage = 2,   // the web process announces a page (or its end)
  kCall = 3,   // the page calls a native function
  kEval = 4,   // the program runs script (or calls a function) in a page
  kReply = 5,  // the answer to a CALL or EVAL
  // The program lets the web process drop the page's handles it handed out
  // up to and including `released` (one-way, no answer).
  kRelease = 6,
};

enum class ReplyStatus : std::uint8_t {
  kValue = 0,     // value is the result
  kThrew = 1,     // the script or function threw; value is the message
  kNoResult = 2,  // nothing to give (unknown page, stale handle, ...)
  // Never on the wire: the connection died, broke the protocol or timed out
  // before the answer came. What a pending request returns by default.
  kFailed = 255,
};

struct Reply {
  ReplyStatus status = ReplyStatus::kFailed;
  Value value;
  [[nodiscard]] bool ok() const { return status == ReplyStatus::kValue; }
  friend bool operator==(const Reply&, const Reply&) = default;
};

// One frame, flat: the fields a type does not use stay at their defaults
// and are neither written nor read.
struct Frame {
  FrameType type = FrameType::kReply;
  std::uint64_t request = 0;  // CALL, EVAL, REPLY
  std::uint64_t page = 0;     // PAGE, CALL, EVAL, RELEASE
  bool pageExists = false;    // PAGE
  std::uint32_t function = 0; // CALL: the native function's id
  std::string text;           // HELLO: token; CALL: function name
  Value target;               // EVAL: script text (string) or function (handle)
  std::vector<Value> args;    // CALL, EVAL
  Reply reply;                // REPLY
  Handle released;            // RELEASE
  friend bool operator==(const Frame&, const Frame&) = default;
};

// Appends the frame's bytes to `out`. False (and `out` unchanged) when the
// payload would exceed kMaxPayloadBytes, an EVAL target is neither string
// nor handle, or a REPLY's status is kFailed.
[[nodiscard]] bool encodeFrame(const Frame& frame, std::string& out);

enum class DecodeResult {
  kFrame,       // one frame decoded; `consumed` bytes used
  kIncomplete,  // a prefix of a valid frame so far: read more
  kTooLarge,    // the header announces more than kMaxPayloadBytes
  kMalformed,   // not a frame of this protocol
};

// Decodes the first frame of `bytes` (a stream's buffered input). Reads
// nothing past `bytes`; on kFrame fills `frame` and `consumed`, otherwise
// leaves both alone. kIncomplete is answered as soon as the header is
// known to be fine and the payload has not fully arrived.
[[nodiscard]] DecodeResult decodeFrame(std::span<const std::uint8_t> bytes, Frame& frame,
                                       std::size_t& consumed);

}  // namespace bridge
