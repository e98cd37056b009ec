// A scripted platform::IcmpSocket for the ping engine's unit tests.
//
// A FakeIcmpNetwork holds, per destination, the answers its echoes get in
// order (a round-trip time with a status, or "never": the echo stays in
// flight for good); once a script is used up, further echoes to that
// destination never complete. Unknown destinations never answer. Sockets
// opened through opener() record every send, per destination the largest
// number in flight, and which destinations each socket sent to.
//
// Completions come in the next alertableWait of the sending socket, with
// the scripted times (no real delay); the period timer follows the real
// clock. Threads: each socket is used by its owner thread; the network's
// records are guarded by one lock and may be read from any thread.
#pragma once

#include <arpa/inet.h>
#include <errno.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/icmp_socket.h"

namespace test_support {

inline std::uint32_t ipv4(const char* text) {
  in_addr address{};
  ::inet_pton(AF_INET, text, &address);
  return address.s_addr;
}

struct ScriptedAnswer {
  std::uint32_t round_trip_ms = 0;
  std::uint32_t status = platform::kIpSuccess;
  bool never = false;
};

class FakeIcmpNetwork : public std::enable_shared_from_this<FakeIcmpNetwork> {
 public:
  void script(const char* destination, std::vector<ScriptedAnswer> answers) {
    std::lock_guard lock(mu_);
    auto& queue = scripts_[ipv4(destination)];
    queue.insert(queue.end(), answers.begin(), answers.end());
  }
  // Sends to this destination are refused with `error`.
  void refuse(const char* destination, int error) {
    std::lock_guard lock(mu_);
    refusals_[ipv4(destination)] = error;
  }
  void failOpening(int error) { open_error_ = error; }

  // The opener for probes::setIcmpOpener.
  std::function<std::unique_ptr<platform::IcmpSocket>(int*)> opener();

  std::size_t sends(const char* destination) {
    std::lock_guard lock(mu_);
    return sends_[ipv4(destination)];
  }
  std::size_t mostInFlight(const char* destination) {
    std::lock_guard lock(mu_);
    return most_in_flight_[ipv4(destination)];
  }
  // Per socket, in opening order, the destinations it sent to.
  std::vector<std::set<std::uint32_t>> destinationsBySocket() {
    std::lock_guard lock(mu_);
    return by_socket_;
  }
  std::size_t socketsOpened() {
    std::lock_guard lock(mu_);
    return by_socket_.size();
  }
  std::size_t openSockets() const { return open_.load(); }

 private:
  friend class FakeIcmpSocket;
  std::mutex mu_;
  std::map<std::uint32_t, std::deque<ScriptedAnswer>> scripts_;
  std::map<std::uint32_t, int> refusals_;
  std::map<std::uint32_t, std::size_t> sends_;
  std::map<std::uint32_t, std::size_t> in_flight_;
  std::map<std::uint32_t, std::size_t> most_in_flight_;
  std::vector<std::set<std::uint32_t>> by_socket_;
  std::atomic<int> open_error_{0};
  std::atomic<std::size_t> open_{0};
};

class FakeIcmpSocket final : public platform::IcmpSocket {
 public:
  FakeIcmpSocket(std::shared_ptr<FakeIcmpNetwork> network, std::size_t index)
      : network_(std::move(network)), index_(index) {
    network_->open_ += 1;
  }
  ~FakeIcmpSocket() override { network_->open_ -= 1; }

  void setCompletionRoutine(CompletionRoutine routine) override { on_complete_ = std::move(routine); }

