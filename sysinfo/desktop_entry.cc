/*
 * Parses shortcut files, both desktop entries and Internet shortcuts. IniDocument::parse splits
 * the text into groups of key/value entries, which value() and valueIgnoringCase() search.
 * parseShortcut picks the group and reads its fields; for applications it passes Exec through
 * unescapeValue and then splitExec to get the target and arguments. escapeValue and
 * quoteExecArgument write both layers in forms those readers take back unchanged. readShortcutFile
 * bounds the size and gives an empty Shortcut on any failure.
 */
#include "sysinfo/desktop_entry.h"

#include <algorithm>
#include <cctype>

#include "base/files.h"
#include "platform/shell_files.h"

namespace sysinfo {

namespace {

constexpr std::size_t kMaxShortcutFile = 1 << 20;

bool isBlank(char c) { return c == ' ' || c == '\t'; }

// Carriage returns are trimmed too, so CRLF files parse like LF ones.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (isBlank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (isBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Goes through unsigned char because std::tolower needs a non-negative value for bytes
           // above 127.
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// The field codes an Exec line may hold; each stands for something the
// launcher would fill in, and we fill in nothing.
bool isFieldCode(char c) { return std::string_view("fFuUdDnNickvm").find(c) != std::string_view::npos; }

// Characters that make an argument need quotes on an Exec line.
bool isReserved(char c) { return std::string_view(" \t\n\"'\\><~|&;$*?#()`").find(c) != std::string_view::npos; }

// Characters a backslash escapes inside a quoted Exec argument.
bool isQuotedEscape(char c) { return c == '"' || c == '`' || c == '$' || c == '\\'; }

}  // namespace

IniDocument IniDocument::parse(std::string_view text) {
  IniDocument doc;
  // A fixed three-byte prefix at the very start is dropped so it does not stick to the first line.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view line = trimmed(text.substr(start, end - start));
    start = end + 1;
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      // A malformed header is ignored, so the entries below it join the group before it.
      if (line.back() != ']' || line.size() < 2) continue;
      doc.groups_.push_back(Group{std::string(line.substr(1, line.size() - 2)), {}});
      continue;
    }
    const std::size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    const std::string_view key = trimmed(line.substr(0, equals));
    if (key.empty()) continue;
    // Entries before any header go into an unnamed group created on demand.
    if (doc.groups_.empty()) doc.groups_.push_back(Group{});
    doc.groups_.back().entries.push_back(Entry{std::string(key), std::string(trimmed(line.substr(equals + 1)))});
  }
  return doc;
}

const std::string* IniDocument::value(std::string_view group, std::string_view key) const {
  for (const Group& g : groups_) {
    // Only the first group with the name is searched, and the first matching key wins; a duplicate
    // group later in the text is never reached.
    if (g.name != group) continue;
    for (const Entry& e : g.entries) {
      if (e.key == key) return &e.value;
    }
    return nullptr;
  }
  return nullptr;
}

const std::string* IniDocument::valueIgnoringCase(std::string_view group, std::string_view key) const {
  for (const Group& g : groups_) {
    if (!equalIgnoringCase(g.name, group)) continue;
    for (const Entry& e : g.entries) {
      if (equalIgnoringCase(e.key, key)) return &e.value;
    }
    return nullptr;
  }
  return nullptr;
}

std::string unescapeValue(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\\' || i + 1 == raw.size()) {
      out += raw[i];
      continue;
    }
    switch (raw[i + 1]) {
      case 's': out += ' '; break;
      case 'n': out += '\n'; break;
      case 't': out += '\t'; break;
      case 'r': out += '\r'; break;
      case '\\': out += '\\'; break;
      // For "a\;b" the backslash is copied and the loop moves on without skipping, so ';' is
      // copied next and the result is "a\;b"; a trailing backslash is copied as well.
      default: out += '\\'; continue;  // not an escape: the next character is read on its own
    }
    ++i;
  }
  return out;
}

std::string escapeValue(std::string_view text) {
  // Blanks at either end would be trimmed by the reader: spell those out.
  std::size_t lead = 0;
  while (lead < text.size() && text[lead] == ' ') ++lead;
  std::size_t tail = text.size();
  while (tail > lead && text[tail - 1] == ' ') --tail;
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      // Only spaces at the ends become \s: "  a b " gives "\s\sa b\s", and in an all-space text
      // every space is escaped.
      case ' ': out += (i < lead || i >= tail) ? "\\s" : " "; break;
      default: out += text[i]; break;
    }
  }
  return out;
}

