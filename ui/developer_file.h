// Developer mode: a hidden switch, read once at start from a text file in the
// program directory, that enables the engine's developer tools and console
// logging.
//
// Pure functions except readDeveloperFile(), which reads the directory;
// any thread.
#pragma once

#include <string>
#include <string_view>

namespace ui {

// The developer file's name ends with this (any prefix, ASCII case folded).
inline constexpr std::string_view kDeveloperFileSuffix = "E41F7A92-3C6B-4D58-9B0E-A27D65C1F394.txt";
inline constexpr std::string_view kDeveloperMarker = "5D8B2E47-9A1C-4F06-B3E2-7C41A9D0F6B8";
inline constexpr std::string_view kDeveloperToolsPathOpen = "[5D8B2E47-9A1C-4F06-B3E2-7C41A9D0F6B8]";
inline constexpr std::string_view kDeveloperToolsPathClose = "[/5D8B2E47-9A1C-4F06-B3E2-7C41A9D0F6B8]";
inline constexpr std::string_view kDeveloperToolsKeyOpen = "[043A5E43-F740-61D8-D6A7-9A19C6EF72CB]";
inline constexpr std::string_view kDeveloperToolsKeyClose = "[/043A5E43-F740-61D8-D6A7-9A19C6EF72CB]";

struct DeveloperInfo {
  // 0, or 1 + the position of the marker in UTF-16 units; developer mode is
  // on above 50.
  int level = 0;
  [[nodiscard]] bool developerMode() const { return level > 50; }
  std::string tools_path;  // UTF-8
  std::string tools_key;   // UTF-8
};

// The three items of a developer file's text: the level from the first
// marker; the path and the key between their first opening tag and the next
// closing tag after it (empty when either tag is missing). Ill-formed UTF-8
// counts as U+FFFD per ill-formed part, as the text is first made sound.
[[nodiscard]] DeveloperInfo parseDeveloperText(std::string_view text);

// Reads the first regular file (by byte-sorted name) in `directory` whose
// name ends with kDeveloperFileSuffix; all items empty without one or when
// it cannot be read.
[[nodiscard]] DeveloperInfo readDeveloperFile(const std::string& directory);

// The URL of the developer tools: "file:///" + the program directory with
// backslashes turned into slashes (its own leading "/" dropped, as an
// absolute Linux path already starts with one) + "/" + the tools path.
[[nodiscard]] std::string developerToolsUrl(std::string_view program_directory, std::string_view tools_path);

}  // namespace ui
