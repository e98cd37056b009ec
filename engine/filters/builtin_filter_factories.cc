/*
 * Installs two factories on the rule parser: each ip_data section becomes a filter_ip_data fed its
 * addresses in order, and each process section becomes a filter_process fed its names with the
 * section's match kind.
 */
#include "engine/filters/builtin_filter_factories.h"

#include "engine/filters/address_filters.h"

namespace filter {

void registerIpDataAndProcessFactories(RuleParser& parser, std::shared_ptr<platform::SocketOwnerSource> owners,
                                       ProcessFilterSettings settings) {
  parser.setIpDataFactory([](const RuleParser::IpDataSection& section) -> FilterPtr {
    auto made = std::make_shared<filter_ip_data>(section.defaultTarget);
    for (const auto& entry : section.addresses) made->addEntry(entry.text, entry.kind);
    return made;
  });
  // Defaulted before capture, so every process filter this parser builds shares the same owner
  // source.
  if (!owners) owners = std::make_shared<platform::SystemSocketOwners>();
  parser.setProcessFactory(
      [owners = std::move(owners), settings = std::move(settings)](const RuleParser::ProcessSection& section) -> FilterPtr {
        auto made = std::make_shared<filter_process>(owners, section.defaultTarget, section.sameTarget, settings);
        for (const auto& name : section.names) made->addName(name, section.matchKind);
        return made;
      });
}

}  // namespace filter
