// The profile commands over a profile store in a temporary folder (file-only secrets): their
// refusals, the active profile, secrets moving to fresh keys, and saves that fail.

#include "commands/profiles.hpp"

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "credentials/endpoints.hpp"
#include "credentials/profile_manager.hpp"
#include "records/record.hpp"
#include "support/failure_text.hpp"
#include "support/profiles.hpp"
#include "support/recording_transport.hpp"
#include "support/temp_dir.hpp"

namespace quelt::commands {
namespace {

using credentials::ProfileManager;
using records::Profile;

// An empty secret stands for a form whose secret field was left blank, which adding refuses and
// updating takes as "keep the stored one". No id is set, so the store has to assign one.
Profile new_profile(const std::string& name, const std::string& secret = "secret-1") {
  Profile p = testing::custom_profile("https://s3.example.com", "", std::nullopt, "eu-west-1", "AKID", secret);
  p.name = name;
  return p;
}

// A credential type that the endpoint check refuses, used where a command must turn a profile
// down.
Profile manual_profile(const std::string& name) {
  Profile p;
  p.name = name;
  p.credential_type = records::credential::Manual{"AKID", records::SecretInput("s")};
  return p;
}

// Works only for custom endpoint profiles: std::get throws std::bad_variant_access for any other
// credential type.
std::string secret_of(const Profile& p) {
  const auto& c = std::get<records::credential::CustomEndpoint>(p.credential_type);
  return c.secret_access_key.reveal();
}

class ProfileCommands : public ::testing::Test {
 protected:
  void SetUp() override { open(); }
  // Also called in the middle of tests, after store_.reset(), so that what is checked next was
  // read back from the files and not left over in memory.
  void open() {
    auto opened = ProfileManager::open(dir_.path(), true);
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    store_ = std::move(*opened);
  }
  /// The secret the store holds under a credential-store key.
  std::optional<std::string> stored_secret(const std::string& key) {
    // The probe is never saved. Its empty secret and its secret_ref make the store look up the
    // given key, which also works for keys that no profile uses any more.
    Profile probe = new_profile("probe", "");
    probe.id = key;
    probe.secret_ref = key;
    const auto lock = store_->read_lock();
    return store_->load_profile_secret(probe);
  }
  std::vector<std::string> names() {
    std::vector<std::string> out;
    for (const auto& p : list_profiles(*store_)) out.push_back(p.name);
    return out;
  }

  // Declared before store_ and therefore destroyed after it, so the folder outlives the store that
  // works in it.
  testing::TempDir dir_;
  std::shared_ptr<ProfileManager> store_;
};

TEST_F(ProfileCommands, Refusals) {
  const Profile work = add_profile(new_profile("Work"), *store_);
  // The expected text is taken from the check itself, so the commands must report the same refusal
  // word for word without the test repeating it.
  const auto refusal_of = [](const Profile& p) { return credentials::validate_profile_endpoint(p).error().display(); };
  ASSERT_TRUE(refusal_of(manual_profile("Old")).starts_with("Configuration error: "));

  // The name is free and only the id is taken, so the refusal must come from the id check.
  Profile same_id = new_profile("Other");
  same_id.id = work.id;
  // Each entry runs one command that must fail, with the exact text expected. All of them share
  // one store, so a refused call that still changed something would show in the checks after the
  // loop.
  const struct {
    const char* what;
    std::function<void()> run;
    std::string text;
  } table[] = {
      {"get unknown", [&] { get_profile("nope", *store_); }, "Profile not found: nope"},
      {"update unknown", [&] { update_profile("nope", new_profile("X"), *store_); }, "Profile not found: nope"},
      {"delete unknown", [&] { delete_profile("nope", *store_); }, "Profile not found: nope"},
      {"activate unknown", [&] { set_active_profile("nope", *store_); }, "Profile not found: nope"},
      {"add taken name", [&] { add_profile(new_profile("Work"), *store_); }, "Profile already exists: Work"},
      {"add taken id", [&] { add_profile(same_id, *store_); }, "Profile already exists: " + work.id},
      {"add without secret", [&] { add_profile(new_profile("Empty", ""), *store_); },
       "Invalid credentials: Enter a secret access key; the stored secret could not be read."},
      {"add older type", [&] { add_profile(manual_profile("Old"), *store_); }, refusal_of(manual_profile("Old"))},
      {"update to older type", [&] { update_profile(work.id, manual_profile("Work"), *store_); },
       refusal_of(manual_profile("Work"))},
      {"local credentials", [] { check_aws_environment(); },
       "plain: This build connects with an access key and an endpoint; AWS credentials from this computer are not "
       "supported."},
      {"local profiles", [] { discover_local_profiles(); },
       "plain: This build connects with an access key and an endpoint; AWS credentials from this computer are not "
       "supported."},
      {"sso", [] { login_sso("default"); },
       "plain: This build connects with an access key and an endpoint; AWS credentials from this computer are not "
       "supported."},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(testing::failure_text(c.run), c.text);
  }
  // Nothing of the refused calls stayed behind.
  EXPECT_EQ(names(), std::vector<std::string>{"Work"});
  EXPECT_EQ(get_active_profile(*store_)->id, work.id);
}

TEST_F(ProfileCommands, FirstProfileBecomesActiveAndNamesAreExact) {
  EXPECT_FALSE(get_active_profile(*store_).has_value());
  const Profile first = add_profile(new_profile("Work"), *store_);
  EXPECT_TRUE(first.is_default);
  EXPECT_EQ(first.id.size(), 36u);
  // In the text form of a UUID, with groups of 8, 4, 4, 4 and 12 characters, index 14 opens the
  // third group and holds the version digit; 4 marks a random UUID.
  EXPECT_EQ(first.id[14], '4');
  ASSERT_TRUE(first.secret_ref.has_value());
  // The secret is stored under a key of its own and not under the profile id, which lets an update
  // write a new secret beside the old one.
  EXPECT_NE(*first.secret_ref, first.id);
  EXPECT_TRUE(first.created_at.has_value());
  EXPECT_EQ(first.created_at, first.updated_at);
  EXPECT_EQ(secret_of(first), "secret-1");

  const Profile second = add_profile(new_profile("work"), *store_);  // another name: case counts
  EXPECT_FALSE(second.is_default);
  add_profile(new_profile("Work-b"), *store_);
  add_profile(new_profile("A"), *store_);
  EXPECT_EQ(get_active_profile(*store_)->id, first.id);
  // Plain byte order: capitals sort before small letters, so "work" comes last, and a name sorts
  // before a longer one that starts with it.
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "Work", "Work-b", "work"}));
  // Results never carry a secret.
  const std::string answer = *records::write_compact(list_profiles(*store_));
  EXPECT_EQ(answer.find("secret-1"), std::string::npos);
  EXPECT_EQ(answer.find("secret_access_key"), std::string::npos);
}

