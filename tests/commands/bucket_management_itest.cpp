// The bucket commands against the real gateway, over a profile store in a temporary folder:
// listing with regions, creation, policies with the concurrent-change check, deletion, the
// refusals in their order, and a user who may not touch another's bucket.

#include "commands/bucket_management.hpp"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "commands/buckets.hpp"
#include "commands/profiles.hpp"
#include "credentials/endpoints.hpp"
#include "credentials/profile_manager.hpp"
#include "s3/client_manager.hpp"
#include "support/failure_text.hpp"
#include "support/profiles.hpp"
#include "support/s3_env.hpp"
#include "support/temp_dir.hpp"

namespace quelt::commands {
namespace {

// Runs the bucket commands end to end against a live gateway and checks their results, their error
// texts and what they leave in the client manager's cache. A test first stores a gateway profile,
// because the commands work on the active profile and those that take a profile id compare it with
// that one. Bucket names are registered before creation, so that TearDown can remove what a failed
// test left behind. Errors are compared as text through failure_text, which yields "(no error)"
// for a call that succeeded.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

s3::DeleteObjectRequest delete_request(const std::string& bucket, const std::string& key) {
  s3::DeleteObjectRequest r;
  r.bucket = bucket;
  r.key = key;
  return r;
}

// gtest builds a new fixture object for each test, so the store and the client cache do not carry
// over from one test to the next. Buckets live on the gateway and would outlast the fixture, which
// is why their names are collected and deleted in TearDown.
class BucketCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELT_LOAD_S3_ENV(env_);
    auto opened = credentials::ProfileManager::open(dir_.path(), true);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    store_ = std::move(*opened);
    clients_ = std::make_unique<s3::S3ClientManager>(
        [](const records::Profile& p) { return credentials::validate_profile_endpoint(p); });
  }

  void TearDown() override {
    // gtest calls TearDown even when SetUp stopped early, so env_ can still be empty here; in that
    // case no bucket was made either.
    if (!env_) return;
    // Uses a client of its own, built from the main user's keys, so cleanup does not depend on
    // which profile the test left active. The main user is also the one that creates the buckets.
    auto admin = *s3::S3Client::create({env_->endpoint, env_->region, true, env_->main_user});
    for (const auto& b : created_) {
      // Objects go before the bucket, since a bucket that still holds any is refused. Results are
      // ignored throughout: a bucket the test already deleted, or one whose creation failed, must
      // not keep the others from being cleaned up.
      s3::ListObjectsV2Request list;
      list.bucket = b;
      if (auto page = admin->list_objects_v2(list)) {
        for (const auto& o : page->contents) admin->delete_object(delete_request(b, o.key.value_or("")));
      }
      admin->delete_bucket(b);
    }
  }

  // Returns the profile as add_profile gives it back, because the tests need its id to pass to the
  // commands.
  records::Profile add_gateway_profile(const std::string& name, const s3::Credentials& keys) {
    records::Profile p = testing::custom_profile(env_->endpoint, "", std::nullopt, env_->region, keys.access_key_id,
                                                 keys.secret_access_key);
    p.name = name;
    // Path style puts the bucket into the URL path instead of the host name, so the gateway needs
    // no DNS name for each bucket.
    p.path_style = true;
    return add_profile(p, *store_);
  }

  // Registers the name before the test can use it; a test that stops between creation and its own
  // deletion still gets its bucket removed.
  std::string new_bucket_name(const std::string& tag) {
    created_.push_back(testing::unique_bucket_name(tag));
    return created_.back();
  }

  std::optional<testing::S3Env> env_;
  // Stands before store_ because members are destroyed in reverse order: the store goes first,
  // while its folder object is still alive.
  testing::TempDir dir_;
  std::shared_ptr<credentials::ProfileManager> store_;
  std::unique_ptr<s3::S3ClientManager> clients_;
  std::vector<std::string> created_;
};

