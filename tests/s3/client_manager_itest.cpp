// The client manager's region discovery, the folder pager and the multipart guard against the
// real gateway that scripts/test starts.

#include <future>
#include <set>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/task_runtime.hpp"
#include "s3/folder_pager.hpp"
#include "s3/multipart_guard.hpp"
#include "s3/region.hpp"
#include "support/profiles.hpp"
#include "support/s3_env.hpp"

namespace quelt::s3 {
namespace {

// Runs region discovery, recursive folder listing and multipart abort against a live gateway, with
// a bucket of its own for each test. SetUp turns the loaded environment into a profile, gets a
// client from manager_ and creates the bucket; the test bodies then use s3_ for direct calls and
// manager_ where caching matters. TearDown empties and deletes the bucket through the same s3_, so
// that pointer has to stay valid after a test clears the manager. put_all fills the bucket from
// several threads when a test needs many keys.
class ManagerGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELT_LOAD_S3_ENV(env_);
    profile_ = testing::custom_profile(env_->endpoint, "it-profile", 1'700'000'000, env_->region,
                                       env_->main_user.access_key_id, env_->main_user.secret_access_key);
    auto client = manager_.get_s3_client(profile_);
    // A fatal assertion here skips the test body, but GoogleTest still calls TearDown, which
    // therefore has to cope with s3_ being null.
    ASSERT_TRUE(client.has_value()) << client.error().display();
    s3_ = *client;
    bucket_ = testing::unique_bucket_name("mgr");
    auto created = s3_->create_bucket({bucket_, std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(created.has_value()) << created.error().detailed_text();
  }

  // S3 refuses to delete a bucket that still holds objects, so the contents go before the bucket.
  // Failures are ignored because this is cleanup: if a listing fails, its loop is skipped and the
  // next step still runs.
  void TearDown() override {
    if (!s3_ || bucket_.empty()) return;
    ListMultipartUploadsRequest uploads{bucket_, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    if (auto listed = s3_->list_multipart_uploads(uploads)) {
      for (const auto& u : listed->uploads) {
        (void)s3_->abort_multipart_upload({bucket_, u.key.value_or(""), u.upload_id.value_or("")});
      }
    }
    if (auto all = list_folder_objects(*s3_, bucket_, "")) {
      for (const auto& o : *all) {
        DeleteObjectRequest d;
        d.bucket = bucket_;
        d.key = o.key.value_or("");
        (void)s3_->delete_object(d);
      }
    }
    (void)s3_->delete_bucket(bucket_);
  }

  // Worker w takes the indexes w, w + 8, w + 16 and so on, so no key is written twice and no
  // locking is needed. With 1,103 keys, worker 0 ends at index 1096 and worker 7 at 1095.
  void put_all(const std::vector<std::string>& keys) const {
    constexpr std::size_t kParallel = 8;
    std::vector<std::future<void>> workers;
    for (std::size_t w = 0; w < kParallel; ++w) {
      // The loop counter w is captured by value because it changes while the threads run. The
      // reference captures hold because the futures are waited for before this method returns.
      workers.push_back(std::async(std::launch::async, [&, w] {
        for (std::size_t i = w; i < keys.size(); i += kParallel) {
          PutObjectRequest r;
          r.bucket = bucket_;
          r.key = keys[i];
          r.body = std::make_shared<net::MemoryBody>(std::string("x"));
          auto done = s3_->put_object(r);
          // A non-fatal check lets the worker go on to its remaining keys. The streamed error is
          // evaluated only on failure, so error() is not called on a successful result.
          EXPECT_TRUE(done.has_value()) << keys[i] << ": " << done.error().detailed_text();
        }
      }));
    }
    for (auto& w : workers) w.get();
  }

  std::optional<testing::S3Env> env_;
  S3ClientManager manager_;
  records::Profile profile_;
  std::shared_ptr<S3Client> s3_;
  std::string bucket_;
};

TEST_F(ManagerGateway, DiscoversAndRemembersTheBucketRegion) {
  auto detected = detect_bucket_region(*s3_, bucket_);
  ASSERT_TRUE(detected.has_value()) << detected.error().display();
  EXPECT_FALSE(detected->empty());

  // The result nests an optional inside an expected: a failed lookup and a lookup without a region
  // are different outcomes, hence two assertions and a double dereference.
  auto discovered = discover_bucket_region(manager_, profile_, bucket_);
  ASSERT_TRUE(discovered.has_value()) << discovered.error().display();
  ASSERT_TRUE(discovered->has_value());
  EXPECT_EQ(**discovered, *detected);
  EXPECT_EQ(manager_.cached_bucket_region(profile_, bucket_), *detected);

  auto missing = detect_bucket_region(*s3_, bucket_ + "-absent");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "GetBucketLocation failed for '" + bucket_ + "-absent': service error");

  // A request for a missing key is asked about once and repeated once in the bucket's region.
  auto log = log::get("quelt_data_lib::commands::objects");
  // Drops the region remembered above, so the retry can't start from it. s3_ keeps its own share
  // of the client for TearDown.
  manager_.clear_all();
  auto outcome = with_region_retry<ObjectHead>(manager_, profile_, bucket_, std::nullopt, *log,
                                               "head_object failed, attempting region discovery: ",
                                               [&](const S3Client& c) {
                                                 HeadObjectRequest r;
                                                 r.bucket = bucket_;
                                                 r.key = "absent";
                                                 return c.head_object(r);
                                               });
  // The outer value says that the retry procedure completed; the service's own answer, here a 404,
  // sits in the inner result.
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_TRUE(outcome->repeated);
  ASSERT_FALSE(outcome->result.has_value());
  EXPECT_EQ(outcome->result.error().http_status(), 404);
  EXPECT_EQ(outcome->region, *detected);
}

TEST_F(ManagerGateway, PagerReadsEveryDepthAcrossPages) {
  // More than one page of 1,000, with folder markers and keys at several depths.
  std::vector<std::string> keys;
  // The middle folder is i % 7, which spreads the keys over seven subfolders. For example, 1096 %
  // 7 is 4, giving the key top/4/deep/1096 that is looked up below.
  for (int i = 0; i < 1'100; ++i) keys.push_back("top/" + std::to_string(i % 7) + "/deep/" + std::to_string(i));
  keys.push_back("top/");
  keys.push_back("top/marker/");
  keys.push_back("other/outside");
  put_all(keys);

  auto entries = list_folder_with_timeout(*s3_, bucket_, "top/");
  ASSERT_TRUE(entries.has_value()) << entries.error().display();
  // 1,100 generated keys plus the two markers; other/outside lies beyond the prefix.
  EXPECT_EQ(entries->size(), 1'102u);
  std::set<std::string> listed;
  for (const auto& e : *entries) listed.insert(e.key.value_or(""));
  // The set drops duplicates, so an equal count shows that no key was returned twice across a page
  // boundary.
  EXPECT_EQ(listed.size(), 1'102u);
  EXPECT_TRUE(listed.contains("top/"));
  EXPECT_TRUE(listed.contains("top/marker/"));
  EXPECT_TRUE(listed.contains("top/4/deep/1096"));
  EXPECT_FALSE(listed.contains("other/outside"));

  // A prefix that matches nothing is a successful empty listing, not an error.
  auto nothing = list_folder_objects(*s3_, bucket_, "none/");
  ASSERT_TRUE(nothing.has_value());
  EXPECT_TRUE(nothing->empty());
}

TEST_F(ManagerGateway, DroppedGuardAbortsTheUploadInTheBackground) {
  auto started = s3_->create_multipart_upload({bucket_, "big.bin", {}, std::nullopt, std::nullopt, {}, std::nullopt});
  ASSERT_TRUE(started.has_value()) << started.error().detailed_text();
  const std::string upload_id = started->upload_id.value_or("");
  ASSERT_FALSE(upload_id.empty());

  ListMultipartUploadsRequest uploads{bucket_, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
  auto before = s3_->list_multipart_uploads(uploads);
  ASSERT_TRUE(before.has_value()) << before.error().detailed_text();
  // The bucket is new and unique to this test, so the upload just started is the only one it can
  // hold.
  ASSERT_EQ(before->uploads.size(), 1u);

  {
    TaskRuntime runtime(2);
    // The guard is destroyed when the lambda ends, on the runtime, without having been told that
    // the upload was completed. That destruction is what triggers the abort.
    runtime.spawn([&] { auto guard = multipart_guard(s3_, bucket_, "big.bin", upload_id); });
    // The next listing expects the upload to be gone, so join() has to cover the abort started by
    // the guard as well as the lambda itself.
    runtime.join();
  }
  auto after = s3_->list_multipart_uploads(uploads);
  ASSERT_TRUE(after.has_value()) << after.error().detailed_text();
  EXPECT_TRUE(after->uploads.empty());

  // Aborting it again through a guard reports the service's refusal.
  auto guard = multipart_guard(s3_, bucket_, "big.bin", upload_id);
  auto again = abort_upload_with_timeout(guard);
  // The upload id no longer exists on the gateway, so this explicit abort comes back as an error
  // carrying the id and the object's location.
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().text().starts_with("Failed to abort multipart upload " + upload_id + " for s3://" +
                                               bucket_ + "/big.bin: service error"))
      << again.error().text();
}

}  // namespace
}  // namespace quelt::s3
