#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <libmnl/libmnl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <libnetfilter_queue/libnetfilter_queue.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "platform/divert/device.h"
#include "platform/divert/filter.h"
#include "platform/divert/local_addresses.h"
#include "platform/divert/packet_helpers.h"
#include "platform/divert/queue_rules.h"
#include "platform/divert/service_control.h"
#include "platform/spawn.h"

namespace divert {
namespace {

constexpr std::uint16_t kPacketMessage = (NFNL_SUBSYS_QUEUE << 8) | NFQNL_MSG_PACKET;
// A queue message holds up to 0xFFFF payload bytes plus its headers and
// attributes; a slot this large is never cut. The size is an odd number of
// cache lines: with a power-of-two stride the heads of all slots, which a
// batch of small packets touches, would compete for the same few cache sets.
constexpr std::size_t kCacheLine = 64;
constexpr std::size_t kSlotSize = ((0xFFFF + 4096) / (2 * kCacheLine) + 1) * 2 * kCacheLine + kCacheLine;

std::int64_t monotonicNanos() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A number unique to the calling thread for the life of the process (thread
// ids can be reused; these are not).
std::uint64_t threadToken() {
  static std::atomic<std::uint64_t> next{1};
  thread_local const std::uint64_t token = next.fetch_add(1, std::memory_order_relaxed);
  return token;
}

bool sameNamespace(int nsFd) {
  struct stat saved {}, current {};
  if (fstat(nsFd, &saved) != 0 || stat("/proc/thread-self/ns/net", &current) != 0) return true;
  return saved.st_ino == current.st_ino && saved.st_dev == current.st_dev;
}

// Runs f in the network namespace nsFd refers to. A namespace is a
// per-thread property, so a foreign caller gets a short-lived thread that
// joins it; the caller's own thread never moves.
template <typename F>
void inNamespace(int nsFd, F&& f) {
  if (nsFd < 0 || sameNamespace(nsFd)) {
    f();
    return;
  }
  std::thread worker([&] {
    if (setns(nsFd, CLONE_NEWNET) == 0) f();
  });
  worker.join();
}

// Exit status of a failed iptables run, or an errno when it could not run.
int iptables(const IptablesArgs& args) {
  std::vector<std::string> argv{"iptables", "-w", "5"};
  argv.insert(argv.end(), args.begin(), args.end());
  const platform::SpawnResult r = platform::runProgram(argv, std::chrono::seconds(20));
  if (r.exitCode == 0) return 0;
  if (r.timedOut) return ETIMEDOUT;
  return r.exitCode > 0 ? r.exitCode : ENOENT;
}

class NfqueueDevice final : public Device {
 public:
  explicit NfqueueDevice(DeviceOptions options) : options_(std::move(options)) {
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) wakeError_ = errno;
  }

  ~NfqueueDevice() override {
    close();
    if (wakeFd_ >= 0) ::close(wakeFd_);
  }

  int open(std::string_view filterText, int layer, int priority, std::uint64_t flags) override {
    close();
    std::unique_lock lock(lifecycle_);
    if (layer != kLayerNetwork || priority < kPriorityMin || priority > kPriorityMax || (flags & ~kFlagsAll) != 0 ||
        (flags & (kFlagSniff | kFlagDrop)) == (kFlagSniff | kFlagDrop)) {
      return fail(kResultInvalidParameter, kErrorInvalidParameter);
    }
    std::optional<Filter> filter = Filter::compile(filterText);
    if (!filter) return fail(kResultInvalidParameter, kErrorInvalidParameter);
    if (wakeFd_ < 0) return fail(kResultNoThreadEvent, wakeError_);

    filter_ = std::move(filter);
    flags_ = flags;
    const int result = openLocked();
    if (result != kResultOk) {
      const int error = lastError_.load();
      closeLocked();
      lastError_ = error;
      return result;
    }
    open_ = true;
    return kResultOk;
  }

  int recv(void* packet, std::size_t capacity, Address* address, std::size_t* readLength) override {
    if (closing_.load(std::memory_order_acquire)) return fail(kResultNoHandle, EBADF);
    std::shared_lock lock(lifecycle_);
    if (!open_) return fail(kResultNoHandle, EBADF);
    std::lock_guard reader(recvMutex_);
    readerToken_.store(threadToken(), std::memory_order_relaxed);
    for (;;) {
      if (cancelled_.load(std::memory_order_acquire)) {
        flushPending();
        return fail(kResultDeviceCallFailed, ECANCELED);
      }
      if (readyNext_ < ready_.size()) {
        if (readyNext_ % kTrimEvery == 0 && readyNext_ > 0) {
          // Packets given up so far in a long batch go now: the sockets
          // they came from count them until they are freed.
          (void)trimHeld(monotonicNanos());
          flushMessages();
        }
        const Ready& r = ready_[readyNext_++];
        const std::size_t n = std::min(capacity, r.length);
        if (n > 0) std::memcpy(packet, r.data, n);
        if (address != nullptr) *address = r.address;
        if (readLength != nullptr) *readLength = n;
        lastId_ = r.id;
        lastHeld_ = r.held;
        lastFlow_ = r.flow;
        return kResultOk;
      }
      lastHeld_ = false;
      // Nothing injected by this thread may wait while it sleeps, and held
      // packets past their bounds go now.
      const int timeout = trimHeld(monotonicNanos());
      flushPending();
      pollfd fds[2] = {{nlFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
      const int ready = ::poll(fds, 2, timeout);
      if (ready == 0) continue;  // the oldest held packet reached its age
      if (ready < 0) {
        if (errno == EINTR) continue;
        return fail(kResultDeviceCallFailed, errno);
      }
      if (fds[1].revents != 0) continue;  // cancelled: reported at the top
      const int n = recvmmsg(nlFd_, msgs_.data(), static_cast<unsigned>(msgs_.size()), MSG_DONTWAIT, nullptr);
      if (n < 0) {
        if (errno == ENOBUFS) {
          // The socket overflowed and the kernel dropped packets; the queue
          // itself keeps working.
          overruns_.fetch_add(1, std::memory_order_relaxed);
          continue;
        }
        if (errno == EAGAIN || errno == EINTR) continue;
        return fail(kResultDeviceCallFailed, errno);
      }
      processBatch(static_cast<unsigned>(n));
    }
  }

  int send(const void* packet, std::size_t length, const Address& address, std::size_t* writeLength) override {
    return sendPacket(packet, length, address, writeLength, false);
  }

  int sendAndBypassFlow(const void* packet, std::size_t length, const Address& address,
                        std::size_t* writeLength) override {
    return sendPacket(packet, length, address, writeLength, true);
  }

  void discardLast() override {
    if (closing_.load(std::memory_order_acquire)) return;
    std::shared_lock lock(lifecycle_);
    if (!open_ || readerToken_.load(std::memory_order_relaxed) != threadToken()) return;
    std::unique_lock reader(recvMutex_, std::try_to_lock);
    if (!reader.owns_lock() || readerToken_.load(std::memory_order_relaxed) != threadToken() || !lastHeld_) return;
    lastHeld_ = false;
    std::lock_guard held(heldMutex_);
    // Usually the newest entry: look from the back.
    for (auto it = held_.rbegin(); it != held_.rend() && it->id >= lastId_; ++it) {
      if (it->id != lastId_) continue;
      if (it->state == Held::kWaiting) {
        unindex(*it);
        it->state = Held::kDiscard;
        ++heldDiscards_;
        markGivenUp(lastFlow_);
      }
      return;
    }
  }

 private:
  int sendPacket(const void* packet, std::size_t length, const Address& address, std::size_t* writeLength,
                 bool bypassFlow) {
    if (closing_.load(std::memory_order_acquire)) return fail(kResultNoHandle, EBADF);
    std::shared_lock lock(lifecycle_);
    if (!open_) return fail(kResultNoHandle, EBADF);
    if (packet == nullptr || length < sizeof(IpHeader) || length > kMaxPacketSize) {
      return fail(kResultDeviceCallFailed, EINVAL);
    }
    const auto* bytes = static_cast<const std::uint8_t*>(packet);
    if ((bytes[0] >> 4) != 4) return fail(kResultDeviceCallFailed, EAFNOSUPPORT);
    if (address.Direction == kDirectionInbound) {
      // The raw socket would route a packet for a foreign destination out
      // again, with a source that is not ours: such packets (late replies of
      // an ended session, ICMP from the node for a flow no longer
      // translated) are dropped here.
      IpHeader ip;
      std::memcpy(&ip, bytes, sizeof ip);
      if (localAddresses_ == nullptr || !localAddresses_->contains(ip.dstAddr)) {
        foreignInbound_.fetch_add(1, std::memory_order_relaxed);
        return fail(kResultDeviceCallFailed, EADDRNOTAVAIL);
      }
    }
    const bool pseudo = address.PseudoIPChecksum || address.PseudoTCPChecksum || address.PseudoUDPChecksum;
    const std::uint32_t ifIdx = address.Direction == kDirectionOutbound ? address.IfIdx : 0;
    if (!pseudo && heldCount_.load(std::memory_order_relaxed) != 0) {
      if (const int r = releaseHeld(bytes, length, address, bypassFlow); r >= 0) {
        if (r != kResultOk) return r;
        if (writeLength != nullptr) *writeLength = length;
        return kResultOk;
      }
    }
    // A flow that went to the tunnel and now comes back to this side is
    // held again from its next packet on.
    if (address.Direction == kDirectionOutbound) clearGivenUp(flowKey(bytes, length));

    // The receiving thread re-injects while more packets of its batch wait:
    // collect them and send the lot with one system call once the batch is
    // done (or recv is about to wait), instead of one call per packet. With
    // the injection thread every packet of the receiving thread takes that
    // way, so that none overtakes one still on its way out; the batch then
    // leaves while this thread reads the next one.
    if (readerToken_.load(std::memory_order_relaxed) == threadToken()) {
      std::unique_lock reader(recvMutex_, std::try_to_lock);
      if (reader.owns_lock() && readerToken_.load(std::memory_order_relaxed) == threadToken()) {
        const bool batchDone = readyNext_ >= ready_.size();
        if (!batchDone || injectorRunning_) {
          if (!deferSend(bytes, length, address, ifIdx)) return fail(kResultDeviceCallFailed, ENOMEM);
          if (batchDone) flushPending();
          if (writeLength != nullptr) *writeLength = length;
          return kResultOk;
        }
        flushPending();
      }
    }

    if (pseudo) {
      // The kernel computes no transport checksum for a raw socket: finish
      // the ones the record marks as left to the hardware, on a copy.
      thread_local std::vector<std::uint8_t> copy;
      copy.assign(bytes, bytes + length);
      completeChecksums(copy.data(), copy.size(), address);
      bytes = copy.data();
    }
    Outgoing out(bytes, length, ifIdx);
    const ssize_t n = ::sendmsg(rawFd_, &out.msg, 0);
    if (n < 0) return fail(kResultDeviceCallFailed, errno);
    sent_.fetch_add(1, std::memory_order_relaxed);
    if (writeLength != nullptr) *writeLength = static_cast<std::size_t>(n);
    return kResultOk;
  }

  void cancel() override {
    cancelled_.store(true, std::memory_order_release);
    wake();
  }

  void close() override {
    closing_.store(true, std::memory_order_release);
    cancel();
    {
      std::unique_lock lock(lifecycle_);
      closeLocked();
      if (wakeFd_ >= 0) {
        std::uint64_t drained = 0;
        (void)!::read(wakeFd_, &drained, sizeof drained);
      }
      cancelled_.store(false, std::memory_order_release);
    }
    closing_.store(false, std::memory_order_release);
  }

  bool isOpen() const override { return open_.load(); }

  int lastError() const override { return lastError_.load(); }

  DeviceStats stats() const override {
    DeviceStats s;
    s.queued = queued_.load(std::memory_order_relaxed);
    s.taken = taken_.load(std::memory_order_relaxed);
    s.passed = passed_.load(std::memory_order_relaxed);
    s.overruns = overruns_.load(std::memory_order_relaxed);
    s.verdictErrors = verdictErrors_.load(std::memory_order_relaxed);
    s.sent = sent_.load(std::memory_order_relaxed);
    s.injectErrors = injectErrors_.load(std::memory_order_relaxed);
    s.foreignInbound = foreignInbound_.load(std::memory_order_relaxed);
    s.accepted = accepted_.load(std::memory_order_relaxed);
    s.flowsBypassed = flowsBypassed_.load(std::memory_order_relaxed);
    s.expired = expired_.load(std::memory_order_relaxed);
    s.discarded = discarded_.load(std::memory_order_relaxed);
    return s;
  }

 private:
  struct Ready {
    const std::uint8_t* data;
    std::size_t length;
    Address address;
    std::uint32_t id;
    bool held;
    std::uint64_t flow;  // flowKey() of the packet, 0 when it has none
  };

  // A packet handed out by recv whose verdict is still open in the kernel,
  // with a copy of its bytes to recognise it when it comes back. Entries
  // stay in id order (the kernel numbers packets as they come); one whose
  // verdict was given stays until it reaches the front.
  struct Held {
    enum State : std::uint8_t { kWaiting, kDiscard, kDone };
    std::uint32_t id = 0;
    std::uint32_t mark = 0;  // the packet's mark when it was queued
    std::uint32_t ifIdx = 0;
    std::uint8_t direction = 0;
    State state = kWaiting;
    std::uint64_t key = 0;
    std::int64_t time = 0;
    std::vector<std::uint8_t> bytes;
  };

  // A cheap fingerprint: the length, the direction and the first bytes
  // (the IPv4 header with its identification and checksum, the transport
  // header). Equal keys are confirmed by comparing the whole packet.
  static std::uint64_t packetKey(const std::uint8_t* bytes, std::size_t length, std::uint8_t direction) {
    std::uint64_t h = 0xcbf29ce484222325ull ^ (static_cast<std::uint64_t>(length) << 8) ^ direction;
    const std::size_t n = std::min<std::size_t>(length, 64);
    std::size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes + i, sizeof word);
      h = (h ^ word) * 0x100000001b3ull;
      h ^= h >> 29;
    }
    for (; i < n; ++i) h = (h ^ bytes[i]) * 0x100000001b3ull;
    return h ^ (h >> 32);
  }

  // The connection a packet belongs to, as one number: protocol,
  // addresses and, for TCP and UDP, ports, in the packet's own direction.
  // 0 for what is not IPv4 or is a later fragment (no ports to read).
  static std::uint64_t flowKey(const std::uint8_t* bytes, std::size_t length) {
    if (length < sizeof(IpHeader) || (bytes[0] >> 4) != 4) return 0;
    const std::size_t headerLength = static_cast<std::size_t>(bytes[0] & 0x0F) * 4;
    const std::uint8_t protocol = bytes[9];
    std::uint16_t fragment = 0;
    std::memcpy(&fragment, bytes + 6, sizeof fragment);
    if ((ntohs(fragment) & 0x1FFF) != 0) return 0;
    std::uint64_t addresses = 0;
    std::memcpy(&addresses, bytes + 12, sizeof addresses);
    std::uint32_t ports = 0;
    if ((protocol == IPPROTO_TCP || protocol == IPPROTO_UDP) && length >= headerLength + 4) {
      std::memcpy(&ports, bytes + headerLength, sizeof ports);
    }
    std::uint64_t h = (addresses ^ (static_cast<std::uint64_t>(ports) << 17) ^ protocol) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 31;
    return h == 0 ? 1 : h;
  }

  // Flows whose last handed-out packet the program gave up (it went into
  // the tunnel or was blocked). Their next packets get their drop verdict
  // as soon as they are read, like every packet before verdicts were held:
  // a packet held in the queue keeps its socket's transmit memory, and a
  // bulk TCP sender stalls on that until the program has finished with the
  // whole batch. A packet of such a flow that is sent back after all is
  // injected through the raw socket, and its flow is held again from then
  // on. Entries are lone atomics: a lost race only costs a held packet or
  // a raw injection, never a wrong verdict.
  std::atomic<std::uint64_t>& givenUpSlot(std::uint64_t flow) { return givenUp_[flow & (kGivenUpSlots - 1)]; }
  bool givenUp(std::uint64_t flow) { return flow != 0 && givenUpSlot(flow).load(std::memory_order_relaxed) == flow; }
  void markGivenUp(std::uint64_t flow) {
    if (flow != 0) givenUpSlot(flow).store(flow, std::memory_order_relaxed);
  }
  void clearGivenUp(std::uint64_t flow) {
    if (flow == 0) return;
    std::uint64_t expected = flow;
    (void)givenUpSlot(flow).compare_exchange_strong(expected, 0, std::memory_order_relaxed);
  }

  std::size_t heldMaxCount() const {
    if (options_.heldMaxCount != 0) return options_.heldMaxCount;
    return std::max<std::size_t>(1, std::min<std::uint32_t>(options_.queueMaxLength, 65536) / 4);
  }

  // Under heldMutex_.
  void unindex(const Held& h) {
    unindexQuietly(h);
    heldCount_.fetch_sub(1, std::memory_order_relaxed);
  }

  // Keeps a packet the capture thread hands out; under recvMutex_ and
  // heldMutex_. False when there was no memory for it (the caller then
  // drops the packet at once).
  bool hold(std::uint32_t id, const std::uint8_t* data, std::size_t length, const Address& a, std::uint32_t mark,
            std::uint64_t key, std::int64_t now) {
    try {
      Held& h = held_.emplace_back();
      h.id = id;
      h.mark = mark;
      h.ifIdx = a.IfIdx;
      h.direction = a.Direction;
      h.key = key;
      h.time = now;
      if (!spareBuffers_.empty()) {
        h.bytes = std::move(spareBuffers_.back());
        spareBuffers_.pop_back();
      }
      h.bytes.assign(data, data + length);
      heldIndex_.emplace(key, &h);
    } catch (const std::bad_alloc&) {
      if (!held_.empty() && held_.back().id == id && held_.back().state == Held::kWaiting) {
        unindexQuietly(held_.back());
        held_.pop_back();
      }
      return false;
    }
    heldBytes_ += length;
    heldCount_.fetch_add(1, std::memory_order_relaxed);
    return true;
  }

  void unindexQuietly(const Held& h) {
    auto [first, last] = heldIndex_.equal_range(h.key);
    for (auto it = first; it != last; ++it) {
      if (it->second == &h) {
        heldIndex_.erase(it);
        return;
      }
    }
  }

  // Lets a held packet equal to these bytes go with the kernel's verdict.
  // Returns -1 when none is held (the caller injects), else the result of
  // the send.
  int releaseHeld(const std::uint8_t* bytes, std::size_t length, const Address& address, bool bypassFlow) {
    const std::uint64_t key = packetKey(bytes, length, address.Direction);
    const bool reader = readerToken_.load(std::memory_order_relaxed) == threadToken();
    std::unique_lock<std::mutex> recvLock(recvMutex_, std::defer_lock);
    if (reader) {
      (void)recvLock.try_lock();
      if (recvLock.owns_lock() && readerToken_.load(std::memory_order_relaxed) != threadToken()) recvLock.unlock();
    }
    bool flush = false;
    bool repeat = false;
    {
      std::lock_guard held(heldMutex_);
      Held* found = nullptr;
      auto [first, last] = heldIndex_.equal_range(key);
      for (auto it = first; it != last; ++it) {
        Held& h = *it->second;
        if (h.bytes.size() != length || h.direction != address.Direction) continue;
        if (address.Direction == kDirectionOutbound && address.IfIdx != 0 && address.IfIdx != h.ifIdx) continue;
        if (std::memcmp(h.bytes.data(), bytes, length) != 0) continue;
        found = &h;
        break;
      }
      if (found == nullptr) return -1;
      const std::uint32_t flowMark = options_.flowMark;
      repeat = bypassFlow && flowMark != 0 && (found->mark & flowMark) == 0;
      const int verdict = repeat ? NF_REPEAT : NF_ACCEPT;
      const std::uint32_t mark = found->mark | flowMark;
      unindex(*found);
      if (recvLock.owns_lock()) {
        // The receiving thread: the verdict joins the others of its batch.
        appendVerdict(NFQNL_MSG_VERDICT, found->id, verdict, repeat ? &mark : nullptr);
        flush = readyNext_ >= ready_.size();
      } else {
        // Sent under heldMutex_, so that no batch drop of the receiving
        // thread can reach the kernel before it.
        alignas(nlmsghdr) char buffer[256];
        nlmsghdr* nlh = nfq_nlmsg_put(buffer, NFQNL_MSG_VERDICT, options_.queueNumber);
        nfq_nlmsg_verdict_put(nlh, static_cast<int>(found->id), verdict);
        if (repeat) nfq_nlmsg_verdict_put_mark(nlh, mark);
        if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) {
          // Left to the receiving thread to drop; this copy is injected.
          verdictErrors_.fetch_add(1, std::memory_order_relaxed);
          found->state = Held::kDiscard;
          ++heldDiscards_;
          return -1;
        }
      }
      found->state = Held::kDone;
      if (repeat) rememberRepeat(key, length, address.Direction);
    }
    accepted_.fetch_add(1, std::memory_order_relaxed);
    if (repeat) flowsBypassed_.fetch_add(1, std::memory_order_relaxed);
    if (flush) flushPending();
    return kResultOk;
  }

