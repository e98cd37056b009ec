/*
 * Decides outbound TCP/UDP packets from the local tunnel by the process that owns their socket,
 * using caches filled from owner snapshots. filterPacket looks the owner up on the receiving
 * thread; a miss defers the packet, and the resumed pass waits in awaitRefreshAfter for a refresh
 * that started after the miss, then looks again. refresh records each snapshot process with a kind
 * taken from its name, its cached parent or a parent built on the spot, then maps TCP four-tuples
 * and UDP local ports to those records.
 */
#include "engine/filters/process_filter.h"

#include <mutex>
#include <unordered_set>

#include "base/text.h"

namespace filter {

filter_process::filter_process(std::shared_ptr<platform::SocketOwnerSource> owners, Target defaultTarget,
                               bool sameTarget, const ProcessFilterSettings& settings)
    : owners_(std::move(owners)), defaultTarget_(defaultTarget), sameTarget_(sameTarget) {
  // A name listed with kListNone stops inheritance: refresh gives that process kind 0 instead of
  // its parent's, and its children inherit 0.
  for (const auto& name : settings.builtinNames) addName(name, kListNone);
}

void filter_process::addName(std::string_view name, std::int32_t kind) {
  std::unique_lock lock(namesLock_);
  // A repeated name replaces its kind, but records already cached under the same pid and name keep
  // the old kind.
  names_[base::asciiLower(name)] = kind;
}

filter_process::LiveProcessPtr filter_process::process(std::uint32_t pid) const {
  std::shared_lock lock(namesLock_);
  const auto it = processes_.find(pid);
  return it == processes_.end() ? nullptr : it->second;
}

filter_process::LiveProcessPtr filter_process::lookupOwner(const tunnel::ip_packet& p) const {
  // Callers have checked ipHeader and that a TCP or UDP header exists; without TCP the UDP header
  // is used.
  if (p.tcpHeader != nullptr) {
    // Copies: the header fields are packed and cannot bind to references.
    const std::uint32_t src = p.ipHeader->srcAddr;
    const std::uint32_t dst = p.ipHeader->dstAddr;
    const std::uint16_t sport = p.tcpHeader->srcPort;
    const std::uint16_t dport = p.tcpHeader->dstPort;
    // Same field order as refresh's {localAddress, localPort, remoteAddress, remotePort}, since an
    // outbound packet's source is the local side.
    const TcpKey key{src, sport, dst, dport};
    std::shared_lock lock(tcpLock_);
    const auto it = tcpOwners_.find(key);
    return it == tcpOwners_.end() ? nullptr : it->second;
  }
  const std::uint16_t sport = p.udpHeader->srcPort;
  std::shared_lock lock(udpLock_);
  // UDP owners are found by local port alone.
  const auto it = udpOwners_.find(sport);
  return it == udpOwners_.end() ? nullptr : it->second;
}

void filter_process::filterPacket(const FilterPacketPtr& fp) {
  filter_packet& packet = *fp;
  if (packet.from != kTargetLocal || !packet.packet || packet.inbound()) return;
  const tunnel::ip_packet& p = *packet.packet;
  if (p.ipHeader == nullptr || (p.tcpHeader == nullptr && p.udpHeader == nullptr)) return;

  // Every eligible packet gets the default target without a lookup.
  if (sameTarget_) return packet.applyListKind(kListNone, defaultTarget_);

  // Read before the lookup: a refresh numbered above it started after the
  // miss, so its tables hold every socket that existed at the miss.
  const std::uint64_t seen = packet.resumed == 0 ? 0 : refreshesStarted_.load();
  LiveProcessPtr owner = lookupOwner(p);
  if (!owner) {
    // The framework later resumes the chain from this filter on a worker, with resumed = 1.
    if (packet.resumed == 0) {
      packet.state = kStateDeferred;
      return;
    }
    // Example: seen = 5 while refresh 6 runs; refresh 6 serves, because it started after the read.
    awaitRefreshAfter(seen);
    owner = lookupOwner(p);
    // Still unknown: state stays undecided and later filters run.
    if (!owner) return;
  }
  // Kind 0 or an unknown kind applies defaultTarget_.
  packet.applyListKind(owner->kind, defaultTarget_);
}

filter_process::RefreshCounters filter_process::refreshCounters() const {
  std::lock_guard lock(refreshLock_);
  return {refreshesStarted_.load(), refreshWaiters_};
}

void filter_process::awaitRefreshAfter(std::uint64_t seen) {
  std::unique_lock lock(refreshLock_);
  ++refreshWaiters_;
  // Whatever happens, this pass stops waiting and a refresh it runs ends.
  struct Leave {
    filter_process& self;
    std::unique_lock<std::mutex>& lock;
    std::uint64_t running = 0;  // number of the refresh this thread runs
    ~Leave() {
      // refresh may throw with the lock released; the guard relocks, clears refreshRunning_ and
      // wakes the waiters anyway.
      if (!lock.owns_lock()) lock.lock();
      if (running != 0) finish();
      --self.refreshWaiters_;
    }
    void finish() {
      self.refreshRunning_ = false;
      self.refreshesFinished_ = running;
      running = 0;
      self.refreshDone_.notify_all();
    }
  } leave{*this, lock};

  // Refreshes run one after another, so the first one that starts after
  // `seen` is numbered seen + 1; a later one serves as well.
  while (refreshesFinished_ <= seen) {
    // Another thread's refresh may have started before the miss, so the finished count is checked
    // again after it ends.
    if (refreshRunning_) {
      refreshDone_.wait(lock);
      continue;
    }
    refreshRunning_ = true;
    // Example: with 5 started, this refresh is number 6, which is above any seen read earlier, so
    // one run ends the loop.
    leave.running = refreshesStarted_.fetch_add(1) + 1;
    // Released so that new misses can queue and lookups continue during the slow snapshot.
    lock.unlock();
    (void)refresh();  // a failed refresh leaves the caches as they were
    lock.lock();
    leave.finish();
  }
}

bool filter_process::refresh() {
  platform::OwnerSnapshot snap;
  // Nothing is changed when the snapshot fails.
  if (!owners_ || !owners_->snapshot(snap)) return false;

  std::unordered_map<std::uint32_t, const platform::ProcessEntry*> current;
  current.reserve(snap.processes.size());
  for (const auto& entry : snap.processes) {
    if (entry.pid != 0) current.emplace(entry.pid, &entry);
  }

  {
    std::unique_lock lock(namesLock_);
    std::unordered_set<std::uint32_t> inProgress;  // guards against parent-chain loops

    // Builds (or keeps) the record of one enumerated process; returns it.
    auto build = [&](auto& self, const platform::ProcessEntry& entry) -> LiveProcessPtr {
      const std::string name = base::asciiLower(entry.name);
      // A pid reused under another name gets a fresh record.
      if (const auto it = processes_.find(entry.pid); it != processes_.end() && it->second->name == name) {
        return it->second;
      }
      auto info = std::make_shared<LiveProcessInfo>();
      info->pid = entry.pid;
      info->name = name;
      info->parentPid = entry.parentPid;
      if (const auto listed = names_.find(name); listed != names_.end()) {
        info->kind = listed->second;
      } else if (const auto known = processes_.find(entry.parentPid);
                 entry.parentPid != 0 && known != processes_.end()) {
        info->kind = known->second->kind;
      } else if (const auto parent = current.find(entry.parentPid);
                 entry.parentPid != 0 && parent != current.end() && !inProgress.contains(entry.parentPid)) {
        inProgress.insert(entry.pid);
        const LiveProcessPtr built = self(self, *parent->second);
        inProgress.erase(entry.pid);
        info->kind = built ? built->kind : kListNone;
      }
      processes_[entry.pid] = info;
      return info;
    };
    for (const auto& [pid, entry] : current) {
      inProgress.clear();
      build(build, *entry);
    }
  }

  auto cached = [&](std::uint32_t pid) -> LiveProcessPtr {
    if (pid == 0) return nullptr;
    std::shared_lock lock(namesLock_);
    const auto it = processes_.find(pid);
    return it == processes_.end() ? nullptr : it->second;
  };
  for (const auto& row : snap.tcp) {
    LiveProcessPtr info = cached(row.pid);
    if (!info) continue;
    const TcpKey key{row.localAddress, row.localPort, row.remoteAddress, row.remotePort};
    std::unique_lock lock(tcpLock_);
    auto& slot = tcpOwners_[key];
    if (slot != info) slot = std::move(info);
  }
  for (const auto& row : snap.udp) {
    LiveProcessPtr info = cached(row.pid);
    if (!info) continue;
    std::unique_lock lock(udpLock_);
    // Rows sharing a local port leave the record of the last one.
    auto& slot = udpOwners_[row.localPort];
    if (slot != info) slot = std::move(info);
  }
  return true;
}

}  // namespace filter
