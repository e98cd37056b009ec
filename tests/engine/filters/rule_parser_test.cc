/*
 * Tests RuleParser's per-type section builders, its case-insensitive target word table,
 * whole-document parsing into a filter_framework, its section registry and the nat_dns flag check.
 * Each builder is paired with a factory that makes a ConfiguredFilter holding only a text
 * rendering of the section struct it was handed, so every expectation is a plain string
 * comparison. build() runs one builder on one JSON section and renders either "none" or the
 * priority plus that text. The RuleDocuments fixture parses whole documents and collects the
 * configuration of every filter it finds under section ids 1 to 8.
 */
#include "engine/filters/rule_parser.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <json/reader.h>

#include <map>
#include <memory>
#include <sstream>
#include <string>

#include "engine/filters/filter_framework.h"

namespace {

// A parse failure is only a non-fatal expectation that reports the text and the reader's errors;
// the value is still returned, so the case goes on running.
Json::Value parseJson(const std::string& text) {
  Json::CharReaderBuilder builder;
  Json::Value value;
  std::string errors;
  std::istringstream in(text);
  EXPECT_TRUE(Json::parseFromStream(builder, in, &value, &errors)) << text << ": " << errors;
  return value;
}

// The address must be in network byte order, as s_addr expects. The buffer starts zeroed, so if
// inet_ntop writes nothing the result is an empty string.
std::string addressText(std::uint32_t address) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr a{};
  a.s_addr = address;
  inet_ntop(AF_INET, &a, text, sizeof text);
  return text;
}

// Renders a target as "t<destination>/<final>"; for example the word "remote" gives Target{2, 1},
// which renders as "t2/1".
std::string targetText(const ::filter::Target& t) {
  return "t" + std::to_string(t.destination) + "/" + std::to_string(t.final);
}

std::string entriesText(const std::vector<RuleParser::ListEntry>& entries) {
  std::string out = "[";
  for (const auto& e : entries) out += (out.size() > 1 ? "," : "") + std::to_string(e.kind) + ":" + e.text;
  return out + "]";
}

// A filter that only remembers what its factory was given, as text.
class ConfiguredFilter : public ::filter::filter {
 public:
  ConfiguredFilter(std::int32_t kind, std::string config) : kind_(kind), config_(std::move(config)) {}
  // Does nothing with packets, so these filters can only be told apart by their config text.
  void filterPacket(const ::filter::FilterPacketPtr&) override {}
  std::int32_t kind() const override { return kind_; }
  const std::string& config() const { return config_; }

 private:
  std::int32_t kind_;
  std::string config_;
};

::filter::FilterPtr makeDns(const RuleParser::DnsSection& s) {
  return std::make_shared<ConfiguredFilter>(::filter::kKindDns, targetText(s.defaultTarget) + " " +
                                                                     addressText(s.remoteDnsServer) + " " +
                                                                     entriesText(s.domains));
}

::filter::FilterPtr makeIpData(const RuleParser::IpDataSection& s) {
  return std::make_shared<ConfiguredFilter>(::filter::kKindIpData,
                                            targetText(s.defaultTarget) + " " + entriesText(s.addresses));
}

::filter::FilterPtr makeProcess(const RuleParser::ProcessSection& s) {
  std::string names;
  for (const auto& n : s.names) names += (names.empty() ? "" : ",") + n;
  // Names are comma-joined, matchKind follows "k", and " same" appears only when sameTarget is
  // set, as in "t2/1 k3 same [app]".
  return std::make_shared<ConfiguredFilter>(::filter::kKindProcess, targetText(s.defaultTarget) + " k" +
                                                                         std::to_string(s.matchKind) +
                                                                         (s.sameTarget ? " same" : "") + " [" +
                                                                         names + "]");
}

// "none" when the builder yields nothing, else "p<priority> <config>".
std::string build(const RuleParser::Builder& builder, const std::string& section) {
  RuleParser::BuildResult result = builder(parseJson(section));
  if (!result.filter) return "none";
  // Every factory in this file makes a ConfiguredFilter, so the cast is expected to succeed for
  // any built filter.
  auto* configured = dynamic_cast<ConfiguredFilter*>(result.filter.get());
  return "p" + std::to_string(result.priority) + " " + configured->config();
}

