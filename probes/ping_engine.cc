/*
 * Runs ICMP echo sessions. PingSessionStart copies the parameters into a shared ClassPing, splits
 * the targets into consecutive IPID ranges, opens one socket per range, then starts one consumer
 * thread and one worker per range. Workers resolve their hosts and turn each finished echo into a
 * queue record; they send either from a socket timer or again whenever a completion frees room.
 * The consumer either folds records into per-target statistics reported every CallBackTime ms, or
 * reports each record at once. PingSessionStop sets running to 2, which every loop polls, and
 * joins all threads on a teardown thread.
 */
#include "probes/ping_engine.h"

#include <arpa/inet.h>
#include <errno.h>

#include <chrono>
#include <cmath>
#include <mutex>
#include <system_error>
#include <utility>

#include "platform/host_resolver.h"
#include "platform/window/window.h"

namespace probes {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kEnqueueAttempts = 11;
constexpr int kDrainPatience = 4;  // unchanged checks tolerated before giving up
constexpr std::uint8_t kEchoTtl = 128;
constexpr std::uint8_t kPayloadByte = 0x45;

// One lock guards both the opener and the log sink. Each of the three lives in a heap object that
// is never deleted, so threads still running at exit can use them.
std::mutex& settingsLock() {
  static std::mutex* lock = new std::mutex;
  return *lock;
}

IcmpOpener& opener() {
  static IcmpOpener* value = new IcmpOpener;
  return *value;
}

base::LogSink& logSink() {
  static base::LogSink* sink = new base::LogSink;
  return *sink;
}

// The sink is copied under the lock and called outside it, so a slow sink never holds the settings
// lock while setPingLog replaces it.
void log(base::LogLevel level, const std::string& line) {
  base::LogSink sink;
  {
    std::lock_guard lock(settingsLock());
    sink = logSink();
  }
  if (sink) sink(level, line);
}

std::unique_ptr<platform::IcmpSocket> openSocket(int* error) {
  IcmpOpener open;
  {
    std::lock_guard lock(settingsLock());
    open = opener();
  }
  if (open) return open(error);
  return platform::openIcmpSocket(error);
}

// The IPID travels through the socket as the opaque per-echo context pointer and comes back
// unchanged in the completion; IPID 3 goes out as pointer value 3.
void* contextOf(std::uint32_t ipid) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(ipid)); }
std::uint32_t ipidOf(void* context) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(context)); }

// Resolves the worker's targets; a failed one is marked and never sent to.
void resolveTargets(const ClassPing& state, const WorkerTargets& own) {
  // Only this worker's own IPIDs are resolved, on its own thread, so a slow lookup delays only its
  // sends. The address is stored even on failure (then 0), and unresolved makes sendRound skip the
  // target.
  for (std::uint32_t ipid : own.ipids) {
    PingTargetStats* target = state.find(ipid);
    int error = 0;
    const std::uint32_t address = ResolveTarget(target->host, &error);
    target->IpAddr.store(address);
    if (error != 0) target->unresolved.store(1);
  }
}

// The echo payload: SendSize bytes of 'E'. A size past one IPv4 datagram is
// not built at all (every send is then refused).
std::vector<std::uint8_t> buildPayload(const ClassPing& state) {
  // A size below 1 or above kMaxEchoPayload yields an empty payload. payloadFits applies the same
  // test, so sendOne then refuses without calling the socket.
  const auto size = static_cast<std::size_t>(state.SendSize);
  if (state.SendSize < 1 || size > platform::kMaxEchoPayload) return {};
  return std::vector<std::uint8_t>(size, kPayloadByte);
}

bool payloadFits(const ClassPing& state) {
  return state.SendSize >= 1 && static_cast<std::size_t>(state.SendSize) <= platform::kMaxEchoPayload;
}

// One send to one target; false when it was refused (reported, counted back).
void sendOne(const ClassPing& state, platform::IcmpSocket& socket, PingTargetStats& target,
             std::span<const std::uint8_t> payload) {
  // The in-flight count rises before the send and falls back only when the send is not left
  // pending. EchoCount therefore counts the echoes whose completion is still due.
  target.EchoCount.fetch_add(1);
  int error = EMSGSIZE;
  platform::IcmpSocket::SendResult result = platform::IcmpSocket::SendResult::kRefused;
  if (payloadFits(state)) {
    platform::IcmpSocket::Echo echo;
    echo.destination = target.IpAddr.load();
    echo.payload = payload;
    echo.ttl = kEchoTtl;
    echo.timeout_ms = state.PingTimeOut;
    echo.context = contextOf(target.IPID);
    result = socket.send(echo, &error);
  }
  if (result == platform::IcmpSocket::SendResult::kPending) return;
  state.report(errorDocument(kErrorSend, "发送ICMP数据失败:0|" + std::to_string(error)));
  target.EchoCount.fetch_sub(1);
}

