// The secret store against the real Secret Service (gnome-keyring on a private session bus, as
// scripts/test starts it). The failure modes (locked collection, no collection, no bus) run in
// a private session of their own, in a copy of this program, so that no other test sees them.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/uuid.hpp"
#include "credentials/keychain.hpp"
#include "credentials/keychain_fakes.hpp"
#include "credentials/secret_store.hpp"
#include "records/secrets.hpp"
#include "support/child_process.hpp"
#include "support/secret_service.hpp"
#include "support/temp_dir.hpp"

namespace quelt::credentials {
namespace {

using quelt::testing::TempDir;

// A variable that is unset and one set to the empty string both give "", so callers only have to
// test with empty().
std::string env_or(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// Runs a shell command line; answers its standard output and exit status.
std::pair<std::string, int> shell(const std::string& command, const std::string& input = {}) {
  // popen opens a pipe in one direction only, so a call either feeds input or collects output.
  // With input, the returned text is empty and what the command prints goes to the test's own
  // output. Either way the number is the raw status of pclose, where 0 means a normal exit with
  // code 0, and -1 stands for a pipe that did not open.
  if (!input.empty()) {
    FILE* pipe = ::popen(command.c_str(), "w");
    if (!pipe) return {"", -1};
    // The secret travels through standard input with no newline added, so exactly these bytes
    // reach the command.
    std::fwrite(input.data(), 1, input.size(), pipe);
    return {"", ::pclose(pipe)};
  }
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return {"", -1};
  std::string out;
  char buffer[256];
  while (const auto got = std::fread(buffer, 1, sizeof buffer, pipe)) out.append(buffer, got);
  return {out, ::pclose(pipe)};
}

// Looks with secret-tool, a client independent of the store under test, so a check does not rest
// on the store's own read. An absent item and a failing tool both give nullopt. Service and
// account stand in single quotes on a shell line, so neither may contain one.
std::optional<std::string> lookup(std::string_view service, std::string_view account) {
  auto [out, status] = shell(fmt::format("secret-tool lookup service '{}' account '{}' 2>/dev/null", service, account));
  if (status != 0) return std::nullopt;
  return out;
}

// The secret must not be empty, since shell() would then read from the tool instead of feeding it.
// A failed ASSERT leaves only this helper: the calling test is marked as failed but carries on.
void store_with_tool(std::string_view service, std::string_view account, const std::string& secret) {
  const auto [out, status] =
      shell(fmt::format("secret-tool store --label=test service '{}' account '{}'", service, account), secret);
  ASSERT_EQ(status, 0);
}

// Reads secrets.json anew on each call, so a test sees what is on disk at that moment.
std::map<std::string, std::string> file_secrets(const TempDir& dir) {
  return records::read_secrets_file(quelt::testing::read_text(dir / "secrets.json")).value().secrets;
}

TEST(SecretService, StoreReadAndDeleteUseTheCurrentEntry) {
  QUELT_REQUIRE_SECRET_SERVICE();
  TempDir dir;
  // With no keychain passed, the store works on the system's one; the false keeps it out of the
  // file-only mode.
  SecretStore store("quelt-data", dir.path(), false);
  // A random key per run keeps items left in the collection by other tests or earlier runs from
  // matching.
  const std::string key = random_uuid_v4();
  const std::string account = "quelt-data-" + key;

  ASSERT_TRUE(store.store_secret(key, "s3cret \xc3\xa9")) << "the Secret Service refused";
  EXPECT_EQ(lookup(kKeychainService, account), "s3cret \xc3\xa9");
  EXPECT_TRUE(file_secrets(dir).empty());
  ASSERT_TRUE(store.store_secret(key, "second"));  // replaces, never a second item
  EXPECT_EQ(store.read_secret(key).value(), "second");
  // secret-tool starts each item it finds with a bracketed line, so counting '[' counts items.
  // Without --all it would stop at the first one and a duplicate would go unseen.
  const auto [listed, status] = shell(fmt::format("secret-tool search --all account '{}' 2>&1", account));
  EXPECT_EQ(std::count(listed.begin(), listed.end(), '['), 1) << listed;

  ASSERT_TRUE(store.delete_secret(key));
  EXPECT_EQ(lookup(kKeychainService, account), std::nullopt);
  EXPECT_TRUE(store.delete_secret(key));  // nothing left anywhere: still fine
  // With the keychain entry gone, the file is the last place tried, which is why the error speaks
  // of the fallback storage.
  EXPECT_EQ(store.read_secret(key).error().display(), "Keychain error: Secret not found in fallback storage");
}

TEST(SecretService, ALegacyEntryIsMovedOverAndDeleted) {
  QUELT_REQUIRE_SECRET_SERVICE();
  TempDir dir;
  SecretStore store("quelt-data", dir.path(), false);
  const std::string key = random_uuid_v4();
  // The older entry differs in both service and account prefix, so a search for the current pair
  // cannot match it.
  store_with_tool(kLegacyKeychainService, "quelt-s3-client-" + key, "legacy secret");

  // This is the only store call before the checks below, so has_secret itself must do the move: it
  // is not a passive question.
  EXPECT_TRUE(store.has_secret(key));
  EXPECT_EQ(lookup(kKeychainService, "quelt-data-" + key), "legacy secret");
  EXPECT_EQ(lookup(kLegacyKeychainService, "quelt-s3-client-" + key), std::nullopt);
  EXPECT_TRUE(file_secrets(dir).empty());
  ASSERT_TRUE(store.delete_secret(key));
}

// Whether many keys have a secret, from one search: the answers of reading each key, for a
// secret written by the store, one that is not text, one matched by two items, an older entry
// (moved over, as a read does), a key only in the file and a key nowhere.
TEST(SecretService, HasSecretsAnswersAsEachReadWould) {
  QUELT_REQUIRE_SECRET_SERVICE();
  TempDir dir;
  SecretStore store("quelt-data", dir.path(), false);
  std::vector<std::string> keys;
  for (int i = 0; i < 6; ++i) keys.push_back(random_uuid_v4());
  // These references point into keys, so the vector must not grow after this line.
  const std::string& written = keys[0];
  const std::string& not_text = keys[1];
  const std::string& twice = keys[2];
  const std::string& legacy = keys[3];
  const std::string& in_file = keys[4];  // keys[5] is nowhere
  ASSERT_TRUE(store.store_secret(written, "s3cret")) << "the Secret Service refused";
  // The byte 0xff cannot occur in UTF-8, so the item exists but cannot be read as text.
  store_with_tool(kKeychainService, "quelt-data-" + not_text, "\xff\xfe not text");
  store_with_tool(kKeychainService, "quelt-data-" + twice, "one");
  // A second item with the same service and account (and one more attribute): a read finds two.
  ASSERT_EQ(shell(fmt::format("secret-tool store --label=test service '{}' account 'quelt-data-{}' copy 2",
                              kKeychainService, twice),
                  "two")
                .second,
            0);
  store_with_tool(kLegacyKeychainService, "quelt-s3-client-" + legacy, "legacy secret");
  // Written straight to the file, so no keychain item for this key ever exists.
  quelt::testing::write_text(dir / "secrets.json", records::write_secrets_file({{{in_file, "from file"}}}).value());

  // In the order of keys. An item that is not text and a key matched by two items count as no
  // secret, because reading either fails.
  const std::vector<bool> expected{true, false, false, true, true, false};
  EXPECT_EQ(store.has_secrets(keys), expected);
  EXPECT_EQ(lookup(kKeychainService, "quelt-data-" + legacy), "legacy secret");
  EXPECT_EQ(lookup(kLegacyKeychainService, "quelt-s3-client-" + legacy), std::nullopt);
  std::vector<bool> one_by_one;
  // The order matters: has_secrets has already moved the older entry, so here that key is answered
  // from its current one.
  for (const auto& key : keys) one_by_one.push_back(store.has_secret(key));
  EXPECT_EQ(one_by_one, expected);

  // The items live in the collection and not in the temporary folder, so they would outlast the
  // test unless removed.
  for (const auto& key : {written, legacy}) ASSERT_TRUE(store.delete_secret(key));
  (void)shell(fmt::format("secret-tool clear service '{}' account 'quelt-data-{}'", kKeychainService, not_text));
  (void)shell(fmt::format("secret-tool clear service '{}' account 'quelt-data-{}'", kKeychainService, twice));
}

TEST(SecretService, BackendFailuresHaveTheirTexts) {
  QUELT_REQUIRE_SECRET_SERVICE();
  auto keychain = system_keychain();
  const std::string account = "quelt-data-" + random_uuid_v4();
  // Forming an entry only names a place; no item has to exist yet. Reading or removing it then
  // reports no_entry, which the store must be able to tell from a broken service.
  const auto entry = keychain->form_entry(kKeychainService, account).value();
  const auto missing_read = keychain->read(entry);
  EXPECT_EQ(missing_read.error(), KeychainFailure::no_entry()) << missing_read.error().text();
  const auto missing_remove = keychain->remove(entry);
  EXPECT_EQ(missing_remove.error(), KeychainFailure::no_entry()) << missing_remove.error().text();

  store_with_tool(kKeychainService, account, "\xff\xfe not text");
  EXPECT_EQ(keychain->read(entry).error().text(), "Data is not UTF-8 encoded");
  // An item whose content cannot be read can still be removed.
  ASSERT_TRUE(keychain->remove(entry));

  // Bad text in an attribute is refused when the entry is formed, before a read or write could be
  // tried.
  EXPECT_EQ(keychain->form_entry(kKeychainService, "bad \xff").error().text(), "Attribute account is invalid: not UTF-8 text");
}

// Another client of the collection stores and deletes items all the while: the items it deletes
// under a read or a listing are passed over, and every answer is the one of a quiet collection.
TEST(SecretService, AnswersStayRightWhileAnotherClientDeletesItems) {
  QUELT_REQUIRE_SECRET_SERVICE();
  const std::string churned = "quelt-data-churn-" + random_uuid_v4();
  // The loop ends by itself only when one of its commands fails. Each full round prints its
  // number, starting at 0.
  const std::string loop = fmt::format(
      "i=0; while :; do printf x | secret-tool store --label=churn service '{0}' account '{1}' || exit 1; "
      "secret-tool clear service '{0}' account '{1}' || exit 1; echo round $i; i=$((i+1)); done",
      kKeychainService, churned);
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  quelt::testing::ChildProcess other({"/bin/sh", "-c", loop},
                                     quelt::testing::test_environment({{"DBUS_SESSION_BUS_ADDRESS", bus ? bus : ""}}),
                                     std::filesystem::current_path());
  // "round 1" ends the second round, so the other client is known to store and clear items
  // repeatedly before the comparison begins.
  ASSERT_TRUE(other.wait_for_line([](std::string_view l) { return l == "round 1"; }, std::chrono::seconds(30)))
      << other.output();

  auto keychain = system_keychain();
  const auto missing = keychain->form_entry(kKeychainService, "quelt-data-" + random_uuid_v4()).value();
  const auto present = keychain->form_entry(kKeychainService, "quelt-data-" + random_uuid_v4()).value();
  ASSERT_TRUE(keychain->write(present, "kept"));
  for (int round = 0; round < 100; ++round) {
    const auto written = keychain->write(present, "kept");
    ASSERT_TRUE(written) << "round " << round << ": " << written.error().text();
    const auto read = keychain->read(missing);
    ASSERT_FALSE(read) << "round " << round;
    // An item that vanishes during the search must not surface as some other failure.
    ASSERT_EQ(read.error(), KeychainFailure::no_entry()) << "round " << round << ": " << read.error().text();
    const auto kept = keychain->read(present);
    ASSERT_TRUE(kept) << "round " << round << ": " << kept.error().text();
    ASSERT_EQ(*kept, "kept");
    // Only success is checked: whether the churned item is listed depends on the moment.
    const auto listed = keychain->list(kKeychainService);
    ASSERT_TRUE(listed) << "round " << round << ": " << listed.error().text();
  }
  // A wait of zero only polls. If the loop had already ended, the rounds above would have run
  // partly against a quiet collection and proved little.
  EXPECT_FALSE(other.wait_exit(std::chrono::milliseconds(0))) << "the other client failed: " << other.output();
  // The kill can land between a store and its clear, so the churned item may be left behind and is
  // cleared afterwards.
  other.signal(SIGKILL);
  (void)other.wait_exit();
  (void)shell(fmt::format("secret-tool clear service '{}' account '{}'", kKeychainService, churned));
  ASSERT_TRUE(keychain->remove(present));
}

// ---- failure modes, each in a private session -----------------------------------------------------

// The body run in the copy of the program: every operation fails at once with no access, and the
// store falls back to its file.
TEST(SecretServiceUnavailable, Child) {
  const auto mode = env_or("QUELT_KEYRING_CHILD");
  if (mode.empty()) GTEST_SKIP() << "runs only as the child of SecretServiceUnavailable.FailsFastAndFallsBack";
  auto keychain = system_keychain();
  const auto entry = keychain->form_entry(kKeychainService, "quelt-data-k").value();
  // The full text is fixed only for the locked collection; for the other modes the kind and the
  // prefix are enough.
  const auto expect_no_access = [&](const KeychainFailure& f) {
    EXPECT_EQ(f.kind(), KeychainFailureKind::NoStorageAccess) << f.text();
    EXPECT_TRUE(f.text().starts_with("Couldn't access platform secure storage: ")) << f.text();
    if (mode == "locked") {
      EXPECT_EQ(f.text(), "Couldn't access platform secure storage: the default collection is locked");
    }
  };
  expect_no_access(keychain->read(entry).error());
  expect_no_access(keychain->write(entry, "v").error());
  expect_no_access(keychain->remove(entry).error());

  TempDir dir;
  SecretStore store("quelt-data", dir.path(), false);
  // Starts capturing before the first fallback, because the note comes once per process and would
  // otherwise be missed.
  testing::CapturedLog log("quelt_data_lib::credentials::keychain");
  ASSERT_TRUE(store.store_secret("k", "v"));
  ASSERT_TRUE(store.store_secret("k2", "v2"));
  EXPECT_EQ(file_secrets(dir).at("k"), "v");
  // Said once per process, without the secret.
  const auto lines = log.lines();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.starts_with("warning|Secrets are kept in the local file secrets.json because the "
                                                 "system credential store is unavailable: Couldn't access platform "
                                                 "secure storage: ");
                          }),
            1);
  EXPECT_EQ(store.read_secret("k").value(), "v");
  // Only the file's secrets exist, without waiting on the store for each key.
  EXPECT_EQ(keychain->list(kKeychainService).error().kind(), KeychainFailureKind::NoStorageAccess);
  EXPECT_EQ(store.has_secrets(std::vector<std::string>{"k2", "absent"}), (std::vector<bool>{true, false}));
  // A missing entry is fine for a delete, but an unreachable store is not: nobody can tell whether
  // it still holds the secret.
  const auto deleted = store.delete_secret("k");
  ASSERT_FALSE(deleted);
  EXPECT_TRUE(deleted.error().display().starts_with("Keychain error: Couldn't access platform secure storage: "));
}

