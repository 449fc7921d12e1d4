/*
 * Checks how the secret store divides its work between a credential store and the file
 * secrets.json, using a fake credential store whose failures and call counts the tests control. A
 * write goes to the credential store and drops any copy in the file; if it is refused, the secret
 * lands in the file instead. On a read a file entry wins, then comes the current keychain entry,
 * then the older one, which is moved over. Failures and counters set on the fake stay until reset,
 * so the order of steps within a test matters. The last test drops the fake and lets threads and
 * processes change one folder together.
 */
#include "credentials/secret_store.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "credentials/keychain_fakes.hpp"
#include "records/secrets.hpp"
#include "support/temp_dir.hpp"

namespace quelt::credentials {
namespace {

using quelt::testing::read_text;
using quelt::testing::TempDir;
using quelt::testing::write_text;
using testing::CapturedLog;
using testing::FakeKeychain;

constexpr std::string_view kKeychainLog = "quelt_data_lib::credentials::keychain";
const std::string kStoreService{kKeychainService};
const std::string kLegacyService{kLegacyKeychainService};

// Members are initialised in the order declared, so dir and keychain must stay above store, which
// is built from both. GoogleTest makes a new fixture for each test, so nothing carries over.
struct SecretStoreFixture : ::testing::Test {
  TempDir dir;
  // Shared with the store, so a test can change or inspect the very object the store is calling.
  std::shared_ptr<FakeKeychain> keychain = std::make_shared<FakeKeychain>();
  SecretStore store{"quelt-data", dir.path(), false, keychain};

  std::filesystem::path file() const { return dir / "secrets.json"; }
  records::SecretsData file_data() const { return records::read_secrets_file(read_text(file())).value(); }
  // Replaces the whole file; entries not passed here are gone afterwards.
  void file_holds(std::map<std::string, std::string> secrets) const { write_text(file(), records::write_secrets_file({std::move(secrets)}).value()); }
};

TEST_F(SecretStoreFixture, StoreGoesToTheCredentialStoreAndLeavesNoCopyInTheFile) {
  // The stale copy of k1 has to go, since a file entry would win over the new value on the next
  // read, while the unrelated entry must survive.
  file_holds({{"k1", "old"}, {"other", "x"}});
  ASSERT_TRUE(store.store_secret("k1", "s3cret"));
  EXPECT_EQ(keychain->get(kStoreService, "quelt-data-k1"), "s3cret");
  EXPECT_EQ(file_data().secrets, (std::map<std::string, std::string>{{"other", "x"}}));
  EXPECT_EQ(store.read_secret("k1").value(), "s3cret");

  // Without a file, a successful store still leaves the empty record behind.
  TempDir fresh;
  SecretStore other("quelt-data", fresh.path(), false, keychain);
  ASSERT_TRUE(other.store_secret("k2", "v"));
  EXPECT_EQ(read_text(fresh / "secrets.json"), "{\n  \"secrets\": {}\n}");
}

TEST_F(SecretStoreFixture, TheFileWinsOverTheCredentialStore) {
  keychain->put(kStoreService, "quelt-data-k", "from keychain");
  file_holds({{"k", "from file"}});
  // A refused write leaves its value in the file alone, so the credential store may still hold an
  // older one.
  EXPECT_EQ(store.read_secret("k").value(), "from file");
}

// A credential store that refuses: writes land in the owner-only file, with the once-per-process
// note; reads then find them there.
TEST_F(SecretStoreFixture, RefusedWritesFallBackToAPrivateFile) {
  // One failure of each sort, access, platform and bad attribute, as the fallback must not depend
  // on which it was.
  const KeychainFailure failures[] = {KeychainFailure::no_access("no bus"), KeychainFailure::platform("broken"),
                                      KeychainFailure::invalid("account", "not text")};
  int n = 0;
  for (const auto& failure : failures) {
    SCOPED_TRACE(failure.text());
    keychain->write_failure = failure;
    // Reads fail as well, so the value read back below can only come from the file.
    keychain->read_failure = failure;
    // A key of its own per round (k1, k2, k3), so an entry from an earlier round cannot satisfy
    // the checks.
    const std::string key = fmt::format("k{}", ++n);
    CapturedLog log(kKeychainLog);
    ASSERT_TRUE(store.store_secret(key, "v" + key));
    EXPECT_TRUE(log.contains(fmt::format(
        "warning|Native keychain store failed for '{}', falling back to local secrets file: {}", key, failure.text())));
    EXPECT_EQ(file_data().secrets.at(key), "v" + key);
    EXPECT_EQ(store.read_secret(key).value(), "v" + key);
    // The key may appear in the log but the value may not. For k1 the value is "vk1", which the
    // quoted key 'k1' in a message does not match.
    for (const auto& line : log.lines()) EXPECT_EQ(line.find("v" + key), std::string::npos) << line;
  }
  struct stat info {};
  ASSERT_EQ(::stat(file().c_str(), &info), 0);
  // The mask drops the file type bits and keeps the permissions. The lock file next to it is held
  // to the same owner-only mode.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((dir / "secrets.json.lock").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(SecretStoreFixture, ReadOfAMissingKeyTriesEveryPlaceThenFails) {
  CapturedLog log(kKeychainLog);
  const auto read = store.read_secret("nowhere");
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().display(), "Keychain error: Secret not found in fallback storage");
  EXPECT_TRUE(log.contains("warning|Native keychain read failed for 'nowhere': No matching entry found in secure storage"));
  EXPECT_TRUE(log.contains("warning|Trying local secrets file for 'nowhere'"));
  // has_secret has no way to report an error, so a failed read simply becomes false.
  EXPECT_FALSE(store.has_secret("nowhere"));