std::optional<std::vector<std::string>> splitExec(std::string_view exec) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false;     // something (text, quotes or a field code) began a word
  bool literal = false;    // the word holds quotes or text, so it stays even when empty
  // Field codes and "%%" read the same inside and outside quotes.
  auto percent = [&](std::size_t& i) {
    inWord = true;
    // "%%" gives one '%'; a '%' before any other character, or at the end, stays as written.
    if (i + 1 < exec.size() && exec[i + 1] == '%') {
      word += '%';
      literal = true;
      ++i;
    } else if (i + 1 < exec.size() && isFieldCode(exec[i + 1])) {
      ++i;
    } else {
      word += '%';
      literal = true;
    }
  };
  auto endWord = [&] {
    // A word made only of field codes is dropped: "app %U" gives ["app"], while "app """ keeps an
    // empty second word.
    if (inWord && (literal || !word.empty())) words.push_back(word);
    word.clear();
    inWord = literal = false;
  };
  for (std::size_t i = 0; i < exec.size(); ++i) {
    const char c = exec[i];
    if (c == ' ' || c == '\t' || c == '\n') {
      endWord();
    } else if (c == '"') {
      inWord = literal = true;
      bool closed = false;
      // Quotes join whatever text touches them, so a"b c" gives the one word "ab c"; outside
      // quotes a backslash is an ordinary character.
      for (++i; i < exec.size(); ++i) {
        const char q = exec[i];
        if (q == '"') {
          closed = true;
          break;
        }
        // Inside quotes a backslash escapes only the four characters isQuotedEscape accepts;
        // before any other it is kept.
        if (q == '\\' && i + 1 < exec.size() && isQuotedEscape(exec[i + 1])) {
          word += exec[++i];
        } else if (q == '%') {
          percent(i);
        } else {
          word += q;
        }
      }
      // An unterminated quote makes the whole line unreadable.
      if (!closed) return std::nullopt;
    } else if (c == '%') {
      percent(i);
    } else {
      word += c;
      inWord = literal = true;
    }
  }
  endWord();
  return words;
}

std::string quoteExecArgument(std::string_view argument) {
  const bool quote = argument.empty() || std::any_of(argument.begin(), argument.end(), isReserved);
  std::string out;
  if (quote) out += '"';
  for (const char c : argument) {
    if (quote && isQuotedEscape(c)) out += '\\';
    out += c;
    // Every '%' is doubled, quoted or not, so splitExec reads it back as '%' and not as a field
    // code: 50% off becomes "50%% off".
    if (c == '%') out += '%';
  }
  if (quote) out += '"';
  return out;
}

Shortcut parseShortcut(std::string_view text) {
  const IniDocument doc = IniDocument::parse(text);
  Shortcut shortcut;
  constexpr std::string_view kEntry = "Desktop Entry";
  // A "Desktop Entry" group wins over an Internet shortcut and is matched, with its keys, in exact
  // case; it returns even when Type is missing or unknown, with only the icon set.
  const bool desktopEntry =
      std::any_of(doc.groups().begin(), doc.groups().end(), [&](const auto& g) { return g.name == kEntry; });
  if (desktopEntry) {
    const std::string* type = doc.value(kEntry, "Type");
    if (const std::string* icon = doc.value(kEntry, "Icon")) shortcut.icon = unescapeValue(*icon);
    if (type != nullptr && *type == "Application") {
      shortcut.kind = Shortcut::Kind::kApplication;
      if (const std::string* exec = doc.value(kEntry, "Exec")) {
        // Exec is unescaped as a value first and split as a command line second; an unreadable or
        // empty command leaves the target and arguments empty.
        if (auto words = splitExec(unescapeValue(*exec)); words && !words->empty()) {
          shortcut.target = std::move(words->front());
          shortcut.arguments.assign(std::make_move_iterator(words->begin() + 1),
                                    std::make_move_iterator(words->end()));
        }
      }
    } else if (type != nullptr && *type == "Link") {
      shortcut.kind = Shortcut::Kind::kLink;
      if (const std::string* url = doc.value(kEntry, "URL")) shortcut.url = unescapeValue(*url);
    }
    return shortcut;
  }
  constexpr std::string_view kInternet = "InternetShortcut";
  const bool internet = std::any_of(doc.groups().begin(), doc.groups().end(),
                                    [&](const auto& g) { return equalIgnoringCase(g.name, kInternet); });
  if (internet) {
    shortcut.kind = Shortcut::Kind::kLink;
    // Internet shortcut names and keys match in any case, and their values are taken without
    // unescaping.
    if (const std::string* url = doc.valueIgnoringCase(kInternet, "URL")) shortcut.url = *url;
    if (const std::string* icon = doc.valueIgnoringCase(kInternet, "IconFile")) shortcut.icon = *icon;
  }
  return shortcut;
}

Shortcut readShortcutFile(const std::string& path) {
  const platform::FileSize size = platform::fileSizeOf(path);
  // The size is checked before reading so a file reported too large is not read, and again
  // afterwards because the file may have changed in between.
  if (!size.success || size.size > kMaxShortcutFile) return {};
  const std::optional<std::string> content = base::readFile(path);
  if (!content || content->size() > kMaxShortcutFile) return {};
  return parseShortcut(*content);
}

}  // namespace sysinfo
