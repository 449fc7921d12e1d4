#pragma once
// The execution of one transfer job. What it needs from the transfer queue is `JobHost`
// (job_host.hpp).
//
// The queue (manager, journal, pump, job task) implements `JobHost` and calls
// `run_transfer_job` once per start of a job, on the job task's thread:
//
//   JobRuntime runtime{tracker_of(job), destination_of(job)};
//   auto outcome = run_transfer_job(host, job_copy, runtime, clients, profile, profiles);
//   // outcome: success, or the one AppError whose display text becomes Failed(...)
//
// The run blocks until the job's work has ended; it sends every request with the job's cancel
// signal (`TransferTracker::stop_token`), so after `TransferTracker::cancel` it returns within
// about 100 ms plus its clean-up (the AbortMultipartUpload of an upload that leaves the queue,
// at most 60 s); after `JobRuntime::shutdown` it returns as soon as its requests have ended,
// leaving a multipart upload on the service for the next start. It never sets a final status itself, except a download, which is marked
// Completed by `JobHost::complete_if_in_progress` at the moment its file is committed.
//
// Beside this header: `bandwidth.hpp` (`validate_bandwidth_limit` for the setting commands),
// `speed.hpp` (`SpeedSampler` for the job task's 250 ms progress tick), `tracker.hpp`.

#include <expected>

#include "base/app_error.hpp"
#include "records/profile.hpp"
#include "records/transfer_job.hpp"
#include "s3/client_manager.hpp"
#include "transfer/job_host.hpp"

namespace quelt::credentials {
class ProfileManager;
}

namespace quelt::transfer {

/// Carries out one job from start to end: the bandwidth limit checked, then the download into
/// its destination or the upload of its local file (one retry in the bucket's detected region).
/// `job` is the copy read after the job was marked InProgress; `profile` its profile with the
/// secrets, resolved by the job task. A job with a remote source is a copy through this
/// computer (`remote_copy.hpp`), its source profile looked up in `profiles`; a URL import
/// fetches its source first (`url_import.hpp`). The S3 client cache and the profile store
/// are locked only around single lookups, never across a request.
std::expected<void, AppError> run_transfer_job(JobHost& host, const records::TransferJob& job,
                                               const JobRuntime& runtime, s3::S3ClientManager& clients,
                                               const records::Profile& profile,
                                               credentials::ProfileManager& profiles);

}  // namespace quelt::transfer
