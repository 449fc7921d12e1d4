#pragma once
// What /proc tells about a process the test started: its resident memory and its CPU time.

#include <sys/types.h>

#include <chrono>

namespace quelt::testing {

/// Resident memory in KiB (VmRSS), or -1 when the process is gone.
long resident_kib(pid_t pid);

/// User and system CPU time the process has used so far.
std::chrono::duration<double> cpu_time(pid_t pid);

}  // namespace quelt::testing
