// Which user-defined chains an iptables table holds, from one listing of
// the whole table (`<tool> -t <table> -S`) instead of one query per chain.
// A listing is kept for the object's life and updated with the chains the
// caller says it deleted; changes other programs make meanwhile are not
// seen, so an object serves one task and is then dropped.
//
// Threads: one at a time; exists() runs the tool and may take seconds.
#pragma once

#include <map>
#include <set>
#include <string>

namespace divert {

struct ServiceChain;

class ChainListing {
 public:
  // tool: "iptables" or "ip6tables".
  explicit ChainListing(std::string tool) : tool_(std::move(tool)) {}

  // Whether the chain exists in its table. A table that cannot be listed
  // holds no chain, and is listed again on the next question.
  bool exists(const ServiceChain& chain);
  // Notes that the caller deleted the chain.
  void deleted(const ServiceChain& chain);

 private:
  std::string tool_;
  std::map<std::string, std::set<std::string>> tables_;
};

}  // namespace divert
