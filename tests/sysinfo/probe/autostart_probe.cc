// Runs the autostart functions as the program the tests start (from
// wherever they copied it, as whichever user): "on", "off" or "get";
// prints "1" or "0" for the result, then the entry's path.
#include <cstdio>
#include <cstring>

#include "sysinfo/shell_helpers.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  bool result = false;
  if (std::strcmp(argv[1], "on") == 0) {
    result = sysinfo::setStartWithSession(true);
  } else if (std::strcmp(argv[1], "off") == 0) {
    result = sysinfo::setStartWithSession(false);
  } else if (std::strcmp(argv[1], "get") == 0) {
    result = sysinfo::startsWithSession();
  } else {
    return 2;
  }
  std::printf("%d %s\n", result ? 1 : 0, sysinfo::autostartEntryPath().c_str());
  return 0;
}
