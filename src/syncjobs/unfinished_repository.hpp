#pragma once
// What an interrupted creation of an encrypted backup leaves in a folder of this computer, and
// its removal. restic makes a repository in a local folder in steps: its folders first ("data"
// with the 256 subfolders "00" to "ff", "index", "keys", "locks", "snapshots"), then the key in
// "keys", then "config"; each file is written under a temporary name ("{name}-tmp-{digits}") and
// renamed into place. A kill between the steps leaves some of these and no "config": no
// repository yet, and one that a new "init" into the same folder does not mend, as restic then
// tries the stray key of the killed run first and finds the new config damaged. A folder that
// holds exactly such remains and nothing else has no data in it; the repository's record (made
// before the creation starts) says that the remains are ours, so they are cleared and the
// repository is made again.
//
// Every look and removal goes through descriptors and never follows a link: a link anywhere in
// the folder makes it one that is not ours. Threads: the caller's. No locks.

#include <expected>
#include <filesystem>
#include <system_error>

namespace quelt::syncjobs {

/// Whether `folder` holds what an interrupted creation leaves and nothing else: at least one
/// entry and no "config"; at the top only restic's folders "data", "index", "keys", "locks" and
/// "snapshots" and temporary files of "config"; "data" with nothing but empty subfolders named by
/// two lower-case hex digits; "keys" with nothing but key files (64 lower-case hex digits, or
/// their temporary names); "index", "locks" and "snapshots" empty. Every file is a regular file
/// of at most 64 KiB; a link, a folder of another user or anything else answers false.
[[nodiscard]] bool is_unfinished_repository(const std::filesystem::path& folder);

/// Removes the remains that `is_unfinished_repository` accepts, entry by entry and by the same
/// rules, so that `folder` itself stays, empty. Anything else found meanwhile stops the removal
/// with `std::errc::directory_not_empty`; otherwise the system's error.
std::expected<void, std::error_code> clear_unfinished_repository(const std::filesystem::path& folder);

}  // namespace quelt::syncjobs
