// Tests of the DNS filters with packets built by the test packet builder and
// DNS messages built with the codec.
#include "engine/filters/filter_dns.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/json.h>

#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/dns/dns.h"
#include "engine/filters/filter_framework.h"
#include "engine/filters/rule_parser.h"
#include "tests/support/packet_builder.h"

namespace {

using filter::filter_dns;
using filter::filter_dns_forward;
using filter::filter_packet;
using test_support::Bytes;
using test_support::PacketBuilder;

// Dotted text to the 32-bit value inet_pton stores in s_addr, in network byte order; text that
// fails to parse fails the test and yields 0.
std::uint32_t ip(const char* text) {
  in_addr a{};
  EXPECT_EQ(inet_pton(AF_INET, text, &a), 1) << text;
  return a.s_addr;
}

// The parse result is ignored so that malformed payloads still yield a packet; from and to default
// to 1 and 2 unless given.
filter::FilterPacketPtr makePacket(const Bytes& bytes, bool inbound, std::int32_t from = 1, std::int32_t to = 2) {
  auto packet = std::make_shared<tunnel::ip_packet>(static_cast<std::uint32_t>(bytes.size()));
  if (!bytes.empty()) std::memcpy(packet->data(), bytes.data(), bytes.size());
  (void)packet->parseHeaders();
  packet->addressRecord.Direction = inbound ? divert::kDirectionInbound : divert::kDirectionOutbound;
  auto fp = std::make_shared<filter_packet>();
  fp->packet = packet;
  fp->from = from;
  fp->to = to;
  return fp;
}

// Copies the codec's encoded buffer into a byte vector for the packet builder.
Bytes encode(ZunDNS::DNS& message) {
  auto pack = message.encode();
  return Bytes(pack->data(), pack->data() + pack->size());
}

// A response to `name` with the given CNAME chain and A records.
Bytes response(std::uint16_t id, const std::string& name, const std::vector<std::pair<std::string, std::string>>& cnames,
               const std::vector<std::pair<std::string, std::string>>& as) {
  ZunDNS::DNS message;
  message.id = id;
  message.qr = 1;
  message.rd = 1;
  message.ra = 1;
  // Question type 1 and class 1 are A and IN in DNS.
  message.addQuestion(name, 1, 1);
  // CNAME records come before the A records, in the order given, so a chain reads from the asked
  // name to its last canonical name.
  for (const auto& [owner, canonical] : cnames) message.addAnswerCNAME(owner, canonical, 1, 60);
  for (const auto& [owner, address] : as) message.addAnswerA(owner, address, 1, 60);
  return encode(message);
}

// The application's address and the local resolver it asks; queries go from the first to the
// second on port 53.
const char* kApp = "192.168.1.5";
const char* kLocalServer = "192.168.1.1";

// An outbound query with DNS id 7, the id most answers in these tests reuse.
filter::FilterPacketPtr query(const std::string& name, std::uint16_t srcPort = 40000) {
  return makePacket(
      PacketBuilder::ipv4(kApp, kLocalServer).udp(srcPort, 53).payload(test_support::dnsQuery(7, name)).build(),
      false);
}

// An inbound answer from port 53 back to the app's port, 40000 unless given, which matches query's
// default source port.
filter::FilterPacketPtr answer(const Bytes& dns, const char* src = kLocalServer, std::uint16_t dstPort = 40000) {
  return makePacket(PacketBuilder::ipv4(src, kApp).udp(53, dstPort).payload(dns).build(), true);
}

// Outbound TCP from the app to port 443, used to see what a learned address decides.
filter::FilterPacketPtr tcpTo(const char* dst) {
  return makePacket(PacketBuilder::ipv4(kApp, dst).tcp(50000, 443).build(), false);
}

// A correct checksum makes the one's-complement sum over the covered bytes zero; the IP header is
// checked first, then UDP with a pseudo-header built from the 4-byte addresses at offsets 12 and
// 16 and protocol 17.
bool udpChecksumValid(tunnel::ip_packet& p) {
  const auto* ipBytes = p.data();
  const std::size_t ihl = static_cast<std::size_t>(p.ipHeader->hdrLength()) * 4;
  if (test_support::referenceChecksum(ipBytes, ihl) != 0) return false;
  const std::uint8_t* segment = ipBytes + ihl;
  const std::size_t length = p.size() - ihl;
  return test_support::referenceTransportChecksum(ipBytes + 12, ipBytes + 16, 4, 17, segment, length) == 0;
}

// The kind of the entry that decides `name`, or none.
std::optional<std::int32_t> kindOf(const filter_dns& dns, const std::string& name) {
  auto info = dns.findDomain(name);
  return info ? std::optional<std::int32_t>(info->kind) : std::nullopt;
}

TEST(FilterDnsTest, RemoteQueryIsRedirectedAndItsAnswerRestored) {
  filter_dns dns({}, ip("8.8.8.8"));
  ASSERT_TRUE(dns.addDomain("(.+\\.)?far\\.example", filter::kListRemote));

  auto q = query("www.far.example");
  // A remote-listed query is sent on to the default target, decided, with its destination
  // rewritten to the resolver given at construction.
  dns.filterPacket(q);
  EXPECT_EQ(q->to, filter::kTargetDefault);
  EXPECT_EQ(q->state, filter::kStateDecided);
  EXPECT_EQ(q->packet->ipHeader->dstAddr, ip("8.8.8.8"));

  auto a = answer(response(7, "www.far.example", {}, {{"www.far.example", "93.184.216.34"}}), "8.8.8.8");
  dns.filterPacket(a);
  EXPECT_EQ(a->packet->ipHeader->srcAddr, ip(kLocalServer));
  EXPECT_EQ(a->packet->ipHeader->dstAddr, ip(kApp));

  // The answer taught the address: later traffic to it goes remote, other
  // addresses and inbound packets stay undecided.
  auto later = tcpTo("93.184.216.34");
  dns.filterPacket(later);
  EXPECT_EQ(later->to, filter::kTargetDefault);
  EXPECT_EQ(later->state, filter::kStateDecided);
  auto other = tcpTo("93.184.216.35");
  dns.filterPacket(other);
  EXPECT_EQ(other->state, filter::kStateUndecided);
  // Inbound packets from a learned address are not decided by it, only outbound ones to it.
  auto in = makePacket(PacketBuilder::ipv4("93.184.216.34", kApp).tcp(443, 50000).build(), true);
  dns.filterPacket(in);
  EXPECT_EQ(in->state, filter::kStateUndecided);
}

TEST(FilterDnsTest, ListKindsDecideQueriesAndLearnedAddresses) {
  struct Case {
    std::int32_t kind;
    std::int32_t to;
  };
  // Block maps to kTargetBlock, local to kTargetLocal and remote to kTargetDefault; only the
  // remote kind rewrites the query's destination.
  for (const Case& c : {Case{filter::kListBlock, filter::kTargetBlock}, Case{filter::kListLocal, filter::kTargetLocal},
                        Case{filter::kListRemote, filter::kTargetDefault}}) {
    SCOPED_TRACE(c.kind);
    filter_dns dns({}, ip("8.8.8.8"));
    ASSERT_TRUE(dns.addDomain("listed\\.example", c.kind));
    auto q = query("listed.example");
    dns.filterPacket(q);
    EXPECT_EQ(q->to, c.to);
    EXPECT_EQ(q->state, filter::kStateDecided);
    EXPECT_EQ(q->packet->ipHeader->dstAddr, c.kind == filter::kListRemote ? ip("8.8.8.8") : ip(kLocalServer));

    // Both A records of one answer are learned, so each address afterwards takes the kind's
    // target.
    dns.filterPacket(answer(response(7, "listed.example", {}, {{"listed.example", "10.9.0.1"}, {"listed.example", "10.9.0.2"}})));
    for (const char* address : {"10.9.0.1", "10.9.0.2"}) {
      auto p = tcpTo(address);
      dns.filterPacket(p);
      EXPECT_EQ(p->to, c.to) << address;
      EXPECT_EQ(p->state, filter::kStateDecided);
    }
  }
}

TEST(FilterDnsTest, UnmatchedQueriesTakeTheDefaultTargetAndMatchingIsExactAndCaseSensitive) {
  // The first argument gives the target and state a query takes when no entry decides it.
  filter_dns dns({filter::kTargetDefault, 1}, ip("8.8.8.8"));
  ASSERT_TRUE(dns.addDomain("near\\.example", filter::kListLocal));
  // Case and partial matches are not matches: default (2, 1) applies and redirects.
  for (const char* name : {"NEAR.example", "www.near.example", "near.example.org"}) {
    SCOPED_TRACE(name);
    auto q = query(name);
    dns.filterPacket(q);
    EXPECT_EQ(q->to, filter::kTargetDefault);
    EXPECT_EQ(q->state, 1);
    EXPECT_EQ(q->packet->ipHeader->dstAddr, ip("8.8.8.8"));
  }
  // A default that is not (2, 1) applies without redirection; (0, 0) changes nothing.
  filter_dns continueDns({filter::kTargetBlock, 0}, ip("8.8.8.8"));
  auto q = query("x.example");
  continueDns.filterPacket(q);
  EXPECT_EQ(q->to, filter::kTargetBlock);
  EXPECT_EQ(q->state, 0);
  EXPECT_EQ(q->packet->ipHeader->dstAddr, ip(kLocalServer));
}

TEST(FilterDnsTest, CnameChainsAreLearnedWithTheirParent) {
  filter_dns dns({}, ip("8.8.8.8"));
  ASSERT_TRUE(dns.addDomain("video\\.example", filter::kListRemote));
  // The chain video.example, edge.cdn.test, e1.cdn.test ends in one A record; the names in it are
  // learned with the listed kind.
  dns.filterPacket(answer(response(7, "video.example", {{"video.example", "edge.cdn.test"}, {"edge.cdn.test", "e1.cdn.test"}},
                                   {{"e1.cdn.test", "10.7.0.1"}})));
  auto edge = dns.findDomain("edge.cdn.test");
  auto e1 = dns.findDomain("e1.cdn.test");
  ASSERT_TRUE(edge);
  ASSERT_TRUE(e1);
  auto root = dns.findDomain("video.example");
  EXPECT_EQ(edge->kind, filter::kListRemote);
  // parent is held weakly; lock() yields the listed root entry, which also records edge.cdn.test
  // among its learned names and owns 10.7.0.1.
  EXPECT_EQ(edge->parent.lock(), root);
  EXPECT_EQ(root->learnedNames.count("edge.cdn.test"), 1u);
  EXPECT_EQ(dns.findAddress(ip("10.7.0.1")), root);

  // The canonical name's own later answers are learned under it.
  auto a = answer(response(8, "e1.cdn.test", {}, {{"e1.cdn.test", "10.7.0.9"}}));
  dns.filterPacket(a);
  EXPECT_EQ(a->state, filter::kStateUndecided);
  EXPECT_EQ(dns.findAddress(ip("10.7.0.9")), e1);
  auto p = tcpTo("10.7.0.9");
  dns.filterPacket(p);
  EXPECT_EQ(p->to, filter::kTargetDefault);
}

TEST(FilterDnsTest, LearnedCanonicalNamesMatchOnlyThemselves) {
  filter_dns dns({}, ip("8.8.8.8"));
  ASSERT_TRUE(dns.addDomain("video\\.example", filter::kListRemote));
  ASSERT_TRUE(dns.addDomain("(.+\\.)?cdn\\.test", filter::kListLocal));
  // The canonical names hold regex characters such as +, * and (; learned names are kept as
  // literal text, as the cases below check.
  dns.filterPacket(answer(response(7, "video.example",
                                   {{"video.example", "a.b"},
                                    {"a.b", "x+.example.com"},
                                    {"x+.example.com", "x.*"},
                                    {"x.*", "edge.cdn.test"},
                                    {"edge.cdn.test", "(.test"}},
                                   {{"(.test", "10.7.0.1"}})));
  struct Case {
    const char* name;
    std::optional<std::int32_t> kind;
  };
  // "axb" and "xyz" would match if a.b or x.* were read as patterns, and "x.example.com" if
  // x+.example.com were; none of them is decided.
  const std::vector<Case> cases = {
      {"a.b", filter::kListRemote},
      {"axb", std::nullopt},
      {"x+.example.com", filter::kListRemote},
      {"x.example.com", std::nullopt},
      {"xx.example.com", std::nullopt},
      {"x.*", filter::kListRemote},
      {"xyz", std::nullopt},
      {"x.anything", std::nullopt},
      {"(.test", filter::kListRemote},
      // A pattern added before the name was learned keeps deciding it.
      {"edge.cdn.test", filter::kListLocal},
  };
  for (const Case& c : cases) EXPECT_EQ(kindOf(dns, c.name), c.kind) << c.name;

  // A learned name decides before a pattern added after it; a pattern of the
  // same text replaces it.
  ASSERT_TRUE(dns.addDomain("a\\.b", filter::kListBlock));
  EXPECT_EQ(kindOf(dns, "a.b"), filter::kListRemote);
  // The pattern has the same text as the learned name "x.*", so it replaces that entry and, read
  // as a pattern, now also decides "xyz".
  ASSERT_TRUE(dns.addDomain("x.*", filter::kListBlock));
  EXPECT_EQ(kindOf(dns, "x.*"), filter::kListBlock);
  EXPECT_EQ(kindOf(dns, "xyz"), filter::kListBlock);
}

TEST(FilterDnsTest, PatternsAddedWhileLookupsRunAreSeenOnceAdded) {
  // Two readers look up only names whose patterns the writer has already counted in added, which
  // is stored after addDomain returns; a missed lookup, or finding n300, which is never added,
  // sets wrong.
  constexpr int kPatterns = 300;
  filter_dns dns;
  std::atomic<int> added{0};
  std::atomic<bool> wrong{false};
  std::vector<std::thread> readers;
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&, r] {
      for (int round = 0; round < 20000; ++round) {
        const int known = added.load();
        if (known == kPatterns) break;
        if (known == 0) continue;
        // Spreads lookups over the known patterns; kinds cycle 1, 2, 3 with the index, so n4 must
        // come back as kind 2.
        const int i = (round * 7 + r) % known;
        auto info = dns.findDomain("n" + std::to_string(i) + ".example");
        // Failures are collected in an atomic flag and checked once the readers have joined.
        if (!info || info->kind != 1 + i % 3) wrong = true;
        if (dns.findDomain("n" + std::to_string(kPatterns) + ".example")) wrong = true;
      }
    });
  }
  for (int i = 0; i < kPatterns; ++i) {
    ASSERT_TRUE(dns.addDomain("n" + std::to_string(i) + "\\.example", 1 + i % 3));
    added = i + 1;
  }
  for (auto& reader : readers) reader.join();
  EXPECT_FALSE(wrong);
  for (int i = 0; i < kPatterns; ++i) EXPECT_EQ(kindOf(dns, "n" + std::to_string(i) + ".example"), 1 + i % 3) << i;
}

