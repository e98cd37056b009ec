/*
 * Gives the page eGetUINXTimestamp: a true first argument picks seconds and a false one
 * milliseconds, and the time source's current reading goes back as text.
 */
#include "app/native_time_functions.h"

#include "probes/time_source.h"

namespace app {

namespace {

using ui::NativeCall;
using ui::NativeFunction;

jsValue getUnixTimestamp(NativeCall& call) {
  const auto unit = call.boolean(0) ? probes::TimeUnit::kSeconds : probes::TimeUnit::kMilliseconds;
  return call.string(probes::TimeSourceNow(unit));
}

constexpr NativeFunction kTimeFunctions[] = {
    {"eGetUINXTimestamp", 2, "b", getUnixTimestamp, ui::emptyTextResult},
};

}  // namespace

std::span<const NativeFunction> timeFunctions() { return kTimeFunctions; }

}  // namespace app
