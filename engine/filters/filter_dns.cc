/*
 * Implements the DNS classification filter and the session's DNS forwarder. filterPacket sends
 * each packet down one of three paths: UDP DNS, TCP DNS, or the learned-address path. Queries are
 * routed by the first question name that findDomain matches. Answers teach addresses_ (from A
 * records) and learned_ (from CNAME targets) which entry they belong to, and later packets to
 * those addresses get that entry's kind. Lookups use an immutable CompiledPatterns snapshot that
 * is rebuilt when patterns_ has grown, so addDomain can run alongside them. Local answers for
 * unlisted names are re-asked through the re-ask NAT tables, and filter_dns_forward keeps the
 * per-name verdicts and address substitutions that its onOutbound applies.
 */
#include "engine/filters/filter_dns.h"

#include <arpa/inet.h>
#include <re2/re2.h>
#include <re2/set.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <span>
#include <string_view>

#include "engine/dns/rdata.h"
#include "engine/filters/rule_parser.h"

namespace filter {
namespace {

constexpr std::uint16_t kDnsPort = 53;

// Empty string when the message has no question section or it is empty; later questions are
// ignored, so every name-keyed step below uses only the first question.
std::string firstQuestionName(const ZunDNS::DNS& message) {
  auto questions = message.questions();
  if (!questions || questions->empty()) return {};
  return questions->front().name;
}

// Collects A answers only: a record counts when its type is A and its rdata is an RDataA.
// Duplicates are kept and answer order is preserved, which recordLocalAnswer relies on for its
// order list.
std::vector<std::uint32_t> answerAddresses(const ZunDNS::DNS& message) {
  std::vector<std::uint32_t> out;
  auto answers = message.answers();
  if (!answers) return out;
  for (const auto& record : *answers) {
    if (auto a = std::dynamic_pointer_cast<ZunDNS::RDataA>(record.rdata); a && record.type == ZunDNS::kTypeA) {
      out.push_back(a->address);
    }
  }
  return out;
}

// Names and patterns are byte strings: Latin-1 makes RE2 treat every byte as
// one character, as the names carry them. Errors are the caller's result,
// not log lines.
RE2::Options patternOptions() {
  RE2::Options options;
  options.set_encoding(RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

}  // namespace

// All patterns in one RE2::Set, anchored at both ends: one pass over the
// name finds every matching pattern.
class filter_dns::CompiledPatterns {
 public:
  // An empty list builds no set, and firstMatch returns none at once. A pattern the set rejects
  // gets no set index but stays in patterns_. If Compile fails, set_ is cleared and every lookup
  // goes one by one.
  explicit CompiledPatterns(std::vector<std::string> patterns) : patterns_(std::move(patterns)) {
    if (patterns_.empty()) return;
    RE2::Options options = patternOptions();
    options.set_never_capture(true);
    // The program grows with the pattern text and the lazily built DFA
    // states with the number of patterns; RE2's default budget (8 MiB) does
    // not hold a few thousand patterns.
    std::size_t bytes = 0;
    for (const auto& pattern : patterns_) bytes += pattern.size();
    // For example, 1 000 patterns of 20 bytes give 20 000 bytes, so the budget is 16 777 216 + 20
    // 000 × 128 = 19 337 216 bytes.
    options.set_max_mem(kBaseMemory + static_cast<std::int64_t>(bytes) * kMemoryPerPatternByte);
    set_.emplace(options, RE2::ANCHOR_BOTH);
    for (std::size_t i = 0; i < patterns_.size(); ++i) {
      // Add returns the set index it gave the pattern, or a negative value on error. Only accepted
      // patterns get indices, so setIndex_ maps set index back to position: if position 1 is
      // rejected, set indices 0 and 1 map to positions 0 and 2.
      if (set_->Add(patterns_[i], nullptr) >= 0) setIndex_.push_back(i);
    }
    if (!set_->Compile()) set_.reset();
  }

  // compiledPatterns compares this with patterns_.size() to decide whether the snapshot is stale.
  [[nodiscard]] std::size_t size() const { return patterns_.size(); }

  // The smallest index of a pattern matching the whole name, or none.
  [[nodiscard]] std::optional<std::size_t> firstMatch(std::string_view name) const {
    if (patterns_.empty()) return std::nullopt;
    if (set_) {
      // Listing the matching patterns costs RE2 a set as large as the list
      // on every call; asking first whether any matches costs nothing extra
      // and answers most names.
      RE2::Set::ErrorInfo error{RE2::Set::kNoError};
      const bool any = set_->Match(name, nullptr, &error);
      // Only a clean no-match ends here; a no-match reported with an error falls through to the
      // fallback instead of being taken as none.
      if (!any && error.kind == RE2::Set::kNoError) return std::nullopt;
      // thread_local lets concurrent callers each reuse their own buffer without a lock.
      thread_local std::vector<int> matches;
      if (any && set_->Match(name, &matches, &error) && !matches.empty()) {
        // Set indices follow add order, so the smallest one is the earliest accepted pattern; for
        // example, matches {3, 1} give set index 1, which setIndex_ turns into a position in
        // patterns_.
        return setIndex_[static_cast<std::size_t>(*std::min_element(matches.begin(), matches.end()))];
      }
      // The DFA ran out of memory.
    }
    return firstMatchOneByOne(name);
  }

 private:
  static constexpr std::int64_t kBaseMemory = std::int64_t{16} << 20;
  static constexpr std::int64_t kMemoryPerPatternByte = 128;

  // For when the set could not be compiled or its DFA ran out of memory:
  // each pattern on its own, in order (RE2 falls back to its NFA, still
  // linear in the name).
  [[nodiscard]] std::optional<std::size_t> firstMatchOneByOne(std::string_view name) const {
    // Built once on first need; call_once makes concurrent fallback callers wait for a complete
    // singles_. Index i is position i of patterns_, and a pattern RE2 refuses stays in the list
    // but fails ok() and never matches.
    std::call_once(singlesOnce_, [this] {
      const RE2::Options options = patternOptions();
      for (const auto& pattern : patterns_) singles_.push_back(std::make_unique<RE2>(pattern, options));
    });
    for (std::size_t i = 0; i < singles_.size(); ++i) {
      if (singles_[i]->ok() && RE2::FullMatch(name, *singles_[i])) return i;
    }
    return std::nullopt;
  }

  const std::vector<std::string> patterns_;
  std::optional<RE2::Set> set_;
  // Position in patterns_ of each pattern the set took, by set index.
  std::vector<std::size_t> setIndex_;
  mutable std::once_flag singlesOnce_;
  mutable std::vector<std::unique_ptr<RE2>> singles_;
};

// ---- filter_dns_forward ----

std::int32_t filter_dns_forward::stateOf(const std::string& name) const {
  // A name never recorded gives 0, the same value as a record in state 0, and onResponse treats
  // both alike.
  std::shared_lock lock(lock_);
  auto it = names_.find(name);
  return it == names_.end() ? 0 : it->second->state;
}

void filter_dns_forward::recordLocalAnswer(const ZunDNS::DNS& message) {
  // Without an answer section nothing changes, so stateOf keeps its earlier answer.
  if (message.answerCount() == 0 || !message.answers() || message.answers()->empty()) return;
  auto record = std::make_shared<DNS_DATA>();
  record->name = firstQuestionName(message);
  for (std::uint32_t address : answerAddresses(message)) {
    // The set deduplicates, and order keeps first appearances: answers A1, A2, A1 give order {A1,
    // A2}.
    if (record->addresses.insert(address).second) record->order.push_back(address);
  }
  std::unique_lock lock(lock_);
  auto it = names_.find(record->name);
  // A record with addresses that replaces an earlier one inherits its state, so a verdict of 1 or
  // 2 survives a re-recorded local answer. A record without A addresses starts over at 0.
  if (!record->addresses.empty() && it != names_.end()) record->state = it->second->state;
  names_[record->name] = std::move(record);
}

// A name without a local record is ignored. If any tunnel address is among the local ones, the
// record becomes state 1 with no addresses; otherwise a state-2 copy maps each tunnel address to a
// local one.
void filter_dns_forward::learnTunnelAnswer(const ZunDNS::DNS& message) {
  const std::string name = firstQuestionName(message);
  const std::vector<std::uint32_t> tunnelAddresses = answerAddresses(message);
  std::unique_lock lock(lock_);
  auto it = names_.find(name);
  if (it == names_.end()) return;
  auto& record = it->second;
  for (std::uint32_t address : tunnelAddresses) {
    if (record->addresses.count(address) != 0) {
      auto shared = std::make_shared<DNS_DATA>();
      shared->name = name;
      shared->state = 1;
      record = std::move(shared);
      return;
    }
  }
  // Records are replaced, never changed in place, so a copy carries the new state.
  auto differs = std::make_shared<DNS_DATA>(*record);
  differs->state = 2;
  if (!differs->order.empty()) {
    std::size_t next = 0;
    for (std::uint32_t address : tunnelAddresses) {
      // Substitutions cycle through the local addresses in answer order: tunnel T1, T2, T3 against
      // local order {L1, L2} give T1→L1, T2→L2, T3→L1. A tunnel address already mapped for another
      // name is overwritten.
      substitutions_[address] = differs->order[next];
      next = (next + 1) % differs->order.size();
    }
  }
  record = std::move(differs);
}

bool filter_dns_forward::substituteFor(std::uint32_t address, std::uint32_t& out) const {
  std::shared_lock lock(lock_);
  auto it = substitutions_.find(address);
  if (it == substitutions_.end()) return false;
  out = it->second;
  return true;
}

void filter_dns_forward::onInbound(const FilterPacketPtr& packet) {
  if (!packet || !packet->packet) return;
  (void)nat_.translateReply(*packet->packet);
}

void filter_dns_forward::onOutbound(const FilterPacketPtr& packet) {
  if (!packet || !packet->packet) return;
  tunnel::ip_packet& ip = *packet->packet;
  // Only IPv4 packets that both come from and go to the local side.
  if (ip.ipHeader == nullptr || ip.ipv6Header != nullptr) return;
  if (packet->from != kTargetLocal || packet->to != kTargetLocal) return;
  std::uint32_t translated = 0;
  std::uint16_t port = 0;
  // An existing translation is applied directly; otherwise the destination's substitute, if any,
  // is handed to translateOutbound.
  if (nat_.lookupTranslation(ip, translated, port)) {
    ip.ipHeader->dstAddr = translated;
    return;
  }
  std::uint32_t substitute = 0;
  if (substituteFor(ip.ipHeader->dstAddr, substitute)) (void)nat_.translateOutbound(ip, substitute);
}

// ---- filter_dns ----

filter_dns::filter_dns(Target defaultTarget, std::uint32_t remoteDnsServer)
    : defaultTarget_(defaultTarget), remoteDnsServer_(remoteDnsServer) {}

filter_dns::~filter_dns() = default;

bool filter_dns::addDomain(const std::string& pattern, std::int32_t kind, const DomainInfoPtr& parent) {
  // The test uses the matcher's own options, so an invalid pattern is refused before anything
  // changes.
  if (!RE2(pattern, patternOptions()).ok()) return false;
  auto info = std::make_shared<DomainInfo>();
  info->parent = parent;
  info->pattern = pattern;
  info->kind = kind;
  std::unique_lock lock(namesLock_);
  // A learned name of the same text is dropped, leaving the pattern as the only entry for it.
  learned_.erase(pattern);
  auto [slot, added] = patternSlots_.try_emplace(pattern, patterns_.size());
  // A repeated pattern replaces only its info and keeps its slot and order, so its precedence
  // holds. patterns_.size() is unchanged, so no recompilation follows, and none is needed since
  // the text is the same.
  if (added) {
    patterns_.push_back({std::move(info), nextOrder_++});
  } else {
    patterns_[slot->second].info = std::move(info);
  }
  return true;
}

// Double-checked: a quick test under the shared names lock, then compileLock_ so only one thread
// builds, then a recheck in case another thread built while this one waited. Staleness is judged
// by count alone, since patterns_ is only appended to.
std::shared_ptr<const filter_dns::CompiledPatterns> filter_dns::compiledPatterns() const {
  {
    std::shared_lock lock(namesLock_);
    if (compiled_ && compiled_->size() == patterns_.size()) return compiled_;
  }
  std::lock_guard compiling(compileLock_);
  std::vector<std::string> texts;
  {
    std::shared_lock lock(namesLock_);
    if (compiled_ && compiled_->size() == patterns_.size()) return compiled_;
    texts.reserve(patterns_.size());
    for (const auto& entry : patterns_) texts.push_back(entry.info->pattern);
  }
  // Compiled without the names lock, so adds and learning go on meanwhile.
  auto compiled = std::make_shared<const CompiledPatterns>(std::move(texts));
  std::unique_lock lock(namesLock_);
  // Builds are serialised and patterns only added: this one is the newest.
  compiled_ = compiled;
  return compiled;
}

void filter_dns::compilePatterns() const { (void)compiledPatterns(); }

filter_dns::DomainInfoPtr filter_dns::findDomain(const std::string& name) const {
  const auto compiled = compiledPatterns();
  // The snapshot may be older than patterns_, but its indices are positions that never move, so
  // indexing under the lock stays valid.
  const auto index = compiled->firstMatch(name);
  std::shared_lock lock(namesLock_);
  const Entry* best = index ? &patterns_[*index] : nullptr;
  // A learned name equal to the text competes on order: a matching pattern of order 5 beats a
  // learned name of order 7.
  if (auto it = learned_.find(name); it != learned_.end() && (best == nullptr || it->second.order < best->order)) {
    best = &it->second;
  }
  return best ? best->info : nullptr;
}

filter_dns::DomainInfoPtr filter_dns::findAddress(std::uint32_t address) const {
  std::shared_lock lock(addressesLock_);
  auto it = addresses_.find(address);
  return it == addresses_.end() ? nullptr : it->second;
}

void filter_dns::setForwarder(DnsForwarderPtr forwarder) {
  forwarder_ = std::dynamic_pointer_cast<filter_dns_forward>(forwarder);
}

void filter_dns::filterPacket(const FilterPacketPtr& packet) {
  if (!packet || !packet->packet) return;
  // The codec throws for names it cannot encode: that may not escape into
  // the chain.
  try {
    const tunnel::ip_packet& ip = *packet->packet;
    // TCP also needs an IPv4 header, because tcpDnsPath reads ipHeader addresses.
    const bool isDns = ip.udpHeader != nullptr && (ip.udpHeader->src() == kDnsPort || ip.udpHeader->dst() == kDnsPort);
    const bool isTcpDns = ip.tcpHeader != nullptr && ip.ipHeader != nullptr &&
                          (ip.tcpHeader->src() == kDnsPort || ip.tcpHeader->dst() == kDnsPort);
    if (isDns) {
      dnsPath(*packet);
    } else if (isTcpDns) {
      tcpDnsPath(*packet);
    } else {
      addressPath(*packet);
    }
  } catch (const std::exception&) {
  }
}

void filter_dns::addressPath(filter_packet& packet) const {
  const tunnel::ip_packet& ip = *packet.packet;
  // Only outbound packets from the local side with an IPv4 header; the kind learned for their
  // destination address is applied.
  if (packet.from != kTargetLocal || packet.inbound() || ip.ipHeader == nullptr) return;
  if (auto info = findAddress(ip.ipHeader->dstAddr)) packet.applyListKind(info->kind, {});
}

void filter_dns::dnsPath(filter_packet& packet) {
  tunnel::ip_packet& ip = *packet.packet;
  // Payloads over 4096 bytes, or ones that fail to decode, leave the packet unchanged. A packet to
  // port 53 is a query; otherwise it came from port 53 and is handled as a response.
  if (ip.payload == nullptr || ip.payloadLength > kMaxDnsPayload) return;
  ZunDNS::DNS message;
  if (!message.decode(ip.payload, ip.payloadLength)) return;
  if (ip.udpHeader->dst() == kDnsPort) {
    onQuery(packet, message);
  } else {
    onResponse(packet, message);
  }
}

void filter_dns::tcpDnsPath(filter_packet& packet) {
  tunnel::ip_packet& ip = *packet.packet;
  const divert::TcpHeader& tcp = *ip.tcpHeader;
  const auto now = DnsTcpClock::now();
  const std::uint8_t flags = tcp.flags;

  if (tcp.dst() == kDnsPort) {
    // The client's side. Only what leaves this machine is routed.
    if (packet.from != kTargetLocal || packet.inbound()) return;
    const DnsTcpFlow flow{ip.ipHeader->srcAddr, tcp.srcPort, ip.ipHeader->dstAddr, tcp.dstPort};
    std::optional<DnsRoute> route;
    // A pure SYN (no ACK) opens the connection with the client's initial sequence number and any
    // route that a recent truncated UDP answer left for this client and resolver. Other client
    // segments are looked up. A connection with no route falls back to the learned-address rule.
    if ((flags & divert::TcpHeader::kSyn) != 0 && (flags & divert::TcpHeader::kAck) == 0) {
      route = tcpConnections_.open(flow, ntohl(tcp.seqNum),
                                   tcpExpectations_.match(flow.client, flow.server, now), now);
    } else {
      route = tcpConnections_.clientSegment(flow, flags, now);
    }
    if (route) {
      applyRoute(packet, *route);
    } else {
      addressPath(packet);
    }
    return;
  }

  // The server's side: a redirected connection's replies first get the
  // address of the server the client asked, the key of the connection.
  (void)queryTable_.translateReply(ip);
  // The flow is keyed the client's way round (client = destination, server = source), matching the
  // key of the client's segments.
  const DnsTcpFlow flow{ip.ipHeader->dstAddr, ip.tcpHeader->dstPort, ip.ipHeader->srcAddr, ip.tcpHeader->srcPort};
  const std::span<const std::uint8_t> data(ip.payload, ip.payload == nullptr ? 0 : ip.payloadLength);
  // Complete messages come from reassembling the server's stream by sequence number. Each must
  // decode as a response (qr set) with answers, and only names that match an entry are learned.
  const auto messages = tcpConnections_.serverSegment(flow, ntohl(ip.tcpHeader->seqNum), flags, data, now);
  for (const std::string& bytes : messages) {
    ZunDNS::DNS message;
    if (!message.decode(bytes.data(), bytes.size()) || message.qr == 0) continue;
    if (message.answerCount() == 0 || !message.answers() || message.answers()->empty()) continue;
    if (auto info = findDomain(firstQuestionName(message))) learn(info, message);
  }
}

void filter_dns::redirectToServer(tunnel::ip_packet& ip) {
  // A server address of 0 disables redirection.
  if (ip.ipHeader == nullptr || (ip.udpHeader == nullptr && ip.tcpHeader == nullptr) || remoteDnsServer_ == 0) {
    return;
  }
  (void)queryTable_.translateOutbound(ip, remoteDnsServer_);
}

DnsRoute filter_dns::routeFor(const ZunDNS::DNS& message) const {
  auto questions = message.questions();
  if (questions) {
    for (const auto& question : *questions) {
      if (question.name.empty()) continue;
      auto info = findDomain(question.name);
      if (!info) continue;
      // The first question with a matching entry decides, even if later questions match other
      // lists. Only kListRemote asks for redirection.
      switch (info->kind) {
        case kListBlock: return {{kTargetBlock, 1}, false};
        case kListLocal: return {{kTargetLocal, 1}, false};
        case kListRemote: return {{kTargetDefault, 1}, true};
        default: return {{kTargetNone, 1}, false};
      }
    }
  }
  // With nothing matched, the default target applies; it is redirected only when it equals
  // {kTargetDefault, 1}.
  return {defaultTarget_, defaultTarget_ == Target{kTargetDefault, 1}};
}

void filter_dns::applyRoute(filter_packet& packet, const DnsRoute& route) {
  if (route.redirect) redirectToServer(*packet.packet);
  packet.applyTarget(route.target);
}

void filter_dns::onQuery(filter_packet& packet, const ZunDNS::DNS& message) { applyRoute(packet, routeFor(message)); }

void filter_dns::onResponse(filter_packet& packet, ZunDNS::DNS& message) {
  tunnel::ip_packet& ip = *packet.packet;
  (void)queryTable_.translateReply(ip);

  // Reply translation ran first, so the reply to a re-asked query, which reask redirected after
  // aiming it at kReaskAnswerAddress, carries that address as its source here. The forwarder
  // learns the answer, the re-ask tables undo their rewrites, and the swapped addresses send the
  // packet back to the local side, decided.
  if (ip.ipHeader != nullptr && ip.ipHeader->srcAddr == kReaskAnswerAddress) {
    if (forwarder_) forwarder_->learnTunnelAnswer(message);
    (void)requerySourceTable_.translateReply(ip, remoteDnsServer_);
    (void)requeryDestinationTable_.translateReply(ip);
    const std::uint32_t source = ip.ipHeader->srcAddr;
    ip.ipHeader->srcAddr = ip.ipHeader->dstAddr;
    ip.ipHeader->dstAddr = source;
    packet.to = kTargetLocal;
    packet.state = kStateDecided;
    return;
  }

  // A truncated answer makes the client ask again over TCP: that
  // connection is to go the way this query went.
  if (message.tc != 0 && ip.ipHeader != nullptr) {
    const DnsRoute route = routeFor(message);
    // Only routes that decide are remembered, keyed by the client (this reply's destination) and
    // the resolver (its source).
    if (route.decides()) {
      tcpExpectations_.expect(ip.ipHeader->dstAddr, ip.ipHeader->srcAddr, route, DnsTcpClock::now());
    }
  }

  if (message.answerCount() == 0 || !message.answers() || message.answers()->empty()) return;

  const std::string name = firstQuestionName(message);
  auto info = findDomain(name);
  if (!info) {
    // An unlisted name is re-asked only when its answer comes from the local side and the
    // forwarder has no verdict or found the answers differ (state 0 or 2). In state 1, or without
    // a forwarder, the answer passes unchanged.
    if (packet.from == kTargetLocal && message.questionCount() > 0 && !name.empty() && forwarder_) {
      const std::int32_t state = forwarder_->stateOf(name);
      if (state == 0 || state == 2) reask(packet, message);
    }
    return;
  }
  learn(info, message);
}

// Callers check that answers exist. Each A answer maps its address to info, replacing any earlier
// mapping. Each CNAME target becomes a learned name of info's kind. Other record types are
// ignored.
void filter_dns::learn(const DomainInfoPtr& info, const ZunDNS::DNS& message) {
  auto answers = message.answers();
  for (const auto& record : *answers) {
    if (!record.rdata) continue;
    if (record.type == ZunDNS::kTypeA) {
      if (auto a = std::dynamic_pointer_cast<ZunDNS::RDataA>(record.rdata)) {
        std::unique_lock lock(addressesLock_);
        addresses_[a->address] = info;
      }
    } else if (record.type == ZunDNS::kTypeCNAME) {
      auto cname = std::dynamic_pointer_cast<ZunDNS::RDataCNAME>(record.rdata);
      if (!cname) continue;
      learnName(cname->name(), info);
    }
  }
}

void filter_dns::learnName(const std::string& name, const DomainInfoPtr& parent) {
  std::unique_lock lock(namesLock_);
  // An existing pattern or learned name of that text wins, so a CNAME never overrides a list
  // entry. A new name takes the next order, after every entry already added.
  if (patternSlots_.count(name) != 0 || learned_.count(name) != 0) return;
  auto info = std::make_shared<DomainInfo>();
  info->parent = parent;
  info->pattern = name;
  info->kind = parent->kind;
  parent->learnedNames[name] = info;
  learned_.emplace(name, Entry{std::move(info), nextOrder_++});
}

void filter_dns::reask(filter_packet& packet, ZunDNS::DNS& message) {
  tunnel::ip_packet& ip = *packet.packet;
  // The rewrite below assumes an IPv4 UDP layout; the re-ask tables only
  // translate IPv4.
  if (ip.ipHeader == nullptr || ip.ipv6Header != nullptr || ip.udpHeader == nullptr || ip.payload == nullptr) return;

  // The local answer is recorded before the message is rebuilt as one A question with the same id
  // and recursion desired.
  if (forwarder_) forwarder_->recordLocalAnswer(message);

  const std::string name = firstQuestionName(message);
  const std::uint16_t id = message.id;
  message.clear();
  ZunDNS::DNSHeader header;
  header.id = id;
  header.rd = 1;
  message.setHeader(header);
  message.addQuestion(name, ZunDNS::kTypeA, 1);
  auto encoded = message.encode();

  const std::uint16_t formerDstPort = ip.udpHeader->dstPort;
  // headerBytes is the length of the IP plus UDP headers, taken before resize drops the parsed
  // pointers. For example, 20 + 8 = 28, and a 30-byte query gives newSize 58, with a UDP length of
  // 58 − 20 = 38.
  const auto headerBytes = static_cast<std::uint32_t>(ip.payload - ip.data());
  const std::uint32_t newSize = headerBytes + encoded->size();
  ip.resize(newSize, false);  // drops the parsed headers
  std::memcpy(ip.data() + headerBytes, encoded->data(), encoded->size());
  auto* ipHeader = reinterpret_cast<divert::IpHeader*>(ip.data());
  ipHeader->length = htons(static_cast<std::uint16_t>(newSize));
  const std::uint32_t udpOffset = static_cast<std::uint32_t>(ipHeader->hdrLength()) * 4;
  auto* udpHeader = reinterpret_cast<divert::UdpHeader*>(ip.data() + udpOffset);
  udpHeader->length = htons(static_cast<std::uint16_t>(newSize - udpOffset));
  // The packet was a response, so its former destination port is the client's port; it becomes the
  // new query's source port.
  udpHeader->srcPort = formerDstPort;
  udpHeader->dstPort = htons(kDnsPort);
  if (!ip.parseHeaders()) {
    packet.to = kTargetBlock;
    packet.state = kStateDecided;
    return;
  }

  (void)requeryDestinationTable_.translateOutbound(ip, kReaskAnswerAddress);
  if (!requerySourceTable_.translateOutbound(ip, kReaskSourceAddress)) {
    // No free port: the rewritten query cannot be sent untranslated.
    packet.to = kTargetBlock;
    packet.state = kStateDecided;
    return;
  }
  // The destination is first mapped to kReaskAnswerAddress and only then redirected to the remote
  // server. Replies therefore translate back to that address, which is what onResponse checks for.
  redirectToServer(ip);
  packet.from = kTargetLocal;
  packet.to = kTargetDefault;
  packet.state = kStateDecided;
  ip.addressRecord.Direction = divert::kDirectionOutbound;
}

std::string serviceDomainPattern(const std::string& domain) {
  std::string pattern = "(.+\\.)?";
  for (char c : domain) {
    // Only dots are escaped, so "a.b" gives "(.+\.)?a\.b". Under full-match anchoring it matches
    // a.b and x.a.b but not xa.b.
    if (c == '.') {
      pattern += "\\.";
    } else {
      pattern += c;
    }
  }
  return pattern;
}

std::shared_ptr<filter_dns> makeServiceDnsFilter(const ServiceDomainSettings& settings) {
  // Patterns that addDomain rejects are dropped without notice; compiling here spares the first
  // lookup the cost.
  auto dns = std::make_shared<filter_dns>(Target{}, RuleParser::kDefaultRemoteDnsServer);
  for (const auto& domain : settings.domains) (void)dns->addDomain(serviceDomainPattern(domain), kListLocal);
  dns->compilePatterns();
  return dns;
}

}  // namespace filter

void registerDnsFilterFactory(RuleParser& parser) {
  parser.setDnsFactory([](const RuleParser::DnsSection& section) -> filter::FilterPtr {
    auto dns = std::make_shared<filter::filter_dns>(section.defaultTarget, section.remoteDnsServer);
    // addDomain's result is discarded, so a pattern it refuses is skipped without notice.
    for (const auto& entry : section.domains) (void)dns->addDomain(entry.text, entry.kind);
    // Before the filter sees packets: the first query would wait otherwise.
    dns->compilePatterns();
    return dns;
  });
}