  // When not even the entry can be formed, that failure is reported instead of the message about
  // the fallback storage.
  keychain->form_failure = KeychainFailure::too_long("account", 10);
  EXPECT_EQ(store.read_secret("x").error().display(),
            "Keychain error: Attribute 'account' is longer than platform limit of 10 chars");
}

// `find_secret` tells a secret that is nowhere from a store that could not be read: only the
// credential store's own "no entry" (and no file entry) gives none.
TEST_F(SecretStoreFixture, FindTellsAnAbsentSecretFromAFailedRead) {
  using Found = std::optional<std::string>;
  keychain->put(kStoreService, "quelt-data-kc", "from keychain");
  keychain->put(kLegacyService, "quelt-s3-client-old", "legacy");
  file_holds({{"f", "from file"}});
  EXPECT_EQ(store.find_secret("f").value(), Found("from file"));
  EXPECT_EQ(store.find_secret("kc").value(), Found("from keychain"));
  // The outer result is a success and the optional inside is empty: the search worked and found
  // nothing.
  EXPECT_EQ(store.find_secret("nowhere").value(), Found());
  EXPECT_EQ(store.find_secret("old").value(), Found("legacy"));
  EXPECT_EQ(keychain->get(kStoreService, "quelt-data-old"), "legacy");  // moved over, as a read does
  EXPECT_EQ(keychain->get(kLegacyService, "quelt-s3-client-old"), std::nullopt);

  // A file entry still wins while the credential store is out of reach.
  keychain->read_failure = KeychainFailure::no_access("the default collection is locked");
  EXPECT_EQ(store.find_secret("f").value(), Found("from file"));
  // Both keys must give the error, the one that exists and the one that does not, because a locked
  // store cannot say which is which.
  for (const char* key : {"kc", "nowhere"}) {
    EXPECT_EQ(store.find_secret(key).error().display(),
              "Keychain error: Couldn't access platform secure storage: the default collection is locked")
        << key;
  }
  keychain->read_failure.reset();
  keychain->form_failure = KeychainFailure::too_long("account", 10);
  EXPECT_EQ(store.find_secret("kc").error().display(),
            "Keychain error: Attribute 'account' is longer than platform limit of 10 chars");
  keychain->form_failure.reset();

  // The entry for kc is intact in the keychain, yet the lookup fails: a file entry would win, and
  // an unreadable file cannot rule one out.
  write_text(file(), "{not json");
  EXPECT_EQ(store.find_secret("kc").error().kind(), AppError::Kind::SerializationError);

  // Portable mode reads the file alone.
  TempDir portable_dir;
  SecretStore portable("quelt-data", portable_dir.path(), true, keychain);
  // The shared fake was already called by the steps above, so the count is compared with this
  // value and not with 0.
  const int calls = keychain->calls.load();
  EXPECT_EQ(portable.find_secret("kc").value(), Found());
  EXPECT_EQ(keychain->calls.load(), calls);
}

TEST_F(SecretStoreFixture, ALegacySecretIsMovedOnFirstRead) {
  keychain->put(kLegacyService, "quelt-s3-client-k", "legacy");
  file_holds({});
  EXPECT_TRUE(store.has_secret("k"));
  EXPECT_EQ(keychain->get(kStoreService, "quelt-data-k"), "legacy");
  EXPECT_EQ(keychain->get(kLegacyService, "quelt-s3-client-k"), std::nullopt);
  // The move goes from one keychain entry to the other and leaves nothing in the file.
  EXPECT_TRUE(file_data().secrets.empty());
}

TEST_F(SecretStoreFixture, ALegacySecretThatCannotBeWrittenLandsInTheFile) {
  keychain->put(kLegacyService, "quelt-s3-client-k", "legacy");
  keychain->write_failure = KeychainFailure::platform("read-only");
  CapturedLog log(kKeychainLog);
  EXPECT_EQ(store.read_secret("k").value(), "legacy");
  EXPECT_TRUE(log.contains(
      "warning|Keychain migration failed for 'k', using local fallback: Platform secure storage failure: read-only"));
  EXPECT_EQ(file_data().secrets.at("k"), "legacy");
  // The older entry is deleted only once the credential store has taken the new one, so a refused
  // write leaves it in place beside the file's copy.
  EXPECT_EQ(keychain->get(kLegacyService, "quelt-s3-client-k"), "legacy");
}

TEST_F(SecretStoreFixture, DeleteClearsEveryPlaceAndFailsOnlyOnARealFailure) {
  // A different value in each place, all for the same key; one delete has to clear all three.
  keychain->put(kStoreService, "quelt-data-a", "1");
  keychain->put(kLegacyService, "quelt-s3-client-a", "0");
  file_holds({{"a", "2"}, {"b", "3"}});
  ASSERT_TRUE(store.delete_secret("a"));
  EXPECT_EQ(keychain->get(kStoreService, "quelt-data-a"), std::nullopt);
  EXPECT_EQ(keychain->get(kLegacyService, "quelt-s3-client-a"), std::nullopt);
  EXPECT_EQ(file_data().secrets, (std::map<std::string, std::string>{{"b", "3"}}));

  {
    CapturedLog log(kKeychainLog);
    ASSERT_TRUE(store.delete_secret("b"));  // only in the file
    EXPECT_TRUE(log.contains("warning|Native keychain delete failed for 'b', clearing local fallback if present: No "
                             "matching entry found in secure storage"));
    EXPECT_TRUE(file_data().secrets.empty());
  }
  EXPECT_TRUE(store.delete_secret("nowhere"));

  file_holds({{"c", "4"}});
  keychain->remove_failure = KeychainFailure::no_access("collection is locked");
  const auto failed = store.delete_secret("c");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().display(), "Keychain error: Couldn't access platform secure storage: collection is locked");
  // The failed delete leaves the file entry too, so the secret is not half gone and the delete can
  // be repeated.
  EXPECT_EQ(file_data().secrets.at("c"), "4");
}

