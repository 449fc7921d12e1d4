/*
 * Checks how profiles, the profiles and secrets files and the endpoint policy are read from JSON
 * and written back. Profile inputs go through two routes, raw text with read_text and an already
 * parsed value with read_value; both must give the same record or the same error, except that the
 * text route adds the line and column. Written output is compared byte by byte with literals. One
 * rule runs through the tests: a secret access key is accepted on input, stays in memory until
 * take_secret_access_key removes it, and is left out of what is written.
 */
#include "records/profile.hpp"

#include <chrono>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "records/endpoint_policy.hpp"
#include "records/secrets.hpp"

namespace quelt::records {
namespace {

using namespace std::chrono_literals;
using credential::CustomEndpoint;
using credential::Environment;
using credential::Manual;
using credential::SharedConfig;

UtcTime utc_at(std::string_view text) { return parse_rfc3339(text).value(); }

// Gives a marker text when the value is accepted, so a case that should be refused fails with a
// visible word in place of an error.
template <class T>
std::string error_of_value(std::string_view json) {
  const auto read = read_value<T>(Json::parse(json));
  return read ? std::string("<read>") : read.error();
}

// The same check on raw text, where the error ends with a line and column; callers compare only
// the front or spell out the full position.
template <class T>
std::string error_of_text(std::string_view text) {
  const auto read = read_text<T>(text);
  return read ? std::string("<read>") : read.error();
}

// A profile that uses every key, as the interface sends it: the secret is present on input.
constexpr std::string_view kFullProfileInput =
    R"({"public_urls":{"base_url":"https://cdn.example.test","include_bucket":true,)"
    R"("bucket_overrides":{"logs":"https://logs.example.test"}},"id":"p-1","secret_ref":null,"name":"Work",)"
    R"("credential_type":{"type":"CustomEndpoint","endpoint_url":"https://s3.example.test","access_key_id":"AKID",)"
    R"("secret_access_key":"TOPSECRET"},"region":"eu-west-1","path_style":true,"is_default":true,)"
    R"("created_at":"2025-03-01T08:15:30.250Z","updated_at":"2025-03-01T08:15:30Z"})";

// The same profile as every output writes it.
constexpr std::string_view kFullProfileCompact =
    R"({"public_urls":{"base_url":"https://cdn.example.test","include_bucket":true,)"
    R"("bucket_overrides":{"logs":"https://logs.example.test"}},"id":"p-1","secret_ref":null,"name":"Work",)"
    R"("credential_type":{"type":"CustomEndpoint","endpoint_url":"https://s3.example.test","access_key_id":"AKID"},)"
    R"("region":"eu-west-1","path_style":true,"is_default":true,)"
    R"("created_at":"2025-03-01T08:15:30.250Z","updated_at":"2025-03-01T08:15:30Z"})";

// Runs two rounds: the interface's input loses its secret on writing, and the text so written must
// read and write back unchanged. Without the second round, a stored profile could drift a little
// on each save.
TEST(ProfileRecords, CompactProfileRoundTripsItsExactBytes) {
  const auto input = read_text<Profile>(kFullProfileInput);
  ASSERT_TRUE(input) << input.error();
  EXPECT_EQ(input->public_urls.bucket_overrides.at("logs"), "https://logs.example.test");
  EXPECT_EQ(input->created_at, utc_at("2025-03-01T08:15:30Z") + 250ms);
  const auto& custom = std::get<CustomEndpoint>(input->credential_type);
  EXPECT_EQ(custom.secret_access_key.reveal(), "TOPSECRET");
  EXPECT_EQ(write_compact(*input).value(), kFullProfileCompact);

  const auto stored = read_value<Profile>(Json::parse(kFullProfileCompact));
  ASSERT_TRUE(stored) << stored.error();
  // A missing secret_access_key reads as an empty secret and not as an error, which is what lets
  // written profiles be loaded again.
  EXPECT_TRUE(std::get<CustomEndpoint>(stored->credential_type).secret_access_key.empty());
  EXPECT_EQ(write_compact(*stored).value(), kFullProfileCompact);
}

// profiles.json: pretty, keys in order, `path_style` left out only when it has no value.
constexpr std::string_view kProfilesFile = R"({
  "profiles": {
    "a": {
      "public_urls": {
        "base_url": "",
        "include_bucket": false,
        "bucket_overrides": {}
      },
      "id": "a",
      "secret_ref": "quelt-a",
      "name": "Archive",
      "credential_type": {
        "type": "Manual",
        "access_key_id": "AKIA1"
      },
      "region": null,
      "path_style": false,
      "is_default": true,
      "created_at": "2025-03-01T08:15:30Z",
      "updated_at": null
    },
    "b": {
      "public_urls": {
        "base_url": "",
        "include_bucket": false,
        "bucket_overrides": {}
      },
      "id": "b",
      "secret_ref": null,
      "name": "Local AWS",
      "credential_type": {
        "type": "SharedConfig",
        "profile_name": null
      },
      "region": "us-west-2",
      "is_default": false,
      "created_at": null,
      "updated_at": null
    },
    "c": {
      "public_urls": {
        "base_url": "",
        "include_bucket": false,
        "bucket_overrides": {}
      },
      "id": "c",
      "secret_ref": null,
      "name": "Env",
      "credential_type": {
        "type": "Environment"
      },
      "region": null,
      "is_default": false,
      "created_at": null,
      "updated_at": null
    }
  },
  "active_profile_id": "a",
  "pending_secret_deletions": [
    "old-entry"
  ]
})";

