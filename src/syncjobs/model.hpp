#pragma once
// The plan model: whether a plan may be saved (`validate_plan`, every rule with the message the
// user reads, the first failing rule deciding), whether a connection's settings may be
// (`validate_connection_kind`), the small text checks both use with the connection form and the
// database and server-image sources, and a few display texts. The conversion of the read form
// (`plan_from_wire`, `assign_missing_target_ids`) is the records' (records/backup/plan.hpp), as
// are the place check and the one path comparison (records/backup/places.hpp); the folder-sync
// filter check is the transfer queue's (transfer/folder_sync.hpp).
//
// Pure functions: no state, no locks, no input or output. Lengths are UTF-8 bytes unless a rule
// counts characters; a control character is a code point below 32 or from 127 to 159.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "records/backup/connections.hpp"
#include "records/backup/places.hpp"
#include "records/backup/plan.hpp"
#include "records/backup/plan_store.hpp"
#include "records/backup/sources.hpp"

namespace quelt::syncjobs {

/// The first failing rule of the plan as its `Sync` error, or nothing.
std::expected<void, AppError> validate_plan(const records::PlanSpec& plan);
/// Whether every destination of `plan` (stored under `plan_id`, none when new) lies outside the
/// encrypted backups that `data` and the plan itself know: an encrypted destination of this plan,
/// of another stored plan, or a known encrypted backup (`Repository`). A destination inside one,
/// or at its folder without being that encrypted backup itself, would write into it (a mirror
/// would delete it): "Destination {n} is inside the encrypted backup of destination {m}." (this
/// plan), "Destination {n} is inside the encrypted backup of \"{plan}\" (destination {m})."
/// (another plan), "Destination {n} is inside the encrypted backup \"{name}\"." (a known backup no
/// plan writes to), each followed by " Choose a folder outside it." The first destination that
/// fails decides, and for it the first backup in that order.
std::expected<void, AppError> check_outside_encrypted_backups(const records::PlanSpec& plan,
                                                              const std::optional<std::string>& plan_id,
                                                              const records::SyncData& data);

/// The first failing rule of the connection's settings as its `Sync` error, or nothing.
std::expected<void, AppError> validate_connection_kind(const records::ConnectionKind& kind);

/// Trimmed length 1 to `max` (characters when `count_characters`, else bytes), no control
/// character.
bool is_valid_text(std::string_view text, std::size_t max, bool count_characters = false);
/// Trimmed not empty, under 256 bytes, no control character, white space or "/".
bool is_valid_host(std::string_view text);
/// At most 512 bytes, no control character (may be empty).
bool is_valid_field(std::string_view text);
/// A number above 0 and at most 1,000,000 followed by G, M, g or m (trimmed).
bool is_valid_snapshot_size(std::string_view text);
/// "group/volume", both `is_valid_lvm_name`.
bool is_lvm_volume(std::string_view text);
/// 1 to 127 bytes, not starting with "-", only ASCII letters, digits and "+_.-".
bool is_valid_lvm_name(std::string_view text);
/// Only ASCII letters, digits and "/._-".
bool is_path_safe_text(std::string_view text);
/// A control character other than tab.
bool has_control_character(std::string_view text);
/// Trimmed not empty, at most 1,024 characters, no control character, no backslash.
bool is_valid_pattern(std::string_view text);
/// Whether the encrypted backups' engine (restic) reads `pattern` as an exclude pattern: after an
/// optional leading "!", every "/"-separated part is a pattern of Go's path matching, whose only
/// syntax errors are in character classes ("[" without its "]", "[]", a range with a missing or
/// a "-" or "]" end). Backslashes are refused by `is_valid_pattern` before.
bool is_snapshot_engine_pattern(std::string_view pattern);

/// "Destination {n} is the source folder, or inside it. Choose another folder."
std::string destination_in_source_text(std::size_t n);
/// The refusal of a pattern of the field `field` ("Skip these files", "Only these files") that
/// the sync engine cannot read, with the engine's `reason`.
std::string unreadable_pattern_text(std::string_view field, std::string_view reason);

/// The source as a place (local, connection, storage); none for databases and server images.
std::optional<records::Place> clone_place(const records::Source& source);
/// The connections a source depends on: a connection source's, an image source's SSH connection
/// when set.
std::vector<std::string> source_connection_ids(const records::Source& source);

/// "{what} failed: {line}" with the last output line that is not empty or "[sudo]", else "{what}
/// failed (exit code {code})." ("unknown" without a code).
std::string server_command_failure_text(std::string_view what, std::string_view output, std::optional<int> exit_code);
/// "{n} B", else two decimals and " KB", " MB", " GB" or " TB" (1,024-based).
std::string format_size(std::uint64_t bytes);
/// Ends with "Z", and without its trailing "Z"s reads as "%Y-%m-%dT%H%M%S".
bool is_image_stamp_name(std::string_view text);
/// A volume listed as "{group}/{name}".
std::string volume_machine_name(std::string_view group, std::string_view name);
/// "{size in GB with one decimal} GB", then " · {note}" when there is a note.
std::string sized_machine_detail(std::uint64_t bytes, std::string_view note);

}  // namespace quelt::syncjobs
