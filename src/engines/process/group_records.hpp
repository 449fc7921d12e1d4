#pragma once
// The records of the helper process groups this program has running, so that a later start can
// end the groups that a killed or crashed program left behind (a before-run command, a dump tool
// or an engine would otherwise go on working while the new start records its run as interrupted
// and may run it again).
//
// Each group started by the process layer gets one owner-only file "group-{id}" in the record
// folder (the owner-only "sync-run" of the data folder, set by the backup service): the group's id,
// which is its leader's process id, the leader's start time (field 22 of /proc/{id}/stat) and the
// boot id, so that a leader whose id was reused by another process since is never mistaken for
// ours. The file goes when the group has been ended and before its leader is reaped, while the id
// cannot be reused yet. Records are not synced to disk: a power loss ends the helpers too.
//
// A record is written just after its leader started, so a program killed in that moment leaves a
// group without one. Every helper started while groups are recorded therefore also carries the
// record folder in its environment ("QUELT_HELPER_GROUPS=folder", inherited by what it starts),
// and the sweep at start ends the groups of the processes that carry its folder as well.
//
// Locks: one mutex guards the record folder setting, held only to copy or replace it. Records of
// different groups are different files; nothing else is shared.
//
// Threads: every function may be called from any thread; `end_recorded_groups` blocks its caller
// for up to its grace when a recorded group is still alive.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quelt::engines {

/// The file name prefix of a group record.
inline constexpr std::string_view kGroupRecordPrefix = "group-";
/// How long the groups ended at start have after SIGTERM before they get SIGKILL.
inline constexpr std::chrono::milliseconds kRecordedGroupGrace{2000};

/// From now on every group the process layer starts is recorded in `folder`, which must exist;
/// none stops recording. Records already written keep their own paths.
void record_groups_in(std::optional<std::filesystem::path> folder);
/// The folder groups are recorded in, when any.
std::optional<std::filesystem::path> group_record_folder();

/// The environment variable that marks the helpers whose groups are recorded in a folder.
inline constexpr std::string_view kGroupMarkerVariable = "QUELT_HELPER_GROUPS";
/// The environment entry of the helpers whose groups are recorded in `folder`.
std::string group_marker_entry(const std::filesystem::path& folder);

/// The identity of a running process: its start time after boot in clock ticks and the boot id.
struct ProcessIdentity {
  std::uint64_t start_ticks = 0;
  std::string boot_id;
  friend bool operator==(const ProcessIdentity&, const ProcessIdentity&) = default;
};
/// The identity of process `pid` (also of a zombie), or none when there is no such process.
std::optional<ProcessIdentity> process_identity(pid_t pid);

/// Writes the record of the group whose leader `leader` was just started, when groups are recorded
/// (into the record folder made the program's own first: `prepare_work_folder`).
/// Answers the record's path; none when not recording or when it could not be written (logged).
std::optional<std::filesystem::path> write_group_record(pid_t leader);
/// Removes a record written by `write_group_record`.
void remove_group_record(const std::filesystem::path& record);

/// Ends every group recorded in `folder` whose leader is still the process that was recorded,
/// and the group of every process of this user that carries `folder`'s marker: SIGTERM to each
/// such group, up to `grace` for them to exit, then SIGKILL to what is left of them. Every record
/// in the folder is removed. Answers how many groups were ended.
std::size_t end_recorded_groups(const std::filesystem::path& folder,
                                std::chrono::milliseconds grace = kRecordedGroupGrace);

}  // namespace quelt::engines
