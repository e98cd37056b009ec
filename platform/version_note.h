// Embeds the program's version in its executable as an ELF note, so that
// readVersionNote() (platform/version.h) can find it in the file.
//
// Use once, at namespace scope, in the main file of an executable:
//
//   VELOXA_VERSION_NOTE(1, 0, 0, 1);
//
// The note sits in the section ".note.veloxa.version": namesz 7, descsz 16,
// type kVersionNoteType, name "Veloxa" (padded to 8 bytes), then the four
// 32-bit numbers (major, minor, build, revision) in the machine's byte order.
// It is marked used so that neither the compiler nor the linker drops it.
#pragma once

#include <cstdint>

namespace platform {

inline constexpr char kVersionNoteSection[] = ".note.veloxa.version";
inline constexpr char kVersionNoteName[] = "Veloxa";
inline constexpr std::uint32_t kVersionNoteType = 1;

struct VersionNote {
  std::uint32_t namesz;
  std::uint32_t descsz;
  std::uint32_t type;
  char name[8];
  std::uint32_t desc[4];
};
static_assert(sizeof(VersionNote) == 12 + 8 + 16, "a note has no padding beyond the 4-byte rule");

}  // namespace platform

#define VELOXA_VERSION_NOTE(a, b, c, d)                                                          \
  [[gnu::used, gnu::section(".note.veloxa.version"), gnu::aligned(4)]] static const             \
      ::platform::VersionNote veloxa_version_note_ = {sizeof(::platform::kVersionNoteName), 16, \
                                                      ::platform::kVersionNoteType, "Veloxa",   \
                                                      {(a), (b), (c), (d)}}
