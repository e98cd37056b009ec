/*
 * Tears down and inspects a service's iptables chains by running iptables as a child process with
 * a 20-second limit. serviceChains derives the three mangle and raw chain names, and
 * validServiceName guards each public method. remove runs stop before flushing and deleting
 * chains, and both skip any chain the ipv4_ listing does not report.
 */
#include "platform/divert/service_control.h"

#include "platform/divert/ipv6_block.h"

#include "platform/spawn.h"

namespace divert {
namespace {

platform::SpawnResult iptables(std::vector<std::string> args) {
  // "-w 5" makes iptables wait up to five seconds for the xtables lock rather than fail while
  // another iptables run holds it.
  args.insert(args.begin(), {"iptables", "-w", "5"});
  return platform::runProgram(args, std::chrono::seconds(20));
}

}  // namespace

std::vector<ServiceChain> serviceChains(const std::string& service) {
  return {
      {"mangle", "OUTPUT", service + "-out"},
      {"mangle", "INPUT", service + "-in"},
      {"raw", "OUTPUT", service + "-raw"},
  };
}

bool validServiceName(const std::string& service) {
  if (service.empty() || service.size() > 20) return false;
  // A leading "-" would read as an iptables option.
  if (service[0] == '-' || service[0] == '.') return false;
  for (char ch : service) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                    ch == '.' || ch == '_' || ch == '-';
    if (!ok) return false;
  }
  return true;
}

bool ServiceControl::stop(const std::string& service) {
  if (!validServiceName(service)) return false;
  bool ok = true;
  for (const auto& c : serviceChains(service)) {
    if (!ipv4_.exists(c)) continue;
    // A built-in chain may hold several jumps when earlier runs died midway;
    // delete until none is left, bounded so a stuck iptables cannot spin us.
    for (int i = 0; i < 64; ++i) {
      if (iptables({"-t", c.table, "-D", c.builtin, "-j", c.name}).exitCode != 0) break;
    }
    // A jump still found after the delete loop was not removed, so the result turns false; a
    // failing -D only means no jump was left.
    if (iptables({"-t", c.table, "-C", c.builtin, "-j", c.name}).exitCode == 0) ok = false;
  }
  return ok;
}

bool ServiceControl::remove(const std::string& service) {
  if (!validServiceName(service)) return false;
  bool ok = stop(service);
  for (const auto& c : serviceChains(service)) {
    if (!ipv4_.exists(c)) continue;
    iptables({"-t", c.table, "-F", c.name});
    // -X runs after the flush because iptables refuses to delete a chain that still holds rules;
    // success is reported to ipv4_ through deleted(c).
    if (iptables({"-t", c.table, "-X", c.name}).exitCode == 0) {
      ipv4_.deleted(c);
    } else {
      ok = false;
    }
  }
  if (!removeIpv6Block(service, ipv6_)) ok = false;
  return ok;
}

bool ServiceControl::exists(const std::string& service) {
  if (!validServiceName(service)) return false;
  for (const auto& c : serviceChains(service)) {
    if (ipv4_.exists(c)) return true;
  }
  return false;
}

}  // namespace divert