// Builds in memory what kProfilesFile spells out; a change to one needs the same change to the
// other.
ProfilesData sample_profiles() {
  ProfilesData data;
  Profile a;
  a.id = "a";
  a.secret_ref = "quelt-a";
  a.name = "Archive";
  // The secret has no counterpart in the expected file, so writing it by mistake would break the
  // byte comparison.
  a.credential_type = Manual{"AKIA1", SecretInput("given-on-input")};
  // False is a value and gets written; b and c set none and have no path_style key in the file.
  a.path_style = false;
  a.is_default = true;
  a.created_at = utc_at("2025-03-01T08:15:30Z");
  Profile b;
  b.id = "b";
  b.name = "Local AWS";
  b.credential_type = SharedConfig{};
  b.region = "us-west-2";
  // credential_type is not set for this one, yet the file shows Environment, so that is what a
  // fresh profile holds.
  Profile c;
  c.id = "c";
  c.name = "Env";
  data.profiles = {{"a", a}, {"b", b}, {"c", c}};
  data.active_profile_id = "a";
  data.pending_secret_deletions = {"old-entry"};
  return data;
}

TEST(ProfileRecords, ProfilesFileIsWrittenPrettyAndReadsBack) {
  auto data = sample_profiles();
  EXPECT_EQ(write_profiles_file(data).value(), kProfilesFile);

  const auto read = read_profiles_file(kProfilesFile);
  ASSERT_TRUE(read) << read.error();
  // The file has no secret but data still holds given-on-input, so the two would differ. Taking it
  // empties the field; this has to come after the write above, which must see the secret to prove
  // that it is left out.
  take_secret_access_key(data.profiles.at("a").credential_type);
  EXPECT_EQ(*read, data);
}

