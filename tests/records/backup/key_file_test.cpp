/*
 * Checks how a backup key is written to a key file, read back, and refused when the text is not
 * acceptable. `sample` builds one fixed key file, and `edited` swaps a single piece of its text,
 * so that a refusal can be traced to that one change. Texts go straight to `check_key_file`, while
 * the tests on disk go through `save_key_file` and `open_key_file`. The creation time is written
 * in the local time zone, a setting of the whole process that `LocalZone` changes and puts back.
 */
#include "records/backup/key_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <random>

#include "base/app_error.hpp"
#include "base/text.hpp"
#include "engines/restic/keys.hpp"
#include "support/temp_dir.hpp"

namespace quelt::records::backup {
namespace {

using quelt::engines::key_fingerprint;
using quelt::testing::TempDir;

// A fixed key and its fingerprint under the program's label.
const std::string kKey = "q2Hn0Xy3bJb0r7a8HtPq6T0v2zq5m1dF4Ykqz6c8Ab0";

// `kind`, `path` and `server` keep their defaults; the summary test below shows them as "storage"
// and two empty texts.
KeyFileRepository storage_place() {
  KeyFileRepository r;
  r.endpoint = "https://s3.example.test";
  r.bucket = "backups";
  r.prefix = "laptop/";
  return r;
}

// Sets the local time zone for one scope.
class LocalZone {
 public:
  explicit LocalZone(const char* zone) {
    // The value is copied before `set` runs, because `setenv` may invalidate the pointer that
    // `getenv` returned.
    if (const char* old = std::getenv("TZ")) saved_ = old;
    set(zone);
  }
  ~LocalZone() {
    // An unset TZ is not the same as an empty one, so a variable that did not exist before is
    // removed again instead of being set to "".
    if (saved_) {
      set(saved_->c_str());
    } else {
      unsetenv("TZ");
      tzset();
    }
  }
  // A copy would put the old zone back a second time, possibly while another scope still relies on
  // its own.
  LocalZone(const LocalZone&) = delete;
  LocalZone& operator=(const LocalZone&) = delete;
  // Static, so that a loop can switch zones while one `LocalZone` object outside it restores the
  // first. It saves nothing itself, and it must not run while other threads read the environment.
  static void set(const char* zone) {
    // The 1 replaces a value that is already there. `tzset` then makes the C library take up the
    // new zone, which `localtime_r` is not required to do by itself.
    setenv("TZ", zone, 1);
    tzset();
  }

 private:
  // Empty when TZ was not set at all.
  std::optional<std::string> saved_;
};

// Every argument is fixed, so in one time zone two calls give equal files and the tests can
// compare a file read back with a fresh sample.
KeyFile sample() { return make_key_file("Laptop", storage_place(), kKey, key_fingerprint(kKey), 1'700'000'000); }

// The text of a key file with `replace` substituted for `from` in the written text.
std::string edited(std::string_view from, std::string_view to) {
  std::string text = key_file_text(sample());
  // Only the first match is replaced, so `from` has to be long enough to be found in the right
  // place.
  const auto at = text.find(from);
  // When the text is not found, this names it before `replace` throws `std::out_of_range` for the
  // position `npos`.
  EXPECT_NE(at, std::string::npos) << from;
  text.replace(at, from.size(), to);
  return text;
}

TEST(KeyFileText, PrettyWithAllKeysAndOneLineFeed) {
  // Has to come before the first `sample()` and live to the end of the test, or the expected times
  // would not end in "Z".
  const LocalZone utc("UTC");
  const std::string text = key_file_text(sample());
  EXPECT_EQ(text,
            "{\n"
            "  \"format\": \"quelt-data-backup-key\",\n"
            "  \"version\": 1,\n"
            "  \"name\": \"Laptop\",\n"
            "  \"repository\": {\n"
            "    \"endpoint\": \"https://s3.example.test\",\n"
            "    \"bucket\": \"backups\",\n"
            "    \"prefix\": \"laptop/\"\n"
            "  },\n"
            "  \"key\": \"" +
                kKey +
                "\",\n"
                "  \"fingerprint\": \"" +
                key_fingerprint(kKey) +
                "\",\n"
                "  \"created_at\": \"2023-11-14T22:13:20Z\",\n"
                "  \"note\": \"" +
                std::string(kKeyFileNote) +
                "\"\n"
                "}\n");
  const auto back = check_key_file(text, key_fingerprint);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, sample());
  // The summary carries the fingerprint but not the key. It also writes `kind`, `path` and
  // `server`, which the key file above leaves out for a storage place.
  EXPECT_EQ(*write_compact(summary_of(*back)),
            R"({"name":"Laptop","kind":"storage","endpoint":"https://s3.example.test","bucket":"backups",)"
            R"("prefix":"laptop/","path":"","server":"","fingerprint":")" +
                key_fingerprint(kKey) + R"(","created_at":"2023-11-14T22:13:20Z"})");

