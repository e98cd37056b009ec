#include "platform/shared_library.h"

#include <dlfcn.h>

namespace platform {

std::optional<SharedLibrary> SharedLibrary::load(const std::string& path, std::string* error) {
  // dlopen takes an empty name for the program itself and a name without a
  // slash as one to search for in the library path; neither is a file.
  if (path.empty()) {
    if (error != nullptr) *error = "empty library path";
    return std::nullopt;
  }
  const std::string file = path.find('/') == std::string::npos ? "./" + path : path;
  void* handle = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    if (error != nullptr) {
      const char* reason = dlerror();
      *error = reason != nullptr ? reason : "cannot load " + path;
    }
    return std::nullopt;
  }
  return SharedLibrary(handle);
}

void* SharedLibrary::symbol(const char* name) const {
  // A symbol whose value is 0 is as good as missing here: nothing could be
  // called through it.
  return dlsym(handle_, name);
}

}  // namespace platform
