#pragma once
// The jobs that copy an object from storage to storage through this computer: copies from
// another profile and restores of an older object version. The source is read with the source
// profile's client into an owner-only temporary file, checked against what was recorded when the
// job was queued, and only then uploaded to the job's key through the ordinary upload. Nothing
// is written to the destination before the whole source was read and verified, and the
// temporary file is removed whatever the outcome (a failure, a cancel, the program's end).

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <memory>
#include <span>

#include "base/app_error.hpp"
#include "records/profile.hpp"
#include "records/transfer_job.hpp"
#include "s3/client.hpp"
#include "transfer/destination_check.hpp"
#include "transfer/job_context.hpp"

namespace quelt::transfer {

/// The limit for the source's answer and for each next piece of its body.
inline constexpr std::chrono::seconds kRemoteSourceTimeout{60};
/// The largest piece written between two bandwidth waits.
inline constexpr std::size_t kRemoteSourcePiece = 16 * 1024;

/// Nothing when the source was recorded in this run of the program (`live`) and neither profile
/// was edited since; otherwise `ConfigError` "Copy profile settings changed or the app restarted.
/// Copy the objects again.".
std::expected<void, AppError> check_remote_source_identity(const records::RemoteSource& source, bool live,
                                                           const records::Profile& source_profile,
                                                           const records::Profile& destination_profile);

/// A file of ours in the system's temporary folder, created exclusively and owner-only (never
/// through a link), and removed when dropped.
class CopyTempFile {
 public:
  /// A new empty file open for writing, or `IoError` with the system's text.
  static std::expected<CopyTempFile, AppError> create();
  CopyTempFile(CopyTempFile&& other) noexcept;
  CopyTempFile& operator=(CopyTempFile&&) = delete;
  CopyTempFile(const CopyTempFile&) = delete;
  ~CopyTempFile();

  [[nodiscard]] const std::filesystem::path& path() const noexcept { return path_; }
  /// Writes all of `bytes`; `IoError` on a failure.
  std::expected<void, AppError> write(std::span<const char> bytes);
  /// Forces the content to disk and closes the file (it stays until dropped).
  std::expected<void, AppError> finish();

 private:
  CopyTempFile(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  std::filesystem::path path_;
  int fd_ = -1;
};

/// What was read: the verified copy of the source and its content headers and user metadata.
struct RemoteSourceCopy {
  CopyTempFile file;
  DestinationAttributes attributes;
};

/// GetObject of the job's remote source (its version when set, If-Match its ETag) within
/// `limit` for the answer and for each next piece; the answer's ETag, length and version must be
/// the recorded ones. The body is written to a `CopyTempFile` under the job's bandwidth limit,
/// its count kept in the tracker, never beyond the recorded size.
std::expected<RemoteSourceCopy, AppError> read_remote_source(const JobContext& context, const s3::S3Client& source,
                                                             std::chrono::seconds limit = kRemoteSourceTimeout);

/// The whole job: for a restore the safety check first, then `read_remote_source`, then (for a
/// restore of an object with an ETag) the current object's attributes, grants and tags read back
/// with the source's content headers and metadata put over them, and the upload of the copy to
/// the job's key with the destination client.
std::expected<void, AppError> copy_remote_source(const JobContext& context,
                                                 const std::shared_ptr<s3::S3Client>& source,
                                                 const std::shared_ptr<s3::S3Client>& destination,
                                                 std::chrono::seconds limit = kRemoteSourceTimeout);

}  // namespace quelt::transfer