TEST(ProfileRecords, SecretAccessKeyIsReadButNeverWritten) {
  // Checked by the compiler: a SecretInput has no JSON form, no conversion to a string and no fmt
  // formatter, so code that would print one by accident does not build.
  static_assert(!Writable<SecretInput>);
  static_assert(!std::is_convertible_v<SecretInput, std::string>);
  static_assert(!fmt::is_formattable<SecretInput>::value);

  for (const std::string_view credential :
       {R"({"type":"Manual","access_key_id":"AKID","secret_access_key":"TOPSECRET"})",
        R"({"type":"CustomEndpoint","endpoint_url":"https://e.test","access_key_id":"AKID","secret_access_key":"TOPSECRET"})",
        R"(["Manual","AKID","TOPSECRET"])"}) {
    SCOPED_TRACE(credential);
    const std::string input =
        fmt::format(R"({{"id":"p","name":"n","credential_type":{},"is_default":false}})", credential);
    auto profile = read_value<Profile>(Json::parse(input));
    ASSERT_TRUE(profile) << profile.error();

    ProfilesData data;
    data.profiles.emplace("p", *profile);
    // The profile is written alone, pretty, inside a vector, inside the profiles file and through
    // nlohmann, since a list or a conversion could take a path of its own past the rule.
    const std::vector<std::string> outputs = {
        write_compact(*profile).value(),
        write_pretty(*profile).value(),
        write_compact(std::vector<Profile>{*profile}).value(),
        write_profiles_file(data).value(),
        nlohmann::ordered_json(*profile).dump(),  // how the dispatcher answers
        nlohmann::ordered_json(std::vector<Profile>{*profile}).dump(),
    };
    for (const auto& out : outputs) {
      // Looks for the value and for the key: an empty or masked secret_access_key entry would also
      // fail.
      EXPECT_EQ(out.find("TOPSECRET"), std::string::npos) << out;
      EXPECT_EQ(out.find("secret_access_key"), std::string::npos) << out;
    }

    // The first call hands the secret out and leaves the field empty, so a second call gives an
    // empty text.
    EXPECT_EQ(take_secret_access_key(profile->credential_type), "TOPSECRET");
    EXPECT_EQ(take_secret_access_key(profile->credential_type), "");
  }
}

