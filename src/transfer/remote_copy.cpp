/*
 * Brings a stored object to this computer and sends it on through the ordinary upload.
 * copy_remote_source drives the job: a restore check where one is asked for, read_remote_source,
 * the choice of attributes, then upload_local_file. The bytes pass between reading and uploading
 * in a CopyTempFile, whose finish must follow the last write and come before the upload uses the
 * path. The RemoteSourceCopy has to outlive the upload, since dropping it unlinks the file.
 * check_remote_source_identity is a separate gate that the copy functions do not call themselves.
 */
#include "transfer/remote_copy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include <cerrno>
#include <limits>
#include <system_error>
#include <vector>

#include "base/log.hpp"
#include "base/uuid.hpp"
#include "s3/client_manager.hpp"
#include "s3/versions.hpp"
#include "transfer/bandwidth.hpp"
#include "transfer/download_execution.hpp"
#include "transfer/upload.hpp"

namespace quelt::transfer {
namespace {

// What is read from the answer at once (the transport holds at most 1 MiB of unread body).
constexpr std::size_t kCopyReadBuffer = 1024 * 1024;
constexpr std::string_view kSourceChanged = "Source changed since the copy was queued. Copy again.";


// Reads errno itself, so it must be called right after the failed system call; another call in
// between could replace the code.
AppError errno_error(std::string_view what) {
  return AppError::io(fmt::format("{}: {}", what, std::error_code(errno, std::system_category()).message()));
}

// The six members a copy takes from its source; everything else stays empty.
DestinationAttributes content_attributes(const s3::ObjectAttributes& from) {
  DestinationAttributes out;
  auto& a = out.attributes;
  a.content_type = from.content_type;
  a.cache_control = from.cache_control;
  a.content_disposition = from.content_disposition;
  a.content_encoding = from.content_encoding;
  a.content_language = from.content_language;
  a.metadata = from.metadata;
  return out;
}

// Overwrites in place, and an empty value in `from` also replaces what `into` held, so a header
// the source lacks does not survive. The list must stay in step with content_attributes.
void take_content_attributes(s3::ObjectAttributes& into, const s3::ObjectAttributes& from) {
  into.content_type = from.content_type;
  into.cache_control = from.cache_control;
  into.content_disposition = from.content_disposition;
  into.content_encoding = from.content_encoding;
  into.content_language = from.content_language;
  into.metadata = from.metadata;
}

}  // namespace

std::expected<void, AppError> check_remote_source_identity(const records::RemoteSource& source, bool live,
                                                           const records::Profile& source_profile,
                                                           const records::Profile& destination_profile) {
  // Identities are computed from the profiles as they are now and compared with those recorded at
  // queue time. A job that is not live is refused before either is computed.
  if (!live || source.profile_identity != s3::compute_profile_identity(source_profile) ||
      source.destination_identity != s3::compute_profile_identity(destination_profile)) {
    return std::unexpected(
        AppError::config("Copy profile settings changed or the app restarted. Copy the objects again."));
  }
  return {};
}

// ---- the temporary file -----------------------------------------------------------------------

std::expected<CopyTempFile, AppError> CopyTempFile::create() {
  std::error_code ec;
  const auto folder = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(AppError::from_io(ec));
  auto path = folder / (".quelt-data-copy-" + random_uuid_v4());
  // O_EXCL makes an existing name an error instead of truncating that file, and O_CLOEXEC keeps
  // the descriptor out of programs started meanwhile.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno_error("Cannot create the temporary copy file"));
  return CopyTempFile(std::move(path), fd);
}

// The source must end with -1 and an empty path, or its destructor would close the descriptor and
// delete the file the new object now owns. A moved-from path has no guaranteed value, hence the
// explicit clear.
CopyTempFile::CopyTempFile(CopyTempFile&& other) noexcept
    : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {
  other.path_.clear();
}

// After a successful or failed finish only the unlink is left to do. A file that is already gone
// counts as removed; other failures are just logged, as a destructor has no result to return.
CopyTempFile::~CopyTempFile() {
  if (fd_ >= 0) ::close(fd_);
  if (path_.empty()) return;
  if (::unlink(path_.c_str()) != 0 && errno != ENOENT) {
    log::get(log::targets::kTransferManager)->warn("Could not remove temporary copy file {}: {}", path_.string(),
                         std::error_code(errno, std::system_category()).message());
  }
}

std::expected<void, AppError> CopyTempFile::write(std::span<const char> bytes) {
  if (fd_ < 0) return std::unexpected(AppError::io("The temporary copy file is closed"));
  // The system may accept fewer bytes than offered: if 10,000 of 16,384 are taken, the next round
  // offers the remaining 6,384. EINTR means nothing was written, so the same span is tried again.
  while (!bytes.empty()) {
    const auto n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(errno_error("Cannot write the temporary copy file"));
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, AppError> CopyTempFile::finish() {
  if (fd_ < 0) return std::unexpected(AppError::io("The temporary copy file is closed"));
  // Ownership is given up before the system calls, so the destructor cannot close the same number
  // a second time, even when one of them fails.
  const int fd = std::exchange(fd_, -1);
  const bool synced = ::fsync(fd) == 0;
  // Saved because the close below may overwrite errno; the flush error is the one reported when
  // both fail.
  const int sync_errno = errno;
  const bool closed = ::close(fd) == 0;
  if (!synced) {
    errno = sync_errno;
    return std::unexpected(errno_error("Cannot flush the temporary copy file"));
  }
  if (!closed) return std::unexpected(errno_error("Cannot close the temporary copy file"));
  return {};
}

// ---- the read -------------------------------------------------------------------------------------

std::expected<RemoteSourceCopy, AppError> read_remote_source(const JobContext& context, const s3::S3Client& source,
                                                             std::chrono::seconds limit) {
  const auto& job = context.job;
  // The caller must have made sure that remote_source is set, as copy_remote_source does.
  const auto& remote = *job.remote_source;
  s3::GetObjectRequest request;
  request.bucket = remote.bucket;
  request.key = remote.key;
  request.version_id = remote.version_id;
  // Lets the server refuse a changed object before it sends a body; that refusal comes back as a
  // failed get_object.
  request.if_match = remote.etag;
  s3::CallOptions options;
  options.stop = context.stop;
  options.timeouts.response = limit;
  options.timeouts.idle = limit;

  auto object = source.get_object(request, options);
  if (!object) {
    if (object.error().kind() == s3::S3FailureKind::TimedOut) {
      return std::unexpected(AppError::s3("Reading the source timed out."));
    }
    return std::unexpected(AppError::s3("Cannot read source object: " + failure_with_causes(object.error())));
  }
  const auto& head = object->head;
  // The sign is tested before the cast, because -1 would turn into a huge unsigned length. The
  // version is compared only when one was recorded; otherwise any version with the right ETag and
  // size passes.
  if (head.etag != remote.etag || !head.content_length || *head.content_length < 0 ||
      static_cast<std::uint64_t>(*head.content_length) != remote.size ||
      (remote.version_id && head.version_id != remote.version_id)) {
    return std::unexpected(AppError::s3(std::string(kSourceChanged)));
  }

  // Created only once the answer matches, so a changed source never touches the disk.
  auto file = CopyTempFile::create();
  if (!file) return std::unexpected(std::move(file.error()));
  RemoteSourceCopy copy{std::move(*file), content_attributes(head.attributes)};
  const std::uint64_t rate = job.bandwidth_limit.value_or(0);
  std::vector<char> buffer(kCopyReadBuffer);
  std::uint64_t total = 0;
  for (;;) {
    auto n = object->body.read(std::span<char>(buffer));
    if (!n) {
      if (n.error().kind() == s3::S3FailureKind::TimedOut) {
        return std::unexpected(
            AppError::s3(fmt::format("Source download stalled for {} seconds.", limit.count())));
      }
      return std::unexpected(AppError::s3(failure_with_causes(n.error())));
    }
    // The buffer is never empty, so zero bytes can only mean the end of the body.
    if (*n == 0) break;
    // Tested by subtraction, so the sum in the size check below cannot wrap around and slip under
    // the limit.
    if (total > std::numeric_limits<std::uint64_t>::max() - *n) {
      return std::unexpected(AppError::s3("Source length overflow"));
    }
    // Comes before the write, so the file never grows past the recorded size.
    if (total + *n > remote.size) return std::unexpected(AppError::s3("Source exceeded its declared size."));
    // Under a limit the chunk moves in small pieces, each after its wait; without one it is one
    // piece (the wait is then only the check that the job still runs).
    const std::size_t piece = rate > 0 ? kRemoteSourcePiece : *n;
    // Under a limit, 40,000 bytes read at once move as 16,384, 16,384 and 7,232; without one the
    // loop runs a single time.
    for (std::size_t at = 0; at < *n; at += piece) {
      const std::size_t length = std::min(piece, *n - at);
      if (auto paced = throttle_transfer(context.host, job, *context.tracker, length); !paced) {
        return std::unexpected(std::move(paced.error()));
      }
      if (auto wrote = copy.file.write(std::span<const char>(buffer.data() + at, length)); !wrote) {
        return std::unexpected(std::move(wrote.error()));
      }
    }
    total += *n;
    // Progress advances once per read, after all its pieces are in the file, so it never counts
    // bytes that are not yet written.
    context.tracker->set_processed_bytes(total);
    if (auto active = ensure_transfer_active(context.host, job.id); !active) {
      return std::unexpected(std::move(active.error()));
    }
  }
  // A body may end early without a read error, so the total is compared too: 990 bytes of a
  // recorded 1,000 fail here.
  if (total != remote.size) {
    return std::unexpected(AppError::s3("Source download was incomplete; nothing was uploaded."));
  }
  if (auto finished = copy.file.finish(); !finished) return std::unexpected(std::move(finished.error()));
  return copy;
}

// ---- the whole copy -------------------------------------------------------------------------------

std::expected<void, AppError> copy_remote_source(const JobContext& context,
                                                 const std::shared_ptr<s3::S3Client>& source,
                                                 const std::shared_ptr<s3::S3Client>& destination,
                                                 std::chrono::seconds limit) {
  const auto& job = context.job;
  if (!job.remote_source) return std::unexpected(AppError::config("Missing remote source."));
  // Runs before the download, so a refused restore costs no transfer.
  if (job.restore_guard) {
    auto safe = s3::check_restore_safety_timed(*destination, job.bucket, job.key, *job.restore_guard, {}, context.stop);
    if (!safe) return std::unexpected(std::move(safe.error()));
  }

  auto copy = read_remote_source(context, *source, limit);
  if (!copy) return std::unexpected(std::move(copy.error()));
  // The job may have been stopped while the file was flushed; this is the last check here before
  // the destination is read or written for the upload.
  if (auto active = ensure_transfer_active(context.host, job.id); !active) return active;

  // A plain copy uploads with just these; a restore over a current object replaces them below.
  DestinationAttributes attributes = copy->attributes;
  if (job.restore_guard && job.restore_guard->current_etag) {
    // The current object's permissions, tags and other settings survive the restore; its content
    // headers and metadata come from the restored version.
    auto current = read_destination_attributes(*destination, job.bucket, job.key, *job.restore_guard->current_etag,
                                               context.stop);
    if (!current) return std::unexpected(std::move(current.error()));
    // An ETag alone does not settle this, since two versions with the same content can share one.
    if (current->version_id != job.restore_guard->current_version) {
      return std::unexpected(AppError::s3("Current version changed. Refresh history and confirm again."));
    }
    take_content_attributes(current->attributes, copy->attributes.attributes);
    attributes = std::move(*current);
  }

  // The upload works on its own copy of the job, so the caller's record keeps its local_path.
  records::TransferJob upload = job;
  upload.local_path = copy->file.path().string();
  return upload_local_file(context, destination, upload, "application/octet-stream", attributes);
}

}  // namespace quelt::transfer
