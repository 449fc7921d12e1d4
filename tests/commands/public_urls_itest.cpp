// Public links through the real program: built from the gateway profile's endpoint and checked
// anonymously against the gateway, one object made public-read and one left private; the shipped
// program refuses to check a link on a private address; the profile commands refuse bad settings.

#include <gtest/gtest.h>

#include "support/fault_server.hpp"
#include "support/program.hpp"
#include "support/s3_env.hpp"
#include "support/temp_dir.hpp"
#include "transfer/web_server_env.hpp"

namespace quelt::testing {
namespace {

using Json = nlohmann::json;

// Compared for equality with the whole answer of check_public_url, so a change of wording in the
// program must be repeated here.
constexpr std::string_view kSucceeded =
    "Anonymous HEAD request succeeded. Access may differ for other users or change later.";

// Each inner pair starts with a string, so nlohmann::json makes an object of the list. The region
// is null throughout. Without url_override the argument is sent as JSON null, and the program then
// checks the link it builds from the profile, bucket and key.
Json check_args(const std::string& bucket, const std::string& key, const std::string& id, Json url_override = nullptr) {
  return {{"bucket", bucket}, {"region", nullptr}, {"key", key}, {"urlOverride", std::move(url_override)},
          {"expectedProfileId", id}};
}

TEST(PublicUrlChannel, BuildsLinksAndChecksThemAnonymously) {
  std::optional<S3Env> env;
  QUELT_LOAD_S3_ENV(env);
  // Declared before the program, so it is destroyed after it: the program is gone by the time this
  // destructor runs.
  BucketCleanup cleanup{*env, unique_bucket_name("xpub")};
  const std::string& bucket = cleanup.bucket;
  TempDir dir;
  write_text(dir / "f.txt", "public body");
  // The test build may reach the gateway on loopback; the program itself never would.
  TestProgram program(QUELT_DATA_WEBTEST_EXECUTABLE);
  program.start();
  // The new profile is active at once, with no call to select it. Its id goes along as
  // expectedProfileId in the calls below, which is how the program notices that the active profile
  // has changed.
  const std::string id = program.call_ok("add_profile", {{"profile", gateway_profile_json("Gateway")}}).at("id");
  program.call_ok("create_bucket", {{"bucketName", bucket}, {"region", env->region}, {"expectedProfileId", id}});
  // Both objects get the same local file, so only the permission set below tells them apart. The
  // space in the first key makes the link need encoding.
  for (const std::string key : {"open/a b.txt", "closed.txt"}) {
    program.call_ok("put_object", {{"bucketName", bucket}, {"bucketRegion", nullptr}, {"key", key},
                                   {"localPath", (dir / "f.txt").string()}, {"expectedProfileId", id}});
  }
  // Only this key is opened. closed.txt keeps what put_object gave it, which is what the 403 below
  // depends on.
  program.call_ok("set_object_permissions", {{"bucketName", bucket}, {"bucketRegion", nullptr}, {"key", "open/a b.txt"},
                                             {"isFolder", false}, {"cannedAcl", "public-read"}, {"expectedProfileId", id}});

  std::string base = env->endpoint;
  while (base.ends_with('/')) base.pop_back();
  const Json links = program.call_ok("get_public_urls", {{"bucket", bucket}, {"region", nullptr},
                                                         {"keys", {"open/a b.txt", "closed.txt"}},
                                                         {"overrides", nullptr}, {"expectedProfileId", id}});
  // Links come back in the order of the keys. The slash inside "open/a b.txt" stays a separator
  // while the space becomes %20.
  EXPECT_EQ(links, Json({base + "/" + bucket + "/open/a%20b.txt", base + "/" + bucket + "/closed.txt"}));

  // With no override the built link is fetched. call_ok fits both this check and the next, because
  // a 403 is also an ordinary result with its own sentence, not a failed command.
  EXPECT_EQ(program.call_ok("check_public_url", check_args(bucket, "open/a b.txt", id)), kSucceeded);
  EXPECT_EQ(program.call_ok("check_public_url", check_args(bucket, "closed.txt", id)),
            "Anonymous HEAD returned HTTP 403. Access is not confirmed; some hosts do not support HEAD.");
  // The typed link is used as it is; a host that refuses HEAD is reported, not an error.
  FaultServer no_head([](FaultServer::Connection& c) {
    // Answers only when a whole request was read, so a connection that closes early gets no reply.
    if (c.read_request()) c.answer(405, "");
  });
  // The key is still closed.txt, which gave 403 through the built link. Getting 405 therefore
  // shows that the typed link was the one contacted.
  EXPECT_EQ(program.call_ok("check_public_url", check_args(bucket, "closed.txt", id, no_head.endpoint() + "/x")),
            "Anonymous HEAD returned HTTP 405. Access is not confirmed; some hosts do not support HEAD.");
  EXPECT_EQ(program.call_ok("check_public_url", check_args(bucket, "closed.txt", id, "")),
            "Anonymous HEAD returned HTTP 403. Access is not confirmed; some hosts do not support HEAD.");

  // Uses call, not call_ok, because the command itself must fail here. Only the start of the
  // message is searched for, in the dumped body, so the advice after it may change freely.
  const auto stale = program.call("check_public_url", check_args(bucket, "closed.txt", "another-profile"));
  EXPECT_FALSE(stale.ok());
  EXPECT_NE(stale.body.dump().find("The active profile changed."), std::string::npos) << stale.body.dump();
}

// Typed links checked against nginx: HEAD over https through the test authority, a missing file,
// and the fetcher's own refusal of a long redirect chain.
TEST(PublicUrlChannel, ChecksTypedLinksOnTheWebServer) {
  std::optional<S3Env> env;
  QUELT_LOAD_S3_ENV(env);
  std::optional<WebServerEnv> web;
  QUELT_LOAD_WEB_ENV(web);
  // The web environment has to be loaded first, since its variables are handed to the program at
  // construction, before start().
  TestProgram program(QUELT_DATA_WEBTEST_EXECUTABLE, web->program_env());
  program.start();
  const std::string id = program.call_ok("add_profile", {{"profile", gateway_profile_json("Gateway")}}).at("id");
  // No bucket "b" or object "k" is created in this test; with a typed link they are only arguments
  // that the command requires.
  EXPECT_EQ(program.call_ok("check_public_url", check_args("b", "k", id, web->https + "/data/hello.txt")), kSucceeded);
  // Together with /chain/6 below this pins the redirect limit from both sides: five hops are
  // followed, a sixth is refused.
  EXPECT_EQ(program.call_ok("check_public_url", check_args("b", "k", id, web->http + "/chain/5")), kSucceeded);
  EXPECT_EQ(program.call_ok("check_public_url", check_args("b", "k", id, web->http + "/data/missing.txt")),
            "Anonymous HEAD returned HTTP 404. Access is not confirmed; some hosts do not support HEAD.");
  // Going over the limit fails the command with a configuration error, unlike the 404 above, which
  // is a result.
  EXPECT_EQ(program.call("check_public_url", check_args("b", "k", id, web->http + "/chain/6")).body,
            "Configuration error: Source redirected more than five times.");
  // The same file without the query is accepted above over https, so the query alone causes this
  // refusal.
  EXPECT_EQ(program.call("check_public_url", check_args("b", "k", id, web->http + "/data/hello.txt?v=1")).body,
            "Configuration error: Public base URLs cannot contain a query or fragment.");
}

TEST(PublicUrlChannel, ShippedProgramRefusesPrivateHostsAndBadSettings) {
  std::optional<S3Env> env;
  QUELT_LOAD_S3_ENV(env);
  // Would answer 200 to a request, so a check that got through would report success and also raise
  // the connection count tested below.
  FaultServer web([](FaultServer::Connection& c) {
    if (c.read_request()) c.answer(200, "");
  });
  TestProgram program(QUELT_DATA_EXECUTABLE);
  program.start();
  // Must run before add_profile: with no profile at all the message asks for a connection, instead
  // of saying that the active profile changed.
  EXPECT_EQ(program.call("get_public_urls", {{"bucket", "b"}, {"region", nullptr}, {"keys", {"k"}},
                                             {"overrides", nullptr}, {"expectedProfileId", "x"}})
                .body,
            "Configuration error: Choose a connection.");
  const std::string id = program.call_ok("add_profile", {{"profile", gateway_profile_json("Gateway")}}).at("id");
  // The gateway itself listens on loopback, so its links are refused too.
  for (const Json& url_override : {Json(nullptr), Json(web.endpoint() + "/k"), Json("http://[fd00::1]/k")}) {
    // The three cases are the link built from the gateway profile, a typed link to the local
    // server, and an IPv6 unique local address written as a literal.
    const auto refused = program.call("check_public_url", check_args("b", "k", id, url_override));
    EXPECT_EQ(refused.body, "Configuration error: URL imports and access checks require a public internet address; "
                            "private/local networks are blocked.")
        << url_override.dump();
  }
  // Shows that the refusal comes before any connection is opened, not after a response has been
  // read.
  EXPECT_EQ(web.connections(), 0);

  Json bad = gateway_profile_json("Second");
  // The query in base_url is the one fault here; the override map is empty.
  bad["public_urls"] = {{"base_url", "https://cdn.example.com/?v=1"}, {"include_bucket", false}, {"bucket_overrides", Json::object()}};
  EXPECT_EQ(program.call("add_profile", {{"profile", bad}}).body,
            "Configuration error: Public base URLs cannot contain a query or fragment.");
  Json edited = gateway_profile_json("Gateway");
  // An override needs a plain bucket name, and the slash in "a/b" breaks that. Its URL is well
  // formed, so the name alone is refused.
  edited["public_urls"] = {{"base_url", ""}, {"include_bucket", false}, {"bucket_overrides", {{"a/b", "https://x.example/"}}}};
  EXPECT_EQ(program.call("update_profile", {{"id", id}, {"profile", edited}}).body,
            "Configuration error: Enter a bucket name for each override.");
  // The refused add must not leave "Second" behind, so only the profile added at the start
  // remains.
  EXPECT_EQ(program.call_ok("list_profiles").size(), 1u);
}

}  // namespace
}  // namespace quelt::testing
