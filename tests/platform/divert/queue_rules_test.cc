// Which packets the iptables rules hand to the queue: a superset of what the
// filter matches, as narrow as iptables can express exactly.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "platform/divert/queue_rules.h"

namespace {

using divert::IptablesArgs;
using divert::RuleHook;
using Rules = std::vector<IptablesArgs>;

// An empty rule list means the hook queues no packet, because the filter can never match there.
const Rules kNothing{};
// A single rule with no arguments matches every packet on the hook, so all of them go to the
// queue.
const Rules kEverything{IptablesArgs{}};

// One filter text, with the rules expected for the output hook and for the input hook checked
// separately.
struct Case {
  const char* filter;
  Rules output;
  Rules input;
};

// A direction test yields no rule on the other hook, and contradictions such as "tcp and udp" or
// two different source addresses yield none on either.
TEST(QueueRules, MatchesPerHook) {
  const Case cases[] = {
      {"!loopback and ((outbound and ip.DstAddr!=10.77.0.9 and ip.SrcAddr==10.77.0.2) or "
       "(inbound and ip.DstAddr==10.77.0.2 and ip.SrcAddr!=10.77.0.9))",
       {{"-s", "10.77.0.2", "!", "-d", "10.77.0.9"}},
       {{"!", "-s", "10.77.0.9", "-d", "10.77.0.2"}}},
      {"true", kEverything, kEverything},
      {"false", kNothing, kNothing},
      {"ipv6 or ipv6.SrcAddr == ::1", kNothing, kNothing},
      {"tcp and udp", kNothing, kNothing},
      {"ip.SrcAddr == 1.2.3.4 and ip.SrcAddr == 5.6.7.8", kNothing, kNothing},
      {"impostor", kNothing, kNothing},
      {"outbound and tcp.DstPort == 80", {{"-p", "tcp", "-m", "tcp", "--dport", "80"}}, kNothing},
      {"inbound and icmp", kNothing, {{"-p", "icmp"}}},
      {"udp.DstPort == 53 or tcp.DstPort == 53",
       {{"-p", "udp", "-m", "udp", "--dport", "53"}, {"-p", "tcp", "-m", "tcp", "--dport", "53"}},
       {{"-p", "udp", "-m", "udp", "--dport", "53"}, {"-p", "tcp", "-m", "tcp", "--dport", "53"}}},
      {"ip.Protocol == 17 and udp.SrcPort == 53 and udp.DstPort != 9",
       {{"-p", "udp", "-m", "udp", "--sport", "53", "!", "--dport", "9"}},
       {{"-p", "udp", "-m", "udp", "--sport", "53", "!", "--dport", "9"}}},
      // A TCP packet without a parsed header (a later fragment) fails the
      // port test, so "not port 22" also matches UDP and fragments: no port
      // rule may be derived from it.
      {"!(tcp.DstPort == 22)", kEverything, kEverything},
      {"tcp.DstPort != 22", {{"-p", "tcp", "-m", "tcp", "!", "--dport", "22"}},
       {{"-p", "tcp", "-m", "tcp", "!", "--dport", "22"}}},
      {"ip.Protocol != 6", {{"!", "-p", "tcp"}}, {{"!", "-p", "tcp"}}},
      {"loopback", {{"-o", "lo"}}, {{"-i", "lo"}}},
      // Parts iptables cannot say exactly are left to the full filter.
      {"ip.TTL > 3 and ip.SrcAddr == 1.2.3.4 and ifIdx == 7", {{"-s", "1.2.3.4"}}, {{"-s", "1.2.3.4"}}},
  };
  for (const Case& c : cases) {
    divert::FilterError error;
    const auto filter = divert::Filter::compile(c.filter, &error);
    // ASSERT ends the test before *filter is dereferenced, printing the filter text with the
    // compiler's message.
    ASSERT_TRUE(filter) << c.filter << ": " << error.message;
    // Whole ordered vectors are compared, so rule order counts too: in the port-53 case, udp comes
    // before tcp, as the alternatives are written.
    EXPECT_EQ(divert::queueMatches(*filter, RuleHook::kOutput), c.output) << c.filter;
    EXPECT_EQ(divert::queueMatches(*filter, RuleHook::kInput), c.input) << c.filter;
  }
}

// Past some number of alternatives the rules collapse into one catch-all rule instead of one rule
// per port.
TEST(QueueRules, ManyAlternativesQueueEverything) {
  std::string text = "tcp.DstPort == 1";
  // Builds "tcp.DstPort == 1 or ... or tcp.DstPort == 40": 40 alternatives in all.
  for (int port = 2; port <= 40; ++port) text += " or tcp.DstPort == " + std::to_string(port);
  const auto filter = divert::Filter::compile(text);
  ASSERT_TRUE(filter);
  EXPECT_EQ(divert::queueMatches(*filter, RuleHook::kOutput), kEverything);
}

TEST(QueueRules, ServiceRuleSetOfTheSessionFilter) {
  const auto filter = divert::Filter::compile(
      "!loopback and ((outbound and ip.DstAddr!=10.77.0.9 and ip.SrcAddr==10.77.0.2) or "
      "(inbound and ip.DstAddr==10.77.0.2 and ip.SrcAddr!=10.77.0.9))");
  ASSERT_TRUE(filter);
  // Queue 77, skip mark 0x400000 and flow mark 0x200000: the expected rules show skip-marked
  // packets returning unqueued and going untracked in raw, and flow-marked packets having the mark
  // copied onto their connection.
  const divert::ServiceRuleSet set = divert::serviceRules("S", *filter, 77, 0x400000, 0x200000);
  // Order inside each chain matters: the mark, connmark and loopback returns come before NFQUEUE,
  // so those packets never reach the queue. --queue-bypass lets packets pass when no program is
  // bound to queue 77. The and-mask 0xffdfffff is 0xffffffff with bit 0x200000 cleared, so only
  // the flow mark is removed from the packet.
  const Rules create{
      {"-t", "mangle", "-N", "S-out"},
      {"-t", "mangle", "-A", "S-out", "-m", "mark", "--mark", "0x400000/0x400000", "-j", "RETURN"},
      {"-t", "mangle", "-A", "S-out", "-m", "mark", "--mark", "0x200000/0x200000", "-j", "CONNMARK", "--or-mark",
       "0x200000"},
      {"-t", "mangle", "-A", "S-out", "-m", "mark", "--mark", "0x200000/0x200000", "-j", "MARK", "--and-mark",
       "0xffdfffff"},
      {"-t", "mangle", "-A", "S-out", "-m", "connmark", "--mark", "0x200000/0x200000", "-j", "RETURN"},
      {"-t", "mangle", "-A", "S-out", "-o", "lo", "-j", "RETURN"},
      {"-t", "mangle", "-A", "S-out", "-s", "10.77.0.2", "!", "-d", "10.77.0.9", "-j", "NFQUEUE", "--queue-num",
       "77", "--queue-bypass"},
      {"-t", "mangle", "-N", "S-in"},
      {"-t", "mangle", "-A", "S-in", "-m", "mark", "--mark", "0x400000/0x400000", "-j", "RETURN"},
      {"-t", "mangle", "-A", "S-in", "-m", "mark", "--mark", "0x200000/0x200000", "-j", "CONNMARK", "--or-mark",
       "0x200000"},
      {"-t", "mangle", "-A", "S-in", "-m", "mark", "--mark", "0x200000/0x200000", "-j", "MARK", "--and-mark",
       "0xffdfffff"},
      {"-t", "mangle", "-A", "S-in", "-m", "connmark", "--mark", "0x200000/0x200000", "-j", "RETURN"},
      {"-t", "mangle", "-A", "S-in", "-i", "lo", "-j", "RETURN"},
      {"-t", "mangle", "-A", "S-in", "!", "-s", "10.77.0.9", "-d", "10.77.0.2", "-j", "NFQUEUE", "--queue-num",
       "77", "--queue-bypass"},
      {"-t", "raw", "-N", "S-raw"},
      {"-t", "raw", "-A", "S-raw", "-m", "mark", "--mark", "0x400000/0x400000", "-j", "CT", "--notrack"},
  };
  EXPECT_EQ(set.create, create);
  // Each jump is inserted at position 1 of its built-in chain, raw OUTPUT first, then mangle
  // OUTPUT and INPUT.
  const Rules hook{
      {"-t", "raw", "-I", "OUTPUT", "1", "-j", "S-raw"},
      {"-t", "mangle", "-I", "OUTPUT", "1", "-j", "S-out"},
      {"-t", "mangle", "-I", "INPUT", "1", "-j", "S-in"},
  };
  EXPECT_EQ(set.hook, hook);

  // A chain with nothing to queue stays unhooked.
  const auto outboundOnly = divert::Filter::compile("outbound");
  ASSERT_TRUE(outboundOnly);
  const divert::ServiceRuleSet out = divert::serviceRules("S", *outboundOnly, 77, 0x400000, 0);
  // "outbound" gives nothing to queue on INPUT, so only the raw and S-out jumps remain, with S-out
  // at index 1.
  ASSERT_EQ(out.hook.size(), 2u);
  EXPECT_EQ(out.hook[1], (IptablesArgs{"-t", "mangle", "-I", "OUTPUT", "1", "-j", "S-out"}));
  // Flow mark 0: no flow rules.
  for (const IptablesArgs& rule : out.create) {
    EXPECT_EQ(std::find(rule.begin(), rule.end(), "CONNMARK"), rule.end());
    EXPECT_EQ(std::find(rule.begin(), rule.end(), "connmark"), rule.end());
  }
}

}  // namespace
