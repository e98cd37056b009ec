// The node protocol's messages and framing: one codec for the node client
// (QelTcpClient), the acceleration node (tools/node) and their tests.
//
// Under the stream cipher (CipherStream, which also owns the session
// header) each connection carries frames: a 16-bit little-endian length,
// then that many bytes. A frame of length 0 carries nothing and is skipped.
//
// Login connection: the client sends a type-1 session header whose s0 is
// kQelLoginTag, then one frame holding the login request; the node answers
// with its own header and one frame holding the login reply, then closes.
//   login request: string fields username, password, kind ("pc"), machine
//                  id, then 8 to 71 random bytes
//   login reply:   string fields 1 status, 2 token, 3 data port (decimal
//                  text), 4 tunnel address (dotted text), 5-8 kept, 9 a
//                  decimal number
// A string field is MemPack::appendString's: a 16-bit little-endian length
// (0xFFFF plus a 32-bit length for 65535 bytes and more), then the bytes; a
// reader takes a missing or cut field as empty.
//
// Data connection: the client's header is type 1 with s0 = the token; then
// frames travel both ways.
//
// Everything here is plain data and functions, safe on any thread; each
// cutter or reader object is used by one thread at a time.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "engine/packet/ip_packet.h"
#include "engine/packet/mem_pack.h"

// Size of a frame's length prefix.
inline constexpr std::size_t kQelFrameLengthSize = 2;
// Largest packet a frame can carry (16-bit length).
inline constexpr std::uint32_t kQelMaxFrame = 0xFFFF;
// s0 of the client's session header on a login connection.
inline constexpr std::string_view kQelLoginTag = "*login*";
// The login request's kind field.
inline constexpr std::string_view kQelClientKind = "pc";
// Random bytes after the login request's fields: kQelLoginPaddingMin plus a
// random number below kQelLoginPaddingSpread.
inline constexpr std::uint32_t kQelLoginPaddingMin = 8;
inline constexpr std::uint32_t kQelLoginPaddingSpread = 64;

// Writes n (at most kQelMaxFrame) as a frame length into out[0], out[1].
inline void writeFrameLength(std::uint8_t* out, std::size_t n) {
  out[0] = static_cast<std::uint8_t>(n & 0xFF);
  out[1] = static_cast<std::uint8_t>((n >> 8) & 0xFF);
}
// The frame length at p[0], p[1].
[[nodiscard]] inline std::size_t readFrameLength(const std::uint8_t* p) {
  return static_cast<std::size_t>(p[0] | (p[1] << 8));
}
// Inserts the frame length in front of the buffer's bytes, in place; the
// cursor ends after the prefix. False (nothing changed) when the buffer is
// larger than a frame can carry.
[[nodiscard]] bool prefixFrame(ZunMemStream::MemPack& packet);
// Appends n bytes (at most kQelMaxFrame) as one frame.
void appendFrame(std::string& out, const std::uint8_t* bytes, std::size_t n);

struct QelLoginRequest {
  std::string username;
  std::string password;
  std::string kind{kQelClientKind};
  std::string machineId;
};

// The request as one frame (length prefix, fields, then `padding` random
// bytes). False when it does not fit in a frame.
[[nodiscard]] bool buildLoginRequest(const QelLoginRequest& request, std::uint32_t padding,
                                     ZunMemStream::MemPack& frame);
// A padding length for a new request: 8 to 71.
[[nodiscard]] std::uint32_t loginPadding();
// The fields of a request frame's body (the bytes after the length).
[[nodiscard]] QelLoginRequest parseLoginRequest(const std::uint8_t* body, std::size_t n);

struct QelLoginReply {
  std::string status;
  std::string token;
  std::string dataPort;       // decimal text
  std::string tunnelAddress;  // dotted IPv4 text
  std::array<std::string, 4> kept;
  std::string number;  // decimal text

  // dataPort as a port, 0 unless it is a decimal number in 1..65535.
  [[nodiscard]] std::uint16_t dataPortNumber() const;
  // tunnelAddress in network byte order, 0 unless it is a dotted IPv4
  // address.
  [[nodiscard]] std::uint32_t tunnelAddressValue() const;
  // number as a decimal, 0 when it is not one.
  [[nodiscard]] std::uint32_t numberValue() const;
};