// Sends up to SendCount echoes to each of the worker's resolved targets,
// each only while the target has fewer than MaxEchoCount in flight.
void sendRound(const ClassPing& state, platform::IcmpSocket& socket, const std::vector<bool>& mine,
               std::span<const std::uint8_t> payload) {
  // Walks every target but skips those of other workers through the mine bitmap, indexed by IPID -
  // 1. With SendCount 3 and MaxEchoCount 2, a target with none in flight gets two echoes this
  // round; the loop breaks before the third.
  for (const auto& target : state.targets) {
    if (!state.isRunning()) return;
    if (!mine[target->IPID - 1] || target->unresolved.load() != 0 || state.SendCount < 1) continue;
    for (std::int32_t i = 0; i < state.SendCount; ++i) {
      if (target->EchoCount.load() >= state.MaxEchoCount || !state.isRunning()) break;
      sendOne(state, socket, *target, payload);
    }
  }
}

std::vector<bool> ownership(const ClassPing& state, const WorkerTargets& own) {
  std::vector<bool> mine(state.targets.size(), false);
  for (std::uint32_t ipid : own.ipids) mine[ipid - 1] = true;
  return mine;
}

// Completions become queue records; the per-reply kind wakes its worker
// once a target has room again.
void installCompletion(const std::shared_ptr<ClassPing>& state, platform::IcmpSocket& socket) {
  // Raw pointers are captured here. The socket belongs to this worker's WorkerTargets and the
  // state to its shared_ptr, and completions run inside that worker's waits.
  platform::IcmpSocket* owner = &socket;
  ClassPing* shared = state.get();
  socket.setCompletionRoutine([shared, owner](const platform::IcmpSocket::Completion& completion) {
    const STRUCT_QUEUEDATA data{ipidOf(completion.context), completion.round_trip_ms, completion.status};
    if (PingTargetStats* target = shared->find(data.IPID)) {
      // fetch_sub returns the old value, so left is the count after this completion. In a
      // per-reply session, a count below MaxEchoCount wakes continuousWorker's wait, so the next
      // round is sent at once.
      const std::uint32_t left = target->EchoCount.fetch_sub(1) - 1;
      if (shared->per_reply && left < shared->MaxEchoCount) owner->wake();
    }
    // After kEnqueueAttempts failed enqueues the result is dropped and reported; the in-flight
    // count has already been lowered.
    for (int attempt = 0; attempt < kEnqueueAttempts; ++attempt) {
      if (shared->queue.enqueue(data)) return;
      std::this_thread::yield();
    }
    shared->report(errorDocument(kErrorQueue, "添加数据到队列失败"));
  });
}

// Waits for the worker's echoes in flight; gives up after five checks in a
// row without progress.
void drain(const ClassPing& state, const WorkerTargets& own) {
  // Sums the worker's in-flight echoes between waits of PingTimeOut ms, and those waits let
  // pending completions run. Any change resets the tally. The fifth recheck in a row that finds
  // the same nonzero sum ends the drain with a leak report.
  std::uint64_t previous = 0;
  int unchanged = 0;
  bool first = true;
  for (;;) {
    std::uint64_t in_flight = 0;
    for (std::uint32_t ipid : own.ipids) in_flight += state.find(ipid)->EchoCount.load();
    if (in_flight == 0) return;
    if (!first && in_flight == previous) {
      if (++unchanged > kDrainPatience) {
        state.report(errorDocument(kErrorLeak, "APC泄漏,泄漏个数:" + std::to_string(in_flight)));
        return;
      }
    } else {
      unchanged = 0;
    }
    first = false;
    previous = in_flight;
    own.socket->alertableWait(std::chrono::milliseconds(state.PingTimeOut));
  }
}

// Yields while records wait and sleeps 10 ms otherwise, so an idle consumer does not spin and a
// backlog is read quickly.
void sleepAfterPass(const ClassPing& state) {
  if (state.queue.size_approx() > 0) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(10ms);
  }
}

