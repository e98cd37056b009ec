// Wiring of the address-list and process filters into the rule parser.
#pragma once

#include <memory>

#include "engine/filters/process_filter.h"
#include "engine/filters/rule_parser.h"
#include "platform/socket_owners.h"

namespace filter {

// Installs the "ip_data" and "process" factories on `parser`: an "ip_data"
// section becomes a filter_ip_data with its entries added in section order;
// a "process" section becomes a filter_process reading `owners` (null: the
// running kernel, SystemSocketOwners) with `settings`' built-in names and
// every listed name given the section's match kind. Meant for start-up,
// before rule documents are parsed; the session calls it once on
// RuleParser::instance().
void registerIpDataAndProcessFactories(RuleParser& parser,
                                       std::shared_ptr<platform::SocketOwnerSource> owners = nullptr,
                                       ProcessFilterSettings settings = {});

}  // namespace filter
