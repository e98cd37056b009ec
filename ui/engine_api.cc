#include "ui/engine_api.h"

#include <utility>

#include "platform/message_box.h"

namespace ui {
namespace {

std::string& libraryPath() {
  static std::string path;
  return path;
}

void* lookupOrReport(EngineLoader& loader, const char* name) {
  void* address = loader.lookup(name);
  if (address == nullptr) platform::messageBox(std::string(kMissingExportText), name, platform::MB_OK);
  return address;
}

// Function pointers and object pointers share one representation on the
// platforms we build for; the loader hands out the latter.
template <class Fn>
Fn asFunction(void* address) {
  return reinterpret_cast<Fn>(address);
}

}  // namespace

bool SharedLibraryLoader::open(const std::string& path) {
  library_ = platform::SharedLibrary::load(path);
  return library_.has_value();
}

void* SharedLibraryLoader::lookup(const char* name) { return library_ ? library_->symbol(name) : nullptr; }

int bindEngine(EngineLoader& loader, const std::string& path, EngineApi& api, const wkeSettings* settings) {
  if (!loader.open(path)) return 0;

  // The engine must be running before anything else is asked of the library.
  const auto initialize = asFunction<decltype(&::wkeInitializeEx)>(lookupOrReport(loader, "wkeInitializeEx"));
  if (initialize != nullptr) initialize(settings);

#define WKE_EXPORT(name) api.name = asFunction<decltype(api.name)>(lookupOrReport(loader, #name));
#include "webengine/include/wke_exports.inc"
#undef WKE_EXPORT
  return 1;
}

EngineApi& engineApi() {
  static EngineApi api;
  return api;
}

void setEngineLibraryPath(std::string path) { libraryPath() = std::move(path); }

const std::string& engineLibraryPath() { return libraryPath(); }

std::string engineLibraryPathIn(std::string_view program_directory) {
  std::string path(program_directory);
  path += '/';
  path += kEngineLibraryName;
  return path;
}

int BindEngine(const wkeSettings* settings) {
  // The library is never unloaded, so neither is the loader that holds it.
  static SharedLibraryLoader loader;
  return bindEngine(loader, engineLibraryPath(), engineApi(), settings);
}

}  // namespace ui
