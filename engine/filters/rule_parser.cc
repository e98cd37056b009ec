/*
 * Reads a rule document section by section and turns each valid section into a filter that is
 * added to a filter_framework. The constructor fills a registry that maps a lower-cased kind word
 * to a section id and a Builder. parse looks up each section's "type" in that registry under a
 * shared lock, while registerSection and the set*Factory calls replace entries under the exclusive
 * lock. Every standard builder first runs readCommon, then reads its own keys into a *Section
 * struct and hands that struct to the factory it captured. A builder made without a factory reads
 * the section and returns an empty result.
 */
#include "engine/filters/rule_parser.h"

#include <arpa/inet.h>
#include <json/value.h>

#include <array>
#include <exception>
#include <mutex>
#include <utility>

#include "base/text.h"
#include "engine/filters/filter_framework.h"

namespace {

struct TargetWord {
  std::string_view word;
  filter::Target target;
};

// The second field is 0 for "continue" and the three "continue_" words and 1 for the others, so
// "continue" and "return" differ only in that field.
constexpr std::array<TargetWord, 7> kTargetTable{{
    {"local", {filter::kTargetLocal, 1}},
    {"remote", {filter::kTargetDefault, 1}},
    {"block", {filter::kTargetBlock, 1}},
    {"continue", {filter::kTargetNone, 0}},
    {"return", {filter::kTargetNone, 1}},
    {"continue_local", {filter::kTargetLocal, 0}},
    {"continue_remote", {filter::kTargetDefault, 0}},
}};

// What every section kind reads before its own keys.
struct CommonSection {
  std::int32_t priority = 0;
  filter::Target defaultTarget;
  std::string targetWord;  // lower case
};

// Steps shared by all builders: "enable", "priority" and "default_target".
// None when the section is disabled or its target word is unknown. Throws
// Json::Exception for a "priority" of the wrong type.
std::optional<CommonSection> readCommon(const Json::Value& section) {
  const Json::Value& enable = section["enable"];
  // Only an explicit boolean false disables the section: a missing "enable", or one of any other
  // type, leaves it on.
  if (enable.isBool() && !enable.asBool()) return std::nullopt;

  CommonSection common;
  // A missing "priority" reads as 0. A value that jsoncpp cannot convert to int throws
  // Json::Exception, which guarded turns into an empty result.
  common.priority = section["priority"].asInt();

  const Json::Value& target = section["default_target"];
  // A missing or non-string target falls back to "continue". The lowered word is kept so that
  // processBuilder can compare it with the match word.
  common.targetWord = target.isString() ? base::asciiLower(target.asString()) : std::string("continue");
  auto found = RuleParser::lookupTarget(common.targetWord);
  // An unknown word such as "forward" drops the whole section rather than falling back to the
  // default target.
  if (!found) return std::nullopt;
  common.defaultTarget = *found;
  return common;
}

// Appends the string elements of section[key] with the given kind; a key
// that is missing or not an array adds nothing.
void readList(const Json::Value& section, const char* key, std::int32_t kind,
              std::vector<RuleParser::ListEntry>& out) {
  const Json::Value& list = section[key];
  if (!list.isArray()) return;
  for (const Json::Value& element : list) {
    // Non-string elements are skipped. Because elements are appended, several calls fill one
    // vector in call order.
    if (element.isString()) out.push_back({element.asString(), kind});
  }
}

// Runs a builder body; a JSON type error inside it yields nothing.
template <class Body>
RuleParser::BuildResult guarded(Body&& body) {
  try {
    return body();
  } catch (const Json::Exception&) {
    return {};
  }
}

}  // namespace

RuleParser::RuleParser() {
  // The three standard kinds start with null factories. Until a set*Factory call replaces them,
  // their builders validate the section but add nothing.
  registry_["dns"] = {filter::kSectionDns, dnsBuilder(nullptr)};
  registry_["ip_data"] = {filter::kSectionIpData, ipDataBuilder(nullptr)};
  registry_["process"] = {filter::kSectionProcess, processBuilder(nullptr)};
}

RuleParser& RuleParser::instance() {
  // A function-local static, so the parser is built once, on the first call, even when several
  // threads call at once.
  static RuleParser parser;
  return parser;
}

std::optional<filter::Target> RuleParser::lookupTarget(std::string_view word) {
  const std::string lower = base::asciiLower(word);
  // The word is lowered first and then compared linearly against the seven entries:
  // "Continue_Local" becomes "continue_local" and yields {kTargetLocal, 0}.
  for (const auto& entry : kTargetTable) {
    if (entry.word == lower) return entry.target;
  }
  return std::nullopt;
}

std::int32_t RuleParser::lookupMatchKind(std::string_view word) {
  const std::string lower = base::asciiLower(word);
  if (lower == "local") return filter::kListLocal;
  if (lower == "block") return filter::kListBlock;
  if (lower == "default" || lower == "remote") return filter::kListRemote;
  // Unlisted words, "continue" among them, get kListNone, and processBuilder still uses that as
  // the kind of every name.
  return filter::kListNone;
}

bool RuleParser::natDnsEnabled(const Json::Value& rule) {
  if (!rule.isObject()) return false;
  const Json::Value& type = rule["type"];
  const Json::Value& natDns = rule["nat_dns"];
  // All three conditions must hold, so a "nat_dns" given as the string "true" counts as false.
  return type.isString() && base::asciiLower(type.asString()) == "rule" && natDns.isBool() && natDns.asBool();
}

