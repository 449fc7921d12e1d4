#pragma once
// `sync_engine_status`: whether the sync engine (rclone) and the snapshot engine (restic) can be
// used, found as the runs find them and asked for their versions. Never fails: every problem is
// told inside the record. No lock; blocks the command's task for at most 30 s and 20 s.

#include <chrono>
#include <filesystem>
#include <optional>

#include "engines/rclone/engine.hpp"
#include "records/backup/backup_arguments.hpp"

namespace quelt::syncjobs {

class SyncService;

inline constexpr std::chrono::seconds kSnapshotVersionTimeLimit{20};

/// The status with the sync engine `engine` (or its lookup failure) and the snapshot engine
/// `restic` (none: not found).
records::backup::EngineStatus engine_status(const std::expected<engines::SyncEngine, AppError>& engine,
                                            const std::optional<std::filesystem::path>& restic);

records::backup::EngineStatus sync_engine_status(SyncService& service);

}  // namespace quelt::syncjobs
