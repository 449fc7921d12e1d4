/*
 * Chooses how one job runs and prepares the clients it needs. The entry point joins the job's
 * cancel and the program's end into one context, then hands the job to the remote copy, the URL
 * import or the plain transfer. Each path refuses a job whose recorded profile settings no longer
 * hold, gets its clients, and leaves the moving of bytes to the download, upload, copy or import
 * step. Errors travel back as values; progress goes through the host.
 */
#include "transfer/job_execution.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "base/log.hpp"
#include "credentials/profile_manager.hpp"
#include "transfer/bandwidth.hpp"
#include "transfer/content_type.hpp"
#include "transfer/download_execution.hpp"
#include "transfer/job_context.hpp"
#include "transfer/remote_copy.hpp"
#include "transfer/upload.hpp"
#include "transfer/url_import.hpp"

namespace quelt::transfer {
namespace {


s3::S3ClientManager::ClientResult client_for(s3::S3ClientManager& clients, const records::Profile& profile,
                                             const std::optional<std::string>& region) {
  return region ? clients.get_s3_client_for_region(profile, *region) : clients.get_s3_client(profile);
}

// Uploads and downloads of a local file (jobs without a URL import or a remote source).
std::expected<void, AppError> run_s3_transfer(const JobContext& context, const JobRuntime& runtime,
                                              s3::S3ClientManager& clients, const records::Profile& profile) {
  const auto& job = context.job;
  // A sync job acts on what its preview showed, so both the preview's run and the profile identity
  // must still match. Jobs without `sync_source` skip this.
  if (job.sync_source && (!job.sync_source->previewed_this_run ||
                          job.sync_source->profile_identity != s3::compute_profile_identity(profile))) {
    return std::unexpected(
        AppError::config("Sync profile settings changed or the app restarted. Create a fresh preview."));
  }

  // The cached region wins over the one stored with the job: cached "eu-west-1" and stored
  // "us-east-1" give "eu-west-1". With neither, `client_for` asks for the profile's own client.
  auto region = clients.cached_bucket_region(profile, job.bucket);
  if (!region) region = job.bucket_region;
  auto client = client_for(clients, profile, region);
  if (!client) return std::unexpected(std::move(client.error()));

  // Downloads leave here, so the second attempt below concerns uploads alone.
  if (job.transfer_type == records::TransferType::Download) {
    return download_object(context, runtime.download_destination, *client, profile, clients);
  }

  const std::string content_type(guess_content_type(job.key));
  auto uploaded = dispatch_upload(context, *client, content_type);
  if (uploaded) {
    clients.invalidate_cached_listings(profile.id, job.bucket);
    return {};
  }

  // One more attempt in the bucket's real region, only while the job still runs.
  const auto status = context.host.transfer_status(job.id);
  // A removed job has no status, and a cancelled one is no longer InProgress. Either way the first
  // error is returned without a region lookup.
  if (!status || status->kind != records::TransferStatus::Kind::InProgress || context.stop.stop_requested()) {
    return uploaded;
  }
  log::get(log::targets::kTransferManager)->warn(
      "Upload failed using configured region {}; checking the bucket region once before returning the error: {}",
      region ? fmt::format("\"{}\"", *region) : std::string("(none)"), uploaded.error().display());
  // When the detection fails, its error replaces the upload's, which is then found only in the
  // warning above.
  auto detected = detect_job_bucket_region(clients, profile, job, context.stop);
  if (!detected) return std::unexpected(std::move(detected.error()));
  // The region the first attempt really went to: the chosen one, else the profile's default.
  const auto other = region_if_different(*detected, (*client)->config().region);
  // With no other region to try, a second attempt would repeat the first, so the first error
  // stands.
  if (!other) return uploaded;
  auto regional = clients.get_s3_client_for_region(profile, *other);
  if (!regional) return std::unexpected(std::move(regional.error()));
  // Bytes counted by the failed attempt must not be carried into the next one. The host ignores
  // this call if the job has stopped being InProgress meanwhile.
  context.host.update_transfer_progress(job.id, 0);
  auto again = dispatch_upload(context, *regional, content_type);
  if (!again) {
    return std::unexpected(AppError::s3(
        fmt::format("Upload retry in detected bucket region '{}' failed: {}", *other, again.error().display())));
  }
  clients.invalidate_cached_listings(profile.id, job.bucket);
  return {};
}

// A copy from another profile or an older version: both profiles as they were when it was
// queued, both clients, then the copy through this computer.
std::expected<void, AppError> run_remote_copy(const JobContext& context, const JobRuntime& runtime,
                                              s3::S3ClientManager& clients, const records::Profile& profile,
                                              credentials::ProfileManager& profiles) {
  const auto& job = context.job;
  const auto& remote = *job.remote_source;
  // The lambda's end releases the read lock before the copy starts; held longer, it would keep
  // writers of the profile store waiting for the whole transfer.
  auto source_profile = [&] {
    const auto lock = profiles.read_lock();
    return profiles.get_profile_by_id(remote.profile_id);
  }();
  if (!source_profile) return std::unexpected(std::move(source_profile.error()));
  if (auto same = check_remote_source_identity(remote, runtime.remote_source_live, *source_profile, profile); !same) {
    return same;
  }
  // The source's region comes with `remote_source`, while the destination's may be unset and so
  // goes through `client_for`.
  auto source = clients.get_s3_client_for_region(*source_profile, remote.region);
  if (!source) return std::unexpected(std::move(source.error()));
  auto destination = client_for(clients, profile, job.bucket_region);
  if (!destination) return std::unexpected(std::move(destination.error()));
  if (auto copied = copy_remote_source(context, *source, *destination); !copied) return copied;
  clients.invalidate_cached_listings(profile.id, job.bucket);
  return {};
}

// A URL import: the source fetched and checked, then uploaded (url_import.hpp).
std::expected<void, AppError> run_import(const JobContext& context, s3::S3ClientManager& clients,
                                         const records::Profile& profile) {
  const auto& job = context.job;
  // Compared before a client is requested: an import queued under other connection settings must
  // not upload with the present ones.
  if (job.url_import->profile_identity != s3::compute_profile_identity(profile)) {
    return std::unexpected(AppError::config("Connection settings changed. Import the URLs again."));
  }
  auto region = clients.cached_bucket_region(profile, job.bucket);
  if (!region) region = job.bucket_region;
  auto client = client_for(clients, profile, region);
  if (!client) return std::unexpected(std::move(client.error()));
  return run_url_import(context, *client, clients, profile, program_web_access());
}

}  // namespace

std::expected<void, AppError> run_transfer_job(JobHost& host, const records::TransferJob& job,
                                               const JobRuntime& runtime, s3::S3ClientManager& clients,
                                               const records::Profile& profile,
                                               credentials::ProfileManager& profiles) {
  // An unset limit is checked as 0.
  if (auto valid = validate_bandwidth_limit(job.bandwidth_limit.value_or(0)); !valid) return valid;
  // A tracker made here is known to this run alone, so the queue could not cancel through it.
  auto tracker = runtime.tracker ? runtime.tracker : std::make_shared<TransferTracker>();
  // `stop` and `context` live on this stack frame, and `context` refers to `host` and `job`, so
  // the steps must finish before this function returns. The shutdown token is also passed
  // separately: from the joined one a step could not tell a cancel from the program's end.
  LinkedStop stop(tracker->stop_token(), runtime.shutdown);
  const JobContext context{host, job, tracker, stop.token(), runtime.shutdown};
  // The order decides: a job with both records runs as a remote copy.
  if (job.remote_source) return run_remote_copy(context, runtime, clients, profile, profiles);
  if (job.url_import) return run_import(context, clients, profile);
  return run_s3_transfer(context, runtime, clients, profile);
}

}  // namespace quelt::transfer
