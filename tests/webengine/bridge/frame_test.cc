/*
 * Tests the bridge frame codec through its two entry points: encodeFrame appends a frame's bytes
 * to a string, and decodeFrame reads one frame from a byte view, reporting how many bytes it took.
 * The tests round-trip every value kind, pin exact wire bytes for a call and a release, and force
 * NaN to one form. They also check the payload size cap on both sides and feed hand-made malformed
 * or truncated inputs. Each frame is a 16-byte header (type, reserved bytes, payload length,
 * request id) followed by the payload that length counts.
 */
#include "webengine/bridge/frame.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using namespace bridge;

// Builds raw wire bytes from ints; values above 127, such as 0xF0, become the matching char when
// stored.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Wraps the string's storage as an unsigned-byte view of pointer and length so tests can pass
// std::string input to decodeFrame.
DecodeResult decode(const std::string& in, Frame& frame, std::size_t& used) {
  return decodeFrame({reinterpret_cast<const std::uint8_t*>(in.data()), in.size()}, frame, used);
}

// A REPLY with status kValue puts the status byte at offset 16 and the value's tag at 17, right
// after the header, which the NaN test relies on.
Frame replyWith(Value v) {
  Frame f;
  f.type = FrameType::kReply;
  f.request = 7;
  f.reply = Reply{ReplyStatus::kValue, std::move(v)};
  return f;
}

// Encodes, decodes, and checks the frame came back whole and re-encodes to
// the same bytes.
void expectRoundTrip(const Frame& frame) {
  std::string wire;
  ASSERT_TRUE(encodeFrame(frame, wire));
  Frame back;
  std::size_t used = 0;
  ASSERT_EQ(decode(wire, back, used), DecodeResult::kFrame);
  EXPECT_EQ(used, wire.size());
  EXPECT_EQ(back, frame);
  std::string again;
  ASSERT_TRUE(encodeFrame(back, again));
  // Comparing the re-encoded bytes, not just the frames, checks that decoding keeps the exact
  // bits, for example of -0.0 and NaN.
  EXPECT_EQ(again, wire);
}

TEST(BridgeFrame, EveryValueKindCrossesUnchanged) {
  const std::string with_nul("a\0b", 3);
  const std::string non_bmp = "\xF0\x9F\x98\x80 \xF0\x90\x8D\x88";  // U+1F600, U+10348
  const std::vector<Value> values = {
      Value(),
      Value(Null{}),
      Value(true),
      Value(false),
      Value(0.0),
      Value(-0.0),
      Value(1.5),
      Value(9007199254740993.0),  // 2^53+1 (rounds to 2^53 as a double; its bits must survive)
      Value(std::numeric_limits<double>::infinity()),
      Value(-std::numeric_limits<double>::infinity()),
      Value(std::numeric_limits<double>::denorm_min()),
      Value(std::numeric_limits<double>::quiet_NaN()),
      Value(std::string()),
      Value(with_nul),
      Value(non_bmp),
      Value(Handle{0, 0}),
      Value(Handle{0xFFFFFFFFu, 0x12345678u}),
  };
  for (const Value& v : values) {
    // Pointer subtraction gives the element's index, so a failure names which value broke.
    SCOPED_TRACE(testing::Message() << "value #" << (&v - values.data()));
    expectRoundTrip(replyWith(v));
  }
  // All of them at once, as the arguments of a call and of an evaluation.
  Frame call;
  call.type = FrameType::kCall;
  call.request = 1;
  // An all-ones page checks that the full 64-bit field is written and read back.
  call.page = 0xFFFFFFFFFFFFFFFFull;
  call.function = 3;
  call.text = "zGetValue";
  call.args = values;
  expectRoundTrip(call);
  Frame eval;
  eval.type = FrameType::kEval;
  eval.request = 2;
  eval.page = 4;
  eval.target = Value(Handle{9, 2});
  eval.args = values;
  expectRoundTrip(eval);
  // A text target is the other accepted form of eval target besides a handle; with no arguments,
  // the argument count on the wire is zero.
  eval.target = Value("return 1");
  eval.args.clear();
  expectRoundTrip(eval);
}

