// Public links: how each kind of profile forms them, the settings check that the profile
// commands run, and the selection rules of get_public_urls over a real profile store.

#include "commands/public_urls.hpp"

#include <gtest/gtest.h>

#include "commands/profiles.hpp"
#include "credentials/profile_manager.hpp"
#include "support/failure_text.hpp"
#include "support/profiles.hpp"
#include "support/temp_dir.hpp"

namespace quelt::commands {
namespace {

using records::Profile;
using records::PublicUrls;

// Sets no endpoint, so links fall back to the Amazon hosts and depend on the region. Passing
// nullopt leaves the region open, which the cases below use to reach the us-east-1 default.
Profile aws_profile(std::optional<std::string> region) {
  Profile p;
  p.id = "aws";
  p.name = "AWS";
  p.credential_type = records::credential::Manual{"AKID", records::SecretInput("s")};
  p.region = std::move(region);
  return p;
}

// Takes the profile by value and replaces its link settings as a whole, so one base profile can be
// reused with different settings without the cases affecting each other.
Profile with_links(Profile p, std::string base, bool include_bucket, std::map<std::string, std::string> overrides = {}) {
  p.public_urls = PublicUrls{std::move(base), include_bucket, std::move(overrides)};
  return p;
}

TEST(PublicObjectUrls, EachProfileKindAndKeyEncoding) {
  // Capitals in the scheme and host and a trailing slash are deliberate: the links expected below
  // have both parts in lower case and exactly one slash before the bucket.
  const Profile custom = testing::custom_profile("HTTP://Gateway.example:8080/", "c");
  // Only "logs" has an override here. Another bucket, such as "media", uses the base, and with
  // include_bucket false its name does not appear in the link.
  const Profile cdn = with_links(aws_profile("eu-west-1"), "https://cdn.example.com/", false,
                                 {{"logs", "https://logs.example.net/files/"}});
  struct Case {
    Profile profile;
    std::string bucket;
    std::optional<std::string> region;
    std::string key;
    std::string link;
  };
  // The Amazon rows show the order in which a region is chosen: the argument first, then the
  // profile's, then us-east-1. So a profile in eu-west-1 asked for a bucket in ap-south-1 links to
  // ap-south-1. A region in China also changes the host's ending to amazonaws.com.cn.
  const Case cases[] = {
      {custom, "b", std::nullopt, "a.txt", "http://gateway.example:8080/b/a.txt"},
      {aws_profile(std::nullopt), "b", std::nullopt, "k", "https://s3.us-east-1.amazonaws.com/b/k"},
      {aws_profile("eu-west-1"), "b", std::nullopt, "k", "https://s3.eu-west-1.amazonaws.com/b/k"},
      {aws_profile("eu-west-1"), "b", "ap-south-1", "k", "https://s3.ap-south-1.amazonaws.com/b/k"},
      {aws_profile(std::nullopt), "b", "cn-north-1", "k", "https://s3.cn-north-1.amazonaws.com.cn/b/k"},
      {cdn, "media", std::nullopt, "x/y.png", "https://cdn.example.com/x/y.png"},
      {with_links(aws_profile(std::nullopt), "https://cdn.example.com/pub", true), "my bucket", std::nullopt, "f",
       "https://cdn.example.com/pub/my%20bucket/f"},
      // The bucket's override wins and never carries the bucket, whatever include_bucket says.
      {with_links(cdn, "https://cdn.example.com/", true, {{"logs", "https://logs.example.net/files/"}}), "logs",
       std::nullopt, "2024/a.log", "https://logs.example.net/files/2024/a.log"},
      // Slashes stay, two in a row included; every other byte outside the unreserved set is encoded.
      {custom, "b", std::nullopt, "a//b c+d#e/\xC3\xA9~_.-", "http://gateway.example:8080/b/a//b%20c%2Bd%23e/%C3%A9~_.-"},
  };
  for (const auto& c : cases) {
    const auto link = build_public_object_url(c.profile, c.bucket, c.region, c.key);
    // Stops the test on a refusal, since reading *link below needs a value.
    ASSERT_TRUE(link) << c.key << ": " << link.error().display();
    EXPECT_EQ(*link, c.link);
  }
}

TEST(PublicObjectUrls, Refusals) {
  // A sound profile, so in the rows that use it unchanged the refusal can come only from the
  // bucket or key.
  const Profile custom = testing::custom_profile("https://gw.example", "c");
  const std::string not_files = "Choose files, not folders, to copy public URLs.";
  const std::string dots = "Keys containing dot-only path segments cannot safely form public URLs.";
  const std::string region = "Configure a public base URL for this region.";
  struct Case {
    Profile profile;
    std::string bucket;
    std::optional<std::string> region;
    std::string key;
    std::string message;
  };
  // A dot-only segment is refused at the start, middle or end of a key, because URL clients
  // resolve "a/../k" to "k" and would fetch another object. The region becomes part of the host
  // name, so a dot or an underscore in it is refused too, whether it comes from the profile or
  // from the argument.
  const Case cases[] = {
      {custom, "", std::nullopt, "k", not_files},
      {custom, "a/b", std::nullopt, "k", not_files},
      {custom, "b", std::nullopt, "", not_files},
      {custom, "b", std::nullopt, "dir/", not_files},
      {custom, "b", std::nullopt, "./k", dots},
      {custom, "b", std::nullopt, "a/../k", dots},
      {custom, "b", std::nullopt, "a/..", dots},
      {aws_profile(std::nullopt), "b", "", "k", region},
      {aws_profile("eu.west"), "b", std::nullopt, "k", region},
      {aws_profile(std::nullopt), "b", "eu_west_1", "k", region},
      // An override with a query passes nowhere: the profile's settings are checked first.
      {with_links(custom, "", false, {{"b", "https://x.example/?v=1"}}), "b", std::nullopt, "k",
       "Public base URLs cannot contain a query or fragment."},
      {testing::custom_profile("https://gw.example/?x", "c"), "b", std::nullopt, "k",
       "Public base URLs cannot contain a query or fragment."},
  };
  for (const auto& c : cases) {
    const auto link = build_public_object_url(c.profile, c.bucket, c.region, c.key);
    // The streamed *link is evaluated only when the assertion fails, which is exactly when a link
    // exists.
    ASSERT_FALSE(link) << c.bucket << " " << c.key << " gave " << *link;
    EXPECT_EQ(link.error(), AppError::config(c.message)) << c.bucket << " " << c.key;
  }
}

TEST(PublicUrlSettings, Checks) {
  // One entry over the limit. If the entries were checked before the count, the message would be
  // about a bad URL instead.
  std::map<std::string, std::string> many;
  for (int i = 0; i < 101; ++i) many["b" + std::to_string(i)] = "?";  // bad, but the count comes first
  // Exactly the limit, with valid URLs, so the case using it must pass.
  std::map<std::string, std::string> hundred;
  for (int i = 0; i < 100; ++i) hundred["b" + std::to_string(i)] = "https://h.example/";
  struct Case {
    PublicUrls settings;
    std::optional<std::string> message;
  };
  // A bare "?" or "#" with nothing after it already counts as a query or fragment. The overrides
  // sit in a std::map, so they are visited in key order, not in the order written: "a" is judged
  // before "b" although "b" is listed first.
  const Case cases[] = {
      {{}, std::nullopt},
      {{"https://cdn.example.com/base/", true, hundred}, std::nullopt},
      {{"https://cdn.example.com/?", false, {}}, "Public base URLs cannot contain a query or fragment."},
      {{"https://cdn.example.com/#", false, {}}, "Public base URLs cannot contain a query or fragment."},
      {{"ftp://cdn.example.com/", false, {}}, "Use HTTP or HTTPS without embedded credentials."},
      {{"", false, many}, "At most 100 bucket URL overrides are allowed."},
      // The bucket that sorts first decides.
      {{"", false, {{"b", "https://x/?q"}, {"a", "not a url"}}}, "Enter an absolute HTTP or HTTPS URL."},
      {{"", false, {{"b", "not a url"}, {"", "https://x/"}}}, "Enter a bucket name for each override."},
      {{"", false, {{"a/b", "https://x/"}}}, "Enter a bucket name for each override."},
      {{"", false, {{"a", ""}}}, "Enter an absolute HTTP or HTTPS URL."},
  };
  for (const auto& c : cases) {
    const auto checked = validate_public_url_settings(c.settings);
    // No message in the case means that the settings must be accepted.
    if (!c.message) {
      EXPECT_TRUE(checked) << checked.error().display();
    } else {
      ASSERT_FALSE(checked) << *c.message;
      EXPECT_EQ(checked.error(), AppError::config(*c.message));
    }
  }
}

// Runs the command functions against a real profile store in a temporary directory, with a new
// directory and store for each test.
class PublicUrlCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = credentials::ProfileManager::open(dir_.path(), true);
    // A fatal failure in SetUp makes GoogleTest skip the test body, so store_ is not used
    // unopened.
    ASSERT_TRUE(opened.has_value()) << opened.error().display();
    store_ = std::move(*opened);
  }
  // Goes through the add_profile command, not the store directly, so the settings check runs here
  // too; a refusal leaves as an exception, which failure_text turns into text.
  std::string add(Profile p) { return add_profile(std::move(p), *store_).id; }
  static Profile named(std::string name, PublicUrls links = {}) {
    Profile p = testing::custom_profile("https://gw.example", "", std::nullopt, "us-east-1", "AKID", "secret");
    p.name = std::move(name);
    p.public_urls = std::move(links);
    return p;
  }
  // Declared before store_, so it is destroyed after it: the fixture lets go of the store while
  // the directory still exists.
  testing::TempDir dir_;
  std::shared_ptr<credentials::ProfileManager> store_;
};