TEST(SecretServiceUnavailable, FailsFastAndFallsBack) {
  // With the variable set, this process is itself a child, and must not start children of its own.
  if (!env_or("QUELT_KEYRING_CHILD").empty()) GTEST_SKIP();
  if (shell("command -v dbus-run-session gnome-keyring-daemon gdbus >/dev/null").second != 0) {
    if (env_or("QUELT_REQUIRE_SERVERS") == "1") FAIL() << "dbus-run-session or gnome-keyring-daemon missing";
    GTEST_SKIP() << "dbus-run-session or gnome-keyring-daemon missing";
  }
  const auto which = [](const char* program) {
    // The command's output ends in a newline, which would otherwise become part of the program
    // path in argv.
    auto out = shell(fmt::format("command -v {}", program)).first;
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  };
  const std::string dbus_run_session = which("dbus-run-session");
  const std::string bash = which("bash");
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  // After bash -c and its script, the next argument becomes $0, here the path of this test
  // program, so the path needs no quoting inside the script. exec replaces the shell, so the exit
  // status waited for is the test program's own.
  const std::string child = "exec \"$0\" --gtest_filter=SecretServiceUnavailable.Child";
  // Starts the daemon without unlocking anything, so there is no default collection to use. gdbus
  // then waits up to 5 seconds for the service name to appear on the bus.
  const std::string start_keyring =
      "gnome-keyring-daemon --components=secrets >/dev/null 2>&1; gdbus wait --session --timeout 5 org.freedesktop.secrets; ";
  const std::string unlocked = "echo -n pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null 2>&1; "
                               "gdbus wait --session --timeout 5 org.freedesktop.secrets; ";
  // Has to follow the unlock step, which provides the login collection that is locked here.
  const std::string lock =
      "gdbus call --session --dest org.freedesktop.secrets --object-path /org/freedesktop/secrets --method "
      "org.freedesktop.Secret.Service.Lock \"[objectpath '/org/freedesktop/secrets/collection/login']\" >/dev/null; ";
  struct Case {
    std::string mode;
    std::vector<std::string> argv;
  };
  const Case cases[] = {
      {"locked", {dbus_run_session, "--", bash, "-c", unlocked + lock + child, self}},
      {"no collection", {dbus_run_session, "--", bash, "-c", start_keyring + child, self}},
      {"no bus", {bash, "-c", child, self}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // A new home per case keeps the keyring files of one mode from being found by the next.
    TempDir home;
    std::map<std::string, std::string> env{{"HOME", home.path().string()}, {"QUELT_KEYRING_CHILD", c.mode}};
    quelt::testing::ChildProcess process(c.argv, quelt::testing::test_environment(env), home.path());
    const auto status = process.wait_exit(std::chrono::seconds(60));
    ASSERT_TRUE(status) << "the child still runs after 60 s: a credential-store call hangs\n" << process.output();
    EXPECT_EQ(*status, 0) << process.output();
  }
}

}  // namespace
}  // namespace quelt::credentials
