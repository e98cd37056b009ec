// The process filter of the classification chain: decides outbound TCP/UDP
// packets by the program that owns their socket, or the listed program that
// started it (directly or further up the parent chain).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "engine/filters/filter.h"
#include "engine/filters/filter_packet.h"
#include "platform/socket_owners.h"

namespace filter {

// Settings of the process filter that do not come from the rule.
struct ProcessFilterSettings {
  // Programs whose children never inherit a listed program's destination:
  // system launchers, session managers and desktop shells that start
  // unrelated programs. Added with kind 0 at construction; a rule may give
  // one of them a list kind (addName replaces it).
  std::vector<std::string> builtinNames = {"systemd", "init", "dbus-daemon", "gnome-shell", "plasmashell",
                                           "xfce4-session"};
};

// Decides packets with from = 1, outbound, IPv4 and TCP or UDP. The owner of
// the packet's socket is looked up in caches (TCP by the four address
// fields, UDP by the local port) on the receiving thread; a miss defers the
// packet, and the worker waits for a refresh of the caches from the
// SocketOwnerSource that started after its miss and looks again (still
// unknown: no decision). Such refreshes are shared: one runs at a time, and
// every packet that missed while it was running waits for the next one,
// which then serves all of them. A process's kind is its name's
// list kind when it is listed (built-in names included), else its parent's
// kind, else 0; kind 0 applies the section's default target. Caches only
// grow for the filter's lifetime.
//
// Threads: filterPacket and addName may run concurrently; a resumed pass
// that misses blocks its worker until its refresh is done. refresh() may
// also be called directly and concurrently with everything else. The owner
// source must be safe for concurrent calls.
class filter_process final : public ::filter::filter {
 public:
  struct LiveProcessInfo {
    std::uint32_t pid = 0;
    std::string name;  // lower case (ASCII letters), UTF-8
    std::uint32_t parentPid = 0;
    std::int32_t kind = kListNone;
  };
  using LiveProcessPtr = std::shared_ptr<const LiveProcessInfo>;

  // sameTarget: the default target word equals the match word; every
  // eligible packet then gets the default target without a lookup.
  // `owners` must not be null.
  filter_process(std::shared_ptr<platform::SocketOwnerSource> owners, Target defaultTarget, bool sameTarget,
                 const ProcessFilterSettings& settings = {});

  void filterPacket(const FilterPacketPtr& packet) override;
  [[nodiscard]] std::int32_t kind() const override { return kKindProcess; }

  // names[lower-case name] = kind.
  void addName(std::string_view name, std::int32_t kind);

  // Re-reads the owner tables and extends the caches. False when a table
  // could not be read (the caches then stay as they were). Called by the
  // worker pass; public for tests and for warming the caches.
  bool refresh();

  // The cached process of a pid, or null.
  [[nodiscard]] LiveProcessPtr process(std::uint32_t pid) const;

  // Refreshes started for resumed misses so far, and the resumed passes
  // waiting for one (or running it) right now. For diagnostics and tests.
  struct RefreshCounters {
    std::uint64_t started = 0;
    std::uint32_t waiting = 0;
  };
  [[nodiscard]] RefreshCounters refreshCounters() const;

 private:
  using TcpKey = std::tuple<std::uint32_t, std::uint16_t, std::uint32_t, std::uint16_t>;

  [[nodiscard]] LiveProcessPtr lookupOwner(const tunnel::ip_packet& packet) const;
  // Returns once a refresh numbered above `seen` (a value of
  // refreshesStarted_ read before the miss) has finished, running it on this
  // thread when none is running.
  void awaitRefreshAfter(std::uint64_t seen);

  const std::shared_ptr<platform::SocketOwnerSource> owners_;
  const Target defaultTarget_;
  const bool sameTarget_;

  mutable std::shared_mutex namesLock_;  // names_ and processes_
  std::map<std::string, std::int32_t> names_;
  std::unordered_map<std::uint32_t, LiveProcessPtr> processes_;

  mutable std::shared_mutex udpLock_;
  std::unordered_map<std::uint16_t, LiveProcessPtr> udpOwners_;

  mutable std::shared_mutex tcpLock_;
  std::map<TcpKey, LiveProcessPtr> tcpOwners_;

  // Refreshes for resumed misses, numbered from 1 in the order they start.
  mutable std::mutex refreshLock_;
  std::condition_variable refreshDone_;
  std::atomic<std::uint64_t> refreshesStarted_{0};  // changed under refreshLock_
  std::uint64_t refreshesFinished_ = 0;             // number of the last one finished
  bool refreshRunning_ = false;
  std::uint32_t refreshWaiters_ = 0;
};

}  // namespace filter
