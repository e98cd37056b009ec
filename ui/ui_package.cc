/*
 * Maps page URLs of the virtual host to package entry names and serves their bytes. A request is
 * recognised by the base URL anywhere in it, then percent-decoded, made valid UTF-8 and cut after
 * the first 44 UTF-16 units before the entry is read. Page-file names take a different path: every
 * base-URL occurrence is dropped and the directory part is tidied. The configuration loader is
 * wired here to a message box.
 */
#include "ui/ui_package.h"

#include <vector>

#include "base/text.h"
#include "base/utf8_text.h"
#include "platform/message_box.h"

namespace ui {

namespace {

// Value of one hexadecimal digit in either case. The -1 marks a non-digit, so percentDecode copies
// the '%' as plain text.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The search restarts at the point of removal, not at the start, so text already searched is not
// scanned again. The loop ends when no occurrence remains after that point.
std::string removeBaseUrl(std::string_view url) {
  std::string out(url);
  std::size_t from = 0;
  for (;;) {
    const std::size_t at = base::findIgnoreAsciiCase(std::string_view(out).substr(from), kBaseUrl);
    if (at == std::string_view::npos) return out;
    out.erase(from + at, kBaseUrl.size());
    from += at;
  }
}

// Segments are views into `slashed`, which lives until the join below. Example: "a\.\b/../c" gives
// "a/c", and "../x" gives "x" because ".." at the root removes nothing.
std::string normaliseDirectory(std::string_view directory) {
  std::vector<std::string_view> segments;
  std::string slashed(directory);
  for (char& c : slashed) {
    if (c == '\\') c = '/';
  }
  std::string_view rest(slashed);
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view segment = rest.substr(0, slash);
    // The last segment has no slash after it, so rest becomes empty and the loop ends.
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
      continue;
    }
    segments.push_back(segment);
  }
  std::string out;
  for (const std::string_view segment : segments) {
    if (!out.empty()) out.push_back('/');
    out.append(segment);
  }
  return out;
}

}  // namespace

// With no slash left after the base URL is removed, the text is returned whole. A file directly
// under the root gets no leading slash. Example: "<base>x/./y/p.html" gives "x/y/p.html".
std::string UiPackage::pageFileEntryName(std::string_view url) {
  const std::string text = removeBaseUrl(url);
  const std::size_t slash = text.rfind('/');
  if (slash == std::string::npos) return text;
  const std::string directory = normaliseDirectory(std::string_view(text).substr(0, slash));
  const std::string_view name = std::string_view(text).substr(slash + 1);
  if (directory.empty()) return std::string(name);
  return directory + "/" + std::string(name);
}

std::string percentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Decodes only when two characters follow the '%'. So "%4" at the end or "%zz" is copied
    // unchanged.
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool isVirtualHostUrl(std::string_view url) {
  return base::findIgnoreAsciiCase(url, kBaseUrl) != std::string_view::npos;
}

VirtualHostResponse serveVirtualHost(const UiPackage& package, std::string_view url) {
  if (!isVirtualHostUrl(url)) return {};
  const std::string decoded = percentDecode(url);
  if (decoded.empty()) return {};
  // Decoded bytes need not be UTF-8; ill-formed parts become U+FFFD, so they
  // match no entry, and the 44 dropped units are counted on sound text.
  const std::string text = base::replaceInvalidUtf8(decoded);
  // Counted once, since the base URL never changes.
  static const std::size_t kBaseUnits = base::utf16Length(kBaseUrl);
  return {true, package.readEntry(base::dropUtf16Units(text, kBaseUnits))};
}

bool loadPackageConfiguration(const UiPackage& package, UiConfiguration& config) {
  return loadConfiguration(package.readEntry(kConfigEntryName), config,
                           [](const std::string& text, const std::string& caption) {
                             platform::messageBox(text, caption, platform::MB_OK);
                           });
}

}  // namespace ui
