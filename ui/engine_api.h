// The engine binding: loads node.so, starts the engine and resolves its
// exports into one table of function pointers, EngineApi. The rest of the
// web UI host talks to the engine only through that table.
//
// Threads: binding and every use of the table happen on the UI thread, the
// thread that runs BindEngine before any window exists.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>

#include "platform/shared_library.h"
#include "webengine/include/wke.h"

// The exports that wke.h declares, so whose pointers carry their real
// types; every other export is resolved as a generic pointer and never
// called. Each name must be declared in wke.h (the typed pointer is taken
// from that declaration).
#define VELOXA_ENGINE_TYPED_EXPORTS(X)                                                                        \
  X(wkeInitializeEx)                                                                                          \
  X(wkeJsBindFunction)                                                                                        \
  X(wkeCreateWebWindow)                                                                                       \
  X(wkeGetWindowHandle)                                                                                       \
  X(wkeGetWebviewId)                                                                                          \
  X(wkeShowWindow)                                                                                            \
  X(wkeSetWindowTitle)                                                                                        \
  X(wkeSetWindowTitleW)                                                                                       \
  X(wkeLoadURL)                                                                                               \
  X(wkeGetURL)                                                                                                \
  X(wkeIsDocumentReady)                                                                                       \
  X(wkeSetCspCheckEnable)                                                                                     \
  X(wkeSetNpapiPluginsEnabled)                                                                                \
  X(wkeSetNavigationToNewWindowEnable)                                                                        \
  X(wkeSetDebugConfig)                                                                                        \
  X(wkeRunJS)                                                                                                 \
  X(wkeRunJSW)                                                                                                \
  X(wkeGlobalExec)                                                                                            \
  X(wkeGetString)                                                                                             \
  X(wkeGetStringW)                                                                                            \
  X(wkeNetSetData)                                                                                            \
  X(wkeOnDidCreateScriptContext)                                                                              \
  X(wkeOnWindowClosing)                                                                                       \
  X(wkeOnWindowDestroy)                                                                                       \
  X(wkeOnDocumentReady)                                                                                       \
  X(wkeOnTitleChanged)                                                                                        \
  X(wkeOnCreateView)                                                                                          \
  X(wkeOnLoadUrlBegin)                                                                                        \
  X(wkeOnLoadUrlEnd)                                                                                          \
  X(wkeOnLoadingFinish)                                                                                       \
  X(wkeOnDocumentReady2)                                                                                      \
  X(wkeOnPaintUpdated)                                                                                        \
  X(wkeOnNavigation)                                                                                          \
  X(wkeOnConsole)                                                                                             \
  X(jsArgCount)                                                                                               \
  X(jsArgType)                                                                                                \
  X(jsArg)                                                                                                    \
  X(jsTypeOf)                                                                                                 \
  X(jsIsUndefined)                                                                                            \
  X(jsToInt)                                                                                                  \
  X(jsToDouble)                                                                                               \
  X(jsToBoolean)                                                                                              \
  X(jsToString)                                                                                               \
  X(jsToTempString)                                                                                           \
  X(jsToStringW)                                                                                              \
  X(jsToTempStringW)                                                                                          \
  X(jsInt)                                                                                                    \
  X(jsDouble)                                                                                                 \
  X(jsBoolean)                                                                                                \
  X(jsUndefined)                                                                                              \
  X(jsNull)                                                                                                   \
  X(jsString)                                                                                                 \
  X(jsStringW)                                                                                                \
  X(jsEmptyObject)                                                                                            \
  X(jsEmptyArray)                                                                                             \
  X(jsGet)                                                                                                    \
  X(jsSet)                                                                                                    \
  X(jsSetAt)                                                                                                  \
  X(jsGetWebView)                                                                                             \
  X(jsCall)                                                                                                   \
  X(wkeSetUserKeyValue)

namespace ui {

// One tag type per export name, and the pointer type an export is kept as.
namespace engine_export {
#define WKE_EXPORT(name) struct name;
#include "webengine/include/wke_exports.inc"
#undef WKE_EXPORT
struct wkeInitializeEx;

// Exports that wke.h does not declare are never called.
using Untyped = void* (*)();

template <class Tag>
struct Pointer {
  using type = Untyped;
};
#define VELOXA_ENGINE_TYPED_POINTER(name) \
  template <>                             \
  struct Pointer<name> {                  \
    using type = decltype(&::name);       \
  };
VELOXA_ENGINE_TYPED_EXPORTS(VELOXA_ENGINE_TYPED_POINTER)
#undef VELOXA_ENGINE_TYPED_POINTER
}  // namespace engine_export

// One pointer per export, in resolution order, each named as its export.
// Null until bound, and null for an export the library lacks.
struct EngineApi {
#define WKE_EXPORT(name) engine_export::Pointer<engine_export::name>::type name = nullptr;
#include "webengine/include/wke_exports.inc"
#undef WKE_EXPORT
};

// The names BindEngine resolves, in its order (wkeInitializeEx is not
// among them: it is looked up and called first and not kept).
inline constexpr const char* kEngineExportNames[] = {
#define WKE_EXPORT(name) #name,
#include "webengine/include/wke_exports.inc"
#undef WKE_EXPORT
};
inline constexpr std::size_t kEngineExportCount = std::size(kEngineExportNames);

// The library's file name in the program directory.
inline constexpr std::string_view kEngineLibraryName = "node.so";
// Text of the box shown for each export the library lacks; its caption is
// the export's name.
inline constexpr std::string_view kMissingExportText = "wke api not found";

// How the binding reaches a library: open it once, then look names up.
class EngineLoader {
 public:
  virtual ~EngineLoader() = default;
  // True when the library at path is loaded.
  [[nodiscard]] virtual bool open(const std::string& path) = 0;
  // The export's address, null when missing. Only after a successful open.
  [[nodiscard]] virtual void* lookup(const char* name) = 0;
};

// The real loader: the library stays loaded for the rest of the process.
class SharedLibraryLoader final : public EngineLoader {
 public:
  [[nodiscard]] bool open(const std::string& path) override;
  [[nodiscard]] void* lookup(const char* name) override;

 private:
  std::optional<platform::SharedLibrary> library_;
};

// Loads the library at path through loader; 0 when that fails, with nothing
// else done. Otherwise looks up wkeInitializeEx and calls it with null
// settings before any other lookup, then resolves kEngineExportNames in
// order into api (overwriting every pointer), showing a "wke api not found"
// box (no owner, OK button) captioned with the name after each missing
// export, and returns 1. A missing wkeInitializeEx is reported with the
// same box and not called.
// `settings` goes to wkeInitializeEx as it is (null but for automation).
[[nodiscard]] int bindEngine(EngineLoader& loader, const std::string& path, EngineApi& api,
                             const wkeSettings* settings = nullptr);

// The process's table, filled by BindEngine.
[[nodiscard]] EngineApi& engineApi();

// The path BindEngine loads; set by the process entry before binding.
void setEngineLibraryPath(std::string path);
[[nodiscard]] const std::string& engineLibraryPath();
// program_directory + "/node.so".
[[nodiscard]] std::string engineLibraryPathIn(std::string_view program_directory);

// bindEngine on engineLibraryPath() into engineApi() with the real loader.
// Called once, on the UI thread, before any window exists.
[[nodiscard]] int BindEngine(const wkeSettings* settings = nullptr);

}  // namespace ui
