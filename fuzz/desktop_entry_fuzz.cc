// Feeds arbitrary bytes to the shortcut reader: as a whole file, and as an
// Exec line whose words must survive being quoted, escaped, written into a
// Desktop Entry file and read back. Any crash, sanitizer report or hang is
// a finding, and so is a word that does not come back exactly.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sysinfo/desktop_entry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)sysinfo::parseShortcut(text);

  if (sysinfo::unescapeValue(sysinfo::escapeValue(text)) != text) std::abort();

  const auto words = sysinfo::splitExec(text);
  if (!words || words->empty()) return 0;
  std::string exec;
  for (const std::string& word : *words) exec += (exec.empty() ? "" : " ") + sysinfo::quoteExecArgument(word);
  if (sysinfo::splitExec(exec) != words) std::abort();
  const sysinfo::Shortcut back =
      sysinfo::parseShortcut("[Desktop Entry]\nType=Application\nExec=" + sysinfo::escapeValue(exec) + "\n");
  if (back.target != words->front()) std::abort();
  if (back.arguments.size() + 1 != words->size()) std::abort();
  for (std::size_t i = 0; i < back.arguments.size(); ++i) {
    if (back.arguments[i] != (*words)[i + 1]) std::abort();
  }
  return 0;
}
