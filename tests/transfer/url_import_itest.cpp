// URL imports through the real program into the real gateway. The shipped program refuses a
// loopback source before connecting; the test build (quelt-data-webtest, which may also reach
// loopback) fetches from a small local web server: the digest checked, a cut body resumed with
// Range and If-Range, a wrong digest never uploaded.

#include <gtest/gtest.h>

#include <thread>

#include <fmt/format.h>

#include "s3/crypto.hpp"
#include "support/fault_server.hpp"
#include "support/program.hpp"
#include "support/s3_env.hpp"
#include "support/temp_dir.hpp"

namespace quelt::testing {
namespace {

using Json = nlohmann::json;
constexpr std::string_view kBody = "0123456789abcdefghij";
constexpr std::string_view kETag = "\"v1\"";


// The job's final record, waiting at most a generous minute.
Json wait_finished(const TestProgram& program) {
  for (int i = 0; i < 600; ++i) {
    const Json jobs = program.call_ok("list_transfers");
    if (!jobs.empty()) {
      const Json& status = jobs.at(0).at("status");
      if (!(status.is_string() && (status == "Pending" || status == "InProgress"))) return jobs.at(0);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return nullptr;
}

Json import_args(const std::string& bucket, const std::string& id, Json entry) {
  return {{"bucket", bucket}, {"region", nullptr}, {"prefix", "in/"}, {"entries", Json::array({std::move(entry)})},
          {"expectedProfileId", id}};
}

std::string downloaded(const TestProgram& program, const std::string& bucket, const std::string& id,
                       const TempDir& dir, const std::string& key) {
  const auto target = dir / "down.bin";
  std::filesystem::remove(target);
  program.call_ok("get_object",
                  {{"bucketName", bucket}, {"key", key}, {"localPath", target.string()}, {"expectedProfileId", id}});
  return read_text(target);
}

TEST(UrlImportChannel, ShippedProgramRefusesLoopbackBeforeConnecting) {
  std::optional<S3Env> env;
  QUELT_LOAD_S3_ENV(env);
  BucketCleanup cleanup{*env, unique_bucket_name("xurl")};
  FaultServer web([](FaultServer::Connection& c) {
    if (c.read_request()) c.answer(200, kBody);
  });
  TestProgram program(QUELT_DATA_EXECUTABLE);
  program.start();
  const std::string id = program.call_ok("add_profile", {{"profile", gateway_profile_json("Gateway")}}).at("id");
  program.call_ok("create_bucket", {{"bucketName", cleanup.bucket}, {"region", env->region}, {"expectedProfileId", id}});
  for (const std::string url : {web.endpoint() + "/f", std::string("http://[::1]:9/f"),
                                std::string("http://[::ffff:127.0.0.1]:9/f"), std::string("http://10.0.0.1:9/f")}) {
    program.call_ok("clear_completed_transfers");
    ASSERT_EQ(program.call_ok("queue_url_imports", import_args(cleanup.bucket, id, {{"url", url}, {"path", "f"}, {"max_bytes", 100}})), 1);
    const Json job = wait_finished(program);
    ASSERT_FALSE(job.is_null()) << url;
    EXPECT_NE(job.dump().find("private/local networks are blocked"), std::string::npos) << url << job.dump();
  }
  EXPECT_EQ(web.connections(), 0);
}

TEST(UrlImportChannel, ImportsChecksDigestAndResumesACutBody) {
  std::optional<S3Env> env;
  QUELT_LOAD_S3_ENV(env);
  BucketCleanup cleanup{*env, unique_bucket_name("xurl")};
  std::mutex mutex;
  std::vector<FaultServer::Request> seen;
  std::atomic<bool> cut_first{false};
  FaultServer web([&](FaultServer::Connection& c) {
    auto request = c.read_request();
    if (!request) return;
    {
      std::lock_guard lock(mutex);
      seen.push_back(*request);
    }
    const std::string range = request->header("range");
    if (!range.empty() && request->header("if-range") == kETag) {
      const std::size_t from = std::stoul(range.substr(6));
      c.write(fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Length: {}\r\nContent-Range: bytes {}-{}/{}\r\n"
                          "ETag: {}\r\nConnection: close\r\n\r\n{}",
                          kBody.size() - from, from, kBody.size() - 1, kBody.size(), kETag, kBody.substr(from)));
      return;
    }
    if (cut_first.exchange(false)) {
      c.write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nETag: {}\r\n\r\n{}", kBody.size(), kETag,
                          kBody.substr(0, 7)));
      c.close();
      return;
    }
    c.answer(200, kBody, fmt::format("ETag: {}\r\n", kETag));
  });
  TempDir dir;
  TestProgram program(QUELT_DATA_WEBTEST_EXECUTABLE);
  program.start();
  const std::string id = program.call_ok("add_profile", {{"profile", gateway_profile_json("Gateway")}}).at("id");
  program.call_ok("create_bucket", {{"bucketName", cleanup.bucket}, {"region", env->region}, {"expectedProfileId", id}});
  const std::string digest = s3::to_hex(s3::sha256(kBody));

  // A whole body with the right digest, given in capitals.
  std::string upper = digest;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_EQ(program.call_ok("queue_url_imports",
                            import_args(cleanup.bucket, id,
                                        {{"url", web.endpoint() + "/a.txt"}, {"path", "a.txt"}, {"max_bytes", 100},
                                         {"sha256", upper}, {"headers", {{"X-Token", "abc"}}}})),
            1);
  Json job = wait_finished(program);
  ASSERT_EQ(job.at("status"), "Completed") << job.dump();
  EXPECT_EQ(downloaded(program, cleanup.bucket, id, dir, "in/a.txt"), kBody);
  EXPECT_EQ(seen.back().header("x-token"), "abc");
  EXPECT_EQ(seen.back().header("accept-encoding"), "identity");
  // The user's headers and the source address are never written to the journal.
  const std::string journal = read_text(program.data_dir() / "transfers.json");
  EXPECT_EQ(journal.find("abc"), std::string::npos);

  // A body cut after 7 bytes is resumed from byte 7 with If-Range.
  cut_first = true;
  program.call_ok("clear_completed_transfers");
  ASSERT_EQ(program.call_ok("queue_url_imports",
                            import_args(cleanup.bucket, id,
                                        {{"url", web.endpoint() + "/b.txt"}, {"path", "b.txt"}, {"max_bytes", 100},
                                         {"sha256", digest}})),
            1);
  job = wait_finished(program);
  ASSERT_EQ(job.at("status"), "Completed") << job.dump();
  EXPECT_EQ(seen.back().header("range"), "bytes=7-");
  EXPECT_EQ(downloaded(program, cleanup.bucket, id, dir, "in/b.txt"), kBody);

  // A wrong digest uploads nothing.
  program.call_ok("clear_completed_transfers");
  ASSERT_EQ(program.call_ok("queue_url_imports",
                            import_args(cleanup.bucket, id,
                                        {{"url", web.endpoint() + "/c.txt"}, {"path", "c.txt"}, {"max_bytes", 100},
                                         {"sha256", std::string(64, '0')}})),
            1);
  job = wait_finished(program);
  EXPECT_NE(job.dump().find("SHA-256 mismatch. Nothing was uploaded."), std::string::npos) << job.dump();
  EXPECT_FALSE(program.call("get_object", {{"bucketName", cleanup.bucket}, {"key", "in/c.txt"},
                                           {"localPath", (dir / "c.bin").string()}, {"expectedProfileId", id}})
                   .ok());
}

}  // namespace
}  // namespace quelt::testing
