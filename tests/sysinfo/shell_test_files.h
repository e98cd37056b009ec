// Small file helpers shared by the launching and autostart tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/files.h"

namespace sysinfo::testing {

// Writes `text` to `path` (creating its directories) with `perms`.
inline void writeFile(const std::filesystem::path& path, const std::string& text,
                      std::filesystem::perms perms = std::filesystem::perms(0644)) {
  std::filesystem::create_directories(path.parent_path());
  ASSERT_TRUE(base::writeFileAtomic(path.string(), text)) << path;
  std::filesystem::permissions(path, perms);
}

// The content of `path` once it holds something, waited for up to five
// seconds; "" when it never does.
inline std::string waitForText(const std::filesystem::path& path) {
  for (int i = 0; i < 500; ++i) {
    if (auto text = base::readFile(path.string()); text && !text->empty()) return *text;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return "";
}

}  // namespace sysinfo::testing
