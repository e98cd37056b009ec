#pragma once

// This host's IPv4 addresses, as the network namespace sees them in which the
// object was made. The diversion device asks it before injecting an inbound
// packet: the kernel delivers a raw packet to a local destination, but one to
// any other address is routed out again with a foreign source.

#include <chrono>
#include <cstdint>
#include <shared_mutex>
#include <vector>

namespace divert {

class LocalAddresses {
 public:
  // Opens a route netlink socket in the calling thread's network namespace;
  // every later lookup reads that namespace's addresses, whichever thread
  // asks.
  LocalAddresses();
  ~LocalAddresses();
  LocalAddresses(const LocalAddresses&) = delete;
  LocalAddresses& operator=(const LocalAddresses&) = delete;

  // True for 127.0.0.0/8 and every address assigned to an interface.
  // Addresses are cached; a miss re-reads them, at most once per
  // kRefreshInterval, so an address added a moment ago may read as foreign
  // for that long. Any thread.
  [[nodiscard]] bool contains(std::uint32_t address);  // network order

  static constexpr std::chrono::milliseconds kRefreshInterval{200};

 private:
  bool containsCached(std::uint32_t address) const;
  void refreshLocked();

  int fd_ = -1;
  mutable std::shared_mutex mutex_;
  std::vector<std::uint32_t> addresses_;
  std::chrono::steady_clock::time_point lastRefresh_{};
  bool refreshed_ = false;
};

}  // namespace divert
