// Native functions whose work is not built yet: each is bound with its
// declared count and argument check and answers its default result for
// every call, so pages can already probe for them.
//
//   function              declared  check   result until built
//   eGetFileListData         2      s       {"ListCount":0,"error":87}
#include <string>

#include "ui/native_functions.h"

namespace ui {

namespace {

jsValue fileListDefault(NativeCall& call) { return call.string(R"({"ListCount":0,"error":87})"); }

// A pending function answers its default whether or not the check passed.
#define VELOXA_PENDING(name, declared, check, fallback) {name, declared, check, fallback, fallback}

constexpr NativeFunction kPendingFunctions[] = {
    VELOXA_PENDING("eGetFileListData", 2, "s", fileListDefault),
};

#undef VELOXA_PENDING

}  // namespace

std::span<const NativeFunction> pendingFunctions() { return kPendingFunctions; }

}  // namespace ui