TEST(FilterDnsTest, BacktrackingPatternsClassifyPromptly) {
  // Patterns that take a backtracking matcher exponential time in the name's
  // length; a query must still be decided at once.
  std::string manyLabels;
  for (int i = 0; i < 60; ++i) manyLabels += "a.";
  struct Case {
    const char* pattern;
    std::string name;
    bool matches;
  };
  // The first two patterns appear with a name they miss and one they match, the third only with a
  // miss; an unmatched query stays undecided with target kTargetDefault.
  const std::vector<Case> cases = {
      {"(a+)+b", std::string(30, 'a'), false},
      {"(a+)+b", std::string(30, 'a') + "b", true},
      {"(.*\\.)*example\\.com", manyLabels + "example.org", false},
      {"(.*\\.)*example\\.com", manyLabels + "example.com", true},
      {"(x*)*y*(x*)*z", std::string(200, 'x'), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern + (" / " + c.name));
    filter_dns dns({}, ip("8.8.8.8"));
    ASSERT_TRUE(dns.addDomain(c.pattern, filter::kListBlock));
    auto q = query(c.name);
    dns.filterPacket(q);
    EXPECT_EQ(q->state, c.matches ? filter::kStateDecided : filter::kStateUndecided);
    EXPECT_EQ(q->to, c.matches ? filter::kTargetBlock : filter::kTargetDefault);
  }
}