// One long scenario in which each block rests on what earlier ones left on the gateway and in the
// cache, so the blocks cannot be reordered or run alone.
TEST_F(BucketCommands, CreateListPolicyDelete) {
  // The first profile added to an empty store becomes the active one. Nothing here calls
  // set_active_profile, yet the commands below accept this id.
  const records::Profile profile = add_gateway_profile("Gateway", env_->main_user);
  const std::string bucket = new_bucket_name("bm");

  // A listing left from an earlier bucket of that name is dropped once the bucket is created.
  const s3::ListingKey earlier{s3::compute_profile_identity(*store_->load_active_profile()), bucket, "", "name", "asc"};
  clients_->store_cached_listing(earlier, std::make_shared<s3::SortedListing>());
  // The region is trimmed of blanks (ASCII and Unicode) before the client is built for it.
  create_bucket(bucket, " \xc2\xa0" + env_->region + " \t", profile.id, *store_, *clients_);
  EXPECT_EQ(clients_->find_cached_listing(earlier), nullptr);

  const auto rows = list_buckets(*store_, *clients_);
  const auto row = std::find_if(rows.begin(), rows.end(), [&](const auto& r) { return r.name == bucket; });
  ASSERT_NE(row, rows.end());
  EXPECT_TRUE(row->creation_date.has_value());
  // The plain listing leaves the region empty; list_buckets_with_regions, called next, is the one
  // that fills it in.
  EXPECT_EQ(row->region, std::nullopt);

  const auto with_regions = list_buckets_with_regions(*store_, *clients_);
  const auto listed = std::find_if(with_regions.begin(), with_regions.end(), [&](const auto& r) { return r.name == bucket; });
  ASSERT_NE(listed, with_regions.end());
  EXPECT_EQ(listed->region, env_->region);
  const records::Profile active = *store_->load_active_profile();
  EXPECT_EQ(clients_->cached_bucket_region(active, bucket), env_->region);
  // A bucket that need not exist gets the profile's region, and nothing is sent.
  EXPECT_EQ(get_bucket_region("no-such-bucket-anywhere", *store_, *clients_), env_->region);
  // The fallback answer is cached under this name too, although no such bucket was ever created or
  // listed.
  EXPECT_EQ(clients_->cached_bucket_region(active, "no-such-bucket-anywhere"), env_->region);

  // Policies: none at first; a save must start from what is on the service.
  EXPECT_EQ(get_bucket_policy(bucket, std::nullopt, profile.id, *store_), std::nullopt);
  // Spacing, the final newline and the member order, Version before Statement, all differ from the
  // stored form. That lets the checks below tell a compact, reordered save from a plain copy of
  // this text.
  const std::string pretty = "{\n  \"Version\": \"2012-10-17\",\n  \"Statement\": [{\"Sid\": \"Read\", "
                             "\"Effect\": \"Allow\", \"Principal\": {\"AWS\": [\"*\"]}, \"Action\": [\"s3:GetObject\"], "
                             "\"Resource\": [\"arn:aws:s3:::" + bucket + "/*\"]}]\n}\n";
  const std::string changed = "Configuration error: The bucket policy changed since it was opened. Reload it before saving.";
  // The third argument is the new policy and the fourth is the one the editor started from. Here
  // the editor claims {} while the bucket has no policy; the two count as different, so the save
  // is refused.
  EXPECT_EQ(testing::failure_text([&] { put_bucket_policy(bucket, std::nullopt, pretty, "{}", profile.id, *store_); }), changed);
  put_bucket_policy(bucket, std::nullopt, pretty, std::nullopt, profile.id, *store_);

  // Sent compact, members in key order; read back as the service keeps it.
  const auto stored = get_bucket_policy(bucket, env_->region, profile.id, *store_);
  ASSERT_TRUE(stored.has_value());
  EXPECT_EQ(*stored, parse_bucket_policy(pretty)->dump());
  EXPECT_EQ(stored->find('\n'), std::string::npos);
  // The pretty text has Version first, so finding Statement ahead of it shows that the members
  // were reordered.
  EXPECT_LT(stored->find("\"Statement\""), stored->find("\"Version\""));

  // A second save from the same opened (empty) policy is stale now.
  EXPECT_EQ(testing::failure_text([&] { put_bucket_policy(bucket, std::nullopt, pretty, std::nullopt, profile.id, *store_); }),
            changed);
  // The pretty text the dialog opened with is the same document as the stored compact one.
  put_bucket_policy(bucket, std::nullopt, std::nullopt, pretty, profile.id, *store_);
  // Passing nullopt as the new policy removed the stored one. A comparison of raw text would have
  // refused that call as stale, since the pretty and compact forms differ in nearly every line.
  EXPECT_EQ(get_bucket_policy(bucket, std::nullopt, profile.id, *store_), std::nullopt);
  // Removing a policy that is not there is sent all the same, and succeeds.
  put_bucket_policy(bucket, std::nullopt, std::nullopt, std::nullopt, profile.id, *store_);

  // A service refusal names the action.
  EXPECT_TRUE(testing::failure_text([&] { put_bucket_policy(bucket, std::nullopt, R"({"Statement": 5})", std::nullopt, profile.id, *store_); })
                  .starts_with("S3 error: Could not save bucket policy: service error"));

  // Deletion: the typed name first; a bucket with objects is refused and keeps its cached listings.
  const s3::ListingKey key{s3::compute_profile_identity(active), bucket, "", "name", "asc"};
  clients_->store_cached_listing(key, std::make_shared<s3::SortedListing>());
  // The upper-case name differs from the real one only in case, and that is enough to refuse it.
  EXPECT_EQ(testing::failure_text([&] { delete_bucket(bucket, std::nullopt, upper(bucket), profile.id, *store_, *clients_); }),
            "Configuration error: Type the bucket name exactly to confirm deletion.");
  auto client = *s3::S3Client::create({env_->endpoint, env_->region, true, env_->main_user});
  s3::PutObjectRequest object;
  object.bucket = bucket;
  object.key = "keep.txt";
  object.body = std::make_shared<net::MemoryBody>("x");
  ASSERT_TRUE(client->put_object(object).has_value());
  const std::string not_empty = testing::failure_text([&] { delete_bucket(bucket, std::nullopt, bucket, profile.id, *store_, *clients_); });
  EXPECT_TRUE(not_empty.starts_with("S3 error: Could not delete bucket. It must be empty, including object versions "
                                    "and delete markers: service error"))
      << not_empty;
  // The fixed prefix is the same for each refusal of a deletion; the service's own code after it
  // tells why this one failed.
  EXPECT_NE(not_empty.find("BucketNotEmpty"), std::string::npos) << not_empty;
  EXPECT_NE(clients_->find_cached_listing(key), nullptr);

  ASSERT_TRUE(client->delete_object(delete_request(bucket, "keep.txt")).has_value());
  delete_bucket(bucket, env_->region, bucket, profile.id, *store_, *clients_);
  // The entry that outlived the refused deletion is gone now that a deletion has succeeded.
  EXPECT_EQ(clients_->find_cached_listing(key), nullptr);
  const auto after = list_buckets(*store_, *clients_);
  EXPECT_TRUE(std::none_of(after.begin(), after.end(), [&](const auto& r) { return r.name == bucket; }));
}

