// Native functions whose work is not built yet: each is bound with its
// declared count and argument check and answers its default result for
// every call, so pages can already probe for them.
//
//   function              declared  check   result until built
//   eCreateNotifyIcon        4      n a s   undefined
//   eUpNotifyIcon            4      n a s   false
//   eDelNotifyIcon           2      n       false
//   eGetFileListData         2      s       {"ListCount":0,"error":87}
//   eSetStartUp              2      b       false
//   eGetStartUp              1              false
//   eRunExe                  2      s       0
//   eRunDir                  2      s       false
//   eIsInVirtualMachine      1              undefined
#include <string>

#include "ui/native_functions.h"

namespace ui {

namespace {

jsValue fileListDefault(NativeCall& call) { return call.string(R"({"ListCount":0,"error":87})"); }

// A pending function answers its default whether or not the check passed.
#define VELOXA_PENDING(name, declared, check, fallback) {name, declared, check, fallback, fallback}

constexpr NativeFunction kPendingFunctions[] = {
    VELOXA_PENDING("eCreateNotifyIcon", 4, "nas", undefinedResult),
    VELOXA_PENDING("eUpNotifyIcon", 4, "nas", falseResult),
    VELOXA_PENDING("eDelNotifyIcon", 2, "n", falseResult),
    VELOXA_PENDING("eGetFileListData", 2, "s", fileListDefault),
    VELOXA_PENDING("eSetStartUp", 2, "b", falseResult),
    VELOXA_PENDING("eGetStartUp", 1, "", falseResult),
    VELOXA_PENDING("eRunExe", 2, "s", zeroResult),
    VELOXA_PENDING("eRunDir", 2, "s", falseResult),
    VELOXA_PENDING("eIsInVirtualMachine", 1, "", undefinedResult),
};

#undef VELOXA_PENDING

}  // namespace

std::span<const NativeFunction> pendingFunctions() { return kPendingFunctions; }

}  // namespace ui
