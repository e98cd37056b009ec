// The running program and other processes. Every function may be called
// from any thread.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

// Full path of the running executable (/proc/self/exe), also after the file
// was replaced or removed; empty when it cannot be read.
std::string programPath();
// Directory of the running executable, without a trailing "/".
std::string programDirectory();
// File name of the running executable, without its directory; empty when
// programPath() is.
std::string programFileName();
// Elevated: effective uid 0, or CAP_NET_ADMIN and CAP_NET_RAW both effective.
bool isElevated();
// Pids of every process whose executable base name equals base_name,
// ignoring ASCII case as Windows image names do (from /proc/<pid>/exe;
// processes whose executable cannot be read are left out). Includes the
// caller when it matches.
std::vector<pid_t> findProcesses(const std::string& base_name);
struct RunningExecutable {
  pid_t pid = 0;
  std::string path;
};
// The executable path of every process listed in a process table (a /proc
// tree: one <pid>/exe link per process), in directory order; processes
// whose link cannot be read (kernel threads, zombies) are left out.
std::vector<RunningExecutable> runningExecutables(const std::string& process_table = "/proc");
// SIGKILL to every process with that executable base name except ourselves;
// returns how many were signalled.
int killProcesses(const std::string& base_name);

}  // namespace platform
