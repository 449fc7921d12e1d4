/*
 * Downloads one object straight to a local path. The texts are checked first, then fetch_object
 * opens the object, and only after that is a temporary file created, filled chunk by chunk,
 * finished and committed to its final place. The length check sits between the last chunk and the
 * commit, so a truncated body does not reach the destination. Service failures become
 * AppError::s3, while failures of the file helpers are converted with to_app_error.
 */
#include "commands/transfer_ops.hpp"
#include "commands/text_checks.hpp"

#include <fmt/format.h>

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "commands/object_put.hpp"
#include "s3/region.hpp"
#include "transfer/download.hpp"

namespace quelt::commands {
namespace {

// Upper bound of one read, and so of the body bytes this code buffers at a time, however large the
// object is.
constexpr std::size_t kDownloadChunkBytes = 256 * 1024;
// What the user reads when the body cannot be read to its end.
constexpr std::string_view kStreamFailure = "streaming error";

// GetObject with the first-request client; after any failure, once more in the detected region.
std::expected<s3::GetObjectResult, AppError> fetch_object(const records::Profile& profile, s3::S3ClientManager& manager,
                                                          const std::string& bucket,
                                                          const std::optional<std::string>& region,
                                                          const s3::GetObjectRequest& request) {
  auto client = s3::first_request_client(manager, profile, bucket, region);
  if (!client) return std::unexpected(std::move(client.error()));
  auto got = (*client)->get_object(request);
  if (got) return std::move(*got);

  // Kept as text because it is still needed after rediscovery: if that finds no client to retry
  // with, the user is told about the first failure.
  const std::string first_failure(got.error().kind_text());
  log::get(log::targets::kOperations)->warn("get_object failed, attempting region discovery: {}", first_failure);
  auto regional = s3::rediscover_bucket_client(manager, profile, bucket);
  // Two levels to tell apart: the outer one is a failed rediscovery, the inner one a rediscovery
  // that succeeded but has no client to offer.
  if (!regional) return std::unexpected(std::move(regional.error()));
  if (!*regional) return std::unexpected(AppError::s3(first_failure));
  auto again = (*regional)->client->get_object(request);
  if (!again) return std::unexpected(AppError::s3(fmt::format("Retry get failed: {}", again.error().kind_text())));
  return std::move(*again);
}

}  // namespace

std::expected<void, AppError> download_object(const records::Profile& profile, s3::S3ClientManager& manager,
                                              const std::string& bucket, const std::optional<std::string>& region,
                                              const std::string& key, const std::string& local_path) {
  // Both checks run before any request is sent. C interfaces end a text at its first NUL, so a
  // path containing one could name a different file.
  if (auto refused = refuse_nul(Named::ObjectKey, {key}); !refused) return std::unexpected(refused.error());
  if (auto refused = refuse_nul(Named::LocalPath, {local_path}); !refused) return std::unexpected(refused.error());
  s3::GetObjectRequest request;
  request.bucket = bucket;
  request.key = key;
  auto object = fetch_object(profile, manager, bucket, region, request);
  if (!object) return std::unexpected(std::move(object.error()));

  // The destination is looked at only once the object is known to be there.
  auto destination = transfer::validate_download_path(local_path, false);
  if (!destination) return std::unexpected(destination.error().to_app_error());
  auto target = transfer::open_download_destination(*destination);
  if (!target) return std::unexpected(target.error().to_app_error());

  // From here on, every early return drops `target`, which deletes the temporary file.
  std::vector<char> buffer(kDownloadChunkBytes);
  // Counted for the comparison with the announced length after the loop. If 1,000,000 bytes were
  // announced and 786,432 arrived, the download fails; without an announced length the comparison
  // is skipped.
  std::uint64_t written = 0;
  for (;;) {
    auto n = object->body.read(std::span<char>(buffer));
    if (!n) return std::unexpected(AppError::s3(std::string(kStreamFailure)));
    // A read of zero bytes marks the end of the body; shorter reads before that are normal, which
    // is why only the first *n bytes of the buffer are written.
    if (*n == 0) break;
    auto wrote = transfer::write_download_chunk(*target, std::span<const char>(buffer.data(), *n));
    if (!wrote) return std::unexpected(wrote.error().to_app_error());
    written += *n;
  }
  // A body that ends before its announced length is cut short, never a whole object.
  if (const auto announced = object->head.content_length;
      announced && (*announced < 0 || written != static_cast<std::uint64_t>(*announced))) {
    // A negative announced length also ends here; it is tested before the cast, which would turn
    // it into a huge unsigned number.
    log::get(log::targets::kOperations)->warn("get_object body ended after {} of {} bytes", written, *announced);
    return std::unexpected(AppError::s3(std::string(kStreamFailure)));
  }

  if (auto finished = transfer::finish_download_file(*target); !finished) {
    return std::unexpected(finished.error().to_app_error());
  }
  // Ownership of the temporary file passes to the commit, so `target` must not be used after this
  // call.
  if (auto committed = transfer::commit_download(std::move(*target)); !committed) {
    return std::unexpected(committed.error().to_app_error());
  }
  return {};
}

}  // namespace quelt::commands
