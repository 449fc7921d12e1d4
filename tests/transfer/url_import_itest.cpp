// URL imports through the real program into the real gateway. The shipped program refuses a
// loopback source before connecting; the test build (quelt-data-webtest, which may also reach
// loopback) fetches from a small local web server: the digest checked, a cut body resumed with
// Range and If-Range, a wrong digest never uploaded. Against the real nginx of scripts/web-server:
// redirect chains, https through the test authority, the downgrade refusal, headers kept to the
// starting origin, a gzip answer, size limits, and a cut transfer resumed by nginx's own Range
// and If-Range answers. Misbehaving sources (a bad 206, a weak ETag, a body ended by a close
// without length or chunk terminator) come from a fault server; `replace` is checked against the
// gateway's objects.

#include <gtest/gtest.h>

#include <future>
#include <random>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "s3/crypto.hpp"
#include "support/fault_server.hpp"
#include "support/program.hpp"
#include "support/s3_env.hpp"
#include "support/temp_dir.hpp"
#include "transfer/web_server_env.hpp"

namespace quelt::testing {
namespace {

using Json = nlohmann::json;
constexpr std::string_view kBody = "0123456789abcdefghij";
// A header's value that no id, digest or name of the journal can hold by chance (no hex digits
// alone).
constexpr std::string_view kHeaderValue = "never-journalled";
constexpr std::string_view kETag = "\"v1\"";


// The job's final record, waiting at most a generous minute.
Json wait_import_finished(const TestProgram& program) {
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
  for (const std::string& url : {web.endpoint() + "/f", std::string("http://[::1]:9/f"),
                                std::string("http://[::ffff:127.0.0.1]:9/f"), std::string("http://10.0.0.1:9/f")}) {
    program.call_ok("clear_completed_transfers");
    ASSERT_EQ(program.call_ok("queue_url_imports", import_args(cleanup.bucket, id, {{"url", url}, {"path", "f"}, {"max_bytes", 100}})), 1);
    const Json job = wait_import_finished(program);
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
                                         {"sha256", upper}, {"headers", {{"X-Token", kHeaderValue}}}})),
            1);
  Json job = wait_import_finished(program);
  ASSERT_EQ(job.at("status"), "Completed") << job.dump();
  EXPECT_EQ(downloaded(program, cleanup.bucket, id, dir, "in/a.txt"), kBody);
  EXPECT_EQ(seen.back().header("x-token"), kHeaderValue);
  EXPECT_EQ(seen.back().header("accept-encoding"), "identity");
  // The user's headers and the source address are never written to the journal.
  const std::string journal = read_text(program.data_dir() / "transfers.json");
  EXPECT_EQ(journal.find(kHeaderValue), std::string::npos);
  EXPECT_EQ(journal.find(web.endpoint()), std::string::npos);

  // A body cut after 7 bytes is resumed from byte 7 with If-Range.
  cut_first = true;
  program.call_ok("clear_completed_transfers");
  ASSERT_EQ(program.call_ok("queue_url_imports",
                            import_args(cleanup.bucket, id,
                                        {{"url", web.endpoint() + "/b.txt"}, {"path", "b.txt"}, {"max_bytes", 100},
                                         {"sha256", digest}})),
            1);
  job = wait_import_finished(program);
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
  job = wait_import_finished(program);
  EXPECT_NE(job.dump().find("SHA-256 mismatch. Nothing was uploaded."), std::string::npos) << job.dump();
  EXPECT_FALSE(program.call("get_object", {{"bucketName", cleanup.bucket}, {"key", "in/c.txt"},
                                           {"localPath", (dir / "c.bin").string()}, {"expectedProfileId", id}})
                   .ok());
}

}  // namespace
}  // namespace quelt::testing

