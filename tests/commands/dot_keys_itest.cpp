// Objects whose keys hold "." and ".." segments, made with Debian's awscli, through the real
// program: every operation reaches exactly the key it names, never the one a shortened path
// would name (a decoy stands there), and a presigned link keeps its path both in curl and by
// the URL rules of a browser.

#include <gtest/gtest.h>

#include <chrono>

#include "commands/copy_gateway.hpp"
#include "net/web_url.hpp"
#include "support/program.hpp"
#include "support/recorded_events.hpp"
#include "support/temp_dir.hpp"

namespace quelt::testing {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Writes objects with awscli, reads them back through the running program by content, metadata,
// direct download, queued download and presigned link, then uploads and deletes under dotted keys.
// Each body contains its own key, so a read that lands on a decoy shows up in the bytes. Queued
// jobs are followed through recorded events, matched by job id. files_ holds the bodies to send
// and the files fetched.
class DotKeys : public GatewayBuckets {
 protected:
  void SetUp() override { QUELT_CONNECT_GATEWAY(); }

  // put-object reads its body from a file. One file serves all calls because aws() waits for the
  // client before the next call overwrites it.
  void aws_put(const std::string& bucket, const std::string& key, const std::string& body) {
    write_text(files_ / "body", body);
    const auto r = aws({"put-object", "--bucket", bucket, "--key", key, "--body", (files_ / "body").string()});
    ASSERT_EQ(r.exit_code, 0) << key << ": " << r.output;
  }
  std::string curl_body(const std::string& link) const {
    // With -f an HTTP error becomes a non-zero exit instead of an error page taken for the body.
    // curl's own limit of 30 seconds ends before the 60 second wait. Without --path-as-is curl
    // removes dot segments itself, so a link with bare ones would miss its object.
    ChildProcess curl({"/usr/bin/curl", "-s", "-f", "--max-time", "30", link}, test_environment({}), files_.path());
    EXPECT_EQ(curl.wait_exit(60s), 0) << link;
    return curl.output();
  }

  TempDir files_;
};

TEST_F(DotKeys, EveryOperationReachesTheKeyItNames) {
  const auto bucket = make_bucket("dots");
  // Each key, and what a path with its dot segments removed would reach instead.
  const std::vector<std::string> keys = {"p/../x1", "p/./x5", "q/.."};
  for (const auto& key : keys) aws_put(bucket, key, "object " + key);
  // p/../x1 would shorten to x1 and p/./x5 to p/x5, so a decoy stands at each. q/.. would shorten
  // to no key at all and has none.
  aws_put(bucket, "x1", "decoy x1");
  aws_put(bucket, "p/x5", "decoy p/x5");

  TestProgram program(QUELT_DATA_EXECUTABLE);
  program.start();
  const std::string profile = program.call_ok("add_profile", {{"profile", gateway_profile_json("Gateway")}}).at("id");
  const auto args = [&](const std::string& key, Json extra = Json::object()) {
    // The common arguments are merged over the command's own, so they win if a name occurs in
    // both.
    extra.update(
        {{"bucketName", bucket}, {"bucketRegion", env_->region}, {"key", key}, {"expectedProfileId", profile}});
    return extra;
  };
  // Recording starts before the first job is queued, so a quick job cannot finish unobserved.
  RecordedEvents events(program);

  for (std::size_t i = 0; i < keys.size(); ++i) {
    const std::string& key = keys[i];
    SCOPED_TRACE(key);
    const std::string body = "object " + key;
    EXPECT_EQ(program.call_ok("get_object_content", args(key))["content"], body);
    const auto meta = program.call_ok("get_object_metadata", args(key));
    EXPECT_EQ(meta["key"], key);
    EXPECT_EQ(meta["size"], body.size());

    // The file name uses the index because the key's slashes and dots would form a path of their
    // own.
    const auto fetched = files_ / ("fetched-" + std::to_string(i));
    EXPECT_EQ(program.call_ok("get_object", args(key, {{"localPath", fetched.string()}})), nullptr);
    EXPECT_EQ(read_text(fetched), body);

    const auto queued = files_ / ("queued-" + std::to_string(i));
    const std::string job =
        program.call_ok("queue_download", args(key, {{"localPath", queued.string()}, {"totalBytes", 0}}));
    const auto done = events.wait_for(
        [&](const Json& e) {
          // A status that is an object is a failure with its details. Accepting it here ends the
          // wait at once and lets the check below print the reason.
          return e.value("event", "") == "transfer-update" && e["payload"].value("job_id", "") == job &&
                 (e["payload"]["status"] == "Completed" || e["payload"]["status"].is_object());
        },
        120s);
    ASSERT_TRUE(done);
    EXPECT_EQ((*done)["payload"]["status"], "Completed") << done->dump();
    EXPECT_EQ(read_text(queued), body);

    const std::string link = program.call_ok("get_presigned_url", args(key, {{"expiresIn", 300}}));
    // A browser resolves dot segments before it sends a request; this link has none to resolve.
    const auto parsed = net::parse_web_url(link);
    ASSERT_TRUE(parsed) << link;
    // Parsing applies the URL standard's path rules, so an unchanged href means nothing in the
    // link was resolved or re-encoded.
    EXPECT_EQ(parsed->href(), link);
    EXPECT_EQ(curl_body(link), body);
  }

  write_text(files_ / "up.txt", "uploaded under a dotted key");
  const std::string up = program.call_ok(
      "queue_upload", args("up/../y", {{"localPath", (files_ / "up.txt").string()}, {"totalBytes", 0}}));
  const auto uploaded = events.wait_for(
      [&](const Json& e) {
        return e.value("event", "") == "transfer-update" && e["payload"].value("job_id", "") == up &&
               (e["payload"]["status"] == "Completed" || e["payload"]["status"].is_object());
      },
      120s);
  ASSERT_TRUE(uploaded);
  EXPECT_EQ((*uploaded)["payload"]["status"], "Completed") << uploaded->dump();
  EXPECT_EQ(aws_head(bucket, "up/../y").value("ContentLength", 0), 27);
  // y is where up/../y would have landed had its path been shortened.
  EXPECT_EQ(aws_head(bucket, "y"), nullptr);

  for (const auto& key : keys) EXPECT_EQ(program.call_ok("delete_object", args(key)), nullptr) << key;
  for (const auto& key : keys) EXPECT_EQ(aws_head(bucket, key), nullptr) << key;
  // The decoys are checked after all deletes, since a delete with a shortened path would have
  // removed one of them.
  EXPECT_NE(aws_head(bucket, "x1"), nullptr);
  EXPECT_NE(aws_head(bucket, "p/x5"), nullptr);
}

}  // namespace
}  // namespace quelt::testing
