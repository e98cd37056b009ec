// The DNS filters: filter_dns classifies DNS queries by the names they ask
// for and learns from the answers which addresses belong to a listed name;
// filter_dns_forward re-asks names that no list covers through the tunnel
// and keeps address substitutions for traffic that stays local.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/scalable_shared_mutex.h"
#include "engine/dns/dns.h"
#include "engine/filters/dns_tcp.h"
#include "engine/filters/filter.h"
#include "engine/filters/filter_packet.h"
#include "engine/packet/nat_map.h"

class RuleParser;

namespace filter {

// The answering address the tunnel side uses for re-asked queries, and the
// source address given to re-asked queries (network byte order).
inline constexpr std::uint32_t kReaskAnswerAddress = 0xDE33F50A;  // 10.245.51.222
inline constexpr std::uint32_t kReaskSourceAddress = 0xD420F50A;  // 10.245.32.212

// The session's DNS forwarder: records the local answers of names that no
// list covers, learns the tunnel's answers to the re-asked queries and
// redirects local traffic from a tunnel-given address to a local one.
//
// Threads: every member may be called from any thread; the maps are guarded
// by one reader/writer lock, the NAT table has its own.
class filter_dns_forward : public dns_forwarder {
 public:
  // Per-name record. state: 0 the local answer is recorded, 1 the tunnel's
  // answer shares an address with it, 2 they differ and substitutions exist.
  struct DNS_DATA {
    std::string name;
    std::int32_t state = 0;
    std::unordered_set<std::uint32_t> addresses;  // network byte order
    // The same addresses in answer order, for the cycling substitution.
    std::vector<std::uint32_t> order;
  };

  // 0 when no record exists, else the record's state.
  [[nodiscard]] std::int32_t stateOf(const std::string& name) const;
  // Records the answer's first question name with the addresses of its A
  // answers (nothing when it has no answers).
  void recordLocalAnswer(const ZunDNS::DNS& message);
  // Compares the tunnel's answer with the recorded local one.
  void learnTunnelAnswer(const ZunDNS::DNS& message);
  // The local substitute for a tunnel-given address; false when none.
  [[nodiscard]] bool substituteFor(std::uint32_t address, std::uint32_t& out) const;

  void onInbound(const FilterPacketPtr& packet) override;
  void onOutbound(const FilterPacketPtr& packet) override;

 private:
  mutable std::shared_mutex lock_;
  std::unordered_map<std::string, std::shared_ptr<DNS_DATA>> names_;
  std::unordered_map<std::uint32_t, std::uint32_t> substitutions_;
  NetNAT::DnatTable nat_;
};

using DnsForwardPtr = std::shared_ptr<filter_dns_forward>;

// Classifies DNS traffic by name and later traffic by learned address.
//
// Patterns are regular expressions (RE2 syntax, Perl-like) matched in time
// linear in the name against the whole name, byte by byte and
// case-sensitive. Names learned from CNAME answers match literally. When
// several entries match a name, the one added first decides; replacing an
// entry keeps its place.
//
// DNS over TCP (port 53, IPv4): the name of a TCP query is only in the
// stream after the handshake, when the server can no longer change, so the
// way of a connection is fixed at the client's SYN. When a UDP answer comes
// back truncated (TC), the route its query took (as the query's names
// decide it) is remembered for the client and the resolver it asked, for a
// few seconds (DnsTcpExpectations); a TCP connection the client opens to
// that resolver in that window takes the same route on every packet:
// redirected to the remote DNS server through the query table, with its
// replies made to come from the resolver asked. Any other TCP connection to
// port 53 is left on its path (only the learned-address rule applies to
// it): the filter does not hold back a handshake to read the first query.
// The answer side of every followed connection is reassembled
// (DnsTcpConnections) and its answers are learned like UDP answers. Answers
// over TCP are never re-asked through the forwarder.
//
// Threads: filterPacket and the lookups may run concurrently; the names and
// addresses maps have their own reader/writer locks, the TCP tables one
// mutex each. addDomain may run at
// any time: the patterns are compiled into one matcher on the first lookup
// after adds, so adding many patterns one by one costs one compilation. A
// lookup concurrent with an add may or may not see the new pattern.
// setForwarder before packets flow.
class filter_dns : public ::filter::filter, public dns_forwarder_user {
 public:
  struct DomainInfo {
    // For a name learned from a CNAME answer: the entry whose answer
    // produced it. Weak, since the parent holds the child in learnedNames.
    std::weak_ptr<DomainInfo> parent;
    // The list entry, or the learned canonical name.
    std::string pattern;
    std::int32_t kind = kListNone;
    // Guarded by the owning filter's names lock.
    std::map<std::string, std::shared_ptr<DomainInfo>> learnedNames;
  };
  using DomainInfoPtr = std::shared_ptr<DomainInfo>;

  // remoteDnsServer in network byte order (0: never redirect).
  explicit filter_dns(Target defaultTarget = {}, std::uint32_t remoteDnsServer = 0x08080808);
  ~filter_dns() override;

