/*
 * Turns a folder upload or download request into a group of transfer jobs. Each command checks its
 * texts, loads the expected profile, plans the complete job list and hands it to `queue_all`,
 * which enqueues it and starts the queue. Planning an upload walks the local folder, while
 * planning a download lists the bucket and maps each key to a local path. Errors are thrown during
 * planning, before the first job is enqueued, so a refused request leaves the queue as it was.
 */
#include "commands/folder_transfers.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <set>
#include <utility>

#include "base/log.hpp"
#include "base/uuid.hpp"
#include "commands/text_checks.hpp"
#include "commands/transfer_queue.hpp"
#include "credentials/endpoints.hpp"
#include "credentials/profile_manager.hpp"
#include "s3/client_manager.hpp"
#include "s3/folder_pager.hpp"
#include "s3/region.hpp"
#include "transfer/download.hpp"
#include "transfer/folder_transfer.hpp"
#include "transfer/folder_walk.hpp"

namespace quelt::commands {
namespace {

using records::TransferType;

// Runs first in both commands, so a bad prefix or path fails before the profile is loaded or a
// folder is read.
void check_folder_request(const std::string& prefix, const std::string& local_path) {
  value_or_throw(refuse_nul(Named::Prefix, {prefix}));
  value_or_throw(transfer::check_local_path(local_path));
}

// Lists the prefix with the best region known so far, and on failure asks for the bucket's real
// region and tries once more. Any listing error leads to the second try, not only one about the
// region.
std::vector<s3::ObjectSummary> list_with_region_retry(const records::Profile& profile, s3::S3ClientManager& clients,
                                                      const std::string& bucket,
                                                      const std::optional<std::string>& bucket_region,
                                                      const std::string& prefix) {
  // A region remembered for the bucket outranks the one the caller sent; with neither, the
  // profile's own client is used.
  auto region = clients.cached_bucket_region(profile, bucket);
  if (!region) region = bucket_region;
  auto client = value_or_throw(region ? clients.get_s3_client_for_region(profile, *region)
                                      : clients.get_s3_client(profile));
  auto listed = s3::list_folder_with_timeout(*client, bucket, prefix);
  if (listed) return std::move(*listed);

  log::get(kFolderTransferLogTarget)
      ->warn("queue_folder_download listing failed, attempting region discovery: {}", listed.error().display());
  auto home = value_or_throw(clients.get_s3_client(profile));
  auto detected = s3::detect_bucket_region(*home, bucket);
  // When detection fails too, the first listing error is thrown, as it tells more about the
  // request than the failed detection.
  if (!detected) throw std::move(listed.error());
  // Remembered before the second listing, so later lookups through `cached_bucket_region` start
  // with this region even if that listing fails.
  clients.remember_bucket_region(profile, bucket, *detected);
  auto regional = value_or_throw(clients.get_s3_client_for_region(profile, *detected));
  auto again = s3::list_folder_with_timeout(*regional, bucket, prefix);
  if (!again) throw AppError::s3(fmt::format("Retry folder listing failed: {}", again.error().text()));
  return std::move(*again);
}

// The jobs enter the queue together, then the pump starts; the command answers at once.
std::uint32_t queue_all(std::vector<transfer::QueuedJob> jobs, const transfer::EventChannel& events,
                        const std::shared_ptr<credentials::ProfileManager>& profiles,
                        const std::shared_ptr<s3::S3ClientManager>& clients,
                        const std::shared_ptr<transfer::TransferManager>& transfers) {
  // Counted before the move, which leaves `jobs` without a dependable size.
  const auto count = static_cast<std::uint32_t>(jobs.size());
  transfers->set_transfer_app_handle(events);
  transfers->enqueue_transfer_job(std::move(jobs));
  transfer::kick_transfer_queue(*transfers, clients, profiles);
  return count;
}

}  // namespace

std::string folder_group_name(const std::string& bucket, const std::string& prefix) {
  return fmt::format("s3://{}/{}", bucket, prefix);
}

std::vector<transfer::QueuedJob> plan_folder_upload(const records::Profile& profile, const std::string& bucket,
                                                    const std::optional<std::string>& bucket_region,
                                                    const std::string& prefix,
                                                    const std::filesystem::path& local_path) {
  auto items = value_or_throw(transfer::collect_upload_files(local_path, prefix));
  // Made once outside the loop, so the files of one request share a group and a second upload of
  // the same folder gets another.
  const auto group = random_uuid_v4();
  const auto name = folder_group_name(bucket, prefix);
  std::vector<transfer::QueuedJob> jobs;
  jobs.reserve(items.size());
  for (auto& item : items) {
    auto job = transfer::new_transfer_job(TransferType::Upload, profile.id, bucket, bucket_region, std::move(item.key),
                                          item.local_path, item.size);
    jobs.push_back(transfer::set_transfer_group(std::move(job), group, name));
  }
  return jobs;
}

std::vector<transfer::QueuedJob> plan_folder_download(const records::Profile& profile, s3::S3ClientManager& clients,
                                                      const std::string& bucket,
                                                      const std::optional<std::string>& bucket_region,
                                                      const std::string& prefix,
                                                      const std::filesystem::path& chosen) {
  // `planned` below keeps pointers into this list, so it must stay alive and unchanged until the
  // jobs are built.
  const auto listing = list_with_region_retry(profile, clients, bucket, bucket_region, prefix);
  // With "/home/me/photos/" the last component would be empty and the parent "/home/me/photos".
  // Stripped, they are "photos" and "/home/me", which the steps below rely on.
  const auto local_path = transfer::without_trailing_separators(chosen);
  const auto group = random_uuid_v4();
  const auto name = folder_group_name(bucket, prefix);

  const auto parent = local_path.parent_path();
  // Refuses paths that cannot be split into a parent and a name: "photos" has an empty parent, and
  // "/" has no filename and is its own parent.
  if (parent.empty() || !local_path.has_filename() || local_path == parent) {
    throw AppError::io("Choose a download directory");
  }
  // The parent is opened, not the chosen folder, so each destination path below begins with the
  // chosen folder's name.
  auto folder = transfer::open_destination_folder(parent);
  if (!folder) throw folder.error().to_app_error();

  struct Planned {
    const s3::ObjectSummary* object;
    std::filesystem::path local;
    std::filesystem::path relative;
  };
  // The first pass only maps and checks keys. Destinations are made in a second pass, once the
  // whole listing has passed.
  std::vector<Planned> planned;
  std::set<std::filesystem::path> seen;
  for (const auto& object : listing) {
    // Entries without a key cannot be fetched, and keys ending in "/" are folder markers with no
    // file to write.
    if (!object.key || object.key->ends_with('/')) continue;
    const std::string& key = *object.key;
    // Prefix "photos/" turns "photos/2024/a.jpg" into "2024/a.jpg". A key outside the prefix is
    // kept whole, and one equal to the prefix becomes empty and is skipped.
    const std::string relative_key = key.starts_with(prefix) ? key.substr(prefix.size()) : key;
    if (relative_key.empty()) continue;
    auto relative = value_or_throw(transfer::object_key_to_relative_path(relative_key));
    auto local = local_path / relative;
    value_or_throw(credentials::check_no_parent_dir(local));
    // The insert reports false for a path already planned. The whole request is then refused,
    // since two downloads would otherwise compete for one file.
    if (!seen.insert(local).second) {
      throw AppError::io(fmt::format("Multiple objects would download to {}", transfer::path_text(local)));
    }
    planned.push_back({&object, std::move(local), std::move(relative)});
  }

  std::vector<transfer::QueuedJob> jobs;
  jobs.reserve(planned.size());
  for (auto& p : planned) {
    // For "/home/me/photos" and "2024/a.jpg" this is "photos/2024/a.jpg", relative to the opened
    // "/home/me".
    auto destination = transfer::new_download_destination(*folder, local_path.filename() / p.relative, false);
    if (!destination) throw destination.error().to_app_error();
    // A missing, zero or negative size becomes 0. The sign is tested before the cast because -1
    // would turn into 18446744073709551615.
    const auto size = p.object->size.value_or(0) > 0 ? static_cast<std::uint64_t>(*p.object->size) : 0;
    // The key is known to exist, as entries without one were skipped in the first pass. The job
    // carries the caller's region, not one detected during the listing.
    auto job = transfer::new_transfer_job(TransferType::Download, profile.id, bucket, bucket_region, *p.object->key,
                                          p.local, size);
    job = transfer::set_transfer_group(std::move(job), group, name);
    job.destination = std::move(*destination);
    jobs.push_back(std::move(job));
  }
  return jobs;
}

std::uint32_t queue_folder_upload(const std::string& bucket_name, const std::optional<std::string>& bucket_region,
                                  const std::string& prefix, const std::string& local_path,
                                  const std::string& expected_profile_id, const transfer::EventChannel& events,
                                  const std::shared_ptr<credentials::ProfileManager>& profiles,
                                  const std::shared_ptr<s3::S3ClientManager>& clients,
                                  const std::shared_ptr<transfer::TransferManager>& transfers) {
  check_folder_request(prefix, local_path);
  const auto profile = require_transfer_profile(*profiles, expected_profile_id);
  auto jobs = plan_folder_upload(profile, bucket_name, bucket_region, prefix, std::filesystem::path(local_path));
  return queue_all(std::move(jobs), events, profiles, clients, transfers);
}

std::uint32_t queue_folder_download(const std::string& bucket_name, const std::optional<std::string>& bucket_region,
                                    const std::string& prefix, const std::string& local_path,
                                    const std::string& expected_profile_id, const transfer::EventChannel& events,
                                    const std::shared_ptr<credentials::ProfileManager>& profiles,
                                    const std::shared_ptr<s3::S3ClientManager>& clients,
                                    const std::shared_ptr<transfer::TransferManager>& transfers) {
  check_folder_request(prefix, local_path);
  const auto profile = require_transfer_profile(*profiles, expected_profile_id);
  // This step waits for the bucket listing, so the command sends its requests before anything is
  // queued.
  auto jobs =
      plan_folder_download(profile, *clients, bucket_name, bucket_region, prefix, std::filesystem::path(local_path));
  return queue_all(std::move(jobs), events, profiles, clients, transfers);
}

}  // namespace quelt::commands