// Every update moves the secret to a fresh key, even when the secret itself stays the same, and
// the old key is removed afterwards.
TEST_F(ProfileCommands, UpdateKeepsTheSecretUnderANewKey) {
  const Profile added = add_profile(new_profile("Work"), *store_);
  const std::string old_ref = *added.secret_ref;
  ASSERT_EQ(stored_secret(old_ref), "secret-1");

  Profile changed = new_profile("Work", "");  // the form left the secret empty
  // The id passed as the argument decides which profile is changed; the one inside the form has no
  // effect.
  changed.id = "ignored";
  changed.region = "us-west-2";
  const Profile updated = update_profile(added.id, changed, *store_);
  EXPECT_EQ(updated.id, added.id);
  EXPECT_EQ(updated.region, "us-west-2");
  EXPECT_EQ(updated.created_at, added.created_at);
  EXPECT_NE(updated.updated_at, added.updated_at);
  EXPECT_TRUE(updated.is_default);
  ASSERT_TRUE(updated.secret_ref.has_value());
  EXPECT_NE(*updated.secret_ref, old_ref);
  EXPECT_EQ(stored_secret(*updated.secret_ref), "secret-1");
  EXPECT_EQ(stored_secret(old_ref), std::nullopt);
  // The old secret is really gone and not merely noted for a later deletion.
  EXPECT_TRUE(store_->data().pending_secret_deletions.empty());
  EXPECT_EQ(secret_of(get_profile(added.id, *store_)), "secret-1");

  // A new secret replaces it; the name may stay, but not become another profile's.
  const Profile other = add_profile(new_profile("Other"), *store_);
  const Profile renewed = update_profile(added.id, new_profile("Work", "secret-2"), *store_);
  EXPECT_EQ(secret_of(get_profile(added.id, *store_)), "secret-2");
  EXPECT_EQ(stored_secret(*updated.secret_ref), std::nullopt);
  // A refused rename must stop before the secret is touched. The form carries "secret-1", so a
  // refusal that came too late would show as a changed secret_ref here or as the wrong secret
  // after reopening.
  EXPECT_EQ(testing::failure_text([&] { update_profile(added.id, new_profile("Other"), *store_); }),
            "Profile already exists: Other");
  EXPECT_EQ(get_profile(added.id, *store_).secret_ref, renewed.secret_ref);
  EXPECT_FALSE(get_profile(other.id, *store_).is_default);

  // What was saved is what a new store reads back, secrets included.
  store_.reset();
  open();
  EXPECT_EQ(secret_of(get_profile(added.id, *store_)), "secret-2");
  EXPECT_EQ(get_active_profile(*store_)->id, added.id);
}