TEST(FilterDnsTest, FullCaseSensitiveMatchesAndTheFirstAddedEntryDecides) {
  using filter::kListBlock;
  using filter::kListLocal;
  using filter::kListRemote;
  const std::optional<std::int32_t> none;
  struct Case {
    const char* name;
    std::optional<std::int32_t> wideFirst;    // "(.+\.)?example\.com" added before "www\.example\.com"
    std::optional<std::int32_t> narrowFirst;  // the same two, added the other way round
  };
  const std::vector<Case> cases = {
      {"www.example.com", kListLocal, kListBlock},
      {"example.com", kListLocal, kListLocal},
      {"a.b.example.com", kListLocal, kListLocal},
      {"Example.com", none, none},
      {"WWW.example.com", kListLocal, kListLocal},
      {"www.example.com.cn", none, none},
      {"xexample.com", none, none},
      {"abc.org", kListRemote, kListRemote},
      {"ABC.org", none, none},
      {"a.abc.org", none, none},
      {"", none, none},
  };
  filter_dns wideFirst;
  ASSERT_TRUE(wideFirst.addDomain("(.+\\.)?example\\.com", kListLocal));
  ASSERT_TRUE(wideFirst.addDomain("www\\.example\\.com", kListBlock));
  ASSERT_TRUE(wideFirst.addDomain("[a-z]+\\.org", kListRemote));
  filter_dns narrowFirst;
  ASSERT_TRUE(narrowFirst.addDomain("www\\.example\\.com", kListBlock));
  ASSERT_TRUE(narrowFirst.addDomain("(.+\\.)?example\\.com", kListLocal));
  ASSERT_TRUE(narrowFirst.addDomain("[a-z]+\\.org", kListRemote));
  for (const Case& c : cases) {
    EXPECT_EQ(kindOf(wideFirst, c.name), c.wideFirst) << c.name;
    EXPECT_EQ(kindOf(narrowFirst, c.name), c.narrowFirst) << c.name;
  }
  // Replacing an entry changes its kind but keeps its place.
  ASSERT_TRUE(narrowFirst.addDomain("www\\.example\\.com", kListRemote));
  EXPECT_EQ(kindOf(narrowFirst, "www.example.com"), kListRemote);
  EXPECT_EQ(kindOf(narrowFirst, "example.com"), kListLocal);
}

