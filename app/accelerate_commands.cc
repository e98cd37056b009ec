/*
 * Checks an accelerate request's connection parameters and asks the engine to start a session, or
 * asks it to stop the running one. Every rejection goes out on the callback while it still
 * delivers at once. Only a request that passes every check switches the callback to queued
 * delivery before the engine call.
 */
#include "app/accelerate_commands.h"

#include <string>

#include "base/text.h"

namespace app {

namespace {

// Sends status -2 with the same text as both messages and returns 0, so a check can return its
// result directly.
int sendParameterError(const std::shared_ptr<json_callback>& callback, const char* text) {
  callback->sendStatus(-2, text, "error", text);
  return 0;
}

}  // namespace

int accelerateCommand(EngineContext& engine, const std::shared_ptr<json_callback>& callback,
                      const Json::Value& request) {
  // A member whose type the accessors below cannot convert throws a Json::Exception, which ends in
  // the catch.
  try {
    const Json::Value& parameter = request["node.connect.parameter"];
    if (!parameter.isObject()) {
      callback->sendError("缺少node.connect.parameter");
      return 0;
    }
    if (!parameter["type"].isString()) {
      callback->sendError("缺少node.connect.parameter->type或类型不对");
      return 0;
    }
    // Checked after the shape checks, so a malformed request reports its shape error even during a
    // session.
    if (engine.state() != kStateIdle) {
      callback->sendStatus(-3, "当前正在加速", "error", "当前正在加速");
      return 0;
    }

    const std::string type = parameter["type"].asString();
    std::string key = parameter["encrypt.key"].asString();
    std::string username = parameter["username"].asString();
    std::string password = parameter["password"].asString();
    std::string node_ip = parameter["node.ip"].asString();
    const int node_port = parameter["node.port"].asInt();

    if (!base::equalsIgnoreAsciiCase(type, "tcp.windivert")) {
      return sendParameterError(callback, "错误的连接类型 node.connect.parameter->type");
    }
    if (node_ip.empty()) return sendParameterError(callback, "错误的节点地址 node.ip");
    // Checked before the narrowing cast below: 0 (also what a missing port reads as) and 70000 are
    // rejected, while 443 passes.
    if (node_port < 1 || node_port > 65535) return sendParameterError(callback, "错误的端口号");

    Json::Value rule = request["rule"];
    callback->setMode(json_callback::kModeQueued);
    engine.start(callback, std::move(key), std::move(username), std::move(password), std::move(node_ip),
                 static_cast<std::uint16_t>(node_port), std::move(rule));
    return 1;
  } catch (const Json::Exception&) {
    callback->sendError("损坏的Json数据");
    return 0;
  }
}

int accelerateCloseCommand(EngineContext& engine, const std::shared_ptr<json_callback>& callback,
                           const Json::Value&) {
  if (engine.state() != kStateIdle) {
    callback->setMode(json_callback::kModeQueued);
    engine.stop(callback);
  } else {
    callback->sendStatus(-4, "当前未加速", "error", "当前未加速");
  }
  return 1;
}

}  // namespace app
