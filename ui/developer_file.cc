/*
 * Finds and parses the developer file. readDeveloperFile scans the directory, picks the
 * byte-smallest matching regular-file name and passes its text to parseDeveloperText.
 * parseDeveloperText takes the level from where the marker sits, and the tools path and key from
 * between their tags. developerToolsUrl turns the program directory and the tools path into a file
 * URL.
 */
#include "ui/developer_file.h"

#include <algorithm>
#include <climits>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/files.h"
#include "base/text.h"
#include "base/utf8_text.h"

namespace ui {

namespace {

// For example, "a[x]b]" with "[" and "]" gives "x".
std::string between(std::string_view text, std::string_view open, std::string_view close) {
  const std::size_t start = text.find(open);
  if (start == std::string_view::npos) return {};
  const std::size_t from = start + open.size();
  const std::size_t end = text.find(close, from);
  if (end == std::string_view::npos) return {};
  return std::string(text.substr(from, end - from));
}

bool isDeveloperFileName(std::string_view name) {
  return name.size() >= kDeveloperFileSuffix.size() &&
         base::equalsIgnoreAsciiCase(name.substr(name.size() - kDeveloperFileSuffix.size()), kDeveloperFileSuffix);
}

}  // namespace

DeveloperInfo parseDeveloperText(std::string_view raw) {
  const std::string text = base::replaceInvalidUtf8(raw);
  DeveloperInfo info;
  const std::size_t at = text.find(kDeveloperMarker);
  if (at != std::string::npos) {
    const std::size_t position = base::utf16Length(std::string_view(text).substr(0, at));
    // The clamp keeps the +1 from overflowing. For example, a marker after 50 ASCII characters
    // gives level 51, which turns developer mode on.
    info.level = position >= static_cast<std::size_t>(INT_MAX) ? INT_MAX : static_cast<int>(position) + 1;
  }
  info.tools_path = between(text, kDeveloperToolsPathOpen, kDeveloperToolsPathClose);
  info.tools_key = between(text, kDeveloperToolsKeyOpen, kDeveloperToolsKeyClose);
  return info;
}

DeveloperInfo readDeveloperFile(const std::string& directory) {
  std::vector<std::string> names;
  std::error_code ec;
  // A directory error ends the scan quietly, and an entry whose type cannot be read is skipped.
  for (std::filesystem::directory_iterator it(directory, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec)) continue;
    std::string name = it->path().filename().string();
    if (isDeveloperFileName(name)) names.push_back(std::move(name));
  }
  if (names.empty()) return {};
  // The byte-order pick keeps the result independent of the order the directory lists its entries.
  const std::string& first = *std::min_element(names.begin(), names.end());
  const std::optional<std::string> text = base::readFile((std::filesystem::path(directory) / first).string());
  if (!text) return {};
  return parseDeveloperText(*text);
}

std::string developerToolsUrl(std::string_view program_directory, std::string_view tools_path) {
  std::string directory(program_directory);
  std::replace(directory.begin(), directory.end(), '\\', '/');
  if (!directory.empty() && directory.front() == '/') directory.erase(0, 1);
  return "file:///" + directory + "/" + std::string(tools_path);
}

}  // namespace ui
