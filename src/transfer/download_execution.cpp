/*
 * Carries one download job from its request to the file under its final name. The object is asked
 * for first and the temporary file is opened only after an answer, so a refused request creates
 * nothing on disk. A failure that is neither a timeout nor a cancellation gets one second attempt,
 * with a client for the region the bucket is found in. The body then passes through one buffer,
 * piece by piece, into the target. The closing order matters: length check, last progress report,
 * finish, and then the commit inside the host's completion callback.
 */
#include "transfer/download_execution.hpp"

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <algorithm>
#include <span>
#include <vector>

#include "base/log.hpp"
#include "s3/region.hpp"
#include "transfer/bandwidth.hpp"
#include "transfer/download.hpp"
#include "transfer/job_object.hpp"

namespace quelt::transfer {
namespace {

// What is read from the answer at once (the transport holds at most 1 MiB of unread body).
constexpr std::size_t kDownloadReadBuffer = 1024 * 1024;


// The limit bounds silence, not the whole download: it applies to the wait for the answer and to
// each gap between pieces of the body. No total limit is set here.
s3::CallOptions get_options(const std::stop_token& stop, std::chrono::seconds limit) {
  s3::CallOptions options;
  options.stop = stop;
  options.timeouts.response = limit;
  options.timeouts.idle = limit;
  return options;
}


}  // namespace

std::string failure_with_causes(const s3::S3Failure& failure) {
  std::string out = failure.is_service_error() ? failure.error_text() : std::string(failure.kind_text());
  for (const auto& cause : failure.causes()) {
    out += ": ";
    out += cause;
  }
  return out;
}

std::expected<std::optional<std::string>, AppError> detect_job_bucket_region(s3::S3ClientManager& clients,
                                                                             const records::Profile& profile,
                                                                             const records::TransferJob& job,
                                                                             const std::stop_token& stop) {
  auto home = clients.get_s3_client(profile);
  if (!home) return std::unexpected(std::move(home.error()));
  auto region = s3::detect_bucket_region(**home, job.bucket, stop);
  // A failed detection is an empty result, not an error, so the caller can still report the
  // failure that made it ask.
  if (!region) return std::optional<std::string>();
  clients.remember_bucket_region(profile, job.bucket, *region);
  return std::optional<std::string>(std::move(*region));
}

std::expected<void, AppError> download_object(const JobContext& context,
                                              const std::optional<DownloadDestination>& destination,
                                              const std::shared_ptr<s3::S3Client>& client,
                                              const records::Profile& profile, s3::S3ClientManager& clients,
                                              std::chrono::seconds limit) {
  const auto& job = context.job;
  const std::string no_answer = fmt::format("timed out after {}s for {}{}", limit.count(), object_url(job),
                                            kNoResponseHint);
  s3::GetObjectRequest request;
  request.bucket = job.bucket;
  request.key = job.key;

  auto object = client->get_object(request, get_options(context.stop, limit));
  if (!object) {
    const auto& failure = object.error();
    // A timeout ends the job without a second attempt, which could wait for the full limit again.
    if (failure.kind() == s3::S3FailureKind::TimedOut) {
      return std::unexpected(AppError::s3("Download " + no_answer));
    }
    const std::string first = failure_with_causes(failure);
    // The stop token is checked as well as the kind, because a stop can arrive while the request
    // is failing for another reason.
    if (failure.kind() == s3::S3FailureKind::Cancelled || context.stop.stop_requested()) {
      return std::unexpected(AppError::s3(first));
    }
    log::get(log::targets::kTransferManager)->warn("download transfer failed, attempting region discovery: {}", first);
    auto region = detect_job_bucket_region(clients, profile, job, context.stop);
    if (!region) return std::unexpected(std::move(region.error()));
    // Without a region there is nowhere else to ask, so the user reads the first failure.
    if (!*region) return std::unexpected(AppError::s3(first));
    auto regional = clients.get_s3_client_for_region(profile, **region);
    if (!regional) return std::unexpected(std::move(regional.error()));
    // The retry reuses the same request and gets a fresh limit of its own. Its result replaces the
    // failed one, so the code below reads the body the same way after either attempt.
    object = (*regional)->get_object(request, get_options(context.stop, limit));
    if (!object) {
      if (object.error().kind() == s3::S3FailureKind::TimedOut) {
        return std::unexpected(AppError::s3("Retry download " + no_answer));
      }
      return std::unexpected(retry_download_error(failure_with_causes(object.error())));
    }
  }

  if (!destination) return std::unexpected(AppError::io("Missing download destination. Queue the download again."));
  auto target = open_download_destination(*destination);
  if (!target) return std::unexpected(target.error().to_app_error());

  // From here on every early return drops `target`, which deletes its temporary file.
  const std::uint64_t rate = job.bandwidth_limit.value_or(0);
  std::vector<char> buffer(kDownloadReadBuffer);
  std::uint64_t processed = 0;
  auto last_report = std::chrono::steady_clock::now();
  for (;;) {
    auto n = object->body.read(std::span<char>(buffer));
    if (!n) {
      if (n.error().kind() == s3::S3FailureKind::TimedOut) {
        return std::unexpected(AppError::s3(
            fmt::format("Download stalled for {} seconds. Check the connection and retry.", limit.count())));
      }
      return std::unexpected(AppError::s3(failure_with_causes(n.error())));
    }
    if (*n == 0) break;
    // Under a limit the chunk moves in small pieces, each after its wait; without one the
    // chunk is one piece (the wait is then only the check that the job is still running).
    const std::size_t piece = rate > 0 ? kDownloadPiece : *n;
    // With a rate set and 40,000 bytes read, the pieces are 16,384, 16,384 and 7,232 bytes. The
    // step is never zero, since an empty read has already left the outer loop.
    for (std::size_t at = 0; at < *n; at += piece) {
      const std::size_t length = std::min(piece, *n - at);
      // The wait comes before the write, so a job stopped while waiting writes nothing more and
      // its error is passed on unchanged.
      if (auto paced = throttle_transfer(context.host, job, *context.tracker, length); !paced) return paced;
      if (auto wrote = write_download_chunk(*target, std::span<const char>(buffer.data() + at, length)); !wrote) {
        return std::unexpected(wrote.error().to_app_error());
      }
    }
    processed += *n;
    // The clock starts just before the loop, so a body that arrives within the interval is
    // reported only once, after the loop.
    if (const auto now = std::chrono::steady_clock::now(); now - last_report >= kDownloadReportInterval) {
      context.host.update_transfer_progress(job.id, processed);
      last_report = now;
    }
  }

  // A body that ends before its announced length is cut short: never committed as the object.
  if (const auto announced = object->head.content_length;
      announced && (*announced < 0 || processed != static_cast<std::uint64_t>(*announced))) {
    // A negative announced length also ends here. An answer that announces no length skips the
    // check and is taken as complete when the body ends.
    return std::unexpected(AppError::s3(fmt::format(
        "Download ended after {} of {} bytes. Check the connection and retry.", processed, *announced)));
  }

  // Reported regardless of the interval, since the last chunks may have come too soon after the
  // previous report.
  context.host.update_transfer_progress(job.id, processed);
  // A total of zero is replaced by the number of bytes received.
  if (job.total_bytes == 0) context.host.set_transfer_total(job.id, processed);
  // Forcing the data to disk can be slow, so it is done before the completion callback, which then
  // has only the move into place left to do.
  if (auto finished = finish_download_file(*target); !finished) return std::unexpected(finished.error().to_app_error());

  // The commit runs only if the host calls this function. Otherwise the target still owns its
  // temporary file and deletes it when this function returns.
  auto outcome = context.host.complete_if_in_progress(job.id, [&]() -> std::expected<void, AppError> {
    if (auto committed = commit_download(std::move(*target)); !committed) {
      return std::unexpected(committed.error().to_app_error());
    }
    return {};
  });
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  switch (*outcome) {
    case CompletionOutcome::Completed:
      return {};
    case CompletionOutcome::Removed:
      return std::unexpected(AppError::io("Download was removed"));
    case CompletionOutcome::NotInProgress:
      return std::unexpected(AppError::io("Download was cancelled"));
  }
  // Each case above returns, so this line serves only a value that none of them names.
  return {};
}

}  // namespace quelt::transfer