TEST_F(SecretStoreFixture, BlankFileIsEmptyAndABrokenOneStopsEveryOperationUntouched) {
  // A file of white space alone counts as having no secrets, not as broken, and a fallback write
  // can build on it.
  write_text(file(), " \n\t ");
  EXPECT_FALSE(store.has_secret("k"));
  keychain->write_failure = KeychainFailure::no_access("no bus");
  ASSERT_TRUE(store.store_secret("k", "v"));
  EXPECT_EQ(file_data().secrets.at("k"), "v");

  write_text(file(), "{not json");
  const auto expect_parse_error = [](const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::SerializationError);
    EXPECT_TRUE(e.display().starts_with("Serialization error: Failed to parse fallback secrets store: ")) << e.display();
  };
  expect_parse_error(store.read_secret("k").error());
  expect_parse_error(store.store_secret("k", "v").error());
  // From here the keychain accepts the write, but the store must still clear a possible copy from
  // the file, so the broken file fails the call.
  keychain->write_failure.reset();
  expect_parse_error(store.store_secret("k", "v").error());  // the keychain took it, the file did not
  expect_parse_error(store.delete_secret("k").error());
  // The broken content stays byte for byte, so whatever it held is not overwritten by an empty
  // record.
  EXPECT_EQ(read_text(file()), "{not json");
}