TEST(FilterDnsTest, PatternsTooLargeToCompileTogetherStillMatchInOrder) {
  // Each pattern compiles on its own, but together they exceed what one
  // compiled set may use: the lookup tries them one by one.
  constexpr int kPatterns = 1000;
  filter_dns dns;
  // Each pattern needs exactly 1000 letters after its label, so "n8." followed by 1001 letters
  // matches nothing.
  for (int i = 0; i < kPatterns; ++i) {
    ASSERT_TRUE(dns.addDomain("(.+\\.)?n" + std::to_string(i) + "\\.[a-z]{1000}", 1 + i % 3)) << i;
  }
  // Added after the thousand, these decide only where no earlier pattern matches.
  ASSERT_TRUE(dns.addDomain("n7\\.[a-z]+", filter::kListBlock));
  ASSERT_TRUE(dns.addDomain("n1000\\.[a-z]+", filter::kListBlock));
  const std::string letters(1000, 'q');
  // n7's own pattern comes first, giving kind 1 + 7 % 3 = 2; the next name matches n999's pattern
  // through its optional label prefix, giving 1 + 999 % 3 = 1.
  EXPECT_EQ(kindOf(dns, "n7." + letters), 1 + 7 % 3);
  EXPECT_EQ(kindOf(dns, "x.n999." + letters), 1 + 999 % 3);
  EXPECT_EQ(kindOf(dns, "n1000." + letters), filter::kListBlock);
  // With 999 letters only the later n7 pattern matches, giving block.
  EXPECT_EQ(kindOf(dns, "n7." + letters.substr(1)), filter::kListBlock);
  EXPECT_EQ(kindOf(dns, "n8." + letters + "q"), std::nullopt);
}

