// The second-stage handlers of the acceleration commands.
//
// Both run on the UI thread with the request's callback (still delivering
// at once) and the parsed request document, which is a JSON object.
#pragma once

#include <memory>

#include <json/json.h>

#include "app/engine_context.h"
#include "app/json_callback.h"

namespace app {

// "accelerate": checks "node.connect.parameter" (errors and status -2/-3 go
// to the page at once), switches the callback to queued delivery and starts
// a session. Returns 1 when a start was requested, 0 otherwise.
int accelerateCommand(EngineContext& engine, const std::shared_ptr<json_callback>& callback,
                      const Json::Value& request);

// "accelerate.close": stops the running session, whose "stopped" then goes
// to this request's callback (queued); while idle sends status -4 at once.
// Always returns 1.
int accelerateCloseCommand(EngineContext& engine, const std::shared_ptr<json_callback>& callback,
                           const Json::Value& request);

}  // namespace app