  // Adds or replaces the entry of `pattern` (a replaced learned name becomes
  // a pattern). False, adding nothing, when the pattern is not a regular
  // expression the matcher accepts (invalid, or using backreferences or
  // lookaround).
  bool addDomain(const std::string& pattern, std::int32_t kind, const DomainInfoPtr& parent = nullptr);
  // Compiles the patterns added so far now, so that the first lookup after
  // them does not (a list of 10 000 patterns takes a fraction of a second).
  void compilePatterns() const;
  // The entry added first among the patterns matching the whole name and
  // the learned name equal to it, or empty.
  [[nodiscard]] DomainInfoPtr findDomain(const std::string& name) const;
  // The entry learned for an address (network byte order), or empty.
  [[nodiscard]] DomainInfoPtr findAddress(std::uint32_t address) const;

  // Never throws: a message the codec cannot handle leaves the packet as it was.
  void filterPacket(const FilterPacketPtr& packet) override;
  [[nodiscard]] std::int32_t kind() const override { return kKindDns; }
  // Accepts the session's filter_dns_forward; any other forwarder (or
  // empty) clears it.
  void setForwarder(DnsForwarderPtr forwarder) override;

 private:
  static constexpr std::uint32_t kMaxDnsPayload = 4096;

  // An entry with its place in the order of adds.
  struct Entry {
    DomainInfoPtr info;
    std::uint64_t order = 0;
  };
  // The compiled patterns_ (a prefix of them), immutable once built.
  class CompiledPatterns;

  // The matcher covering every pattern added before the call, compiled
  // here when adds made the current one stale.
  [[nodiscard]] std::shared_ptr<const CompiledPatterns> compiledPatterns() const;
  // Enters a canonical name learned from `parent`'s answer, unless an
  // entry of that text exists.
  void learnName(const std::string& name, const DomainInfoPtr& parent);
  void addressPath(filter_packet& packet) const;
  void dnsPath(filter_packet& packet);
  void tcpDnsPath(filter_packet& packet);
  // The route of a query: its first listed question name decides, else
  // the section's default target.
  [[nodiscard]] DnsRoute routeFor(const ZunDNS::DNS& message) const;
  void applyRoute(filter_packet& packet, const DnsRoute& route);
  void onQuery(filter_packet& packet, const ZunDNS::DNS& message);
  void onResponse(filter_packet& packet, ZunDNS::DNS& message);
  void learn(const DomainInfoPtr& info, const ZunDNS::DNS& message);
  void reask(filter_packet& packet, ZunDNS::DNS& message);
  void redirectToServer(tunnel::ip_packet& packet);

  const Target defaultTarget_;
  const std::uint32_t remoteDnsServer_;

  mutable std::shared_mutex namesLock_;
  // Patterns in the order first added; patternSlots_ maps a pattern text to
  // its index. Only ever appended to, so indices stay valid.
  std::vector<Entry> patterns_;
  std::unordered_map<std::string, std::size_t> patternSlots_;
  // Names learned from CNAME answers, matched literally.
  std::unordered_map<std::string, Entry> learned_;
  std::uint64_t nextOrder_ = 0;
  // Replaced under the exclusive names lock; compileLock_ lets one thread
  // at a time compile a new one.
  mutable std::shared_ptr<const CompiledPatterns> compiled_;
  mutable std::mutex compileLock_;
  // Read for every packet that is not DNS: its shared side scales with the
  // number of receiving threads. Not recursive.
  mutable base::ScalableSharedMutex addressesLock_;
  std::unordered_map<std::uint32_t, DomainInfoPtr> addresses_;

  DnsTcpExpectations tcpExpectations_;
  DnsTcpConnections tcpConnections_;

  NetNAT::DnatTable queryTable_;
  NetNAT::SnatTable requerySourceTable_;
  NetNAT::DnatTable requeryDestinationTable_;
  DnsForwardPtr forwarder_;
};

// The service's own domain names, each entered in the built-in filter as
// "(.+\.)?" + the name with its dots escaped, kind local.
struct ServiceDomainSettings {
  std::vector<std::string> domains = {"veloxa.invalid",     "api.veloxa.invalid",  "auth.veloxa.invalid",
                                      "update.veloxa.invalid", "node.veloxa.invalid", "cdn.veloxa.invalid"};
};

// The pattern of one service domain: "(.+\.)?" + domain with "." -> "\.".
[[nodiscard]] std::string serviceDomainPattern(const std::string& domain);
// The built-in filter (default target (0, 0)) with the service patterns.
[[nodiscard]] std::shared_ptr<filter_dns> makeServiceDnsFilter(const ServiceDomainSettings& settings = {});

}  // namespace filter

// Installs the "dns" section factory: a filter_dns with the section's
// default target, DNS server and domain patterns (invalid ones skipped).
void registerDnsFilterFactory(RuleParser& parser);
