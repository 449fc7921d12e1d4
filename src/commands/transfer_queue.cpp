/*
 * Bodies of the transfer queue's commands, which turn a request into work for the shared
 * `TransferManager`. Queueing a file follows one path: names checked, active profile matched,
 * paths checked, a job record built, then the job put in the table and the pump kicked. A retry
 * does not revive the old job; it builds a second one from the old record and queues that. The
 * steering commands forward to the manager, with the limits clamped or validated first. Nothing is
 * kept here between calls, and a check that fails throws before any job is enqueued.
 */
#include "commands/transfer_queue.hpp"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>

#include "commands/text_checks.hpp"
#include "credentials/endpoints.hpp"
#include "credentials/profile_manager.hpp"
#include "s3/client_manager.hpp"
#include "transfer/bandwidth.hpp"
#include "transfer/download.hpp"
#include "transfer/job.hpp"

namespace quelt::commands {
namespace {

using records::TransferType;
using Kind = records::TransferStatus::Kind;

// What a queued job names outside the program, checked before the profile: no NUL in either and
// no parent folder reference in the path. Whether the path is absolute comes after the profile.
void check_job_names(const std::string& key, const std::string& local_path) {
  value_or_throw(refuse_nul(Named::ObjectKey, {key}));
  value_or_throw(refuse_nul(Named::LocalPath, {local_path}));
  value_or_throw(credentials::check_no_parent_dir(std::filesystem::path(local_path)));
}

// Into the table, then the pump started; the command answers without waiting for either job.
std::string queue_one(transfer::QueuedJob job, const transfer::EventChannel& events,
                      const std::shared_ptr<credentials::ProfileManager>& profiles,
                      const std::shared_ptr<s3::S3ClientManager>& clients,
                      const std::shared_ptr<transfer::TransferManager>& transfers) {
  // Copied out first, because the job is moved from in the enqueue call below.
  std::string id = job.record.id;
  // The order matters: the event channel is in place before the job enters the table, and the job
  // is in the table before the pump is told to look for work.
  transfers->set_transfer_app_handle(events);
  transfers->enqueue_transfer_job({std::move(job)});
  transfer::kick_transfer_queue(*transfers, clients, profiles);
  return id;
}

// What a job read back from the journal lacks for a retry, checked on a fresh copy each time.
void check_retry_prerequisites(const transfer::TransferManager& transfers, const std::string& job_id) {
  // Throws only when the job exists and `lacks` says yes. A missing job passes each check, so for
  // an unknown id nothing is thrown here and `retry_transfer` goes on to answer none.
  const auto check = [&](auto lacks, std::string_view message) {
    if (const auto job = transfers.find_job(job_id); job && lacks(*job)) throw AppError::config(std::string(message));
  };
  // A job that is not a URL import has no `url_import` and passes; only an import whose URL text
  // is empty is refused.
  check([](const transfer::QueuedJob& j) { return j.record.url_import && j.record.url_import->url.empty(); },
        "Source URLs are not saved. Use Edit source to re-enter the URL after restarting.");
  check([](const transfer::QueuedJob& j) { return j.record.remote_source && !j.remote_source_live; },
        "Copy the objects again after restarting the app.");
  check([](const transfer::QueuedJob& j) { return j.record.sync_source && !j.record.sync_source->previewed_this_run; },
        "Create a fresh folder sync preview after restarting the app.");
  // The path text in the record is not enough for a download: the retry copies `destination` from
  // the old job, so there has to be one to copy.
  check([](const transfer::QueuedJob& j) {
    return j.record.transfer_type == TransferType::Download && !j.destination;
  }, "Queue this download again to choose its destination after restarting.");
  // A job read back from the journal names whatever the file says: it passes the queue's checks
  // again before its file is read.
  if (const auto job = transfers.find_job(job_id); job && transfer::reads_local_file(job->record)) {
    value_or_throw(transfer::check_job_paths(job->record.key, job->record.local_path));
  }
}

}  // namespace

records::Profile require_transfer_profile(const credentials::ProfileManager& profiles,
                                          const std::string& expected_profile_id) {
  // The lambda bounds the life of the lock. The profile is loaded into a value of its own, and the
  // read lock is released before the checks below run or throw.
  auto active = [&] {
    const auto lock = profiles.read_lock();
    return profiles.load_active_profile();
  }();
  if (!active) throw AppError::config("No active profile");
  // Catches a switch of the active profile between what the page showed and this call, which would
  // otherwise send the transfer through another account.
  value_or_throw(credentials::ensure_expected_profile(expected_profile_id, active->id));
  return std::move(*active);
}

std::string queue_upload(const std::string& bucket_name, const std::optional<std::string>& bucket_region,
                         const std::string& key, const std::string& local_path, std::uint64_t total_bytes,
                         const std::string& expected_profile_id, const transfer::EventChannel& events,
                         const std::shared_ptr<credentials::ProfileManager>& profiles,
                         const std::shared_ptr<s3::S3ClientManager>& clients,
                         const std::shared_ptr<transfer::TransferManager>& transfers) {
  // The order decides which error a bad request gets: a NUL or ".." is reported before a missing
  // or changed profile, and the remaining path rules after it.
  check_job_names(key, local_path);
  const auto profile = require_transfer_profile(*profiles, expected_profile_id);
  value_or_throw(transfer::check_job_paths(key, local_path));
  // A size other than 0 is taken as given, without a look at the disk. With `total_bytes` 0 and a
  // file of 5,000 bytes, the job gets 5,000.
  std::uint64_t size = total_bytes;
  if (size == 0) {
    // The overload with an error code does not throw. On failure it returns the largest unsigned
    // value, so the result must be replaced by 0 rather than used as a size.
    std::error_code ec;
    const auto file_size = std::filesystem::file_size(local_path, ec);
    size = ec ? 0 : file_size;
  }
  auto job = transfer::new_transfer_job(TransferType::Upload, profile.id, bucket_name, bucket_region, key,
                                        std::filesystem::path(local_path), size);
  return queue_one(std::move(job), events, profiles, clients, transfers);
}

std::string queue_download(const std::string& bucket_name, const std::optional<std::string>& bucket_region,
                           const std::string& key, const std::string& local_path, std::uint64_t total_bytes,
                           const std::optional<bool>& overwrite, const std::string& expected_profile_id,
                           const transfer::EventChannel& events,
                           const std::shared_ptr<credentials::ProfileManager>& profiles,
                           const std::shared_ptr<s3::S3ClientManager>& clients,
                           const std::shared_ptr<transfer::TransferManager>& transfers) {
  check_job_names(key, local_path);
  const auto profile = require_transfer_profile(*profiles, expected_profile_id);
  // A relative path names no folder of its own (it would be the program's working folder): only
  // its name is handed on, which the path check answers with "Choose a download directory".
  const std::filesystem::path path(local_path);
  // For example, "sub/a.txt" is handed on as "a.txt", while an absolute path goes through whole.
  // An absent `overwrite` counts as false.
  auto destination = transfer::validate_download_path(path.is_absolute() ? path : path.filename(),
                                                      overwrite.value_or(false));
  if (!destination) throw destination.error().to_app_error();
  auto job = transfer::new_transfer_job(TransferType::Download, profile.id, bucket_name, bucket_region, key,
                                        std::filesystem::path(local_path), total_bytes);
  // The validated destination travels with the job, and retries copy it on. A download without one
  // is refused by `check_retry_prerequisites`.
  job.destination = std::move(*destination);
  return queue_one(std::move(job), events, profiles, clients, transfers);
}

std::optional<std::string> retry_transfer(const std::string& job_id,
                                          const std::shared_ptr<credentials::ProfileManager>& profiles,
                                          const std::shared_ptr<s3::S3ClientManager>& clients,
                                          const std::shared_ptr<transfer::TransferManager>& transfers) {
  // Runs before the status is looked at, so a job that lacks something gets the error whatever its
  // status is.
  check_retry_prerequisites(*transfers, job_id);
  // Everything below works on this one lookup. The job may have gone since the checks above, which
  // is answered with none.
  const auto old = transfers->find_job(job_id);
  if (!old) return std::nullopt;
  const auto& r = old->record;
  // A job that is still waiting or running must not get a twin writing to the same target.
  if (r.status.kind != Kind::Failed && r.status.kind != Kind::Cancelled) return std::nullopt;
  // Repeats two of the checks on the very copy that is used from here on, since the table may have
  // changed after they ran. Here the answer is none instead of an error.
  if ((r.url_import && r.url_import->url.empty()) || (r.remote_source && !old->remote_source_live)) {
    return std::nullopt;
  }
  // The new job keeps the old job's profile id, not that of the profile active now, so no expected
  // profile is asked for.
  auto job = transfer::new_transfer_job(r.transfer_type, r.profile_id, r.bucket, r.bucket_region, r.key,
                                        std::filesystem::path(r.local_path), r.total_bytes);
  // What `new_transfer_job` does not take as an argument is carried over by hand. A new record
  // field that must survive a retry needs its own line here.
  job.destination = old->destination;
  job.remote_source_live = old->remote_source_live;
  auto& n = job.record;
  n.sync_source = r.sync_source;
  n.remote_source = r.remote_source;
  n.url_import = r.url_import;
  n.restore_guard = r.restore_guard;
  n.bandwidth_limit = r.bandwidth_limit;
  // Only a plain upload continues the same multipart upload, and only one retry of it: the
  // record moves to the new job, so two retries never drive one upload id.
  if (r.transfer_type == TransferType::Upload && !r.sync_source && !r.remote_source && !r.url_import &&
      !r.restore_guard && r.multipart) {
    // Taken out of the table, not copied from `r`: two retries running side by side could hold
    // equal copies of the old record, and both would then continue the same upload.
    n.multipart = transfers->take_multipart_record(job_id);
  }
  // Keeps the retried job in the group of the old one, with the same role in it.
  n.parent_group_id = r.parent_group_id;
  n.group_name = r.group_name;
  n.is_group_root = r.is_group_root;
  std::string id = n.id;
  transfers->enqueue_transfer_job({std::move(job)});
  transfer::kick_transfer_queue(*transfers, clients, profiles);
  return id;
}

records::JsonTextList list_transfers(const std::shared_ptr<transfer::TransferManager>& transfers) {
  return transfers->list_transfer_texts();
}

bool cancel_transfer(const std::string& job_id, const std::shared_ptr<transfer::TransferManager>& transfers) {
  return transfers->cancel_transfer(job_id);
}

bool remove_transfer(const std::string& job_id, const std::shared_ptr<transfer::TransferManager>& transfers) {
  return transfers->remove_transfer(job_id);
}

std::size_t clear_completed_transfers(const std::shared_ptr<transfer::TransferManager>& transfers) {
  return transfers->clear_completed_transfers();
}

void set_transfer_concurrency(std::uint32_t max_concurrency,
                              const std::shared_ptr<transfer::TransferManager>& transfers) {
  // Values out of range are corrected without an error: 0 becomes 1, so that the queue can still
  // run a job, and 50 becomes 20.
  transfers->set_max_concurrency(std::clamp<std::uint32_t>(max_concurrency, 1, transfer::kMaxConcurrencyLimit));
}

void set_transfer_part_concurrency(std::uint32_t parts, const std::shared_ptr<transfer::TransferManager>& transfers) {
  // Corrected in the same way: 0 becomes 1 and 40 becomes 16.
  transfers->set_part_concurrency(std::clamp<std::uint32_t>(parts, 1, transfer::kMaxPartConcurrency));
}

void set_transfer_bandwidth(std::uint64_t bytes_per_second,
                            const std::shared_ptr<transfer::TransferManager>& transfers) {
  // Unlike the two limits above, a value out of range is refused, not corrected. The check comes
  // before the store, so a refused 1,000 bytes per second leaves the earlier limit in place.
  value_or_throw(transfer::validate_bandwidth_limit(bytes_per_second));
  transfers->set_bandwidth(bytes_per_second);
}

}  // namespace quelt::commands