struct BuilderCase {
  const char* section;
  const char* expected;
};

TEST(RuleBuilders, CommonKeysDefaultsAndSkips) {
  const auto builder = RuleParser::ipDataBuilder(makeIpData);
  // A section is dropped ("none") when enable is the boolean false, when priority is present but
  // not an integer, or when default_target is a string missing from the target table. A non-string
  // default_target falls back to continue (t0/0). Entries come out local (kind 2), then block (1),
  // then remote (3), whatever the key order in the JSON. Non-string items, non-array lists and
  // unknown list keys are skipped.
  const BuilderCase cases[] = {
      {R"({})", "p0 t0/0 []"},
      {R"({"enable": false, "remote_ip_list": ["1.2.3.4"]})", "none"},
      {R"({"enable": 0})", "p0 t0/0 []"},        // only the boolean false disables
      {R"({"enable": "false"})", "p0 t0/0 []"},
      {R"({"enable": true, "priority": 7})", "p7 t0/0 []"},
      {R"({"priority": -3})", "p-3 t0/0 []"},
      {R"({"priority": "5"})", "none"},           // wrong types: the section is dropped
      {R"({"priority": [1]})", "none"},
      {R"({"priority": {"a": 1}})", "none"},
      {R"({"default_target": "Continue_Remote"})", "p0 t2/0 []"},
      {R"({"default_target": "BLOCK"})", "p0 t3/1 []"},
      {R"({"default_target": "return"})", "p0 t0/1 []"},
      {R"({"default_target": 5})", "p0 t0/0 []"},  // not a string: "continue"
      {R"({"default_target": "default", "remote_ip_list": ["1.2.3.4"]})", "none"},
      {R"({"default_target": ""})", "none"},
      {R"({"remote_ip_list": ["3.3.3.3"], "block_ip_list": ["2.2.2.2", 7, null, {"a": 1}, ["x"]],
           "local_ip_list": ["1.1.1.1", "10.0.0.0/8"], "other_list": ["9.9.9.9"]})",
       "p0 t0/0 [2:1.1.1.1,2:10.0.0.0/8,1:2.2.2.2,3:3.3.3.3]"},
      {R"({"local_ip_list": "1.1.1.1", "remote_ip_list": {"0": "2.2.2.2"}})", "p0 t0/0 []"},
  };
  for (const auto& c : cases) EXPECT_EQ(build(builder, c.section), c.expected) << c.section;
}

TEST(RuleBuilders, DnsSectionsReadListsAndServer) {
  const auto builder = RuleParser::dnsBuilder(makeDns);
  const BuilderCase cases[] = {
      {R"({})", "p0 t0/0 8.8.8.8 []"},
      {R"({"remote_dns_list": ["(.+\\.)?r\\.example"], "local_dns_list": ["l.example"],
           "block_dns_list": ["b.example", 1], "default_target": "remote", "priority": 2})",
       "p2 t2/1 8.8.8.8 [2:l.example,1:b.example,3:(.+\\.)?r\\.example]"},
      {R"({"remote_dns_server": "1.0.0.1"})", "p0 t0/0 1.0.0.1 []"},
      {R"({"remote_dns_server": "0.0.0.0"})", "p0 t0/0 8.8.8.8 []"},
      {R"({"remote_dns_server": "dns.example"})", "p0 t0/0 8.8.8.8 []"},
      {R"({"remote_dns_server": "2001:db8::1"})", "p0 t0/0 8.8.8.8 []"},
      {R"({"remote_dns_server": 16843009})", "p0 t0/0 8.8.8.8 []"},
      {R"({"default_target": "nowhere", "remote_dns_server": "1.0.0.1"})", "none"},
  };
  for (const auto& c : cases) EXPECT_EQ(build(builder, c.section), c.expected) << c.section;
}

