#pragma once
// The commands of the encrypted backups and their key files: list the known backups (with
// whether their key is here and which plans write to them), forget one on this computer, save a
// key file, read one (the one synchronous command), import one for a place (which opens the
// backup there with its key), and list a backup's snapshots. Each throws the `AppError` whose
// text the page shows; no text of theirs holds a key.
//
// Locks: the store mutex for lookups and store operations only; the credential store is read
// under it only by the listing (every key) and the import's look at the place. Threads: the
// command's task (`backup_read_key_file` the invoke thread); the helper blocks the task.

#include <filesystem>
#include <string>
#include <vector>

#include "records/backup/helper_output.hpp"
#include "records/backup/key_file.hpp"
#include "records/backup/places.hpp"
#include "records/backup/repositories.hpp"

namespace quelt::syncjobs {

class SyncService;

inline constexpr std::string_view kChooseKeyFilePath = "Choose where to save the key file.";
inline constexpr std::string_view kKeyNotOnComputer = "The key of this encrypted backup is not on this computer.";
inline constexpr std::string_view kChooseBucketProfile = "Choose the storage profile of the bucket.";
inline constexpr std::string_view kChooseBackupFolder = "Choose the folder that holds the encrypted backup.";
inline constexpr std::string_view kAnotherKeyHere = "Another key is already saved for this folder on this computer.";

/// The known backups in stored order with `has_key` and the names of the plans that write there.
std::vector<records::RepositorySummary> backup_list_repositories(SyncService& service);
/// Forgets the backup on this computer (its record and key); the data at its place stays.
void backup_forget_repository(const std::string& id, SyncService& service);
/// Writes the backup's key file to the absolute `path` (owner-only) and notes when it was saved.
void backup_save_key_file(const std::string& repository_id, const std::string& path, SyncService& service);
/// The key file at `path`, checked, as its summary (never its key).
records::backup::KeyFileSummary backup_read_key_file(const std::string& path);
/// Opens the backup of the key file at `place` (a bucket place takes the file's bucket and
/// prefix) and records it with its key; answers the record.
records::Repository backup_import_key_file(const std::string& path, const records::Place& place, SyncService& service);
/// The backup's snapshots made by the program, newest first.
std::vector<records::backup::Snapshot> backup_list_snapshots(const std::string& repository_id, SyncService& service);

/// The key file at `path` read and checked with the engines' fingerprint.
std::expected<records::backup::KeyFile, std::string> read_key_file(const std::filesystem::path& path);

}  // namespace quelt::syncjobs
