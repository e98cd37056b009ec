/*
 * Checks the node protocol's framing and login messages. Each frame is a two-byte little-endian
 * length followed by the body, and login bodies are sequences of length-prefixed strings.
 * QelMessageReader waits until its first frame is whole. QelSpanCutter and QelFrameCutter cut
 * every frame from a stream, the second copying each frame into a packet taken from a factory.
 * Both cutters are run over every split of one stream and must give the same frames.
 */
#include "engine/packet/node_protocol.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

// The result views the string's own bytes, so it stays valid only while that string lives.
const std::uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const std::uint8_t*>(s.data()); }

std::string stringOf(ZunMemStream::MemPack& pack) { return pack.toString(); }

TEST(NodeProtocolTest, FramePrefix) {
  std::uint8_t length[2];
  writeFrameLength(length, 0x1234);
  EXPECT_EQ(length[0], 0x34);  // little-endian
  EXPECT_EQ(length[1], 0x12);
  EXPECT_EQ(readFrameLength(length), 0x1234u);

  ZunMemStream::MemPack packet;
  packet.append("abc", 3);
  // The prefix is written into the same pack, ahead of the body.
  ASSERT_TRUE(prefixFrame(packet));
  EXPECT_EQ(stringOf(packet), std::string("\x03\x00" "abc", 5));
  EXPECT_EQ(packet.position(), 2u);  // framed in place, cursor after the prefix

  // A body of exactly kQelMaxFrame bytes is the largest that can be framed. One more byte is
  // refused, and the pack is left as it was.
  ZunMemStream::MemPack largest(kQelMaxFrame);
  EXPECT_TRUE(prefixFrame(largest));
  EXPECT_EQ(largest.size(), kQelMaxFrame + 2);
  ZunMemStream::MemPack tooLarge(kQelMaxFrame + 1);
  EXPECT_FALSE(prefixFrame(tooLarge));
  EXPECT_EQ(tooLarge.size(), kQelMaxFrame + 1);

  std::string out = "x";
  appendFrame(out, bytesOf("hello"), 5);
  // An empty body still gets its two zero length bytes.
  appendFrame(out, nullptr, 0);
  EXPECT_EQ(out, std::string("x\x05\x00" "hello\x00\x00", 10));
}

TEST(NodeProtocolTest, LoginRequestBytesAndRoundTrip) {
  QelLoginRequest request{"al", "pw", "pc", "m1"};
  ZunMemStream::MemPack frame;
  // The second argument is the number of random bytes appended after the four strings.
  ASSERT_TRUE(buildLoginRequest(request, 8, frame));
  const std::string bytes = frame.toString();
  // 26 = 2 bytes of prefix + four fields of 2 + 2 bytes + 8 random bytes. The prefix counts the 24
  // body bytes.
  ASSERT_EQ(bytes.size(), 26u);
  EXPECT_EQ(bytes.substr(0, 18), std::string("\x18\x00"      // 0: body length 24
                                              "\x02\x00" "al"  // 2: username
                                              "\x02\x00" "pw"  // 6: password
                                              "\x02\x00" "pc"  // 10: kind
                                              "\x02\x00" "m1", // 14: machine id
                                              18));            // 18: 8 random bytes
  // Parsing starts after the prefix and ignores the random tail.
  const QelLoginRequest parsed = parseLoginRequest(bytesOf(bytes) + 2, bytes.size() - 2);
  EXPECT_EQ(parsed.username, "al");
  EXPECT_EQ(parsed.password, "pw");
  EXPECT_EQ(parsed.kind, "pc");
  EXPECT_EQ(parsed.machineId, "m1");

  // The default kind, and a field longer than 16-bit lengths allow for.
  EXPECT_EQ(QelLoginRequest{}.kind, "pc");
  QelLoginRequest huge{std::string(70000, 'u'), "pw", "pc", "m"};
  // 70000 bytes cannot fit a 16-bit field length, so building fails.
  EXPECT_FALSE(buildLoginRequest(huge, 8, frame));

  for (int i = 0; i < 1000; ++i) {
    // Sampled many times so that a value outside 8 to 71 is likely to show.
    const std::uint32_t padding = loginPadding();
    ASSERT_GE(padding, 8u);
    ASSERT_LE(padding, 71u);
  }
}