TEST_F(PublicUrlCommands, SelectionAndOverrides) {
  // Nothing has been added yet, so this must stay ahead of the first add.
  EXPECT_EQ(testing::failure_text([&] { get_public_urls("b", std::nullopt, {"k"}, std::nullopt, "x", store_); }),
            AppError::config("Choose a connection.").display());
  const std::string id = add(named("One"));
  const std::string selection = "Select between 1 and 10,000 files.";
  // Repeated keys are counted and answered one by one, not merged: the full limit of equal keys
  // gives as many links.
  std::vector<std::string> all(kMaxPublicUrlKeys, "k");
  EXPECT_EQ(get_public_urls("b", std::nullopt, all, std::nullopt, id, store_).size(), kMaxPublicUrlKeys);
  all.push_back("k");
  // The selections are none, one over the limit, a folder among files, and an empty key. One
  // unsuitable key refuses the whole selection; the files beside it get no links.
  const std::vector<std::vector<std::string>> refused = {{}, all, {"a", "dir/", "b"}, {"a", ""}};
  // The selection is refused before the profile is looked at.
  for (const auto& keys : refused) {
    // The id "other" is wrong as well and would give a different message, so seeing the selection
    // text proves the order of the checks.
    EXPECT_EQ(testing::failure_text([&] { get_public_urls("b", std::nullopt, keys, std::nullopt, "other", store_); }),
              AppError::config(selection).display());
  }
  // The same wrong id with a valid selection now reaches the profile check.
  EXPECT_EQ(testing::failure_text([&] { get_public_urls("b", std::nullopt, {"k"}, std::nullopt, "other", store_); }),
            AppError::config("The active profile changed. Copy or select the items again.").display());

  using Map = std::map<std::string, std::string>;
  // Each override must name a selected key, but a selected key needs no override: "a b" below has
  // none and gets its built link.
  const std::string mismatch = "URL overrides must match selected files.";
  EXPECT_EQ(testing::failure_text([&] { get_public_urls("b", std::nullopt, {"a"}, Map{{"z", ""}}, id, store_); }),
            AppError::config(mismatch).display());
  // One matching entry does not excuse the other: "a" is selected, "b" is not.
  EXPECT_EQ(testing::failure_text([&] { get_public_urls("b", std::nullopt, {"a"}, Map{{"a", ""}, {"b", ""}}, id, store_); }),
            AppError::config(mismatch).display());
  // A typed link obeys the same rule as a base URL in the settings, so a query is refused here
  // too.
  EXPECT_EQ(testing::failure_text([&] { get_public_urls("b", std::nullopt, {"a"}, Map{{"a", "https://x/?q"}}, id, store_); }),
            AppError::config("Public base URLs cannot contain a query or fragment.").display());
  // A typed link is normalised; an empty one gives the built link; the order is that of the keys.
  EXPECT_EQ(get_public_urls("b", std::nullopt, {"z", "a b", "m"}, Map{{"z", "HTTPS://CDN.example/Z"}, {"m", ""}}, id,
                            store_),
            (std::vector<std::string>{"https://cdn.example/Z", "https://gw.example/b/a%20b", "https://gw.example/b/m"}));
}