  // Packets released for flow bypass go through the service's chain once
  // more. A packet of a connection conntrack does not track (or judges
  // invalid) keeps no connection mark and would be queued again, and
  // released again, without end: such a packet, seen again shortly after
  // its release, is let go at once. Under heldMutex_.
  struct Repeat {
    std::uint64_t key = 0;
    std::size_t length = 0;
    std::uint8_t direction = 0;
    std::int64_t time = 0;
  };
  static constexpr std::size_t kRepeatSlots = 32;
  static constexpr std::int64_t kRepeatWindowNanos = 1000000000;

  void rememberRepeat(std::uint64_t key, std::size_t length, std::uint8_t direction) {
    const std::int64_t now = monotonicNanos();
    repeats_[repeatNext_] = {key, length, direction, now};
    repeatNext_ = (repeatNext_ + 1) % kRepeatSlots;
    lastRepeat_ = now;
  }

  bool repeatedRecently(std::uint64_t key, std::size_t length, std::uint8_t direction, std::int64_t now) const {
    if (now - lastRepeat_ > kRepeatWindowNanos) return false;
    for (const Repeat& r : repeats_) {
      if (r.key == key && r.length == length && r.direction == direction && now - r.time <= kRepeatWindowNanos) {
        return true;
      }
    }
    return false;
  }

