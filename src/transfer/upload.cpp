#include "transfer/upload.hpp"

#include <fmt/format.h>

#include <filesystem>
#include <system_error>

#include "net/file_body.hpp"
#include "transfer/bandwidth.hpp"
#include "transfer/multipart_upload.hpp"
#include "transfer/progress.hpp"
#include "transfer/sync_source.hpp"

namespace quelt::transfer {
namespace {

// The grants of a replaced object are dropped when the service has no ACLs.
std::expected<s3::PutObjectResult, s3::S3Failure> send_put_object_with_acl_fallback(
    const s3::S3Client& client, const s3::PutObjectRequest& first, const std::optional<s3::PutObjectRequest>& second,
    const s3::CallOptions& options) {
  auto result = client.put_object(first, options);
  if (!result && second && is_acl_not_supported(result.error())) return client.put_object(*second, options);
  return result;
}

bool is_quoted_etag_refusal(const s3::S3Failure& failure, const std::optional<std::string>& if_match) {
  return failure.http_status() == 412 && if_match && if_match->size() >= 2 && if_match->front() == '"' &&
         if_match->back() == '"';
}

// Whether the key's current version is still the one a restore guards (same id and ETag).
bool still_guarded_version(const s3::S3Client& client, const records::TransferJob& job,
                           const s3::CallOptions& options) {
  s3::HeadObjectRequest head;
  head.bucket = job.bucket;
  head.key = job.key;
  const auto current = client.head_object(head, options);
  const auto& guard = *job.restore_guard;
  return current && current->version_id == guard.current_version && current->etag == guard.current_etag;
}

}  // namespace

std::expected<void, AppError> dispatch_upload(const JobContext& context, const std::shared_ptr<s3::S3Client>& client,
                                              std::string_view content_type) {
  if (!context.job.sync_source) return upload_local_file(context, client, context.job, content_type, std::nullopt);

  // The upload reads a private copy proven to hold the previewed bytes; whatever is written to
  // the file in the folder from now on cannot reach the bucket. The copy goes when this returns.
  const auto& source = *context.job.sync_source;
  auto copy = verify_sync_source(source, context.stop);
  if (!copy) return std::unexpected(std::move(copy.error()));
  records::TransferJob working = context.job;
  working.local_path = copy->path().string();
  std::optional<DestinationAttributes> attributes;
  if (source.expected_etag) {
    auto read = read_destination_attributes(*client, context.job.bucket, context.job.key, *source.expected_etag,
                                            context.stop);
    if (!read) return std::unexpected(std::move(read.error()));
    attributes = std::move(*read);
  }
  return upload_local_file(context, client, working, content_type, attributes);
}

std::expected<void, AppError> upload_local_file(const JobContext& context, const std::shared_ptr<s3::S3Client>& client,
                                                const records::TransferJob& job, std::string_view content_type,
                                                const std::optional<DestinationAttributes>& attributes) {
  const auto expected_etag = destination_etag(job);
  const std::uint64_t base = job.remote_source ? job.remote_source->size : 0;
  const std::filesystem::path path(job.local_path);

  std::error_code ec;
  const auto status = std::filesystem::symlink_status(path, ec);
  if (ec) return std::unexpected(AppError::io(fmt::format("Cannot read upload file '{}': {}", job.local_path, ec.message())));
  if (!std::filesystem::is_regular_file(status)) {
    return std::unexpected(AppError::io(fmt::format("Upload source '{}' is not a regular file", job.local_path)));
  }
  const std::uint64_t size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(AppError::io(fmt::format("Cannot read upload file '{}': {}", job.local_path, ec.message())));
  if (!job.remote_source && job.total_bytes != size) context.host.set_transfer_total(job.id, size);

  if (size >= kSinglePartUploadLimit) return upload_multipart(context, client, job, content_type, size, attributes);

  const std::uint64_t limit = job.bandwidth_limit.value_or(0);
  const auto make_body = [&]() -> std::expected<std::shared_ptr<net::BodySource>, AppError> {
    auto file = net::FileBody::open(path, 0, size);
    if (!file) return std::unexpected(AppError::io(file.error()));
    ProgressBody::Options options;
    options.tracker = context.tracker;
    options.base = base;
    options.limit = limit;
    options.stop = context.stop;
    return std::make_shared<ProgressBody>(std::move(*file), std::move(options));
  };
  auto body = make_body();
  if (!body) return std::unexpected(std::move(body.error()));
  const auto timeout = upload_timeout(size, limit);

  s3::PutObjectRequest request;
  request.bucket = job.bucket;
  request.key = job.key;
  request.attributes.content_type = std::string(content_type);
  request.body = std::move(*body);
  if (expected_etag) {
    request.if_match = *expected_etag;
  } else {
    request.if_none_match = "*";
  }
  std::optional<s3::PutObjectRequest> without_grants;
  if (attributes) {
    copy_attributes_to_put_object(request, *attributes);
    if (attributes->grants) {
      auto again = make_body();
      if (!again) return std::unexpected(std::move(again.error()));
      without_grants = request;
      without_grants->body = std::move(*again);
      without_grants->grants = {};
    }
  }

  s3::CallOptions options;
  options.stop = context.stop;
  options.timeouts.response = timeout;
  auto put = send_put_object_with_acl_fallback(*client, request, without_grants, options);
  if (!put && is_quoted_etag_refusal(put.error(), request.if_match)) {
    // Some services (Ceph RGW) compare If-Match with the bare ETag and refuse the quoted form
    // that HeadObject reports; the bare form matches only the same version.
    auto again = make_body();
    if (!again) return std::unexpected(std::move(again.error()));
    request.body = std::move(*again);
    request.if_match = request.if_match->substr(1, request.if_match->size() - 2);
    if (without_grants) {
      auto second = make_body();
      if (!second) return std::unexpected(std::move(second.error()));
      without_grants->body = std::move(*second);
      without_grants->if_match = request.if_match;
    }
    put = send_put_object_with_acl_fallback(*client, request, without_grants, options);
  }
  if (!put && put.error().http_status() == 412 && job.restore_guard && request.if_match &&
      still_guarded_version(*client, job, options)) {
    // Ceph RGW refuses every If-Match PutObject in a versioned bucket, whatever the ETag. A
    // restore runs only where versioning is enabled, so a write racing it stays in the history:
    // once the key's current version is seen to be still the guarded one, it goes out without
    // the condition.
    auto again = make_body();
    if (!again) return std::unexpected(std::move(again.error()));
    request.body = std::move(*again);
    request.if_match.reset();
    if (without_grants) {
      auto second = make_body();
      if (!second) return std::unexpected(std::move(second.error()));
      without_grants->body = std::move(*second);
      without_grants->if_match.reset();
    }
    put = send_put_object_with_acl_fallback(*client, request, without_grants, options);
  }
  if (!put) {
    if (put.error().kind() == s3::S3FailureKind::TimedOut) {
      return std::unexpected(AppError::s3(
          fmt::format("Single-part upload timed out after {}s for {}{}", timeout.count(), object_url(job), kNoResponseHint)));
    }
    return std::unexpected(
        AppError::s3(fmt::format("Single-part upload failed for {}: {}", object_url(job), error_context(put.error()))));
  }
  context.host.update_transfer_progress(job.id, size + base);
  return {};
}

}  // namespace quelt::transfer