// Every record counts as sent, but only kIpSuccess records count as received. The average is
// recomputed from the sum, and each sample adds its squared difference from the new average. With
// samples 10 then 30 the average goes 10, then 20, adding 0 and then 100.
void account(PingTargetStats& target, const STRUCT_QUEUEDATA& data) {
  target.SendTotalCount += 1;
  if (data.Status != platform::kIpSuccess) return;
  const std::uint32_t rtt = data.RoundTripTime;
  target.RecvTotalCount += 1;
  target.rtt_sum += rtt;
  target.LastRoundTripTime = rtt;
  target.smallest = std::min(target.smallest, rtt);
  target.largest = std::max(target.largest, rtt);
  target.average = target.rtt_sum == 0 || target.RecvTotalCount == 0
                       ? rtt
                       : static_cast<std::uint32_t>(target.rtt_sum / target.RecvTotalCount);
  // The subtraction is unsigned and then cast, so a sample below the average gives a negative
  // difference; squaring in 64 bits keeps the sum non-negative.
  const auto difference = static_cast<std::int32_t>(rtt - target.average);
  target.squared_deviations += static_cast<std::uint64_t>(static_cast<std::int64_t>(difference) * difference);
}

// Workers are joined before the consumer; each ends on its own once running leaves 1 and its drain
// returns. running becomes 0 only after every join, and resetting the handle's pointer may free
// the state.
void tearDown(STRUCT_PINGDATA& handle) {
  for (std::thread& worker : handle.workers) {
    if (worker.joinable()) worker.join();
  }
  if (handle.main.joinable()) handle.main.join();
  if (handle.state) handle.state->running.store(0);
  handle.workers.clear();
  handle.state.reset();
}

}  // namespace

Json::Value errorDocument(int code, const std::string& mess) {
  Json::Value document(Json::objectValue);
  document["RetCode"] = 1;
  document["ErrorCode"] = code;
  document["StaticText"] = "error";
  document["Mess"] = mess;
  return document;
}

// Reads counters that only the consumer writes. The deviation is the truncated root of
// squared_deviations / RecvTotalCount, or 0 when nothing was received.
Json::Value statisticsDocument(const ClassPing& state) {
  Json::Value document(Json::objectValue);
  document["RetCode"] = 0;
  document["ErrorCode"] = 0;
  document["StaticText"] = "success";
  document["Mess"] = "";
  document["ListCount"] = static_cast<Json::UInt>(state.targets.size());
  document["PingListSize"] = static_cast<Json::UInt>(state.queue.size_approx());
  Json::Value& list = document["List"] = Json::Value(Json::arrayValue);
  for (const auto& target : state.targets) {
    Json::Value item(Json::objectValue);
    item["IPID"] = target->IPID;
    item["Domain"] = target->host;
    item["IpAddr"] = target->IpAddr.load();
    item["DoaminContext"] = target->context;
    item["LastRoundTripTime"] = target->LastRoundTripTime;
    item["SendTotalCount"] = target->SendTotalCount;
    item["RecvTotalCount"] = target->RecvTotalCount;
    item["EchoCount"] = target->EchoCount.load();
    // The service and the page read these three keys with these values.
    item["BestRoundTripTime"] = target->largest;
    item["AvrgRoundTripTime"] = target->smallest;
    item["WorstRoundTripTime"] = target->average;
    std::uint32_t deviation = 0;
    if (target->RecvTotalCount != 0 && target->squared_deviations != 0) {
      deviation = static_cast<std::uint32_t>(
          std::sqrt(static_cast<double>(target->squared_deviations) / target->RecvTotalCount));
    }
    item["StDevRoundTripTime"] = deviation;
    list.append(item);
  }
  return document;
}

// Takes at most one record per pass before sleeping. Statistics are reported once CallBackTime ms
// have passed since the last report, so the first report comes one interval after the start.
void periodicConsumer(std::shared_ptr<ClassPing> state) {
  auto last = Clock::now();
  while (state->isRunning()) {
    STRUCT_QUEUEDATA data;
    if (state->queue.try_dequeue(data)) {
      if (PingTargetStats* target = state->find(data.IPID)) account(*target, data);
    }
    sleepAfterPass(*state);
    if (Clock::now() - last < std::chrono::milliseconds(state->CallBackTime)) continue;
    last = Clock::now();
    state->report(statisticsDocument(*state));
  }
}

