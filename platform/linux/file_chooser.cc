#include "platform/file_chooser.h"

#include <mutex>
#include <utility>

namespace platform {
namespace {

std::mutex& chooserMutex() {
  static std::mutex mutex;
  return mutex;
}

FileChooser& installedChooser() {
  static FileChooser chooser;
  return chooser;
}

char lowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Length of the UTF-8 character starting at text[at] (1 for a stray byte),
// so that '?' and the steps of '*' never split a character.
std::size_t characterLength(std::string_view text, std::size_t at) {
  const auto lead = static_cast<unsigned char>(text[at]);
  std::size_t length = lead < 0xC0 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
  std::size_t n = 1;
  while (n < length && at + n < text.size() && (static_cast<unsigned char>(text[at + n]) & 0xC0) == 0x80) ++n;
  return n;
}

bool matchesExactly(std::string_view pattern, std::string_view name) {
  std::size_t p = 0;
  std::size_t n = 0;
  // Where the last '*' was seen and the name position it is retried from.
  std::size_t star = std::string_view::npos;
  std::size_t retry = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      retry = n;
    } else if (p < pattern.size() && pattern[p] == '?') {
      ++p;
      n += characterLength(name, n);
    } else if (p < pattern.size() && lowerAscii(pattern[p]) == lowerAscii(name[n])) {
      ++p;
      ++n;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      retry += characterLength(name, retry);
      n = retry;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

FileChooser setFileChooser(FileChooser chooser) {
  std::lock_guard<std::mutex> lock(chooserMutex());
  FileChooser previous = std::move(installedChooser());
  installedChooser() = std::move(chooser);
  return previous;
}

FileChooserResult runFileChooser(const FileChooserRequest& request) {
  FileChooser chooser;
  {
    std::lock_guard<std::mutex> lock(chooserMutex());
    chooser = installedChooser();
  }
  if (!chooser) return {};
  return chooser(request);
}

bool matchesWildcard(std::string_view pattern, std::string_view name) {
  if (matchesExactly(pattern, name)) return true;
  // "name.*" stands for the name with any extension or none.
  if (pattern.size() >= 2 && pattern.substr(pattern.size() - 2) == ".*") {
    return matchesExactly(pattern.substr(0, pattern.size() - 2), name);
  }
  return false;
}

}  // namespace platform
