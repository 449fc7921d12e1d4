/*
 * Finds the region of a bucket and picks the client that should talk to it. The manager holds the
 * shared state: a successful discovery stores its answer there, and `first_request_region` reads
 * it back for later requests. Rediscovery chains the steps: ask with the default-region client,
 * remember the answer, then get the client of that region. The file also decides which failures
 * are worth sending again.
 */
#include "s3/region.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace quelt::s3 {

namespace {

constexpr std::string_view kRegionDefault = "us-east-1";

// Compared exactly, including case, and consulted only when the HTTP status has not already
// settled the matter.
constexpr std::array<std::string_view, 6> kRetryableCodes{"SlowDown",           "InternalError",  "ThrottlingException",
                                                          "Throttling",         "RequestTimeout", "ServiceUnavailable"};
constexpr int kTooManyRequests = 429;
constexpr int kFirstServerStatus = 500;

}  // namespace

std::expected<std::string, AppError> detect_bucket_region(const S3Client& client, const std::string& bucket,
                                                          std::stop_token stop, std::chrono::milliseconds limit) {
  CallOptions options;
  options.stop = std::move(stop);
  options.timeouts.total = limit;
  // The limit is set as the total of the call, so it bounds the whole exchange and not a single
  // phase of it.
  auto answer = client.get_bucket_location(bucket, options);
  if (!answer) {
    if (answer.error().kind() == S3FailureKind::TimedOut) {
      return std::unexpected(AppError::s3(fmt::format("GetBucketLocation timed out for '{}'", bucket)));
    }
    return std::unexpected(
        AppError::s3(fmt::format("GetBucketLocation failed for '{}': {}", bucket, answer.error().kind_text())));
  }
  const auto& constraint = answer->location_constraint;
  // Callers use the result to choose a client, so an empty constraint is turned into a real region
  // name here and not passed on.
  if (!constraint || constraint->empty()) return std::string(kRegionDefault);
  return *constraint;
}

std::expected<std::optional<std::string>, AppError> discover_bucket_region(S3ClientManager& manager,
                                                                           const records::Profile& profile,
                                                                           const std::string& bucket,
                                                                           std::stop_token stop) {
  auto client = manager.get_s3_client(profile);
  if (!client) return std::unexpected(std::move(client.error()));
  auto region = detect_bucket_region(**client, bucket, std::move(stop));
  // Success with an empty optional tells the caller that the region is unknown, as opposed to
  // having no client. Nothing is remembered in this case, so a failed question does not overwrite
  // an earlier answer.
  if (!region) return std::optional<std::string>();
  manager.remember_bucket_region(profile, bucket, *region);
  return std::optional<std::string>(std::move(*region));
}

std::optional<std::string> first_request_region(const S3ClientManager& manager, const records::Profile& profile,
                                                const std::string& bucket,
                                                const std::optional<std::string>& passed) {
  // The remembered region wins over the passed one: with eu-west-1 remembered and us-east-1
  // passed, the request goes to eu-west-1.
  if (auto remembered = manager.cached_bucket_region(profile, bucket)) return remembered;
  return passed;
}

S3ClientManager::ClientResult client_for_region(S3ClientManager& manager, const records::Profile& profile,
                                                const std::optional<std::string>& region) {
  return region ? manager.get_s3_client_for_region(profile, *region) : manager.get_s3_client(profile);
}

S3ClientManager::ClientResult first_request_client(S3ClientManager& manager, const records::Profile& profile,
                                                   const std::string& bucket,
                                                   const std::optional<std::string>& passed) {
  return client_for_region(manager, profile, first_request_region(manager, profile, bucket, passed));
}

std::expected<std::optional<RegionalClient>, AppError> rediscover_bucket_client(S3ClientManager& manager,
                                                                                const records::Profile& profile,
                                                                                const std::string& bucket) {
  // There are two layers to unpack: the outer one fails when no client could be had, the inner one
  // is empty when the region stayed unknown.
  auto found = discover_bucket_region(manager, profile, bucket);
  if (!found) return std::unexpected(std::move(found.error()));
  if (!*found) return std::optional<RegionalClient>();
  auto client = manager.get_s3_client_for_region(profile, **found);
  if (!client) return std::unexpected(std::move(client.error()));
  // The region text is moved out only now, after the client lookup above has used it.
  return std::optional<RegionalClient>(RegionalClient{std::move(**found), std::move(*client)});
}

bool is_retryable_s3_error(const S3Failure& failure) noexcept {
  switch (failure.kind()) {
    case S3FailureKind::TimedOut:
    case S3FailureKind::DispatchFailure:
    case S3FailureKind::ResponseError:
      return true;
    case S3FailureKind::ServiceError: {
      // A missing status becomes 0, which matches neither status rule and leaves the decision to
      // the error code.
      const int status = failure.http_status().value_or(0);
      if (status >= kFirstServerStatus || status == kTooManyRequests) return true;
      const auto code = failure.code();
      // A status of 400 with code "RequestTimeout" is retryable through this list; 403 with
      // "AccessDenied" is not. Without a code the answer is no.
      return code && std::find(kRetryableCodes.begin(), kRetryableCodes.end(), *code) != kRetryableCodes.end();
    }
    case S3FailureKind::ConstructionFailure:
    // Sending again would not help a request that could not be built, and would defy the caller
    // who cancelled.
    case S3FailureKind::Cancelled:
      return false;
  }
  return false;
}

}  // namespace quelt::s3
