// The version of an executable, read from its ".note.veloxa.version" ELF
// note (written by VELOXA_VERSION_NOTE, platform/version_note.h).
//
// The reader accepts 64-bit little-endian ELF files only, checks every
// offset and length against the file's size before reading, and reads only
// the headers and note areas (never the whole file). Any damage reads as
// "no version". Safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// The four numbers (major, minor, build, revision) of the first note named
// "Veloxa" with type kVersionNoteType and 16 bytes of data, looked for in the
// note sections and then in the note segments. nullopt when the file cannot
// be read, is not such an ELF file, or has no such note.
[[nodiscard]] std::optional<std::array<std::uint32_t, 4>> readVersionNote(const std::string& path);

// "major.minor.build.revision" in decimal, or "" when the file has no note.
[[nodiscard]] std::string fileVersionText(const std::string& path);

// fileVersionText() of the running executable (/proc/self/exe), read on
// the first call and kept.
[[nodiscard]] std::string programVersionText();

}  // namespace platform
