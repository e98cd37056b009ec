#include "platform/divert/queue_rules.h"

#include <arpa/inet.h>

#include <algorithm>
#include <optional>

#include "platform/divert/service_control.h"

namespace divert {
namespace {

using F = FilterField;

// Conditions that hold on one accepting path of the filter program, in the
// terms iptables can test. Lists hold "!=" values; only the first of each
// is emitted, which can only widen the rule.
struct Conjunction {
  bool impossible = false;
  std::optional<std::uint32_t> protoEq;
  std::vector<std::uint32_t> protoNe;
  // Transport headers known to be present (the packet parsed as TCP/UDP/ICMP).
  bool tcp = false;
  bool udp = false;
  bool icmp = false;
  std::optional<std::uint32_t> srcEq, dstEq;
  std::vector<std::uint32_t> srcNe, dstNe;
  std::optional<bool> loopback;
  struct Port {
    std::uint8_t proto;  // 6 or 17: the header the test was on
    bool source;
    std::uint32_t value;
  };
  std::vector<Port> portEq;
  // "Port != value, or no such header": exact only once the header is known.
  std::vector<Port> portNe;
};

FilterOp negate(FilterOp op) {
  switch (op) {
    case FilterOp::kEq: return FilterOp::kNe;
    case FilterOp::kNe: return FilterOp::kEq;
    case FilterOp::kLt: return FilterOp::kGe;
    case FilterOp::kGe: return FilterOp::kLt;
    case FilterOp::kGt: return FilterOp::kLe;
    case FilterOp::kLe: return FilterOp::kGt;
  }
  return op;
}

// For a 0/1 field: which values satisfy "field op value == outcome".
// Returns 0 or 1 when exactly one does, -1 when both do, -2 when none does.
int flagValue(const FilterTest& t, bool outcome) {
  const bool zero = compare(0, t.op, t.value) == outcome;
  const bool one = compare(1, t.op, t.value) == outcome;
  if (zero && one) return -1;
  if (!zero && !one) return -2;
  return one ? 1 : 0;
}

// The value a field always has at this hook, when it is fixed there. Fields
// of headers iptables never sees (IPv6) count as absent: their tests are
// false.
enum class Fixed { kNo, kValue, kAbsent };

Fixed fixedValue(F field, RuleHook hook, bool loopbackExcluded, FilterValue& v) {
  switch (field) {
    case F::kOutbound: v = hook == RuleHook::kOutput; return Fixed::kValue;
    case F::kInbound: v = hook == RuleHook::kInput; return Fixed::kValue;
    case F::kImpostor: v = 0; return Fixed::kValue;  // injected packets carry the mark and skip the queue
    case F::kSubIfIdx: v = 0; return Fixed::kValue;
    case F::kIp: v = 1; return Fixed::kValue;
    case F::kIpv6: v = 0; return Fixed::kValue;
    case F::kIcmpv6: v = 0; return Fixed::kValue;
    case F::kLoopback:
      if (!loopbackExcluded) return Fixed::kNo;
      v = 0;
      return Fixed::kValue;
    case F::kIpv6TrafficClass: case F::kIpv6FlowLabel: case F::kIpv6Length: case F::kIpv6NextHdr:
    case F::kIpv6HopLimit: case F::kIpv6SrcAddr: case F::kIpv6DstAddr: case F::kIcmpv6Type:
    case F::kIcmpv6Code: case F::kIcmpv6Checksum: case F::kIcmpv6Body:
      return Fixed::kAbsent;
    default: return Fixed::kNo;
  }
}

bool isTcpField(F f) { return f >= F::kTcpSrcPort && f <= F::kTcpPayloadLength; }
bool isUdpField(F f) { return f >= F::kUdpSrcPort && f <= F::kUdpPayloadLength; }
bool isIcmpField(F f) { return f >= F::kIcmpType && f <= F::kIcmpBody; }

// Adds "field op value" (or its negation) to an address or protocol: fields
// every IPv4 packet has, so the negation is exact.
void addEqNe(std::optional<std::uint32_t>& eq, std::vector<std::uint32_t>& ne, FilterOp op, FilterValue value,
             FilterValue max, bool& impossible) {
  if (op == FilterOp::kEq) {
    if (value > max) {
      impossible = true;
    } else {
      const auto v = static_cast<std::uint32_t>(value);
      if (eq && *eq != v) impossible = true;
      eq = v;
    }
  } else if (op == FilterOp::kNe && value <= max) {
    ne.push_back(static_cast<std::uint32_t>(value));
  }
  // Orderings are left to the full filter.
}

void apply(Conjunction& c, const FilterTest& t, bool outcome) {
  const FilterOp op = outcome ? t.op : negate(t.op);
  switch (t.field) {
    case F::kLoopback: {
      const int v = flagValue(t, outcome);
      if (v == -2) c.impossible = true;
      if (v >= 0) {
        if (c.loopback && *c.loopback != (v == 1)) c.impossible = true;
        c.loopback = v == 1;
      }
      return;
    }
    case F::kTcp: case F::kUdp: case F::kIcmp: {
      // Only "the header is there" is exact: a missing header may be a
      // later fragment of the same protocol.
      const int v = flagValue(t, outcome);
      if (v == -2) c.impossible = true;
      if (v == 1) (t.field == F::kTcp ? c.tcp : t.field == F::kUdp ? c.udp : c.icmp) = true;
      return;
    }
    case F::kIpProtocol: addEqNe(c.protoEq, c.protoNe, op, t.value, 255, c.impossible); return;
    case F::kIpSrcAddr: addEqNe(c.srcEq, c.srcNe, op, t.value, 0xFFFFFFFFu, c.impossible); return;
    case F::kIpDstAddr: addEqNe(c.dstEq, c.dstNe, op, t.value, 0xFFFFFFFFu, c.impossible); return;
    default: break;
  }
  const bool tcpField = isTcpField(t.field);
  const bool udpField = isUdpField(t.field);
  if (!tcpField && !udpField && !isIcmpField(t.field)) return;  // left to the full filter
  if (outcome) {
    // A true test on a header field means the header is there.
    (tcpField ? c.tcp : udpField ? c.udp : c.icmp) = true;
  }
  const bool source = t.field == F::kTcpSrcPort || t.field == F::kUdpSrcPort;
  const bool port = source || t.field == F::kTcpDstPort || t.field == F::kUdpDstPort;
  if (!port) return;
  const std::uint8_t proto = tcpField ? 6 : 17;
  if (t.op == FilterOp::kEq || t.op == FilterOp::kNe) {
    const bool wantEqual = (t.op == FilterOp::kEq) == outcome;
    if (t.value > 0xFFFF) {
      if (wantEqual && outcome) c.impossible = true;
      return;
    }
    const auto value = static_cast<std::uint32_t>(t.value);
    if (wantEqual && outcome) {
      c.portEq.push_back({proto, source, value});
    } else if (!wantEqual) {
      c.portNe.push_back({proto, source, value});
    }
    // A false "!=" (no header, or port equal) is left to the full filter.
  }
}

std::string protoName(std::uint32_t p) {
  switch (p) {
    case 1: return "icmp";
    case 6: return "tcp";
    case 17: return "udp";
    default: return std::to_string(p);
  }
}

std::string addressText(std::uint32_t hostOrder) {
  in_addr a{htonl(hostOrder)};
  char buf[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

bool contains(const std::vector<std::uint32_t>& list, std::uint32_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The iptables matches of a finished path; nullopt when no packet can take it.
std::optional<IptablesArgs> render(const Conjunction& c, RuleHook hook) {
  if (c.impossible) return std::nullopt;
  if (int(c.tcp) + int(c.udp) + int(c.icmp) > 1) return std::nullopt;
  std::optional<std::uint32_t> proto = c.protoEq;
  const std::optional<std::uint32_t> header =
      c.tcp ? std::optional<std::uint32_t>(6) : c.udp ? std::optional<std::uint32_t>(17)
                                                      : c.icmp ? std::optional<std::uint32_t>(1) : std::nullopt;
  if (header) {
    if (proto && *proto != *header) return std::nullopt;
    proto = header;
  }
  if (proto && contains(c.protoNe, *proto)) return std::nullopt;
  if (c.srcEq && contains(c.srcNe, *c.srcEq)) return std::nullopt;
  if (c.dstEq && contains(c.dstNe, *c.dstEq)) return std::nullopt;

  std::optional<std::uint32_t> portEq[2];  // [source?1:0]
  for (const auto& p : c.portEq) {
    if (!header || p.proto != *header) return std::nullopt;  // cannot happen: the header flag was set
    auto& slot = portEq[p.source ? 1 : 0];
    if (slot && *slot != p.value) return std::nullopt;
    slot = p.value;
  }
  std::optional<std::uint32_t> portNe[2];
  for (const auto& p : c.portNe) {
    // Exact only when the packet is known to carry this header; when it
    // carries another one the test is trivially true.
    if (!header || p.proto != *header) continue;
    const int i = p.source ? 1 : 0;
    if (portEq[i] && *portEq[i] == p.value) return std::nullopt;
    if (!portNe[i] && !portEq[i]) portNe[i] = p.value;
  }

  IptablesArgs args;
  if (proto) {
    args.insert(args.end(), {"-p", protoName(*proto)});
  } else if (!c.protoNe.empty()) {
    args.insert(args.end(), {"!", "-p", protoName(c.protoNe.front())});
  }
  if (c.srcEq) {
    args.insert(args.end(), {"-s", addressText(*c.srcEq)});
  } else if (!c.srcNe.empty()) {
    args.insert(args.end(), {"!", "-s", addressText(c.srcNe.front())});
  }
  if (c.dstEq) {
    args.insert(args.end(), {"-d", addressText(*c.dstEq)});
  } else if (!c.dstNe.empty()) {
    args.insert(args.end(), {"!", "-d", addressText(c.dstNe.front())});
  }
  if (c.loopback) {
    if (!*c.loopback) args.push_back("!");
    args.insert(args.end(), {hook == RuleHook::kOutput ? "-o" : "-i", "lo"});
  }
  if (header && *header != 1 && (portEq[0] || portEq[1] || portNe[0] || portNe[1])) {
    args.insert(args.end(), {"-m", protoName(*header)});
    for (int i : {1, 0}) {
      const char* opt = i == 1 ? "--sport" : "--dport";
      if (portEq[i]) {
        args.insert(args.end(), {opt, std::to_string(*portEq[i])});
      } else if (portNe[i]) {
        args.insert(args.end(), {"!", opt, std::to_string(*portNe[i])});
      }
    }
  }
  return args;
}

class PathWalker {
 public:
  PathWalker(const Filter& filter, RuleHook hook) : filter_(filter), hook_(hook) {}

  std::vector<IptablesArgs> run() {
    walk(filter_.entry(), Conjunction{});
    if (overflow_) return {IptablesArgs{}};
    for (const auto& r : rules_) {
      if (r.empty()) return {IptablesArgs{}};  // one rule queues everything
    }
    return rules_;
  }

 private:
  // Bounds on the work for pathological filters; past them every packet is
  // queued and the full filter decides.
  static constexpr int kMaxSteps = 4096;
  static constexpr std::size_t kMaxRules = 16;

  void walk(std::int16_t label, const Conjunction& c) {
    if (overflow_) return;
    if (++steps_ > kMaxSteps) {
      overflow_ = true;
      return;
    }
    if (label == FilterTest::kReject) return;
    if (label == FilterTest::kAccept) {
      if (auto args = render(c, hook_)) {
        if (std::find(rules_.begin(), rules_.end(), *args) == rules_.end()) rules_.push_back(std::move(*args));
        if (rules_.size() > kMaxRules) overflow_ = true;
      }
      return;
    }
    const FilterTest& t = filter_.tests()[static_cast<std::size_t>(label)];
    FilterValue v = 0;
    switch (fixedValue(t.field, hook_, filter_.excludesLoopback(), v)) {
      case Fixed::kValue: walk(compare(v, t.op, t.value) ? t.onTrue : t.onFalse, c); return;
      case Fixed::kAbsent: walk(t.onFalse, c); return;
      case Fixed::kNo: break;
    }
    for (bool outcome : {true, false}) {
      Conjunction next = c;
      apply(next, t, outcome);
      if (!next.impossible) walk(outcome ? t.onTrue : t.onFalse, next);
    }
  }

  const Filter& filter_;
  RuleHook hook_;
  std::vector<IptablesArgs> rules_;
  int steps_ = 0;
  bool overflow_ = false;
};

std::string markText(std::uint32_t mark) {
  char buf[32];
  snprintf(buf, sizeof buf, "0x%x/0x%x", mark, mark);
  return buf;
}

std::string hexText(std::uint32_t value) {
  char buf[16];
  snprintf(buf, sizeof buf, "0x%x", value);
  return buf;
}

}  // namespace

std::vector<IptablesArgs> queueMatches(const Filter& filter, RuleHook hook) {
  return PathWalker(filter, hook).run();
}

ServiceRuleSet serviceRules(const std::string& service, const Filter& filter, std::uint16_t queueNumber,
                            std::uint32_t bypassMark, std::uint32_t flowMark) {
  ServiceRuleSet set;
  const std::string mark = markText(bypassMark);
  for (const ServiceChain& chain : serviceChains(service)) {
    const std::string table = chain.table;
    set.create.push_back({"-t", table, "-N", chain.name});
    if (table == "raw") {
      set.create.push_back({"-t", table, "-A", chain.name, "-m", "mark", "--mark", mark, "-j", "CT", "--notrack"});
      // Hooked first, so that no re-injected packet meets conntrack.
      set.hook.insert(set.hook.begin(), {"-t", table, "-I", chain.builtin, "1", "-j", chain.name});
      continue;
    }
    const RuleHook hook = std::string(chain.builtin) == "OUTPUT" ? RuleHook::kOutput : RuleHook::kInput;
    const std::vector<IptablesArgs> matches = queueMatches(filter, hook);
    set.create.push_back({"-t", table, "-A", chain.name, "-m", "mark", "--mark", mark, "-j", "RETURN"});
    if (flowMark != 0) {
      const std::string flow = markText(flowMark);
      set.create.push_back(
          {"-t", table, "-A", chain.name, "-m", "mark", "--mark", flow, "-j", "CONNMARK", "--or-mark", hexText(flowMark)});
      set.create.push_back(
          {"-t", table, "-A", chain.name, "-m", "mark", "--mark", flow, "-j", "MARK", "--and-mark", hexText(~flowMark)});
      set.create.push_back({"-t", table, "-A", chain.name, "-m", "connmark", "--mark", flow, "-j", "RETURN"});
    }
    if (filter.excludesLoopback()) {
      set.create.push_back({"-t", table, "-A", chain.name, hook == RuleHook::kOutput ? "-o" : "-i", "lo", "-j",
                            "RETURN"});
    }
    for (const IptablesArgs& m : matches) {
      IptablesArgs rule{"-t", table, "-A", chain.name};
      rule.insert(rule.end(), m.begin(), m.end());
      rule.insert(rule.end(), {"-j", "NFQUEUE", "--queue-num", std::to_string(queueNumber), "--queue-bypass"});
      set.create.push_back(std::move(rule));
    }
    if (!matches.empty()) set.hook.push_back({"-t", table, "-I", chain.builtin, "1", "-j", chain.name});
  }
  return set;
}

}  // namespace divert
