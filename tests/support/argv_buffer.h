// An argument vector for execv*, built before fork so that the child only
// calls async-signal-safe functions.
#pragma once

#include <string>
#include <vector>

namespace test_support {

struct ArgvBuffer {
  explicit ArgvBuffer(const std::vector<std::string>& args) : strings(args) {
    for (std::string& s : strings) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
  std::vector<std::string> strings;
  std::vector<char*> pointers;
};

}  // namespace test_support
