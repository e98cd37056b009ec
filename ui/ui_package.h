// The UI package: the ZIP archive of pages, scripts, styles and images that
// the program serves to the browser engine under a virtual web host, without
// ever unpacking it.
//
// Entry names are UTF-8. They are compared with the archive's raw names byte
// for byte with ASCII letters folded (the package is written with UTF-8
// names, and the system's narrow code page on Linux is UTF-8).
//
// Threads: a UiPackage has one cursor and belongs to the UI thread (engine
// callbacks, window creation, icon reads). The free functions that take no
// package are pure and may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/zip_reader.h"
#include "ui/ui_config.h"

namespace ui {

// Root URL of the virtual host (44 characters). Every URL that contains it
// is answered from the package; the part after it names the entry.
inline constexpr std::string_view kBaseUrl = "http://E41F7A92-3C6B-4D58-9B0E-A27D65C1F394/";

// File name of the package in the program directory.
inline constexpr std::string_view kPackageFileName = "view.gip";

class UiPackage {
 public:
  UiPackage() = default;
  UiPackage(const UiPackage&) = delete;
  UiPackage& operator=(const UiPackage&) = delete;

  // Opens the package file, closing any package opened before. 0 on success,
  // base::ZipReader::kCannotOpen (5) when the file cannot be opened, else
  // base::ZipReader::kDamaged. The file stays open until close() or the
  // package goes away.
  [[nodiscard]] int open(const std::string& path) { return zip_.open(path); }
  void close() { zip_.close(); }
  [[nodiscard]] bool isOpen() const { return zip_.isOpen(); }

  // The bytes of the first entry named `name` (ASCII letters folded); empty
  // when there is no such entry, it is a directory, or it cannot be read. A
  // damaged entry gives the bytes read before the damage.
  [[nodiscard]] std::string readEntry(std::string_view name) const { return zip_.readEntry(name); }

  // The entry a page URL names (see pageFileEntryName), empty when missing.
  // Used for favicons and icon paths.
  [[nodiscard]] std::string readPageFile(std::string_view url) const { return readEntry(pageFileEntryName(url)); }

  [[nodiscard]] const base::ZipReader& zip() const { return zip_; }

  // The entry name of a page URL: every occurrence of the base URL removed
  // (ASCII case folded, since URL parsing lower-cases the host), the
  // directory part (before the last "/") normalised - backslashes become
  // slashes, empty and "." segments go, ".." removes the segment before it
  // (and nothing at the root) - and joined to the file name with one "/".
  [[nodiscard]] static std::string pageFileEntryName(std::string_view url);

 private:
  base::ZipReader zip_;
};

// Every "%" followed by two hexadecimal digits becomes that byte; all other
// bytes are kept as they are.
[[nodiscard]] std::string percentDecode(std::string_view text);

// True when `url` contains the base URL anywhere (ASCII case folded).
[[nodiscard]] bool isVirtualHostUrl(std::string_view url);

// Answer of the virtual host for one URL request.
struct VirtualHostResponse {
  bool handled = false;  // false: the engine loads the URL itself
  std::string body;      // response body when handled; empty for a missing entry
};

// Serves one URL a page requests: URLs outside the virtual host are not
// handled. Otherwise the URL is percent-decoded, its first 44 characters
// (UTF-16 units) are dropped and the rest, query string and fragment
// included, names the entry whose bytes are the body.
[[nodiscard]] VirtualHostResponse serveVirtualHost(const UiPackage& package, std::string_view url);

// Loads the package's "eindex.json" into `config` (see loadConfiguration);
// a value of the wrong type is reported with a message box. Returns true
// when every key was read.
bool loadPackageConfiguration(const UiPackage& package, UiConfiguration& config);

}  // namespace ui