// With two profiles only B can take over, so the test does not settle which of several would be
// chosen. Deleting the last profile leaves none active, and a deleted profile's secret goes with
// it.
TEST_F(ProfileCommands, DeletingTheActiveProfileActivatesAnother) {
  const Profile a = add_profile(new_profile("A"), *store_);
  const Profile b = add_profile(new_profile("B"), *store_);
  delete_profile(a.id, *store_);
  const auto active = get_active_profile(*store_);
  ASSERT_TRUE(active.has_value());
  EXPECT_EQ(active->id, b.id);
  EXPECT_TRUE(active->is_default);
  EXPECT_EQ(stored_secret(*a.secret_ref), std::nullopt);
  delete_profile(b.id, *store_);
  EXPECT_FALSE(get_active_profile(*store_).has_value());
  EXPECT_TRUE(list_profiles(*store_).empty());
}

TEST_F(ProfileCommands, LockedProfilesCannotBecomeActive) {
  // A locked profile arrives only from an older profiles.json.
  testing::write_text(dir_ / "profiles.json", R"({"profiles": {
    "m1": {"id": "m1", "name": "B old", "credential_type": {"type": "Manual", "access_key_id": "AK", "secret_access_key": "old-secret"},
           "region": null, "is_default": false},
    "e1": {"id": "e1", "name": "A env", "credential_type": {"type": "Environment"}, "region": null,
           "is_default": false},
    "c1": {"id": "c1", "name": "C ok", "credential_type": {"type": "CustomEndpoint",
           "endpoint_url": "https://s3.example.com", "access_key_id": "AK"}, "region": null, "is_default": true}},
    "active_profile_id": "c1"})");
  // The file was written behind the store's back, so only a newly opened store sees it.
  store_.reset();
  open();
  // Locking depends on the credential type. c1 has no secret in the file and is still not locked,
  // and e1 comes first although the file names m1 before it.
  EXPECT_EQ(list_locked_profiles(*store_), (std::vector<std::string>{"e1", "m1"}));
  const std::string refusal = testing::failure_text([&] { set_active_profile("m1", *store_); });
  EXPECT_EQ(refusal, credentials::validate_profile_endpoint(get_profile("m1", *store_)).error().display());
  EXPECT_EQ(get_active_profile(*store_)->id, "c1");

  // Edited into an endpoint profile, the locked one keeps its secret without it being typed again.
  const Profile unlocked = update_profile("m1", new_profile("B old", ""), *store_);
  EXPECT_EQ(secret_of(get_profile("m1", *store_)), "old-secret");
  EXPECT_EQ(stored_secret(*unlocked.secret_ref), "old-secret");
  set_active_profile("m1", *store_);
  EXPECT_EQ(get_active_profile(*store_)->id, "m1");

  // A locked profile can still be deleted. m1 was unlocked by its update, so e1 was the last one.
  delete_profile("e1", *store_);
  EXPECT_TRUE(list_locked_profiles(*store_).empty());
}

// A change writes its secret before profiles.json, so a save that fails between the two must take
// back the new secret and leave the old one in place.
TEST_F(ProfileCommands, FailedSavesChangeNothing) {
  const Profile a = add_profile(new_profile("A"), *store_);
  const Profile b = add_profile(new_profile("B"), *store_);
  const records::ProfilesData before = store_->data();
  // Kept as text so that the original file can be put back at the end, once the folder in its
  // place is gone.
  const std::string file_before = testing::read_text(dir_ / "profiles.json");

  // profiles.json cannot be replaced while a folder stands in its place; secrets.json can.
  std::filesystem::remove(dir_ / "profiles.json");
  std::filesystem::create_directory(dir_ / "profiles.json");

  const struct {
    const char* what;
    std::function<void()> run;
  } changes[] = {
      {"add", [&] { add_profile(new_profile("C", "secret-c"), *store_); }},
      {"update", [&] { update_profile(a.id, new_profile("A2", "secret-new"), *store_); }},
      {"delete", [&] { delete_profile(a.id, *store_); }},
      {"activate", [&] { set_active_profile(b.id, *store_); }},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.what);
    // The text after << is evaluated only if the check fails, and it then runs the change a second
    // time.
    EXPECT_TRUE(testing::failure_text(c.run).starts_with("IO error: ")) << testing::failure_text(c.run);
    // The data in memory must match as well, otherwise the program would go on showing a change
    // that is lost at the next start.
    EXPECT_EQ(store_->data(), before);
  }
  // The secrets stored for the refused versions were removed again; the old ones still work.
  const std::string secrets_after = testing::read_text(dir_ / "secrets.json");
  // "secret-c" and "secret-new" are used nowhere else in this test, so finding either in the file
  // means a refused change left its secret behind.
  EXPECT_EQ(secrets_after.find("secret-c"), std::string::npos) << secrets_after;
  EXPECT_EQ(secrets_after.find("secret-new"), std::string::npos) << secrets_after;
  EXPECT_EQ(secret_of(get_profile(a.id, *store_)), "secret-1");
  EXPECT_EQ(get_active_profile(*store_)->id, a.id);

  // With the original profiles.json back, the secrets must still fit it. This would fail if the
  // refused update or delete of A had already removed the secret its old entry points to.
  std::filesystem::remove(dir_ / "profiles.json");
  testing::write_text(dir_ / "profiles.json", file_before);
  store_.reset();
  open();
  EXPECT_EQ(names(), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(secret_of(get_profile(a.id, *store_)), "secret-1");
}

