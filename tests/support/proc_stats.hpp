#pragma once
// What /proc tells about a process the test started: its resident memory (now and at its peak),
// what it has written and its CPU time.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::testing {

/// Resident memory in KiB (VmRSS), or -1 when the process is gone.
long resident_kib(pid_t pid);
/// The most resident memory the process has had so far, in KiB (VmHWM), or -1 when it is gone.
long peak_resident_kib(pid_t pid);

/// What a process has written so far (/proc/PID/io): `wchar` counts every write call (files,
/// sockets, pipes), `write_bytes` what reached a block device (nothing on tmpfs).
struct IoCounters {
  std::uint64_t wchar = 0;
  std::uint64_t write_bytes = 0;
};
/// Throws when the process is gone.
IoCounters io_counters(pid_t pid);

/// User and system CPU time the process has used so far.
std::chrono::duration<double> cpu_time(pid_t pid);

/// The processes of process group `pgid` that still run (zombies left out), by /proc. A process
/// sent SIGKILL a moment ago may not have died yet, so a non-empty group is looked at again until
/// it empties or `settle` has passed; what is left then is returned.
std::vector<pid_t> live_group_members(pid_t pgid, std::chrono::milliseconds settle = std::chrono::seconds(5));

/// The processes whose command line (/proc/PID/cmdline, arguments joined by NUL) contains `text`.
std::vector<pid_t> processes_with_cmdline_containing(std::string_view text);

/// `root` and every live process descended from it (by parent id), whatever their groups.
std::vector<pid_t> process_tree(pid_t root);

/// The whole of /proc/PID/FILE ("cmdline", "environ", "comm", ...); "" when the process is gone.
std::string proc_text(pid_t pid, std::string_view file);

}  // namespace quelt::testing
