/*
 * Turns environment variables into the gateway's settings, and names and clears the buckets tests
 * use.
 */
#include "support/s3_env.hpp"

#include <cstdlib>
#include <random>

#include <fmt/format.h>

#include "s3/folder_pager.hpp"

namespace quelt::testing {
namespace {

std::string env_or(const char* name, const char* fallback = "") {
  // The fallback stands in only for an unset variable; one set to nothing stays empty.
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string(fallback);
}

}  // namespace

std::optional<S3Env> s3_env() {
  const std::string endpoint = env_or("S3_ENDPOINT");
  if (endpoint.empty()) return std::nullopt;
  S3Env env;
  env.endpoint = endpoint;
  env.region = env_or("S3_REGION", "us-east-1");
  env.main_user = {env_or("S3_ACCESS_KEY"), env_or("S3_SECRET_KEY"), std::nullopt};
  env.second_user = {env_or("S3_ACCESS_KEY_2"), env_or("S3_SECRET_KEY_2"), std::nullopt};
  return env;
}

std::string env_text(const char* name) { return env_or(name); }

bool servers_required() { return env_or("QUELT_REQUIRE_SERVERS") == "1"; }

std::string unique_bucket_name(const std::string& tag) {
  std::random_device rd;
  std::mt19937_64 gen(rd());
  // The mask keeps 48 bits, which always print as 12 hex digits.
  return fmt::format("qt-{}-{:012x}", tag, gen() & 0xffffffffffffULL);
}

void remove_bucket(const s3::S3Client& client, const std::string& bucket) {
  // S3 deletes only empty buckets, so the objects go first. If the listing fails, the bucket's
  // deletion is still tried.
  if (auto all = s3::list_folder_objects(client, bucket, "")) {
    // S3 takes at most 1,000 keys per request: 2,500 objects go as 1,000, 1,000 and 500.
    for (std::size_t at = 0; at < all->size(); at += 1000) {
      s3::DeleteObjectsRequest request;
      request.bucket = bucket;
      for (std::size_t i = at; i < std::min(all->size(), at + 1000); ++i) {
        request.objects.push_back({(*all)[i].key.value_or(""), std::nullopt});
      }
      (void)client.delete_objects(request);
    }
  }
  (void)client.delete_bucket(bucket);
}

BucketCleanup::~BucketCleanup() {
  // env is a reference, so the settings must outlive this object.
  if (auto client = s3::S3Client::create({env.endpoint, env.region, true, env.main_user})) remove_bucket(**client, bucket);
}

}  // namespace quelt::testing