TEST(ProfileRecords, ReadsEveryAcceptedForm) {
  struct Case {
    // Only views its text, so the strings built with fmt below are named locals that outlive the
    // table.
    std::string_view json;
    CredentialType credential;
    std::optional<std::string> region;
    std::optional<bool> path_style;
    std::optional<UtcTime> created_at;
  };
  // Builds an object without id, public_urls or times; rest is pasted right behind is_default and
  // so has to begin with a comma.
  const auto profile = [](std::string_view credential, std::string_view rest = "") {
    return fmt::format(R"({{"name":"n","credential_type":{},"is_default":false{}}})", credential, rest);
  };
  const std::string manual_without_secret = profile(R"({"type":"Manual","access_key_id":"AK"})");
  const std::string environment_extra = profile(R"({"other":1,"type":"Environment","endpoint_url":"x"})");
  // type comes last, so the fields before it have to be kept until the kind is known.
  const std::string tag_last = profile(R"({"access_key_id":"AK","endpoint_url":"https://e","type":"CustomEndpoint"})");
  const std::string shared_without_name = profile(R"({"type":"SharedConfig"})", R"(,"path_style":null)");
  const std::string shared_array = profile(R"(["SharedConfig","dev"])", R"(,"region":"r","unknown":[1,{}])");
  const std::string custom_array = profile(R"(["CustomEndpoint","https://e","AK"])");
  // 15:15:30 at +07:00 is 08:15:30 in UTC, seven hours earlier.
  const std::string offset_time = profile(R"({"type":"Environment"})", R"(,"created_at":"2025-03-01T15:15:30+07:00")");
  // Positions stand for keys: public_urls, id, secret_ref, name, credential_type, region,
  // path_style, is_default. Eight of ten are given; the two times at the end fall back to no
  // value.
  const std::string array_form = R"([{}, "", null, "n", {"type":"Environment"}, null, true, false])";
  const Case cases[] = {
      {manual_without_secret, Manual{"AK", {}}, {}, {}, {}},
      {environment_extra, Environment{}, {}, {}, {}},
      {tag_last, CustomEndpoint{"https://e", "AK", {}}, {}, {}, {}},
      {shared_without_name, SharedConfig{}, {}, {}, {}},
      {shared_array, SharedConfig{"dev"}, "r", {}, {}},
      {custom_array, CustomEndpoint{"https://e", "AK", {}}, {}, {}, {}},
      {offset_time, Environment{}, {}, {}, utc_at("2025-03-01T08:15:30Z")},
      {array_form, Environment{}, {}, true, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    const auto read = read_value<Profile>(Json::parse(c.json));
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(read->credential_type, c.credential);
    EXPECT_EQ(read->region, c.region);
    EXPECT_EQ(read->path_style, c.path_style);
    EXPECT_EQ(read->created_at, c.created_at);
    // Every case leaves public_urls and id at their defaults, either by omission or, in the array
    // form, by an empty object and an empty text.
    EXPECT_EQ(read->public_urls, PublicUrls{});
    EXPECT_EQ(read->id, "");
    // The same from text.
    const auto from_text = read_text<Profile>(c.json);
    ASSERT_TRUE(from_text) << from_text.error();
    EXPECT_EQ(*from_text, *read);
  }
  // The offset is gone after a round trip: the time is written in UTC, and the keys missing from
  // the input now stand there with their defaults, except path_style.
  EXPECT_EQ(write_compact(read_value<Profile>(Json::parse(offset_time)).value()).value(),
            R"({"public_urls":{"base_url":"","include_bucket":false,"bucket_overrides":{}},"id":"",)"
            R"("secret_ref":null,"name":"n","credential_type":{"type":"Environment"},"region":null,)"
            R"("is_default":false,"created_at":"2025-03-01T08:15:30Z","updated_at":null})");
}

TEST(ProfileRecords, RefusesInvalidProfilesWithTheReaderTexts) {
  struct Case {
    std::string_view json;
    std::string_view error;
  };
  // Array-form credentials count only what follows the tag: CustomEndpoint with one further
  // element is length 1 of 3, and Manual with none is length 0 of 2. Null is refused where a plain
  // bool, string or struct is expected, also for public_urls, although that key may be missing.
  const Case cases[] = {
      {R"({"credential_type":{"type":"Environment"},"is_default":false})", "missing field `name`"},
      {R"({"name":"n","credential_type":{"type":"Environment"}})", "missing field `is_default`"},
      {R"({"name":"n","is_default":false})", "missing field `credential_type`"},
      {R"({"name":"n","credential_type":{"type":"Environment"},"is_default":null})",
       "invalid type: null, expected a boolean"},
      {R"({"name":null,"credential_type":{"type":"Environment"},"is_default":false})",
       "invalid type: null, expected a string"},
      {R"({"name":"n","credential_type":{"access_key_id":"AK"},"is_default":false})", "missing field `type`"},
      {R"({"name":"n","credential_type":{"type":"Aws"},"is_default":false})",
       "unknown variant `Aws`, expected one of `Environment`, `SharedConfig`, `Manual`, `CustomEndpoint`"},
      {R"({"name":"n","credential_type":{"type":"Manual"},"is_default":false})", "missing field `access_key_id`"},
      {R"({"name":"n","credential_type":{"type":"CustomEndpoint","access_key_id":"AK"},"is_default":false})",
       "missing field `endpoint_url`"},
      {R"({"name":"n","credential_type":{"type":"Manual","access_key_id":"AK","secret_access_key":5},"is_default":false})",
       "invalid type: integer `5`, expected a string"},
      {R"({"name":"n","credential_type":{"type":"Environment"},"is_default":false,"path_style":"yes"})",
       R"(invalid type: string "yes", expected a boolean)"},
      {R"({"name":"n","credential_type":{"type":"Environment"},"is_default":false,"public_urls":null})",
       "invalid type: null, expected struct PublicUrls"},
      {R"({"name":"n","credential_type":{"type":"Environment"},"is_default":false,"public_urls":{"bucket_overrides":[]}})",
       "invalid type: sequence, expected a map"},
      // Array forms: `region` has no default there, the times have.
      {R"([{}, "", null, "n", {"type":"Environment"}])", "invalid length 5, expected struct Profile with 10 elements"},
      {R"([{}, "", null, "n", {"type":"Environment"}, null, null, false, null, null, 1])",
       "invalid length 11, expected fewer elements in array"},
      {R"({"name":"n","credential_type":["Manual"],"is_default":false})",
       "invalid length 0, expected struct variant CredentialType::Manual with 2 elements"},
      {R"({"name":"n","credential_type":["CustomEndpoint","https://e"],"is_default":false})",
       "invalid length 1, expected struct variant CredentialType::CustomEndpoint with 3 elements"},
      {R"({"name":"n","credential_type":["SharedConfig"],"is_default":false})",
       "invalid length 0, expected struct variant CredentialType::SharedConfig with 1 element"},
      {R"("profile")", R"(invalid type: string "profile", expected struct Profile)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(error_of_value<Profile>(c.json), c.error);
    // From text the same text, followed by the place where reading stopped.
    EXPECT_EQ(error_of_text<Profile>(c.json).substr(0, c.error.size()), c.error);
  }
  // Only text can show this: nlohmann's parser keeps one value for a repeated key. Column 18 is
  // the closing quote of the second name.
  EXPECT_EQ(error_of_text<Profile>(R"({"name":"a","name":"b"})"), "duplicate field `name` at line 1 column 18");
}

// In these cases an array is a list of profiles keyed by their id, an object with profiles or
// active_profile_id is the current layout, and an object with other keys maps each key to a
// profile. When two array entries share an id, the later one wins.
TEST(ProfilesFile, ReadsTheEarlierLayouts) {
  struct Case {
    std::string_view text;
    std::vector<std::pair<std::string, std::string>> profiles;  // key → name
    std::optional<std::string> active;
  };
  const Case cases[] = {
      {"[]", {}, {}},
      {"{}", {}, {}},
      {R"({"active_profile_id":"x"})", {}, "x"},
      {R"({"profiles":{}, "active_profile_id":null, "pending_secret_deletions":[]})", {}, {}},
      {R"([{"id":"a","name":"A","credential_type":{"type":"Environment"},"is_default":false},
           {"id":"b","name":"B","credential_type":{"type":"Environment"},"is_default":true}])",
       {{"a", "A"}, {"b", "B"}},
       {}},
      {R"([{"id":"a","name":"first","credential_type":{"type":"Environment"},"is_default":false},
           {"id":"a","name":"second","credential_type":{"type":"Environment"},"is_default":false}])",
       {{"a", "second"}},
       {}},
      {R"({"x":{"name":"X","credential_type":{"type":"Environment"},"is_default":false}})", {{"x", "X"}}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = read_profiles_file(c.text);
    ASSERT_TRUE(read) << read.error();
    std::vector<std::pair<std::string, std::string>> names;
    for (const auto& [key, profile] : read->profiles) names.emplace_back(key, profile.name);
    EXPECT_EQ(names, c.profiles);
    EXPECT_EQ(read->active_profile_id, c.active);
    EXPECT_TRUE(read->pending_secret_deletions.empty());
  }
}

// Without ids the array gives nothing to key the profiles by, and an empty key for both would
// leave room for only one. Each gets a generated version 4 UUID instead.
TEST(ProfilesFile, KeepsEveryProfileWithoutAnIdFromTheArrayLayout) {
  const auto read = read_profiles_file(
      R"([{"name":"A","credential_type":{"type":"Environment"},"is_default":false},
          {"name":"B","credential_type":{"type":"Environment"},"is_default":false}])");
  ASSERT_TRUE(read) << read.error();
  ASSERT_EQ(read->profiles.size(), 2u);
  // Generated keys have no foreseeable order, so the names are gathered in a set.
  std::set<std::string> names;
  for (const auto& [key, profile] : read->profiles) {
    names.insert(profile.name);
    // 36 is 32 hex digits and four hyphens. This has to stop the test before the lines below index
    // into a shorter key.
    ASSERT_EQ(key.size(), 36u) << key;
    // Index 14 opens the third group (8 + 1 + 4 + 1) and holds the version; index 19 opens the
    // fourth (14 + 4 + 1), whose first digit is 8, 9, a or b in a standard UUID.
    EXPECT_EQ(key[14], '4') << key;  // version 4
    EXPECT_NE(std::string_view("89ab").find(key[19]), std::string_view::npos) << key;
  }
  EXPECT_EQ(names, (std::set<std::string>{"A", "B"}));
}