TEST(FilterDnsTest, InvalidPatternsAreSkipped) {
  filter_dns dns;
  EXPECT_TRUE(dns.addDomain("first\\.example", filter::kListBlock));
  // Syntax errors, and constructs a linear-time matcher cannot take.
  for (const char* bad : {"(unclosed", "[z-a]", "a**+", "(a)\\1", "(?=a)a", "(?!b)a", "a{2000}"}) {
    EXPECT_FALSE(dns.addDomain(bad, filter::kListRemote)) << bad;
  }
  EXPECT_TRUE(dns.addDomain("ok\\.example", filter::kListLocal));
  // It covers both earlier names but was added after them, so it decides neither.
  EXPECT_TRUE(dns.addDomain("(first|ok)\\.example", filter::kListRemote));
  // Rejected patterns leave no entry, so neither their text nor a name such as "aa" is decided.
  EXPECT_FALSE(dns.findDomain("(unclosed"));
  EXPECT_FALSE(dns.findDomain("aa"));
  EXPECT_EQ(kindOf(dns, "first.example"), filter::kListBlock);
  EXPECT_EQ(kindOf(dns, "ok.example"), filter::kListLocal);
  // A failed replacement leaves the entry as it was.
  EXPECT_FALSE(dns.addDomain("ok\\.example(", filter::kListBlock));
  EXPECT_EQ(kindOf(dns, "ok.example"), filter::kListLocal);

  RuleParser parser;
  registerDnsFilterFactory(parser);
  Json::Value rule;
  rule["type"] = "rule";
  Json::Value section;
  section["type"] = "dns";
  section["default_target"] = "continue";
  section["remote_dns_list"].append("(bad");
  section["remote_dns_list"].append("good\\.example");
  rule["rules"].append(section);
  filter::filter_framework framework;
  parser.parse(rule, &framework);
  auto parsed = std::dynamic_pointer_cast<filter_dns>(framework.getFilter(filter::kSectionDns));
  ASSERT_TRUE(parsed);
  auto q = query("good.example");
  parsed->filterPacket(q);
  EXPECT_EQ(q->state, filter::kStateDecided);
  EXPECT_EQ(q->to, filter::kTargetDefault);
  EXPECT_EQ(q->packet->ipHeader->dstAddr, ip("8.8.8.8"));
}

TEST(FilterDnsTest, MalformedOrOversizedPayloadsLeaveThePacketUndecided) {
  filter_dns dns({}, ip("8.8.8.8"));
  // ".*" matches every name, so only a payload the filter cannot read leaves a packet undecided.
  ASSERT_TRUE(dns.addDomain(".*", filter::kListRemote));
  Bytes pointerLoop = {0, 1, 0x81, 0x80, 0, 1, 0, 1, 0, 0, 0, 0, 0xC0, 12, 0, 1, 0, 1};
  Bytes big = test_support::dnsQuery(1, "big.example");
  big.resize(4097, 0);
  // Empty, 3 bytes, 11 bytes (one short of the 12-byte DNS header), the pointer loop, 4097 bytes,
  // and 12 bytes of 0xFF; each is tried as a query and as an answer.
  const std::vector<Bytes> payloads = {{}, {1, 2, 3}, Bytes(11, 0xFF), pointerLoop, big, Bytes(12, 0xFF)};
  for (std::size_t i = 0; i < payloads.size(); ++i) {
    SCOPED_TRACE(i);
    for (bool isQuery : {true, false}) {
      auto p = isQuery ? makePacket(PacketBuilder::ipv4(kApp, kLocalServer).udp(40000, 53).payload(payloads[i]).build(), false)
                       : answer(payloads[i]);
      // The bytes are compared whole, so any rewrite of a packet left undecided would show.
      const Bytes before(p->packet->data(), p->packet->data() + p->packet->size());
      dns.filterPacket(p);
      EXPECT_EQ(p->state, filter::kStateUndecided);
      EXPECT_EQ(Bytes(p->packet->data(), p->packet->data() + p->packet->size()), before);
    }
  }
  // A 4096-byte payload is still read.
  Bytes edge = test_support::dnsQuery(1, "edge.example");
  edge.resize(4096, 0);
  auto q = makePacket(PacketBuilder::ipv4(kApp, kLocalServer).udp(40000, 53).payload(edge).build(), false);
  dns.filterPacket(q);
  EXPECT_EQ(q->state, filter::kStateDecided);
}

