#include "engine/packet/cipher_stream.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "engine/packet/mem_pack.h"
#include "engine/packet/node_protocol.h"

namespace tunnel {
namespace {

using ZunMemStream::MemPack;

constexpr char kKey[] = "node-key-0123";

MemPack packOf(const std::string& bytes) {
  MemPack pack;
  pack.append(bytes.data(), static_cast<std::uint32_t>(bytes.size()));
  return pack;
}

std::string hexBytes(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    const auto b = static_cast<std::uint8_t>(c);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

std::string hex(const CipherStream::Digest& d) { return hexBytes(std::string(d.begin(), d.end())); }

// Frames as the node client sends them: a 2-byte little-endian length, then
// the bytes.
std::string framed(const std::string& payload) {
  std::string out;
  appendFrame(out, reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size());
  return out;
}

std::vector<std::string> samplePayloads(int count, unsigned seed) {
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  for (int i = 0; i < count; ++i) {
    std::string p(rng() % 1500, '\0');
    for (char& c : p) c = static_cast<char>(rng());
    out.push_back(p);
  }
  return out;
}

// Encrypts each payload as one frame on `sender` and returns the wire bytes.
std::string encryptFrames(CipherStream& sender, const std::vector<std::string>& payloads) {
  std::string wire;
  for (const std::string& p : payloads) {
    MemPack pack = packOf(framed(p));
    sender.encryptFrame(pack);
    wire += pack.toString();
  }
  return wire;
}

// The frames a receiver hands on for these payloads: empty ones carry
// nothing and are skipped.
std::vector<std::string> carried(const std::vector<std::string>& payloads) {
  std::vector<std::string> out;
  for (const std::string& p : payloads) {
    if (!p.empty()) out.push_back(p);
  }
  return out;
}

// The receiving end: decrypts chunks and cuts frames from what decryptChunk
// hands on, gathering lengths and payloads across chunks.
struct Receiver {
  CipherStream stream;
  QelSpanCutter cutter;
  std::vector<std::string> frames;
  bool failed = false;

  Receiver() { stream.setKey(kKey, true); }

  void feed(const std::string& chunk) {
    MemPack pack = packOf(chunk);
    if (!stream.decryptChunk(pack)) {
      failed = true;
      EXPECT_EQ(pack.size(), 0u) << "a failed chunk must pass nothing on";
      return;
    }
    cutter.feed(pack.data(), pack.size(), [this](const std::uint8_t* p, std::size_t n) {
      frames.emplace_back(reinterpret_cast<const char*>(p), n);
    });
  }
};

TEST(CipherStreamTest, KeysAreMd5OfKeyAndOfKeyTwice) {
  CipherStream s;
  s.setKey("abc", true);
  EXPECT_EQ(hex(s.key1()), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(hex(s.key2()), "440ac85892ca43ad26d44c7ad9d47d3e");  // MD5("abcabc")
}

// The node speaks the same cipher: these values (worked out by hand from the
// block and feedback rules) pin the cycle constant, the register's start
// value and the word layout, so a change that would break every deployed
// node fails here.
TEST(CipherStreamTest, BlockAndStreamMatchPinnedValues) {
  CipherStream s;
  s.setKey("abc", true);
  std::uint8_t block[8] = {0, 1, 2, 3, 4, 5, 6, 7};
  CipherStream::blockEncrypt(block, s.key1());
  EXPECT_EQ(hexBytes(std::string(reinterpret_cast<char*>(block), 8)), "f00dd1b4186345c2");
  CipherStream::blockDecrypt(block, s.key1());
  EXPECT_EQ(hexBytes(std::string(reinterpret_cast<char*>(block), 8)), "0001020304050607");

  std::string text = "the quick brown fox jumps";
  s.streamEncrypt(reinterpret_cast<std::uint8_t*>(text.data()), 5);
  s.streamEncrypt(reinterpret_cast<std::uint8_t*>(text.data()) + 5, text.size() - 5);
  EXPECT_EQ(hexBytes(text), "9f3bf4465290ab4602f542cca067cafef629d42cd8b3b7fcbf");
}

TEST(CipherStreamTest, BlockDecryptInvertsBlockEncrypt) {
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    CipherStream::Digest key;
    for (auto& b : key) b = static_cast<std::uint8_t>(rng());
    std::uint8_t block[8];
    for (auto& b : block) b = static_cast<std::uint8_t>(rng());
    std::uint8_t copy[8];
    std::copy(block, block + 8, copy);
    CipherStream::blockEncrypt(block, key);
    EXPECT_FALSE(std::equal(block, block + 8, copy));
    CipherStream::blockDecrypt(block, key);
    EXPECT_TRUE(std::equal(block, block + 8, copy));
  }
}

// The feedback rule byte by byte, straight from its definition, as the
// yardstick for the word-wide and many-block paths of the real stream.
struct ReferenceStream {
  CipherStream::Digest key1, key2;
  std::array<std::uint8_t, 8> reg = kCipherRegisterStart;
  unsigned position = 0;

  std::uint8_t step(std::uint8_t in, bool encrypting) {
    if (position == 0) {
      CipherStream::blockDecrypt(reg.data(), key1);
      CipherStream::blockDecrypt(reg.data(), key2);
    }
    const std::uint8_t out = in ^ reg[position];
    reg[position] = encrypting ? out : in;
    position = (position + 1) % 8;
    return out;
  }
};

// Runs of every length from 0 to a few groups of blocks, at every offset in
// the block, in one continuing stream: both directions must match the
// byte-by-byte rule exactly.
TEST(CipherStreamTest, StreamMatchesTheByteRuleAtAnyLengthAndOffset) {
  CipherStream encrypting;
  encrypting.setKey(kKey, false);
  CipherStream decrypting;
  decrypting.setKey(kKey, true);
  ReferenceStream reference{encrypting.key1(), encrypting.key2()};
  ReferenceStream referenceDecrypt{encrypting.key1(), encrypting.key2()};
  std::mt19937 rng(11);
  std::size_t total = 0;
  for (std::size_t length : {0, 1, 3, 7, 8, 9, 15, 16, 17, 64, 127, 128, 129, 255, 256, 257, 300, 1402, 4096, 5}) {
    for (int repeat = 0; repeat < 3; ++repeat) {
      std::vector<std::uint8_t> plain(length);
      for (auto& b : plain) b = static_cast<std::uint8_t>(rng());
      std::vector<std::uint8_t> cipher = plain;
      encrypting.streamEncrypt(cipher.data(), cipher.size());
      std::vector<std::uint8_t> expected(length);
      for (std::size_t i = 0; i < length; ++i) expected[i] = reference.step(plain[i], true);
      ASSERT_EQ(cipher, expected) << "encrypt, length " << length << " after " << total << " bytes";

      std::vector<std::uint8_t> back = cipher;
      decrypting.streamDecrypt(back.data(), back.size());
      for (std::size_t i = 0; i < length; ++i) expected[i] = referenceDecrypt.step(cipher[i], false);
      ASSERT_EQ(back, expected) << "decrypt, length " << length << " after " << total << " bytes";
      ASSERT_EQ(back, plain);
      total += length;
    }
  }
}

TEST(CipherStreamTest, ManyFramesRoundTripInOneStream) {
  CipherStream sender;
  sender.setKey(kKey, false);
  ASSERT_TRUE(sender.prepareHeader("session-token", "", "x"));
  const auto payloads = samplePayloads(300, 1);
  const std::string wire = encryptFrames(sender, payloads);

  // Fed as the sender produced it and in 4096-byte receives.
  Receiver whole;
  whole.feed(wire);
  EXPECT_EQ(whole.frames, carried(payloads));
  Receiver chunked;
  for (std::size_t at = 0; at < wire.size(); at += 4096) chunked.feed(wire.substr(at, 4096));
  EXPECT_EQ(chunked.frames, carried(payloads));
  EXPECT_EQ(chunked.stream.s0(), "session-token");
  EXPECT_EQ(chunked.stream.s2(), "x");

  // The random header bytes make two connections differ from the first byte
  // of the stream on, even with the same key and frames.
  CipherStream other;
  other.setKey(kKey, false);
  ASSERT_TRUE(other.prepareHeader("session-token", "", "x"));
  EXPECT_NE(encryptFrames(other, payloads).substr(0, 64), wire.substr(0, 64));
}

TEST(CipherStreamTest, EverySplitOfTheStreamGivesTheSameFrames) {
  CipherStream sender;
  sender.setKey(kKey, false);
  ASSERT_TRUE(sender.prepareHeader("tok", "ab", ""));
  const std::vector<std::string> payloads = {"", "a", std::string(9, 'b'), std::string(40, 'c'),
                                             "defgh"};
  const std::string wire = encryptFrames(sender, payloads);

  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    Receiver r;
    r.feed(wire.substr(0, cut));
    r.feed(wire.substr(cut));
    ASSERT_FALSE(r.failed) << "cut at " << cut;
    ASSERT_EQ(r.frames, carried(payloads)) << "cut at " << cut;
    ASSERT_EQ(r.stream.s0(), "tok");
    ASSERT_EQ(r.stream.s1(), "ab");
  }
  Receiver bytewise;
  for (char c : wire) bytewise.feed(std::string(1, c));
  EXPECT_EQ(bytewise.frames, carried(payloads));

  std::mt19937 rng(3);
  for (int round = 0; round < 200; ++round) {
    Receiver r;
    for (std::size_t at = 0; at < wire.size();) {
      std::size_t n = 1 + rng() % 23;
      r.feed(wire.substr(at, n));
      at += n;
    }
    ASSERT_EQ(r.frames, carried(payloads)) << "round " << round;
  }
}

// Crafts a header of any type the way a peer would send it: the fixed part
// block-encrypted under key1, everything stream-encrypted.
std::string craftedStream(std::uint8_t first, std::uint8_t last, const std::string& after) {
  CipherStream sender;
  sender.setKey(kKey, false);
  std::string bytes(8, '\x5A');
  bytes[0] = static_cast<char>(first);
  bytes[7] = static_cast<char>(last);
  CipherStream::blockEncrypt(reinterpret_cast<std::uint8_t*>(bytes.data()), sender.key1());
  bytes += after;
  sender.streamEncrypt(reinterpret_cast<std::uint8_t*>(bytes.data()), bytes.size());
  return bytes;
}

TEST(CipherStreamTest, HeaderTypes) {
  const std::string frame = framed("payload");
  {
    SCOPED_TRACE("type 0 after setKey: the 8 header bytes are consumed");
    CipherStream sender;
    sender.setKey(kKey, false);
    EXPECT_EQ(sender.pendingSize(), 8u);
    Receiver r;
    r.feed(encryptFrames(sender, {"payload"}));
    EXPECT_EQ(r.frames, std::vector<std::string>{"payload"});
    EXPECT_TRUE(r.stream.s0().empty());
    EXPECT_FALSE(r.stream.peerType2());
  }
  {
    SCOPED_TRACE("type 1 with the longest strings the length fields allow");
    CipherStream sender;
    sender.setKey(kKey, false);
    const std::string big(65535, 'q');
    ASSERT_TRUE(sender.prepareHeader(big, "", big));
    EXPECT_EQ(sender.pendingSize(), 8u + 6u + 2u * 65535u + 2u);
    Receiver r;
    r.feed(encryptFrames(sender, {"payload"}));
    EXPECT_EQ(r.frames, std::vector<std::string>{"payload"});
    EXPECT_EQ(r.stream.s0(), big);
    EXPECT_EQ(r.stream.s2(), big);
    EXPECT_EQ(r.stream.value(), 0);
    EXPECT_FALSE(sender.prepareHeader(std::string(65536, 'q'), "", ""));
  }
  {
    SCOPED_TRACE("type 1 with empty strings sent on its own is consumed at once");
    CipherStream sender;
    sender.setKey(kKey, false);
    ASSERT_TRUE(sender.prepareHeader("", "", ""));
    MemPack empty;
    sender.encryptFrame(empty);
    EXPECT_EQ(empty.size(), 16u);
    CipherStream receiver;
    receiver.setKey(kKey, true);
    ASSERT_TRUE(receiver.decryptChunk(empty));
    EXPECT_TRUE(receiver.headerDone());
    EXPECT_EQ(empty.size(), 0u);
  }
  {
    SCOPED_TRACE("type 2: done, flagged, header bytes handed on with the rest");
    Receiver r;
    const std::string wire = craftedStream(2, 2, frame);
    r.feed(wire.substr(0, 5));
    EXPECT_FALSE(r.stream.headerDone());
    MemPack rest = packOf(wire.substr(5));
    ASSERT_TRUE(r.stream.decryptChunk(rest));
    EXPECT_TRUE(r.stream.peerType2());
    std::string expected(8, '\x5A');
    expected[0] = expected[7] = '\x02';
    EXPECT_EQ(rest.toString(), expected + frame);
  }
}

TEST(CipherStreamTest, BadHeaderIsRejected) {
  struct Case {
    std::uint8_t first, last;
  };
  for (Case c : {Case{3, 3}, Case{0, 1}, Case{1, 0}, Case{2, 0}, Case{0xFF, 0xFF}}) {
    SCOPED_TRACE(testing::Message() << int(c.first) << "/" << int(c.last));
    const std::string wire = craftedStream(c.first, c.last, framed("payload"));
    Receiver r;
    r.feed(wire.substr(0, 4));
    EXPECT_FALSE(r.failed) << "not decided before 8 bytes";
    r.feed(wire.substr(4));
    EXPECT_TRUE(r.failed);
    r.failed = false;
    r.feed(framed("more"));
    EXPECT_TRUE(r.failed) << "the stream stays failed";
    EXPECT_TRUE(r.frames.empty());
  }
}

// A wrong key is caught by the header check (bytes 0 and 7 come out as a
// random pair); in the rare case the pair happens to pass, what follows is
// garbage, never the sent frames.
TEST(CipherStreamTest, WrongKeyIsDetectedOrGivesGarbage) {
  const auto payloads = samplePayloads(5, 9);
  int rejected = 0;
  for (int i = 0; i < 30; ++i) {
    CipherStream sender;
    sender.setKey("right key", false);
    const std::string wire = encryptFrames(sender, payloads);
    CipherStream receiver;
    receiver.setKey("wrong key", true);
    MemPack pack = packOf(wire);
    if (!receiver.decryptChunk(pack)) {
      ++rejected;
      continue;
    }
    EXPECT_EQ(pack.toString().find(payloads[0]), std::string::npos);
  }
  EXPECT_GT(rejected, 0);
}

TEST(CipherStreamTest, ResetStreamStartsANewConnection) {
  CipherStream sender;
  sender.setKey(kKey, false);
  ASSERT_TRUE(sender.prepareHeader("login", "", ""));
  Receiver r;
  r.feed(encryptFrames(sender, {"first connection, odd length"}));
  ASSERT_EQ(r.stream.s0(), "login");

  // Both sides reset: a type-0 header replaces the prepared one, the
  // receiver forgets the old header and position, and frames flow again.
  ASSERT_TRUE(sender.prepareHeader("stale", "", ""));
  sender.resetStream(false);
  EXPECT_EQ(sender.pendingSize(), 8u);
  r.stream.resetStream(true);
  EXPECT_FALSE(r.stream.headerDone());
  EXPECT_TRUE(r.stream.s0().empty());
  r.frames.clear();
  r.feed(encryptFrames(sender, {"second"}));
  EXPECT_EQ(r.frames, std::vector<std::string>{"second"});
  EXPECT_TRUE(r.stream.s0().empty());

  // Only the sender resets: the receiver keeps deciphering from its old
  // register and never sees the frame.
  sender.resetStream(false);
  ASSERT_TRUE(sender.prepareHeader("third", "", ""));
  r.frames.clear();
  r.feed(encryptFrames(sender, {"third frame"}));
  EXPECT_TRUE(r.frames.empty() || r.frames[0] != "third frame");

  // setKey resets too, including a header left half gathered.
  Receiver fresh;
  CipherStream s2;
  s2.setKey(kKey, false);
  const std::string wire = encryptFrames(s2, {"x"});
  fresh.feed(wire.substr(0, 3));
  fresh.stream.setKey(kKey, true);
  EXPECT_EQ(fresh.stream.pendingSize(), 0u);
  CipherStream s3;
  s3.setKey(kKey, false);
  fresh.feed(encryptFrames(s3, {"y"}));
  EXPECT_EQ(fresh.frames, std::vector<std::string>{"y"});
}

}  // namespace
}  // namespace tunnel