TEST(ProfilesFile, RefusesContentOfNoLayout) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // The column is that of the last byte consumed. A list where a map belongs is refused before its
  // bracket is taken, so the first case names column 12, the colon. In the third case the empty
  // array is read as a profile: public_urls, id and secret_ref have defaults, name at index 3 has
  // none, hence length 3.
  const Case cases[] = {
      {R"({"profiles":[]})", "invalid type: sequence, expected a map at line 1 column 12"},
      // An object of only pending deletions is the earlier map layout, and an array is no profile.
      {R"({"pending_secret_deletions":["x"]})",
       R"(invalid type: string "x", expected struct PublicUrls at line 1 column 32)"},
      {R"({"pending_secret_deletions":[]})", "invalid length 3, expected struct Profile with 10 elements at line 1 column 30"},
      {R"({"profiles":{},"profiles":{}})", "duplicate field `profiles` at line 1 column 25"},
      {"5", "invalid type: integer `5`, expected struct ProfilesData, a sequence of Profile or a map of Profile"},
      {"not json", "expected ident at line 1 column 2"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = read_profiles_file(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
  // The given id goes between the fixed front and the extension, so each id has a file name of its
  // own.
  EXPECT_EQ(invalid_profiles_file_name("0b8e7c52-3a4e-4f1b-9c2d-1e2f3a4b5c6d"),
            "profiles.invalid-0b8e7c52-3a4e-4f1b-9c2d-1e2f3a4b5c6d.json");
}

TEST(SecretsFile, RoundTripsPrettyAndReadsBlankAsEmpty) {
  constexpr std::string_view kFile = R"({
  "secrets": {
    "quelt-a": "s3cr\"t",
    "z": ""
  }
})";
  const SecretsData data{{{"quelt-a", "s3cr\"t"}, {"z", ""}}};
  EXPECT_EQ(write_secrets_file(data).value(), kFile);
  EXPECT_EQ(read_secrets_file(kFile).value(), data);
  EXPECT_EQ(write_secrets_file(SecretsData{}).value(), "{\n  \"secrets\": {}\n}");

  // Blank text counts as no secrets, unlike the profiles file, where empty text is an error. An
  // unknown key is ignored.
  for (const std::string_view empty : {"", " \n\t\r ", "{}", R"({"secrets":{}})", R"({"other":1})"}) {
    SCOPED_TRACE(empty);
    const auto read = read_secrets_file(empty);
    ASSERT_TRUE(read) << read.error();
    EXPECT_TRUE(read->secrets.empty());
  }
}

