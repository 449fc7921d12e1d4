/*
 * Runs a folder sync in two calls that share the `SyncPlans` store. The preview scans the local
 * folder, lists the remote prefix, compares the two and stores the uploads it found under a fresh
 * id. The start takes that plan by its id and turns each upload into a queued job, without
 * scanning or listing again. Both calls first check that the active profile is the expected one,
 * and the preview checks it a second time after its slow work.
 */
#include "commands/folder_sync_commands.hpp"

#include <fmt/format.h>

#include <map>
#include <utility>

#include "base/uuid.hpp"
#include "commands/text_checks.hpp"
#include "credentials/profile_manager.hpp"
#include "s3/client_manager.hpp"
#include "s3/folder_pager.hpp"
#include "transfer/job.hpp"
#include "transfer/sync_source.hpp"

namespace quelt::commands {

records::Profile require_sync_profile(const credentials::ProfileManager& profiles,
                                      const std::string& expected_profile_id) {
  // The lock covers only the load; the checks below work on the loaded copy.
  auto active = [&] {
    const auto lock = profiles.read_lock();
    return profiles.load_active_profile();
  }();
  if (!active) throw AppError::config("Select a profile");
  value_or_throw(credentials::ensure_expected_profile(expected_profile_id, active->id));
  return std::move(*active);
}

records::SyncPreview preview_folder_sync(const std::string& local_path, const std::string& bucket_name,
                                         const std::optional<std::string>& bucket_region, const std::string& prefix,
                                         const std::string& expected_profile_id,
                                         const std::optional<records::SyncOptions>& given,
                                         const std::shared_ptr<credentials::ProfileManager>& profiles,
                                         const std::shared_ptr<s3::S3ClientManager>& clients,
                                         const std::shared_ptr<transfer::SyncPlans>& plans) {
  const auto options = given.value_or(records::SyncOptions{});
  // The compiled filters are dropped here: this call only makes a bad filter fail before any
  // profile, disk or network work. They are compiled again below for use.
  value_or_throw(transfer::compile_sync_filters(options));
  const auto profile = require_sync_profile(*profiles, expected_profile_id);
  // An empty prefix means the bucket root. "photos" is refused and "photos/" accepted, so keys are
  // built below a folder and not beside it.
  if (!prefix.empty() && !prefix.ends_with('/')) throw AppError::config("Sync destination must be a folder prefix");
  value_or_throw(refuse_nul(Named::LocalPath, {local_path}));
  value_or_throw(refuse_nul(Named::Prefix, {prefix}));

  auto candidates = value_or_throw(transfer::scan_sync_folder(std::filesystem::path(local_path), prefix));
  auto client = value_or_throw(bucket_region ? clients->get_s3_client_for_region(profile, *bucket_region)
                                             : clients->get_s3_client(profile));
  const auto filter = value_or_throw(transfer::compile_sync_filters(options));
  auto listed = value_or_throw(s3::list_folder_with_timeout(*client, bucket_name, prefix));
  std::map<std::string, s3::ObjectSummary, std::less<>> remote;
  for (auto& object : listed) {
    if (object.key) {
      // The key is copied, not moved, so the summary stored under it still carries its own key.
      // Should a key be listed twice, the later entry wins.
      auto key = *object.key;
      remote.insert_or_assign(std::move(key), std::move(object));
    }
  }

  const auto id = random_uuid_v4();
  // The deadline starts here, so the time spent on the scan and the listing does not count against
  // it.
  auto comparison = value_or_throw(transfer::compare_sync_folder(
      std::move(candidates), remote, prefix, filter, options, *client, bucket_name,
      std::chrono::steady_clock::now() + transfer::kSyncCompareDeadline));
  // A reference, so the id and the count set below reach both the stored plan and the returned
  // preview.
  auto& preview = comparison.preview;
  preview.id = id;
  for (const auto& [key, object] : remote) {
    // Keys ending in "/" are folder markers, not files: "a/" and "a/x.txt" together add one.
    if (!key.ends_with('/')) ++preview.remote_only_files;
  }

  // The profile may have been edited or switched during the scan and the requests. Loading it
  // again and comparing identities keeps a plan made with old settings out of the store.
  const auto again = require_sync_profile(*profiles, expected_profile_id);
  const auto identity = s3::compute_profile_identity(profile);
  if (s3::compute_profile_identity(again) != identity) {
    throw AppError::config("Profile settings changed during preview. Preview again.");
  }
  // Each source carries the identity it was previewed with; this must happen before the uploads
  // move into the plan.
  for (auto& upload : comparison.uploads) upload.source.profile_identity = identity;

  // Storing comes last, after each step that can refuse the preview.
  plans->store(id, transfer::FolderSyncPlan{expected_profile_id, bucket_name, bucket_region,
                                            std::move(comparison.uploads), preview,
                                            std::chrono::steady_clock::now()});
  return preview;
}

std::uint32_t start_folder_sync(const std::string& plan_id, bool replace_existing,
                                const std::string& expected_profile_id,
                                const std::shared_ptr<credentials::ProfileManager>& profiles,
                                const std::shared_ptr<s3::S3ClientManager>& clients,
                                const std::shared_ptr<transfer::TransferManager>& transfers,
                                const std::shared_ptr<transfer::SyncPlans>& plans,
                                const transfer::EventChannel& events) {
  (void)require_sync_profile(*profiles, expected_profile_id);
  // The profile is checked before this, so a request under the wrong profile fails without
  // touching the stored plan.
  auto plan = value_or_throw(plans->take(plan_id, expected_profile_id, replace_existing));

  std::vector<transfer::QueuedJob> jobs;
  std::vector<std::string> ids;
  jobs.reserve(plan.uploads.size());
  for (auto& candidate : plan.uploads) {
    // The path and the size are read from the source before it is moved into the job record below.
    const auto local = candidate.source.root / candidate.source.relative;
    auto job = transfer::new_transfer_job(records::TransferType::Upload, plan.expected_profile_id, plan.bucket,
                                          plan.bucket_region, candidate.key, local, candidate.source.size);
    job = transfer::set_transfer_group(std::move(job), plan_id, std::string("Folder sync"));
    job.record.sync_source = std::move(candidate.source);
    job.record.sync_source->previewed_this_run = true;
    // The ids are copied because the jobs move into the queue, and they are needed afterwards to
    // look the jobs up.
    ids.push_back(job.record.id);
    jobs.push_back(std::move(job));
  }
  const auto count = static_cast<std::uint32_t>(jobs.size());
  transfers->set_transfer_app_handle(events);
  transfers->enqueue_transfer_job(std::move(jobs));
  // The enqueue call hands back no result here, so a refusal is read from the job status. The
  // first failed job ends the command before the queue is started; an id that is not found is
  // passed over.
  for (const auto& id : ids) {
    const auto job = transfers->get_transfer_job(id);
    if (job && job->status.kind == records::TransferStatus::Kind::Failed) {
      throw AppError::io(fmt::format("Sync could not be queued: {}", job->status.message));
    }
  }
  transfer::kick_transfer_queue(*transfers, clients, profiles);
  return count;
}

}  // namespace quelt::commands