// Each dequeued record becomes a document at once. For an IPID outside the table, the target
// fields fall back to empty or zero.
void perReplyConsumer(std::shared_ptr<ClassPing> state) {
  while (state->isRunning()) {
    STRUCT_QUEUEDATA data;
    if (state->queue.try_dequeue(data)) {
      Json::Value document(Json::objectValue);
      document["RetCode"] = 0;
      document["ErrorCode"] = 0;
      document["StaticText"] = "success";
      document["Mess"] = "";
      document["IPID"] = data.IPID;
      document["Status"] = data.Status;
      document["RoundTripTime"] = static_cast<Json::Int>(data.RoundTripTime);
      document["PingListSize"] = static_cast<Json::UInt>(state->queue.size_approx());
      const PingTargetStats* target = state->find(data.IPID);
      document["Domain"] = target != nullptr ? target->host : "";
      document["IpAddr"] = target != nullptr ? target->IpAddr.load() : 0U;
      document["DoaminContext"] = target != nullptr ? target->context : 0;
      document["EchoCount"] = target != nullptr ? target->EchoCount.load() : 0U;
      state->report(document);
    }
    sleepAfterPass(*state);
  }
}

// The timer fires at once and then every SendWait ms. Ticks run only inside alertableWait, so the
// 10 ms loop is what runs both ticks and completions. The timer is cancelled before the locals its
// callback references go away.
void timerWorker(std::shared_ptr<ClassPing> state, WorkerTargets own) {
  resolveTargets(*state, own);
  const std::vector<std::uint8_t> payload = buildPayload(*state);
  const std::vector<bool> mine = ownership(*state, own);
  platform::IcmpSocket& socket = *own.socket;
  installCompletion(state, socket);
  const ClassPing& shared = *state;
  if (!socket.setTimer(0ms, std::chrono::milliseconds(state->SendWait),
                       [&shared, &socket, &mine, &payload] { sendRound(shared, socket, mine, payload); })) {
    state->report(errorDocument(kErrorTimerStart, "启动定时器失败:" + std::to_string(errno)));
    return;
  }
  while (state->isRunning()) socket.alertableWait(10ms);
  socket.cancelTimer();
  drain(*state, own);
}

// Sends a round, then waits in 10 ms slices until a completion wakes it or the session stops. With
// Ping3_Start's SendWait of 2147483647, completions, not a timer, pace the sending.
void continuousWorker(std::shared_ptr<ClassPing> state, WorkerTargets own) {
  resolveTargets(*state, own);
  const std::vector<std::uint8_t> payload = buildPayload(*state);
  const std::vector<bool> mine = ownership(*state, own);
  platform::IcmpSocket& socket = *own.socket;
  installCompletion(state, socket);
  while (state->isRunning()) {
    sendRound(*state, socket, mine, payload);
    while (state->isRunning()) {
      if (socket.alertableWait(10ms) == platform::IcmpSocket::WaitResult::kWoken) break;
    }
  }
  drain(*state, own);
}

// out is reset first, so it is null on every failure. Invalid parameters return before anything is
// built.
int PingSessionStart(std::unique_ptr<STRUCT_PINGDATA>& out, const PingParameters& parameters, std::uint32_t tag,
                     ConsumerRoutine consumer, WorkerRoutine worker) {
  out.reset();
  if (parameters.targets.empty() || !parameters.callback || parameters.SendSize < 1 || parameters.SendCount < 1 ||
      parameters.SendWait < 1 || parameters.targets_per_worker == 0) {
    return kStartInvalid;
  }
  auto handle = std::make_unique<STRUCT_PINGDATA>();
  handle->tag = tag;
  auto state = std::make_shared<ClassPing>();
  handle->state = state;
  state->PingTimeOut = parameters.PingTimeOut;
  state->SendSize = parameters.SendSize;
  state->SendCount = parameters.SendCount;
  state->SendWait = parameters.SendWait;
  state->MaxEchoCount = parameters.MaxEchoCount;
  state->callback = parameters.callback;
  state->context = parameters.context;
  state->CallBackTime = parameters.CallBackTime;
  state->per_reply = tag == kPerReplyTag;

  // Once the handle exists, each failure stops the partial session without waiting;
  // PingSessionStop then joins on a detached thread whatever threads have started.
  auto fail = [&](int result) {
    std::unique_ptr<STRUCT_PINGDATA> half = std::move(handle);
    PingSessionStop(half, tag, false);
    return result;
  };

  const std::size_t count = parameters.targets.size();
  for (std::size_t i = 0; i < count; ++i) {
    auto target = std::make_unique<PingTargetStats>();
    target->IPID = static_cast<std::uint32_t>(i + 1);
    target->host = parameters.targets[i].host;
    target->context = parameters.targets[i].context;
    state->targets.push_back(std::move(target));
  }

  // One socket per worker, all opened before any thread starts.
  const std::uint64_t per_worker = parameters.targets_per_worker;
  // Workers take consecutive IPIDs, per_worker each. With 10 targets and 4 per worker,
  // worker_count is 3, with IPIDs 1-4, 5-8 and 9-10. The default of 4294967295 gives one worker
  // holding every target.
  const std::uint64_t worker_count = count / per_worker + 1;
  std::vector<WorkerTargets> work;
  try {
    work.resize(worker_count);
  } catch (const std::bad_alloc&) {
    return fail(kStartTableFailed);
  }
  std::uint32_t next = 1;
  for (WorkerTargets& own : work) {
    for (std::uint64_t i = 0; i < per_worker && next <= count; ++i) own.ipids.push_back(next++);
    int error = 0;
    // Every socket is opened before any thread starts, so a missing ICMP permission fails the
    // start with no thread running.
    own.socket = openSocket(&error);
    if (!own.socket) {
      log(base::LogLevel::kError,
          "ping: no ICMP socket (errno " + std::to_string(error) +
              (error == EPERM || error == EACCES
                   ? "): the process lacks CAP_NET_RAW and net.ipv4.ping_group_range does not admit its group"
                   : ")"));
      return fail(kStartIcmpFailed);
    }
  }

  try {
    // The consumer starts first. If a later thread cannot be created, the handle already lists the
    // threads started so far, so fail can join them.
    handle->main = std::thread(consumer, state);
    for (WorkerTargets& own : work) {
      handle->workers.emplace_back(worker, state, std::move(own));
      handle->worker_count = handle->workers.size();
    }
  } catch (const std::system_error&) {
    return fail(kStartThreadFailed);
  }
  out = std::move(handle);
  return kStartOk;
}