// The reply as one frame. False when it does not fit in a frame.
[[nodiscard]] bool buildLoginReply(const QelLoginReply& reply, ZunMemStream::MemPack& frame);
// The fields of a reply frame's body.
[[nodiscard]] QelLoginReply parseLoginReply(const std::uint8_t* body, std::size_t n);

// Gathers the first frame of a login connection's decrypted bytes, which
// may arrive in any pieces. A zero-length frame counts (a reply with no
// fields). Bytes after the frame are ignored.
class QelMessageReader {
 public:
  // Adds n bytes; true once the frame is complete.
  bool feed(const std::uint8_t* data, std::size_t n);
  [[nodiscard]] bool complete() const;
  // Bytes taken so far (the frame's and any after it).
  [[nodiscard]] std::size_t gathered() const { return bytes_.size(); }
  // The frame's body; valid once complete and until the next feed.
  [[nodiscard]] const std::uint8_t* body() const {
    return reinterpret_cast<const std::uint8_t*>(bytes_.data()) + kQelFrameLengthSize;
  }
  [[nodiscard]] std::size_t bodySize() const {
    return readFrameLength(reinterpret_cast<const std::uint8_t*>(bytes_.data()));
  }
  void reset() { bytes_.clear(); }

 private:
  std::string bytes_;
};

// Cuts frames out of a byte stream that arrives in arbitrary pieces, into
// packets. Zero-length frames are skipped.
class QelFrameCutter {
 public:
  // Gives a packet to fill (it is resized to the frame), or null to stop.
  using Acquire = std::function<tunnel::PacketPtr()>;
  // Receives each complete frame; the packet's cursor is at 0.
  using Deliver = std::function<void(const tunnel::PacketPtr&)>;

  // Feeds n bytes. Returns false when acquire gave no packet (the rest of
  // the bytes are then dropped).
  bool feed(const std::uint8_t* data, std::size_t n, const Acquire& acquire, const Deliver& deliver);
  // Forgets any partial frame (for a new connection).
  void reset();

 private:
  std::uint8_t lengthBytes_[2] = {0, 0};
  std::uint32_t lengthHave_ = 0;
  std::uint32_t frameLength_ = 0;
  std::uint32_t filled_ = 0;
  tunnel::PacketPtr packet_;
};

// Cuts frames like QelFrameCutter, but hands each frame on as a pointer
// and length instead of a packet: frames that lie whole inside the fed
// bytes are passed where they lie (valid only during the call), and only a
// frame split across feeds is gathered into an internal buffer. Zero-length
// frames are skipped.
class QelSpanCutter {
 public:
  // Calls onFrame(const std::uint8_t* packet, std::size_t length) for each
  // complete frame, in order.
  template <class OnFrame>
  void feed(const std::uint8_t* data, std::size_t n, OnFrame&& onFrame);
  // Forgets any partial frame.
  void reset() { partial_.clear(); }

 private:
  std::string partial_;  // length prefix and bytes of a frame split across feeds
};

template <class OnFrame>
void QelSpanCutter::feed(const std::uint8_t* data, std::size_t n, OnFrame&& onFrame) {
  while (n > 0) {
    if (!partial_.empty()) {
      if (partial_.size() < kQelFrameLengthSize) {
        partial_ += static_cast<char>(*data++);
        --n;
      }
      const std::size_t want =
          kQelFrameLengthSize + readFrameLength(reinterpret_cast<const std::uint8_t*>(partial_.data()));
      const std::size_t take = std::min(want - partial_.size(), n);
      partial_.append(reinterpret_cast<const char*>(data), take);
      data += take;
      n -= take;
      if (partial_.size() < want) continue;
      if (want > kQelFrameLengthSize) {
        onFrame(reinterpret_cast<const std::uint8_t*>(partial_.data()) + kQelFrameLengthSize,
                want - kQelFrameLengthSize);
      }
      partial_.clear();
      continue;
    }
    if (n < kQelFrameLengthSize || n < kQelFrameLengthSize + readFrameLength(data)) {
      partial_.assign(reinterpret_cast<const char*>(data), n);
      return;
    }
    const std::size_t length = readFrameLength(data);
    if (length != 0) onFrame(data + kQelFrameLengthSize, length);
    data += kQelFrameLengthSize + length;
    n -= kQelFrameLengthSize + length;
  }
}
