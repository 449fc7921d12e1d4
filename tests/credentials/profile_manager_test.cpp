/*
 * Runs ProfileManager against fresh temporary folders and checks what it reads from profiles.json,
 * what it writes back and which stored secrets it keeps. Many tests seed profiles.json, and some
 * also secrets.json, before opening the manager, because parsing, the retry of pending deletions
 * and the removal of orphaned secrets all happen during the open. Results are read back from the
 * manager's data, the files on disk, the fixture's in-memory keychain and the captured log lines.
 * The tests that edit through mutable_data take a snapshot first, then refresh the default flags
 * and call persist_or_rollback with that snapshot.
 */
#include "credentials/profile_manager.hpp"

#include <sys/stat.h>

#include <regex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "credentials/keychain_fakes.hpp"
#include "credentials/secret_store.hpp"
#include "support/temp_dir.hpp"

namespace quelt::credentials {
namespace {

using quelt::testing::read_text;
using quelt::testing::TempDir;
using quelt::testing::write_text;
using testing::CapturedLog;
using testing::FakeKeychain;

// CapturedLog attaches to the logger of this name, so it must equal the target the manager logs
// under; otherwise every expected line would be missing.
constexpr std::string_view kManagerLog = "quelt_data_lib::credentials::manager";
// An owned string because FakeKeychain::get takes std::string references. Entries sit under this
// service, with accounts such as "quelt-data-ref-1".
const std::string kService{kKeychainService};

// The extra credential text is pasted straight after the access key id, so it must begin with its
// own comma, as in `, "secret_access_key": "OLDSECRET"`. Nothing is escaped: id and name must not
// contain quotes or backslashes.
std::string profile_json(std::string_view id, std::string_view name, bool is_default = false,
                         std::string_view extra_credential = "") {
  // Doubled braces print as single ones. The result starts with `{"id"`, and the orphan test
  // relies on that when it inserts a field at index 1.
  return fmt::format(
      R"({{"id": "{}", "name": "{}", "credential_type": {{"type": "CustomEndpoint", "endpoint_url": "https://s3.example.com", "access_key_id": "AK"{}}}, "region": null, "is_default": {}}})",
      id, name, extra_credential, is_default ? "true" : "false");
}

// With the default empty secret this looks like a profile whose secret lives elsewhere. No
// secret_ref is set, so the profile's own id names its entry unless a test adds one.
records::Profile custom_profile_with(std::string id, std::string secret = "") {
  records::Profile p;
  p.id = std::move(id);
  // Built from p.id, because the parameter id has already been moved from.
  p.name = "Profile " + p.id;
  p.credential_type = records::credential::CustomEndpoint{"https://s3.example.com", "AK", records::SecretInput(std::move(secret))};
  return p;
}

// Works for custom endpoint profiles only; std::get throws on another credential kind, which fails
// the calling test.
std::string secret_of(const records::Profile& p) {
  return std::get<records::credential::CustomEndpoint>(p.credential_type).secret_access_key.reveal();
}

// Looks only at the top level of the folder and matches on the prefix; the order of the result is
// unspecified, so callers check the count before using an element.
std::vector<std::filesystem::path> invalid_copies(const std::filesystem::path& dir) {
  std::vector<std::filesystem::path> found;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    if (entry.path().filename().string().starts_with("profiles.invalid-")) found.push_back(entry.path());
  }
  return found;
}

// The keychain belongs to the fixture and not to a manager, so its entries and set failures
// survive a second open() in the same test. That is how reopening is simulated.
struct ProfileManagerFixture : ::testing::Test {
  TempDir dir;
  std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();

