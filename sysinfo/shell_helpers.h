// Starting with the desktop session, opening things the way the desktop
// does, and finding programs.
//
// Start with the session: an XDG autostart entry "Veloxa.desktop" whose
// Exec line names the running program. Ours is in $XDG_CONFIG_HOME/autostart
// (else ~/.config/autostart) for an ordinary user; root's is system-wide,
// in "autostart" of the first entry of $XDG_CONFIG_DIRS (else /etc/xdg).
//
// Launching never goes through a shell: programs get their arguments as an
// argument vector, and shortcut command lines are split by the Desktop
// Entry rules, so no text of a target or a shortcut can make anything else
// run. What the desktop opens (web addresses, links, folders) is handed to
// `xdg-open`, which runs as the desktop user (platform::desktopUser()):
// when we are root through sudo or pkexec, as the user who asked, never as
// root.
//
// All functions may be called from any thread; none keeps state.
#pragma once

#include <sys/types.h>

#include <string>

#include "platform/registry.h"

namespace sysinfo {

// --- start with the session ---

// The autostart entry's path as described above; "" when the directory
// cannot be named (no home).
[[nodiscard]] std::string autostartEntryPath();

// On: writes the entry (atomically, creating its directory) with Exec = the
// running program's path, quoted for an Exec line. Off: removes the entry;
// false when there was none or it could not be removed.
[[nodiscard]] bool setStartWithSession(bool on);
// True when the entry exists, is an application entry, and its Exec line,
// unquoted, is exactly the running program's path and nothing else.
[[nodiscard]] bool startsWithSession();

// --- finding programs ---

// The program a name stands for: the name as given when such an entry
// exists (relative names against the current directory); else, for a bare
// name (no "/"), the first executable regular file of that name in the
// directories of $PATH; else the default value of the registry key
// HKLM "SOFTWARE\Microsoft\Windows\CurrentVersion\App Paths\<name>", when
// the name has at least two characters and that file exists. Relative
// results are made absolute against the current directory. "" when
// nothing is found.
[[nodiscard]] std::string findExecutable(const std::string& name, const platform::Registry& registry);
[[nodiscard]] std::string findExecutable(const std::string& name);

// --- launching ---

// What a launch hands back: a process id, 1 when the desktop opened the
// target and its opener already ended, 0 on failure.
inline constexpr pid_t kOpenedWithoutProcess = 1;

enum class Documents {
  kFail,          // a file that is not a program fails
  kOpenWithDesktop,  // a file that is not a program is opened by the desktop
};

// Opens or starts `target`:
//  1. containing "://": `xdg-open target`, waited for at most 1000 ms:
//     ended with 0 -> 1, still running -> its pid, else a target starting
//     with "http" (any case) goes to `x-www-browser target` (its pid), and
//     any other gives 0;
//  2. a Windows internet shortcut (".url", any case) or a Desktop Entry
//     (".desktop", any case) of Type=Link: its URL as in 1 (empty: 0);
//  3. a Desktop Entry of Type=Application: its program (found as below)
//     with its arguments;
//  4. an existing directory: `xdg-open` as in 1, without the browser;
//  5. anything else: the program findExecutable names, started in its own
//     directory with our identity; its pid once it was executed, else 0.
//     With Documents::kOpenWithDesktop an existing file that is not
//     executable is opened as in 4 instead.
[[nodiscard]] pid_t launch(const std::string& target, Documents documents = Documents::kFail);

}  // namespace sysinfo
