// The node tunnel's stream cipher and session header.
//
// A CipherStream encrypts or decrypts one direction of one connection to an
// acceleration node (login or data connection). The client and the node both
// use this class, so the constants below are the only place where the
// cipher's own values live; changing either breaks every deployed node.
//
// Cipher: a 64-bit block function (eight cycles of a Feistel-like mix with a
// 128-bit key) used in cipher feedback over 8-byte blocks. Before the byte at
// register position 0 is processed, the register becomes
// blockDecrypt(key2, blockDecrypt(key1, register)); each byte is XORed with
// the register byte at the position, and the ciphertext byte replaces it.
// key1 = MD5(key), key2 = MD5(key || key).
//
// Session header: the first bytes each side sends on a connection,
// stream-encrypted like the rest; in addition its first 8 bytes are
// encrypted with blockEncrypt under key1 before the stream encryption.
//   byte 0      type: 0, 1 or 2
//   bytes 1-6   random
//   byte 7      type again
//   type 1 only: three 16-bit little-endian lengths of s0, s1, s2, then the
//   bytes of s0, s1, s2, then a 16-bit little-endian value (sent as 0).
//
// Threads: one CipherStream is used by one thread at a time (the sending
// stream by the send thread, the receiving stream by the receive thread);
// it has no internal locking.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/packet/mem_pack.h"

namespace tunnel {

// The block function's cycle constant (delta); sum = cycle x delta mod 2^32.
inline constexpr std::uint32_t kCipherCycleDelta = 0x6A09E667u;
// The feedback register's value whenever a stream is keyed or reset.
inline constexpr std::array<std::uint8_t, 8> kCipherRegisterStart = {0x3C, 0xA5, 0x19, 0x7E,
                                                                     0xD2, 0x4B, 0x86, 0xF0};

// Session header types (bytes 0 and 7).
inline constexpr std::uint8_t kHeaderPlain = 0;    // 8 bytes, nothing else
inline constexpr std::uint8_t kHeaderStrings = 1;  // carries s0, s1, s2 and a value
inline constexpr std::uint8_t kHeaderType2 = 2;    // accepted from a peer; see decryptChunk

// Size of the fixed part of every header (type, 6 random bytes, type).
inline constexpr std::size_t kHeaderFixedSize = 8;

class CipherStream {
 public:
  using Digest = std::array<std::uint8_t, 16>;
  using Block = std::array<std::uint8_t, 8>;
  using KeyWords = std::array<std::uint32_t, 4>;

  // Unkeyed: key1 and key2 are all zero, sending side with an empty pending
  // header. Call setKey before use.
  CipherStream() = default;

  // The block function on 8 bytes in place: L = bytes 0-3, R = bytes 4-7
  // (little-endian words), key = the 16 bytes as four little-endian words.
  static void blockEncrypt(std::uint8_t* block, const Digest& key);
  // Exact inverse of blockEncrypt.
  static void blockDecrypt(std::uint8_t* block, const Digest& key);

  // Derives key1 and key2 from the key's bytes, resets the register and the
  // position, clears headerDone and the peer-type-2 flag. The sending side
  // (receiving = false) then holds a type-0 header in pending; the receiving
  // side an empty pending buffer.
  void setKey(std::string_view key, bool receiving);

  // Starts a new connection with the same key: position 0, register reset,
  // headerDone and the peer-type-2 flag cleared, s0, s1, s2 emptied and the
  // value 0. Sending side: a new type-0 header in pending; receiving side:
  // pending emptied.
  void resetStream(bool receiving);

  // Sending side: stores s0, s1, s2 with value 0 and replaces pending with a
  // type-1 header carrying them. Returns false (and changes nothing) when a
  // string is 65536 bytes or longer, as its length field has 16 bits.
  [[nodiscard]] bool prepareHeader(std::string_view s0, std::string_view s1, std::string_view s2);

  // Sending side: when a header is pending, inserts it in front of the
  // packet's bytes and empties pending; then stream-encrypts every byte of
  // the packet in place. The cursor is left at 0. Allocates only when a
  // header is inserted (once per connection) and the packet must grow.
  void encryptFrame(ZunMemStream::MemPack& packet);

  // Receiving side, for each chunk read from the connection in order. The
  // chunk is stream-decrypted in place; once the peer's header has been
  // consumed the chunk is payload and this returns true at once (no
  // allocation). While the header is being gathered the chunk's bytes move
  // into pending and `bytes` is left empty; when the header completes,
  // `bytes` holds what follows it:
  //  - type 0: the bytes after the 8 header bytes;
  //  - type 1: the bytes after the header, whose strings and value are
  //    stored (s0(), s1(), s2(), value());
  //  - type 2: every byte gathered, header included (the first 8 after the
  //    block decryption), and peerType2() is set.
  // Returns false for any other header (bytes 0 and 7 not both 0, 1 or 2),
  // which is how a wrong key shows; `bytes` is then empty, and every later
  // chunk of the stream fails as well. The cursor of `bytes` is left at 0.
  [[nodiscard]] bool decryptChunk(ZunMemStream::MemPack& bytes);

  // The bare stream cipher over n bytes in place, continuing the register
  // and position; no header handling. No allocation. Encryption is serial
  // (each block's register input is the ciphertext block before it);
  // decryption computes the register steps of up to 16 blocks side by side.
  void streamEncrypt(std::uint8_t* data, std::size_t n);
  void streamDecrypt(std::uint8_t* data, std::size_t n);

  [[nodiscard]] const std::string& s0() const { return s0_; }
  [[nodiscard]] const std::string& s1() const { return s1_; }
  [[nodiscard]] const std::string& s2() const { return s2_; }
  [[nodiscard]] std::uint16_t value() const { return value_; }
  [[nodiscard]] bool headerDone() const { return header_done_; }
  [[nodiscard]] bool peerType2() const { return peer_type2_; }
  [[nodiscard]] const Digest& key1() const { return key1_; }
  [[nodiscard]] const Digest& key2() const { return key2_; }
  // Bytes of the header still to send (sending side) or gathered so far
  // (receiving side).
  [[nodiscard]] std::uint32_t pendingSize() const { return pending_.size(); }

 private:
  void resetRegister();
  // Replaces pending with a header of type 0 or 1, its first 8 bytes
  // already block-encrypted under key1.
  void buildHeader(std::uint8_t type);
  // Advances the register at position 0.
  void stepRegister();

  std::string s0_;
  std::string s1_;
  std::string s2_;
  std::uint16_t value_ = 0;
  bool header_done_ = false;
  bool peer_type2_ = false;
  ZunMemStream::MemPack pending_;
  Digest key1_{};
  Digest key2_{};
  KeyWords words1_{};  // key1 and key2 as little-endian words
  KeyWords words2_{};
  Block register_ = kCipherRegisterStart;
  std::uint32_t position_ = 0;
};

}  // namespace tunnel
