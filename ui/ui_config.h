// The UI configuration "eindex.json" of the UI package: the main window's
// geometry, the start page and two engine settings applied to every window.
//
// Pure functions of their arguments; any thread (the host calls them on the
// UI thread when it creates the main window).
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace ui {

inline constexpr std::string_view kConfigEntryName = "eindex.json";
// Shown once when a present key has a type that cannot be converted.
inline constexpr std::string_view kConfigErrorText = "载入Json配置文件失败";
inline constexpr std::string_view kConfigErrorCaption = "错误";

// The main-window fields the configuration fills.
struct UiConfiguration {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  bool to_center = false;
  // Start page: the base URL followed by "mainwindow"."index".
  std::string index_url;
  bool csp_check = false;
  bool npapi_plugins = false;

  bool operator==(const UiConfiguration&) const = default;
};

// Shows a message to the user (text, caption); the host passes one that
// opens a message box.
using ConfigMessageSink = std::function<void(const std::string& text, const std::string& caption)>;

// Reads "eindex.json" bytes into `config`, in this order: "mainwindow" "x",
// "y", "width", "height", "ToCenter", "index" (the index URL is set only
// while it is empty), then "webset" "CspCheck" and "NpapiPlugins". Absent
// keys read as 0, false or the empty string. Text that does not parse
// changes nothing and shows nothing. A present key whose value cannot be
// converted (text where a number is expected, an object where a name is
// expected, a root that is not an object) shows kConfigErrorText through
// `show` once and stops: the fields read before keep their new values, the
// rest their earlier ones. Returns true when every key was read.
bool loadConfiguration(std::string_view json, UiConfiguration& config, const ConfigMessageSink& show);

}  // namespace ui