TEST(BridgeFrame, AnnotatedCallBytes) {
  Frame call;
  call.type = FrameType::kCall;
  call.request = 0x0102;
  call.page = 5;
  call.function = 2;
  call.text = "f";
  call.args = {Value(true), Value(1.0), Value("x"), Value(Handle{3, 1})};
  std::string wire;
  ASSERT_TRUE(encodeFrame(call, wire));
  EXPECT_EQ(wire, bytes({
                      3, 0, 0, 0,                        // 0: CALL, reserved
                      47, 0, 0, 0,                       // 4: payload length
                      0x02, 0x01, 0, 0, 0, 0, 0, 0,      // 8: request id
                      5, 0, 0, 0, 0, 0, 0, 0,            // 16: page
                      2, 0, 0, 0,                        // 24: function id
                      5, 1, 0, 0, 0, 'f',                // 28: name, a string
                      4, 0, 0, 0,                        // 34: four arguments
                      3,                                 // 38: true
                      4, 0, 0, 0, 0, 0, 0, 0xF0, 0x3F,   // 39: number 1.0
                      5, 1, 0, 0, 0, 'x',                // 48: string "x"
                      6, 3, 0, 0, 0, 1, 0, 0, 0,         // 54: handle 3, generation 1
                  }));
}

TEST(BridgeFrame, AnnotatedReleaseBytes) {
  Frame release;
  release.type = FrameType::kRelease;
  release.page = 9;
  release.released = Handle{0x40000002, 3};
  std::string wire;
  ASSERT_TRUE(encodeFrame(release, wire));
  EXPECT_EQ(wire, bytes({
                      6, 0, 0, 0,                        // 0: RELEASE, reserved
                      16, 0, 0, 0,                       // 4: payload length
                      0, 0, 0, 0, 0, 0, 0, 0,            // 8: no request id
                      9, 0, 0, 0, 0, 0, 0, 0,            // 16: page
                      2, 0, 0, 0x40,                     // 24: last handle's id
                      3, 0, 0, 0,                        // 28: its generation
                  }));
  expectRoundTrip(release);
  // A request id set by the caller is not written (the frame has none).
  release.request = 5;
  std::string again;
  ASSERT_TRUE(encodeFrame(release, again));
  EXPECT_EQ(again, wire);
}

TEST(BridgeFrame, NaNHasOneForm) {
  const double other_nan = std::bit_cast<double>(0xFFF0000000000123ull);
  ASSERT_TRUE(std::isnan(other_nan));
  std::string wire;
  ASSERT_TRUE(encodeFrame(replyWith(Value(other_nan)), wire));
  // Status at 16, tag at 17, bits from 18: the canonical quiet NaN.
  EXPECT_EQ(wire.substr(18), bytes({0, 0, 0, 0, 0, 0, 0xF8, 0x7F}));

  // Any other NaN on the wire is refused.
  std::string odd = wire;
  // Setting the low mantissa byte gives the bits 0x7FF8000000000001, still a NaN but not the
  // single form the encoder writes.
  odd[18] = 1;
  Frame back;
  std::size_t used = 0;
  EXPECT_EQ(decode(odd, back, used), DecodeResult::kMalformed);
}

