/*
 * Implements the native functions the page can call and groups them into three constant tables,
 * which are returned as spans. Each handler reads its arguments through the NativeCall and asks
 * the engine, the command channel, the channel identity or the sysinfo routines. It then builds
 * its JavaScript result with the call's value helpers. Each row pairs the name the page sees with
 * a handler and a ui result helper.
 */
#include "app/native_app_functions.h"

#include <string>
#include <vector>

#include "app/channel_identity.h"
#include "app/command_channel.h"
#include "app/engine_context.h"
#include "platform/version.h"
#include "platform/window/window.h"
#include "sysinfo/machine_identity.h"
#include "sysinfo/vm_detection.h"
#include "ui/window_host.h"

namespace app {

namespace {

using ui::NativeCall;
using ui::NativeFunction;

// --- acceleration engine ---------------------------------------------------------

jsValue qrvsJsonCall(NativeCall& call) {
  // The second argument is required and not used.
  const platform::window::HWND target = call.host().handleOf(call.windowId(0));
  // A window id the host cannot resolve gives 0, and the page gets false without anything being
  // posted.
  if (target == 0) return call.boolValue(false);
  // The page learns only whether the command channel accepted the text of argument 2 for that
  // window.
  return call.boolValue(commandChannel().post(target, call.text(2)));
}

jsValue qrvsGetAccelerateStatus(NativeCall& call) { return call.intValue(engineContext().state()); }

jsValue qrvsGetSendReadSize(NativeCall& call) {
  const TrafficTotals totals = engineContext().readTotals();
  // Both totals are passed as decimal strings; a sent total of 1048576, for example, becomes
  // "1048576".
  return call.object({{"sendsize", std::to_string(totals.sent)}, {"readsize", std::to_string(totals.received)}});
}

// --- application ---------------------------------------------------------------------

jsValue quitApp(NativeCall& call) {
  // This only requests the end of the message loop; the page gets undefined at once, before
  // anything shuts down.
  platform::window::postQuitMessage(0);
  return call.undefined();
}

jsValue appGetVersion(NativeCall& call) { return call.string(platform::programVersionText()); }
jsValue isDevMode(NativeCall& call) { return call.boolValue(call.host().developerMode()); }
jsValue getChannel(NativeCall& call) { return call.string(channelIdentity().channel()); }

// --- computer facts ---------------------------------------------------------------------

jsValue adapterArray(NativeCall& call, const std::vector<sysinfo::AdapterRecord>& adapters) {
  std::vector<jsValue> items;
  for (const sysinfo::AdapterRecord& adapter : adapters) {
    // Each adapter becomes one object with mac, desc and ip fields, in the order the list gives.
    items.push_back(call.object({{"mac", adapter.mac}, {"desc", adapter.desc}, {"ip", adapter.ip}}));
  }
  return call.array(items);
}

jsValue textArray(NativeCall& call, const std::vector<std::string>& texts) {
  std::vector<jsValue> items;
  for (const std::string& text : texts) items.push_back(call.string(text));
  return call.array(items);
}

jsValue getMachineId(NativeCall& call) { return call.string(sysinfo::machineId()); }

jsValue getSysVersion(NativeCall& call) {
  const sysinfo::SystemVersion version = sysinfo::systemVersion();
  // The numbers are passed as doubles, the type of a JavaScript number, while success is passed
  // unchanged.
  return call.object({{"success", version.success},
                      {"error", static_cast<double>(version.error)},
                      {"Major", static_cast<double>(version.major)},
                      {"Minor", static_cast<double>(version.minor)},
                      {"Build", static_cast<double>(version.build)}});
}

jsValue getSysStr(NativeCall& call) { return call.string(sysinfo::systemName()); }
jsValue getAllAdapterInfoList(NativeCall& call) { return adapterArray(call, sysinfo::adapterList()); }
jsValue getRouterMacAddr(NativeCall& call) { return textArray(call, sysinfo::gatewayMacAddresses()); }

jsValue isInternetConnection(NativeCall& call) {
  // The URL is optional: anything but a string means none.
  const std::string url = call.count() > 0 && call.type(0) == JSTYPE_STRING ? call.text(0) : std::string();
  return call.boolValue(sysinfo::internetConnection(url));
}

jsValue isInVirtualMachine(NativeCall& call) { return call.string(sysinfo::IsInVirtualMachine()); }

jsValue getComputerInfo(NativeCall& call) {
  // Both lists are built from this one SystemFacts object, whereas getAllAdapterInfoList and
  // getRouterMacAddr use the overloads without it.
  const sysinfo::SystemFacts facts;
  return call.object({{"adapterinfo", adapterArray(call, sysinfo::adapterList(facts))},
                      {"routermac", textArray(call, sysinfo::gatewayMacAddresses(facts))},
                      {"machinetype", sysinfo::IsInVirtualMachine()}});
}

// Each row gives the name the page sees, then a number and an argument-type string, the handler,
// and a ui result helper.
constexpr NativeFunction kEngineFunctions[] = {
    {"eQrvsJsonCall", 4, "nns", qrvsJsonCall, ui::falseResult},
    {"eQrvsGetAccelerateStatus", 1, "", qrvsGetAccelerateStatus, ui::zeroResult},
    {"eQrvsGetSendReadSize", 1, "", qrvsGetSendReadSize, ui::undefinedResult},
};

constexpr NativeFunction kApplicationFunctions[] = {
    {"eQuitApp", 1, "", quitApp, ui::undefinedResult},
    {"eAppGetVersion", 1, "", appGetVersion, ui::emptyTextResult},
    {"eIsDevMode", 1, "", isDevMode, ui::falseResult},
    {"eGetChannel", 1, "", getChannel, ui::emptyTextResult},
};

constexpr NativeFunction kSystemFunctions[] = {
    {"eGetMachineID", 1, "", getMachineId, ui::emptyTextResult},
    {"eGetSysVersion", 1, "", getSysVersion, ui::undefinedResult},
    {"eGetSysStr", 1, "", getSysStr, ui::emptyTextResult},
    {"eGetAllAdapterInfoList", 1, "", getAllAdapterInfoList, ui::undefinedResult},
    {"eGetRouterMacAddr", 1, "", getRouterMacAddr, ui::undefinedResult},
    {"eIsInternetConnection", 2, "", isInternetConnection, ui::falseResult},
    {"eIsInVirtualMachine", 1, "", isInVirtualMachine, ui::undefinedResult},
    {"eGetComputerInfo", 1, "", getComputerInfo, ui::undefinedResult},
};

}  // namespace

// The spans view static constexpr tables, so they stay valid for the whole run.
std::span<const NativeFunction> engineFunctions() { return kEngineFunctions; }
std::span<const NativeFunction> applicationFunctions() { return kApplicationFunctions; }
std::span<const NativeFunction> systemFunctions() { return kSystemFunctions; }

}  // namespace app