TEST(RuleBuilders, ProcessSectionsMatchKindAndSameTarget) {
  const auto builder = RuleParser::processBuilder(makeProcess);
  // match_target maps to matchKind as follows: block 1, local 2, remote, "default", a missing key
  // or a non-string value 3, and any other word 0. Words are compared without regard to case.
  const BuilderCase cases[] = {
      {R"({"process_name_list": ["Game.exe", 3, "launcher"]})", "p0 t0/0 k3 [Game.exe,launcher]"},
      {R"({"match_target": "LOCAL", "process_name_list": ["a"]})", "p0 t0/0 k2 [a]"},
      {R"({"match_target": "block"})", "p0 t0/0 k1 []"},
      {R"({"match_target": "default"})", "p0 t0/0 k3 []"},
      {R"({"match_target": "elsewhere"})", "p0 t0/0 k0 []"},
      {R"({"match_target": 3})", "p0 t0/0 k3 []"},  // not a string: "remote"
      // The default target and the match word are the same word.
      {R"({"default_target": "remote"})", "p0 t2/1 k3 same []"},
      {R"({"default_target": "Local", "match_target": "LOCAL"})", "p0 t1/1 k2 same []"},
      {R"({"default_target": "continue_remote"})", "p0 t2/0 k3 []"},
      {R"({"default_target": "block", "match_target": "remote"})", "p0 t3/1 k3 []"},
      {R"({"process_name_list": "game.exe"})", "p0 t0/0 k3 []"},
  };
  for (const auto& c : cases) EXPECT_EQ(build(builder, c.section), c.expected) << c.section;
}

TEST(RuleTargets, TableIsCaseInsensitive) {
  using ::filter::Target;
  // Only exact words match, with case ignored; a trailing space, the empty string and "default"
  // all give no target.
  const std::pair<const char*, std::optional<Target>> cases[] = {
      {"local", Target{1, 1}},           {"remote", Target{2, 1}},          {"block", Target{3, 1}},
      {"continue", Target{0, 0}},        {"return", Target{0, 1}},          {"continue_local", Target{1, 0}},
      {"continue_remote", Target{2, 0}}, {"CoNtInUe_ReMoTe", Target{2, 0}}, {"default", std::nullopt},
      {"remote ", std::nullopt},         {"", std::nullopt},
  };
  for (const auto& [word, target] : cases) EXPECT_EQ(RuleParser::lookupTarget(word), target) << word;
}

// Documents through parse into a real framework: which section ids end up
// with which configuration.
class RuleDocuments : public ::testing::Test {
 protected:
  // All three factories are registered, so every built-in section type can produce a filter.
  RuleDocuments() {
    parser_.setDnsFactory(makeDns);
    parser_.setIpDataFactory(makeIpData);
    parser_.setProcessFactory(makeProcess);
  }

  std::map<int, std::string> parse(const std::string& document) {
    ::filter::filter_framework framework;
    parser_.parse(parseJson(document), &framework);
    std::map<int, std::string> found;
    // Only ids 1 to 8 are probed, so a filter under any other id (such as 9 below) would not show
    // up here.
    for (int section = 1; section <= 8; ++section) {
      // The reference cast throws std::bad_cast if a stored filter is not a ConfiguredFilter.
      if (auto f = framework.getFilter(section)) found[section] = dynamic_cast<ConfiguredFilter&>(*f).config();
    }
    return found;
  }

  RuleParser parser_;
};

TEST_F(RuleDocuments, OnlyRuleDocumentsWithASectionArrayAreRead) {
  const std::string sections = R"("rules": [{"type": "ip_data"}])";
  // A document is read only when it is an object whose type is the string "rule", in any case, and
  // whose "rules" is an array.
  const std::pair<std::string, bool> cases[] = {
      {R"({"type": "rule", )" + sections + "}", true},
      {R"({"type": "RULE", )" + sections + "}", true},
      {R"({"type": "rules", )" + sections + "}", false},
      {R"({)" + sections + "}", false},
      {R"({"type": ["rule"], )" + sections + "}", false},
      {R"({"type": "rule", "rules": {"0": {"type": "ip_data"}}})", false},
      {R"({"type": "rule"})", false},
      {R"([{"type": "rule"}])", false},
      {R"("rule")", false},
  };
  for (const auto& [document, read] : cases) {
    EXPECT_EQ(parse(document).count(::filter::kSectionIpData), read ? 1u : 0u) << document;
  }
}