int startPeriodicSession(std::unique_ptr<STRUCT_PINGDATA>& out, const PingParameters& parameters) {
  return PingSessionStart(out, parameters, kPeriodicTag, periodicConsumer, timerWorker);
}

int Ping3_Start(std::unique_ptr<STRUCT_PINGDATA>& out, const PingParameters& parameters) {
  PingParameters per_reply = parameters;
  per_reply.SendWait = 2147483647;
  per_reply.CallBackTime = 1000;
  return PingSessionStart(out, per_reply, kPerReplyTag, perReplyConsumer, continuousWorker);
}

// On a tag mismatch the function returns before the handle moves, so the caller keeps it.
// Otherwise the handle becomes a shared_ptr captured by the teardown thread, which keeps the
// threads and state alive even after a detach.
int PingSessionStop(std::unique_ptr<STRUCT_PINGDATA>& handle, std::uint32_t tag, bool wait) {
  if (!handle) return 1;
  if (handle->tag != tag) return 6;
  if (handle->state) handle->state->running.store(2);
  auto finished = std::make_shared<std::atomic<bool>>(false);
  const std::uint64_t waiter = wait ? platform::window::currentThreadId() : 0;
  std::shared_ptr<STRUCT_PINGDATA> owned(std::move(handle));
  std::thread teardown;
  try {
    teardown = std::thread([owned, finished, waiter] {
      tearDown(*owned);
      finished->store(true);
      if (waiter != 0) platform::window::wakeThread(waiter);
    });
  } catch (const std::system_error&) {
    // No thread to spare: tear down here (the threads end on their own as
    // running left 1).
    tearDown(*owned);
    return 0;
  }
  if (!wait) {
    teardown.detach();
    return 0;
  }
  platform::window::waitHandlingSentMessages([&finished] { return finished->load(); });
  teardown.join();
  return 0;
}

// An IPv6 literal fails with 1 before any lookup. Only the resolver's first answer is used, so a
// name whose first answer is IPv6 fails with 2 even if an IPv4 answer follows.
std::uint32_t ResolveTarget(const std::string& host, int* error) {
  *error = 0;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return v4.s_addr;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    *error = 1;
    return 0;
  }
  const std::vector<platform::HostAddress> found = platform::resolveTcpHost(host);
  if (found.empty()) {
    *error = 1;
    return 0;
  }
  if (found.front().ipv6 || ::inet_pton(AF_INET, found.front().text.c_str(), &v4) != 1 || v4.s_addr == 0) {
    *error = 2;
    return 0;
  }
  return v4.s_addr;
}

void setIcmpOpener(IcmpOpener open) {
  std::lock_guard lock(settingsLock());
  opener() = std::move(open);
}

void setPingLog(base::LogSink sink) {
  std::lock_guard lock(settingsLock());
  logSink() = std::move(sink);
}

void pingLog(base::LogLevel level, const std::string& line) { log(level, line); }

std::unique_ptr<platform::IcmpSocket> openProbeSocket(int* error) { return openSocket(error); }

}  // namespace probes
