// The ping engine: ICMP echo round-trip times to many hosts at once.
//
// A session is one ClassPing state shared by a consumer (main) thread and W
// worker threads (the senders). Each worker owns one platform::IcmpSocket;
// its echo completions and timer ticks run on that worker, inside the
// socket's alertable waits, and go as STRUCT_QUEUEDATA records through a
// lock-free multi-producer queue to the consumer, which keeps the
// statistics and calls the session's callback with JSON documents.
//
// Two kinds of session:
// - periodic statistics (kPeriodicTag; startPeriodicSession): each worker
//   sends on a timer every SendWait ms; the consumer hands the callback a
//   statistics document every CallBackTime ms;
// - per-reply (kPerReplyTag; Ping3_Start): each worker sends again as soon
//   as echoes complete; the consumer reports every single result at once.
//
// Error documents ("RetCode" 1, "StaticText" "error") may come from worker
// threads, statistics and result documents come from the consumer thread:
// the callback must be safe to call from both at once.
//
// Ownership: the caller owns the STRUCT_PINGDATA handle until it passes it
// to PingSessionStop; the state lives on until its last thread lets it go.
// Threads: PingSessionStart and PingSessionStop from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <concurrentqueue/concurrentqueue.h>
#include <json/json.h>

#include "base/log_sink.h"
#include "platform/icmp_socket.h"

namespace probes {

struct PingTarget {
  std::string host;  // dotted IPv4 literal or host name
  std::int32_t context = 0;
};

using PingResultCallback = std::function<void(const Json::Value& document, std::uint32_t context)>;

struct PingParameters {
  std::vector<PingTarget> targets;  // position (from 1) = IPID
  std::int32_t SendWait = 1000;     // send timer period, ms
  std::int32_t SendCount = 1;       // echoes per target per round
  std::int32_t SendSize = 32;       // payload bytes
  std::uint32_t PingTimeOut = 1000; // echo time-out, ms; also the drain wait
  std::uint32_t MaxEchoCount = 1000;  // most echoes in flight to one target
  PingResultCallback callback;
  std::uint32_t context = 0;           // handed back to the callback
  std::uint32_t CallBackTime = 1000;   // statistics interval, ms (periodic)
  std::uint32_t targets_per_worker = 4294967295U;
};

inline constexpr std::uint32_t kPeriodicTag = 0x50494E47;   // "PING"
inline constexpr std::uint32_t kPerReplyTag = 0x50335354;   // "P3ST"

// PingSessionStart results.
inline constexpr int kStartOk = 0;
inline constexpr int kStartThreadFailed = 1;
inline constexpr int kStartIcmpFailed = 4;
inline constexpr int kStartInvalid = 6;
inline constexpr int kStartTableFailed = 7;

// Error document codes.
inline constexpr int kErrorTimerCreate = 2;
inline constexpr int kErrorTimerStart = 3;
inline constexpr int kErrorLeak = 4;
inline constexpr int kErrorSend = 5;
inline constexpr int kErrorQueue = 6;

inline constexpr std::uint32_t kNoRoundTrip = 4294967295U;

struct STRUCT_QUEUEDATA {
  std::uint32_t IPID = 0;
  std::uint32_t RoundTripTime = 0;
  std::uint32_t Status = 0;
};

struct PingTargetStats {
  std::uint32_t IPID = 0;
  std::string host;
  // Written once by the target's worker after resolving, read by the consumer.
  std::atomic<std::uint32_t> IpAddr{0};
  std::atomic<std::uint32_t> unresolved{0};
  std::atomic<std::uint32_t> EchoCount{0};  // echoes in flight
  std::int32_t context = 0;
  // Consumer thread only.
  std::uint32_t SendTotalCount = 0;
  std::uint32_t RecvTotalCount = 0;
  std::uint32_t LastRoundTripTime = kNoRoundTrip;
  std::uint64_t rtt_sum = 0;
  std::uint64_t squared_deviations = 0;
  std::uint32_t average = 0;
  std::uint32_t largest = 0;
  std::uint32_t smallest = kNoRoundTrip;
};

class ClassPing {
 public:
  // Targets in IPID order (IPID i at index i - 1); the list never changes
  // shape after the start.
  std::vector<std::unique_ptr<PingTargetStats>> targets;
  std::uint32_t PingTimeOut = 0;
  std::int32_t SendSize = 0;
  std::int32_t SendCount = 0;
  std::int32_t SendWait = 0;
  std::uint32_t MaxEchoCount = 0;
  PingResultCallback callback;
  std::uint32_t context = 0;
  std::uint32_t CallBackTime = 0;
  bool per_reply = false;
  // 1 running, 2 stopping, 0 stopped.
  std::atomic<std::int32_t> running{1};
  moodycamel::ConcurrentQueue<STRUCT_QUEUEDATA> queue;

