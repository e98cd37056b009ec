/*
 * Builds, installs and removes the per-service ip6tables chains that block IPv6 traffic except
 * loopback, link-local and link-local multicast. Installing first clears any leftovers, then
 * creates both chains and only afterwards hooks them into OUTPUT and INPUT; a failing command
 * undoes the whole set. Removal asks a ChainListing whether each chain exists, so absent chains
 * cost no ip6tables runs.
 */
#include "platform/divert/ipv6_block.h"

#include "platform/spawn.h"

namespace divert {
namespace {

platform::SpawnResult ip6tables(std::vector<std::string> args) {
  args.insert(args.begin(), {"ip6tables", "-w", "5"});
  return platform::runProgram(args, std::chrono::seconds(20));
}

}  // namespace

std::vector<ServiceChain> ipv6BlockChains(const std::string& service) {
  return {
      {"filter", "OUTPUT", service + "-v6out"},
      {"filter", "INPUT", service + "-v6in"},
  };
}

ServiceRuleSet ipv6BlockRules(const std::string& service) {
  ServiceRuleSet set;
  for (const ServiceChain& chain : ipv6BlockChains(service)) {
    const std::string table = chain.table;
    const std::string& name = chain.name;
    const bool out = std::string(chain.builtin) == "OUTPUT";
    set.create.push_back({"-t", table, "-N", name});
    set.create.push_back({"-t", table, "-A", name, out ? "-o" : "-i", "lo", "-j", "RETURN"});
    // Outgoing traffic is let through by link-local destination, incoming by link-local source.
    set.create.push_back({"-t", table, "-A", name, out ? "-d" : "-s", "fe80::/10", "-j", "RETURN"});
    set.create.push_back({"-t", table, "-A", name, "-d", "ff02::/16", "-j", "RETURN"});
    if (out) {
      // Outgoing TCP gets a reset, so local connects fail at once instead of timing out;
      // everything else outgoing gets an ICMPv6 administratively-prohibited reply.
      set.create.push_back({"-t", table, "-A", name, "-p", "tcp", "-j", "REJECT", "--reject-with", "tcp-reset"});
      set.create.push_back({"-t", table, "-A", name, "-j", "REJECT", "--reject-with", "icmp6-adm-prohibited"});
    } else {
      set.create.push_back({"-t", table, "-A", name, "-j", "DROP"});
    }
    // Inserted at position 1 so the jump comes before every rule already in the built-in chain.
    set.hook.push_back({"-t", table, "-I", chain.builtin, "1", "-j", name});
  }
  return set;
}

bool installIpv6Block(const std::string& service) {
  if (!validServiceName(service)) return false;
  removeIpv6Block(service);
  const ServiceRuleSet rules = ipv6BlockRules(service);
  // Every create command runs before any hook, so no jump ever points at a chain still missing its
  // rules.
  for (const auto* list : {&rules.create, &rules.hook}) {
    for (const IptablesArgs& args : *list) {
      if (ip6tables(args).exitCode != 0) {
        removeIpv6Block(service);
        return false;
      }
    }
  }
  return true;
}

bool removeIpv6Block(const std::string& service) {
  ChainListing listing("ip6tables");
  return removeIpv6Block(service, listing);
}

bool removeIpv6Block(const std::string& service, ChainListing& listing) {
  if (!validServiceName(service)) return false;
  bool ok = true;
  for (const ServiceChain& c : ipv6BlockChains(service)) {
    if (!listing.exists(c)) continue;
    // Bounded like the IPv4 unhooking: several jumps are left when earlier
    // runs died midway.
    for (int i = 0; i < 64; ++i) {
      if (ip6tables({"-t", c.table, "-D", c.builtin, "-j", c.name}).exitCode != 0) break;
    }
    // Flushed before `-X`, because a chain that still holds rules cannot be deleted.
    ip6tables({"-t", c.table, "-F", c.name});
    if (ip6tables({"-t", c.table, "-X", c.name}).exitCode == 0) {
      listing.deleted(c);
    } else {
      ok = false;
    }
  }
  return ok;
}

}  // namespace divert
