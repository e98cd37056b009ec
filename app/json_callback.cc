/*
 * Routes a request's JSON texts to its page, either at once through a delivery routine such as
 * sendQrvsCallback or through the host's queue, as the atomic mode chooses at each send. sendError
 * and sendStatus each build one compact object and pass it to send. Context and call source are
 * read under the mutex, so another thread may change them between sends.
 */
#include "app/json_callback.h"

#include <memory>
#include <utility>

namespace app {

int sendQrvsCallback(platform::window::HWND target, const char* text, std::size_t length) {
  if (target == 0) return 0;
  // The receiver reads the text through wParam while the send blocks; the
  // copy keeps it alive and unchanged for exactly that time.
  std::string copy(text, length);
  platform::window::sendMessage(target, platform::window::UM_QRVS_CALLBACK,
                                reinterpret_cast<platform::window::WPARAM>(&copy),
                                static_cast<platform::window::LPARAM>(target));
  return 1;
}

json_callback::json_callback(CallbackHost& host, platform::window::HWND target, Deliver deliver_fn, int mode)
    : host_(host), target_(target), deliver_(deliver_fn), mode_(mode) {}

int json_callback::send(const std::string& text) {
  // The mode is loaded once, so a setMode on another thread cannot split one send across both
  // paths.
  const int mode = mode_.load();
  if (mode == kModeDirect) {
    if (deliver_ == nullptr) return 0;
    return deliver_(target_, text.data(), text.size());
  }
  if (mode == kModeQueued) {
    host_.queueForPage(text, target_);
    return 1;
  }
  // Modes other than 0 and 1 send nothing; mode 2, for example, returns 1, and mode -1 returns -2.
  return mode - 1;
}

int json_callback::sendError(const std::string& message) {
  Json::Value doc(Json::objectValue);
  doc["type"] = "error";
  doc["context"] = context();
  doc["message"] = message;
  return send(writeCompactJson(doc));
}

int json_callback::sendStatus(int code, const std::string& error_message, const std::string& status,
                              const std::string& message) {
  Json::Value doc(Json::objectValue);
  doc["type"] = "accelerate.status";
  doc["context"] = context();
  doc["error.code"] = code;
  doc["error.message"] = error_message;
  doc["status"] = status;
  doc["message"] = message;
  doc["call_source"] = callSource();
  // The host's state is read while the document is built, so the event carries the state at this
  // send.
  doc["accelerate_status"] = host_.state();
  return send(writeCompactJson(doc));
}

std::string json_callback::context() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return context_;
}

void json_callback::setContext(std::string context) {
  std::lock_guard<std::mutex> lock(mutex_);
  context_ = std::move(context);
}

std::string json_callback::callSource() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return call_source_;
}

void json_callback::setCallSource(std::string source) {
  std::lock_guard<std::mutex> lock(mutex_);
  call_source_ = std::move(source);
}

}  // namespace app