namespace quelt::testing {
namespace {

// Every job of the list once none waits or runs, by key; empty when a generous minute passes.
std::map<std::string, Json> wait_all_finished(const TestProgram& program, std::size_t count) {
  for (int i = 0; i < 900; ++i) {
    const Json jobs = program.call_ok("list_transfers");
    std::map<std::string, Json> by_key;
    for (const Json& job : jobs) {
      const Json& status = job.at("status");
      if (status.is_string() && (status == "Pending" || status == "InProgress")) break;
      by_key[job.at("key").get<std::string>()] = job;
    }
    if (by_key.size() == count) return by_key;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

// A failed job's status is {"Failed": its error}.
bool failed(const Json& job) { return job.at("status").is_object() && job.at("status").contains("Failed"); }

std::string import_random_tag() {
  std::random_device rd;
  return std::to_string(rd()) + std::to_string(rd());
}

// One program of the test build that reaches the web server, with a gateway bucket.
struct WebImportRig {
  explicit WebImportRig(const S3Env& s3, std::map<std::string, std::string> program_env = {})
      : cleanup{s3, unique_bucket_name("xweb")}, program(QUELT_DATA_WEBTEST_EXECUTABLE, std::move(program_env)) {
    program.start();
    id = program.call_ok("add_profile", {{"profile", gateway_profile_json("Gateway")}}).at("id");
    program.call_ok("create_bucket", {{"bucketName", cleanup.bucket}, {"region", s3.region}, {"expectedProfileId", id}});
  }
  /// Queues the entries below "in/" and waits for all of them.
  std::map<std::string, Json> import(const Json& entries) {
    program.call_ok("clear_completed_transfers");
    const Json args = {{"bucket", cleanup.bucket}, {"region", nullptr}, {"prefix", "in/"}, {"entries", entries},
                       {"expectedProfileId", id}};
    EXPECT_EQ(program.call_ok("queue_url_imports", args), entries.size());
    return wait_all_finished(program, entries.size());
  }
  std::string object(const std::string& key) { return downloaded(program, cleanup.bucket, id, dir, key); }
  bool exists(const std::string& key) {
    return program.call("get_object", {{"bucketName", cleanup.bucket}, {"key", key},
                                       {"localPath", (dir / "probe.bin").string()}, {"expectedProfileId", id}})
        .ok();
  }

  BucketCleanup cleanup;
  TempDir dir;
  TestProgram program;
  std::string id;
};

Json entry(const std::string& url, const std::string& path, std::uint64_t max_bytes = 1'000'000, Json headers = Json::object()) {
  return {{"url", url}, {"path", path}, {"max_bytes", max_bytes}, {"max_attempts", 1}, {"headers", std::move(headers)}};
}

TEST(UrlImportNginx, RedirectsTlsHeadersEncodingAndLimits) {
  std::optional<S3Env> env;
  QUELT_LOAD_S3_ENV(env);
  std::optional<WebServerEnv> web;
  QUELT_LOAD_WEB_ENV(web);
  WebImportRig rig(*env, web->program_env());
  const std::string hello = read_text(web->root / "data/hello.txt");
  const Json token = {{"X-Token", "abc"}};
  struct Case {
    Json entry;
    std::string failure;  // empty: imported with the file's bytes
  };
  const std::vector<Case> cases = {
      {entry(web->http + "/data/hello.txt", "plain"), ""},
      {entry(web->https + "/data/hello.txt", "tls"), ""},
      {entry(web->http + "/chain/5", "five-hops"), ""},
      {entry(web->http + "/chain/6", "six-hops"), "Source redirected more than five times."},
      {entry(web->http + "/upgrade", "upgrade"), ""},
      {entry(web->https + "/downgrade", "downgrade"), "HTTPS downgrade redirects are blocked."},
      // nginx answers 403 when the header is missing at the start origin, or present elsewhere.
      {entry(web->https + "/needs-token/hello.txt", "token", 1'000'000, token), ""},
      {entry(web->http + "/away/hello.txt", "away", 1'000'000, token), ""},
      {entry(web->http + "/away-back/hello.txt", "away-back", 1'000'000, token), ""},
      {entry(web->http + "/needs-token/hello.txt", "no-token"),
       "Source returned HTTP 403. Check access or replace an expired source URL before retrying."},
      {entry(web->http + "/gz/hello.txt", "gzip"),
       "Source ignored identity encoding; use a direct uncompressed download URL."},
      {entry(web->http + "/data/hello.txt", "too-big", hello.size() - 1), "Source exceeds the configured size limit."},
      {entry(web->http + "/data/hello.txt", "exact", hello.size()), ""},
  };
  Json entries = Json::array();
  for (const auto& c : cases) entries.push_back(c.entry);
  entries[0]["sha256"] = s3::to_hex(s3::sha256(hello));
  const auto jobs = rig.import(entries);
  ASSERT_EQ(jobs.size(), cases.size());
  for (const auto& c : cases) {
    const std::string key = "in/" + c.entry.at("path").get<std::string>();
    const Json& job = jobs.at(key);
    if (c.failure.empty()) {
      EXPECT_EQ(job.at("status"), "Completed") << key << job.dump();
      EXPECT_EQ(rig.object(key), hello) << key;
    } else {
      EXPECT_TRUE(failed(job)) << key << job.dump();
      EXPECT_NE(job.dump().find(c.failure), std::string::npos) << key << job.dump();
      EXPECT_FALSE(rig.exists(key)) << key;
    }
  }
}

// A relay in front of nginx: the program's request goes to nginx as it came (Range and If-Range
// included), nginx's answer comes back, the first one cut after `cut` body bytes.
struct CuttingRelay {
  CuttingRelay(std::uint16_t nginx_port, std::size_t cut, std::function<void()> after_cut = {})
      : server([this, nginx_port, cut, after_cut](FaultServer::Connection& c) {
          auto request = c.read_request();
          if (!request) return;
          std::string upstream = request->method + " " + request->target + " HTTP/1.1\r\nHost: web.quelt.test\r\n";
          for (const char* name : {"range", "if-range", "accept-encoding"}) {
            if (const auto v = request->header(name); !v.empty()) upstream += std::string(name) + ": " + v + "\r\n";
          }
          upstream += "Connection: close\r\n\r\n";
          boost::asio::io_context io;
          boost::asio::ip::tcp::socket socket(io);
          socket.connect({boost::asio::ip::make_address("127.0.0.1"), nginx_port});
          boost::asio::write(socket, boost::asio::buffer(upstream));
          std::string answer;
          boost::system::error_code ec;
          boost::asio::read(socket, boost::asio::dynamic_buffer(answer), ec);
          const auto head_end = answer.find("\r\n\r\n") + 4;
          {
            std::lock_guard lock(mutex);
            requests.push_back(*request);
            status_lines.push_back(answer.substr(0, answer.find("\r\n")));
          }
          if (first.exchange(false)) {
            c.write(std::string_view(answer).substr(0, head_end + cut));
            c.close();
            if (after_cut) after_cut();
            return;
          }
          c.write(answer);
          c.close();
        }) {}

  std::mutex mutex;
  std::vector<FaultServer::Request> requests;
  std::vector<std::string> status_lines;
  std::atomic<bool> first{true};
  FaultServer server;
};

TEST(UrlImportNginx, ResumesACutTransferWithNginxRangeAnswers) {
  std::optional<S3Env> env;
  QUELT_LOAD_S3_ENV(env);
  std::optional<WebServerEnv> web;
  QUELT_LOAD_WEB_ENV(web);
  WebImportRig rig(*env, web->program_env());
  const std::string folder = "t" + import_random_tag();
  std::filesystem::create_directories(web->root / folder);
  struct RemoveFolder {
    std::filesystem::path path;
    ~RemoveFolder() { std::filesystem::remove_all(path); }
  } remove_folder{web->root / folder};
  std::string body(300'000, '\0');
  std::mt19937 gen(7);
  for (auto& ch : body) ch = static_cast<char>(gen());
  write_text(web->root / folder / "big.bin", body);

  // Cut after 100,000 bytes: the second request asks for the rest with nginx's strong ETag, and
  // nginx answers 206 from there.
  {
    CuttingRelay relay(web->http_port(), 100'000);
    Json e = entry(relay.server.endpoint() + "/" + folder + "/big.bin", "big.bin");
    e["max_attempts"] = 2;
    e["sha256"] = s3::to_hex(s3::sha256(body));
    const auto jobs = rig.import(Json::array({e}));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs.at("in/big.bin").at("status"), "Completed") << jobs.at("in/big.bin").dump();
    std::lock_guard lock(relay.mutex);
    ASSERT_EQ(relay.requests.size(), 2u);
    EXPECT_EQ(relay.requests[0].header("range"), "");
    EXPECT_EQ(relay.requests[1].header("range"), "bytes=100000-");
    EXPECT_TRUE(relay.requests[1].header("if-range").starts_with("\"")) << relay.requests[1].header("if-range");
    EXPECT_EQ(relay.status_lines[1], "HTTP/1.1 206 Partial Content");
    EXPECT_EQ(rig.object("in/big.bin"), body);
  }

  // The file changes (and with its size its ETag) after the cut: nginx ignores the range for the
  // stale If-Range and sends the new file whole, which the import takes from the start.
  const std::string changed = body.substr(0, 250'000);
  {
    CuttingRelay relay(web->http_port(), 100'000, [&] { write_text(web->root / folder / "big.bin", changed); });
    Json e = entry(relay.server.endpoint() + "/" + folder + "/big.bin", "changed.bin");
    e["max_attempts"] = 2;
    e["sha256"] = s3::to_hex(s3::sha256(changed));
    const auto jobs = rig.import(Json::array({e}));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs.at("in/changed.bin").at("status"), "Completed") << jobs.at("in/changed.bin").dump();
    std::lock_guard lock(relay.mutex);
    ASSERT_EQ(relay.requests.size(), 2u);
    EXPECT_EQ(relay.requests[1].header("range"), "bytes=100000-");
    EXPECT_EQ(relay.status_lines[1], "HTTP/1.1 200 OK");
    EXPECT_EQ(rig.object("in/changed.bin"), changed);
  }
}

TEST(UrlImportChannel, MisbehavingSourcesNeverBecomeObjects) {
  std::optional<S3Env> env;
  QUELT_LOAD_S3_ENV(env);
  std::mutex mutex;
  std::map<std::string, std::vector<FaultServer::Request>> seen;
  std::set<std::string> cut_once;
  FaultServer source([&](FaultServer::Connection& c) {
    auto request = c.read_request();
    if (!request) return;
    bool first = false;
    {
      std::lock_guard lock(mutex);
      seen[request->target].push_back(*request);
      first = cut_once.insert(request->target).second;
    }
    const std::string& t = request->target;
    if (t == "/early-close") {  // neither a length nor chunks: the end cannot be told from a cut
      c.write("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + std::string(kBody));
    } else if (t == "/chunked-over") {
      c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n14\r\n" + std::string(kBody) + "\r\n14\r\n" +
              std::string(kBody) + "\r\n0\r\n\r\n");
    } else if (t == "/chunked-cut") {  // chunks without the final one
      c.write("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n14\r\n" + std::string(kBody) + "\r\n");
    } else if (t == "/weak" && first) {  // a weak ETag is no validator: the retry starts again
      c.write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nETag: W/\"w1\"\r\n\r\n{}", kBody.size(),
                          kBody.substr(0, 5)));
    } else if (t == "/weak") {
      c.answer(200, kBody, "ETag: W/\"w1\"\r\n");
    } else if (t == "/bad-206" && first) {
      c.write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nETag: {}\r\n\r\n{}", kBody.size(), kETag,
                          kBody.substr(0, 5)));
    } else if (t == "/bad-206") {  // a range that does not start where the import stopped
      c.write(fmt::format("HTTP/1.1 206 Partial Content\r\nContent-Length: {}\r\nContent-Range: bytes 0-{}/{}\r\n"
                          "ETag: {}\r\n\r\n{}",
                          kBody.size(), kBody.size() - 1, kBody.size(), kETag, kBody));
    }
    c.close();
  });
  WebImportRig rig(*env);
  struct Case {
    std::string target;
    std::uint64_t max_bytes;
    std::string failure;  // empty: imported whole
  };
  const Case cases[] = {
      {"/early-close", 100,
       "Source sent no length and no chunked framing, so a complete download cannot be confirmed. Nothing was uploaded."},
      {"/chunked-over", 30, "Source exceeded its declared size or configured size limit."},
      {"/chunked-cut", 100, "Source connection ended before the download completed."},
      {"/weak", 100, ""},
      {"/bad-206", 100, "Source changed or returned an invalid resume response. Retry from the beginning."},
  };
  Json entries = Json::array();
  for (const auto& c : cases) {
    Json e = entry(source.endpoint() + c.target, c.target.substr(1), c.max_bytes);
    e["max_attempts"] = 2;
    entries.push_back(e);
  }
  const auto jobs = rig.import(entries);
  ASSERT_EQ(jobs.size(), std::size(cases));
  for (const auto& c : cases) {
    const std::string key = "in/" + c.target.substr(1);
    const Json& job = jobs.at(key);
    if (c.failure.empty()) {
      EXPECT_EQ(job.at("status"), "Completed") << key << job.dump();
      EXPECT_EQ(rig.object(key), kBody);
    } else {
      EXPECT_TRUE(failed(job)) << key << job.dump();
      EXPECT_NE(job.dump().find(c.failure), std::string::npos) << key << job.dump();
      EXPECT_FALSE(rig.exists(key)) << key;
    }
  }
  std::lock_guard lock(mutex);
  ASSERT_EQ(seen["/weak"].size(), 2u);
  EXPECT_EQ(seen["/weak"][1].header("range"), "");
  ASSERT_EQ(seen["/bad-206"].size(), 2u);
  EXPECT_EQ(seen["/bad-206"][1].header("range"), "bytes=5-");
}

TEST(UrlImportChannel, ReplaceChecksTheDestination) {
  std::optional<S3Env> env;
  QUELT_LOAD_S3_ENV(env);
  // The source of "late" waits until the test has changed the destination behind the import.
  std::promise<void> changed;
  auto changed_future = changed.get_future().share();
  FaultServer source([&](FaultServer::Connection& c) {
    auto request = c.read_request();
    if (!request) return;
    if (request->target == "/late") changed_future.wait_for(std::chrono::seconds(60));
    c.answer(200, kBody, fmt::format("ETag: {}\r\n", kETag));
  });
  WebImportRig rig(*env);
  write_text(rig.dir / "old.txt", "old content");
  for (const std::string key : {"in/kept", "in/replaced", "in/late"}) {
    rig.program.call_ok("put_object", {{"bucketName", rig.cleanup.bucket}, {"bucketRegion", nullptr}, {"key", key},
                                       {"localPath", (rig.dir / "old.txt").string()}, {"expectedProfileId", rig.id}});
  }
  Json entries = Json::array();
  for (const auto& [path, replace] : std::vector<std::pair<std::string, bool>>{{"kept", false}, {"replaced", true}, {"new", true}}) {
    Json e = entry(source.endpoint() + "/" + path, path, 100);
    e["replace"] = replace;
    entries.push_back(e);
  }
  auto jobs = rig.import(entries);
  ASSERT_EQ(jobs.size(), 3u);
  EXPECT_TRUE(failed(jobs.at("in/kept"))) << jobs.at("in/kept").dump();
  EXPECT_EQ(rig.object("in/kept"), "old content");
  EXPECT_EQ(jobs.at("in/replaced").at("status"), "Completed") << jobs.at("in/replaced").dump();
  EXPECT_EQ(rig.object("in/replaced"), kBody);
  EXPECT_EQ(jobs.at("in/new").at("status"), "Completed") << jobs.at("in/new").dump();
  EXPECT_EQ(rig.object("in/new"), kBody);

  // The HEAD check took the old ETag; the object changes while the source is fetched, so the
  // fetched file is not uploaded over the newer object.
  rig.program.call_ok("clear_completed_transfers");
  Json late = entry(source.endpoint() + "/late", "late", 100);
  late["replace"] = true;
  ASSERT_EQ(rig.program.call_ok("queue_url_imports", {{"bucket", rig.cleanup.bucket}, {"region", nullptr}, {"prefix", "in/"},
                                                      {"entries", Json::array({late})}, {"expectedProfileId", rig.id}}),
            1);
  // put_object only creates, so the newer object replaces the old one by a delete and a put.
  write_text(rig.dir / "newer.txt", "newer content");
  rig.program.call_ok("delete_object", {{"bucketName", rig.cleanup.bucket}, {"bucketRegion", nullptr}, {"key", "in/late"},
                                        {"expectedProfileId", rig.id}});
  rig.program.call_ok("put_object", {{"bucketName", rig.cleanup.bucket}, {"bucketRegion", nullptr}, {"key", "in/late"},
                                     {"localPath", (rig.dir / "newer.txt").string()}, {"expectedProfileId", rig.id}});
  changed.set_value();
  jobs = wait_all_finished(rig.program, 1);
  ASSERT_EQ(jobs.size(), 1u);
  EXPECT_TRUE(failed(jobs.at("in/late"))) << jobs.at("in/late").dump();
  EXPECT_EQ(rig.object("in/late"), "newer content");
}

}  // namespace
}  // namespace quelt::testing
