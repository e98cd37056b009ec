/*
 * Caches the names of user chains per table from one `-S` listing run with a 20-second limit, so
 * repeated checks call the tool only once per table. `deleted()` keeps that cache in step after a
 * chain is removed.
 */
#include "platform/divert/chain_listing.h"

#include <sstream>

#include "platform/divert/service_control.h"
#include "platform/spawn.h"

namespace divert {

bool ChainListing::exists(const ServiceChain& chain) {
  auto it = tables_.find(chain.table);
  if (it == tables_.end()) {
    const platform::SpawnResult r =
        platform::runProgram({tool_, "-w", "5", "-t", chain.table, "-S"}, std::chrono::seconds(20));
    // A failed listing is not cached, so the next check for that table runs the tool again.
    if (r.exitCode != 0) return false;
    // Each user chain is listed as "-N <name>" (built-in ones as "-P").
    std::set<std::string> names;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
      if (line.starts_with("-N ")) names.insert(line.substr(3));
    }
    it = tables_.emplace(chain.table, std::move(names)).first;
  }
  return it->second.contains(chain.name);
}

void ChainListing::deleted(const ServiceChain& chain) {
  if (auto it = tables_.find(chain.table); it != tables_.end()) it->second.erase(chain.name);
}

}  // namespace divert