// Checking that a name is free and adding the profile must be one step. If they were separate, two
// threads could both find "Same" free and both add it.
TEST_F(ProfileCommands, ConcurrentAddsOfOneNameLetOneThrough) {
  constexpr int kAdders = 8;
  std::atomic<int> added{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> adders;
  for (int i = 0; i < kAdders; ++i) {
    adders.emplace_back([&] {
      const std::string error = testing::failure_text([&] { add_profile(new_profile("Same"), *store_); });
      // "(no error)" is the text failure_text returns when the call went through.
      if (error == "(no error)") {
        ++added;
      } else if (error == "Profile already exists: Same") {
        ++refused;
      } else {
        // An unexpected error is reported with its text, since it would otherwise appear only as
        // counts that do not add up to 8.
        ADD_FAILURE() << error;
      }
    });
  }
  // All threads are joined before the counters are read, and before the locals they hold by
  // reference go away.
  for (auto& t : adders) t.join();
  EXPECT_EQ(added, 1);
  EXPECT_EQ(refused, kAdders - 1);
  EXPECT_EQ(names(), std::vector<std::string>{"Same"});
}

TEST_F(ProfileCommands, ConnectionTestAnswers) {
  const std::string list_page =
      "<ListAllMyBucketsResult><Buckets><Bucket><Name>a</Name></Bucket><Bucket><Name>b</Name></Bucket></Buckets>"
      "</ListAllMyBucketsResult>";
  // The error code decides, not the status: both 403 cases are refusals, but AccessDenied means
  // the key was recognised and counts as connected with 0 buckets, while InvalidAccessKeyId is a
  // failure. Region and bucket count are set only on success.
  const struct {
    const char* what;
    testing::CannedAnswer answer;
    records::ConnectionTest expected;
  } table[] = {
      {"listed", {200, {}, list_page}, {true, "Connected successfully! Found 2 bucket(s)", "eu-west-1", 2}},
      {"empty account",
       {200, {}, "<ListAllMyBucketsResult><Buckets></Buckets></ListAllMyBucketsResult>"},
       {true, "Connected successfully! Found 0 bucket(s)", "eu-west-1", 0}},
      {"may not list",
       {403, {}, "<Error><Code>AccessDenied</Code><Message></Message></Error>"},
       {true,
        "Connected! (Note: You are authenticated, but lack permission to list all buckets. You may need to enter "
        "bucket names manually or use a direct link.)",
        "eu-west-1", 0}},
      {"refused key",
       {403, {}, "<Error><Code>InvalidAccessKeyId</Code><Message>Unknown key</Message></Error>"},
       {false, "Connection failed: InvalidAccessKeyId: Unknown key", std::nullopt, std::nullopt}},
      {"no error document", {500, {}, ""}, {false, "Connection failed: Unknown: No message", std::nullopt, std::nullopt}},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.what);
    // A new transport for each case, so that the count below covers one test alone: a single
    // request and no repetition, not even after the 500.
    auto transport = std::make_shared<testing::RecordingTransport>();
    transport->answer(c.answer);
    EXPECT_EQ(test_connection(new_profile("Form"), *store_, transport), c.expected);
    EXPECT_EQ(transport->requests().size(), 1u);
  }

  // Older credential types are answered with the refusal, and nothing is sent.
  auto transport = std::make_shared<testing::RecordingTransport>();
  const auto old = test_connection(manual_profile("Old"), *store_, transport);
  EXPECT_FALSE(old.success);
  EXPECT_EQ(old.message, credentials::validate_profile_endpoint(manual_profile("Old")).error().display());
  EXPECT_EQ(old.region, std::nullopt);
  EXPECT_EQ(old.bucket_count, std::nullopt);
  EXPECT_TRUE(transport->requests().empty());
  // Nothing was saved by any test.
  EXPECT_TRUE(list_profiles(*store_).empty());
}

}  // namespace
}  // namespace quelt::commands
