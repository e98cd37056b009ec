/*
 * Exercises the ZunDNS codec end to end: whole DNS messages are decoded from wire bytes and
 * re-encoded, DNSPack is driven directly to read and write names (pointer following and
 * compression), character strings and record data chosen by type, and messages are checked for
 * what they leave behind when released or moved across threads. The byte helpers and the three
 * shared fixtures feed most tests. Expected output is compared through hex() so a mismatch prints
 * byte by byte. A pack must be positioned with seek or seekStart before a read, and several tests
 * check the cursor left by each call.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/dns/dns.h"

namespace {

using namespace ZunDNS;

// Each int is cast to one char, so values 0..255 map to one byte each; wire bytes can be written
// as a mix of numbers and character literals.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Prints each byte as its two hex nibbles and a space, e.g. 0xC0 becomes "c0 ". The nibbles are
// 0..15, so std::hex gives one digit each and every byte takes exactly three characters.
std::string hex(const std::string& data) {
  std::ostringstream out;
  for (unsigned char c : data) out << std::hex << (c >> 4) << (c & 0xF) << ' ';
  return out.str();
}

// Rewinds with seekStart after appending, so readName and readCharString start at offset 0 unless
// a test seeks elsewhere.
std::shared_ptr<DNSPack> packOf(const std::string& content) {
  auto pack = std::make_shared<DNSPack>();
  pack->append(content.data(), static_cast<std::uint32_t>(content.size()));
  pack->seekStart();
  return pack;
}

// A query for www.example.com, type A, class IN, recursion desired.
const std::string kQuery = bytes({
    0x12, 0x34,                                            // id
    0x01, 0x00,                                            // flags: rd
    0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,        // qd 1, an 0, ns 0, ar 0
    3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0,
    0x00, 0x01,                                            // type A
    0x00, 0x01,                                            // class IN
});

// The answer: www.example.com is a CNAME for web.example.com, which has
// address 93.184.216.34. Every name after the first is compressed.
const std::string kResponse = bytes({
    0x12, 0x34,                                      // id
    0x81, 0x80,                                      // flags: qr rd ra
    0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00,  // qd 1, an 2
    // 12: question
    3, 'w', 'w', 'w',                                // 12
    7, 'e', 'x', 'a', 'm', 'p', 'l', 'e',            // 16
    3, 'c', 'o', 'm', 0,                             // 24
    0x00, 0x01, 0x00, 0x01,
    // 33: answer 1, name -> 12
    0xC0, 0x0C, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x01, 0x2C, 0x00, 0x06,
    3, 'w', 'e', 'b', 0xC0, 0x10,                    // 45: "web" + pointer to 16
    // 51: answer 2, name -> 45
    0xC0, 0x2D, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x04,
    93, 184, 216, 34,
});

// The same message as the codec writes it: it compresses by searching for
// the whole remaining encoded name, so the second "web.example.com" cannot
// reuse the "web" label that ends in a pointer and spells it out again.
const std::string kResponseReencoded = bytes({
    0x12, 0x34, 0x81, 0x80, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 0x00,
    3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0,
    0x00, 0x01, 0x00, 0x01,
    0xC0, 0x0C, 0x00, 0x05, 0x00, 0x01, 0x00, 0x00, 0x01, 0x2C, 0x00, 0x06,
    3, 'w', 'e', 'b', 0xC0, 0x10,
    3, 'w', 'e', 'b', 0xC0, 0x10,                    // answer 2 name
    0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x04,
    93, 184, 216, 34,
});

// encode() returns a pack; toString() gives its bytes for exact comparison with a fixture.
std::string encoded(DNS& message) { return message.encode()->toString(); }

// A query holds a single name and no pointers, so decoding and re-encoding it must give back the
// fixture byte for byte.
TEST(DnsMessageTest, QueryFixtureDecodesAndReencodesIdentically) {
  DNS message;
  ASSERT_TRUE(message.decode(kQuery));
  EXPECT_EQ(message.id, 0x1234);
  EXPECT_EQ(message.rd, 1);
  EXPECT_EQ(message.qr, 0);
  ASSERT_EQ(message.questionCount(), 1u);
  const QuerySection& q = message.questions()->front();
  EXPECT_EQ(q.name, "www.example.com");
  EXPECT_EQ(q.type, 1);
  EXPECT_EQ(q.dnsClass, 1);
  EXPECT_EQ(message.answerCount(), 0u);
  // The decoded message keeps its input bytes in pack.
  EXPECT_EQ(message.pack->toString(), kQuery);

  EXPECT_EQ(hex(encoded(message)), hex(kQuery));
}

TEST(DnsMessageTest, ResponseFixtureFollowsPointers) {
  DNS message;
  ASSERT_TRUE(message.decode(kResponse));
  EXPECT_EQ(message.qr, 1);
  EXPECT_EQ(message.ra, 1);
  ASSERT_EQ(message.answerCount(), 2u);

  const ResourceRecord& cname = message.answers()->at(0);
  EXPECT_EQ(cname.name, "www.example.com");
  EXPECT_EQ(cname.type, kTypeCNAME);
  // The TTL bytes 00 00 01 2C give 0x12C = 300.
  EXPECT_EQ(cname.ttl, 300u);
  // 1 length byte + 3 letters of "web" + a 2-byte pointer = 6.
  EXPECT_EQ(cname.rdLength, 6);
  auto canonical = std::dynamic_pointer_cast<RDataCNAME>(cname.rdata);
  ASSERT_NE(canonical, nullptr);
  EXPECT_EQ(canonical->name(), "web.example.com");

  const ResourceRecord& a = message.answers()->at(1);
  EXPECT_EQ(a.name, "web.example.com");
  // The TTL bytes 00 00 00 3C give 60.
  EXPECT_EQ(a.ttl, 60u);
  auto address = std::dynamic_pointer_cast<RDataA>(a.rdata);
  ASSERT_NE(address, nullptr);
  char text[INET_ADDRSTRLEN] = {};
  // The address is kept in network byte order, so inet_ntop reads it as it stands.
  inet_ntop(AF_INET, &address->address, text, sizeof text);
  EXPECT_STREQ(text, "93.184.216.34");

  // The re-encoding is 4 bytes longer than kResponse: the second answer's name takes 6 bytes
  // instead of a 2-byte pointer.
  EXPECT_EQ(hex(encoded(message)), hex(kResponseReencoded));
}

// Sets each header flag field alone and checks where it lands in the 16-bit flags word. For
// example 0x1000 is bit 12 and decodes as opcode (0x1000 >> 11) & 0xF = 2, while 0x7800 sets all
// four opcode bits, giving 15.
TEST(DnsMessageTest, EveryFlagBitRoundTrips) {
  struct Case {
    std::uint16_t flags;
    DNSHeader expected;
  };
  // Starts from a default header and applies one setter, so every field the case does not set
  // stays at its default. The all-zero case ties those defaults to what a zero flags word decodes
  // to.
  auto header = [](auto set) {
    DNSHeader h;
    set(h);
    return h;
  };
  const Case cases[] = {
      {0x0000, header([](DNSHeader&) {})},
      {0x8000, header([](DNSHeader& h) { h.qr = 1; })},
      {0x7800, header([](DNSHeader& h) { h.opcode = 15; })},
      {0x1000, header([](DNSHeader& h) { h.opcode = 2; })},
      {0x0400, header([](DNSHeader& h) { h.aa = 1; })},
      {0x0200, header([](DNSHeader& h) { h.tc = 1; })},
      {0x0100, header([](DNSHeader& h) { h.rd = 1; })},
      {0x0080, header([](DNSHeader& h) { h.ra = 1; })},
      {0x0070, header([](DNSHeader& h) { h.z = 7; })},
      {0x000F, header([](DNSHeader& h) { h.rcode = 15; })},
      {0x0003, header([](DNSHeader& h) { h.rcode = 3; })},
  };
  for (const auto& c : cases) {
    // A 12-byte header with all counts zero. Because qdCount is 0, decode accepts it with nothing
    // after the header.
    const std::string wire = bytes({0xAB, 0xCD, c.flags >> 8, c.flags & 0xFF, 0, 0, 0, 0, 0, 0, 0, 0});
    DNS message;
    ASSERT_TRUE(message.decode(wire));
    const DNSHeader h = message.header();
    EXPECT_EQ(h.id, 0xABCD);
    EXPECT_EQ(h.qr, c.expected.qr) << std::hex << c.flags;
    EXPECT_EQ(h.opcode, c.expected.opcode) << std::hex << c.flags;
    EXPECT_EQ(h.aa, c.expected.aa) << std::hex << c.flags;
    EXPECT_EQ(h.tc, c.expected.tc) << std::hex << c.flags;
    EXPECT_EQ(h.rd, c.expected.rd) << std::hex << c.flags;
    EXPECT_EQ(h.ra, c.expected.ra) << std::hex << c.flags;
    EXPECT_EQ(h.z, c.expected.z) << std::hex << c.flags;
    EXPECT_EQ(h.rcode, c.expected.rcode) << std::hex << c.flags;
    EXPECT_EQ(message.questionCount(), 0u);
    // After a decode the answers list exists even when empty; a message that has never held
    // answers returns nullptr instead (see SectionsCountsAndSharedLists).
    ASSERT_NE(message.answers(), nullptr);
    EXPECT_TRUE(message.answers()->empty());
    // Re-encoding must give back the same 12 bytes, so every flag field is written back to its own
    // bits.
    EXPECT_EQ(encoded(message), wire) << std::hex << c.flags;
  }
}

TEST(DnsMessageTest, ShortAndTruncatedMessages) {
  DNS message;
  // Adds a question first so the failed decode below can be shown to clear state left from
  // earlier.
  message.addQuestion("left.over", 1, 1);
  // 11 bytes cannot hold the 12-byte header.
  EXPECT_FALSE(message.decode(kQuery.substr(0, 11)));
  EXPECT_EQ(message.questions(), nullptr);
  EXPECT_EQ(message.id, 0);
  EXPECT_EQ(message.qdCount, 0);
  EXPECT_EQ(message.pack, nullptr);

  // Every prefix decodes without harm; only a header without any question
  // byte after it is refused.
  for (std::size_t n = 0; n <= kResponse.size(); ++n) {
    // One message object is reused for every prefix, so each decode must drop the previous result.
    // With qdCount 1, a 12-byte prefix fails, and any prefix of 13 bytes or more succeeds even
    // when the question or the answers are cut.
    EXPECT_EQ(message.decode(kResponse.substr(0, n)), n > 12) << "prefix " << n;
  }

  // Record data cut short: the missing address bytes read as 0.
  ASSERT_TRUE(message.decode(kResponse.substr(0, kResponse.size() - 2)));
  ASSERT_EQ(message.answerCount(), 2u);
  auto a = std::dynamic_pointer_cast<RDataA>(message.answers()->at(1).rdata);
  ASSERT_NE(a, nullptr);
  const std::uint8_t expected[4] = {93, 184, 0, 0};
  EXPECT_EQ(std::memcmp(&a->address, expected, 4), 0);
}

TEST(DnsMessageTest, CountsKeepWireValuesWhenSectionsAreShort) {
  // qdCount 2 with one question present.
  std::string twoQuestions = kQuery;
  // Byte 5 is the low byte of qdCount.
  twoQuestions[5] = 2;
  DNS message;
  // Fewer questions than qdCount makes decode return false, but the question that was read is
  // kept.
  EXPECT_FALSE(message.decode(twoQuestions));
  ASSERT_EQ(message.questionCount(), 1u);
  EXPECT_EQ(message.questions()->front().name, "www.example.com");

  // anCount 3 with one answer present (the A record alone).
  std::string threeAnswers = kQuery;
  // 0x81 sets the qr bit in the high flags byte and keeps rd.
  threeAnswers[2] = static_cast<char>(0x81);
  // Byte 7 is the low byte of anCount.
  threeAnswers[7] = 3;
  // Pointer to 12, type A, class IN, TTL 60, rdLength 4, address 10.0.0.1.
  threeAnswers += bytes({0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x00, 0x3C, 0x00, 0x04, 10, 0, 0, 1});
  // Unlike a short question section, a short answer section still decodes as true.
  ASSERT_TRUE(message.decode(threeAnswers));
  // anCount keeps the wire value 3 although the list holds only 1.
  EXPECT_EQ(message.anCount, 3);
  EXPECT_EQ(message.answerCount(), 1u);
  // The re-encoded message still says 3 and carries the one answer.
  EXPECT_EQ(hex(encoded(message)), hex(threeAnswers));
}

// Each case is a malformed question name. Each must decode to a bounded name, and the type after
// it must still be read from the right place.
TEST(DnsMessageTest, PointerLoopsAndWildPointersEndQuietly) {
  struct Case {
    const char* what;
    std::string name;  // bytes placed right after the header, offset 12
    std::string expected;
  };
  const Case cases[] = {
      {"pointer to itself", bytes({0xC0, 0x0C}), ""},
      {"label then pointer to own start", bytes({1, 'a', 0xC0, 0x0C}), "a."},
      {"pointer past the end", bytes({3, 'a', 'b', 'c', 0xFF, 0xFF}), "abc."},
      {"pointer into the header", bytes({1, 'x', 0xC0, 0x02}), "x."},
  };
  for (const auto& c : cases) {
    // Header with id 1, flags 0 and qdCount 1, then the name under test, then type 1 and class 1.
    std::string wire = bytes({0, 1, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0}) + c.name + bytes({0, 1, 0, 1});
    DNS message;
    ASSERT_TRUE(message.decode(wire)) << c.what;
    ASSERT_EQ(message.questionCount(), 1u) << c.what;
    EXPECT_EQ(message.questions()->front().name, c.expected) << c.what;
    // Type 1 is read correctly, so after a pointer the cursor lands just past the pointer's two
    // bytes, wherever the pointer led. In the header case, offset 2 holds a zero byte, which ends
    // the name and leaves the "x." seen in the expected value.
    EXPECT_EQ(message.questions()->front().type, 1) << c.what;
    // Pointer-loop tracking must be empty after every decode, so it never carries over between
    // names.
    EXPECT_TRUE(message.pack->visitedStarts.empty());
  }
}

// Each case reads one name from a chosen offset and then checks the cursor. Worked values: in
// "plain" the zero byte at index 7 ends the name and the cursor stops at 8, leaving the 9 unread.
// Only a byte whose top two bits are both set is a pointer: 0x40 and 0xBF are label lengths 64 and
// 191, so the cursor ends at 1+64+1 = 66 and 1+191+1 = 193.
TEST(DnsPackTest, ReadNameCases) {
  struct Case {
    const char* what;
    std::string input;
    std::uint32_t start;
    bool follow;
    std::string expected;
    std::uint32_t cursorAfter;
  };
  const std::string label64 = std::string(1, '\x40') + std::string(64, 'x');
  const std::string label191 = std::string(1, '\xBF') + std::string(191, 'y');
  // With follow false, the test expects "a" and a cursor at 7, one byte into the pointer at 6..7.
  // With follow true, the cursor is at 8, just past the pointer. In the cycle case, reading from 0
  // gives "a", then the pointer to 4 gives "b", then the pointer back to 0 ends the read as
  // "a.b.", and the cursor stays at 4, after the first pointer.
  const Case cases[] = {
      {"plain", bytes({3, 'a', 'b', 'c', 2, 'd', 'e', 0, 9}), 0, true, "abc.de", 8},
      {"0x40 is a label", label64 + bytes({0}), 0, true, std::string(64, 'x'), 66},
      {"0xBF is a label", label191 + bytes({0}), 0, true, std::string(191, 'y'), 193},
      {"pointer followed", bytes({2, 'd', 'e', 0, 1, 'a', 0xC0, 0x00, 7}), 4, true, "a.de", 8},
      {"pointer not followed", bytes({2, 'd', 'e', 0, 1, 'a', 0xC0, 0x00, 7}), 4, false, "a", 7},
      {"pointer to pointer", bytes({1, 'z', 0, 0xC0, 0x00, 0xC0, 0x03}), 5, true, "z", 7},
      {"two names pointing at each other", bytes({1, 'a', 0xC0, 0x04, 1, 'b', 0xC0, 0x00}), 0, true, "a.b.", 4},
      {"label longer than the rest", bytes({5, 'a', 'b'}), 0, true, "", 3},
      {"nothing left", "", 0, true, "", 0},
      {"second pointer byte missing", bytes({1, 'a', 0xC1}), 0, true, "a.", 3},
  };
  for (const auto& c : cases) {
    auto pack = packOf(c.input);
    // kSeekBegin makes the offset absolute.
    pack->seek(c.start, ZunMemStream::kSeekBegin);
    EXPECT_EQ(pack->readName(c.follow), c.expected) << c.what;
    EXPECT_EQ(pack->position(), c.cursorAfter) << c.what;
    EXPECT_TRUE(pack->visitedStarts.empty()) << c.what;
  }
}

// The chain length where the cut happens is not pinned down here, only that 100 hops are followed
// and 2000 are not.
TEST(DnsPackTest, LongPointerChainsAreCut) {
  // "a" at offset 0, then pointers each to the previous one. A chain as deep
  // as any real name allows is followed; a crafted deeper one is cut short.
  auto chain = [](int pointers) {
    std::string wire = bytes({1, 'a', 0});
    std::uint32_t previous = 0;
    for (int i = 0; i < pointers; ++i) {
      const auto here = static_cast<std::uint32_t>(wire.size());
      // A pointer keeps a 14-bit offset: its high 6 bits go after the 0xC0 marker and its low 8
      // bits go in the second byte. With 2000 pointers the last offset is 3 + 2*1999 = 4001, still
      // below 0x4000.
      wire += bytes({static_cast<int>(0xC0 | (previous >> 8)), static_cast<int>(previous & 0xFF)});
      previous = here;
    }
    return std::make_pair(wire, previous);
  };
  for (const auto& [pointers, expected] : {std::pair{100, "a"}, std::pair{2000, ""}}) {
    auto [wire, last] = chain(pointers);
    auto pack = packOf(wire);
    pack->seek(last, ZunMemStream::kSeekBegin);
    EXPECT_EQ(pack->readName(true), expected) << pointers;
    // Whether or not the chain is cut, the cursor ends just past the first pointer read.
    EXPECT_EQ(pack->position(), last + 2) << pointers;
  }
}

// A trailing dot is ignored. Both "" and "." write only the zero root byte, and an empty label in
// the middle is written as a zero-length byte. The compress flag changes nothing here because an
// empty pack has nothing to point to.
TEST(DnsPackTest, WriteNameEncodings) {
  struct Case {
    std::string name;
    std::string expected;
  };
  const Case cases[] = {
      {"abc.de", bytes({3, 'a', 'b', 'c', 2, 'd', 'e', 0})},
      {"abc.de.", bytes({3, 'a', 'b', 'c', 2, 'd', 'e', 0})},
      {"", bytes({0})},
      {".", bytes({0})},
      {"a..b", bytes({1, 'a', 0, 1, 'b', 0})},
      {"a..", bytes({1, 'a', 0, 0})},
  };
  for (const auto& c : cases) {
    for (bool compress : {false, true}) {
      DNSPack pack;
      pack.writeName(c.name, compress);
      EXPECT_EQ(hex(pack.toString()), hex(c.expected)) << '"' << c.name << "\" compress " << compress;
    }
  }
}

TEST(DnsPackTest, WriteNameLimits) {
  // Alternates 'a' and '.' up to the length; an even length would end in '.', so that last
  // character becomes 'b'. For example, a length of 4 gives "a.a." and then "a.ab".
  auto labels = [](std::size_t total) {  // "a.a.a..." of exactly total characters
    std::string name;
    while (name.size() < total) name += name.empty() || name.back() == '.' ? 'a' : '.';
    if (name.back() == '.') name.back() = 'b';
    return name;
  };
  struct Case {
    std::string name;
    const char* error;  // nullptr: accepted
  };
  // A label may hold 63 characters, and 64 is refused wherever it appears. A name may hold 254
  // characters, and a trailing dot does not count, so labels(254)+"." passes while labels(255)+"."
  // is refused.
  const Case cases[] = {
      {std::string(63, 'x') + ".com", nullptr},
      {std::string(64, 'x') + ".com", kLabelTooLongText},
      {"com." + std::string(64, 'x'), kLabelTooLongText},
      {labels(253), nullptr},
      {labels(254), nullptr},
      {labels(254) + ".", nullptr},
      {labels(255), kNameTooLongText},
      {labels(256), kNameTooLongText},
      {labels(255) + ".", kNameTooLongText},
  };
  for (const auto& c : cases) {
    // After a refusal the test expects size and position 5, so a refused name must leave the pack
    // exactly as constructed.
    DNSPack pack(5, true);
    if (c.error == nullptr) {
      EXPECT_NO_THROW(pack.writeName(c.name, true)) << c.name.size();
      continue;
    }
    try {
      pack.writeName(c.name, true);
      ADD_FAILURE() << "accepted a name of " << c.name.size();
    } catch (const NameEncodingError& error) {
      EXPECT_STREQ(error.what(), c.error) << c.name.size();
    }
    EXPECT_EQ(pack.size(), 5u) << "wrote part of a refused name";
    EXPECT_EQ(pack.position(), 5u);
  }
  // A name of 254 characters plus the trailing dot round-trips.
  DNSPack pack;
  // Written uncompressed and read back; readName returns the name without its trailing dot.
  pack.writeName(labels(254) + ".", false);
  pack.seekStart();
  EXPECT_EQ(pack.readName(true), labels(254));
}

// Offsets of the compressed writes. The first name fills 12..28, 17 bytes. The second repeats it
// whole and becomes C0 0C at 29. The third, at 31, spells "mail" and points to 16, "example.com".
// The fourth, at 38, cannot reuse "com.com", spells "x" and "com", and then points to 24, the
// "com" followed by the zero byte.
TEST(DnsPackTest, CompressionPointsAtTheFirstOccurrence) {
  const std::string header(12, '\0');
  DNSPack pack;
  pack.append(header.data(), 12);
  pack.writeName("www.example.com", true);
  pack.writeName("www.example.com", true);  // whole name seen: pointer to 12
  pack.writeName("mail.example.com", true); // suffix seen: label + pointer to 16
  pack.writeName("x.com.com", true);        // "com" + zero seen at 24
  EXPECT_EQ(hex(pack.toString().substr(12)),
            hex(bytes({3, 'w', 'w', 'w', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0,  // 12..28
                       0xC0, 0x0C,                                                                     // 29
                       4, 'm', 'a', 'i', 'l', 0xC0, 0x10,                                              // 31
                       1, 'x', 3, 'c', 'o', 'm', 0xC0, 0x18})));

  // A name whose last labels repeat must not point into itself.
  DNSPack fresh;
  fresh.append(header.data(), 12);
  // Alone in the pack, "x.com.com" is spelled out in full, 11 bytes.
  fresh.writeName("x.com.com", true);
  EXPECT_EQ(hex(fresh.toString().substr(12)), hex(bytes({1, 'x', 3, 'c', 'o', 'm', 3, 'c', 'o', 'm', 0})));
}

// A pointer's 14 bits reach at most offset 0x3FFF. The earlier copy of the name starts at 0x4000,
// so the second write spells it out again: 1+3+1+7+1 = 13 bytes.
TEST(DnsPackTest, CompressionNeverPointsBeyondFourteenBits) {
  DNSPack pack(0x4000, true);
  pack.writeName("far.example", false);
  const std::uint32_t second = pack.position();
  pack.writeName("far.example", true);
  EXPECT_EQ(pack.size() - second, 13u) << "a pointer cannot reach offset 0x4000";
  pack.seek(second, ZunMemStream::kSeekBegin);
  EXPECT_EQ(pack.readName(true), "far.example");
}

// Compression gives the same bytes whether the name is appended at the end
// or written over existing bytes; over existing bytes, those after a
// pointer stay as they were. Earlier labels of the name being written count
// as written: in "a..a" the last label's rest (01 'a' 00) is found at the
// name's own start.
TEST(DnsPackTest, CompressionAtTheEndAndInsideTheBuffer) {
  const std::string header(12, '\0');
  struct Case {
    std::string name;
    std::string expected;  // bytes from offset 12
  };
  const Case cases[] = {
      {"a..a", bytes({1, 'a', 0, 0xC0, 0x0C})},
      {"x.com.com", bytes({1, 'x', 3, 'c', 'o', 'm', 3, 'c', 'o', 'm', 0})},
      {"b.a", bytes({1, 'b', 1, 'a', 0})},
  };
  for (const auto& c : cases) {
    DNSPack appended;
    appended.append(header.data(), 12);
    appended.writeName(c.name, true);
    EXPECT_EQ(hex(appended.toString().substr(12)), hex(c.expected)) << c.name << " appended";
    EXPECT_EQ(appended.position(), appended.size()) << c.name;

    // Old bytes shorter than, about as long as, and longer than the name:
    // the buffer ends at the later of its old end and the name's end.
    for (std::size_t fillerLength : {2u, 6u, 20u}) {
      const std::string filler(fillerLength, '\xEE');
      DNSPack inside;
      inside.append(header.data(), 12);
      inside.append(filler.data(), static_cast<std::uint32_t>(filler.size()));
      inside.seek(12, ZunMemStream::kSeekBegin);
      inside.writeName(c.name, true);
      // The cursor ends right after the name, whatever filler lay beyond it.
      EXPECT_EQ(inside.position(), 12 + c.expected.size()) << c.name << " over " << fillerLength;
      // Filler bytes past the name's end are kept; "b.a" (5 bytes) written over 20 filler bytes
      // leaves 15 of them.
      const std::string kept = fillerLength > c.expected.size() ? filler.substr(c.expected.size()) : "";
      EXPECT_EQ(hex(inside.toString().substr(12)), hex(c.expected + kept)) << c.name << " over " << fillerLength;
    }
  }

  // A later name pointing at the first: same in both places.
  for (bool atEnd : {true, false}) {
    DNSPack pack;
    pack.append(header.data(), 12);
    // Grows the buffer to 64 bytes first, so both names are written over existing bytes instead of
    // appended.
    if (!atEnd) pack.resize(64, false);
    pack.seek(12, ZunMemStream::kSeekBegin);
    pack.writeName("www.example.com", true);
    pack.writeName("mail.example.com", true);
    // The second name starts at 12 + 17 = 29 and points to 16, as in the appended case.
    EXPECT_EQ(hex(pack.toString().substr(29, 7)), hex(bytes({4, 'm', 'a', 'i', 'l', 0xC0, 0x10}))) << atEnd;
  }
}

// Names longer than any well-formed one (here 400 labels, no pointer) are
// still read whole.
TEST(DnsPackTest, ReadsOversizedNamesWhole) {
  std::string wire;
  std::string expected;
  for (int i = 0; i < 400; ++i) {
    // 400 one-letter labels cycling a..z make an 800-byte name with no pointer.
    wire += bytes({1, 'a' + i % 26});
    if (!expected.empty()) expected += '.';
    expected += static_cast<char>('a' + i % 26);
  }
  wire += bytes({0xC0, 0x00});  // back to the start: an empty continuation
  auto pack = packOf(wire);
  EXPECT_EQ(pack->readName(true), expected + ".");
  // The pointer back to offset 0 closes a loop. The read ends with a trailing dot and the cursor
  // at 802, just past the pointer.
  EXPECT_EQ(pack->position(), wire.size());
  EXPECT_TRUE(pack->visitedStarts.empty());
}

TEST(DnsPackTest, CharacterStrings) {
  DNSPack pack;
  const std::string long300(300, 'q');
  // A character string's length is one byte: for 300 characters the length byte holds 300 mod 256
  // = 44, and only 44 characters follow.
  pack.writeCharString(long300);
  pack.writeCharString("");
  pack.writeCharString("hi");
  EXPECT_EQ(hex(pack.toString()), hex(bytes({44}) + std::string(44, 'q') + bytes({0, 2, 'h', 'i'})));

  pack.seekStart();
  EXPECT_EQ(pack.readCharString(), std::string(44, 'q'));
  EXPECT_EQ(pack.readCharString(), "");
  EXPECT_EQ(pack.readCharString(), "hi");
  // Reading at the end of the pack gives "".
  EXPECT_EQ(pack.readCharString(), "");

  auto cut = packOf(bytes({9, 'a', 'b'}));
  // The length byte says 9 but only 2 bytes follow, so the read gives "" having consumed only the
  // length byte.
  EXPECT_EQ(cut->readCharString(), "");
  EXPECT_EQ(cut->position(), 1u);
}

// Renders the fields of any record data, so round trips compare them all.
std::string describe(const RData& data) {
  // Tries each record class in turn and appends the fields of every cast that succeeds. Two
  // records then describe alike only if their type and every printed field match.
  std::ostringstream out;
  out << data.type() << ':';
  if (auto* p = dynamic_cast<const RDataA*>(&data)) {
    out << p->address;
  }
  if (auto* p = dynamic_cast<const RDataWithName*>(&data)) {
    out << p->name();
  }
  if (auto* p = dynamic_cast<const RDataSOA*>(&data)) {
    out << p->mname << '|' << p->rname << '|' << p->serial << '|' << p->refresh << '|' << p->retry << '|'
        << p->expire << '|' << p->minimum;
  }
  if (auto* p = dynamic_cast<const RDataNULL*>(&data)) {
    out << hex(p->data);
  }
  if (auto* p = dynamic_cast<const RDataHINFO*>(&data)) {
    out << p->cpu << '|' << p->os;
  }
  if (auto* p = dynamic_cast<const RDataMINFO*>(&data)) {
    out << p->rmailbx << '|' << p->emailbx;
  }
  if (auto* p = dynamic_cast<const RDataMX*>(&data)) {
    out << p->preference << '|' << p->exchange;
  }
  if (auto* p = dynamic_cast<const RDataTXT*>(&data)) {
    for (const auto& t : p->texts()) out << '[' << t << ']';
  }
  if (auto* p = dynamic_cast<const RDataAAAA*>(&data)) {
    // int(b) prints each byte as a number, not as a character.
    for (auto b : p->address) out << int(b) << ',';
  }
  if (auto* p = dynamic_cast<const RDataNAPTR*>(&data)) {
    out << p->order << '|' << p->preference << '|' << p->flags << '|' << p->services << '|' << p->regexp << '|'
        << p->replacement;
  }
  return out.str();
}

// Sets the name through setName and returns the record as its RData base, for the table below.
template <typename T>
std::shared_ptr<RData> withName(const std::string& name) {
  auto data = std::make_shared<T>();
  data->setName(name);
  return data;
}

// Each record type is put in both the answer and the additional section, decoded and compared
// field by field. It is then re-encoded and compared byte by byte, so compression applied to the
// second copy must be read back and written again the same way.
TEST(DnsRecordTest, EveryRecordTypeRoundTrips) {
  struct Case {
    std::uint16_t type;
    std::function<std::shared_ptr<RData>()> make;
  };
  const Case cases[] = {
      {kTypeA, [] { auto d = std::make_shared<RDataA>(); d->address = htonl(0x0A000001); return std::shared_ptr<RData>(d); }},
      {kTypeNS, [] { return withName<RDataNS>("ns1.example.com"); }},
      {kTypeMD, [] { return withName<RDataMD>("md.example.com"); }},
      {kTypeMF, [] { return withName<RDataMF>("mf.example.com"); }},
      {kTypeCNAME, [] { return withName<RDataCNAME>("web.example.com"); }},
      {kTypeMB, [] { return withName<RDataMB>("mb.example.com"); }},
      {kTypeMG, [] { return withName<RDataMG>("mg.example.com"); }},
      {kTypeMR, [] { return withName<RDataMR>("mr.example.com"); }},
      {kTypePTR, [] { return withName<RDataPTR>("1.0.0.10.in-addr.arpa"); }},
      {kTypeSOA, [] {
         auto d = std::make_shared<RDataSOA>();
         d->mname = "ns1.example.com";
         d->rname = "hostmaster.example.com";
         d->serial = 2024010101;
         d->refresh = 7200;
         d->retry = 3600;
         // 0xFFFFFFFF checks that the full unsigned 32-bit range survives.
         d->expire = 0xFFFFFFFF;
         d->minimum = 60;
         return std::shared_ptr<RData>(d);
       }},
      {kTypeNULL, [] { auto d = std::make_shared<RDataNULL>(); d->data = bytes({0, 1, 0xC0, 0xFF}); return std::shared_ptr<RData>(d); }},
      {kTypeHINFO, [] { auto d = std::make_shared<RDataHINFO>(); d->cpu = "x86-64"; d->os = "Linux"; return std::shared_ptr<RData>(d); }},
      {kTypeMINFO, [] { auto d = std::make_shared<RDataMINFO>(); d->rmailbx = "admin.example.com"; d->emailbx = "err.example.com"; return std::shared_ptr<RData>(d); }},
      {kTypeMX, [] { auto d = std::make_shared<RDataMX>(); d->preference = 10; d->exchange = "mail.example.com"; return std::shared_ptr<RData>(d); }},
      {kTypeTXT, [] {
         auto d = std::make_shared<RDataTXT>();
         d->addText("v=spf1 -all");
         // An empty string between others must keep its place as its own zero-length entry.
         d->addText("");
         d->addText("second");
         return std::shared_ptr<RData>(d);
       }},
      {kTypeAAAA, [] {
         auto d = std::make_shared<RDataAAAA>();
         // Sixteen distinct bytes, 0x20..0x2F, so any reordering would show.
         for (std::size_t i = 0; i < 16; ++i) d->address[i] = static_cast<std::uint8_t>(0x20 + i);
         return std::shared_ptr<RData>(d);
       }},
      {kTypeNAPTR, [] {
         auto d = std::make_shared<RDataNAPTR>();
         d->order = 100;
         d->preference = 50;
         d->flags = "s";
         d->services = "SIP+D2U";
         d->regexp = "";
         d->replacement = "_sip._udp.example.com";
         return std::shared_ptr<RData>(d);
       }},
  };
  for (const auto& c : cases) {
    DNS message;
    message.id = 7;
    message.qr = 1;
    message.addQuestion("example.com", c.type, 1);
    ResourceRecord record;
    record.name = "example.com";
    record.type = c.type;
    record.dnsClass = 1;
    record.ttl = 3600;
    record.rdata = c.make();
    // Checks that the factory built the class matching the case's type before the round trip.
    ASSERT_EQ(record.rdata->type(), c.type);
    message.addAnswer(record);
    message.addAdditional(record);  // written after the answer: compression applies
    const std::string wire = encoded(message);

    DNS decoded;
    ASSERT_TRUE(decoded.decode(wire)) << c.type;
    ASSERT_EQ(decoded.answerCount(), 1u);
    ASSERT_EQ(decoded.additionalCount(), 1u);
    for (const auto& got : {decoded.answers()->front(), decoded.additionals()->front()}) {
      EXPECT_EQ(got.name, "example.com");
      EXPECT_EQ(got.type, c.type);
      EXPECT_EQ(got.ttl, 3600u);
      ASSERT_NE(got.rdata, nullptr) << c.type;
      EXPECT_EQ(describe(*got.rdata), describe(*record.rdata));
    }
    // Re-encoding the decoded message must give the same wire bytes.
    EXPECT_EQ(hex(encoded(decoded)), hex(wire)) << c.type;
  }
}

// The replacement name equals the question name, yet the wire must end with all 17 bytes of it
// spelled out.
TEST(DnsRecordTest, NaptrReplacementIsNeitherCompressedNorFollowed) {
  DNS message;
  message.addQuestion("sip.example.com", kTypeNAPTR, 1);
  auto naptr = std::make_shared<RDataNAPTR>();
  naptr->replacement = "sip.example.com";
  message.addAnswer(ResourceRecord{"sip.example.com", kTypeNAPTR, 1, 60, 0, naptr});
  const std::string wire = encoded(message);
  const std::string spelled = bytes({3, 's', 'i', 'p', 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 3, 'c', 'o', 'm', 0});
  EXPECT_EQ(wire.substr(wire.size() - spelled.size()), spelled);

  // A replacement that is a pointer reads as "" (the pointer is not followed).
  std::string pointed = wire.substr(0, wire.size() - spelled.size()) + bytes({0xC0, 0x0C});
  // With flags, services and regexp unset, each is a one-byte empty string, so the record data
  // becomes 2 + 2 + 3 + 2 = 9 bytes. The low byte of rdLength sits just before those 9 bytes, 10
  // bytes from the end.
  pointed[pointed.size() - 3 - 7] = static_cast<char>(7 + 2);  // shrink rdLength: 2 + 2 + 3 + 2
  DNS decoded;
  ASSERT_TRUE(decoded.decode(pointed));
  auto got = std::dynamic_pointer_cast<RDataNAPTR>(decoded.answers()->front().rdata);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->replacement, "");
}

TEST(DnsRecordTest, RecordDataChosenByType) {
  // Answers of type 11, 10, an unknown type and a zero-length record after
  // the query fixture's question.
  std::string wire = kQuery;
  // Byte 7 is the low byte of anCount: four answers follow.
  wire[7] = 4;
  wire += bytes({0xC0, 0x0C, 0x00, 0x0B, 0x00, 0x01, 0, 0, 0, 1, 0x00, 0x06, 1, 2, 3, 4, 5, 6});  // WKS
  wire += bytes({0xC0, 0x0C, 0x00, 0x0A, 0x00, 0x01, 0, 0, 0, 1, 0x00, 0x03, 0xAA, 0xBB, 0xCC});  // NULL
  wire += bytes({0xC0, 0x0C, 0x00, 0x63, 0x00, 0x01, 0, 0, 0, 1, 0x00, 0x02, 0xDE, 0xAD});        // 99
  wire += bytes({0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 1, 0x00, 0x00});                    // empty A
  DNS message;
  ASSERT_TRUE(message.decode(wire));
  ASSERT_EQ(message.answerCount(), 4u);
  const auto& answers = *message.answers();

  auto wks = std::dynamic_pointer_cast<RDataA>(answers[0].rdata);
  ASSERT_NE(wks, nullptr);
  EXPECT_EQ(wks->address, htonl(0x01020304));
  EXPECT_EQ(answers[0].type, kTypeWKS);

  for (std::size_t i : {1u, 2u}) {
    // Type 10 and the unknown type 99 both decode as raw RDataNULL bytes, exactly rdLength long.
    auto raw = std::dynamic_pointer_cast<RDataNULL>(answers[i].rdata);
    ASSERT_NE(raw, nullptr) << i;
    EXPECT_EQ(raw->data.size(), answers[i].rdLength);
  }
  EXPECT_EQ(answers[2].type, 99);
  EXPECT_EQ(std::dynamic_pointer_cast<RDataNULL>(answers[2].rdata)->data, bytes({0xDE, 0xAD}));

  // A zero-length record gets no record data object at all.
  EXPECT_EQ(answers[3].rdata, nullptr);
  EXPECT_EQ(answers[3].rdLength, 0);

  // WKS comes back as its four address bytes; the others unchanged.
  std::string expected = wire;
  // The first answer's rdLength sits 10 bytes into the record (pointer 2 + type 2 + class 2 + TTL
  // 4). Its 8 bytes (length 6 plus data) become a length of 4 and the four address bytes, so the
  // encoding is 2 bytes shorter.
  expected.replace(kQuery.size() + 10, 8, bytes({0x00, 0x04, 1, 2, 3, 4}));
  EXPECT_EQ(hex(encoded(message)), hex(expected));
}

TEST(DnsRecordTest, RecordLengthDecidesWhereTheNextRecordStarts) {
  // An MX whose rdLength of 2 holds only the preference (its name is read
  // from the next record's bytes), and a TXT whose length covers only its
  // first string: each next record is still found where rdLength says.
  std::string wire = kQuery;
  // Byte 7 is the low byte of anCount: three answers follow.
  wire[7] = 3;
  // MX with rdLength 2: only the preference (5) lies inside.
  wire += bytes({0xC0, 0x0C, 0x00, 0x0F, 0x00, 0x01, 0, 0, 0, 1, 0x00, 0x02, 0x00, 0x05});
  // TXT with rdLength 2: one string, "a".
  wire += bytes({0xC0, 0x0C, 0x00, 0x10, 0x00, 0x01, 0, 0, 0, 1, 0x00, 0x02, 1, 'a'});
  wire += bytes({0xC0, 0x0C, 0x00, 0x01, 0x00, 0x01, 0, 0, 0, 1, 0x00, 0x04, 9, 9, 9, 9});
  DNS message;
  ASSERT_TRUE(message.decode(wire));
  ASSERT_EQ(message.answerCount(), 3u);
  EXPECT_EQ(std::dynamic_pointer_cast<RDataMX>(message.answers()->at(0).rdata)->exchange, "www.example.com");
  EXPECT_EQ(std::dynamic_pointer_cast<RDataTXT>(message.answers()->at(1).rdata)->texts(),
            std::vector<std::string>{"a"});
  // The third record is still found where the second one's rdLength ends.
  EXPECT_EQ(std::dynamic_pointer_cast<RDataA>(message.answers()->at(2).rdata)->address, htonl(0x09090909));
}

TEST(DnsMessageTest, BuildingAnswers) {
  DNS message;
  message.id = 0x4242;
  message.qr = 1;
  message.rd = 1;
  message.addQuestion("a.example", 1, 1);
  message.addAnswerCNAME("a.example", "b.example", 1, 30);
  message.addAnswerA("b.example", "10.1.2.3", 1, 40);
  // A string that does not parse as an address still adds a record, with address 0.
  message.addAnswerA("b.example", "not an address", 1, 40);
  message.addAnswerA("b.example", "10.1.2.3.4", 1, 40);
  // This overload takes the address as a network-order integer.
  message.addAnswerA("b.example", htonl(0xC0A80001), 1, 50);
  EXPECT_EQ(message.anCount, 5);
  ASSERT_EQ(message.answerCount(), 5u);

  const auto& answers = *message.answers();
  EXPECT_EQ(answers[0].type, kTypeCNAME);
  EXPECT_EQ(answers[1].type, kTypeA);
  // rdLength stays 0 on a built record; it is only filled when the record is encoded.
  EXPECT_EQ(answers[1].rdLength, 0);
  auto address = [&](std::size_t i) { return std::dynamic_pointer_cast<RDataA>(answers[i].rdata)->address; };
  EXPECT_EQ(address(1), htonl(0x0A010203));
  EXPECT_EQ(address(2), 0u);
  EXPECT_EQ(address(3), 0u);
  EXPECT_EQ(address(4), htonl(0xC0A80001));

  DNS decoded;
  ASSERT_TRUE(decoded.decode(encoded(message)));
  EXPECT_EQ(decoded.id, 0x4242);
  ASSERT_EQ(decoded.answerCount(), 5u);
  // One length byte, the letter "b", and a 2-byte pointer to "example" make 4 bytes.
  EXPECT_EQ(decoded.answers()->at(0).rdLength, 4);  // 01 'b', pointer to "example"
  EXPECT_EQ(std::dynamic_pointer_cast<RDataCNAME>(decoded.answers()->at(0).rdata)->name(), "b.example");
  EXPECT_EQ(decoded.answers()->at(1).rdLength, 4);
  EXPECT_EQ(decoded.answers()->at(1).name, "b.example");
}

TEST(DnsMessageTest, SectionsCountsAndSharedLists) {
  DNS message;
  ResourceRecord record{"x", kTypeA, 1, 1, 0, nullptr};
  message.addAdditional(record);
  // Adding an additional record creates no answers list.
  EXPECT_EQ(message.answerCount(), 0u);
  EXPECT_EQ(message.answers(), nullptr);
  EXPECT_EQ(message.arCount, 1);

  message.addAuthority(record);
  message.addAuthority(record);
  EXPECT_EQ(message.nsCount, 2);
  message.clearAuthorities();
  EXPECT_EQ(message.nsCount, 0);
  EXPECT_EQ(message.authorityCount(), 0u);

  // A three-entry list of the same record; setAnswers takes anCount from its size.
  auto list = std::make_shared<RecordList>(3, record);
  message.setAnswers(list);
  EXPECT_EQ(message.anCount, 3);
  message.clearAnswers();
  EXPECT_EQ(message.anCount, 0);

  DNSHeader header;
  header.id = 9;
  header.qdCount = 5;
  header.rcode = 2;
  // setHeader overwrites all four counts, including arCount, which was 1 from the additional
  // record added above. Only the question list stays empty.
  message.setHeader(header);
  EXPECT_EQ(message.qdCount, 5);
  EXPECT_EQ(message.questionCount(), 0u);

  // The counts are written as they stand, whatever the lists hold.
  const std::string wire = encoded(message);
  // Id 9, flags 0x0002 (rcode 2), qdCount 5, and zero for the other counts, though the additional
  // list still holds a record.
  EXPECT_EQ(hex(wire.substr(0, 12)), hex(bytes({0, 9, 0, 2, 0, 5, 0, 0, 0, 0, 0, 0})));

  // Lists and the pack outlive a clear.
  message.addQuestion("kept", 1, 1);
  auto questions = message.questions();
  auto pack = message.pack;
  // clear() only drops the message's references. The question list and the pack of the last
  // encode, held here, keep their contents.
  message.clear();
  EXPECT_EQ(message.questions(), nullptr);
  EXPECT_EQ(message.pack, nullptr);
  EXPECT_EQ(message.id, 0);
  EXPECT_EQ(message.qdCount, 0);
  ASSERT_EQ(questions->size(), 1u);
  EXPECT_EQ(questions->front().name, "kept");
  EXPECT_EQ(pack->toString(), wire);

  // setQuestions takes qdCount from the list's size.
  message.setQuestions(questions);
  EXPECT_EQ(message.qdCount, 1);
  // clearQuestions zeroes the count and detaches the list without emptying it, so the shared list
  // still holds its one entry.
  message.clearQuestions();
  EXPECT_EQ(message.qdCount, 0);
  EXPECT_EQ(questions->size(), 1u);
}

// Oversized names are accepted when added and only refused at encode time, wherever they appear in
// the message.
TEST(DnsMessageTest, EncodeRaisesNameErrors) {
  struct Case {
    const char* where;
    std::function<void(DNS&)> add;
    const char* error;
  };
  const std::string longLabel = std::string(64, 'l') + ".com";
  // 200 + 1 + 60 = 261 characters. The name-length error is the one expected, although the first
  // label also exceeds 63.
  const std::string longName = std::string(200, 'a') + "." + std::string(60, 'b');
  const Case cases[] = {
      {"question", [&](DNS& m) { m.addQuestion(longLabel, 1, 1); }, kLabelTooLongText},
      {"record name", [&](DNS& m) { m.addAnswerA(longName, 0u, 1, 1); }, kNameTooLongText},
      {"record data", [&](DNS& m) { m.addAnswerCNAME("ok", longLabel, 1, 1); }, kLabelTooLongText},
  };
  for (const auto& c : cases) {
    DNS message;
    c.add(message);
    try {
      (void)message.encode();
      ADD_FAILURE() << c.where << " accepted";
    } catch (const NameEncodingError& error) {
      EXPECT_STREQ(error.what(), c.error) << c.where;
    }
  }
}

// Messages reuse the memory of released ones: what a caller still holds
// never changes, and a new message never sees what an old one held.
TEST(DnsMessageTest, ReleasedMessagesLeaveNothingBehind) {
  DNS held;
  // Decoded and then cleared while its answers and pack stay held, so later messages must not
  // write into memory still in use.
  ASSERT_TRUE(held.decode(kResponse));
  const auto heldAnswers = held.answers();
  const auto heldPack = held.pack;
  held.clear();

  for (int round = 0; round < 3; ++round) {
    {
      DNS big;
      ASSERT_TRUE(big.decode(kResponse));
      big.addAnswerA("extra.example", "10.0.0.1", 1, 5);
      (void)big.encode();
    }
    DNS query;
    ASSERT_TRUE(query.decode(kQuery));
    EXPECT_EQ(query.pack->toString(), kQuery) << round;
    // After a decode the cursor sits at the end of the input, and loop tracking is empty.
    EXPECT_EQ(query.pack->position(), kQuery.size()) << round;
    EXPECT_TRUE(query.pack->visitedStarts.empty()) << round;
    ASSERT_EQ(query.questionCount(), 1u) << round;
    EXPECT_EQ(query.answerCount(), 0u) << round;
    EXPECT_EQ(query.authorityCount(), 0u) << round;
    EXPECT_EQ(query.additionalCount(), 0u) << round;

    DNS built;
    built.id = 0x1234;
    built.rd = 1;
    built.addQuestion("www.example.com", kTypeA, 1);
    // A built message must encode exactly like the query fixture, with no bytes left over from
    // big.
    EXPECT_EQ(hex(encoded(built)), hex(kQuery)) << round;
    ASSERT_EQ(built.questions()->size(), 1u) << round;
  }

  // The held pack and answers must be unchanged after three rounds of reuse.
  EXPECT_EQ(heldPack->toString(), kResponse);
  ASSERT_EQ(heldAnswers->size(), 2u);
  EXPECT_EQ(heldAnswers->at(1).name, "web.example.com");
  EXPECT_EQ(std::dynamic_pointer_cast<RDataCNAME>(heldAnswers->at(0).rdata)->name(), "web.example.com");
}

// Parts of a message may be released on another thread than the one that
// decoded it, and may outlive that thread.
TEST(DnsMessageTest, MessagesCrossThreads) {
  constexpr int kMessages = 100;  // more than a thread keeps for reuse

  // Decoded here, released there; the releasing thread then ends.
  std::vector<DNS> decoded(kMessages);
  for (auto& message : decoded) ASSERT_TRUE(message.decode(kResponse));
  // The vector is moved into the thread, cleared there, and the thread ends before the next step.
  std::thread([moved = std::move(decoded)]() mutable { moved.clear(); }).join();

  // Decoded and built there, used and released here after that thread ended.
  std::vector<std::shared_ptr<RecordList>> answers;
  std::vector<std::shared_ptr<DNSPack>> packs;
  // The vectors are captured by reference and read only after join.
  std::thread([&] {
    for (int i = 0; i < kMessages; ++i) {
      DNS message;
      // Returning early leaves fewer entries, which the size check below then reports.
      if (!message.decode(kResponse)) return;
      answers.push_back(message.answers());
      DNS query;
      query.id = 0x1234;
      query.rd = 1;
      query.addQuestion("www.example.com", kTypeA, 1);
      packs.push_back(query.encode());
    }
  }).join();
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kMessages));
  for (int i = 0; i < kMessages; ++i) {
    ASSERT_EQ(answers[i]->size(), 2u);
    EXPECT_EQ(answers[i]->at(1).name, "web.example.com");
    EXPECT_EQ(packs[i]->toString(), kQuery);
  }
  // Releases on this thread what the ended thread decoded and built.
  answers.clear();
  packs.clear();

  DNS again;
  ASSERT_TRUE(again.decode(kResponse));
  // A final decode and encode on this thread must still give the expected bytes.
  EXPECT_EQ(hex(encoded(again)), hex(kResponseReencoded));
}

}  // namespace