  std::filesystem::path file() const { return dir / "profiles.json"; }
  std::shared_ptr<ProfileManager> open() {
    // Each call builds a new SecretStore over the same folder and keychain. A failed open is
    // recorded as a test failure and gives nullptr; the streamed error() is evaluated only in that
    // case.
    auto manager = ProfileManager::open(dir.path(), std::make_shared<SecretStore>("quelt-data", dir.path(), false, keychain));
    EXPECT_TRUE(manager) << manager.error().display();
    return manager ? *manager : nullptr;
  }
};

TEST_F(ProfileManagerFixture, NoFileStartsEmptyAndWritesNothing) {
  // Must exist before open(), since lines are captured only while this object is alive and the
  // expected one is logged during the open.
  CapturedLog log(kManagerLog);
  auto manager = open();
  EXPECT_TRUE(log.contains("info|No profiles file found. Creating new."));
  EXPECT_TRUE(manager->data().profiles.empty());
  EXPECT_FALSE(manager->load_active_profile());
  EXPECT_FALSE(std::filesystem::exists(file()));
  // guard_active_profile reports failure by throwing AppError, unlike the calls that return an
  // expected value. FAIL() is reached only if nothing was thrown.
  try {
    (void)guard_active_profile(*manager, "anything");
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "Profile not found: No active profile");
  }
}

// Every layout of the file, and the choice of the active profile.
TEST_F(ProfileManagerFixture, LayoutsAreReadAndNormalised) {
  // An empty id is checked only through the total count and the UUID pattern below, as a generated
  // value cannot be known beforehand.
  struct Case {
    std::string name;
    std::string text;
    std::vector<std::string> ids;            // empty entries: a generated UUID
    std::optional<std::string> active;       // "*": some profile
  };
  // The active profile is chosen in steps: the stored id if that profile exists, else the one
  // flagged as default, else some profile. With "gone" stored and b flagged, b becomes active. In
  // the map whose one id is "profiles", the value is itself a profile with id "z", so it ends up
  // under "z" and not under its map key.
  const Case cases[] = {
      {"current layout",
       fmt::format(R"({{"profiles": {{"a": {}, "b": {}}}, "active_profile_id": "b", "pending_secret_deletions": []}})",
                   profile_json("a", "A", true), profile_json("b", "B")),
       {"a", "b"}, "b"},
      {"active id of a removed profile: the default one",
       fmt::format(R"({{"profiles": {{"a": {}, "b": {}}}, "active_profile_id": "gone"}})", profile_json("a", "A"),
                   profile_json("b", "B", true)),
       {"a", "b"}, "b"},
      {"no default either: some profile",
       fmt::format(R"({{"profiles": {{"a": {}, "b": {}}}, "active_profile_id": "gone"}})", profile_json("a", "A"),
                   profile_json("b", "B")),
       {"a", "b"}, "*"},
      {"empty id takes the map key", fmt::format(R"({{"profiles": {{"k": {}}}}})", profile_json("", "K")), {"k"}, "k"},
      {"earlier map layout", fmt::format(R"({{"m": {}}})", profile_json("m", "M")), {"m"}, "m"},
      {"earlier map whose one id is \"profiles\"", fmt::format(R"({{"profiles": {}}})", profile_json("z", "Z")), {"z"}, "z"},
      {"earlier array layout, one id twice: the later wins",
       fmt::format("[{}, {}]", profile_json("x", "first"), profile_json("x", "second")), {"x"}, "x"},
      {"earlier array layout without ids", fmt::format("[{}, {}]", profile_json("", "one"), profile_json("", "two")),
       {"", ""}, "*"},
      {"empty current layout", R"({"active_profile_id": null})", {}, std::nullopt},
  };
  // Each case gets its own folder, so no profiles.json from an earlier case can influence the next
  // one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir d;
    write_text(d / "profiles.json", c.text);
    auto opened = ProfileManager::open(d.path(), std::make_shared<SecretStore>("quelt-data", d.path(), true));
    ASSERT_TRUE(opened) << opened.error().display();
    const auto& data = (*opened)->data();
    // The count comes first so that surplus profiles are noticed: the array with "x" twice must
    // give one profile, and the array without ids must still give two.
    ASSERT_EQ(data.profiles.size(), c.ids.size());
    for (const auto& id : c.ids) {
      if (!id.empty()) {
        EXPECT_TRUE(data.profiles.contains(id)) << id;
      }
    }
    for (const auto& [key, profile] : data.profiles) {
      EXPECT_EQ(key, profile.id);
      // Either a single letter, as in the ids given above, or a lower-case version 4 UUID: the
      // third group starts with 4 and the fourth with 8, 9, a or b.
      EXPECT_TRUE(std::regex_match(key, std::regex("[a-z]|[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"))) << key;
      // The flag follows the active id, not the file. In the first case the file flags a but names
      // b as active, so after loading a is false and b is true. Without an active id the
      // comparison is false for each profile.
      EXPECT_EQ(profile.is_default, data.active_profile_id == key);
    }
    if (!c.active) {
      EXPECT_FALSE(data.active_profile_id);
    } else if (*c.active == "*") {
      ASSERT_TRUE(data.active_profile_id);
      EXPECT_TRUE(data.profiles.contains(*data.active_profile_id));
    } else {
      EXPECT_EQ(data.active_profile_id, c.active);
    }
    // Only the duplicate-id case contains "x"; the name shows which of the two entries survived.
    if (data.profiles.contains("x")) {
      EXPECT_EQ(data.profiles.at("x").name, "second");
    }
  }
}