TEST_F(PublicUrlCommands, ProfileCommandsCheckTheSettings) {
  // Starts from valid settings with a recognisable base URL, so a refused update that still wrote
  // something would show below.
  const std::string id = add(named("One", {"https://cdn.example.com/", true, {}}));
  const PublicUrls bad{"", false, {{"", "https://x/"}}};
  EXPECT_EQ(testing::failure_text([&] { add(named("Two", bad)); }), AppError::config("Enter a bucket name for each override.").display());
  EXPECT_EQ(testing::failure_text([&] { update_profile(id, named("One", bad), *store_); }),
            AppError::config("Enter a bucket name for each override.").display());
  // Read back after both refusals: one profile means that the failed add stored nothing, and the
  // old base URL means that the failed update changed nothing.
  const auto profiles = list_profiles(*store_);
  ASSERT_EQ(profiles.size(), 1u);
  EXPECT_EQ(profiles[0].public_urls.base_url, "https://cdn.example.com/");
  // A valid update replaces the settings and is used by the next call: the override for "logs"
  // wins over the new base, and the bucket name is left out of the link.
  update_profile(id, named("One", {"https://other.example/", false, {{"logs", "https://logs.example/"}}}), *store_);
  EXPECT_EQ(get_public_urls("logs", std::nullopt, {"k"}, std::nullopt, id, store_),
            (std::vector<std::string>{"https://logs.example/k"}));
}

}  // namespace
}  // namespace quelt::commands