TEST(FilterDnsTest, ReaskRewritesTheAnswerIntoATunnelQueryAndRestoresTheReply) {
  // The forwarder turns local answers for unlisted names into queries through the tunnel and
  // compares both answers.
  auto forwarder = std::make_shared<filter_dns_forward>();
  filter_dns dns({}, ip("8.8.8.8"));
  dns.setForwarder(forwarder);

  // The local answer for an unlisted name becomes a query through the tunnel.
  auto local = answer(response(0x4242, "free.example", {}, {{"free.example", "10.1.0.1"}}), kLocalServer, 40001);
  dns.filterPacket(local);
  // stateOf is 0 while only the local answer is recorded.
  EXPECT_EQ(forwarder->stateOf("free.example"), 0);
  EXPECT_EQ(local->from, filter::kTargetLocal);
  EXPECT_EQ(local->to, filter::kTargetDefault);
  EXPECT_EQ(local->state, filter::kStateDecided);
  EXPECT_FALSE(local->inbound());
  tunnel::ip_packet& out = *local->packet;
  ASSERT_NE(out.udpHeader, nullptr);
  // The re-asked query leaves from kReaskSourceAddress for the remote resolver's port 53; the
  // length checks take a 20-byte IP header without options.
  EXPECT_EQ(out.ipHeader->srcAddr, filter::kReaskSourceAddress);
  EXPECT_EQ(out.ipHeader->dstAddr, ip("8.8.8.8"));
  EXPECT_EQ(out.udpHeader->dst(), 53);
  EXPECT_EQ(out.ipHeader->totalLength(), out.size());
  EXPECT_EQ(out.udpHeader->totalLength(), out.size() - 20);
  // The query keeps the answer's id and name, but qr is cleared and no answers remain.
  ZunDNS::DNS asked;
  ASSERT_TRUE(asked.decode(out.payload, out.payloadLength));
  EXPECT_EQ(asked.id, 0x4242);
  EXPECT_EQ(asked.qr, 0);
  EXPECT_EQ(asked.rd, 1);
  EXPECT_EQ(asked.answerCount(), 0u);
  ASSERT_EQ(asked.questionCount(), 1u);
  EXPECT_EQ(asked.questions()->front().name, "free.example");
  out.recalcChecksums();  // as delivery does
  EXPECT_TRUE(udpChecksumValid(out));

  // The server's reply to the re-asked query reaches the application as if
  // its own server had answered.
  const std::uint16_t natPort = out.udpHeader->src();
  auto reply = makePacket(PacketBuilder::ipv4("8.8.8.8", "10.245.32.212")
                              .udp(53, natPort)
                              .payload(response(0x4242, "free.example", {}, {{"free.example", "10.2.0.1"}}))
                              .build(),
                          true, 2, 1);
  // The reply is rewritten back onto the original exchange: from the local server's port 53 to the
  // app's port 40001, sent local and decided.
  dns.filterPacket(reply);
  tunnel::ip_packet& back = *reply->packet;
  EXPECT_EQ(reply->to, filter::kTargetLocal);
  EXPECT_EQ(reply->state, filter::kStateDecided);
  EXPECT_EQ(back.ipHeader->srcAddr, ip(kLocalServer));
  EXPECT_EQ(back.ipHeader->dstAddr, ip(kApp));
  EXPECT_EQ(back.udpHeader->src(), 53);
  EXPECT_EQ(back.udpHeader->dst(), 40001);
  back.recalcChecksums();
  EXPECT_TRUE(udpChecksumValid(back));

  // The answers differ: the tunnel's address is substituted for local traffic.
  EXPECT_EQ(forwarder->stateOf("free.example"), 2);
  std::uint32_t substitute = 0;
  ASSERT_TRUE(forwarder->substituteFor(ip("10.2.0.1"), substitute));
  EXPECT_EQ(substitute, ip("10.1.0.1"));
  auto toTunnelAddress = tcpTo("10.2.0.1");
  // The packet is already sent local; onOutbound replaces the tunnel address with the local one,
  // and onInbound turns the reply's source back.
  toTunnelAddress->to = filter::kTargetLocal;
  forwarder->onOutbound(toTunnelAddress);
  EXPECT_EQ(toTunnelAddress->packet->ipHeader->dstAddr, ip("10.1.0.1"));
  auto replyIn = makePacket(PacketBuilder::ipv4("10.1.0.1", kApp).tcp(443, 50000).build(), true);
  forwarder->onInbound(replyIn);
  EXPECT_EQ(replyIn->packet->ipHeader->srcAddr, ip("10.2.0.1"));
}

TEST(FilterDnsTest, WithoutForwarderUnlistedAnswersPassUnchanged) {
  filter_dns dns({}, ip("8.8.8.8"));
  // Without a forwarder an unlisted answer is left undecided and its bytes untouched.
  auto a = answer(response(3, "free.example", {}, {{"free.example", "10.1.0.1"}}));
  const Bytes before(a->packet->data(), a->packet->data() + a->packet->size());
  dns.filterPacket(a);
  EXPECT_EQ(a->state, filter::kStateUndecided);
  EXPECT_EQ(Bytes(a->packet->data(), a->packet->data() + a->packet->size()), before);
}

TEST(FilterDnsForwardTest, TunnelAnswersSetTheStateAndCycleSubstitutes) {
  filter_dns_forward forwarder;
  auto decode = [](const Bytes& bytes) {
    ZunDNS::DNS m;
    EXPECT_TRUE(m.decode(bytes.data(), bytes.size()));
    return m;
  };
  // Two local addresses for a.example; the name sits at state 0 until a tunnel answer comes.
  forwarder.recordLocalAnswer(decode(response(1, "a.example", {}, {{"a.example", "10.0.0.1"}, {"a.example", "10.0.0.2"}})));
  EXPECT_EQ(forwarder.stateOf("a.example"), 0);
  forwarder.learnTunnelAnswer(decode(
      response(1, "a.example", {}, {{"a.example", "20.0.0.1"}, {"a.example", "20.0.0.2"}, {"a.example", "20.0.0.3"}})));
  EXPECT_EQ(forwarder.stateOf("a.example"), 2);
  // Tunnel addresses are paired with local ones in order and wrap: the third tunnel address, with
  // only two local ones, takes the first, 10.0.0.1.
  const std::vector<std::pair<const char*, const char*>> expected = {
      {"20.0.0.1", "10.0.0.1"}, {"20.0.0.2", "10.0.0.2"}, {"20.0.0.3", "10.0.0.1"}};
  for (const auto& [tunnelAddress, localAddress] : expected) {
    std::uint32_t out = 0;
    ASSERT_TRUE(forwarder.substituteFor(ip(tunnelAddress), out)) << tunnelAddress;
    EXPECT_EQ(out, ip(localAddress)) << tunnelAddress;
  }
  // A new local answer keeps the state; a shared address gives state 1.
  forwarder.recordLocalAnswer(decode(response(2, "a.example", {}, {{"a.example", "10.0.0.5"}})));
  EXPECT_EQ(forwarder.stateOf("a.example"), 2);
  forwarder.learnTunnelAnswer(decode(response(2, "a.example", {}, {{"a.example", "10.0.0.5"}})));
  EXPECT_EQ(forwarder.stateOf("a.example"), 1);
  // A tunnel answer for a name with no local answer leaves its state at 0.
  forwarder.learnTunnelAnswer(decode(response(3, "unknown.example", {}, {{"unknown.example", "1.1.1.1"}})));
  EXPECT_EQ(forwarder.stateOf("unknown.example"), 0);
}

