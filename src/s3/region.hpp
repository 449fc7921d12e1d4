#pragma once
// Where a bucket lives: the GetBucketLocation question, remembering its answer in
// `S3ClientManager`, and the one repeat of a failed request in the bucket's own region.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include <spdlog/logger.h>

#include "base/app_error.hpp"
#include "s3/client_manager.hpp"

namespace quelt::s3 {

/// The whole GetBucketLocation exchange, retries included.
inline constexpr std::chrono::seconds kBucketLocationTimeout{10};

/// The region of `bucket` as the service names it ("us-east-1" for an empty or absent
/// LocationConstraint, every other value as sent), or `S3Error` "GetBucketLocation timed out
/// for '{bucket}'" / "GetBucketLocation failed for '{bucket}': {failure kind}". No lock, no state.
std::expected<std::string, AppError> detect_bucket_region(const S3Client& client, const std::string& bucket,
                                                          std::stop_token stop = {},
                                                          std::chrono::milliseconds limit = kBucketLocationTimeout);

/// Asks the service with the profile's default-region client and remembers the answer. None
/// when the question failed (that error is dropped); an `AppError` when no client could be had.
std::expected<std::optional<std::string>, AppError> discover_bucket_region(S3ClientManager& manager,
                                                                           const records::Profile& profile,
                                                                           const std::string& bucket,
                                                                           std::stop_token stop = {});

/// The region a first request on a bucket goes to: the remembered one, else `passed` (the region
/// the interface sent), else none (the profile's default).
std::optional<std::string> first_request_region(const S3ClientManager& manager, const records::Profile& profile,
                                                const std::string& bucket,
                                                const std::optional<std::string>& passed);

/// The client for `region`, or for the profile's default region when none.
S3ClientManager::ClientResult client_for_region(S3ClientManager& manager, const records::Profile& profile,
                                                const std::optional<std::string>& region);

/// The client a first request on a bucket goes to: that of `first_request_region`.
S3ClientManager::ClientResult first_request_client(S3ClientManager& manager, const records::Profile& profile,
                                                   const std::string& bucket,
                                                   const std::optional<std::string>& passed);

/// A bucket's region as the service names it now, with that region's client.
struct RegionalClient {
  std::string region;
  std::shared_ptr<S3Client> client;
};

/// For the one repeat of a failed request: `discover_bucket_region` (asked with the default-region
/// client, remembered), then the client of the region found. None when the question failed; an
/// `AppError` when no client could be had.
std::expected<std::optional<RegionalClient>, AppError> rediscover_bucket_client(S3ClientManager& manager,
                                                                                const records::Profile& profile,
                                                                                const std::string& bucket);

/// Whether a failed request may succeed when sent again: time-outs, dispatch and response
/// failures, and service errors of status 429 or 500 and above or of a throttling or
/// transient code. A request never built, or any other service error, is not.
bool is_retryable_s3_error(const S3Failure& failure) noexcept;

/// The outcome of a request run under the region retry rule.
template <typename T>
struct RegionAttempt {
  std::expected<T, S3Failure> result;
  /// The region of the client that gave `result` (none: the profile's default).
  std::optional<std::string> region;
  /// Whether `result` comes from the repeat in a detected region.
  bool repeated = false;
};

/// Runs `request(client)` under the region retry rule: first in `first_request_region`; on a
/// failure that `retry_if` accepts, logs `warning` + the error's text, asks for the bucket's
/// region with the default-region client, remembers it and repeats exactly once with that
/// region's client (even when it is the same region). When the region cannot be found the first
/// failure is the outcome. An `AppError` only when no client could be had.
template <typename T>
std::expected<RegionAttempt<T>, AppError> with_region_retry(
    S3ClientManager& manager, const records::Profile& profile, const std::string& bucket,
    const std::optional<std::string>& passed_region, spdlog::logger& log, std::string_view warning,
    const std::function<std::expected<T, S3Failure>(const S3Client&)>& request,
    const std::function<bool(const S3Failure&)>& retry_if = {}, std::stop_token stop = {}) {
  const auto region = first_request_region(manager, profile, bucket, passed_region);
  auto client = client_for_region(manager, profile, region);
  if (!client) return std::unexpected(std::move(client.error()));
  RegionAttempt<T> attempt{request(**client), region, false};
  if (attempt.result || (retry_if && !retry_if(attempt.result.error()))) return attempt;
  log.warn("{}{}", warning, attempt.result.error().error_text());

  auto home = manager.get_s3_client(profile);
  if (!home) return attempt;
  auto detected = detect_bucket_region(**home, bucket, stop);
  if (!detected) return attempt;
  manager.remember_bucket_region(profile, bucket, *detected);
  auto regional = manager.get_s3_client_for_region(profile, *detected);
  if (!regional) return std::unexpected(std::move(regional.error()));
  return RegionAttempt<T>{request(**regional), std::move(*detected), true};
}

}  // namespace quelt::s3
