#include "app/engine_context.h"

#include <system_error>
#include <utility>

namespace app {

EngineContext::EngineContext()
    : messages_(std::make_shared<message_list>()), factory_(unavailableSessionFactory()) {}

EngineContext::~EngineContext() {
  stop(nullptr);
  if (session_thread_.joinable()) session_thread_.join();
}

void EngineContext::queueForPage(std::string text, platform::window::HWND target) {
  messages_->push(std::move(text), target);
}

std::shared_ptr<qel_statistics> EngineContext::statistics() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return statistics_;
}

void EngineContext::setStatistics(std::shared_ptr<qel_statistics> statistics) {
  std::lock_guard<std::mutex> lock(mutex_);
  statistics_ = std::move(statistics);
}

TrafficTotals EngineContext::readTotals() const {
  const std::shared_ptr<qel_statistics> stats = statistics();
  if (stats == nullptr) return {};
  return TrafficTotals{stats->sentBytes(), stats->receivedBytes()};
}

void EngineContext::setSessionFactory(std::shared_ptr<AccelerateSessionFactory> factory) {
  std::lock_guard<std::mutex> lock(mutex_);
  factory_ = factory != nullptr ? std::move(factory) : unavailableSessionFactory();
}

std::shared_ptr<accelerate> EngineContext::session() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return session_;
}

bool EngineContext::start(std::shared_ptr<json_callback> callback, std::string key, std::string username,
                          std::string password, std::string node_address, std::uint16_t node_port,
                          Json::Value rule) {
  int expected = kStateIdle;
  if (!state_.compare_exchange_strong(expected, kStateStarting)) {
    if (callback != nullptr) callback->sendStatus(-3, "当前正在加速", "error", "当前正在加速");
    return false;
  }
  if (session_thread_.joinable()) session_thread_.join();
  // "connected" is sent under mutex_ (see markAccelerating), where a
  // synchronous delivery to the UI thread could wait for a UI thread that
  // waits for the lock.
  if (callback != nullptr) callback->setMode(json_callback::kModeQueued);

  SessionArguments args;
  args.callback = callback;
  args.engine = this;
  args.nodePort = node_port;
  args.key = std::move(key);
  args.username = std::move(username);
  args.password = std::move(password);
  args.nodeAddress = std::move(node_address);
  args.rule = std::move(rule);

  // The session is published before its thread runs so that a close request
  // arriving while the thread starts up finds it and is not lost.
  std::shared_ptr<accelerate> session;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    session = std::make_shared<accelerate>(*this, std::move(args), factory_);
    session_ = session;
  }
  try {
    session_thread_ = std::thread(&EngineContext::sessionMain, this, session);
  } catch (const std::system_error&) {
    if (auto cb = finish(*session)) cb->sendStatus(0, "", "stopped", "create session thread fail");
    return false;
  }
  return true;
}

bool EngineContext::stop(std::shared_ptr<json_callback> callback) {
  // Held across the whole request so the session thread cannot take the
  // callback, or announce "connected", between its replacement and the stop.
  std::lock_guard<std::mutex> lock(mutex_);
  if (session_ == nullptr) return false;
  if (callback != nullptr) session_->setCallback(std::move(callback));
  requestStopLocked(*session_);
  return true;
}

bool EngineContext::requestStop(accelerate& session) {
  std::lock_guard<std::mutex> lock(mutex_);
  return requestStopLocked(session);
}

bool EngineContext::requestStopLocked(accelerate& session) {
  if (!session.clearRunning()) return false;
  // The state moves before the session wakes, so its thread cannot reach 0
  // first and be overwritten with 3.
  state_.store(kStateStopping);
  session.wake();
  return true;
}

bool EngineContext::markAccelerating(accelerate& session) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (session.stopRequested() || state_.load() != kStateStarting) return false;
  state_.store(kStateAccelerating);
  if (std::shared_ptr<json_callback> callback = session.callback()) {
    callback->sendStatus(0, "", "connected", "");
    callback->setCallSource("system");
  }
  return true;
}

std::shared_ptr<json_callback> EngineContext::finish(accelerate& session) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::shared_ptr<json_callback> callback = session.callback();
  if (session_.get() == &session) session_.reset();
  state_.store(kStateIdle);
  return callback;
}

void EngineContext::sessionMain(std::shared_ptr<accelerate> session) {
  setStatistics(session->statistics());
  const std::string result = session->run();
  if (std::shared_ptr<json_callback> callback = finish(*session)) {
    callback->sendStatus(0, "", "stopped", result);
  }
}

EngineContext& engineContext() {
  static EngineContext context;
  return context;
}

}  // namespace app