  // Drops held packets past their bounds and those discardLast() gave up,
  // and forgets entries whose verdict was given. Returns the poll time-out
  // until the oldest remaining packet reaches its age (-1: none held).
  // Under recvMutex_.
  int trimHeld(std::int64_t now) {
    std::lock_guard held(heldMutex_);
    if (held_.empty()) return -1;
    const std::int64_t maxAge = static_cast<std::int64_t>(options_.heldMaxAgeMs) * 1000000;
    const std::size_t maxCount = heldMaxCount();
    std::optional<std::uint32_t> dropUpTo;
    while (!held_.empty()) {
      Held& h = held_.front();
      const std::size_t live = heldCount_.load(std::memory_order_relaxed) + heldDiscards_;
      const bool over = live > maxCount || held_.size() > 4 * maxCount || heldBytes_ > kMaxHeldBytes;
      if (h.state == Held::kWaiting && !over && now - h.time < maxAge) break;
      if (h.state == Held::kWaiting) {
        unindex(h);
        expired_.fetch_add(1, std::memory_order_relaxed);
        dropUpTo = h.id;
      } else if (h.state == Held::kDiscard) {
        --heldDiscards_;
        discarded_.fetch_add(1, std::memory_order_relaxed);
        dropUpTo = h.id;
      }
      heldBytes_ -= h.bytes.size();
      if (spareBuffers_.size() < kSpareBuffers) spareBuffers_.push_back(std::move(h.bytes));
      held_.pop_front();
    }
    // One batch verdict drops every queued packet up to its id: all of
    // them were held (the others got their verdict when they were read),
    // and those already released had their verdict sent before.
    if (dropUpTo) appendVerdict(NFQNL_MSG_VERDICT_BATCH, *dropUpTo, NF_DROP, nullptr);
    for (auto it = held_.rbegin(); heldDiscards_ > 0 && it != held_.rend(); ++it) {
      if (it->state != Held::kDiscard) continue;
      appendVerdict(NFQNL_MSG_VERDICT, it->id, NF_DROP, nullptr);
      it->state = Held::kDone;
      --heldDiscards_;
      discarded_.fetch_add(1, std::memory_order_relaxed);
    }
    for (const Held& h : held_) {
      if (h.state == Held::kWaiting) {
        const std::int64_t left = h.time + maxAge - now;
        return static_cast<int>(std::max<std::int64_t>(1, (left + 999999) / 1000000));
      }
    }
    return -1;
  }

