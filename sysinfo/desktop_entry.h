// Reading and writing shortcut files: freedesktop Desktop Entry files
// (".desktop") and Windows internet shortcuts (".url"), both INI-style text.
//
// The reader never fails and never reads past its input: lines that are
// neither a group header, a "key=value" entry, a comment nor blank are
// skipped, and broken quoting makes the Exec split fail instead of guessing.
// Values are bytes as written; no character set is assumed.
//
// Everything here is pure text work: no file is touched except by
// readShortcutFile. All functions may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sysinfo {

// An INI-style document: "[Group]" headers and "Key=Value" entries, '#' and
// ';' starting comment lines, "\r\n" or "\n" line ends, a leading UTF-8
// byte-order mark ignored. Blanks around keys and values are dropped; keys
// keep their case and any "[locale]" suffix. Entries before the first
// group belong to a group named "".
class IniDocument {
 public:
  struct Entry {
    std::string key;
    std::string value;  // raw: no escape sequence decoded
  };
  struct Group {
    std::string name;
    std::vector<Entry> entries;
  };

  [[nodiscard]] static IniDocument parse(std::string_view text);

  // The raw value of the first entry `key` (exact case) in the first group
  // named `group` (exact case); null when there is none. For the ".url"
  // format, whose keys Windows reads without case, use valueIgnoringCase.
  [[nodiscard]] const std::string* value(std::string_view group, std::string_view key) const;
  [[nodiscard]] const std::string* valueIgnoringCase(std::string_view group, std::string_view key) const;
  [[nodiscard]] const std::vector<Group>& groups() const { return groups_; }

 private:
  std::vector<Group> groups_;
};

// --- the Desktop Entry value rules ---

// Decodes the escapes of a string value: \s space, \n newline, \t tab,
// \r carriage return, \\ backslash. Any other backslash is kept as written.
[[nodiscard]] std::string unescapeValue(std::string_view raw);
// The inverse: a value that unescapeValue turns back into `text` and that
// fits on one line.
[[nodiscard]] std::string escapeValue(std::string_view text);

// Splits an Exec command line (already unescaped with unescapeValue) into
// the program and its arguments. Blanks separate arguments; a double-quoted
// part may hold anything, with \" \` \$ \\ standing for the character
// itself; outside quotes every other character is literal. Nothing is ever
// interpreted the way a shell would: ";", "|", "$(...)" and backticks are
// plain characters. Field codes are dropped: an argument that is only a
// field code ("%f", "%U", "%i", ...) disappears, one inside a longer
// argument is removed from it, and "%%" stands for "%". nullopt when a
// quote is not closed.
[[nodiscard]] std::optional<std::vector<std::string>> splitExec(std::string_view exec);

// One argument written for an Exec line so that splitExec gives it back
// exactly: quoted when it holds a character the rules reserve (blanks,
// quotes, backslash, shell punctuation) or is empty, '%' doubled. The
// result still needs escapeValue before it goes into a file.
[[nodiscard]] std::string quoteExecArgument(std::string_view argument);

// --- shortcuts ---

struct Shortcut {
  enum class Kind {
    kNone,         // not a shortcut we can use (no entry, other Type)
    kApplication,  // Type=Application: a program and its arguments
    kLink,         // Type=Link, or a Windows internet shortcut: a URL
  };
  Kind kind = Kind::kNone;
  std::string target;                  // program as written in Exec (first word)
  std::vector<std::string> arguments;  // the other words, field codes dropped
  std::string url;                     // URL of a link
  std::string icon;                    // Icon= (or IconFile= of a ".url")
};

// Reads a shortcut from file text. A "[Desktop Entry]" group makes it a
// Desktop Entry: Type=Application takes Exec (an Application whose Exec is
// missing or badly quoted has an empty target), Type=Link takes URL.
// Otherwise an "[InternetShortcut]" group makes it a Windows internet
// shortcut (URL and IconFile, keys without case, values as written).
[[nodiscard]] Shortcut parseShortcut(std::string_view text);

// parseShortcut of a file's content; kNone when the file cannot be read or
// is larger than 1 MiB.
[[nodiscard]] Shortcut readShortcutFile(const std::string& path);

}  // namespace sysinfo
