/*
 * Pages through the versions of one object and queues the restore of an older one. A restore is
 * planned first: the current state is checked against what the caller expects, the chosen version
 * is probed with a HeadObject, and the findings become one transfer job that copies the version to
 * its own key. Both commands load the expected profile before their requests and again after them,
 * and refuse when its identity has changed. Each command shares a single deadline among its S3
 * requests.
 */
#include "commands/object_versions.hpp"

#include <utility>

#include "base/uuid.hpp"
#include "commands/profile_copy.hpp"
#include "commands/text_checks.hpp"
#include "credentials/profile_manager.hpp"
#include "s3/client_manager.hpp"
#include "s3/versions.hpp"
#include "transfer/job.hpp"

namespace quelt::commands {
namespace {

// The active profile with its secret, when it is the one the page showed.
records::Profile load_expected_profile(const credentials::ProfileManager& profiles,
                                       const std::string& expected_profile_id) {
  // The read lock ends with the lambda, so it is not held during the S3 requests that follow.
  auto active = [&] {
    const auto lock = profiles.read_lock();
    return profiles.load_active_profile();
  }();
  if (!active) throw AppError::config("Select a profile.");
  value_or_throw(credentials::ensure_expected_profile(expected_profile_id, active->id));
  return std::move(*active);
}

void check_history_key(const std::string& key) {
  value_or_throw(s3::check_exact_object_key(key));
  value_or_throw(refuse_nul(Named::ObjectKey, {key}));
}

}  // namespace

std::expected<RestorePlan, AppError> plan_version_restore(const s3::S3Client& client, const std::string& bucket,
                                                          const std::string& key, const std::string& version_id,
                                                          const std::string& expected_current_version,
                                                          const s3::Deadline& deadline) {
  auto current = s3::find_current_version(client, bucket, key, deadline);
  if (!current) return std::unexpected(std::move(current.error()));
  // The guard mixes two sources: the version id is the one the caller expects, while the ETag and
  // the delete marker flag are those just read. The safety check then judges this combination, and
  // the guard later travels with the job.
  records::RestoreGuard guard{expected_current_version, current->etag, current->is_delete_marker};
  if (auto safe = s3::check_restore_safety_timed(client, bucket, key, guard, deadline); !safe) {
    return std::unexpected(std::move(safe.error()));
  }

  s3::HeadObjectRequest request;
  request.bucket = bucket;
  request.key = key;
  // Naming the version makes the request answer for the older data; without it the current object
  // would be described.
  request.version_id = version_id;
  auto head = client.head_object(request, deadline.options());
  if (!head) {
    return std::unexpected(
        AppError::s3("Cannot restore this version. Delete markers, archived or inaccessible versions cannot be read: " +
                     std::string(head.error().kind_text())));
  }
  // A missing delete marker flag counts as false, but a missing version id counts as a mismatch. A
  // service that ignores the requested version and answers with another is caught here, before the
  // wrong data is copied.
  if (head->delete_marker.value_or(false) || head->version_id != version_id) {
    return std::unexpected(AppError::s3("Provider did not return the selected data version."));
  }
  // The ETag and size for the copy come from the head of the chosen version, not from the current
  // object.
  auto copy = plan_remote_copy(*head);
  if (!copy) return std::unexpected(std::move(copy.error()));
  return RestorePlan{std::move(guard), std::move(copy->etag), copy->size};
}

records::VersionPage list_object_versions(const std::string& bucket, const std::string& region, const std::string& key,
                                          const std::optional<records::Cursor>& cursor,
                                          const std::string& expected_profile_id,
                                          const std::shared_ptr<credentials::ProfileManager>& profiles,
                                          const std::shared_ptr<s3::S3ClientManager>& clients) {
  // The key is checked before the profile is loaded, so a bad one costs no request.
  check_history_key(key);
  const auto profile = load_expected_profile(*profiles, expected_profile_id);
  const auto client = value_or_throw(clients->get_s3_client_for_region(profile, region));

  // Both requests draw on this one limit: time spent reading the versioning state is no longer
  // there for the page.
  const auto deadline = s3::Deadline::after(kHistoryPageTimeout);
  const auto timed_out = [&] { return AppError::s3("Loading history timed out. Try again."); };
  auto versioning = s3::read_bucket_versioning(*client, bucket, deadline);
  // Once the deadline has passed, the timeout text replaces whatever error the cut-off request
  // reported.
  if (!versioning) throw deadline.passed() ? timed_out() : std::move(versioning.error());
  auto page = s3::list_versions_page(*client, bucket, key, cursor, kVersionPageSize, deadline);
  if (!page) throw deadline.passed() ? timed_out() : std::move(page.error());

  // The page was read with the earlier settings. If the profile now has another identity, the
  // result is dropped and not shown under the new settings.
  const auto now = load_expected_profile(*profiles, expected_profile_id);
  if (s3::compute_profile_identity(now) != s3::compute_profile_identity(profile)) {
    throw AppError::config("Profile settings changed. Load history again.");
  }
  return records::VersionPage{std::move(*versioning), std::move(page->versions), std::move(page->next)};
}

std::string restore_object_version(const std::string& bucket, const std::string& region, const std::string& key,
                                   const std::string& version_id, const std::string& expected_current_version,
                                   bool confirmed, const std::string& expected_profile_id,
                                   const std::shared_ptr<credentials::ProfileManager>& profiles,
                                   const std::shared_ptr<s3::S3ClientManager>& clients,
                                   const std::shared_ptr<transfer::TransferManager>& transfers,
                                   const transfer::EventChannel& events) {
  const auto profile = load_expected_profile(*profiles, expected_profile_id);
  const auto client = value_or_throw(clients->get_s3_client_for_region(profile, region));
  check_history_key(key);
  // Both version ids must be present and differ, since restoring the current version onto itself
  // would change nothing. This is tested before the first S3 request.
  if (!confirmed || version_id.empty() || expected_current_version.empty() || version_id == expected_current_version) {
    throw AppError::config("Select an older data version and confirm the restore.");
  }

  const auto deadline = s3::Deadline::after(kRestorePlanTimeout);
  auto plan = plan_version_restore(*client, bucket, key, version_id, expected_current_version, deadline);
  if (!plan) {
    // The timeout is tested first, as the plan's own error may be only a result of it. Nothing has
    // been enqueued at this point, so the message holds.
    if (deadline.passed()) throw AppError::s3("Restore preparation timed out; nothing was queued.");
    throw std::move(plan.error());
  }

  // Planning can take long enough for the profile to be edited, so the identity is compared just
  // before the job is built.
  const auto now = load_expected_profile(*profiles, expected_profile_id);
  const std::string identity = s3::compute_profile_identity(profile);
  if (s3::compute_profile_identity(now) != identity) {
    throw AppError::config("Profile settings changed. Refresh history and confirm again.");
  }

  // The local path is empty because the data comes from the remote source set below. The job's
  // size is twice the version's: a version of 5 MiB gives 10 MiB here, while the remote source
  // keeps 5 MiB.
  auto job = transfer::new_transfer_job(records::TransferType::Upload, profile.id, bucket, region, key, {},
                                        plan->size * 2);
  job = transfer::set_transfer_group(std::move(job), random_uuid_v4(), "Version restore");
  // Source and destination are the same key under the same profile, so one identity fills both
  // places and only the version id singles out the older data.
  job.record.remote_source =
      records::RemoteSource{profile.id, identity, identity, bucket, region, key, std::move(plan->etag), version_id,
                            plan->size};
  // The job takes the guard along, so the state the restore was planned against stays on record
  // with it.
  job.record.restore_guard = std::move(plan->guard);
  job.remote_source_live = true;
  // Copied before the job is moved into the list, because the caller gets this id as the answer.
  std::string id = job.record.id;
  std::vector<transfer::QueuedJob> jobs;
  jobs.push_back(std::move(job));
  queue_planned_jobs(std::move(jobs), events, profiles, clients, transfers);
  return id;
}

}  // namespace quelt::commands
