// Running outside programs without a shell: the argument vector is passed
// as is, so no argument can change what runs.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/shell_files.h"

namespace platform {

struct SpawnResult {
  int exitCode = -1;     // exit status, or -1 when it could not start or was killed
  std::string output;    // standard output and standard error, interleaved
  bool timedOut = false;
};

// Runs argv[0] (searched in PATH) with argv, waits for it up to timeout and
// kills it after that. Standard input is /dev/null. The program starts with
// no signal blocked and every signal at its default action, whatever the
// calling thread blocks or the process ignores.
SpawnResult runProgram(const std::vector<std::string>& argv,
                       std::chrono::milliseconds timeout = std::chrono::seconds(30));

// Starts argv[0] (an absolute path) with argv and the caller's environment
// in a session of its own (setsid), detached: standard input is /dev/null,
// standard output and error are the caller's, no other descriptor is passed
// on, and nobody waits for it (it outlives the caller). Returns its pid, or
// -1 when it could not start. Runs on the thread of keepSpawnPrivileges
// when there is one, like runProgram.
[[nodiscard]] int startDetached(const std::vector<std::string>& argv);

// How startProgram starts a program.
struct StartOptions {
  // Working directory of the program; empty: ours (or, with `user`, the
  // user's home, else "/").
  std::string directory;
  // When set and not ourselves (user->self false): the program runs as that
  // user: its uid, primary gid and supplementary groups, and our
  // environment with HOME, USER and LOGNAME for it, our per-user XDG
  // directories (XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME,
  // XDG_STATE_HOME) left out, and XDG_RUNTIME_DIR (plus the session bus in
  // it, when there is one) set to /run/user/<uid> when that directory
  // belongs to the user, else left out. A user the password database does
  // not know is refused: the program never runs with our identity instead.
  const DesktopUser* user = nullptr;
  // True: the program is not our child (a short-lived intermediate process
  // starts it), so nobody has to wait for it. False: it is our child and
  // the caller reaps it, e.g. with waitForChild.
  bool detached = true;
};

// Starts argv[0] (a path; never searched in PATH, never through a shell)
// with argv, in a session of its own: standard input /dev/null, standard
// output and error ours, no other descriptor passed on, no signal blocked
// and every signal at its default action. Returns its pid once the program
// image was executed; -1 when it could not start (missing, not executable,
// working directory unusable, user refused). Runs on the thread of
// keepSpawnPrivileges when there is one, like runProgram.
[[nodiscard]] pid_t startProgram(const std::vector<std::string>& argv, const StartOptions& options = {});

struct ChildWait {
  bool running = false;  // still running when the wait ended
  int exitCode = -1;     // its exit status when it ended; -1 when a signal ended it
};
// Waits up to `limit` for our child `pid` (startProgram with detached
// false) to end. A child still running then is reaped later by a thread
// that waits for it in the background.
[[nodiscard]] ChildWait waitForChild(pid_t pid, std::chrono::milliseconds limit);

// Starts, once, the thread that starts every program of runProgram from
// then on, so programs run with the privileges the process had when this
// was called, whichever thread asks. Capabilities and security bits belong
// to each thread and are inherited by the threads it creates: the engine
// library takes from the UI thread what a program must not pass on to the
// browser's processes (the ambient and inheritable capabilities; as root,
// the root privileges of what it executes), and threads created from the
// UI thread later (an acceleration session's) still run iptables. Call it
// at process start, before any thread changes its privileges. Any thread.
void keepSpawnPrivileges();

}  // namespace platform