TEST_F(RuleDocuments, SectionsAreMatchedSkippedAndDeduplicated) {
  // Non-object entries, a non-string type, an unknown type, a disabled section and one with an
  // invalid target are all skipped. Extra top-level keys such as RuleMode do not stop the parse.
  // The Ip_Data section is dropped for its string priority, so no ip_data id appears.
  const auto found = parse(R"({"type": "rule", "RuleMode": "game", "nat_dns": true, "rules": [
      "not an object", 42, null,
      {"type": {"kind": "dns"}},
      {"type": "firewall", "default_target": "block"},
      {"type": "dns", "enable": false, "local_dns_list": ["disabled"]},
      {"type": "dns", "default_target": "sideways", "local_dns_list": ["invalid"]},
      {"type": "DNS", "priority": 4, "local_dns_list": ["first"]},
      {"type": "dns", "local_dns_list": ["second"]},
      {"type": "Ip_Data", "priority": "high"},
      {"type": "process", "priority": 1, "default_target": "remote", "process_name_list": ["app"]}
  ]})");
  // The first accepted section of a type wins: the valid "second" DNS section is not used.
  // Priority is not part of the config text, so the 4 does not show.
  const std::map<int, std::string> expected = {
      {::filter::kSectionDns, "t0/0 8.8.8.8 [2:first]"},
      {::filter::kSectionProcess, "t2/1 k3 same [app]"},
  };
  EXPECT_EQ(found, expected);
}

TEST(RuleParserRegistry, KindsWithoutAFactoryOrFrameworkYieldNothing) {
  RuleParser parser;
  const Json::Value document = parseJson(R"({"type": "rule", "rules": [{"type": "dns"}, {"type": "extra"}]})");
  ::filter::filter_framework framework;
  // With no framework the parse must simply return; with one, a dns section still yields nothing
  // because no DNS factory is set, and "extra" is not yet a known type.
  parser.parse(document, nullptr);
  parser.parse(document, &framework);
  EXPECT_EQ(framework.getFilter(::filter::kSectionDns), nullptr);

  // A builder registered for a new word adds its filter under its own id.
  parser.registerSection("EXTRA", 9, [](const Json::Value&) {
    return RuleParser::BuildResult{std::make_shared<ConfiguredFilter>(::filter::kKindIpData, "extra"), 0};
  });
  parser.parse(document, &framework);
  ASSERT_NE(framework.getFilter(9), nullptr);
}

TEST(RuleParserRegistry, AThrowingBuilderEndsTheParseKeepingEarlierFilters) {
  RuleParser parser;
  parser.setIpDataFactory(makeIpData);
  parser.setProcessFactory(makeProcess);
  parser.registerSection("boom", 9, [](const Json::Value&) -> RuleParser::BuildResult {
    throw std::runtime_error("broken");
  });
  ::filter::filter_framework framework;
  // parse returns normally even though the builder throws, so the exception is caught inside it.
  // Sections before the throwing one keep their filters; later ones are never built.
  parser.parse(parseJson(R"({"type": "rule", "rules": [{"type": "ip_data"}, {"type": "boom"}, {"type": "process"}]})"),
               &framework);
  EXPECT_NE(framework.getFilter(::filter::kSectionIpData), nullptr);
  EXPECT_EQ(framework.getFilter(::filter::kSectionProcess), nullptr);
}

TEST(RuleDocumentFlags, NatDnsNeedsARuleDocumentAndABooleanTrue) {
  // natDnsEnabled is true only for a boolean true on a document whose type is "rule" in any case;
  // a number, a missing key, another type or a null document all give false.
  const std::pair<const char*, bool> cases[] = {
      {R"({"type": "Rule", "nat_dns": true})", true},
      {R"({"type": "rule", "nat_dns": false})", false},
      {R"({"type": "rule", "nat_dns": 1})", false},
      {R"({"type": "rule"})", false},
      {R"({"type": "other", "nat_dns": true})", false},
      {R"(null)", false},
  };
  for (const auto& [document, enabled] : cases) {
    EXPECT_EQ(RuleParser::natDnsEnabled(parseJson(document)), enabled) << document;
  }
}

}  // namespace
