// The running program and other processes.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

namespace platform {

// Full path of the running executable (/proc/self/exe).
std::string programPath();
// Directory of the running executable, without a trailing "/".
std::string programDirectory();
// Elevated: effective uid 0, or CAP_NET_ADMIN and CAP_NET_RAW both effective.
bool isElevated();
// Pids of every process whose executable base name equals name (from /proc).
std::vector<pid_t> findProcesses(const std::string& base_name);
// SIGKILL to every process with that executable base name except ourselves;
// returns how many were signalled.
int killProcesses(const std::string& base_name);

}  // namespace platform