  // Drops every held packet (close). With lifecycle_ held exclusively.
  void dropAllHeld() {
    std::lock_guard held(heldMutex_);
    std::optional<std::uint32_t> dropUpTo;
    for (const Held& h : held_) {
      if (h.state != Held::kDone) dropUpTo = h.id;
      if (h.state == Held::kWaiting) expired_.fetch_add(1, std::memory_order_relaxed);
      if (h.state == Held::kDiscard) discarded_.fetch_add(1, std::memory_order_relaxed);
    }
    if (dropUpTo) appendVerdict(NFQNL_MSG_VERDICT_BATCH, *dropUpTo, NF_DROP, nullptr);
    held_.clear();
    heldIndex_.clear();
    heldCount_.store(0, std::memory_order_relaxed);
    heldDiscards_ = 0;
    heldBytes_ = 0;
  }

  int fail(int result, int error) {
    lastError_.store(error);
    return result;
  }

  void wake() {
    if (wakeFd_ < 0) return;
    const std::uint64_t one = 1;
    (void)!::write(wakeFd_, &one, sizeof one);
  }

  static void completeChecksums(std::uint8_t* bytes, std::size_t length, const Address& address) {
    std::uint64_t skip = kHelperNoIcmpChecksum | kHelperNoIcmpv6Checksum;
    if (!address.PseudoIPChecksum) skip |= kHelperNoIpChecksum;
    if (!address.PseudoTCPChecksum) skip |= kHelperNoTcpChecksum;
    if (!address.PseudoUDPChecksum) skip |= kHelperNoUdpChecksum;
    calcChecksums(bytes, length, nullptr, skip);
  }

