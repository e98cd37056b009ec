// Tests of the DNS-over-TCP state of the DNS filters: stream reassembly,
// the connection table and the truncated-answer window.
#include "engine/filters/dns_tcp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/divert/packet_helpers.h"

namespace {

using filter::DnsRoute;
using filter::DnsTcpClock;
using filter::DnsTcpConnections;
using filter::DnsTcpExpectations;
using filter::DnsTcpFlow;
using filter::DnsTcpStream;
using namespace std::chrono_literals;

// The flag bits come from the divert TCP header, so the segments built here carry the same values
// the connection table reads.
constexpr std::uint8_t kSyn = divert::TcpHeader::kSyn;
constexpr std::uint8_t kAck = divert::TcpHeader::kAck;
constexpr std::uint8_t kFin = divert::TcpHeader::kFin;
constexpr std::uint8_t kRst = divert::TcpHeader::kRst;

// `message` behind its 2-byte length.
std::string framed(const std::string& message) {
  std::string out;
  out.push_back(static_cast<char>(message.size() >> 8));
  out.push_back(static_cast<char>(message.size() & 0xFF));
  return out + message;
}

// The span views the string's own bytes without copying, so it is good only while the string
// lives; a temporary such as a.substr(0, 4) lasts to the end of the call it is passed to.
std::span<const std::uint8_t> bytesOf(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The offset becomes a sequence number as isn + 1 + offset, because the SYN itself takes one
// number.
struct Segment {
  std::uint32_t offset;  // from the first data byte
  std::string bytes;
  bool fin = false;
};

// The segments of a case are fed in order into one fresh stream, then all delivered messages and
// the final status are compared.
struct StreamCase {
  const char* name;
  std::uint32_t isn;
  std::vector<Segment> segments;
  std::vector<std::string> messages;
  DnsTcpStream::Status status;
};

TEST(DnsTcpStreamTest, ReassemblesMessagesFromSegments) {
  const std::string a = framed("first answer");
  const std::string b = framed("second");
  // One byte over kMaxMessage, so the stream must pass this message by without delivering it and
  // still read the framed message behind it.
  const std::string big = framed(std::string(DnsTcpStream::kMaxMessage + 1, 'x'));
  const std::string ab = a + b;
  const std::uint32_t lenA = static_cast<std::uint32_t>(a.size());
  const std::uint32_t lenAb = static_cast<std::uint32_t>(ab.size());
  using S = DnsTcpStream::Status;
  // Worked wrap case: a is 14 bytes and b is 8, so ab is 22; with isn 0xFFFFFFF8 the data starts
  // at 0xFFFFFFF9, the second segment starts at 0xFFFFFFFE and its 17 bytes run past zero, which
  // the stream must read as a continuation.
  const StreamCase cases[] = {
      {"split length prefix", 1000, {{0, a.substr(0, 1)}, {1, a.substr(1)}}, {"first answer"}, S::kOpen},
      {"split message", 1000, {{0, a.substr(0, 5)}, {5, a.substr(5)}}, {"first answer"}, S::kOpen},
      {"two messages in one segment", 1000, {{0, ab}}, {"first answer", "second"}, S::kOpen},
      {"message and a half, then the rest", 1000, {{0, ab.substr(0, lenA + 3)}, {lenA + 3, ab.substr(lenA + 3)}},
       {"first answer", "second"}, S::kOpen},
      {"retransmission taken once", 1000, {{0, a}, {0, a}, {0, ab}}, {"first answer", "second"}, S::kOpen},
      {"gap filled later", 1000, {{lenA, b}, {0, a}}, {"first answer", "second"}, S::kOpen},
      {"overlapping out-of-order segments", 1000, {{lenA - 2, ab.substr(lenA - 2)}, {0, a.substr(0, 4)}, {2, a.substr(2)}},
       {"first answer", "second"}, S::kOpen},
      {"sequence numbers wrap", 0xFFFFFFF8u, {{0, a.substr(0, 5)}, {5, ab.substr(5)}}, {"first answer", "second"},
       S::kOpen},
      {"oversized message skipped, next kept", 1000,
       {{0, big.substr(0, 1400)}, {1400, big.substr(1400)}, {static_cast<std::uint32_t>(big.size()), b}}, {"second"},
       S::kOpen},
      {"FIN after the last message", 1000, {{0, ab, true}, {lenAb, a}}, {"first answer", "second"}, S::kFinished},
      {"FIN ahead of a gap waits for it", 1000, {{lenA, b, true}, {0, a}}, {"first answer", "second"}, S::kFinished},
      {"zero length abandons", 1000, {{0, std::string(2, '\0') + a}}, {}, S::kAbandoned},
      {"gap beyond the held bytes abandons", 1000,
       {{1, std::string(DnsTcpStream::kMaxPendingBytes + 1, 'y')}, {0, a}}, {}, S::kAbandoned},
      {"segment far ahead abandons", 1000, {{1u << 24, b}, {0, a}}, {}, S::kAbandoned},
  };
  for (const StreamCase& c : cases) {
    SCOPED_TRACE(c.name);
    DnsTcpStream stream;
    stream.start(c.isn);
    std::vector<std::string> messages;
    // The sum is unsigned 32-bit, so it wraps just as TCP sequence numbers do.
    for (const Segment& s : c.segments) stream.segment(c.isn + 1 + s.offset, bytesOf(s.bytes), s.fin, messages);
    EXPECT_EQ(messages, c.messages);
    EXPECT_EQ(stream.status(), c.status);
    // A stream that finished or gave up must hold no bytes; an open one may keep only the start of
    // a message not yet complete.
    if (c.status != S::kOpen) {
      EXPECT_EQ(stream.bufferedBytes(), 0u);
    } else {
      EXPECT_LT(stream.bufferedBytes(), 64u) << "only an unfinished prefix may be held";
    }
  }
}

TEST(DnsTcpStreamTest, DataBeforeTheSynAbandonsAndASynWithANewNumberRestarts) {
  const std::string a = framed("answer");
  std::vector<std::string> messages;
  DnsTcpStream joined;
  // No start() came first, so the stream has no initial number and gives up on the first data.
  joined.segment(5000, bytesOf(a), false, messages);
  EXPECT_EQ(joined.status(), DnsTcpStream::Status::kAbandoned);

  DnsTcpStream stream;
  stream.start(100);
  // These 4 bytes are the 2-byte length and "an"; they are held until the rest arrives at 105 =
  // 101 + 4.
  stream.segment(101, bytesOf(a.substr(0, 4)), false, messages);
  EXPECT_GT(stream.bufferedBytes(), 0u);
  stream.start(100);  // the SYN again: nothing changes
  stream.segment(105, bytesOf(a.substr(4)), false, messages);
  EXPECT_EQ(messages, std::vector<std::string>{"answer"});
  stream.start(9000);  // the tuple reused by a new connection
  // 9001 is the first data byte after the new SYN; messages is never cleared, so the second
  // "answer" is appended after the first.
  stream.segment(9001, bytesOf(a), false, messages);
  EXPECT_EQ(messages, (std::vector<std::string>{"answer", "answer"}));
}

// DnsTcpFlow fields in declaration order; the bounds test derives two more flows from it by
// changing clientPort only.
const DnsTcpFlow kFlow{0x0201A8C0, 0x3412, 0x0101A8C0, 0x3500};
const DnsRoute kRemote{{2, 1}, true};

TEST(DnsTcpConnectionsTest, ConnectionKeepsItsRouteAndDeliversAnswersUntilClosed) {
  DnsTcpConnections table;
  const auto t0 = DnsTcpClock::now();
  EXPECT_EQ(table.open(kFlow, 7000, kRemote, t0), kRemote);
  // The SYN again after the window: same number, same route.
  EXPECT_EQ(table.open(kFlow, 7000, std::nullopt, t0 + 1s), kRemote);
  // A client segment of a followed connection is answered with its stored route.
  EXPECT_EQ(table.clientSegment(kFlow, kAck, t0 + 1s), kRemote);

  const std::string answer = framed("the answer");
  // The SYN-ACK gives the server's initial number, 300, so its data starts at 301.
  EXPECT_TRUE(table.serverSegment(kFlow, 300, kSyn | kAck, {}, t0 + 1s).empty());
  EXPECT_TRUE(table.serverSegment(kFlow, 301, kAck, bytesOf(answer.substr(0, 6)), t0 + 1s).empty());
  // Of the 6 bytes sent, the test expects 4 held: the two-byte length is read off and only the
  // started message body stays.
  EXPECT_EQ(table.bufferedBytes(), 4u);
  // 307 = 301 + 6 continues the stream; the FIN comes with the last bytes, and the completed
  // message is returned and its buffer freed.
  EXPECT_EQ(table.serverSegment(kFlow, 307, kAck | kFin, bytesOf(answer.substr(6)), t0 + 2s),
            std::vector<std::string>{"the answer"});
  EXPECT_EQ(table.bufferedBytes(), 0u);

  // Both sides closed: the route holds for the last ACKs, then lapses.
  EXPECT_EQ(table.clientSegment(kFlow, kAck | kFin, t0 + 2s), kRemote);
  EXPECT_EQ(table.clientSegment(kFlow, kAck, t0 + 3s), kRemote);
  // One linger period after the last ACK the route has lapsed and the entry is gone.
  EXPECT_EQ(table.clientSegment(kFlow, kAck, t0 + 3s + DnsTcpConnections::Limits{}.linger), std::nullopt);
  EXPECT_EQ(table.size(), 0u);

  // A new connection on the same tuple without an expectation has no route.
  EXPECT_EQ(table.open(kFlow, 7000, kRemote, t0 + 30s), kRemote);
  // A different initial number on the same tuple is a new connection, and with no route passed in
  // it is not followed.
  EXPECT_EQ(table.open(kFlow, 9000, std::nullopt, t0 + 31s), std::nullopt);
}

TEST(DnsTcpConnectionsTest, ResetAndIdleForgetTheConnection) {
  DnsTcpConnections table;
  const auto t0 = DnsTcpClock::now();
  ASSERT_EQ(table.open(kFlow, 1, kRemote, t0), kRemote);
  (void)table.serverSegment(kFlow, 50, kSyn | kAck, {}, t0);
  (void)table.serverSegment(kFlow, 51, kAck, bytesOf(framed("abc").substr(0, 3)), t0);
  EXPECT_EQ(table.clientSegment(kFlow, kRst, t0), kRemote) << "the RST itself still goes the connection's way";
  // The reset drops the entry together with the partial answer it was holding.
  EXPECT_EQ(table.size(), 0u);
  EXPECT_EQ(table.bufferedBytes(), 0u);

  ASSERT_EQ(table.open(kFlow, 2, kRemote, t0), kRemote);
  // The connection saw nothing since t0, so a segment one idle period later finds it dropped.
  EXPECT_EQ(table.clientSegment(kFlow, kAck, t0 + DnsTcpConnections::Limits{}.idle), std::nullopt);
  EXPECT_EQ(table.size(), 0u);
}

TEST(DnsTcpConnectionsTest, TableAndBufferedBytesAreBounded) {
  DnsTcpConnections::Limits limits;
  // Room for two connections and 100 buffered bytes across the whole table.
  limits.maxConnections = 2;
  limits.maxBufferedBytes = 100;
  DnsTcpConnections table(limits);
  const auto t0 = DnsTcpClock::now();
  DnsTcpFlow a = kFlow, b = kFlow, c = kFlow;
  b.clientPort = 1;
  c.clientPort = 2;
  ASSERT_EQ(table.open(a, 1, kRemote, t0), kRemote);
  ASSERT_EQ(table.open(b, 1, kRemote, t0), kRemote);
  EXPECT_EQ(table.open(c, 1, kRemote, t0 + 1s), std::nullopt) << "full: the new connection is not followed";
  EXPECT_EQ(table.clientSegment(c, kAck, t0 + 1s), std::nullopt);
  EXPECT_EQ(table.clientSegment(a, kAck, t0 + 1s), kRemote) << "the followed ones keep their way";

  // A partial answer above the byte bound abandons that stream only.
  (void)table.serverSegment(a, 10, kSyn | kAck, {}, t0 + 1s);
  (void)table.serverSegment(b, 10, kSyn | kAck, {}, t0 + 1s);
  (void)table.serverSegment(a, 11, kAck, bytesOf(framed(std::string(500, 'a')).substr(0, 150)), t0 + 1s);
  EXPECT_EQ(table.bufferedBytes(), 0u);
  EXPECT_EQ(table.serverSegment(b, 11, kAck, bytesOf(framed("ok")), t0 + 1s), std::vector<std::string>{"ok"});
  // 161 = 11 + 150 follows on from the abandoned stream, which delivers nothing more.
  EXPECT_TRUE(table.serverSegment(a, 161, kAck, bytesOf(framed("late")), t0 + 1s).empty());

  // Once the others went idle, room is made for a new one.
  EXPECT_EQ(table.open(c, 1, kRemote, t0 + 1s + limits.idle), kRemote);
  EXPECT_EQ(table.size(), 1u);
}

TEST(DnsTcpExpectationsTest, WindowPerClientAndResolverAndBound) {
  DnsTcpExpectations::Limits limits;
  limits.maxEntries = 2;
  DnsTcpExpectations expectations(limits);
  const auto t0 = DnsTcpClock::now();
  // Entries are keyed by the first two arguments together; a match needs both and does not use the
  // entry up.
  expectations.expect(1, 100, kRemote, t0);
  EXPECT_EQ(expectations.match(1, 100, t0 + 1s), kRemote);
  EXPECT_EQ(expectations.match(1, 100, t0 + 2s), kRemote) << "several connections in the window";
  EXPECT_EQ(expectations.match(2, 100, t0), std::nullopt);
  EXPECT_EQ(expectations.match(1, 101, t0), std::nullopt);
  // The window is open at its end: at exactly t0 + window the entry no longer matches.
  EXPECT_EQ(expectations.match(1, 100, t0 + limits.window), std::nullopt);

  expectations.expect(2, 100, kRemote, t0 + 1s);
  expectations.expect(3, 100, kRemote, t0 + 2s);  // full: the entry closest to expiry (1) gives way
  EXPECT_EQ(expectations.size(), 2u);
  // Entry 1 would have expired at t0 + window, before entries 2 and 3, so it was the one removed.
  EXPECT_EQ(expectations.match(1, 100, t0 + 2s), std::nullopt);
  EXPECT_EQ(expectations.match(2, 100, t0 + 2s), kRemote);
  EXPECT_EQ(expectations.match(3, 100, t0 + 2s), kRemote);
}

}  // namespace
