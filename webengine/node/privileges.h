// Keeps the program's privileges out of the processes WebKit starts.
//
// Threads: call on the UI thread (the thread that will start WebKit's
// processes) before WebKit starts any; the change applies to that thread
// and to what it starts.
#pragma once

namespace webnode {

// Clears the ambient and inheritable capability sets, so processes started
// from now on (the web and network processes, bwrap) get no capability.
// When running as uid 0, which gains every capability on exec, also sets
// SECBIT_NOROOT for the same effect. False when a step failed.
bool dropCapabilitiesForChildren();

}  // namespace webnode
