#pragma once
// The machines an image source can back up, for the plan form: `sync_list_machines` signs in to
// the source as a run would (one SSH session for KVM and LVM hosts, an OpenStack sign-in), runs one listing and
// answers name and detail of each machine; it stores nothing. The parsers of the listings live
// here too. A paired collector's disks are read over its channel, above this folder
// (`collector::collector_machines`, which the command sends that platform to); this listing
// refuses the platform.
//
// Locks: the store mutex only to find and copy the connection. Threads: the command's task,
// which blocks on the session.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "records/backup/collector.hpp"
#include "records/backup/sources.hpp"

namespace quelt::syncjobs {

class SyncService;

inline constexpr std::string_view kListMachinesCommand = "virsh -c qemu:///system list --all";
inline constexpr std::string_view kListVolumesCommand =
    "lvs --noheadings --separator '|' --units g -o vg_name,lv_name,lv_size,lv_attr";
inline constexpr std::string_view kEnterCredentialSecret = "Enter the application credential secret.";
/// The refusal of the collector platform here (its disks are listed by the collector folder).
inline constexpr std::string_view kCollectorListingUnavailable =
    "Listing the disks of a collector is not available here.";

/// The machines of `source` (see the file comment); throws `AppError` with the sentence to show:
/// the store's load error, "Connection not found. It may have been deleted.", the session's and
/// the listing command's failures. The session is closed on every path.
std::vector<records::backup::ImageMachine> sync_list_machines(SyncService& service, const records::ImageSource& source,
                                                      const std::optional<std::string>& secret,
                                                      const std::optional<std::string>& job_id);

/// The virtual machines of "list --all": after the rule of dashes, rows of at least three
/// words; name the second, detail the rest joined by one blank. No rule: none.
std::vector<records::backup::ImageMachine> collect_machine_entries(std::string_view output);

/// One instance of Nova's "servers" reply: name its text "name" (none without one), detail its
/// text "status" or empty.
std::optional<records::backup::ImageMachine> machine_entry_from_json(const nlohmann::json& server);

/// The volumes of the `lvs` listing: each trimmed line split at "|", at least four fields, the
/// attributes not a snapshot's ("s" or "S" first); name "{group}/{volume}", detail the size.
std::vector<records::backup::ImageMachine> collect_listed_lines(std::string_view output);

}  // namespace quelt::syncjobs
