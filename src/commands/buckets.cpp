/*
 * Lists the active profile's buckets, following continuation tokens from page to page, and records
 * a region for them with the client manager. The listing commands copy the active profile, take
 * its client from the manager and let list_all_buckets gather the pages. Regions are not requested
 * from the service: the profile's default region stands for each bucket.
 */
#include "commands/buckets.hpp"

#include <chrono>
#include <set>

#include "credentials/profile_manager.hpp"
#include "s3/client_manager.hpp"

namespace quelt::commands {
namespace {

/// The active profile, or the plain-text refusal.
records::Profile active_profile_or_refuse(const credentials::ProfileManager& profiles) {
  auto active = credentials::copy_active_profile(profiles);
  // This is a PlainError, whereas the actions that change buckets report the same text as a
  // profile-not-found AppError.
  if (!active) throw PlainError(std::string(kNoActiveProfileSelected));
  return std::move(*active);
}

std::shared_ptr<s3::S3Client> client_of(s3::S3ClientManager& clients, const records::Profile& profile) {
  return value_or_throw(clients.get_s3_client(profile));
}

}  // namespace

std::vector<records::BucketInfo> bucket_info_list(const std::vector<s3::BucketSummary>& buckets) {
  std::vector<records::BucketInfo> rows;
  rows.reserve(buckets.size());
  for (const auto& b : buckets) {
    records::BucketInfo row;
    // A bucket without a name still gets a row, with an empty name, so rows and buckets correspond
    // one to one.
    row.name = b.name.value_or(std::string());
    row.creation_date = b.creation_date;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::expected<std::vector<records::BucketInfo>, AppError> list_all_buckets(const s3::S3Client& client,
                                                                          const s3::CallOptions& options) {
  std::vector<records::BucketInfo> rows;
  s3::ListBucketsRequest request;
  std::set<std::string> seen_tokens;
  for (std::size_t page = 0;; ++page) {
    auto answer = client.list_buckets(request, options);
    // A failure on a later page discards the rows gathered so far; callers get the whole list or
    // an error. Only the kind of failure is reported, not its details.
    if (!answer) return std::unexpected(AppError::s3(std::string(answer.error().kind_text())));
    auto page_rows = bucket_info_list(answer->buckets);
    rows.insert(rows.end(), std::make_move_iterator(page_rows.begin()), std::make_move_iterator(page_rows.end()));
    // The only successful way out. It is tested before the page limit, so a listing that ends
    // exactly on the last permitted page still succeeds.
    if (!answer->continuation_token) return rows;
    // A token seen before would list the same page again, for ever.
    if (page + 1 >= kMaxBucketListPages || !seen_tokens.insert(*answer->continuation_token).second) {
      // Covers both a repeated token and a listing that wants more pages than permitted; neither
      // returns a partial list.
      return std::unexpected(AppError::s3(std::string(s3::failure_kind_text(s3::S3FailureKind::ResponseError))));
    }
    // The set above holds its own copy of the token, so moving it here is harmless.
    request.continuation_token = std::move(answer->continuation_token);
  }
}

std::vector<records::BucketInfo> list_buckets(const credentials::ProfileManager& profiles, s3::S3ClientManager& clients) {
  const records::Profile profile = active_profile_or_refuse(profiles);
  const auto client = client_of(clients, profile);
  return value_or_throw(list_all_buckets(*client));
}

std::vector<records::BucketWithRegion> list_buckets_with_regions(const credentials::ProfileManager& profiles,
                                                                 s3::S3ClientManager& clients) {
  const records::Profile profile = active_profile_or_refuse(profiles);
  const auto client = client_of(clients, profile);
  auto rows = value_or_throw(list_all_buckets(*client));

  // Worked out once, as it depends on the profile and not on the bucket.
  const std::string region = s3::default_region(profile);
  std::vector<records::BucketWithRegion> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    // Must come before the push_back below, which moves the name out of the row.
    clients.remember_bucket_region(profile, row.name, region);
    // The values are matched by position, so their order must follow the fields of
    // BucketWithRegion.
    out.push_back({std::move(row.name), region, row.creation_date, row.object_count, row.total_size,
                   std::move(row.total_size_formatted)});
  }
  return out;
}

std::string get_bucket_region(const std::string& bucket_name, const credentials::ProfileManager& profiles,
                              s3::S3ClientManager& clients) {
  const records::Profile profile = active_profile_or_refuse(profiles);
  if (!std::holds_alternative<records::credential::CustomEndpoint>(profile.credential_type)) {
    // The client manager refuses such a profile with the endpoint rules' text.
    client_of(clients, profile);
  }
  // Nothing here checks that the bucket exists; any name gets the profile's default region, which
  // is then remembered for it.
  std::string region = s3::default_region(profile);
  clients.remember_bucket_region(profile, bucket_name, region);
  return region;
}

// Needs no active profile, unlike the other commands here.
void refresh_s3_client(s3::S3ClientManager& clients) { clients.clear_all(); }

}  // namespace quelt::commands
