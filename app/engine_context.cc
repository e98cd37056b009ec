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
    {
      std::lock_guard<std::mutex> lock(mutex_);
      session_.reset();
      state_.exchange(kStateIdle);
    }
    if (auto cb = session->callback()) cb->sendStatus(0, "", "stopped", "create session thread fail");
    return false;
  }
  return true;
}

bool EngineContext::stop(std::shared_ptr<json_callback> callback) {
  // Held across the whole request so the session thread cannot take the
  // callback between its replacement and the stop.
  std::lock_guard<std::mutex> lock(mutex_);
  if (session_ == nullptr) return false;
  if (callback != nullptr) session_->setCallback(std::move(callback));
  session_->clearRunning();
  return true;
}

void EngineContext::sessionMain(std::shared_ptr<accelerate> session) {
  setStatistics(session->statistics());
  const std::string result = session->run();

  std::shared_ptr<json_callback> callback;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    callback = session->callback();
    session_.reset();
    state_.exchange(kStateIdle);
  }
  if (callback != nullptr) callback->sendStatus(0, "", "stopped", result);
}

EngineContext& engineContext() {
  static EngineContext context;
  return context;
}

}  // namespace app