TEST(FilterDnsTest, ServiceFilterKeepsServiceDomainsLocal) {
  filter::ServiceDomainSettings settings;
  // "(broken" sits among the names; the filter still builds and the other names decide.
  settings.domains = {"svc.invalid", "api.svc.invalid", "(broken"};
  // A service name becomes a pattern for itself and any subdomain, with its dots escaped.
  EXPECT_EQ(filter::serviceDomainPattern("api.svc.invalid"), "(.+\\.)?api\\.svc\\.invalid");
  auto dns = filter::makeServiceDnsFilter(settings);
  // The filter built with default settings already lists a local name.
  EXPECT_EQ(filter::makeServiceDnsFilter()->findDomain("x.api.veloxa.invalid")->kind, filter::kListLocal);
  // The bare domain and a deeper subdomain both go local and decided, while an unlisted name stays
  // undecided.
  for (const char* name : {"svc.invalid", "a.b.svc.invalid"}) {
    auto q = query(name);
    dns->filterPacket(q);
    EXPECT_EQ(q->to, filter::kTargetLocal) << name;
    EXPECT_EQ(q->state, filter::kStateDecided) << name;
  }
  auto other = query("other.invalid");
  dns->filterPacket(other);
  EXPECT_EQ(other->state, filter::kStateUndecided);
  EXPECT_EQ(other->to, filter::kTargetDefault);
}

// ---- DNS over TCP ----

// An answer to `name` with `count` A records 198.18.3.1 and up.
Bytes manyAnswers(std::uint16_t id, const std::string& name, int count, bool truncated) {
  ZunDNS::DNS message;
  message.id = id;
  message.qr = 1;
  message.rd = 1;
  message.ra = 1;
  // tc marks the answer truncated, the DNS signal for a retry over TCP.
  message.tc = truncated ? 1 : 0;
  message.addQuestion(name, 1, 1);
  for (int i = 1; i <= count; ++i) message.addAnswerA(name, "198.18.3." + std::to_string(i), 1, 60);
  return encode(message);
}

Bytes framed(const Bytes& message) {
  // The 2-byte big-endian length prefix of DNS over TCP, put on the codec's bytes.
  Bytes out = {static_cast<std::uint8_t>(message.size() >> 8), static_cast<std::uint8_t>(message.size() & 0xFF)};
  out.insert(out.end(), message.begin(), message.end());
  return out;
}

// The payload defaults to empty for handshake and close segments.
struct TcpSegment {
  const char* src;
  std::uint16_t srcPort;
  const char* dst;
  std::uint16_t dstPort;
  std::uint8_t flags;
  std::uint32_t seq;
  Bytes payload = {};
};

// A client's segment leaves from the local side (from 1, outbound); a
// server's comes in from `from`.
filter::FilterPacketPtr tcpSegment(const TcpSegment& s, bool inbound, std::int32_t from = 1) {
  // Inbound segments are addressed to kTargetLocal and outbound ones to kTargetDefault.
  return makePacket(PacketBuilder::ipv4(s.src, s.dst).tcp(s.srcPort, s.dstPort, s.flags).seq(s.seq).payload(s.payload).build(),
                    inbound, from, inbound ? filter::kTargetLocal : filter::kTargetDefault);
}

int learnedOf198183(const filter_dns& dns) {
  int n = 0;
  for (int i = 1; i <= 100; ++i) n += dns.findAddress(ip(("198.18.3." + std::to_string(i)).c_str())) ? 1 : 0;
  return n;
}

