/*
 * Runs one session on its thread and holds its run flag. run() gets a body from the factory, marks
 * the session running, clears the statistics and hands over to the body, which calls
 * reportConnected() and waitLoop(). Whatever the outcome, run() ends with a stop request. The flag
 * only moves from not started to running to stopped, each step by compare-exchange, so a stop that
 * lands before markRunning() survives it.
 */
#include "app/accelerate_session.h"

#include <utility>

#include "app/engine_context.h"

namespace app {

namespace {

class UnavailableFactory final : public AccelerateSessionFactory {
 public:
  std::unique_ptr<SessionBody> createBody(const SessionArguments&) override { return nullptr; }
};

}  // namespace

std::shared_ptr<AccelerateSessionFactory> unavailableSessionFactory() {
  return std::make_shared<UnavailableFactory>();
}

// A null factory becomes the unavailable one, so factory_ is never null and run() and
// flushResolverCache() use it unchecked.
accelerate::accelerate(EngineContext& engine, SessionArguments args,
                       std::shared_ptr<AccelerateSessionFactory> factory)
    : engine_(engine),
      args_(std::move(args)),
      factory_(factory != nullptr ? std::move(factory) : unavailableSessionFactory()),
      statistics_(std::make_shared<qel_statistics>()),
      callback_(args_.callback) {}

std::shared_ptr<json_callback> accelerate::callback() const {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  return callback_;
}

void accelerate::setCallback(std::shared_ptr<json_callback> callback) {
  std::lock_guard<std::mutex> lock(callback_mutex_);
  callback_ = std::move(callback);
}

bool accelerate::eventsValid() const {
  return stop_.valid() && login_lost_.valid() && connection_lost_.valid();
}

void accelerate::flushResolverCache() { factory_->flushResolverCache(); }

std::string accelerate::run() {
  // The body is made before the session counts as running, so a stop that
  // arrives while it is being made is still honoured (markRunning keeps it).
  std::unique_ptr<SessionBody> body = factory_->createBody(args_);
  markRunning();
  statistics_->resetCounters();

  std::string result;
  if (!eventsValid()) {
    result = "init Event fail";
  } else if (body == nullptr) {
    result = kEngineUnavailable;
  } else {
    body_ = body.get();
    result = body->run(*this);
    body_ = nullptr;
  }
  requestStop();
  return result;
}

// From not started it becomes running and returns false. Already running, the exchange fails with
// expected 1 and it returns true. Already stopped, the flag is left stopped and it returns false.
bool accelerate::markRunning() {
  int expected = kNotStarted;
  if (run_flag_.compare_exchange_strong(expected, kRunning)) return false;
  return expected == kRunning;
}

bool accelerate::clearRunning() {
  int flag = run_flag_.load();
  while (flag != kStopped) {
    // A weak exchange may fail spuriously, hence the loop; only the call that writes stopped
    // returns true.
    if (run_flag_.compare_exchange_weak(flag, kStopped)) return true;
  }
  return false;
}

void accelerate::requestStop() {
  engine_.requestStop(*this);
  flushResolverCache();
}

bool accelerate::reportConnected() {
  if (stopRequested()) return false;
  flushResolverCache();
  return engine_.markAccelerating(*this);
}

void accelerate::waitLoop() {
  if (!running()) return;
  for (;;) {
    const platform::WaitResult result = platform::waitAny({&stop_, &login_lost_, &connection_lost_});
    // A failed wait ends the loop as the stop event would.
    if (!result.signalled()) return;
    switch (result.index) {
      case 0:
        return;
      case 1:
        requestStop();
        break;
      default:
        if (body_ != nullptr) body_->reconnect();
        break;
    }
  }
}

}  // namespace app