  KeyFileRepository server;
  server.kind = "server";
  server.path = "/srv/backup";
  server.server = "nas (SFTP)";
  // The second raw string needs its own delimiter `x`, because the text itself contains `)"` after
  // SFTP, which would end a plain raw string there.
  EXPECT_EQ(*write_compact(server), R"({"kind":"server","endpoint":"","bucket":"","prefix":"","path":"/srv/backup",)"
                                    R"x("server":"nas (SFTP)"})x");
}

TEST(KeyFileText, LocalOffsetsOfTheCreationTime) {
  // One instant in three zones: 22:13:20 plus 7:00 is 05:13:20 on the next day, and minus 3:30 is
  // 18:43:20. A zero offset is written as "Z", not "+00:00".
  const std::vector<std::pair<const char*, std::string>> zones = {
      {"UTC", "2023-11-14T22:13:20Z"},
      {"Asia/Ho_Chi_Minh", "2023-11-15T05:13:20+07:00"},
      {"America/St_Johns", "2023-11-14T18:43:20-03:30"},
  };
  // Only here to put the old zone back after the loop, since `LocalZone::set` does not save it.
  const LocalZone restore("UTC");
  for (const auto& [zone, expected] : zones) {
    LocalZone::set(zone);
    EXPECT_EQ(local_rfc3339(1'700'000'000), expected) << zone;
  }
}

TEST(KeyFileChecks, EachCheckInOrderWithItsMessage) {
  const std::string ok_fp = key_fingerprint(kKey);
  const std::string bom = "\xEF\xBB\xBF";
  const std::string text = key_file_text(sample());
  // The version shows two kinds of refusal: 0 and 2 are numbers the reader can hold but does not
  // support, so the file counts as newer; -1 and 4294967296 (2 to the power of 32) do not fit the
  // field, so it is no key file. A key must have exactly 43 characters: 42, 44 and a padded 43 all
  // count as damaged. The fingerprint must match to the letter, including case and spaces.
  const std::vector<std::pair<std::string, std::string_view>> refused = {
      {"", kNotAKeyFileText},
      {text + "x", kNotAKeyFileText},
      {edited("\"quelt-data-backup-key\"", "\"Quelt-data-backup-key\""), kNotAKeyFileText},
      {edited("\"version\": 1", "\"version\": 2"), kNewerKeyFileText},
      {edited("\"version\": 1", "\"version\": 0"), kNewerKeyFileText},
      {edited("\"version\": 1", "\"version\": -1"), kNotAKeyFileText},
      {edited("\"version\": 1", "\"version\": 4294967296"), kNotAKeyFileText},
      {edited("  \"created_at\": \"2023-11-14T22:13:20Z\",\n", ""), kNotAKeyFileText},
      {edited("\"note\": \"" + std::string(kKeyFileNote) + "\"", "\"note\": null"), kNotAKeyFileText},
      {edited(kKey, kKey.substr(0, 42)), kDamagedKeyFileText},
      {edited(kKey, kKey + "A"), kDamagedKeyFileText},
      {edited(kKey, kKey.substr(0, 42) + "="), kDamagedKeyFileText},
      {edited(kKey, "+" + kKey.substr(1)), kDamagedKeyFileText},
      {edited(kKey, kKey.substr(0, 42) + "B"), kDamagedKeyFileText},  // unused low bits set
      {edited(ok_fp, quelt::ascii_lower(ok_fp)), kDamagedKeyFileText},
      {edited(ok_fp, ok_fp + " "), kDamagedKeyFileText},
      {edited(R"("bucket": "backups")", R"("bucket": "")"), kKeyFileWithoutBucketText},
      {edited(R"("endpoint")", R"("kind": "tape", "endpoint")"), kNewerKeyFileText},
  };
  for (const auto& [input, message] : refused) EXPECT_EQ(check_key_file(input, key_fingerprint).error(), message) << input;

  // Accepted: repeated byte order marks, unknown keys, a missing `note` (a null one is refused
  // above), and white space around the key. The doubled backslash puts the JSON escape for a line
  // feed into the text, not a raw line feed.
  const std::vector<std::string> accepted = {
      bom + bom + text,
      edited("  \"note\"", "  \"extra\": [1, {\"a\": null}],\n  \"note\""),
      edited(",\n  \"note\": \"" + std::string(kKeyFileNote) + "\"", ""),
      edited(kKey, "\\n " + kKey + " "),
  };
  for (const auto& input : accepted) EXPECT_TRUE(check_key_file(input, key_fingerprint)) << input;

  // Repositories: {} is a storage place without a bucket; a bare local place is enough.
  const std::string repo = edited(R"(    "endpoint": "https://s3.example.test",
    "bucket": "backups",
    "prefix": "laptop/"
)",
                                  "");
  EXPECT_EQ(check_key_file(repo, key_fingerprint).error(), kKeyFileWithoutBucketText);
  const auto local = check_key_file(edited(R"("endpoint": "https://s3.example.test",
    "bucket": "backups",
    "prefix": "laptop/")",
                                           R"("kind": "local")"),
                                    key_fingerprint);
  ASSERT_TRUE(local) << local.error();
  EXPECT_EQ(summary_of(*local).kind, "local");
  EXPECT_EQ(summary_of(*local).path, "");
}

TEST(KeyFileOnDisk, SavedOwnerOnlyAndOpenedWithSizeLimits) {
  TempDir dir;
  const auto path = dir / "laptop.queltkey";
  save_key_file(path, sample());
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  const auto opened = open_key_file(path, key_fingerprint);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, sample());

