// The rule document parser: turns each rule section of the "accelerate"
// request's rule document into a configured filter and adds it, with its
// priority, to the session's filter framework.
//
// Rule document: {"type": "rule" (any case), "RuleMode": ..., "nat_dns":
// bool, "rules": [section, ...]}. Each section is an object with "type"
// ("dns", "ip_data", "process", any case), "enable" (only the boolean false
// disables), "priority" (int, default 0), "default_target" (a target word,
// default "continue"; a word outside the target table invalidates the
// section) and the lists of its kind. Bad input is never reported: invalid
// or unknown sections are skipped, lists that are not arrays read as empty,
// list elements that are not strings are skipped, unknown keys are ignored.
//
// The parser reads and validates everything; the filters themselves are
// made by factories that the filter implementations register (a kind
// without a factory yields no filter). The section registry maps a kind word
// to the section id the framework stores the filter under and the builder
// that makes it; builders may also be registered directly.
//
// Text: domain patterns, address entries and process names are kept as the
// UTF-8 text of the document.
//
// Threads: parse may run on any thread and concurrently with itself;
// registration takes an exclusive lock and is meant for start-up. Builders
// and factories are called during parse, on the parsing thread.
#pragma once

#include <json/value.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/filters/filter.h"
#include "engine/filters/filter_packet.h"

namespace filter {
class filter_framework;
}

class RuleParser {
 public:
  // 8.8.8.8: the DNS server for remote names unless a section names another.
  static constexpr std::uint32_t kDefaultRemoteDnsServer = 0x08080808;

  // One list entry with its list kind (filter::kListBlock/Local/Remote).
  struct ListEntry {
    std::string text;
    std::int32_t kind = filter::kListNone;

    friend bool operator==(const ListEntry&, const ListEntry&) = default;
  };

  // What a "dns" section configures. Domain patterns in the order local,
  // block, remote, each list in document order.
  struct DnsSection {
    filter::Target defaultTarget;
    std::uint32_t remoteDnsServer = kDefaultRemoteDnsServer;  // IPv4, network byte order
    std::vector<ListEntry> domains;
  };

  // What an "ip_data" section configures. Address entries in the order
  // local, block, remote, each list in document order.
  struct IpDataSection {
    filter::Target defaultTarget;
    std::vector<ListEntry> addresses;
  };

  // What a "process" section configures: every name gets matchKind.
  struct ProcessSection {
    filter::Target defaultTarget;
    // The default target word and the match word are the same word.
    bool sameTarget = false;
    std::int32_t matchKind = filter::kListRemote;
    std::vector<std::string> names;
  };

  // Factories make the configured filter, or return empty to skip the
  // section. An exception escaping a factory ends the parse.
  using DnsFactory = std::function<filter::FilterPtr(const DnsSection&)>;
  using IpDataFactory = std::function<filter::FilterPtr(const IpDataSection&)>;
  using ProcessFactory = std::function<filter::FilterPtr(const ProcessSection&)>;

  // A builder's result: the filter (empty: nothing) and its priority.
  struct BuildResult {
    filter::FilterPtr filter;
    std::int32_t priority = 0;
  };
  // Takes one section object (always an object).
  using Builder = std::function<BuildResult(const Json::Value& section)>;

  // A parser with the target table and the registry of the three section
  // kinds ("dns" -> 4, "ip_data" -> 5, "process" -> 6), without factories.
  RuleParser();

  // The process-wide parser, built on first use.
  static RuleParser& instance();

  // Adds a filter to the framework for every valid, enabled section of a
  // rule document whose "type" is "rule", in document order. The framework
  // keeps only the first filter of each section id. Nothing happens when the
  // framework is null or the document is not a rule document.
  void parse(const Json::Value& rule, filter::filter_framework* framework) const;

  // True when the document is a rule document whose "nat_dns" is true: the
  // session then runs the DNS forwarder.
  [[nodiscard]] static bool natDnsEnabled(const Json::Value& rule);

  // The target of a word (ASCII case-insensitive), or none for a word
  // outside the table.
  [[nodiscard]] static std::optional<filter::Target> lookupTarget(std::string_view word);
  // The list kind of a "match_target" word (ASCII case-insensitive): local 2,
  // block 1, default and remote 3, anything else 0.
  [[nodiscard]] static std::int32_t lookupMatchKind(std::string_view word);

  // Registers (or replaces) the builder of a section kind word (matched
  // after ASCII lower-casing).
  void registerSection(const std::string& word, std::int32_t sectionId, Builder builder);
  // Install the factory behind the standard builder of "dns" / "ip_data" /
  // "process".
  void setDnsFactory(DnsFactory factory);
  void setIpDataFactory(IpDataFactory factory);
  void setProcessFactory(ProcessFactory factory);

  // The standard builders: read the section (enable, priority, lists,
  // default target; a JSON type error yields nothing) and call the factory.
  [[nodiscard]] static Builder dnsBuilder(DnsFactory factory);
  [[nodiscard]] static Builder ipDataBuilder(IpDataFactory factory);
  [[nodiscard]] static Builder processBuilder(ProcessFactory factory);

 private:
  struct Section {
    std::int32_t sectionId = 0;
    Builder builder;
  };

  mutable std::shared_mutex lock_;
  std::map<std::string, Section> registry_;
};