TEST(NodeProtocolTest, LoginReplyBytesAndFieldValues) {
  QelLoginReply reply{"ok", "tk", "7001", "10.8.0.2", {"", "", "", ""}, "0"};
  ZunMemStream::MemPack frame;
  ASSERT_TRUE(buildLoginReply(reply, frame));
  const std::string bytes = frame.toString();
  // 37 bytes = the 2-byte prefix + a 35-byte body. Each empty field is just its two zero length
  // bytes.
  EXPECT_EQ(bytes, std::string("\x23\x00"                 // 0: body length 35
                               "\x02\x00" "ok"            // 2: status
                               "\x02\x00" "tk"            // 6: token
                               "\x04\x00" "7001"          // 10: data port
                               "\x08\x00" "10.8.0.2"      // 16: tunnel address
                               "\x00\x00\x00\x00\x00\x00\x00\x00"  // 26: fields 5-8, empty
                               "\x01\x00" "0",            // 34: number
                               37));
  const QelLoginReply parsed = parseLoginReply(bytesOf(bytes) + 2, bytes.size() - 2);
  EXPECT_EQ(parsed.status, "ok");
  EXPECT_EQ(parsed.token, "tk");
  EXPECT_EQ(parsed.dataPortNumber(), 7001);
  EXPECT_EQ(parsed.tunnelAddressValue(), htonl(0x0A080002));
  EXPECT_EQ(parsed.numberValue(), 0u);

  struct Case {
    const char* port;
    std::uint16_t expectedPort;
    const char* address;
    std::uint32_t expectedAddress;  // host order
  };
  // Out-of-range or malformed text gives 0 for both the port and the address.
  const Case cases[] = {
      {"65535", 65535, "192.168.1.9", 0xC0A80109},
      {"0", 0, "not-an-ip", 0},
      {"65536", 0, "10.8.0.256", 0},
      {"70x", 0, "", 0},
      {"", 0, "10.8.0", 0},
  };
  for (const Case& c : cases) {
    QelLoginReply r;
    r.dataPort = c.port;
    r.tunnelAddress = c.address;
    EXPECT_EQ(r.dataPortNumber(), c.expectedPort) << c.port;
    EXPECT_EQ(r.tunnelAddressValue(), htonl(c.expectedAddress)) << c.address;
  }

  // A body cut inside the token: what is missing reads as empty.
  const QelLoginReply cut = parseLoginReply(bytesOf(bytes) + 2, 7);
  // Seven body bytes hold the status (4 bytes), the token's length (2 bytes) and one token byte.
  // The incomplete token and every later field read as empty.
  EXPECT_EQ(cut.status, "ok");
  EXPECT_EQ(cut.token, "");
  EXPECT_EQ(cut.dataPortNumber(), 0);
}

TEST(NodeProtocolTest, MessageReaderWaitsForTheWholeFirstFrame) {
  const std::string frame = std::string("\x05\x00" "hello", 7);
  // The split runs from 0 to the full length: the first feed completes the frame only when it
  // holds all 7 bytes.
  for (std::size_t split = 0; split <= frame.size(); ++split) {
    QelMessageReader reader;
    EXPECT_EQ(reader.feed(bytesOf(frame), split), split == frame.size()) << split;
    // The second feed supplies the rest. At the full split it gets zero bytes and must still
    // report the finished frame.
    ASSERT_TRUE(reader.feed(bytesOf(frame) + split, frame.size() - split));
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(reader.body()), reader.bodySize()), "hello");
  }
  QelMessageReader bytewise;
  // Fed one byte at a time, the reader reports the frame only when its last byte arrives.
  for (std::size_t i = 0; i + 1 < frame.size(); ++i) ASSERT_FALSE(bytewise.feed(bytesOf(frame) + i, 1));
  EXPECT_TRUE(bytewise.feed(bytesOf(frame) + frame.size() - 1, 1));

  // Bytes after the frame are ignored; an empty frame is a whole message.
  QelMessageReader trailing;
  const std::string more = frame + "junk";
  ASSERT_TRUE(trailing.feed(bytesOf(more), more.size()));
  EXPECT_EQ(trailing.bodySize(), 5u);
  QelMessageReader empty;
  // A zero length prefix is a whole message with an empty body.
  EXPECT_TRUE(empty.feed(bytesOf(std::string(2, '\0')), 2));
  EXPECT_EQ(empty.bodySize(), 0u);
}