TEST(SecretsFile, RefusalsCarryTheStoreText) {
  struct Case {
    std::string_view text;
    std::string_view error;
  };
  // Each refusal starts with the store's own phrase and ends with the reader's text. A scalar is
  // consumed before it is refused, so the integer 1 is reported at its own column 17, while the
  // list in the first case is reported at the colon, column 11.
  const Case cases[] = {
      {R"({"secrets":[]})", "Failed to parse fallback secrets store: invalid type: sequence, expected a map at line 1 column 11"},
      {R"({"secrets":{"a":1}})", "Failed to parse fallback secrets store: invalid type: integer `1`, expected a string at line 1 column 17"},
      {R"({"secrets":{},"secrets":{}})", "Failed to parse fallback secrets store: duplicate field `secrets` at line 1 column 23"},
      {"[", "Failed to parse fallback secrets store: EOF while parsing a list at line 1 column 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto read = read_secrets_file(c.text);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error(), c.error);
  }
}

TEST(EndpointPolicy, IsWrittenCompactWithTheDefaultEndpoint) {
  // The one endpoint passed in fills both the list and the default; the two flags do not come from
  // the caller.
  EXPECT_EQ(write_compact(make_endpoint_policy("https://s3.quelt.example")).value(),
            R"({"quelt_endpoints":["https://s3.quelt.example"],"default_endpoint":"https://s3.quelt.example",)"
            R"("custom_endpoints":true,"aws_profiles":false})");
}

}  // namespace
}  // namespace quelt::records
