// Running outside programs without a shell: the argument vector is passed
// as is, so no argument can change what runs.
#pragma once

#include <chrono>
#include <string>
#include <vector>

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