void RuleParser::registerSection(const std::string& word, std::int32_t sectionId, Builder builder) {
  // The exclusive lock waits until every running parse call, each holding the shared lock for its
  // whole loop, has finished.
  std::unique_lock lock(lock_);
  // The key is lowered here to match parse, which lowers the section's type before the lookup.
  // Registering the same word again replaces the earlier entry.
  registry_[base::asciiLower(word)] = {sectionId, std::move(builder)};
}

void RuleParser::setDnsFactory(DnsFactory factory) {
  // This replaces the whole "dns" entry, including any builder registered earlier for "dns"
  // through registerSection.
  registerSection("dns", filter::kSectionDns, dnsBuilder(std::move(factory)));
}

void RuleParser::setIpDataFactory(IpDataFactory factory) {
  registerSection("ip_data", filter::kSectionIpData, ipDataBuilder(std::move(factory)));
}

void RuleParser::setProcessFactory(ProcessFactory factory) {
  registerSection("process", filter::kSectionProcess, processBuilder(std::move(factory)));
}

RuleParser::Builder RuleParser::dnsBuilder(DnsFactory factory) {
  // The factory is moved into the closure, so each Builder owns its copy and later set*Factory
  // calls do not change builders already handed out.
  return [factory = std::move(factory)](const Json::Value& section) {
    return guarded([&]() -> BuildResult {
      auto common = readCommon(section);
      if (!common) return {};
      DnsSection config;
      config.defaultTarget = common->defaultTarget;
      const Json::Value& server = section["remote_dns_server"];
      if (server.isString()) {
        in_addr parsed{};
        if (inet_pton(AF_INET, server.asString().c_str(), &parsed) == 1 && parsed.s_addr != 0) {
          config.remoteDnsServer = parsed.s_addr;
        }
      }
      // The call order fixes the order of domains: all local patterns, then block, then remote.
      readList(section, "local_dns_list", filter::kListLocal, config.domains);
      readList(section, "block_dns_list", filter::kListBlock, config.domains);
      readList(section, "remote_dns_list", filter::kListRemote, config.domains);
      // Without a factory the section is still fully read, but the empty result adds nothing in
      // parse.
      if (!factory) return {};
      return {factory(config), common->priority};
    });
  };
}

RuleParser::Builder RuleParser::ipDataBuilder(IpDataFactory factory) {
  return [factory = std::move(factory)](const Json::Value& section) {
    return guarded([&]() -> BuildResult {
      auto common = readCommon(section);
      if (!common) return {};
      IpDataSection config;
      config.defaultTarget = common->defaultTarget;
      readList(section, "local_ip_list", filter::kListLocal, config.addresses);
      readList(section, "block_ip_list", filter::kListBlock, config.addresses);
      readList(section, "remote_ip_list", filter::kListRemote, config.addresses);
      if (!factory) return {};
      return {factory(config), common->priority};
    });
  };
}

RuleParser::Builder RuleParser::processBuilder(ProcessFactory factory) {
  return [factory = std::move(factory)](const Json::Value& section) {
    return guarded([&]() -> BuildResult {
      auto common = readCommon(section);
      if (!common) return {};
      ProcessSection config;
      config.defaultTarget = common->defaultTarget;
      const Json::Value& match = section["match_target"];
      // A missing or non-string "match_target" means "remote", which gives kListRemote.
      const std::string matchWord = match.isString() ? base::asciiLower(match.asString()) : std::string("remote");
      config.matchKind = lookupMatchKind(matchWord);
      // Compares the lowered words, not their looked-up values: "Local" with "LOCAL" gives true,
      // while target "remote" with match "default" gives false although both map to the remote
      // list kind.
      config.sameTarget = matchWord == common->targetWord;
      std::vector<ListEntry> names;
      // Names are read with matchKind as their kind and then reduced to their text, since every
      // name shares that one kind.
      readList(section, "process_name_list", config.matchKind, names);
      for (auto& name : names) config.names.push_back(std::move(name.text));
      if (!factory) return {};
      return {factory(config), common->priority};
    });
  };
}

void RuleParser::parse(const Json::Value& rule, filter::filter_framework* framework) const {
  // A null framework, a non-object, a "type" other than "rule" in any case, or a missing "rules"
  // array each return before the lock is taken.
  if (framework == nullptr || !rule.isObject()) return;
  const Json::Value& type = rule["type"];
  if (!type.isString() || base::asciiLower(type.asString()) != "rule") return;
  const Json::Value& sections = rule["rules"];
  if (!sections.isArray()) return;

  // The shared lock is held over the whole loop so that registrations wait until this document is
  // done, while other parse calls can still run alongside.
  std::shared_lock lock(lock_);
  try {
    for (const Json::Value& section : sections) {
      if (!section.isObject()) continue;
      // A section whose kind is not even a string is invalid like any other
      // unknown kind: skip it and go on with the rest of the document.
      const Json::Value& kind = section["type"];
      if (!kind.isString()) continue;
      auto entry = registry_.find(base::asciiLower(kind.asString()));
      // Unknown kinds and entries registered with an empty Builder are skipped like invalid
      // sections.
      if (entry == registry_.end() || !entry->second.builder) continue;
      BuildResult built = entry->second.builder(section);
      // A disabled, invalid or factory-less section gives an empty filter and adds nothing. The
      // result of addFilter is ignored.
      if (built.filter) (void)framework->addFilter(entry->second.sectionId, built.priority, std::move(built.filter));
    }
  } catch (const std::exception&) {
    // A builder that failed in an unexpected way ends the parse; the
    // filters added so far stay.
  }
}
