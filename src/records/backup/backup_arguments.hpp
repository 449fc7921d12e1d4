#pragma once
// Records that the backup commands exchange without storing them: the two restore requests
// (command arguments), the plan list's items (with the runs in progress of run_progress.hpp)
// and the answers of `sync_engine_status` and `sync_bucket_protection`. Every writer is compact and writes every key, none as null.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "records/backup/helper_output.hpp"
#include "records/backup/places.hpp"
#include "records/backup/plan_store.hpp"
#include "records/backup/run_progress.hpp"
#include "records/record.hpp"

namespace quelt::records::backup {

/// The "request" argument of `sync_restore`: a folder of a bucket, now or as it was at a time,
/// copied into a local or remote folder.
struct RestoreRequest {
  std::string profile_id;
  std::string bucket;
  /// Empty for the whole bucket, else ending with "/".
  std::string prefix;
  /// An RFC 3339 date-time; none restores the objects as they are now.
  std::optional<std::string> at;
  Place target;
  friend bool operator==(const RestoreRequest&, const RestoreRequest&) = default;
};
constexpr auto record_layout(std::type_identity<RestoreRequest>) {
  using R = RestoreRequest;
  return record<R>("RestoreRequest", field<&R::profile_id>("profile_id"), field<&R::bucket>("bucket"),
                   field<&R::prefix>("prefix").defaulted(), field<&R::at>("at").defaulted(),
                   field<&R::target>("target"));
}

/// The checks of a read request that need nothing but the request, in order: an empty bucket
/// or a prefix that is neither empty nor ends with "/" ("Choose a bucket and folder to
/// restore."), a bucket name no S3 service allows (`unusable_bucket_name_text` "to restore"),
/// then a time that is not an RFC 3339 date-time ("Choose a valid date and time."). None when
/// all pass.
std::optional<std::string> restore_request_refusal(const RestoreRequest& request);

/// The "request" argument of `backup_restore_snapshot`.
struct SnapshotRestoreRequest {
  std::string repository_id;
  std::string snapshot_id;
  /// One of the snapshot's saved paths, restored straight into `target`; none for all of it.
  std::optional<std::string> root;
  /// An absolute folder path on this computer.
  std::string target;
  friend bool operator==(const SnapshotRestoreRequest&, const SnapshotRestoreRequest&) = default;
};
constexpr auto record_layout(std::type_identity<SnapshotRestoreRequest>) {
  using R = SnapshotRestoreRequest;
  return record<R>("SnapshotRestoreRequest", field<&R::repository_id>("repository_id"),
                   field<&R::snapshot_id>("snapshot_id"), field<&R::root>("root").defaulted(),
                   field<&R::target>("target"));
}

/// One item of the plan list: the stored plan's six keys as the plan store writes them, then
/// its runs in progress and whether its source's secret is stored.
struct PlanSummary {
  std::string id;
  PlanSpec spec;
  bool enabled = true;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::vector<TargetState> targets;
  std::vector<RunProgress> running;
  bool has_source_secret = false;
  friend bool operator==(const PlanSummary&, const PlanSummary&) = default;
};
constexpr auto record_layout(std::type_identity<PlanSummary>) {
  using P = PlanSummary;
  return record<P>("PlanSummary", field<&P::id>("id"), field<&P::spec>("spec"), field<&P::enabled>("enabled"),
                   field<&P::created_at>("created_at"), field<&P::updated_at>("updated_at"),
                   field<&P::targets>("targets"), field<&P::running>("running"),
                   field<&P::has_source_secret>("has_source_secret"));
}

/// The summary of `plan` with its runs in progress (those whose plan id is the plan's).
PlanSummary plan_summary(const StoredPlan& plan, std::vector<RunProgress> running, bool has_source_secret);

/// The answer of `sync_engine_status`.
struct EngineStatus {
  bool available = false;
  std::optional<std::string> version;
  std::optional<std::string> error;
  bool encrypted_available = false;
  std::optional<std::string> encrypted_version;
  bool own_onedrive_app = false;
  bool own_google_app = false;
  friend bool operator==(const EngineStatus&, const EngineStatus&) = default;
};
constexpr auto record_layout(std::type_identity<EngineStatus>) {
  using E = EngineStatus;
  return record<E>("EngineStatus", field<&E::available>("available"), field<&E::version>("version"),
                   field<&E::error>("error"), field<&E::encrypted_available>("encrypted_available"),
                   field<&E::encrypted_version>("encrypted_version"), field<&E::own_onedrive_app>("own_onedrive_app"),
                   field<&E::own_google_app>("own_google_app"));
}

/// The first line of rclone's version answer, without its line end.
std::string file_helper_version(std::string_view answer);
/// restic's version answer cut before " compiled" (the whole answer when it has none).
std::string snapshot_helper_version(std::string_view answer);

/// The answer of `sync_bucket_protection`.
struct BucketProtection {
  std::string bucket;
  /// "Enabled", "Suspended", "Disabled", the service's own state text, or "Unknown".
  std::string versioning;
  /// None when the object-lock question failed for a reason other than "no configuration".
  std::optional<bool> object_lock;
  friend bool operator==(const BucketProtection&, const BucketProtection&) = default;
};
constexpr auto record_layout(std::type_identity<BucketProtection>) {
  using B = BucketProtection;
  return record<B>("BucketProtection", field<&B::bucket>("bucket"), field<&B::versioning>("versioning"),
                   field<&B::object_lock>("object_lock"));
}

}  // namespace quelt::records::backup