// Many keys at once: the same answers as `has_secret` key by key, from one search of each
// service; only a key that needs its older entry moved over is read (and moved).
TEST_F(SecretStoreFixture, HasSecretsAnswersAsEachReadWouldFromOneSearch) {
  // "kc" appears twice on purpose: the answer has one value per key asked, in the same order, so
  // six keys give six values.
  const std::vector<std::string> keys{"kc", "not-text", "old", "f", "nowhere", "kc"};
  // Both runs need the same start, and the first one changes its keychain by moving "old", so each
  // gets a fake filled by this function.
  const auto fill = [](FakeKeychain& k) {
    k.put(kStoreService, "quelt-data-kc", "from keychain");
    k.put(kStoreService, "quelt-data-not-text", "\xff\xfe");
    k.put(kStoreService, "quelt-data-other", "not asked");
    k.put(kLegacyService, "quelt-s3-client-old", "legacy");
  };
  const std::vector<bool> expected{true, false, true, true, false, true};
  {
    // Key by key, on a twin of the store.
    TempDir twin_dir;
    auto twin = std::make_shared<FakeKeychain>();
    fill(*twin);
    SecretStore one_by_one("quelt-data", twin_dir.path(), false, twin);
    write_text(twin_dir / "secrets.json", records::write_secrets_file({{{"f", "from file"}}}).value());
    std::vector<bool> answers;
    for (const auto& key : keys) answers.push_back(one_by_one.has_secret(key));
    ASSERT_EQ(answers, expected);
  }
  fill(*keychain);
  file_holds({{"f", "from file"}});
  EXPECT_EQ(store.has_secrets(keys), expected);
  // One search of the current service and one of the older service, however many keys are asked.
  EXPECT_EQ(keychain->lists.load(), 2);
  EXPECT_EQ(keychain->reads.load(), 2);  // "old": its current entry, then the older one
  EXPECT_EQ(keychain->get(kStoreService, "quelt-data-old"), "legacy");
  EXPECT_EQ(keychain->get(kLegacyService, "quelt-s3-client-old"), std::nullopt);

  // Every key has a current entry now: one search, no read.
  keychain->lists = 0;
  keychain->reads = 0;
  EXPECT_EQ(store.has_secrets(std::vector<std::string>{"kc", "old"}), (std::vector<bool>{true, true}));
  // The first search already settles both keys, so the older service is not searched at all.
  EXPECT_EQ(keychain->lists.load(), 1);
  EXPECT_EQ(keychain->reads.load(), 0);
  EXPECT_TRUE(store.has_secrets({}).empty());
}

// A store that cannot list is read key by key; one out of reach answers what the file holds
// without a read; a listing that fails otherwise falls back to reads.
TEST_F(SecretStoreFixture, HasSecretsWithoutAListing) {
  keychain->put(kStoreService, "quelt-data-kc", "from keychain");
  file_holds({{"f", "from file"}});
  const std::vector<std::string> keys{"kc", "f", "nowhere"};

  // The fake now says it cannot list, so the store must go straight to single reads without
  // attempting a search.
  keychain->listing = false;
  EXPECT_EQ(store.has_secrets(keys), (std::vector<bool>{true, true, false}));
  EXPECT_EQ(keychain->lists.load(), 0);

  keychain->listing = true;
  keychain->list_failure = KeychainFailure::platform("broken search");
  EXPECT_EQ(store.has_secrets(keys), (std::vector<bool>{true, true, false}));

  keychain->reads = 0;
  keychain->list_failure = KeychainFailure::no_access("the default collection is locked");
  // Not needed by the next call, which must not read at all, but by the loop after it, where each
  // has_secret has to meet the same locked store.
  keychain->read_failure = KeychainFailure::no_access("the default collection is locked");
  // "kc" is false although the credential store holds it: out of reach, it cannot confirm the
  // entry.
  EXPECT_EQ(store.has_secrets(keys), (std::vector<bool>{false, true, false}));
  EXPECT_EQ(keychain->reads.load(), 0);
  for (const auto& key : keys) EXPECT_EQ(store.has_secret(key), key == "f") << key;

  // A file that cannot be read fails every read, and so every answer.
  write_text(file(), "{not json");
  EXPECT_EQ(store.has_secrets(keys), (std::vector<bool>{false, false, false}));
}

