/*
 * Tests Ipv4Reassembler by cutting a built UDP datagram into IPv4 fragments and feeding them
 * through add with a millisecond clock. Each returned Result is compared with the expected one. A
 * completed datagram must come back byte-identical to the uncut one and must parse, while any
 * other result must leave the packet untouched. The cases cover order, repeats, overlaps, bad
 * lengths, the 65535-byte cap, the time-out and eviction of the oldest datagram when the datagram
 * or byte limit is reached.
 */
#include "engine/packet/ipv4_reassembler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/support/packet_builder.h"

namespace {

using test_support::Bytes;
using test_support::PacketBuilder;
using tunnel::ip_packet;
using tunnel::Ipv4Reassembler;
using Result = Ipv4Reassembler::Result;

// A UDP datagram with 20-byte IP header and 4000 data bytes (UDP header
// included) that fragments into 1480-byte pieces as a 1500-byte link cuts it.
Bytes datagram(std::uint16_t id = 0x1234, std::size_t payload = 3992) {
  // 3992 payload bytes plus the 8-byte UDP header make 4000 data bytes, so 1480-byte pieces cover
  // 0–1480, 1480–2960 and 2960–4000.
  return PacketBuilder::ipv4("1.2.3.4", "10.0.0.2").id(id).udp(53, 50000).payloadSize(payload).build();
}

// The fragment of `whole` carrying data bytes [start, end), cut the way a
// router does; `last` clears "more fragments" (by default: when it reaches
// the end).
Bytes fragment(const Bytes& whole, std::size_t start, std::size_t end, int last = -1) {
  // Data length excludes the fixed 20-byte header, which every fragment copies from the whole
  // datagram; end is clamped so the last piece may be shorter.
  const std::size_t dataLength = whole.size() - 20;
  end = std::min(end, dataLength);
  Bytes out(20 + end - start);
  std::memcpy(out.data(), whole.data(), 20);
  std::memcpy(out.data() + 20, whole.data() + 20 + start, end - start);
  // With last = -1, "more fragments" is set only while data remains after end. A value of 0 forces
  // it on and any other value forces it off, so tests can forge wrong flags.
  const bool more = last < 0 ? end < dataLength : last == 0;
  // The offset field counts 8-byte units and 0x2000 is the more-fragments bit; for example, start
  // 1480 with more gives 185 | 0x2000.
  const std::uint16_t field = static_cast<std::uint16_t>((start / 8) | (more ? 0x2000 : 0));
  // Total length, bytes 2–3 big-endian, becomes this fragment's own size.
  out[2] = static_cast<std::uint8_t>(out.size() >> 8);
  out[3] = static_cast<std::uint8_t>(out.size());
  out[6] = static_cast<std::uint8_t>(field >> 8);
  out[7] = static_cast<std::uint8_t>(field);
  // The header checksum is summed with its field zeroed and then stored big-endian at bytes 10–11.
  out[10] = out[11] = 0;
  const std::uint16_t sum = test_support::referenceChecksum(out.data(), 20);
  out[10] = static_cast<std::uint8_t>(sum >> 8);
  out[11] = static_cast<std::uint8_t>(sum);
  return out;
}

// The same fragment moved to data offset `start` (a multiple of 8).
Bytes movedTo(Bytes piece, std::size_t start) {
  // Keeps only the more-fragments bit of the old field and replaces the offset. The header
  // checksum is then recomputed because the header changed.
  const std::uint16_t field = static_cast<std::uint16_t>(((piece[6] << 8 | piece[7]) & 0x2000) | (start / 8));
  piece[6] = static_cast<std::uint8_t>(field >> 8);
  piece[7] = static_cast<std::uint8_t>(field);
  piece[10] = piece[11] = 0;
  const std::uint16_t sum = test_support::referenceChecksum(piece.data(), 20);
  piece[10] = static_cast<std::uint8_t>(sum >> 8);
  piece[11] = static_cast<std::uint8_t>(sum);
  return piece;
}

struct Step {
  Bytes bytes;
  std::uint64_t atMs = 0;
  Result expected;
};

struct Outcome {
  std::vector<Result> results;
  Bytes completed;  // the packet of the last kCompleted
};

Outcome run(Ipv4Reassembler& reassembler, const std::vector<Step>& steps) {
  Outcome outcome;
  for (const auto& step : steps) {
    ip_packet packet;
    packet.append(step.bytes.data(), static_cast<std::uint32_t>(step.bytes.size()));
    const Result result = reassembler.add(packet, step.atMs);
    outcome.results.push_back(result);
    // On kCompleted the packet now holds the joined datagram; on every other result add must have
    // left the given bytes unchanged.
    if (result == Result::kCompleted) {
      outcome.completed.assign(packet.data(), packet.data() + packet.size());
      EXPECT_TRUE(packet.parseHeaders()) << "the joined datagram parses";
      EXPECT_NE(packet.udpHeader, nullptr);
    } else {
      EXPECT_EQ(Bytes(packet.data(), packet.data() + packet.size()), step.bytes) << "the packet was left as it was";
    }
  }
  return outcome;
}

TEST(Ipv4ReassemblerTest, JoinsWhatIsWholeAndRefusesWhatIsNot) {
  const Bytes whole = datagram();
  const Bytes a = fragment(whole, 0, 1480);
  const Bytes b = fragment(whole, 1480, 2960);
  const Bytes z = fragment(whole, 2960, 4000);
  const Bytes other = datagram(0x5678);
  // The time-out case feeds z at exactly this age of the datagram started at 0. That datagram is
  // then forgotten and z opens a new entry, leaving one pending.
  const std::uint64_t timeout = tunnel::ReassemblyLimits{}.timeoutMs;
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool completes;
    std::size_t pendingAfter;
  };
  // pendingAfter counts datagrams still in progress. A piece at 1472–2952 overlaps a and discards
  // the whole datagram, so b and z start one that never completes. A 1479-byte piece with more set
  // is dropped. In the short-last case, the first piece is flagged as more and already reaches
  // 4000, so a last piece ending at 2960 discards everything. movedTo(b, 4000) lies past the end z
  // announced, and movedTo(b, 65000) would need 65000 + 1480 + 20 bytes, over 65535.
  const Case cases[] = {
      {"a packet that is no fragment passes", {{whole, 0, Result::kWhole}}, false, 0},
      {"bytes that are no sound IPv4 header pass for the parser to judge",
       {{Bytes(a.begin(), a.end() - 8), 0, Result::kWhole}, {Bytes(40, 0x42), 0, Result::kWhole}},
       false,
       0},
      {"in order", {{a, 0, Result::kHeld}, {b, 1, Result::kHeld}, {z, 2, Result::kCompleted}}, true, 0},
      {"out of order", {{z, 0, Result::kHeld}, {a, 1, Result::kHeld}, {b, 2, Result::kCompleted}}, true, 0},
      {"a repeat is dropped, the rest kept",
       {{a, 0, Result::kHeld}, {a, 1, Result::kDropped}, {z, 2, Result::kHeld}, {b, 3, Result::kCompleted}},
       true,
       0},
      {"two datagrams interleaved",
       {{a, 0, Result::kHeld},
        {fragment(other, 0, 1480), 0, Result::kHeld},
        {b, 0, Result::kHeld},
        {z, 0, Result::kCompleted}},
       true,
       1},
      {"an overlap discards the datagram",
       {{a, 0, Result::kHeld}, {fragment(whole, 1472, 2952), 1, Result::kDropped}, {b, 2, Result::kHeld},
        {z, 3, Result::kHeld}},
       false,
       1},
      {"a middle piece not a multiple of 8 is dropped",
       {{a, 0, Result::kHeld}, {fragment(whole, 1480, 2959, 0), 1, Result::kDropped}, {z, 2, Result::kHeld}},
       false,
       1},
      {"a last fragment short of data already held discards",
       {{fragment(whole, 2960, 4000, 0), 0, Result::kHeld}, {fragment(whole, 1480, 2960, 1), 1, Result::kDropped}},
       false,
       0},
      {"data past the announced end discards",
       {{z, 0, Result::kHeld}, {movedTo(b, 4000), 1, Result::kDropped}},
       false,
       0},
      {"longer than 65535 bytes discards",
       {{a, 0, Result::kHeld}, {movedTo(b, 65000), 1, Result::kDropped}},
       false,
       0},
      {"a datagram older than the time-out is forgotten",
       {{a, 0, Result::kHeld}, {b, 1, Result::kHeld}, {z, timeout, Result::kHeld}},
       false,
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ipv4Reassembler reassembler;
    const Outcome outcome = run(reassembler, c.steps);
    std::vector<Result> expected;
    for (const auto& step : c.steps) expected.push_back(step.expected);
    EXPECT_EQ(outcome.results, expected);
    // Only cases that complete produce a joined packet to compare with the uncut bytes.
    if (c.completes) {
      EXPECT_EQ(outcome.completed, whole) << "byte-identical to the datagram before it was cut";
    }
    EXPECT_EQ(reassembler.pendingDatagrams(), c.pendingAfter);
    // With nothing pending, no bytes may remain buffered.
    if (c.pendingAfter == 0) {
      EXPECT_EQ(reassembler.bufferedBytes(), 0u);
    }
  }
}

TEST(Ipv4ReassemblerTest, LargestDatagramIsJoinedFromMtuSizedPieces) {
  // 65507 payload + 8 UDP + 20 IP = 65535, the IPv4 maximum. Cut every 1480 bytes, this gives 45
  // pieces, the last one 395 bytes after fragment clamps it to the data end.
  const Bytes whole = datagram(7, 65507);
  ASSERT_EQ(whole.size(), 65535u);
  Ipv4Reassembler reassembler;
  std::vector<Step> steps;
  for (std::size_t start = 0; start < whole.size() - 20; start += 1480) {
    steps.push_back({fragment(whole, start, start + 1480), 0, Result::kHeld});
  }
  // Every piece but the final one is only held; the final one completes the datagram.
  steps.back().expected = Result::kCompleted;
  const Outcome outcome = run(reassembler, steps);
  EXPECT_EQ(outcome.results.back(), Result::kCompleted);
  EXPECT_EQ(outcome.completed, whole);
  EXPECT_EQ(reassembler.counts().completed, 1u);
}

// Room is bounded both in datagrams and in bytes: the oldest datagram in
// progress makes way for a new one.
TEST(Ipv4ReassemblerTest, OldestDatagramMakesRoomWhenFull) {
  struct Case {
    const char* what;
    tunnel::ReassemblyLimits limits;
  };
  // Both limits trip on the third datagram. Its piece evicts the first datagram, and the first's
  // next piece then opens a new entry (kHeld, not kDropped) that evicts the second. That makes two
  // expired, while the third keeps its pieces and completes.
  const Case cases[] = {
      {"two datagrams at most", {2, std::size_t{4} << 20, 30000}},
      {"room for less than three datagrams' bytes", {64, 8000, 30000}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Ipv4Reassembler reassembler(c.limits);
    // Buffered: 1500, then 5500, then 8460 (over 8000: the first goes).
    const Bytes first = datagram(1);
    const Bytes second = datagram(2);
    const Bytes third = datagram(3);
    std::vector<Step> steps = {
        {fragment(first, 0, 1480), 0, Result::kHeld},
        {fragment(second, 2960, 4000), 1, Result::kHeld},
        {fragment(third, 1480, 2960), 2, Result::kHeld},  // the first one goes
        {fragment(first, 1480, 2960), 3, Result::kHeld},  // starts it anew (the second one goes)
        {fragment(third, 0, 1480), 4, Result::kHeld},
        {fragment(third, 2960, 4000), 5, Result::kCompleted},
    };
    const Outcome outcome = run(reassembler, steps);
    std::vector<Result> expected;
    for (const auto& step : steps) expected.push_back(step.expected);
    EXPECT_EQ(outcome.results, expected);
    EXPECT_EQ(outcome.completed, third);
    EXPECT_EQ(reassembler.counts().expired, 2u);
    // After the evictions, buffering stays within maxBytes whichever limit forced them.
    EXPECT_LE(reassembler.bufferedBytes(), c.limits.maxBytes);
  }
}

}  // namespace
