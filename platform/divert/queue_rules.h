// The iptables rule set that feeds a diversion queue, derived from a
// compiled filter.
//
// Only packets that can match the filter should cross into user space, so
// the cheap parts of the filter (protocol, addresses, ports, loopback) become
// iptables matches. The derived rules always queue a superset of the
// matching packets: a part that iptables cannot express exactly is left out
// of its rule, never approximated the other way, and the device still checks
// the full filter on every queued packet.
//
// Pure functions of their arguments; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/divert/filter.h"

namespace divert {

enum class RuleHook { kOutput, kInput };

using IptablesArgs = std::vector<std::string>;

// The match arguments of the queue rules of one hook: a packet seen at that
// hook must be queued when it matches any of them. Empty when no packet at
// that hook can match; a single empty entry queues every packet. Each entry
// is e.g. {"-p", "udp", "-s", "10.0.0.2", "!", "-d", "10.0.0.9"}.
[[nodiscard]] std::vector<IptablesArgs> queueMatches(const Filter& filter, RuleHook hook);

struct ServiceRuleSet {
  // Commands that create and fill the service's chains (-N, -A), in order.
  std::vector<IptablesArgs> create;
  // Commands that hook the chains into the built-in ones (-I); a chain with
  // nothing to queue is left unhooked.
  std::vector<IptablesArgs> hook;
};

// The full rule set of a service, as iptables arguments (table first, e.g.
// {"-t", "mangle", "-N", "S-out"}): in each mangle chain the bypass-mark
// RETURN, then (when flowMark is not 0) the flow rules, the loopback RETURN
// when the filter excludes loopback, then the queue rules (NFQUEUE with
// --queue-bypass); in the raw chain the rule that keeps marked packets out
// of connection tracking.
//
// The flow rules let a whole connection skip the queue once the device
// released one of its packets with the flow bit added to the packet mark:
//   -m mark --mark F/F -j CONNMARK --or-mark F   the connection keeps the bit
//   -m mark --mark F/F -j MARK --and-mark ~F     the packet leaves with its own
//                                                mark (routing is unchanged)
//   -m connmark --mark F/F -j RETURN             every packet of such a
//                                                connection, both directions
[[nodiscard]] ServiceRuleSet serviceRules(const std::string& service, const Filter& filter,
                                          std::uint16_t queueNumber, std::uint32_t bypassMark,
                                          std::uint32_t flowMark);

}  // namespace divert