  SendResult send(const Echo& echo, int* error) override {
    if (echo.payload.size() > platform::kMaxEchoPayload) {
      if (error != nullptr) *error = EMSGSIZE;
      return SendResult::kRefused;
    }
    std::lock_guard lock(network_->mu_);
    if (auto refusal = network_->refusals_.find(echo.destination); refusal != network_->refusals_.end()) {
      if (error != nullptr) *error = refusal->second;
      return SendResult::kRefused;
    }
    network_->sends_[echo.destination] += 1;
    network_->by_socket_[index_].insert(echo.destination);
    const std::size_t now = ++network_->in_flight_[echo.destination];
    std::size_t& most = network_->most_in_flight_[echo.destination];
    if (now > most) most = now;
    auto& script = network_->scripts_[echo.destination];
    if (script.empty() || script.front().never) {
      if (!script.empty()) script.pop_front();
      stuck_ += 1;
      return SendResult::kPending;
    }
    const ScriptedAnswer answer = script.front();
    script.pop_front();
    ready_.push_back({{echo.context, answer.status, answer.round_trip_ms, echo.destination}, echo.destination});
    return SendResult::kPending;
  }

  bool setTimer(std::chrono::milliseconds due, std::chrono::milliseconds period, TimerRoutine routine) override {
    timer_ = std::move(routine);
    period_ = period;
    next_tick_ = std::chrono::steady_clock::now() + due;
    armed_ = true;
    return true;
  }
  void cancelTimer() override {
    armed_ = false;
    timer_ = nullptr;
  }

  WaitResult alertableWait(std::chrono::milliseconds timeout) override {
    auto until = std::chrono::steady_clock::now() + timeout;
    if (armed_ && next_tick_ < until) until = next_tick_;
    {
      std::unique_lock lock(wake_mu_);
      if (ready_.empty()) wake_cv_.wait_until(lock, until, [this] { return woken_; });
      if (woken_) {
        woken_ = false;
        lock.unlock();
        runReady();
        return WaitResult::kWoken;
      }
    }
    bool ran = runReady();
    if (armed_ && std::chrono::steady_clock::now() >= next_tick_) {
      next_tick_ += period_.count() > 0 ? period_ : std::chrono::hours(24 * 365);
      if (timer_) timer_();
      ran = true;
    }
    return ran ? WaitResult::kCompletions : WaitResult::kTimeout;
  }

  void wake() override {
    std::lock_guard lock(wake_mu_);
    woken_ = true;
    wake_cv_.notify_one();
  }

  [[nodiscard]] std::size_t inFlight() const override { return ready_.size() + stuck_; }
  [[nodiscard]] bool raw() const override { return true; }

 private:
  struct Ready {
    Completion completion;
    std::uint32_t destination;
  };

  bool runReady() {
    if (ready_.empty()) return false;
    std::vector<Ready> ready;
    ready.swap(ready_);
    for (const Ready& r : ready) {
      {
        std::lock_guard lock(network_->mu_);
        network_->in_flight_[r.destination] -= 1;
      }
      if (on_complete_) on_complete_(r.completion);
    }
    return true;
  }

  std::shared_ptr<FakeIcmpNetwork> network_;
  std::size_t index_;
  CompletionRoutine on_complete_;
  TimerRoutine timer_;
  std::chrono::milliseconds period_{0};
  std::chrono::steady_clock::time_point next_tick_{};
  bool armed_ = false;
  std::vector<Ready> ready_;
  std::size_t stuck_ = 0;
  std::mutex wake_mu_;
  std::condition_variable wake_cv_;
  bool woken_ = false;
};

inline std::function<std::unique_ptr<platform::IcmpSocket>(int*)> FakeIcmpNetwork::opener() {
  std::shared_ptr<FakeIcmpNetwork> self = shared_from_this();
  return [self](int* error) -> std::unique_ptr<platform::IcmpSocket> {
    if (const int failure = self->open_error_.load(); failure != 0) {
      if (error != nullptr) *error = failure;
      return nullptr;
    }
    std::size_t index = 0;
    {
      std::lock_guard lock(self->mu_);
      index = self->by_socket_.size();
      self->by_socket_.emplace_back();
    }
    return std::make_unique<FakeIcmpSocket>(self, index);
  };
}

}  // namespace test_support
