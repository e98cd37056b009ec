// The IPv6 block of a diversion service: while a session runs, IPv6 that
// would leave the machine or arrive from outside it is refused in the
// kernel, since the diversion only carries IPv4 and a dual-stack program
// would otherwise reach a server over IPv6 past every rule.
//
// Kept open: loopback (which also carries traffic between the machine's
// own addresses), link-local unicast (fe80::/10) and link-scope multicast
// (ff02::/16), so neighbour discovery and router advertisements keep
// working and IPv6 is usable again the moment the block is removed.
//
// How it refuses, chosen so that programs fall back to IPv4 at once:
// outbound TCP is answered with a reset (connect fails with ECONNREFUSED
// without waiting for retransmissions), any other outbound packet is
// rejected with ICMPv6 "administratively prohibited" (the sender's send
// fails with EPERM at once); inbound packets are dropped silently, as any
// firewall does for unsolicited traffic.
//
// Chains of service S (ip6tables, table filter):
//   "S-v6out" jumped to from OUTPUT
//   "S-v6in"  jumped to from INPUT
// They belong to the service: ServiceControl::remove deletes them together
// with the IPv4 chains, so the block of a run that died is removed with its
// stale rule set at start-up.
//
// Threads: any; the functions run ip6tables and take up to seconds.
#pragma once

#include <string>
#include <vector>

#include "platform/divert/queue_rules.h"
#include "platform/divert/service_control.h"

namespace divert {

// The block's chains, in the order they are hooked.
[[nodiscard]] std::vector<ServiceChain> ipv6BlockChains(const std::string& service);

// The block as ip6tables arguments (table first).
[[nodiscard]] ServiceRuleSet ipv6BlockRules(const std::string& service);

// Removes what an earlier block of the service left, then installs the
// block. False when the name is invalid or ip6tables fails; the block is then
// removed again (a machine without IPv6 support has nothing to block).
[[nodiscard]] bool installIpv6Block(const std::string& service);

// Unhooks and deletes the block's chains; true when none is left. Safe when
// nothing of the block exists.
bool removeIpv6Block(const std::string& service);
// The same, asking `listing` (of ip6tables) which chains exist.
bool removeIpv6Block(const std::string& service, ChainListing& listing);

}  // namespace divert