  [[nodiscard]] PingTargetStats* find(std::uint32_t ipid) const {
    return ipid >= 1 && ipid <= targets.size() ? targets[ipid - 1].get() : nullptr;
  }
  [[nodiscard]] bool isRunning() const { return running.load() == 1; }
  // Hands a document to the callback, if any.
  void report(const Json::Value& document) const {
    if (callback) callback(document, context);
  }
};

// What one worker serves: its IPIDs (in order) and its socket.
struct WorkerTargets {
  std::vector<std::uint32_t> ipids;
  std::unique_ptr<platform::IcmpSocket> socket;
};

using ConsumerRoutine = void (*)(std::shared_ptr<ClassPing> state);
using WorkerRoutine = void (*)(std::shared_ptr<ClassPing> state, WorkerTargets own);

struct STRUCT_PINGDATA {
  std::uint32_t tag = 0;
  std::shared_ptr<ClassPing> state;
  std::vector<std::thread> workers;
  std::size_t worker_count = 0;
  std::thread main;
};

// Starts a session: 0 started; 6 invalid parameters (no target, no
// callback, SendSize, SendCount or SendWait below 1, or no targets per
// worker); 4 no ICMP socket opens; 1 a thread could not start; 7 the worker
// table could not be allocated. On failure the half-built session is
// stopped without waiting and `out` stays null.
[[nodiscard]] int PingSessionStart(std::unique_ptr<STRUCT_PINGDATA>& out, const PingParameters& parameters,
                                   std::uint32_t tag, ConsumerRoutine consumer, WorkerRoutine worker);
// A periodic statistics session (statistics consumer, timer workers).
[[nodiscard]] int startPeriodicSession(std::unique_ptr<STRUCT_PINGDATA>& out, const PingParameters& parameters);
// A per-reply session: the parameters as given with SendWait 2147483647 and
// CallBackTime 1000 (per-reply consumer, continuous workers).
[[nodiscard]] int Ping3_Start(std::unique_ptr<STRUCT_PINGDATA>& out, const PingParameters& parameters);

// Stops a session: 1 for a null handle, 6 when its tag is not `tag` (the
// handle stays with the caller), else 0 and the handle is taken. Sets the
// state to stopping and tears it down on a thread of its own; with `wait`
// returns once that thread has joined every session thread. While it waits
// it handles the messages other threads send to the calling thread's
// windows, so a UI thread may stop a session whose threads are sending
// notifications to it.
int PingSessionStop(std::unique_ptr<STRUCT_PINGDATA>& handle, std::uint32_t tag, bool wait);

// The routines of the two kinds.
void periodicConsumer(std::shared_ptr<ClassPing> state);
void timerWorker(std::shared_ptr<ClassPing> state, WorkerTargets own);
void perReplyConsumer(std::shared_ptr<ClassPing> state);
void continuousWorker(std::shared_ptr<ClassPing> state, WorkerTargets own);

// The statistics document of a periodic session, as the consumer builds it.
// Consumer thread (it reads the consumer's counters).
[[nodiscard]] Json::Value statisticsDocument(const ClassPing& state);
// {"RetCode": 1, "ErrorCode": code, "StaticText": "error", "Mess": mess}.
[[nodiscard]] Json::Value errorDocument(int code, const std::string& mess);

// The IPv4 address of a host text (as it lies in memory), or 0: a dotted
// IPv4 literal as is; an IPv6 literal error 1; a name through the system
// resolver: no answer error 1, a first answer that is not IPv4 (or is
// 0.0.0.0) error 2. *error is 0 on success.
[[nodiscard]] std::uint32_t ResolveTarget(const std::string& host, int* error);

// Where sessions get their sockets; tests put a fake in. Empty restores the
// real one (platform::openIcmpSocket). Set before sessions start.
using IcmpOpener = std::function<std::unique_ptr<platform::IcmpSocket>(int* error)>;
void setIcmpOpener(IcmpOpener opener);
// A socket from that opener (the real one when none is set); the route
// trace takes its sockets here too. Any thread.
[[nodiscard]] std::unique_ptr<platform::IcmpSocket> openProbeSocket(int* error);

// Diagnostic lines of the engine (e.g. why no ICMP socket opens) and of
// what builds on it.
void setPingLog(base::LogSink sink);
// Writes one line to that sink (nothing when none is set). Any thread.
void pingLog(base::LogLevel level, const std::string& line);

}  // namespace probes