  // One raw-socket message: to the packet's destination address, pinned to
  // interface ifIdx (an IP_PKTINFO control message) unless it is 0.
  struct Outgoing {
    Outgoing() = default;
    Outgoing(const std::uint8_t* bytes, std::size_t length, std::uint32_t ifIdx) { set(bytes, length, ifIdx); }
    Outgoing(const Outgoing&) = delete;
    Outgoing& operator=(const Outgoing&) = delete;

    void set(const std::uint8_t* bytes, std::size_t length, std::uint32_t ifIdx) {
      IpHeader ip;
      std::memcpy(&ip, bytes, sizeof ip);
      to = {};
      to.sin_family = AF_INET;
      to.sin_addr.s_addr = ip.dstAddr;
      iov = {const_cast<std::uint8_t*>(bytes), length};
      msg = {};
      msg.msg_name = &to;
      msg.msg_namelen = sizeof to;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      if (ifIdx == 0) return;
      std::memset(control, 0, sizeof control);
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      cmsghdr* cm = CMSG_FIRSTHDR(&msg);
      cm->cmsg_level = IPPROTO_IP;
      cm->cmsg_type = IP_PKTINFO;
      cm->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      info.ipi_ifindex = static_cast<int>(ifIdx);
      std::memcpy(CMSG_DATA(cm), &info, sizeof info);
    }

    sockaddr_in to{};
    iovec iov{};
    msghdr msg{};
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
  };

  struct Deferred {
    std::size_t offset;  // into pendingBytes_
    std::size_t length;
    std::uint32_t ifIdx;
  };

  // Keeps a copy of the packet for flushPending(); under recvMutex_. False
  // when no memory is left for it.
  bool deferSend(const std::uint8_t* bytes, std::size_t length, const Address& address, std::uint32_t ifIdx) {
    if (pending_.size() >= kMaxDeferred || pendingBytes_.size() + length > kMaxDeferredBytes) flushPending();
    const std::size_t offset = pendingBytes_.size();
    try {
      pendingBytes_.insert(pendingBytes_.end(), bytes, bytes + length);
      pending_.push_back({offset, length, ifIdx});
    } catch (const std::bad_alloc&) {
      pendingBytes_.resize(offset);
      return false;
    }
    if (address.PseudoIPChecksum || address.PseudoTCPChecksum || address.PseudoUDPChecksum) {
      completeChecksums(pendingBytes_.data() + offset, length, address);
    }
    return true;
  }

  // Sends what deferSend() collected: hands it to the injection thread
  // (waiting while that still sends the previous lot, which bounds the
  // memory held) or, without one, sends it here. Under recvMutex_ or with
  // lifecycle_ held exclusively.
  void flushPending() {
    if (nl_ != nullptr) flushVerdicts();
    if (pending_.empty()) return;
    if (injectorRunning_) {
      std::unique_lock lock(injectMutex_);
      injectDone_.wait(lock, [&] { return !injectBusy_; });
      pending_.swap(injecting_);
      pendingBytes_.swap(injectingBytes_);
      injectBusy_ = true;
      lock.unlock();
      injectWork_.notify_one();
    } else {
      sendBatch(pending_, pendingBytes_);
    }
    pending_.clear();
    pendingBytes_.clear();
  }

  // Sends a collected lot with as few system calls as the kernel allows. A
  // packet the kernel refuses is counted and skipped. Only one thread at a
  // time: the injection thread, or the holder of recvMutex_ when there is
  // none.
  void sendBatch(const std::vector<Deferred>& items, const std::vector<std::uint8_t>& bytes) {
    const std::size_t count = items.size();
    std::size_t done = 0;
    while (done < count) {
      const std::size_t chunk = std::min(count - done, kMaxDeferred);
      for (std::size_t i = 0; i < chunk; ++i) {
        const Deferred& d = items[done + i];
        Outgoing& out = *outgoing_[i];
        out.set(bytes.data() + d.offset, d.length, d.ifIdx);
        sendMsgs_[i] = {};
        sendMsgs_[i].msg_hdr = out.msg;
      }
      const int n = sendmmsg(rawFd_, sendMsgs_.data(), static_cast<unsigned>(chunk), 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        // The first packet of the chunk was refused; go on with the next.
        injectErrors_.fetch_add(1, std::memory_order_relaxed);
        ++done;
        continue;
      }
      sent_.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
      done += static_cast<std::size_t>(n);
    }
  }

  // The injection thread: sends each lot flushPending() hands over, until
  // stopInjector() (which lets it finish the lot it holds).
  void injectLoop() {
    std::unique_lock lock(injectMutex_);
    for (;;) {
      injectWork_.wait(lock, [&] { return injectBusy_ || injectStop_; });
      if (!injectBusy_) return;
      lock.unlock();
      sendBatch(injecting_, injectingBytes_);
      injecting_.clear();
      injectingBytes_.clear();
      lock.lock();
      injectBusy_ = false;
      injectDone_.notify_all();
    }
  }