TEST(FilterDnsTcpTest, RetryAfterATruncatedAnswerGoesToTheRemoteServerAndTeachesEveryAddress) {
  using B = PacketBuilder;
  filter_dns dns({}, ip("8.8.8.8"));
  ASSERT_TRUE(dns.addDomain("many\\.example", filter::kListRemote));

  auto q = query("many.example");
  dns.filterPacket(q);
  ASSERT_EQ(q->packet->ipHeader->dstAddr, ip("8.8.8.8"));
  auto truncated = makePacket(B::ipv4("8.8.8.8", kApp).udp(53, 40000).payload(manyAnswers(7, "many.example", 3, true)).build(),
                              true, filter::kTargetDefault, filter::kTargetLocal);
  dns.filterPacket(truncated);
  EXPECT_EQ(truncated->packet->ipHeader->srcAddr, ip(kLocalServer));
  // The truncated answer's 3 records are learned already, and the remote answer opens the window
  // in which the client's TCP retry is followed.
  EXPECT_EQ(learnedOf198183(dns), 3);

  // The client reconnects over TCP to the server it asked.
  const std::uint32_t clientIsn = 1000;
  const std::uint32_t serverIsn = 0xFFFFFF00;  // wraps within the answer
  auto syn = tcpSegment({kApp, 50001, kLocalServer, 53, B::kSyn, clientIsn}, false);
  dns.filterPacket(syn);
  EXPECT_EQ(syn->to, filter::kTargetDefault);
  EXPECT_EQ(syn->state, filter::kStateDecided);
  EXPECT_EQ(syn->packet->ipHeader->dstAddr, ip("8.8.8.8"));

  auto synAck = tcpSegment({"8.8.8.8", 53, kApp, 50001, B::kSyn | B::kAck, serverIsn}, true, filter::kTargetDefault);
  dns.filterPacket(synAck);
  EXPECT_EQ(synAck->packet->ipHeader->srcAddr, ip(kLocalServer));

  auto ask = tcpSegment({kApp, 50001, kLocalServer, 53, B::kAck | B::kPsh, clientIsn + 1,
                         framed(test_support::dnsQuery(7, "many.example"))},
                        false);
  dns.filterPacket(ask);
  EXPECT_EQ(ask->to, filter::kTargetDefault);
  EXPECT_EQ(ask->packet->ipHeader->dstAddr, ip("8.8.8.8"));

  // The whole answer, in two segments, the second sent twice.
  const Bytes full = framed(manyAnswers(7, "many.example", 100, false));
  ASSERT_GT(full.size(), 1000u);
  // The first data byte is 0xFFFFFF01, so the 700-byte head crosses zero after 255 bytes; the tail
  // is sent first, then the head, then the tail again, and only the reassembled answer is read.
  const Bytes head(full.begin(), full.begin() + 700);
  const Bytes rest(full.begin() + 700, full.end());
  for (const auto& [seq, bytes] : std::vector<std::pair<std::uint32_t, Bytes>>{
           {serverIsn + 1 + 700, rest}, {serverIsn + 1, head}, {serverIsn + 1 + 700, rest}}) {
    auto segment = tcpSegment({"8.8.8.8", 53, kApp, 50001, B::kAck, seq, bytes}, true, filter::kTargetDefault);
    dns.filterPacket(segment);
    // Each server segment is addressed back as the local server but left undecided.
    EXPECT_EQ(segment->packet->ipHeader->srcAddr, ip(kLocalServer));
    EXPECT_EQ(segment->state, filter::kStateUndecided);
  }
  // All 100 addresses come from the complete answer over TCP; the truncated UDP answer gave only
  // 3.
  EXPECT_EQ(learnedOf198183(dns), 100);
  auto later = tcpTo("198.18.3.100");
  dns.filterPacket(later);
  EXPECT_EQ(later->to, filter::kTargetDefault);
  EXPECT_EQ(later->state, filter::kStateDecided);

  // The client's close goes the same way.
  auto fin = tcpSegment({kApp, 50001, kLocalServer, 53, B::kFin | B::kAck, clientIsn + 1 + 100}, false);
  dns.filterPacket(fin);
  EXPECT_EQ(fin->to, filter::kTargetDefault);
  EXPECT_EQ(fin->packet->ipHeader->dstAddr, ip("8.8.8.8"));
}

TEST(FilterDnsTcpTest, UnexpectedConnectionStaysOnItsPathAndItsAnswersAreLearned) {
  using B = PacketBuilder;
  filter_dns dns({}, ip("8.8.8.8"));
  ASSERT_TRUE(dns.addDomain("many\\.example", filter::kListRemote));

  // A truncated answer for a name no list covers expects nothing.
  auto truncated = answer(manyAnswers(9, "other.example", 2, true));
  dns.filterPacket(truncated);

  auto syn = tcpSegment({kApp, 50002, kLocalServer, 53, B::kSyn, 1}, false);
  dns.filterPacket(syn);
  // The SYN is not decided and keeps its destination, the local server.
  EXPECT_EQ(syn->state, filter::kStateUndecided);
  EXPECT_EQ(syn->to, filter::kTargetDefault);
  EXPECT_EQ(syn->packet->ipHeader->dstAddr, ip(kLocalServer));

  // The local server answers two queries on the connection, the second
  // for the listed name; both messages in one segment.
  auto synAck = tcpSegment({kLocalServer, 53, kApp, 50002, B::kSyn | B::kAck, 7000}, true);
  dns.filterPacket(synAck);
  Bytes both = framed(manyAnswers(9, "other.example", 2, false));
  const Bytes listed = framed(manyAnswers(10, "many.example", 40, false));
  both.insert(both.end(), listed.begin(), listed.end());
  // Sequence 7001 follows the SYN-ACK's 7000; the segment carries both framed answers and a FIN,
  // and both messages are read from it.
  auto data = tcpSegment({kLocalServer, 53, kApp, 50002, B::kAck | B::kFin, 7001, both}, true);
  dns.filterPacket(data);
  EXPECT_EQ(data->state, filter::kStateUndecided);
  EXPECT_EQ(data->packet->ipHeader->srcAddr, ip(kLocalServer));
  // The listed name's answer teaches its 40 addresses even on a connection the filter does not
  // route.
  EXPECT_EQ(learnedOf198183(dns), 40);

  // A later client ACK stays undecided and on the local path.
  auto ack = tcpSegment({kApp, 50002, kLocalServer, 53, B::kAck, 2}, false);
  dns.filterPacket(ack);
  EXPECT_EQ(ack->state, filter::kStateUndecided);
  EXPECT_EQ(ack->packet->ipHeader->dstAddr, ip(kLocalServer));
}

}  // namespace
