// The page's shell functions: starting with the desktop session, and
// starting programs or opening documents, folders and web addresses.
// Relative paths are relative to the program directory, as for the file
// functions.
#include <string>

#include "sysinfo/shell_helpers.h"
#include "ui/native_functions.h"

namespace ui {

namespace {

jsValue setStartUp(NativeCall& call) { return call.boolValue(sysinfo::setStartWithSession(call.boolean(0))); }
jsValue getStartUp(NativeCall& call) { return call.boolValue(sysinfo::startsWithSession()); }

jsValue runExe(NativeCall& call) {
  enterProgramDirectory();
  return call.intValue(sysinfo::launch(call.text(0)));
}

// The shell's "open": whatever it opened (or not), the answer is true.
jsValue runDir(NativeCall& call) {
  enterProgramDirectory();
  (void)sysinfo::launch(call.text(0), sysinfo::Documents::kOpenWithDesktop);
  return call.boolValue(true);
}

constexpr NativeFunction kShellFunctions[] = {
    {"eSetStartUp", 2, "b", setStartUp, falseResult},
    {"eGetStartUp", 1, "", getStartUp, falseResult},
    {"eRunExe", 2, "s", runExe, zeroResult},
    {"eRunDir", 2, "s", runDir, falseResult},
};

}  // namespace

std::span<const NativeFunction> shellFunctions() { return kShellFunctions; }

}  // namespace ui
