/*
 * Sees to it that an unfinished upload is aborted through one owner at a time. The optional upload
 * id is the whole armed state: whoever wants to abort first takes it out with `disarm`, so two
 * paths cannot both send the request. Destruction and move assignment go through
 * `schedule_multipart_abort`, which passes copies to a background task; there a second guard runs
 * the same timed abort that a caller can run directly.
 */
#include "s3/multipart_guard.hpp"

#include <stdexcept>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/task_runtime.hpp"

namespace quelt::s3 {

namespace {

constexpr std::string_view kMultipartLogTarget = "quelt_data_lib::s3::multipart";

}  // namespace

MultipartUploadGuard::MultipartUploadGuard(std::shared_ptr<const S3Client> client, std::string bucket,
                                           std::string key, std::string upload_id)
    : client_(std::move(client)), bucket_(std::move(bucket)), key_(std::move(key)), upload_id_(std::move(upload_id)) {}

// The id is taken with `disarm` because moving from a std::optional leaves the source engaged. The
// source would then still be armed, and its destructor would abort the upload now owned by the new
// guard.
MultipartUploadGuard::MultipartUploadGuard(MultipartUploadGuard&& other) noexcept
    : client_(std::move(other.client_)),
      bucket_(std::move(other.bucket_)),
      key_(std::move(other.key_)),
      upload_id_(other.disarm()) {}

MultipartUploadGuard& MultipartUploadGuard::operator=(MultipartUploadGuard&& other) noexcept {
  if (this != &other) {
    // The upload this guard held must not be forgotten by the assignment.
    schedule_multipart_abort(*this);
    client_ = std::move(other.client_);
    bucket_ = std::move(other.bucket_);
    key_ = std::move(other.key_);
    upload_id_ = other.disarm();
  }
  return *this;
}

MultipartUploadGuard::~MultipartUploadGuard() { schedule_multipart_abort(*this); }

const std::string& MultipartUploadGuard::upload_id() const {
  if (!upload_id_) throw std::logic_error("multipart upload guard must be armed");
  return *upload_id_;
}

MultipartUploadGuard multipart_guard(std::shared_ptr<const S3Client> client, std::string bucket, std::string key,
                                     std::string upload_id) {
  return {std::move(client), std::move(bucket), std::move(key), std::move(upload_id)};
}

std::expected<void, AppError> abort_upload_with_timeout(MultipartUploadGuard& guard, std::chrono::milliseconds limit) {
  // Taken before anything is sent, so a failed or timed-out abort leaves the guard disarmed and
  // its destructor does not try again.
  const auto upload_id = guard.disarm();
  // A guard without a client also reports success, with its id already taken and nothing sent.
  if (!upload_id || !guard.client()) return {};
  CallOptions options;
  options.timeouts.total = limit;
  auto done = guard.client()->abort_multipart_upload({guard.bucket(), guard.key(), *upload_id}, options);
  if (done) return {};
  if (done.error().kind() == S3FailureKind::TimedOut) {
    // The cast drops fractions: a limit of 1,500 ms is reported as 1 second.
    return std::unexpected(AppError::s3(fmt::format("Aborting multipart upload {} timed out after {} seconds",
                                                    *upload_id,
                                                    std::chrono::duration_cast<std::chrono::seconds>(limit).count())));
  }
  return std::unexpected(AppError::s3(fmt::format("Failed to abort multipart upload {} for s3://{}/{}: {}", *upload_id,
                                                  guard.bucket(), guard.key(), done.error().detailed_text())));
}

void schedule_multipart_abort(MultipartUploadGuard& guard) noexcept {
  try {
    auto upload_id = guard.disarm();
    if (!upload_id) return;
    auto* runtime = TaskRuntime::current();
    if (!runtime) {
      log::get(kMultipartLogTarget)
          ->error("Could not schedule abort for multipart upload {}: no async runtime is available", *upload_id);
      return;
    }
    // The task may run after the guard is gone, so it owns copies of the names and a shared
    // pointer that keeps the client alive.
    runtime->spawn([client = guard.client(), bucket = guard.bucket(), key = guard.key(),
                    upload_id = std::move(*upload_id)]() mutable {
      // This guard gets a copy of the id because the log line below still needs it. The abort
      // disarms the guard, so its destructor does not schedule yet another task after a failure.
      MultipartUploadGuard background(client, bucket, key, upload_id);
      if (auto done = abort_upload_with_timeout(background); !done) {
        log::get(kMultipartLogTarget)->error("Best-effort abort failed for multipart upload {} at s3://{}/{}: {}", upload_id,
                                    bucket, key, done.error().display());
      }
    });
  } catch (...) {
    // A drop must never throw; the upload then stays in the bucket, as with any failed abort.
  }
}

}  // namespace quelt::s3
