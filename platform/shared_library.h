// Shared libraries loaded at run time.
//
// A loaded library stays loaded for the rest of the process: code from it
// may run in callbacks at any time, so nothing here unloads it. Any thread.
#pragma once

#include <optional>
#include <string>

namespace platform {

class SharedLibrary {
 public:
  // Loads the library file at path with every symbol bound at once,
  // keeping its symbols out of the global namespace of later loads. A name
  // without a slash is a file in the current directory, never searched for
  // in the library path. nullopt when it cannot be loaded (empty path,
  // missing, not a library, unresolved symbols); error then receives the
  // loader's reason when given.
  [[nodiscard]] static std::optional<SharedLibrary> load(const std::string& path, std::string* error = nullptr);

  // The address of an exported symbol, null when the library lacks it.
  [[nodiscard]] void* symbol(const char* name) const;

 private:
  explicit SharedLibrary(void* handle) : handle_(handle) {}
  void* handle_;
};

}  // namespace platform