// The four texts fail at different depths: broken syntax, valid JSON of the wrong type, a wrong
// type under "profiles", and an array element whose name is a number. All of them must still let
// the manager open.
TEST_F(ProfileManagerFixture, TextThatIsNotProfileDataIsCopiedAsideAndTheStoreStartsEmpty) {
  for (const std::string text : {"not json {", "42", R"({"profiles": 5})", R"([{"name": 1}])"}) {
    SCOPED_TRACE(text);
    TempDir d;
    write_text(d / "profiles.json", text);
    CapturedLog log(kManagerLog);
    auto opened = ProfileManager::open(d.path(), std::make_shared<SecretStore>("quelt-data", d.path(), true));
    ASSERT_TRUE(opened) << opened.error().display();
    EXPECT_TRUE((*opened)->data().profiles.empty());
    const auto copies = invalid_copies(d.path());
    // Exactly one copy is expected, and the assertion stops here otherwise because the following
    // lines use copies[0].
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_TRUE(std::regex_match(copies[0].filename().string(),
                                 std::regex("profiles\\.invalid-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.json")));
    EXPECT_EQ(read_text(copies[0]), text);
    struct stat info {};
    ASSERT_EQ(::stat(copies[0].c_str(), &info), 0);
    // The mask leaves only the permission bits; 0600 lets the owner alone read and write. A
    // set-aside file can contain secrets in plain text, as older files did.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The original is copied, not moved, so it must still be in place with the same text.
    EXPECT_EQ(read_text(d / "profiles.json"), text);
    bool logged = false;
    // The parser's own message in the middle differs from text to text, so only the start and the
    // end of the line are compared.
    for (const auto& line : log.lines()) {
      logged = logged || (line.starts_with("error|Failed to parse profiles.json: ") &&
                          line.ends_with(fmt::format(". Original saved to \"{}\".", copies[0].string())));
    }
    EXPECT_TRUE(logged);
  }
}

// A file that cannot be read is reported and left as it is; nothing is copied or replaced.
TEST_F(ProfileManagerFixture, AnUnreadableFileIsRefusedAndLeftUntouched) {
  // The bytes ff and fe never occur in UTF-8. The text around them has the shape of JSON, yet the
  // result is an IoError and not the set-aside path used for text that fails to parse.
  write_text(file(), std::string("{\"profiles\": {}, \"x\": \"\xff\xfe\"}"));
  auto opened = ProfileManager::open(dir.path(), std::make_shared<SecretStore>("quelt-data", dir.path(), true));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), AppError::Kind::IoError);
  EXPECT_TRUE(invalid_copies(dir.path()).empty());
  EXPECT_EQ(read_text(file()), std::string("{\"profiles\": {}, \"x\": \"\xff\xfe\"}"));

  // A folder named profiles.json makes the read itself fail, and does so even for a user whom file
  // permissions would not stop.
  TempDir d;
  std::filesystem::create_directory(d / "profiles.json");  // reading fails
  opened = ProfileManager::open(d.path(), std::make_shared<SecretStore>("quelt-data", d.path(), true));
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().display(), "IO error: Is a directory");
  EXPECT_TRUE(std::filesystem::is_directory(d / "profiles.json"));
}

