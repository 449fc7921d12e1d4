#pragma once
// `MultipartUploadGuard`: every multipart upload the program starts is completed or aborted.
// The starter wraps the upload id at once, disarms the guard after the upload completed, aborts
// through it when giving up, and a guard dropped while armed aborts in the background.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "base/app_error.hpp"
#include "s3/client.hpp"

namespace quelt::s3 {

/// The limit of one AbortMultipartUpload exchange.
inline constexpr std::chrono::seconds kMultipartAbortTimeout{60};

/// Owns an unfinished multipart upload. Move-only; belongs to the task that started the upload.
class MultipartUploadGuard {
 public:
  /// An armed guard of `upload_id`; `client` is a handle that outlives the starter.
  MultipartUploadGuard(std::shared_ptr<const S3Client> client, std::string bucket, std::string key,
                       std::string upload_id);
  MultipartUploadGuard(MultipartUploadGuard&& other) noexcept;
  MultipartUploadGuard& operator=(MultipartUploadGuard&& other) noexcept;
  MultipartUploadGuard(const MultipartUploadGuard&) = delete;
  MultipartUploadGuard& operator=(const MultipartUploadGuard&) = delete;
  /// An armed guard schedules the abort (`schedule_multipart_abort`); never blocks.
  ~MultipartUploadGuard();

  /// The upload id; asking a disarmed guard is a programming error (throws std::logic_error
  /// "multipart upload guard must be armed").
  [[nodiscard]] const std::string& upload_id() const;
  [[nodiscard]] bool armed() const noexcept { return upload_id_.has_value(); }
  /// Takes the upload id out; nothing is sent. None when already disarmed.
  std::optional<std::string> disarm() noexcept { return std::exchange(upload_id_, std::nullopt); }

  [[nodiscard]] const std::string& bucket() const noexcept { return bucket_; }
  [[nodiscard]] const std::string& key() const noexcept { return key_; }
  [[nodiscard]] const std::shared_ptr<const S3Client>& client() const noexcept { return client_; }

 private:
  std::shared_ptr<const S3Client> client_;
  std::string bucket_;
  std::string key_;
  std::optional<std::string> upload_id_;
};

/// An armed guard (the starter calls it right after CreateMultipartUpload).
MultipartUploadGuard multipart_guard(std::shared_ptr<const S3Client> client, std::string bucket, std::string key,
                                     std::string upload_id);

/// Disarms the guard and aborts its upload within `limit` (nothing sent when disarmed already).
/// `S3Error` "Aborting multipart upload {id} timed out after 60 seconds" or "Failed to abort
/// multipart upload {id} for s3://{bucket}/{key}: {detailed error text}".
std::expected<void, AppError> abort_upload_with_timeout(MultipartUploadGuard& guard,
                                                        std::chrono::milliseconds limit = kMultipartAbortTimeout);

/// What a dropped armed guard does: on a thread of a `TaskRuntime`, a detached task aborts the
/// upload and logs a failure; elsewhere nothing is sent and the missed abort is logged.
void schedule_multipart_abort(MultipartUploadGuard& guard) noexcept;

}  // namespace quelt::s3