  void startInjector() {
    if (!options_.injectionThread) return;
    injectBusy_ = false;
    injectStop_ = false;
    try {
      injecting_.reserve(kMaxDeferred);
      injectingBytes_.reserve(pendingBytes_.capacity());
      injector_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "vx-inject");
        injectLoop();
      });
      injectorRunning_ = true;
    } catch (const std::exception&) {
      // No thread (or no memory for it): the receiving thread sends itself.
      injectorRunning_ = false;
    }
  }

  // Sends what is still collected and ends the injection thread once every
  // packet handed to it has gone. With lifecycle_ held exclusively.
  void stopInjector() {
    flushPending();
    if (!injectorRunning_) return;
    {
      std::lock_guard lock(injectMutex_);
      injectStop_ = true;
    }
    injectWork_.notify_one();
    injector_.join();
    injectorRunning_ = false;
  }

  // Opens the queue and the raw socket and installs the rule set; the
  // caller closes everything on failure.
  int openLocked() {
    nsFd_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (nsFd_ < 0) return fail(kResultDeviceOpen, errno);

    // Made here, so both look at the namespace of the thread that opens.
    localAddresses_ = std::make_unique<LocalAddresses>();
    rawFd_ = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (rawFd_ < 0) return fail(kResultDeviceOpen, errno);
    const int mark = static_cast<int>(options_.bypassMark);
    if (setsockopt(rawFd_, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) return fail(kResultDeviceOpen, errno);
    const int on = 1;
    (void)setsockopt(rawFd_, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    const int sendBuffer = 4 << 20;
    (void)setsockopt(rawFd_, SOL_SOCKET, SO_SNDBUFFORCE, &sendBuffer, sizeof sendBuffer);
    findLoopbacks();

    if (const int r = openQueue(); r != kResultOk) return r;
    startInjector();
    if (const int r = installRules(); r != kResultOk) return r;
    return kResultOk;
  }

  void findLoopbacks() {
    loopbacks_.clear();
    if (struct if_nameindex* list = if_nameindex()) {
      for (struct if_nameindex* i = list; i->if_index != 0 && i->if_name != nullptr; ++i) {
        ifreq req{};
        std::strncpy(req.ifr_name, i->if_name, IFNAMSIZ - 1);
        if (ioctl(rawFd_, SIOCGIFFLAGS, &req) == 0 && (req.ifr_flags & IFF_LOOPBACK) != 0) {
          loopbacks_.push_back(i->if_index);
        }
      }
      if_freenameindex(list);
    }
  }

  bool isLoopback(std::uint32_t ifIndex) const {
    for (std::uint32_t i : loopbacks_) {
      if (i == ifIndex) return true;
    }
    return false;
  }

  // Sends one configuration message and waits (bounded) for its ack.
  bool request(nlmsghdr* nlh) {
    nlh->nlmsg_flags |= NLM_F_ACK;
    nlh->nlmsg_seq = ++sequence_;
    if (mnl_socket_sendto(nl_, nlh, nlh->nlmsg_len) < 0) return false;
    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    for (;;) {
      pollfd pfd{nlFd_, POLLIN, 0};
      const int ready = ::poll(&pfd, 1, 5000);
      if (ready < 0 && errno == EINTR) continue;
      if (ready <= 0) {
        if (ready == 0) errno = ETIMEDOUT;
        return false;
      }
      const ssize_t n = mnl_socket_recvfrom(nl_, buf.data(), buf.size());
      if (n < 0) return false;
      const int r = mnl_cb_run(buf.data(), static_cast<std::size_t>(n), sequence_, portId_, nullptr, nullptr);
      if (r < 0) return false;           // errno holds the kernel's answer
      if (r == MNL_CB_STOP) return true;  // the ack
    }
  }

  int openQueue() {
    nl_ = mnl_socket_open2(NETLINK_NETFILTER, SOCK_CLOEXEC);
    if (nl_ == nullptr) return fail(kResultDeviceOpen, errno);
    nlFd_ = mnl_socket_get_fd(nl_);
    if (mnl_socket_bind(nl_, 0, MNL_SOCKET_AUTOPID) < 0) return fail(kResultDeviceOpen, errno);
    portId_ = mnl_socket_get_portid(nl_);

    const int rcvbuf = options_.receiveBufferBytes;
    if (setsockopt(nlFd_, SOL_SOCKET, SO_RCVBUFFORCE, &rcvbuf, sizeof rcvbuf) != 0) {
      (void)setsockopt(nlFd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    }

    std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE);
    nlmsghdr* nlh = nfq_nlmsg_put(buf.data(), NFQNL_MSG_CONFIG, options_.queueNumber);
    nfq_nlmsg_cfg_put_cmd(nlh, AF_INET, NFQNL_CFG_CMD_BIND);
    if (!request(nlh)) return fail(kResultDeviceOpen, errno);

    nlh = nfq_nlmsg_put(buf.data(), NFQNL_MSG_CONFIG, options_.queueNumber);
    nfq_nlmsg_cfg_put_params(nlh, NFQNL_COPY_PACKET, 0xFFFF);
    nfq_nlmsg_cfg_put_qmaxlen(nlh, std::min<std::uint32_t>(options_.queueMaxLength, 65536));
    // Whole packets with valid checksums (no GSO super-packets), and no
    // fail-open: a full queue must not let packets slip past the filter.
    mnl_attr_put_u32(nlh, NFQA_CFG_FLAGS, htonl(0));
    mnl_attr_put_u32(nlh, NFQA_CFG_MASK, htonl(NFQA_CFG_F_GSO | NFQA_CFG_F_FAIL_OPEN));
    if (!request(nlh)) return fail(kResultDeviceOpen, errno);

    const unsigned batch = std::max(1u, std::min(options_.batchSize, 1024u));
    try {
      slots_.assign(batch * kSlotSize, 0);
      iovs_.resize(batch);
      names_.resize(batch);
      msgs_.resize(batch);
      ready_.reserve(batch);
      verdicts_.resize(batch * 64 + 256);
      pending_.reserve(kMaxDeferred);
      pendingBytes_.reserve(batch * 2048);
      sendMsgs_.resize(kMaxDeferred);
      outgoing_.clear();
      for (std::size_t i = 0; i < kMaxDeferred; ++i) outgoing_.push_back(std::make_unique<Outgoing>());
    } catch (const std::bad_alloc&) {
      return fail(kResultDeviceOpen, ENOMEM);
    }
    for (unsigned i = 0; i < batch; ++i) {
      iovs_[i] = {slots_.data() + i * kSlotSize, kSlotSize};
      msgs_[i] = {};
      msgs_[i].msg_hdr.msg_iov = &iovs_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
      msgs_[i].msg_hdr.msg_name = &names_[i];
      msgs_[i].msg_hdr.msg_namelen = sizeof(sockaddr_nl);
    }
    return kResultOk;
  }

  int installRules() {
    if (!validServiceName(options_.service)) return fail(kResultServiceCreate, EINVAL);
    // A run that died leaves its chains behind: start from nothing.
    ServiceControl().remove(options_.service);
    rulesTouched_ = true;
    const ServiceRuleSet rules =
        serviceRules(options_.service, *filter_, options_.queueNumber, options_.bypassMark, options_.flowMark);
    for (const IptablesArgs& args : rules.create) {
      if (const int e = iptables(args); e != 0) return fail(kResultServiceCreate, e);
    }
    for (const IptablesArgs& args : rules.hook) {
      if (const int e = iptables(args); e != 0) return fail(kResultServiceStart, e);
    }
    return kResultOk;
  }

  // Calls f(attributes, packet header) for every packet message in receive
  // slot i. Messages from anyone but the kernel are ignored.
  template <typename F>
  void forEachPacketMessage(unsigned i, F&& f) {
    if (names_[i].nl_pid != 0) return;
    auto* base = slots_.data() + static_cast<std::size_t>(i) * kSlotSize;
    int remaining = static_cast<int>(msgs_[i].msg_len);
    for (auto* nlh = reinterpret_cast<const nlmsghdr*>(base); mnl_nlmsg_ok(nlh, remaining);
         nlh = mnl_nlmsg_next(nlh, &remaining)) {
      if (nlh->nlmsg_type != kPacketMessage) continue;
      nlattr* attr[NFQA_MAX + 1] = {};
      if (nfq_nlmsg_parse(nlh, attr) < 0 || attr[NFQA_PACKET_HDR] == nullptr) continue;
      nfqnl_msg_packet_hdr header;
      std::memcpy(&header, mnl_attr_get_payload(attr[NFQA_PACKET_HDR]), sizeof header);
      f(attr, header);
    }
  }

  void processBatch(unsigned count) {
    const std::int64_t now = monotonicNanos();
    ready_.clear();
    readyNext_ = 0;
    std::uint64_t queued = 0, taken = 0, again = 0;
    const bool keep = (flags_ & (kFlagSniff | kFlagDrop)) == 0;
    std::lock_guard held(heldMutex_);
    for (unsigned i = 0; i < count; ++i) {
      forEachPacketMessage(i, [&](nlattr** attr, const nfqnl_msg_packet_hdr& header) {
        const std::uint32_t id = ntohl(header.packet_id);
        ++queued;

        Address a{};
        a.Timestamp = now;
        const bool inbound = header.hook == NF_INET_LOCAL_IN;
        a.Direction = inbound ? kDirectionInbound : kDirectionOutbound;
        const nlattr* dev = attr[inbound ? NFQA_IFINDEX_INDEV : NFQA_IFINDEX_OUTDEV];
        a.IfIdx = dev != nullptr ? ntohl(mnl_attr_get_u32(dev)) : 0;
        a.Loopback = isLoopback(a.IfIdx) ? 1 : 0;

        std::uint8_t* data = nullptr;
        std::size_t length = 0;
        if (const nlattr* payload = attr[NFQA_PAYLOAD]) {
          data = static_cast<std::uint8_t*>(mnl_attr_get_payload(payload));
          length = mnl_attr_get_payload_len(payload);
        }
        // The kernel copies at most 65531 bytes of a packet (an attribute's
        // length field is 16 bits): a longer one could not be handed out
        // whole, nor recognised when it comes back. It goes on unreported.
        const bool whole = attr[NFQA_CAP_LEN] == nullptr || ntohl(mnl_attr_get_u32(attr[NFQA_CAP_LEN])) <= length;
        const bool match = data != nullptr && whole && filter_->evaluate(data, length, a);
        if (!match) {
          addVerdict(id, NF_ACCEPT);
          return;
        }
        if (!keep) {
          ++taken;
          addVerdict(id, (flags_ & kFlagSniff) != 0 ? NF_ACCEPT : NF_DROP);
          if ((flags_ & kFlagDrop) == 0) ready_.push_back({data, length, a, id, false, 0});
          return;
        }
        // A connection given up is dropped at once (it was never released
        // for bypass, so it cannot be a repeat): no fingerprint needed.
        const std::uint64_t flow = flowKey(data, length);
        if (givenUp(flow)) {
          ++taken;
          addVerdict(id, NF_DROP);
          ready_.push_back({data, length, a, id, false, flow});
          return;
        }
        const std::uint64_t key = packetKey(data, length, a.Direction);
        if (repeatedRecently(key, length, a.Direction, now)) {
          // Released for flow bypass a moment ago and queued again.
          ++again;
          addVerdict(id, NF_ACCEPT);
          return;
        }
        ++taken;
        const std::uint32_t mark = attr[NFQA_MARK] != nullptr ? ntohl(mnl_attr_get_u32(attr[NFQA_MARK])) : 0;
        // A batch verdict still open would cover this packet too.
        if (groupOpen_) emitGroup();
        if (hold(id, data, length, a, mark, key, now)) {
          ready_.push_back({data, length, a, id, true, flow});
        } else {
          addVerdict(id, NF_DROP);
        }
      });
    }
    if (groupOpen_) emitGroup();
    queued_.fetch_add(queued, std::memory_order_relaxed);
    taken_.fetch_add(taken, std::memory_order_relaxed);
    passed_.fetch_add(queued - taken - again, std::memory_order_relaxed);
    accepted_.fetch_add(again, std::memory_order_relaxed);
    // Sent at once: the packets let through should not wait for the
    // handlers of the taken ones.
    flushMessages();
  }

  // Consecutive packets with the same verdict share one batch verdict (it
  // covers every waiting packet up to its id) while no handed-out packet
  // waits for its verdict; otherwise each packet gets its own. The
  // messages go to the kernel together, in one write. Under recvMutex_
  // (and heldMutex_ while held packets exist).
  void addVerdict(std::uint32_t id, int verdict) {
    if (heldCount_.load(std::memory_order_relaxed) != 0 || heldDiscards_ != 0) {
      if (groupOpen_) emitGroup();
      appendVerdict(NFQNL_MSG_VERDICT, id, verdict, nullptr);
      return;
    }
    if (groupOpen_ && verdict != groupVerdict_) emitGroup();
    groupOpen_ = true;
    groupVerdict_ = verdict;
    groupLastId_ = id;
  }

  void emitGroup() {
    groupOpen_ = false;
    appendVerdict(NFQNL_MSG_VERDICT_BATCH, groupLastId_, groupVerdict_, nullptr);
  }

  void appendVerdict(std::uint16_t type, std::uint32_t id, int verdict, const std::uint32_t* mark) {
    if (verdictLength_ + MNL_ALIGN(256) > verdicts_.size()) flushMessages();
    if (MNL_ALIGN(256) > verdicts_.size()) {
      verdictErrors_.fetch_add(1, std::memory_order_relaxed);  // never opened fully
      return;
    }
    nlmsghdr* nlh = nfq_nlmsg_put(verdicts_.data() + verdictLength_, type, options_.queueNumber);
    nfq_nlmsg_verdict_put(nlh, static_cast<int>(id), verdict);
    if (mark != nullptr) nfq_nlmsg_verdict_put_mark(nlh, *mark);
    verdictLength_ += MNL_ALIGN(nlh->nlmsg_len);
  }

  void flushVerdicts() {
    if (groupOpen_) emitGroup();
    flushMessages();
  }

  void flushMessages() {
    if (verdictLength_ == 0) return;
    if (mnl_socket_sendto(nl_, verdicts_.data(), verdictLength_) < 0) {
      verdictErrors_.fetch_add(1, std::memory_order_relaxed);
    }
    verdictLength_ = 0;
  }

  // Lets through what is still waiting in the queue, so that closing loses
  // no packet the program has not taken yet. Bounded: new arrivals stop once
  // the rules are gone.
  void acceptPending() {
    for (int round = 0; round < 64; ++round) {
      const int n = recvmmsg(nlFd_, msgs_.data(), static_cast<unsigned>(msgs_.size()), MSG_DONTWAIT, nullptr);
      if (n < 0 && errno == ENOBUFS) continue;
      if (n <= 0) break;
      std::optional<std::uint32_t> last;
      for (int i = 0; i < n; ++i) {
        forEachPacketMessage(static_cast<unsigned>(i), [&](nlattr**, const nfqnl_msg_packet_hdr& header) {
          last = ntohl(header.packet_id);
        });
      }
      if (last) {
        appendVerdict(NFQNL_MSG_VERDICT_BATCH, *last, NF_ACCEPT, nullptr);
        flushMessages();
      }
    }
  }

  void closeLocked() {
    if (rawFd_ >= 0) stopInjector();
    pending_.clear();
    pendingBytes_.clear();
    open_ = false;
    if (rulesTouched_) {
      const std::string service = options_.service;
      inNamespace(nsFd_, [&] { ServiceControl().remove(service); });
      rulesTouched_ = false;
    }
    if (nl_ != nullptr) {
      // Handed out and never sent back: dropped, as a taken packet is.
      dropAllHeld();
      flushVerdicts();
      if (!msgs_.empty()) acceptPending();
      // Closing the socket releases the queue; an explicit unbind can hang
      // after overruns.
      mnl_socket_close(nl_);
      nl_ = nullptr;
      nlFd_ = -1;
    }
    if (rawFd_ >= 0) ::close(rawFd_);
    rawFd_ = -1;
    localAddresses_.reset();
    if (nsFd_ >= 0) ::close(nsFd_);
    nsFd_ = -1;
    filter_.reset();
    ready_.clear();
    readyNext_ = 0;
    lastHeld_ = false;
    groupOpen_ = false;
    verdictLength_ = 0;
    slots_.clear();
    slots_.shrink_to_fit();
    msgs_.clear();
    iovs_.clear();
    names_.clear();
  }

  const DeviceOptions options_;
  int wakeFd_ = -1;
  int wakeError_ = 0;

  // open/close hold it exclusively, recv/send shared; closing_ turns new
  // callers away so that a stream of sends cannot starve close().
  std::shared_mutex lifecycle_;
  std::atomic<bool> closing_{false};
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> open_{false};
  std::atomic<int> lastError_{0};

  // Set while open, under lifecycle_.
  int nsFd_ = -1;
  int rawFd_ = -1;
  std::unique_ptr<LocalAddresses> localAddresses_;
  mnl_socket* nl_ = nullptr;
  int nlFd_ = -1;
  unsigned portId_ = 0;
  unsigned sequence_ = 0;
  bool rulesTouched_ = false;
  std::optional<Filter> filter_;
  std::uint64_t flags_ = 0;
  std::vector<std::uint32_t> loopbacks_;

  // Receive state, used by the one thread in recv (recvMutex_).
  std::mutex recvMutex_;
  std::vector<std::uint8_t> slots_;
  std::vector<iovec> iovs_;
  std::vector<sockaddr_nl> names_;
  std::vector<mmsghdr> msgs_;
  std::vector<Ready> ready_;
  std::size_t readyNext_ = 0;
  std::vector<char> verdicts_;
  std::size_t verdictLength_ = 0;
  bool groupOpen_ = false;
  int groupVerdict_ = NF_ACCEPT;
  std::uint32_t groupLastId_ = 0;
  // The packet the last recv handed out, and whether it is held.
  std::uint32_t lastId_ = 0;
  bool lastHeld_ = false;
  std::uint64_t lastFlow_ = 0;

  static constexpr std::size_t kGivenUpSlots = 4096;  // a power of two
  std::atomic<std::uint64_t> givenUp_[kGivenUpSlots] = {};

  // Handed-out packets whose verdict is open (see Held). heldCount_ counts
  // the entries still waiting (read without the lock as a hint: zero means
  // no send can match), heldDiscards_ those given up and not yet dropped.
  static constexpr std::size_t kMaxHeldBytes = 32u << 20;
  static constexpr std::size_t kTrimEvery = 16;
  static constexpr std::size_t kSpareBuffers = 256;
  std::mutex heldMutex_;
  std::deque<Held> held_;
  std::unordered_multimap<std::uint64_t, Held*> heldIndex_;
  std::atomic<std::size_t> heldCount_{0};
  std::size_t heldDiscards_ = 0;
  std::size_t heldBytes_ = 0;
  std::vector<std::vector<std::uint8_t>> spareBuffers_;
  Repeat repeats_[kRepeatSlots];
  std::size_t repeatNext_ = 0;
  std::int64_t lastRepeat_ = std::numeric_limits<std::int64_t>::min() / 2;

  // Packets the receiving thread injected while its batch was not done yet
  // (see send); under recvMutex_.
  static constexpr std::size_t kMaxDeferred = 64;
  static constexpr std::size_t kMaxDeferredBytes = 1 << 20;
  std::atomic<std::uint64_t> readerToken_{0};
  std::vector<Deferred> pending_;
  std::vector<std::uint8_t> pendingBytes_;
  std::vector<mmsghdr> sendMsgs_;
  std::vector<std::unique_ptr<Outgoing>> outgoing_;

  // The injection thread (DeviceOptions::injectionThread), running while
  // open. injectorRunning_ changes only with lifecycle_ held exclusively.
  // Under injectMutex_: injectBusy_ (a lot is handed over and not yet
  // sent) and injectStop_; the handed-over lot (injecting_,
  // injectingBytes_) belongs to the injection thread while injectBusy_.
  bool injectorRunning_ = false;
  std::thread injector_;
  std::mutex injectMutex_;
  std::condition_variable injectWork_, injectDone_;
  bool injectBusy_ = false;
  bool injectStop_ = false;
  std::vector<Deferred> injecting_;
  std::vector<std::uint8_t> injectingBytes_;

  std::atomic<std::uint64_t> queued_{0}, taken_{0}, passed_{0}, overruns_{0}, verdictErrors_{0}, sent_{0},
      injectErrors_{0}, foreignInbound_{0}, accepted_{0}, flowsBypassed_{0}, expired_{0}, discarded_{0};
};

}  // namespace

std::unique_ptr<Device> makeDevice(DeviceOptions options) {
  return std::make_unique<NfqueueDevice>(std::move(options));
}

}  // namespace divert
