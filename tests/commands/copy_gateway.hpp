#pragma once
// The real gateway for the object-operation tests: a profile of the main user, buckets made for
// the test and emptied and removed after it, and Debian's awscli as an independent client to
// look at what the commands wrote.

#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "s3/client_manager.hpp"
#include "s3/folder_pager.hpp"
#include "support/child_process.hpp"
#include "support/profiles.hpp"
#include "support/s3_env.hpp"

namespace quelt::testing {

class GatewayBuckets : public ::testing::Test {
 protected:
  /// Sets up the profile; call first in SetUp (skips without a gateway).
  bool connect() {
    env_ = s3_env();
    if (!env_) return false;
    profile_ = custom_profile(env_->endpoint, "ops-it", 1'700'000'000, env_->region, env_->main_user.access_key_id,
                              env_->main_user.secret_access_key);
    auto client = manager_.get_s3_client(profile_);
    if (!client) {
      ADD_FAILURE() << client.error().display();
      return false;
    }
    s3_ = *client;
    return true;
  }

  /// A new bucket, removed with everything in it after the test.
  std::string make_bucket(const std::string& tag) {
    auto name = unique_bucket_name(tag);
    auto created = s3_->create_bucket({name, std::nullopt, std::nullopt, std::nullopt});
    EXPECT_TRUE(created.has_value()) << created.error().detailed_text();
    buckets_.push_back(name);
    return name;
  }

  void TearDown() override {
    for (const auto& bucket : buckets_) remove_bucket(*s3_, bucket);
  }

  /// Puts `body` at `key` with the attributes and tags given.
  void put(const std::string& bucket, const std::string& key, std::string body, s3::ObjectAttributes attributes = {},
           std::optional<std::string> tagging = std::nullopt, std::optional<std::string> acl = std::nullopt) const {
    s3::PutObjectRequest r;
    r.bucket = bucket;
    r.key = key;
    r.body = std::make_shared<net::MemoryBody>(std::move(body));
    r.attributes = std::move(attributes);
    r.tagging = std::move(tagging);
    r.acl = std::move(acl);
    auto done = s3_->put_object(r);
    ASSERT_TRUE(done.has_value()) << key << ": " << done.error().detailed_text();
  }

  /// Puts an empty object at every key, eight at a time.
  void put_many(const std::string& bucket, const std::vector<std::string>& keys) const {
    constexpr std::size_t kParallel = 8;
    std::vector<std::future<void>> workers;
    for (std::size_t w = 0; w < kParallel; ++w) {
      workers.push_back(std::async(std::launch::async, [&, w] {
        for (std::size_t i = w; i < keys.size(); i += kParallel) {
          s3::PutObjectRequest r;
          r.bucket = bucket;
          r.key = keys[i];
          auto done = s3_->put_object(r);
          EXPECT_TRUE(done.has_value()) << keys[i] << ": " << done.error().detailed_text();
        }
      }));
    }
    for (auto& w : workers) w.get();
  }

  /// The keys under `prefix`, as our pager reads them.
  std::vector<std::string> keys(const std::string& bucket, const std::string& prefix = "") const {
    std::vector<std::string> out;
    auto all = s3::list_folder_objects(*s3_, bucket, prefix);
    EXPECT_TRUE(all.has_value()) << all.error().display();
    if (all) {
      for (const auto& o : *all) out.push_back(o.key.value_or(""));
    }
    return out;
  }

  struct AwsResult {
    std::optional<int> exit_code;
    std::string output;
    nlohmann::json json;
  };

  /// Runs Debian's `aws s3api {args}` against the gateway as the main user.
  AwsResult aws(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"/usr/bin/aws", "--endpoint-url", env_->endpoint, "--region", env_->region,
                                     "--output", "json", "s3api"};
    argv.insert(argv.end(), args.begin(), args.end());
    const auto home = std::filesystem::temp_directory_path();
    ChildProcess child(argv,
                       test_environment({{"AWS_ACCESS_KEY_ID", env_->main_user.access_key_id},
                                         {"AWS_SECRET_ACCESS_KEY", env_->main_user.secret_access_key},
                                         {"AWS_CONFIG_FILE", "/dev/null"},
                                         {"AWS_SHARED_CREDENTIALS_FILE", "/dev/null"},
                                         {"AWS_PAGER", ""},
                                         {"HOME", home.string()}}),
                       home);
    (void)child.wait_for_line([](std::string_view) { return false; }, std::chrono::seconds(60));
    AwsResult result{child.wait_exit(std::chrono::seconds(30)), child.output(), nullptr};
    if (result.exit_code == 0 && !result.output.empty()) {
      result.json = nlohmann::json::parse(result.output, nullptr, false);
    }
    return result;
  }

  /// `aws s3api head-object`: the answer, or null when the object is not there.
  nlohmann::json aws_head(const std::string& bucket, const std::string& key) const {
    auto r = aws({"head-object", "--bucket", bucket, "--key", key});
    if (r.exit_code != 0) {
      EXPECT_NE(r.output.find("404"), std::string::npos) << r.output;
      return nullptr;
    }
    return r.json;
  }

  std::optional<S3Env> env_;
  s3::S3ClientManager manager_;
  records::Profile profile_;
  std::shared_ptr<s3::S3Client> s3_;
  std::vector<std::string> buckets_;
};

}  // namespace quelt::testing

/// The fixture's start: skips (or fails under QUELT_REQUIRE_SERVERS=1) without a gateway.
#define QUELT_CONNECT_GATEWAY()                                                          \
  if (!connect()) {                                                                      \
    if (::quelt::testing::servers_required()) FAIL() << "S3_ENDPOINT is not set";        \
    GTEST_SKIP() << "no S3 server: S3_ENDPOINT is not set (scripts/test starts one)";    \
  }