TEST(BridgeFrame, SizeCap) {
  // A 64 MiB string passes.
  Frame big = replyWith(Value(std::string(64u << 20, 'x')));
  std::string wire;
  ASSERT_TRUE(encodeFrame(big, wire));
  Frame back;
  std::size_t used = 0;
  ASSERT_EQ(decode(wire, back, used), DecodeResult::kFrame);
  EXPECT_EQ(back.reply.value.asString().size(), 64u << 20);
  wire.clear();
  // Frees the 64 MiB buffers before the next test allocates a string of about the same size.
  wire.shrink_to_fit();
  back = Frame();

  // One byte past the cap is refused by the encoder...
  Frame over = replyWith(Value(std::string(kMaxPayloadBytes - 1 - 5 + 1, 'y')));
  std::string refused = "keep";
  EXPECT_FALSE(encodeFrame(over, refused));
  // A refused encode leaves the output string as it was.
  EXPECT_EQ(refused, "keep");
  over.reply.value = Value(std::string(kMaxPayloadBytes - 1 - 5, 'y'));  // exactly the cap
  EXPECT_TRUE(encodeFrame(over, refused));
  over = Frame();
  refused.clear();
  refused.shrink_to_fit();

  // ...and by the decoder as soon as the header announces it.
  const std::uint32_t length = kMaxPayloadBytes + 1;
  // Only the 16-byte header of a REPLY announcing cap + 1 bytes, with no payload at all; the
  // decoder must refuse from the length alone instead of asking for more.
  std::string header = bytes({5, 0, 0, 0, static_cast<int>(length & 0xFF), static_cast<int>((length >> 8) & 0xFF),
                              static_cast<int>((length >> 16) & 0xFF), static_cast<int>(length >> 24),
                              1, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(decode(header, back, used), DecodeResult::kTooLarge);
}

TEST(BridgeFrame, MalformedFramesAreRefused) {
  // A valid REPLY carrying the string "ab": header, status, tag, count, bytes.
  const std::string good = bytes({5, 0, 0, 0, 8, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0,  //
                                  0, 5, 2, 0, 0, 0, 'a', 'b'});
  Frame frame;
  std::size_t used = 0;
  ASSERT_EQ(decode(good, frame, used), DecodeResult::kFrame);

  // Copies the valid frame with one byte changed, so each case differs from a known-good input in
  // a single place.
  auto with = [&](std::size_t offset, int value) {
    std::string s = good;
    s[offset] = static_cast<char>(value);
    return s;
  };
  struct Case {
    const char* what;
    std::string input;
    DecodeResult expected;
  };
  // Offsets refer to the good frame: payload length at 4, status at 16, tag at 17, string count at
  // 18. Length 3 overruns the two bytes left, length 9 plus 'z' leaves a stray byte after the
  // string, and length 7 cuts the string short.
  const Case cases[] = {
      {"short header", good.substr(0, 15), DecodeResult::kIncomplete},
      {"payload not all there", good.substr(0, good.size() - 1), DecodeResult::kIncomplete},
      {"unknown type 0", with(0, 0), DecodeResult::kMalformed},
      {"unknown type 7", with(0, 7), DecodeResult::kMalformed},
      {"unknown type seen in the first byte alone", bytes({0x47}), DecodeResult::kMalformed},
      {"reserved byte set", with(2, 1), DecodeResult::kMalformed},
      {"string length past the payload", with(18, 3), DecodeResult::kMalformed},
      {"string length past the end", with(18, 0xFF), DecodeResult::kMalformed},
      {"bad value tag", with(17, 7), DecodeResult::kMalformed},
      {"unknown reply status", with(16, 3), DecodeResult::kMalformed},
      {"no-answer status on the wire", with(16, 255), DecodeResult::kMalformed},
      {"trailing byte in the payload", with(4, 9) + "z", DecodeResult::kMalformed},
      {"payload shorter than its fields", with(4, 7), DecodeResult::kMalformed},
      {"hello with a request id",
       bytes({1, 0, 0, 0, 5, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0}), DecodeResult::kMalformed},
      {"hello whose token is no string",
       bytes({1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}), DecodeResult::kMalformed},
      {"page flag not 0 or 1",
       bytes({2, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 2}),
       DecodeResult::kMalformed},
      {"argument count beyond the payload",
       bytes({4, 0, 0, 0, 15, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 6, 1, 0, 0, 0,
              0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}),
       DecodeResult::kMalformed},
      {"release with a request id",
       bytes({6, 0, 0, 0, 16, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0}),
       DecodeResult::kMalformed},
      {"release without the generation",
       bytes({6, 0, 0, 0, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0}),
       DecodeResult::kMalformed},
      {"eval target neither text nor handle",
       bytes({4, 0, 0, 0, 13, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0}),
       DecodeResult::kMalformed},
  };
  // A failed decode must leave both the frame and the used count as they were, which the sentinel
  // text and the 99 detect.
  for (const Case& c : cases) {
    Frame untouched;
    untouched.text = "untouched";
    std::size_t n = 99;
    EXPECT_EQ(decode(c.input, untouched, n), c.expected) << c.what;
    EXPECT_EQ(untouched.text, "untouched") << c.what;
    EXPECT_EQ(n, 99u) << c.what;
  }

  // Every proper prefix of a valid frame asks for more, never more than that.
  for (std::size_t n = 0; n < good.size(); ++n) {
    // The good frame's first byte is a valid type, so no prefix trips the one-byte type check;
    // each, from the empty string up, must yield kIncomplete.
    std::string copy = good.substr(0, n);
    EXPECT_EQ(decode(copy, frame, used), DecodeResult::kIncomplete) << n;
  }
  // Two frames back to back: the first is taken, exactly.
  ASSERT_EQ(decode(good + good, frame, used), DecodeResult::kFrame);
  // Only the first 24 bytes (16 header plus 8 payload) are consumed; the second frame stays for
  // the next call.
  EXPECT_EQ(used, good.size());
}

TEST(BridgeFrame, EncoderRefusesFramesItCannotState) {
  std::string out;
  Frame eval;
  eval.type = FrameType::kEval;
  // A number is neither text nor a handle, so the encoder refuses it, matching the decoder's
  // refusal of such a target.
  eval.target = Value(1.0);
  EXPECT_FALSE(encodeFrame(eval, out));
  Frame failed;
  failed.type = FrameType::kReply;
  // A reply with status kFailed and nothing else set is refused just like the bad eval target.
  failed.reply.status = ReplyStatus::kFailed;
  EXPECT_FALSE(encodeFrame(failed, out));
  // Neither refused encode wrote anything to the output.
  EXPECT_TRUE(out.empty());
}

}  // namespace