// Frames of every kind (empty, one byte, large) cut from a stream split at
// every point, and fed byte by byte: both cutters give the frames whole and
// in order.
TEST(NodeProtocolTest, EverySplitGivesTheSameFramesFromBothCutters) {
  const std::vector<std::string> payloads = {"", "a", std::string(300, 'b'), "", "cd", std::string(5000, 'e'), "f"};
  std::string stream;
  std::vector<std::string> expected;
  for (const std::string& p : payloads) {
    appendFrame(stream, bytesOf(p), p.size());
    // Empty frames are left out of the expected list, so neither cutter delivers them.
    if (!p.empty()) expected.push_back(p);
  }
  const auto* bytes = bytesOf(stream);
  // A fresh cutter is used for each run, so no leftover state from an earlier split can mask a
  // fault.
  auto spans = [&](const std::vector<std::size_t>& pieces) {
    QelSpanCutter cutter;
    std::vector<std::string> frames;
    std::size_t at = 0;
    for (std::size_t n : pieces) {
      cutter.feed(bytes + at, n, [&](const std::uint8_t* p, std::size_t length) {
        frames.emplace_back(reinterpret_cast<const char*>(p), length);
      });
      at += n;
    }
    return frames;
  };
  auto packets = [&](const std::vector<std::size_t>& pieces) {
    QelFrameCutter cutter;
    std::vector<std::string> frames;
    std::size_t at = 0;
    // The factory makes zero-size packets, so the cutter must grow each one to the frame's size.
    for (std::size_t n : pieces) {
      EXPECT_TRUE(cutter.feed(
          bytes + at, n, [] { return std::make_shared<tunnel::ip_packet>(0); },
          [&](const tunnel::PacketPtr& packet) {
            // Packets come back with the cursor at the start, holding exactly the frame body.
            EXPECT_EQ(packet->position(), 0u);
            frames.push_back(packet->toString());
          }));
      at += n;
    }
    return frames;
  };
  // Two-piece runs cut the stream at every byte.
  for (std::size_t split = 0; split <= stream.size(); ++split) {
    ASSERT_EQ(spans({split, stream.size() - split}), expected) << "split at " << split;
    ASSERT_EQ(packets({split, stream.size() - split}), expected) << "split at " << split;
  }
  // Three-piece runs place both cuts within the first 40 bytes, which cover the first few frames'
  // prefixes and bodies.
  for (std::size_t a = 0; a < 40; ++a) {
    for (std::size_t b = a; b < 40; ++b) {
      ASSERT_EQ(spans({a, b - a, stream.size() - b}), expected) << a << "/" << b;
      ASSERT_EQ(packets({a, b - a, stream.size() - b}), expected) << a << "/" << b;
    }
  }
  ASSERT_EQ(spans(std::vector<std::size_t>(stream.size(), 1)), expected);
  ASSERT_EQ(packets(std::vector<std::size_t>(stream.size(), 1)), expected);

  // Without a packet to fill the cutter stops and says so.
  QelFrameCutter starved;
  // A factory that returns no packet makes feed report failure.
  EXPECT_FALSE(starved.feed(bytes, stream.size(), [] { return tunnel::PacketPtr(); }, [](const tunnel::PacketPtr&) {}));
}

}  // namespace
