// The replaced operator new below pairs malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "platform/divert/filter.h"

#include <cstdlib>
#include <map>
#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/packet_builder.h"

// Counts heap allocations of the calling thread, to check that evaluation
// allocates nothing.
namespace {
thread_local std::size_t tAllocations = 0;
}  // namespace

void* operator new(std::size_t n) {
  ++tAllocations;
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace divert {
namespace {

using test_support::Bytes;
using test_support::PacketBuilder;

// kLocal is the host side of every sample packet, kNode is the one peer the session filter leaves
// out, and kRemote is an ordinary peer.
constexpr const char* kLocal = "192.168.1.10";
constexpr const char* kNode = "203.0.113.5";
constexpr const char* kRemote = "93.184.216.34";

// A packet passes only if it is not loopback and is either outbound from local to anything but
// node, or inbound to local from anything but node. For example, kOutToNode (kLocal to kNode,
// outbound) fails the outbound branch on ip.DstAddr!=node and cannot match the inbound branch, so
// it is rejected.
std::string sessionFilter(const std::string& node, const std::string& local) {
  return "!loopback and ((outbound and ip.DstAddr!=" + node + " and ip.SrcAddr==" + local +
         ") or (inbound and ip.DstAddr==" + local + " and ip.SrcAddr!=" + node + "))";
}

enum class Pkt { kOutTcp, kOutDns, kOutIcmp, kOutToNode, kInTcp, kInFromNode, kOtherLocal, kLoop, kV6Tcp };

// Built once on first call. It is a map so that the analysis test can iterate over every packet.
const std::map<Pkt, Bytes>& packets() {
  static const std::map<Pkt, Bytes> kPackets = {
      {Pkt::kOutTcp, PacketBuilder::ipv4(kLocal, kRemote).ttl(64).id(0x1234).tcp(50000, 443, PacketBuilder::kSyn).build()},
      {Pkt::kOutDns, PacketBuilder::ipv4(kLocal, "8.8.8.8").udp(5353, 53).payload(test_support::dnsQuery(1, "example.com")).build()},
      {Pkt::kOutIcmp, PacketBuilder::ipv4(kLocal, kRemote).icmp(8, 0, 0x00010001).build()},
      {Pkt::kOutToNode, PacketBuilder::ipv4(kLocal, kNode).tcp(40000, 8000).payload("login").build()},
      {Pkt::kInTcp, PacketBuilder::ipv4(kRemote, kLocal).tcp(443, 50000, PacketBuilder::kAck).payload("data").build()},
      {Pkt::kInFromNode, PacketBuilder::ipv4(kNode, kLocal).tcp(8000, 40000).build()},
      {Pkt::kOtherLocal, PacketBuilder::ipv4("10.0.0.5", kRemote).tcp(50001, 443).build()},
      {Pkt::kLoop, PacketBuilder::ipv4("127.0.0.1", "127.0.0.1").udp(1234, 53).payload("q").build()},
      {Pkt::kV6Tcp, PacketBuilder::ipv6("2001:db8::10", "2001:db8:1::34").tcp(50000, 443).build()},
  };
  return kPackets;
}

// Value-initialisation zeroes every field not set here. The default ifIdx of 3 is what the "ifIdx
// == 3" case relies on.
Address addr(bool inbound, bool loopback = false, bool impostor = false, std::uint32_t ifIdx = 3) {
  Address a{};
  a.Direction = inbound ? kDirectionInbound : kDirectionOutbound;
  a.Loopback = loopback;
  a.Impostor = impostor;
  a.IfIdx = ifIdx;
  return a;
}
const Address kOut = addr(false);
const Address kIn = addr(true);
const Address kOutLoop = addr(false, true);

// Compiles and checks the program's shape: the entry is the first test and
// every jump goes forward, so evaluation always ends.
Filter compileOk(const std::string& text) {
  FilterError error;
  auto f = Filter::compile(text, &error);
  EXPECT_TRUE(f.has_value()) << text << ": " << error.message;
  // On a failed compile this returns a compiled "false" so that the caller still gets a Filter and
  // the test goes on. The dereference assumes "false" always compiles.
  if (!f) return *Filter::compile("false");
  const auto tests = f->tests();
  // A program folded to a constant has no tests and its entry is kAccept or kReject, so the entry
  // is checked only when tests exist.
  if (!tests.empty()) {
    EXPECT_EQ(f->entry(), 0) << text;
  }
  // Each target must be a verdict or a strictly later index. In a five-test program, test 2 may
  // jump to 3 or 4 but never to 2 or below, which rules out loops.
  for (std::size_t i = 0; i < tests.size(); ++i) {
    for (int target : {tests[i].onTrue, tests[i].onFalse}) {
      EXPECT_TRUE(target == FilterTest::kAccept || target == FilterTest::kReject ||
                  (target > static_cast<int>(i) && target < static_cast<int>(tests.size())))
          << text << ": test " << i << " jumps to " << target;
    }
  }
  return *f;
}

// Copies the stored bytes, parses them and evaluates the parsed form. A parse failure is recorded
// but evaluation still runs on whatever was parsed.
bool matches(const Filter& f, Pkt pkt, const Address& a) {
  Bytes b = packets().at(pkt);
  ParsedPacket p;
  EXPECT_TRUE(parsePacket(b.data(), b.size(), p));
  return f.evaluate(p, a);
}

struct EvalCase {
  std::string filter;
  Pkt packet;
  Address address;
  bool expected;
};

// A comparison on a header the packet lacks is false under any operator, so on the UDP packet both
// tcp.DstPort == 53 and != 53 fail, while negating the whole comparison succeeds. The length cases
// follow the built sizes: the SYN is 20+20=40 bytes, and the DNS datagram is 8+29=37 UDP bytes in
// a 57-byte IP packet. Field names and keywords match case-insensitively.
TEST(Filter, EvaluatesTable) {
  const std::string session = sessionFilter(kNode, kLocal);
  const std::vector<EvalCase> cases = {
      // The session's filter: all IPv4 traffic of the local address except
      // loopback and the node connection.
      {session, Pkt::kOutTcp, kOut, true},
      {session, Pkt::kOutDns, kOut, true},
      {session, Pkt::kOutIcmp, kOut, true},
      {session, Pkt::kOutToNode, kOut, false},
      {session, Pkt::kInTcp, kIn, true},
      {session, Pkt::kInFromNode, kIn, false},
      {session, Pkt::kOtherLocal, kOut, false},
      {session, Pkt::kOutTcp, kOutLoop, false},
      {session, Pkt::kLoop, kOutLoop, false},
      {session, Pkt::kInTcp, kOut, false},
      {session, Pkt::kOutTcp, kIn, false},
      {session, Pkt::kV6Tcp, kOut, false},
      // Protocols and missing fields.
      {"tcp", Pkt::kOutTcp, kOut, true},
      {"tcp", Pkt::kOutDns, kOut, false},
      {"udp and udp.DstPort == 53", Pkt::kOutDns, kOut, true},
      {"tcp.DstPort == 53", Pkt::kOutDns, kOut, false},
      {"tcp.DstPort != 53", Pkt::kOutDns, kOut, false},
      {"!(tcp.DstPort == 53)", Pkt::kOutDns, kOut, true},
      {"not tcp.DstPort", Pkt::kOutDns, kOut, true},
      {"tcp.DstPort", Pkt::kOutTcp, kOut, true},
      {"ip.SrcAddr == 192.168.1.10", Pkt::kV6Tcp, kOut, false},
      {"!ip and ipv6 and tcp", Pkt::kV6Tcp, kOut, true},
      {"ipv6.SrcAddr == 2001:db8::10 and ipv6.DstAddr == 2001:db8:1::34", Pkt::kV6Tcp, kOut, true},
      {"ipv6.DstAddr == 2001:db8::10", Pkt::kV6Tcp, kOut, false},
      {"icmp and icmp.Type == 8 and icmp.Code == 0", Pkt::kOutIcmp, kOut, true},
      {"icmpv6 or udp", Pkt::kOutIcmp, kOut, false},
      // TCP flags.
      {"tcp.Syn and !tcp.Ack and !tcp.Fin and !tcp.Rst", Pkt::kOutTcp, kOut, true},
      {"tcp.Ack", Pkt::kInTcp, kIn, true},
      {"tcp.Syn", Pkt::kInTcp, kIn, false},
      // Comparisons and literals.
      {"tcp.DstPort > 442 && tcp.DstPort < 444", Pkt::kOutTcp, kOut, true},
      {"tcp.DstPort >= 443 and tcp.DstPort <= 443", Pkt::kOutTcp, kOut, true},
      {"tcp.DstPort > 443 || tcp.DstPort < 443", Pkt::kOutTcp, kOut, false},
      {"tcp.SrcPort == 0xC350 and tcp.SrcPort = 50000", Pkt::kOutTcp, kOut, true},
      {"ip.DstAddr >= 93.0.0.0 and ip.DstAddr < 94.0.0.0", Pkt::kOutTcp, kOut, true},
      {"ip.DstAddr > 93.184.216.34", Pkt::kOutTcp, kOut, false},
      {"IP.SRCADDR == 192.168.1.10 AND TCP.dstport == 443", Pkt::kOutTcp, kOut, true},
      // IP, TCP and UDP header fields.
      {"ip.TTL == 64 and ip.Id == 0x1234 and ip.Protocol == 6 and ip.HdrLength == 5", Pkt::kOutTcp, kOut, true},
      {"ip.Length == 40 and tcp.PayloadLength == 0", Pkt::kOutTcp, kOut, true},
      {"udp.Length == 37 and udp.PayloadLength == 29 and ip.Length == 57", Pkt::kOutDns, kOut, true},
      {"tcp.PayloadLength == 4", Pkt::kInTcp, kIn, true},
      // Address record.
      {"outbound", Pkt::kOutTcp, kOut, true},
      {"inbound", Pkt::kOutTcp, kOut, false},
      {"inbound", Pkt::kInTcp, kIn, true},
      {"loopback", Pkt::kLoop, kOutLoop, true},
      {"impostor", Pkt::kInFromNode, addr(true, false, true), true},
      {"impostor", Pkt::kInFromNode, kIn, false},
      {"ifIdx == 3 and subIfIdx == 0", Pkt::kOutTcp, kOut, true},
      {"ifIdx == 4", Pkt::kOutTcp, kOut, false},
      {"true", Pkt::kV6Tcp, kIn, true},
      {"false", Pkt::kOutTcp, kOut, false},
  };
  // Each case compiles its own filter, so a shape error in one filter is reported with that
  // filter's text.
  for (const EvalCase& c : cases) {
    const Filter f = compileOk(c.filter);
    EXPECT_EQ(matches(f, c.packet, c.address), c.expected) << c.filter;
  }
}

// Every case is evaluated on outbound TCP. So "tcp or udp and inbound" groups as tcp or (udp and
// inbound) and is true, while the parenthesised form is (true) and false, which is false.
TEST(Filter, AndBindsTighterThanOrAndNotTightest) {
  struct Case {
    const char* filter;
    bool expected;  // on an outbound TCP packet
  };
  const std::vector<Case> cases = {
      {"true or false and false", true},
      {"false and false or true", true},
      {"(true or false) and false", false},
      {"!false and false", false},
      {"not true or true", true},
      {"!(true and false)", true},
      {"!!true", true},
      {"tcp or udp and inbound", true},
      {"(tcp or udp) and inbound", false},
      {"udp and inbound or tcp", true},
      {"!tcp and udp or outbound", true},
      {"!udp and tcp", true},
      {"!(udp or tcp)", false},
      {"not udp && tcp || false", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(matches(compileOk(c.filter), Pkt::kOutTcp, kOut), c.expected) << c.filter;
  }
}

// Positions are zero-based offsets of the offending token, so 'foo' in "tcp and udp foo" is at 12.
// At end of input the position is the text length, e.g. 3 for three spaces. 4294967296 is one past
// the largest 32-bit value, so literals are limited to 32 bits. A control character is shown as
// '?'.
TEST(Filter, ReportsErrorsWithTokenAndPosition) {
  struct Case {
    const char* filter;
    const char* message;
  };
  const std::vector<Case> cases = {
      {"", "unexpected end of filter at 0"},
      {"   ", "unexpected end of filter at 3"},
      {"tcp and", "unexpected end of filter at 7"},
      {"tcp and udp foo", "unexpected token 'foo' at 12"},
      {"tcp.DstPrt == 80", "unknown field 'tcp.DstPrt' at 0"},
      {"tcp and foo", "unknown field 'foo' at 8"},
      {"tcp.DstPort == ", "unexpected end of filter at 15"},
      {"tcp.DstPort == abc", "invalid value 'abc' at 15"},
      {"tcp.DstPort == 0x", "invalid value '0x' at 15"},
      {"tcp.DstPort == 12ab", "invalid value '12ab' at 15"},
      {"tcp.DstPort == 4294967296", "value out of range '4294967296' at 15"},
      {"tcp.DstPort == 0x100000000", "value out of range '0x100000000' at 15"},
      {"ip.SrcAddr == 1.2.3", "invalid value '1.2.3' at 14"},
      {"ip.SrcAddr == 1.2.3.256", "invalid value '1.2.3.256' at 14"},
      {"ip.SrcAddr == 1..2.3", "invalid value '1..2.3' at 14"},
      {"ipv6.SrcAddr == 2001:::1", "invalid value '2001:::1' at 16"},
      {"(tcp", "unexpected end of filter at 4"},
      {"(tcp udp)", "unexpected token 'udp' at 5"},
      {"tcp)", "unexpected token ')' at 3"},
      {"()", "unexpected token ')' at 1"},
      {"tcp # udp", "unexpected character '#' at 4"},
      {"tcp & udp", "unexpected character '&' at 4"},
      {"tcp | udp", "unexpected character '|' at 4"},
      {"== 5", "unexpected token '==' at 0"},
      {"tcp.DstPort == == 5", "unexpected token '==' at 15"},
      {"tcp.DstPort 80", "unexpected token '80' at 12"},
      {"true == 1", "unexpected token '==' at 5"},
      {"and tcp", "unexpected token 'and' at 0"},
      {"tcp or or udp", "unexpected token 'or' at 7"},
      {"! = 1", "unexpected token '=' at 2"},
      {"tcp\x01", "unexpected character '?' at 3"},
  };
  for (const Case& c : cases) {
    FilterError error;
    EXPECT_FALSE(Filter::compile(c.filter, &error).has_value()) << c.filter;
    EXPECT_EQ(error.message, c.message) << c.filter;
  }
  // The error pointer may be left out and compile still fails.
  EXPECT_FALSE(Filter::compile("tcp and").has_value());  // the error record is optional
}

TEST(Filter, LimitsNestingAndLength) {
  auto nested = [](std::size_t depth, const std::string& open, const std::string& close) {
    std::string s;
    for (std::size_t i = 0; i < depth; ++i) s += open;
    s += "tcp";
    for (std::size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  // Exactly kMaxNesting levels must still compile, both with parentheses and with prefix negation.
  compileOk(nested(Filter::kMaxNesting, "(", ")"));
  compileOk(nested(Filter::kMaxNesting, "!", ""));
  FilterError error;
  EXPECT_FALSE(Filter::compile(nested(Filter::kMaxNesting + 1, "(", ")"), &error));
  // The 65th '(' sits at offset 64, which confirms the limit is 64 levels. Likewise, the 65th "not
  // " starts at 64*4=256.
  EXPECT_EQ(error.message, "filter nested too deeply at 64");
  EXPECT_FALSE(Filter::compile(nested(Filter::kMaxNesting + 1, "not ", ""), &error));
  EXPECT_EQ(error.message, "filter nested too deeply at 256");
  // Far deeper than any stack would take if the parser recursed per level.
  EXPECT_FALSE(Filter::compile(nested(1'000'000, "(", ")"), &error));
  // Even at a million levels, the error is raised at the first level past the limit.
  EXPECT_EQ(error.position, 64u);
  EXPECT_FALSE(Filter::compile(std::string(1'000'000, '!') + "tcp", &error));

  // Long flat chains need no nesting; the program size is bounded.
  auto chain = [](std::size_t n, const char* op) {
    std::string s = "tcp";
    for (std::size_t i = 1; i < n; ++i) s += std::string(" ") + op + " tcp";
    return s;
  };
  // All kMaxTests terms are true on TCP, so the and-chain accepts. On the DNS packet every term is
  // false, so the or-chain rejects.
  EXPECT_TRUE(matches(compileOk(chain(Filter::kMaxTests, "and")), Pkt::kOutTcp, kOut));
  EXPECT_FALSE(matches(compileOk(chain(Filter::kMaxTests, "or")), Pkt::kOutDns, kOut));
  EXPECT_FALSE(Filter::compile(chain(Filter::kMaxTests + 1, "or"), &error));
  EXPECT_EQ(error.message, "filter too long at " + std::to_string(Filter::kMaxTests * 7));
  // A long "&&" chain is rejected as well.
  EXPECT_FALSE(Filter::compile(chain(100'000, "&&"), &error));
}

// "true or ..." folds to accept and "... and false" folds to reject, leaving no tests. Inside
// "(false or udp)" the false drops out, so tcp and udp remain as 2 tests.
TEST(Filter, ConstantPartsFoldAway) {
  const Filter t = compileOk("true or tcp.DstPort == 80");
  EXPECT_EQ(t.entry(), FilterTest::kAccept);
  EXPECT_TRUE(t.tests().empty());
  const Filter f = compileOk("udp and false");
  EXPECT_EQ(f.entry(), FilterTest::kReject);
  EXPECT_TRUE(f.tests().empty());
  EXPECT_EQ(compileOk("tcp and (false or udp)").tests().size(), 2u);
}

// "false" matches nothing, so all three promises hold vacuously. "outbound or loopback" can match
// loopback and inbound traffic, so it promises nothing.
TEST(Filter, TellsWhatARuleInstallerMaySkip) {
  struct Case {
    std::string filter;
    bool excludesLoopback, onlyOutbound, onlyInbound;
  };
  const std::vector<Case> cases = {
      {sessionFilter(kNode, kLocal), true, false, false},
      {"!loopback", true, false, false},
      {"loopback == 0 and outbound and tcp", true, true, false},
      {"!(loopback or inbound)", true, true, false},
      {"outbound and ip.DstAddr == 1.2.3.4", false, true, false},
      {"not outbound", false, false, true},
      {"inbound == 1 and (tcp or udp)", false, false, true},
      {"tcp", false, false, false},
      {"outbound or loopback", false, false, false},
      {"false", true, true, true},
      {"true", false, false, false},
  };
  for (const Case& c : cases) {
    const Filter f = compileOk(c.filter);
    EXPECT_EQ(f.excludesLoopback(), c.excludesLoopback) << c.filter;
    EXPECT_EQ(f.matchesOnlyOutbound(), c.onlyOutbound) << c.filter;
    EXPECT_EQ(f.matchesOnlyInbound(), c.onlyInbound) << c.filter;
    // Whatever the analysis promises must hold on real packets.
    for (const auto& [pkt, bytes] : packets()) {
      for (bool inbound : {false, true}) {
        for (bool loopback : {false, true}) {
          const bool m = matches(f, pkt, addr(inbound, loopback));
          if ((loopback && f.excludesLoopback()) || (inbound && f.matchesOnlyOutbound()) ||
              (!inbound && f.matchesOnlyInbound())) {
            EXPECT_FALSE(m) << c.filter << " inbound=" << inbound << " loopback=" << loopback;
          }
        }
      }
    }
  }
}

// Counting starts after compile and parse, so only the evaluate calls are measured. The raw-bytes
// overload, which parses internally, must not allocate either.
TEST(Filter, EvaluationAllocatesNothing) {
  const Filter f = compileOk(sessionFilter(kNode, kLocal) + " and (ipv6.SrcAddr == ::1 or tcp.Syn or udp)");
  Bytes b = packets().at(Pkt::kOutTcp);
  ParsedPacket p;
  ASSERT_TRUE(parsePacket(b.data(), b.size(), p));
  const std::size_t before = tAllocations;
  bool any = false;
  for (int i = 0; i < 100; ++i) {
    any |= f.evaluate(p, kOut);
    any |= f.evaluate(b.data(), b.size(), kIn);
  }
  EXPECT_EQ(tAllocations, before);
  // The outbound evaluation matches the session and tcp.Syn, so any proves the loop did real work.
  EXPECT_TRUE(any);
}

}  // namespace
}  // namespace divert