// A save reads the current policy, compares it with the expected one and then writes. If another
// save could slip in between the read and the write, several threads would each see no policy and
// each succeed. One success out of four therefore shows that, within this process, the three steps
// are not interleaved for one bucket.
TEST_F(BucketCommands, ConcurrentSavesFromOneOpenedPolicyLetOneThrough) {
  const records::Profile profile = add_gateway_profile("Gateway", env_->main_user);
  const std::string bucket = new_bucket_name("bm-race");
  create_bucket(bucket, env_->region, profile.id, *store_, *clients_);

  // Every dialog opened the bucket without a policy; only the first save may land.
  constexpr int kSavers = 4;
  // The savers update both counters at the same time, hence atomics; the totals are compared after
  // all threads are joined.
  std::atomic<int> saved{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> savers;
  for (int i = 0; i < kSavers; ++i) {
    // The index is captured by value because the loop changes it while the threads run. The rest
    // is captured by reference, which holds since the threads are joined before these locals go
    // away.
    savers.emplace_back([&, i] {
      // The Sid runs from S0 to S3, so the savers carry four different documents. All of them
      // expect no policy, so whichever lands first makes the other three stale.
      const std::string policy = R"({"Version":"2012-10-17","Statement":[{"Sid":"S)" + std::to_string(i) +
                                 R"(","Effect":"Allow","Principal":{"AWS":["*"]},"Action":["s3:GetObject"],)"
                                 R"("Resource":["arn:aws:s3:::)" + bucket + R"(/*"]}]})";
      const std::string error =
          testing::failure_text([&] { put_bucket_policy(bucket, std::nullopt, policy, std::nullopt, profile.id, *store_); });
      if (error == "(no error)") {
        ++saved;
      } else if (error == "Configuration error: The bucket policy changed since it was opened. Reload it before saving.") {
        ++refused;
      } else {
        // Any other error counts towards neither total, so its text is recorded here; otherwise
        // the totals below would be off with no hint why.
        ADD_FAILURE() << error;
      }
    });
  }
  for (auto& t : savers) t.join();
  EXPECT_EQ(saved, 1);
  EXPECT_EQ(refused, kSavers - 1);
}

// Where a call breaks several rules at once, the text that comes back tells which rule is checked
// first. Creation checks for a blank region, then the active profile and its id, then the bucket
// name. Deletion checks the typed name, then the profile. A policy save checks the profile, then
// the new policy, then the expected one.
TEST_F(BucketCommands, RefusalsInTheirOrder) {
  const std::string no_profile = "Profile not found: No active profile selected";
  const std::string other_profile = "Configuration error: The active profile changed. Reopen the bucket action.";
  const std::string region_text = "Configuration error: Enter a region for the bucket.";
  const std::string confirm_text = "Configuration error: Type the bucket name exactly to confirm deletion.";

  // Without an active profile.
  EXPECT_EQ(testing::failure_text([&] { list_buckets(*store_, *clients_); }), "plain: No active profile selected");
  // The commands that take no profile id report a missing profile as plain text, while those that
  // take one use the "Profile not found" kind.
  EXPECT_EQ(testing::failure_text([&] { list_buckets_with_regions(*store_, *clients_); }), "plain: No active profile selected");
  EXPECT_EQ(testing::failure_text([&] { get_bucket_region("b", *store_, *clients_); }), "plain: No active profile selected");
  EXPECT_EQ(testing::failure_text([&] { create_bucket("ok-name", " \t", "p", *store_, *clients_); }), region_text);
  EXPECT_EQ(testing::failure_text([&] { create_bucket("ok-name", "r", "p", *store_, *clients_); }), no_profile);
  EXPECT_EQ(testing::failure_text([&] { delete_bucket("b", std::nullopt, "B", "p", *store_, *clients_); }), confirm_text);
  // Name and typed text are equal here, yet the empty name is still refused: equality alone does
  // not confirm a deletion.
  EXPECT_EQ(testing::failure_text([&] { delete_bucket("", std::nullopt, "", "p", *store_, *clients_); }), confirm_text);
  EXPECT_EQ(testing::failure_text([&] { delete_bucket("b", std::nullopt, "b", "p", *store_, *clients_); }), no_profile);
  EXPECT_EQ(testing::failure_text([&] { get_bucket_policy("b", std::nullopt, "p", *store_); }), no_profile);
  // Neither "[]" is a valid policy, so getting the profile text shows that the documents are
  // looked at later.
  EXPECT_EQ(testing::failure_text([&] { put_bucket_policy("b", std::nullopt, "[]", "[]", "p", *store_); }), no_profile);

  const records::Profile profile = add_gateway_profile("Gateway", env_->main_user);
  // The page shows another profile: refused before the name rule and before the policy rule.
  EXPECT_EQ(testing::failure_text([&] { create_bucket("Bad_Name", "r", "other", *store_, *clients_); }), other_profile);
  EXPECT_EQ(testing::failure_text([&] { create_bucket("Bad_Name", "", "other", *store_, *clients_); }), region_text);
  EXPECT_EQ(testing::failure_text([&] { delete_bucket("b", std::nullopt, "b", "other", *store_, *clients_); }), other_profile);
  EXPECT_EQ(testing::failure_text([&] { get_bucket_policy("b", std::nullopt, "other", *store_); }), other_profile);
  EXPECT_EQ(testing::failure_text([&] { put_bucket_policy("b", std::nullopt, "[]", "[]", "other", *store_); }), other_profile);

  EXPECT_EQ(testing::failure_text([&] { create_bucket("Bad_Name", env_->region, profile.id, *store_, *clients_); }),
            "Configuration error: Use a bucket name with 3 to 63 lowercase letters, numbers, dots or hyphens. Start "
            "and end with a letter or number.");
  // A fault in the new policy comes before one in the expected policy, both before any request.
  EXPECT_EQ(testing::failure_text([&] { put_bucket_policy("no-such-bucket-anywhere", std::nullopt, "[]", "{", profile.id, *store_); }),
            "Configuration error: A bucket policy must be a JSON object.");
  // With {} accepted as the new policy, the lone brace given as the expected one is now the fault
  // reported.
  EXPECT_TRUE(testing::failure_text([&] { put_bucket_policy("no-such-bucket-anywhere", std::nullopt, "{}", "{", profile.id, *store_); })
                  .starts_with("Configuration error: Invalid policy JSON: "));
  // Empty text is a parse error and not a request to remove the policy; removal is asked for with
  // nullopt.
  EXPECT_TRUE(testing::failure_text([&] { put_bucket_policy("no-such-bucket-anywhere", std::nullopt, "", std::nullopt, profile.id, *store_); })
                  .starts_with("Configuration error: Invalid policy JSON: "));
  // No local rule is broken, so this request goes out. A missing bucket is an error, unlike an
  // existing bucket without a policy, which reads as nullopt.
  EXPECT_TRUE(testing::failure_text([&] { get_bucket_policy("no-such-bucket-anywhere", std::nullopt, profile.id, *store_); })
                  .starts_with("S3 error: Could not read bucket policy: service error"));
}

TEST_F(BucketCommands, AnotherUsersBucketIsRefusedByTheService) {
  const records::Profile owner = add_gateway_profile("Owner", env_->main_user);
  const std::string bucket = new_bucket_name("bm-owner");
  create_bucket(bucket, env_->region, owner.id, *store_, *clients_);

  const records::Profile stranger = add_gateway_profile("Stranger", env_->second_user);
  // Without this switch the owner could still be the active profile, and the stranger's calls
  // would stop at the profile check before reaching the gateway.
  set_active_profile(stranger.id, *store_);
  const auto taken = testing::failure_text([&] { create_bucket(bucket, env_->region, stranger.id, *store_, *clients_); });
  EXPECT_TRUE(taken.starts_with("S3 error: Could not create bucket: service error")) << taken;
  const auto read = testing::failure_text([&] { get_bucket_policy(bucket, std::nullopt, stranger.id, *store_); });
  EXPECT_TRUE(read.starts_with("S3 error: Could not read bucket policy: service error")) << read;
  EXPECT_NE(read.find("AccessDenied"), std::string::npos) << read;
  // The save fails at its first step, reading the current policy for the comparison, so the text
  // speaks of a read although a save was asked for.
  const auto save = testing::failure_text([&] { put_bucket_policy(bucket, std::nullopt, "{}", std::nullopt, stranger.id, *store_); });
  EXPECT_TRUE(save.starts_with("S3 error: Could not read bucket policy: ")) << save;
  const auto removal = testing::failure_text([&] { delete_bucket(bucket, std::nullopt, bucket, stranger.id, *store_, *clients_); });
  EXPECT_TRUE(removal.starts_with("S3 error: Could not delete bucket. It must be empty, including object versions and "
                                  "delete markers: service error"))
      << removal;
  // No secret reaches a message.
  EXPECT_EQ(removal.find(env_->second_user.secret_access_key), std::string::npos);

  // The stranger's listing does not show it.
  const auto rows = list_buckets(*store_, *clients_);
  EXPECT_TRUE(std::none_of(rows.begin(), rows.end(), [&](const auto& r) { return r.name == bucket; }));
}

TEST_F(BucketCommands, ConnectionTestAgainstTheGateway) {
  records::Profile form = testing::custom_profile(env_->endpoint, "", std::nullopt, env_->region,
                                                  env_->main_user.access_key_id, env_->main_user.secret_access_key);
  form.name = "Form";
  // The form was never added to the store; test_connection works from the profile it is given and
  // reports failure in its result.
  const auto ok = test_connection(form, *store_);
  EXPECT_TRUE(ok.success) << ok.message;
  EXPECT_TRUE(ok.message.starts_with("Connected successfully! Found ")) << ok.message;
  EXPECT_EQ(ok.region, env_->region);

  // A new profile is tested with what the form holds, even an empty secret.
  records::Profile empty_secret = testing::custom_profile(env_->endpoint, "", std::nullopt, env_->region,
                                                          env_->main_user.access_key_id, "");
  // The request is still signed, only with an empty key, so the gateway answers with a signature
  // mismatch. An unsaved profile has no stored secret to fall back on.
  const auto unsigned_test = test_connection(empty_secret, *store_);
  EXPECT_FALSE(unsigned_test.success);
  EXPECT_EQ(unsigned_test.message, "Connection failed: SignatureDoesNotMatch: No message");
  EXPECT_EQ(unsigned_test.bucket_count, std::nullopt);

  // A saved profile opened with its secret field empty is tested with the stored secret.
  const records::Profile saved = add_gateway_profile("Saved", env_->main_user);
  // The copy keeps the identity of the saved profile, unlike the unsaved form above, whose empty
  // secret was used as it stood.
  records::Profile reopened = saved;
  std::get<records::credential::CustomEndpoint>(reopened.credential_type).secret_access_key = records::SecretInput();
  EXPECT_TRUE(test_connection(reopened, *store_).success);

  // The .invalid domain is reserved and does not resolve, so the test fails at name lookup and the
  // user gets advice in place of a service code.
  records::Profile nowhere = testing::custom_profile("http://no-such-host.invalid:9000", "", std::nullopt, std::nullopt);
  const auto unreachable = test_connection(nowhere, *store_);
  EXPECT_FALSE(unreachable.success);
  EXPECT_EQ(unreachable.message,
            "Connection failed: Could not reach the endpoint. Please verify the endpoint URL is correct (e.g., "
            "https://s3.us-east-1.amazonaws.com) and that your network can reach it.");
}

}  // namespace
}  // namespace quelt::commands
