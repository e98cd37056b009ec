/*
 * Dispatches the page's JSON commands and runs the thread that delivers engine messages and
 * samples traffic rates. post() parses the text and does first-stage work keyed on the lowercased
 * "type". Unless a query was answered, it hands the same text to secondStage(), which parses it
 * again and runs the accelerate handlers with a json_callback for the window. The thread waits on
 * the message event, the stop event and the one-second timer: it sends one queued message, stops,
 * or calls tick(). tick() and clearCounters() share counters_mutex_ and rebase_, so the first
 * sample after a clear records a baseline rather than a rate.
 */
#include "app/command_channel.h"

#include <chrono>
#include <system_error>
#include <utility>

#include "app/accelerate_commands.h"
#include "app/channel_identity.h"
#include "app/logging.h"
#include "base/text.h"
#include "platform/version.h"

namespace app {

namespace {

// jsoncpp's reader with its default, lenient settings (comments allowed,
// any value as the root). Nesting deeper than the reader's stack limit is a
// parse error like any other (the reader throws for it).
bool parseJson(std::string_view text, Json::Value* out) {
  // Any JSON value is accepted as the root; a thrown parse error leaves out null and returns
  // false.
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string errors;
  try {
    return reader->parse(text.data(), text.data() + text.size(), out, &errors);
  } catch (const Json::Exception&) {
    *out = Json::Value();
    return false;
  }
}

// Wait results in the numbers the log has always shown.
constexpr int kWaitTimeout = 258;
constexpr int kWaitFailed = -1;

}  // namespace

CommandChannel::CommandChannel(EngineContext& engine)
    : engine_(engine),
      message_event_(std::make_shared<platform::Event>(platform::Event::Reset::kManual)),
      logger_(createLogger("qrvs_object")) {}

CommandChannel::~CommandChannel() { stop(); }

bool CommandChannel::start() {
  // Runs on every call, even one refused below because the thread already exists.
  engine_.messageList()->setEvent(message_event_);
  if (thread_.joinable()) return false;
  if (!tick_timer_.set(std::chrono::milliseconds(0), std::chrono::milliseconds(1000))) return false;
  // A channel stopped earlier left its stop event set.
  stop_event_.reset();
  running_.store(1);
  try {
    // If the thread cannot be created, running_ and the timer are rolled back so a later start()
    // can retry.
    thread_ = std::thread(&CommandChannel::threadMain, this);
  } catch (const std::system_error&) {
    running_.store(0);
    tick_timer_.cancel();
    return false;
  }
  return thread_.joinable();
}

void CommandChannel::stop() {
  tick_timer_.cancel();
  running_.store(0);
  stop_event_.set();
  // Joins only a live thread, so stop() may run twice, as when the destructor follows an explicit
  // stop().
  if (thread_.joinable()) thread_.join();
  thread_ = std::thread();
}

std::string CommandChannel::ruleMode() const {
  std::lock_guard<std::mutex> lock(rule_mode_mutex_);
  return rule_mode_;
}

bool CommandChannel::post(platform::window::HWND target, std::string_view text) {
  Json::Value parsed;
  if (!parseJson(text, &parsed)) {
    // Unparsable text still goes to the second stage, which sends an error reply to the window.
    logger_->error("Json Parse Error:%s", redactSecrets(text).c_str());
    return secondStage(target, text) != 0;
  }
  const Json::Value& request = parsed;

  bool continue_to_second = true;
  try {
    // A missing "type" reads as "" and matches nothing; an object or array throws and is caught
    // below. Case is ignored, so "Get.Version" matches.
    const std::string type = base::asciiLower(request["type"].asString());
    if (type == "accelerate") {
      continue_to_second = firstAccelerate(request);
    } else if (type == "accelerate.close") {
      continue_to_second = firstAccelerateClose();
    } else if (type == "get.channel") {
      continue_to_second = replyQuery(target, request, "get.channel.response", channelIdentity().channel());
    } else if (type == "get.version") {
      continue_to_second = replyQuery(target, request, "get.version.response", platform::programVersionText());
    }
  } catch (const Json::Exception& e) {
    logger_->error("Json Logic Error:%s", e.what());
    continue_to_second = true;
  }
  // Reached false only after a query reply, so post() reports success without a second stage.
  if (!continue_to_second) return true;
  return secondStage(target, text) != 0;
}

bool CommandChannel::firstAccelerate(const Json::Value& request) {
  try {
    // Missing keys read as ""; a non-string value throws and leaves rule_mode_ unchanged. The
    // second stage runs in both cases.
    std::string mode = request["rule"]["RuleMode"].asString();
    {
      std::lock_guard<std::mutex> lock(rule_mode_mutex_);
      rule_mode_ = std::move(mode);
    }
    // A start that will be refused must not wipe the running session's rates.
    if (engine_.state() == kStateIdle) clearCounters();
  } catch (const Json::Exception& e) {
    logger_->warn("JsonAccelerate error:%s", e.what());
  }
  return true;
}

bool CommandChannel::firstAccelerateClose() {
  clearCounters();
  return true;
}

bool CommandChannel::replyQuery(platform::window::HWND target, const Json::Value& request, const char* type,
                                const std::string& value) {
  Json::Value reply(Json::objectValue);
  reply["type"] = type;
  reply["error.code"] = 0;
  reply["error.message"] = "";
  // The context is echoed as whatever JSON it was, or null when absent. Both queries put their
  // answer under "channel", so a version reply carries the version text there.
  reply["context"] = request["context"];
  reply["channel"] = value;
  const std::string text = writeCompactJson(reply);
  sendQrvsCallback(target, text.data(), text.size());
  return false;
}

int CommandChannel::secondStage(platform::window::HWND target, std::string_view text) {
  auto callback =
      std::make_shared<json_callback>(engine_, target, sendQrvsCallback, json_callback::kModeDirect);
  try {
    Json::Value parsed;
    if (!parseJson(text, &parsed)) {
      callback->sendError("解析json出错");
      return 0;
    }
    const Json::Value& request = parsed;
    const Json::Value& type = request["type"];
    // Unlike the first stage, a missing or non-string type is an error here.
    if (!type.isString()) {
      callback->sendError("type字段不存在或类型错误");
      return 0;
    }
    callback->setCallSource(type.asString());
    const Json::Value& context = request["context"];
    // A context that is not a string is not passed on.
    if (context.isString()) callback->setContext(context.asString());

    const std::string key = base::asciiLower(type.asString());
    // The handler's result becomes post()'s return: non-zero means true.
    if (key == "accelerate") return accelerateCommand(engine_, callback, request);
    if (key == "accelerate.close") return accelerateCloseCommand(engine_, callback, request);
    callback->sendError("未知的调用类型");
    return 0;
  } catch (const Json::Exception&) {
    callback->sendError("损坏的Json数据");
    return 0;
  }
}

void CommandChannel::clearCounters() {
  std::lock_guard<std::mutex> lock(counters_mutex_);
  prev_send_total_.store(0);
  prev_read_total_.store(0);
  send_per_second_.store(0);
  read_per_second_.store(0);
  peak_send_per_second_.store(0);
  peak_read_per_second_.store(0);
  // The statistics still hold their totals: measuring the next second
  // against a previous total of zero would report the whole session as one
  // second's traffic.
  rebase_ = true;
  // A weak pointer, so the cleared session's statistics are not kept alive by this marker.
  cleared_statistics_ = engine_.statistics();
}

void CommandChannel::tick() {
  const std::shared_ptr<qel_statistics> statistics = engine_.statistics();
  // With no statistics both totals are zero.
  const TrafficTotals totals = statistics ? TrafficTotals{statistics->sentBytes(), statistics->receivedBytes()}
                                          : TrafficTotals{};
  std::lock_guard<std::mutex> lock(counters_mutex_);
  if (rebase_) {
    rebase_ = false;
    // A session started since the clearing has statistics of its own, and
    // what they hold (its first second's traffic) counts in full.
    if (cleared_statistics_.lock() == statistics) {
      prev_send_total_.store(totals.sent);
      prev_read_total_.store(totals.received);
      return;
    }
  }
  // Totals go back when a new session's statistics replace the old ones;
  // everything they hold then came within this period.
  const std::uint64_t prev_send = prev_send_total_.load();
  const std::uint64_t prev_read = prev_read_total_.load();
  // Previous total 8000 and a new session total of 1200: the rate is 1200, not a wrapped
  // difference.
  const std::uint64_t send = totals.sent >= prev_send ? totals.sent - prev_send : totals.sent;
  const std::uint64_t read = totals.received >= prev_read ? totals.received - prev_read : totals.received;
  send_per_second_.store(send);
  read_per_second_.store(read);
  prev_send_total_.store(totals.sent);
  prev_read_total_.store(totals.received);
  // Peaks only rise, until the next clear resets them.
  if (send > peak_send_per_second_.load()) peak_send_per_second_.store(send);
  if (read > peak_read_per_second_.load()) peak_read_per_second_.store(read);
}

void CommandChannel::threadMain() {
  while (running_.load() == 1) {
    // A missing or invalid wait object ends the thread for good.
    if (message_event_ == nullptr || !message_event_->valid() || !stop_event_.valid() || !tick_timer_.valid()) {
      running_.store(0);
      break;
    }
    // Index 0 is the message event, 1 is the stop event, and any other index is the timer.
    const platform::WaitResult result = platform::waitAny({message_event_.get(), &stop_event_, &tick_timer_});
    if (!result.signalled()) {
      const int code = result.kind == platform::WaitResult::Kind::kTimeout ? kWaitTimeout : kWaitFailed;
      logger_->warn("qrvs thread Wait Objects Error Wait:[%d] Error:[%d]", code, result.error);
      // A timeout or failed wait is logged and the wait is retried.
      continue;
    }
    switch (result.index) {
      case 0:
        // Sends one entry per wake.
        if (auto entry = engine_.messageList()->pop()) {
          sendQrvsCallback(entry->target, entry->text.data(), entry->text.size());
        } else {
          logger_->warn("qrvs read mess len is zero");
        }
        break;
      case 1:
        running_.store(0);
        break;
      default:
        tick();
        break;
    }
  }
  logger_->debug("qrvs thread is exit");
}

CommandChannel& commandChannel() {
  // Created on the first call and kept until the process ends.
  static CommandChannel channel(engineContext());
  return channel;
}

}  // namespace app