// Portable mode: the credential store is never asked, not even for the older service.
TEST_F(SecretStoreFixture, FileOnlyModeNeverCallsTheCredentialStore) {
  // Seeding with put does not count as a call, so the zero expected at the end covers just what
  // the portable store did.
  keychain->put(kLegacyService, "quelt-s3-client-old", "legacy");
  SecretStore portable("quelt-data", dir.path(), true, keychain);
  ASSERT_TRUE(portable.store_secret("k", "v"));
  EXPECT_EQ(portable.read_secret("k").value(), "v");
  EXPECT_FALSE(portable.has_secret("old"));
  EXPECT_EQ(portable.has_secrets(std::vector<std::string>{"k", "old"}), (std::vector<bool>{true, false}));
  ASSERT_TRUE(portable.delete_secret("k"));
  EXPECT_EQ(portable.read_secret("k").error().display(), "Keychain error: Secret not found in fallback storage");
  EXPECT_EQ(keychain->calls.load(), 0);
  EXPECT_TRUE(file_data().secrets.empty());
}

// Fallback changes from several stores over one folder, in threads and in processes, lose nothing.
TEST_F(SecretStoreFixture, ConcurrentFallbackChangesLoseNothing) {
  constexpr int kPerWriter = 40;
  {
    // Two separate objects share nothing but the folder, so a lock kept inside one store would not
    // protect the file.
    SecretStore a("quelt-data", dir.path(), true);
    SecretStore b("quelt-data", dir.path(), true);
    // Both threads are joined at the end of this block, before the stores they use are destroyed
    // and before the entries are counted.
    std::jthread ta([&] {
      for (int i = 0; i < kPerWriter; ++i) ASSERT_TRUE(a.store_secret(fmt::format("a{}", i), "x"));
    });
    std::jthread tb([&] {
      for (int i = 0; i < kPerWriter; ++i) ASSERT_TRUE(b.store_secret(fmt::format("b{}", i), "y"));
    });
  }
  EXPECT_EQ(file_data().secrets.size(), 2u * kPerWriter);

  std::vector<pid_t> children;
  for (const char* tag : {"p", "q"}) {
    // Forks only after the threads are joined: a child gets a copy of the calling thread alone,
    // and a lock held by another would stay locked there.
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      SecretStore child("quelt-data", dir.path(), true);
      for (int i = 0; i < kPerWriter; ++i) {
        // _exit ends the child without running the exit handlers copied from the parent. A failure
        // is passed on as exit code 1, since an assertion in the child would not reach the
        // parent's results.
        if (!child.store_secret(fmt::format("{}{}", tag, i), "z")) ::_exit(1);
        // Both children delete the same ten keys (a0, a4, up to a36), so whichever comes second
        // finds the entry gone and must still succeed.
        if (i % 4 == 0 && !child.delete_secret(fmt::format("a{}", i))) ::_exit(1);
      }
      ::_exit(0);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // The exit code means something only after a normal exit, so a child killed by a signal is
    // caught by the first half.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  const auto secrets = file_data().secrets;
  // Four writers of 40 entries make 160, less the 10 deleted ones: 150.
  EXPECT_EQ(secrets.size(), 4u * kPerWriter - kPerWriter / 4);
  for (int i = 0; i < kPerWriter; ++i) {
    EXPECT_TRUE(secrets.contains(fmt::format("p{}", i)));
    EXPECT_TRUE(secrets.contains(fmt::format("q{}", i)));
    EXPECT_EQ(secrets.contains(fmt::format("a{}", i)), i % 4 != 0);
  }
}

}  // namespace
}  // namespace quelt::credentials
