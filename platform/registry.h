// A small registry: the keys and values the product owns, kept in one JSON
// file per hive under the registry root (/etc/veloxa/registry, or the
// directory named by VELOXA_REGISTRY_ROOT). Key paths use "\" separators and
// compare without case, as on Windows; value names compare without case too.
//
// Writes are atomic (temporary file + rename) and serialised across
// processes with a lock file beside the store, so concurrent writers in
// different processes lose nothing. A damaged store file reads as empty and
// is never overwritten by a read; a write to it first moves the damaged file
// aside (renamed with a ".damaged-<time>" suffix) and says so on standard
// error. Reads take no lock: they see the store before or after a write.
//
// Any thread of any process may call every member; each call reads the
// store afresh, so nothing is cached between calls.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class Hive { kLocalMachine, kCurrentUser };

class Registry {
 public:
  // Uses VELOXA_REGISTRY_ROOT when set, else /etc/veloxa/registry.
  Registry();
  explicit Registry(std::string root);

  [[nodiscard]] const std::string& root() const { return root_; }

  [[nodiscard]] std::optional<std::string> getString(Hive hive, const std::string& key, const std::string& name) const;
  [[nodiscard]] std::optional<std::uint32_t> getDword(Hive hive, const std::string& key, const std::string& name) const;
  [[nodiscard]] std::optional<std::vector<std::string>> getMultiString(Hive hive, const std::string& key,
                                                                       const std::string& name) const;

  // Each creates the key (and its parents) when missing. False on I/O failure.
  bool setString(Hive hive, const std::string& key, const std::string& name, const std::string& value);
  bool setDword(Hive hive, const std::string& key, const std::string& name, std::uint32_t value);
  bool setMultiString(Hive hive, const std::string& key, const std::string& name,
                      const std::vector<std::string>& value);

  // False when the value or key did not exist or the write failed.
  bool deleteValue(Hive hive, const std::string& key, const std::string& name);
  // Deletes the key with all its sub-keys.
  bool deleteKey(Hive hive, const std::string& key);
  [[nodiscard]] bool keyExists(Hive hive, const std::string& key) const;
  // Names of the direct sub-keys, as first written, in stored order.
  [[nodiscard]] std::vector<std::string> subKeys(Hive hive, const std::string& key) const;
  // Names of the key's values, as first written.
  [[nodiscard]] std::vector<std::string> valueNames(Hive hive, const std::string& key) const;

 private:
  std::string root_;
};

}  // namespace platform
