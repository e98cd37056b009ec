// The diversion "service": the iptables rule set that a diversion handle
// installs, named after the service. Stopping a service unhooks its chains
// from the built-in chains; deleting it removes the chains themselves. Both
// are safe to call when nothing of the service exists, and both clean up what
// a previous run left behind when it died.
//
// Chains of service S:
//   mangle "S-out" jumped to from OUTPUT   (packets leaving this host)
//   mangle "S-in"  jumped to from INPUT    (packets delivered to this host)
//   raw    "S-raw" jumped to from OUTPUT   (re-injected packets skip conntrack)
#pragma once

#include <string>
#include <vector>

#include "platform/divert/chain_listing.h"

namespace divert {

struct ServiceChain {
  const char* table;
  const char* builtin;  // the built-in chain that jumps to it
  std::string name;
};

// The chains of a service, in the order they are hooked.
std::vector<ServiceChain> serviceChains(const std::string& service);

// True when the name can name iptables chains: 1-20 characters of letters,
// digits, '.', '_' and '-'.
bool validServiceName(const std::string& service);

// Which chains exist is listed once per table and kept for the object's
// life (chain_listing.h): use a fresh object for each task.
class ServiceControl {
 public:
  virtual ~ServiceControl() = default;
  // Removes every jump from the built-in chains to the service's chains.
  // Returns false when the name is invalid or iptables fails unexpectedly.
  virtual bool stop(const std::string& service);
  // Flushes and deletes the service's chains (stopping it first), and its
  // IPv6 block (ipv6_block.h).
  virtual bool remove(const std::string& service);
  // Whether any chain of the service exists.
  virtual bool exists(const std::string& service);

 private:
  ChainListing ipv4_{"iptables"};
  ChainListing ipv6_{"ip6tables"};
};

}  // namespace divert
