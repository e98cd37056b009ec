// Wildcard patterns of the file choosers' filters.
#include "platform/file_chooser.h"

#include <gtest/gtest.h>

namespace {

TEST(FileChooserWildcard, Matches) {
  struct Case {
    const char* pattern;
    const char* name;
    bool matches;
  };
  const Case cases[] = {
      {"*.txt", "notes.txt", true},
      {"*.txt", "NOTES.TXT", true},
      {"*.TXT", "notes.txt", true},
      {"*.txt", "notes.txt.bak", false},
      {"*.txt", "txt", false},
      {"*.tar.gz", "a.b.tar.gz", true},
      {"a?c", "abc", true},
      {"a?c", "ac", false},
      {"a?c", "a\xe4\xb8\xad" "c", true},  // '?' is one character, not one byte
      {"*\xe4\xb8\xad*", "x\xe4\xb8\xad.y", true},
      {"*", "", true},
      {"*.*", "README", true},  // a trailing ".*" allows no extension
      {"*.*", "a.b", true},
      {"read.*", "read", true},
      {"read.*", "reader", false},
      {"[ab].txt", "[ab].txt", true},  // brackets are plain characters
      {"[ab].txt", "a.txt", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(platform::matchesWildcard(c.pattern, c.name), c.matches) << c.pattern << " ~ " << c.name;
  }
}

}  // namespace