// The keychain stays empty here, so the secret returned for the active profile can come only from
// the file that was loaded.
TEST_F(ProfileManagerFixture, ASecretOfAnOlderFileIsUsedInMemoryAndDroppedByTheNextSave) {
  write_text(file(), fmt::format(R"({{"profiles": {{"a": {}}}, "active_profile_id": "a"}})",
                                 profile_json("a", "A", true, R"(, "secret_access_key": "OLDSECRET")")));
  auto manager = open();
  const auto active = manager->load_active_profile();
  ASSERT_TRUE(active);
  EXPECT_EQ(secret_of(*active), "OLDSECRET");
  ASSERT_TRUE(manager->save_profiles());
  const auto saved = read_text(file());
  EXPECT_EQ(saved.find("OLDSECRET"), std::string::npos);
  // Also pins the layout of the saved file: indented by two spaces per level, with profiles keyed
  // by id.
  EXPECT_NE(saved.find("\n  \"profiles\": {\n    \"a\": {"), std::string::npos) << saved;
}

TEST_F(ProfileManagerFixture, SecretsComeFromTheCredentialStore) {
  auto manager = open();
  auto p = custom_profile_with("p", "SK1");
  p.secret_ref = "ref-1";
  {
    // The lock is held across the secret, the data change and the save, so that the three count as
    // one change. The snapshot is taken before the first edit because it is what a failed save
    // would restore.
    auto lock = manager->write_lock();
    auto snapshot = manager->data();
    // The secret goes to the credential store from p, while the profile added next is a separate
    // copy without it. Reading "SK1" later therefore proves that it was fetched through
    // secret_ref.
    ASSERT_TRUE(manager->store_profile_secret(p));
    manager->mutable_data().profiles.emplace(p.id, custom_profile_with("p"));
    manager->mutable_data().profiles.at("p").secret_ref = "ref-1";
    manager->mutable_data().active_profile_id = "p";
    manager->refresh_default_flags();
    ASSERT_TRUE(manager->persist_or_rollback(std::move(snapshot)));
  }
  // The account is the store's name plus the secret_ref, not the profile id: "quelt-data" and
  // "ref-1" give "quelt-data-ref-1".
  EXPECT_EQ(keychain->get(kService, "quelt-data-ref-1"), "SK1");
  EXPECT_EQ(secret_of(manager->get_profile_by_id("p").value()), "SK1");
  EXPECT_EQ(manager->get_profile_by_id("q").error().display(), "Profile not found: q");
  EXPECT_EQ(secret_of(guard_active_profile(*manager, "p")), "SK1");
  // A profile that is not stored is looked up under its own key.
  EXPECT_EQ(secret_of(manager->with_profile_secret(custom_profile_with("unknown", "in memory"))), "in memory");

  // This copy has neither a secret nor a secret_ref, and the keychain holds nothing under
  // "quelt-data-p". An empty secret is refused instead of being stored as a blank one.
  const auto refused = manager->store_profile_secret(custom_profile_with("p"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Invalid credentials: Enter a secret access key; the stored secret could not be read.");

  // Reopened: the file names the profile, the credential store holds its secret.
  auto again = open();
  EXPECT_EQ(secret_of(again->load_active_profile().value()), "SK1");
  EXPECT_TRUE(again->data().profiles.at("p").is_default);
}

// The comparison is exact, including case, so "A" does not match "a". A missing expected id is
// refused as well; it does not mean that the check is skipped.
TEST(EnsureExpectedProfile, OnlyTheSameIdPasses) {
  EXPECT_TRUE(ensure_expected_profile("a", "a"));
  for (const std::optional<std::string>& expected : {std::optional<std::string>{}, std::optional<std::string>{"b"},
                                                     std::optional<std::string>{"A"}, std::optional<std::string>{""}}) {
    const auto checked = ensure_expected_profile(expected, "a");
    ASSERT_FALSE(checked);
    EXPECT_EQ(checked.error().display(), "Configuration error: The active profile changed. Copy or select the items again.");
  }
}

TEST_F(ProfileManagerFixture, AFailedSaveRestoresTheDataExactly) {
  write_text(file(), fmt::format(R"({{"profiles": {{"a": {}, "b": {}}}, "active_profile_id": "a", "pending_secret_deletions": ["old"]}})",
                                 profile_json("a", "A", true), profile_json("b", "B")));
  // Has to be set before open(), which already retries the queued deletions; if "old" were removed
  // there, the queue would be empty and its restoration could not be checked.
  keychain->remove_failure = KeychainFailure::platform("busy");  // keeps "old" pending
  auto manager = open();
  // A second copy besides the snapshot, because the snapshot is moved into persist_or_rollback and
  // is no longer available for the comparison.
  const auto before = manager->data();
  ASSERT_EQ(before.pending_secret_deletions, std::vector<std::string>{"old"});

  // profiles.json cannot be replaced: a folder stands in its place.
  std::filesystem::remove(file());
  // The inner folder keeps profiles.json from being an empty directory, which could simply be
  // removed to make room for the file.
  std::filesystem::create_directories(file() / "blocker");
  auto snapshot = manager->data();
  // The edits touch the profiles, the active id, the deletion queue and the default flags, so the
  // final equality fails if the rollback misses one of them.
  manager->mutable_data().profiles.erase("a");
  manager->mutable_data().active_profile_id = "b";
  manager->mutable_data().pending_secret_deletions.push_back("a");
  manager->refresh_default_flags();
  const auto saved = manager->persist_or_rollback(std::move(snapshot));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().kind(), AppError::Kind::IoError);
  EXPECT_EQ(manager->data(), before);
}

TEST_F(ProfileManagerFixture, PendingDeletionsAreRetriedAtStartAndKeptOnlyWhileTheyFail) {
  // Only "gone" has an entry; for "nowhere" the fake answers that no entry exists. Both must leave
  // the queue, so an entry that is already absent counts as deleted.
  keychain->put(kService, "quelt-data-gone", "1");
  write_text(file(), fmt::format(R"({{"profiles": {{"a": {}}}, "active_profile_id": "a", "pending_secret_deletions": ["gone", "nowhere"]}})",
                                 profile_json("a", "A", true)));
  auto manager = open();
  EXPECT_TRUE(manager->data().pending_secret_deletions.empty());
  EXPECT_EQ(keychain->get(kService, "quelt-data-gone"), std::nullopt);
  // The emptied queue must reach the file during the open as well, or the next start would load
  // the same ids again.
  EXPECT_NE(read_text(file()).find("\"pending_secret_deletions\": []"), std::string::npos);

  keychain->remove_failure = KeychainFailure::no_access("locked");
  {
    auto lock = manager->write_lock();
    manager->queue_secret_deletion(custom_profile_with("x"));
    // Queueing does not remove duplicates: the same profile twice gives "x" twice. The profile has
    // no secret_ref, so its id is what gets queued.
    manager->queue_secret_deletion(custom_profile_with("x"));
    records::Profile env;
    env.id = "env";
    manager->queue_secret_deletion(env);  // no secret: nothing to queue
    ASSERT_EQ(manager->data().pending_secret_deletions, (std::vector<std::string>{"x", "x"}));
    CapturedLog log(kManagerLog);
    manager->process_pending_secret_deletions();
    EXPECT_TRUE(log.contains("error|Secret cleanup pending; will retry on next startup: Keychain error: Couldn't access "
                             "platform secure storage: locked"));
    // A failed pass leaves the queue as it was, in order and with the duplicate, so that the
    // deletions can be tried again.
    EXPECT_EQ(manager->data().pending_secret_deletions, (std::vector<std::string>{"x", "x"}));
    // Deletes at once instead of going through the queue. Here the failure shows in the log, with
    // a different message from the one for queued deletions.
    manager->delete_profile_secret(custom_profile_with("y"));
    EXPECT_TRUE(log.contains("error|Profile secret cleanup failed: Keychain error: Couldn't access platform secure "
                             "storage: locked"));
  }
  // Once removal works again, a new manager must end its open with nothing queued.
  keychain->remove_failure.reset();
  auto reopened = open();
  EXPECT_TRUE(reopened->data().pending_secret_deletions.empty());
}

// ---- secrets that no profile names ---------------------------------------------------------------

constexpr std::string_view kRefA = "1b6c2a6e-5f0d-4c1e-9a7b-3d2e1f0a9b8c";     // a profile's secret_ref
constexpr std::string_view kIdB = "2c7d3b7f-6a1e-4d2f-8b8c-4e3f2a1b0c9d";      // a profile without one
constexpr std::string_view kPending = "3d8e4c8a-7b2f-4e3a-9c9d-5f4a3b2c1d0e";  // queued for deletion
// Both orphan ids have the same lower-case version 4 UUID form as the ids above, so form alone
// cannot tell them apart; only the profile data can.
constexpr std::string_view kOrphan1 = "4e9f5d9b-8c3a-4f4b-ad0e-6a5b4c3d2e1f";
constexpr std::string_view kOrphan2 = "5fa06eac-9d4b-4a5c-be1f-7b6c5d4e3f2a";

// Holds one example of each way an entry stays in use: by secret_ref, by profile id when there is
// no secret_ref, by the deletion queue, and by a profile kind that keeps no secret.
records::ProfilesData orphan_rule_data() {
  records::ProfilesData data;
  auto with_ref = custom_profile_with("p1");
  with_ref.secret_ref = std::string(kRefA);
  data.profiles.emplace("p1", with_ref);
  data.profiles.emplace(std::string(kIdB), custom_profile_with(std::string(kIdB)));
  // A profile kind without a secret still names its entry: that entry is kept.
  records::Profile env;
  env.id = "p3";
  env.secret_ref = std::string(kOrphan2);
  env.credential_type = records::credential::Environment{};
  data.profiles.emplace("p3", env);
  data.pending_secret_deletions = {std::string(kPending)};
  return data;
}

// A key is an orphan only if it is a bare lower-case UUID and nothing in the data names it. The
// prefixed keys and the upper-case spelling of kOrphan1 fail the first condition, kRefA and
// kPending the second.
TEST(OrphanProfileSecret, OnlyUnnamedEntriesOfTheProfileKindAreOrphans) {
  const auto data = orphan_rule_data();
  struct Case {
    std::string key;
    bool orphan;
  };
  const Case cases[] = {
      {std::string(kOrphan1), true},
      {std::string(kRefA), false},                    // named by secret_ref
      {std::string(kIdB), false},                     // named by id
      {std::string(kPending), false},                 // the pending deletions take it
      {std::string(kOrphan2), false},                 // named by a profile that keeps no secret
      {"backup-key-" + std::string(kOrphan1), false},  // other subsystems' entries
      {"sync-source-" + std::string(kOrphan1), false},
      {"sync-connection-c1", false},
      {"collector-client-identity", false},
      {"legacy-profile-id", false},  // an older id: nobody can tell whose it is
      {"4E9F5D9B-8C3A-4F4B-AD0E-6A5B4C3D2E1F", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_orphan_profile_secret(c.key, data), c.orphan) << c.key;
  // The same key that was kept above is an orphan against empty data. The answer is therefore only
  // as good as the profiles passed in, which must have been loaded successfully.
  EXPECT_TRUE(is_orphan_profile_secret(kRefA, records::ProfilesData{}));
}

// Uses the program's own writer, so the seeded file has the format that the store reads.
std::string secrets_file_text(const std::map<std::string, std::string>& secrets) {
  return *records::write_secrets_file(records::SecretsData{secrets});
}

std::map<std::string, std::string> secrets_in(const std::filesystem::path& dir) {
  return records::read_secrets_file(read_text(dir / "secrets.json"))->secrets;
}

TEST_F(ProfileManagerFixture, OpeningDropsTheOrphanedProfileSecretsFromTheFile) {
  // Replacing zero characters at index 1 inserts the field right after the opening brace, giving
  // `{"secret_ref": "...", "id": "p1", ...`.
  const std::string with_ref =
      profile_json("p1", "P1", true).replace(1, 0, fmt::format(R"("secret_ref": "{}", )", kRefA));
  write_text(file(), fmt::format(R"({{"profiles": {{"p1": {}, "{}": {}}}, "active_profile_id": "p1"}})", with_ref,
                                 kIdB, profile_json(kIdB, "B")));
  // The first two keys are named by a profile, through secret_ref and through id. The other three
  // are named by nobody but lack the bare UUID form, so they must stay too.
  const std::map<std::string, std::string> kept{{std::string(kRefA), "SECRET-A"},
                                                {std::string(kIdB), "SECRET-B"},
                                                {"backup-key-" + std::string(kOrphan1), "BACKUP-KEY"},
                                                {"collector-client-identity", "IDENTITY"},
                                                {"legacy-profile-id", "LEGACY"}};
  auto all = kept;
  all.emplace(kOrphan1, "ORPHAN-ONE");
  all.emplace(kOrphan2, "ORPHAN-TWO");
  write_text(dir / "secrets.json", secrets_file_text(all));

  CapturedLog log(kManagerLog);
  // No keychain is passed here; the secrets come from the secrets.json seeded above.
  auto opened = ProfileManager::open(dir.path(), std::make_shared<SecretStore>("quelt-data", dir.path(), true));
  ASSERT_TRUE(opened) << opened.error().display();
  EXPECT_EQ(secrets_in(dir.path()), kept);
  EXPECT_EQ(std::get<records::credential::CustomEndpoint>((*opened)->load_active_profile()->credential_type)
                .secret_access_key.reveal(),
            "SECRET-A");
  // The line gives the count and the keys in ascending order, so kOrphan1, starting with 4, comes
  // before kOrphan2, starting with 5.
  EXPECT_TRUE(
      log.contains(fmt::format("info|Removed 2 stored secret(s) that no profile uses: {}, {}", kOrphan1, kOrphan2)));
  // Both dropped values start with "ORPHAN" and no key contains that word, so this search would
  // find a secret value that had been logged.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("ORPHAN"), std::string::npos) << line;

  // Nothing left to drop: the file is not written again.
  const auto before = std::filesystem::last_write_time(dir / "secrets.json");
  ASSERT_TRUE(ProfileManager::open(dir.path(), std::make_shared<SecretStore>("quelt-data", dir.path(), true)));
  EXPECT_EQ(std::filesystem::last_write_time(dir / "secrets.json"), before);
}

// The profiles of a file that was set aside may still name every secret: nothing is dropped.
TEST_F(ProfileManagerFixture, NoSecretIsDroppedWhenTheProfilesFileWasSetAside) {
  write_text(file(), "not json {");
  const std::map<std::string, std::string> secrets{{std::string(kOrphan1), "S1"}};
  // Against the empty data that the manager starts with, this entry would count as an orphan, so
  // it survives only if the removal is skipped altogether.
  write_text(dir / "secrets.json", secrets_file_text(secrets));
  ASSERT_TRUE(ProfileManager::open(dir.path(), std::make_shared<SecretStore>("quelt-data", dir.path(), true)));
  EXPECT_EQ(secrets_in(dir.path()), secrets);
}

// A pending deletion that failed again stays queued, and its copy in the file stays for it.
TEST_F(ProfileManagerFixture, APendingDeletionThatFailsKeepsItsEntry) {
  write_text(file(), fmt::format(R"({{"profiles": {{}}, "pending_secret_deletions": ["{}"]}})", kPending));
  write_text(dir / "secrets.json",
             secrets_file_text({{std::string(kPending), "PENDING"}, {std::string(kOrphan1), "ORPHAN"}}));
  // Set before open(), because that is when the queued deletion is retried. The unnamed kOrphan1
  // is still dropped in the same open, while kPending stays because the queue names it.
  keychain->remove_failure = KeychainFailure::platform("the store is busy");
  auto manager = open();
  EXPECT_EQ(manager->data().pending_secret_deletions, std::vector<std::string>{std::string(kPending)});
  EXPECT_EQ(secrets_in(dir.path()), (std::map<std::string, std::string>{{std::string(kPending), "PENDING"}}));
}

}  // namespace
}  // namespace quelt::credentials
