// The pure parts of the OpenStack image step: the token address, the catalog's endpoint choice,
// the error sentences of OpenStack's replies, the id forms, Nova's exact-name pattern and the
// candidates it gives, and the listing's entries.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include <nlohmann/json.hpp>

#include "images/openstack.hpp"
#include "syncjobs/machine_listing.hpp"

namespace quelt::images {
namespace {

using Json = nlohmann::json;

TEST(OpenStackNames, TheTokenAddressEndsInV3AuthTokensWithoutADoubledSlash) {
  const struct {
    const char* auth_url;
    const char* tokens;
  } cases[] = {
      {"https://k:5000", "https://k:5000/v3/auth/tokens"},
      {"https://k:5000/v3", "https://k:5000/v3/auth/tokens"},
      {" https://k:5000/v3// ", "https://k:5000/v3/auth/tokens"},
      {"https://k/identity/", "https://k/identity/v3/auth/tokens"},
  };
  for (const auto& c : cases) EXPECT_EQ(identity_tokens_url(c.auth_url), c.tokens) << c.auth_url;
}

TEST(OpenStackNames, TheCatalogGivesTheFirstPublicEndpointOfTheTypeAndRegion) {
  // Region One is named under "region_id" and the usable Two under "region", so the lookup has to
  // honour both keys. The volume entry's "endpoints" is a string, which must count as no endpoints
  // instead of throwing.
  const Json catalog = Json::parse(R"([
    {"type": "compute", "endpoints": [{"interface": "internal", "url": "https://internal/v2.1"}]},
    {"type": "image", "endpoints": [{"interface": "public", "region_id": "Two"}]},
    {"type": "image", "endpoints": [
      {"interface": "public", "region_id": "One", "url": "https://one/image/"},
      {"interface": "public", "region": "Two", "url": "https://two/image/v2"}]},
    {"type": "volume", "endpoints": "not a list"}
  ])");
  EXPECT_EQ(find_catalog_endpoint(catalog, "compute", ""), std::nullopt);  // internal only
  // An empty region accepts whichever comes first. The first public image endpoint has no "url",
  // so the answer is region One's, without its trailing slash.
  EXPECT_EQ(find_catalog_endpoint(catalog, "image", ""), "https://one/image");
  EXPECT_EQ(find_catalog_endpoint(catalog, "image", "One"), "https://one/image");
  // The first entry of region Two has no address: the walk goes on to the next entry.
  EXPECT_EQ(find_catalog_endpoint(catalog, "image", "Two"), "https://two/image/v2");
  EXPECT_EQ(find_catalog_endpoint(catalog, "image", "Three"), std::nullopt);
  EXPECT_EQ(find_catalog_endpoint(catalog, "volume", ""), std::nullopt);
  EXPECT_EQ(find_catalog_endpoint(Json::object(), "image", ""), std::nullopt);
}

TEST(OpenStackNames, ErrorSentencesTakeTheFaultsMessageElseTheBodysStart) {
  // The last row puts a two-byte character after 199 single bytes: a cut at exactly 200 bytes
  // would split it and leave invalid UTF-8. The sentence keeps it whole and drops only the "z".
  const std::string long_body(250, 'x');
  // nlohmann::json keeps object keys sorted, so fault "a" is reached before "b" although the body
  // lists "b" first. A "message" at the top level is also taken.
  const struct {
    std::string body;
    std::string sentence;
  } cases[] = {
      {R"({"itemNotFound": {"message": "Instance could not be found.", "code": 404}})",
       "Finding the instance failed (404): Instance could not be found."},
      {R"({"b": {"message": "second"}, "a": {"message": "first"}})", "Finding the instance failed (404): first"},
      {R"({"message": "own", "a": {"code": 1}})", "Finding the instance failed (404): own"},
      {"<html>Bad gateway</html>", "Finding the instance failed (404): <html>Bad gateway</html>"},
      {long_body, "Finding the instance failed (404): " + std::string(200, 'x')},
      {std::string(199, 'y') + "\xc3\xa9z", "Finding the instance failed (404): " + std::string(199, 'y') + "\xc3\xa9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(openstack_error_text("Finding the instance", 404, c.body).display(), c.sentence) << c.body;
  }
}

TEST(OpenStackNames, IdFormsAndTheExactNamePattern) {
  EXPECT_TRUE(is_instance_id("4f0c6a8e-1d2b-4c3a-9e8f-000000000001"));
  // The instance form does not check where the dashes stand, so dashes alone pass here, while
  // is_uuid_form refuses the same string below.
  EXPECT_TRUE(is_instance_id("------------------------------------"));
  EXPECT_FALSE(is_instance_id("4f0c6a8e-1d2b-4c3a-9e8f-00000000000"));
  EXPECT_TRUE(is_uuid_form("4F0C6A8E-1d2b-4c3a-9e8f-000000000001"));
  EXPECT_FALSE(is_uuid_form("------------------------------------"));
  // Length and dash positions are right here; only the final slash, which would alter a URL path,
  // makes it fail.
  EXPECT_FALSE(is_uuid_form("4f0c6a8e-1d2b-4c3a-9e8f-00000000000/"));
  EXPECT_FALSE(is_uuid_form("../../v2/images/4f0c6a8e-1d2b-4c3a-9e8"));
  EXPECT_TRUE(is_sha256_fingerprint(std::string(64, 'A')));
  // Colons do not count towards the 64 hex digits: "ab" and 62 zeros make 64, though the string
  // has 65 characters.
  EXPECT_TRUE(is_sha256_fingerprint("ab:" + std::string(62, '0')));
  EXPECT_FALSE(is_sha256_fingerprint(std::string(63, 'a')));
  EXPECT_FALSE(is_sha256_fingerprint(std::string(64, 'g')));

  EXPECT_EQ(exact_name_pattern("web.01"), "^web\\.01$");
  // Each regex metacharacter gains one backslash, doubled again by the C++ literal. The dash stays
  // bare, since it is special only inside brackets.
  EXPECT_EQ(exact_name_pattern("a\\^$|?*+()[]{}b-c"), "^a\\\\\\^\\$\\|\\?\\*\\+\\(\\)\\[\\]\\{\\}b-c$");
}

TEST(OpenStackNames, OnlyServersOfExactlyTheNameAreCandidates) {
  const Json servers = Json::parse(R"([
    {"id": "1", "name": "web-01"}, {"id": "2", "name": "web-01-old"}, {"id": "3", "name": "web-01"},
    {"name": "web-01"}, {"id": 4, "name": "web-01"}, "web-01"
  ])");
  using Pair = std::pair<std::string, std::string>;
  // Both servers of the same name come back, in list order, so a duplicate name stays visible to
  // the caller. Entries with no id, a numeric id or no object at all are passed over.
  EXPECT_THAT(matching_server_entry(servers, "web-01"), ::testing::ElementsAre(Pair{"1", "web-01"}, Pair{"3", "web-01"}));
  EXPECT_THAT(matching_server_entry(servers, "web"), ::testing::IsEmpty());
  EXPECT_THAT(matching_server_entry(Json::object(), "web-01"), ::testing::IsEmpty());
}

TEST(OpenStackNames, ListedInstancesNeedANameAndShowTheirStatus) {
  using records::backup::ImageMachine;
  EXPECT_EQ(syncjobs::machine_entry_from_json(Json::parse(R"({"name": "web", "status": "ACTIVE"})")),
            (ImageMachine{"web", "ACTIVE"}));
  // A status that is not a string becomes empty and the machine stays listed; only a missing name
  // drops the entry.
  EXPECT_EQ(syncjobs::machine_entry_from_json(Json::parse(R"({"name": "web", "status": 3})")), (ImageMachine{"web", ""}));
  EXPECT_EQ(syncjobs::machine_entry_from_json(Json::parse(R"({"status": "ACTIVE"})")), std::nullopt);
  EXPECT_EQ(syncjobs::machine_entry_from_json(Json::parse(R"("web")")), std::nullopt);
}

}  // namespace
}  // namespace quelt::images