  EXPECT_EQ(open_key_file(dir / "missing.queltkey", key_fingerprint).error(), kKeyFileUnopenedText);
  // A directory gives the same message as a missing file.
  EXPECT_EQ(open_key_file(dir.path(), key_fingerprint).error(), kKeyFileUnopenedText);

  // Padding inside the JSON text up to exactly the limit, then one byte more.
  std::string text = key_file_text(sample());
  // The spaces come after the last line feed, where JSON allows white space, so the text stays
  // valid and the size alone decides. The subtraction is unsigned and needs a sample shorter than
  // the limit.
  const std::string exact = text + std::string(kMaxKeyFileBytes - text.size(), ' ');
  quelt::testing::write_text(dir / "exact", exact);
  EXPECT_TRUE(open_key_file(dir / "exact", key_fingerprint));
  quelt::testing::write_text(dir / "over", exact + " ");
  EXPECT_EQ(open_key_file(dir / "over", key_fingerprint).error(), "This is not a Quelt Secure Data key file.");
  // The byte F6 followed by "p" is not valid UTF-8. The escape ends before the "p" because that is
  // not a hexadecimal digit.
  quelt::testing::write_text(dir / "latin1", edited("Laptop", "Lapt\xF6p"));
  EXPECT_EQ(open_key_file(dir / "latin1", key_fingerprint).error(), kNotAKeyFileText);
}

TEST(KeyFileOnDisk, AFailedSaveNamesNoKey) {
  TempDir dir;
  // A regular file in the place of a folder makes the save fail for every user, whereas missing
  // permissions would not stop root.
  quelt::testing::write_text(dir / "blocker", "a file, not a folder");
  try {
    save_key_file(dir / "blocker" / "key.queltkey", sample());
    ADD_FAILURE() << "saved below a file";
  } catch (const AppError& e) {
    // The message may end up on screen or in a log, so it must not contain the key.
    EXPECT_EQ(std::string(e.what()).find(kKey), std::string::npos) << e.what();
  }
}

// Random and mutated inputs: the checker answers a file or one of its messages, never crashes
// (run under the sanitizers by `make asan`).
TEST(KeyFileChecks, RandomInputsGiveOneOfTheMessages) {
  const std::vector<std::string_view> messages = {kNotAKeyFileText, kNewerKeyFileText, kDamagedKeyFileText,
                                                  kKeyFileWithoutBucketText};
  const std::string base = key_file_text(sample());
  // A fixed seed makes the same build try the same inputs on each run, so a failing round can be
  // repeated.
  std::mt19937 random(20261215);
  constexpr int kRounds = 20'000;
  for (int round = 0; round < kRounds; ++round) {
    std::string input = base;
    const int edits = 1 + static_cast<int>(random() % 8);
    // Edits can empty the text, and `random() % 0` would be undefined. With a non-empty text `at`
    // is a valid index in all four cases.
    for (int e = 0; e < edits && !input.empty(); ++e) {
      const std::size_t at = random() % input.size();
      switch (random() % 4) {
        case 0: input[at] = static_cast<char>(random()); break;
        case 1: input.erase(at, 1 + random() % 16); break;
        // Inserts one to four copies of one of nine characters, mostly JSON punctuation; the last
        // two are a backslash and the digit 0, not a null byte.
        case 2: input.insert(at, std::string(1 + random() % 4, "{}[]\",:\\0"[random() % 9])); break;
        default: input = input.substr(0, at); break;
      }
    }
    const auto result = check_key_file(input, key_fingerprint);
    // An accepted file is a valid outcome too, since an edit may only touch the name, for example.
    if (!result) {
      EXPECT_NE(std::ranges::find(messages, result.error()), messages.end()) << result.error();
    }
  }
}

}  // namespace
}  // namespace quelt::records::backup
