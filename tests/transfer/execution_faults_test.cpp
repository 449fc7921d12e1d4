// What the gateway will not do on demand, against a loopback S3 stand-in: parts that fail with
// 503 or SlowDown (retried with pauses of 1, 2, 4 and 8 s), a refused part (not retried, the
// upload aborted), a completion the service could not finish yet (asked again), a bucket in another region (one retry there), a service without ACLs (the
// request sent again without grants) and a download whose body stalls.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "credentials/profile_manager.hpp"
#include "net/curl_transport.hpp"
#include "s3/client_manager.hpp"
#include "support/fault_server.hpp"
#include "support/profiles.hpp"
#include "support/temp_dir.hpp"
#include "transfer/download_execution.hpp"
#include "transfer/execution_fixture.hpp"
#include "transfer/multipart_upload.hpp"
#include "transfer/upload.hpp"

namespace quelt::transfer {
namespace {

using namespace std::chrono_literals;
using quelt::testing::FaultServer;
using namespace execution_fixture;

// What the service notes about one request. The region is the one signed_region finds in the
// request, so a test can tell where the client believed the bucket to be. The time is taken once
// read_request has returned, so the difference of two entries covers the pause between two
// attempts.
struct Seen {
  std::string method;
  std::string target;
  std::string region;
  bool grants = false;
  std::chrono::steady_clock::time_point at;
};

std::string error_xml(std::string_view code) { return fmt::format("<Error><Code>{}</Code><Message></Message></Error>", code); }

// A loopback service whose answers the test writes; it notes every request without its body.
class FakeS3 {
 public:
  using Answer = std::function<void(FaultServer::Connection&, const FaultServer::Request&, const Seen&)>;
  // The handler loops until read_request gives nothing, so one kept-alive connection can carry
  // many requests. It captures this, so the object has to stay where it was built while the server
  // runs.
  explicit FakeS3(Answer answer)
      : answer_(std::move(answer)), server_([this](FaultServer::Connection& c) {
          while (auto r = c.read_request()) {
            // The grants flag looks at the full-control header alone; a request with other grant
            // headers and not this one counts as having no grants.
            Seen seen{r->method, r->target, signed_region(*r), !r->header("x-amz-grant-full-control").empty(),
                      std::chrono::steady_clock::now()};
            {
              // The request is noted before it is answered, so a client that has its answer can
              // rely on seen() listing the request. The lock ends with this block: an answer that
              // stalls must not block seen() or another connection.
              std::lock_guard lock(mutex_);
              seen_.push_back(seen);
            }
            // Part bodies can be large and no test looks at them, so the memory is given back
            // before the answer is written.
            r->body.clear();
            answer_(c, *r, seen);
          }
        }) {}
  std::string endpoint() const { return server_.endpoint(); }
  // Returns copies in the order the requests were noted, filtered by method and by a piece of the
  // target. An empty marker is found at position 0 of any target, so it filters nothing.
  std::vector<Seen> seen(std::string_view method, std::string_view marker = "") const {
    std::lock_guard lock(mutex_);
    std::vector<Seen> out;
    for (const auto& s : seen_) {
      if (s.method == method && s.target.find(marker) != std::string::npos) out.push_back(s);
    }
    return out;
  }

 private:
  Answer answer_;
  mutable std::mutex mutex_;
  std::vector<Seen> seen_;
  // Declared last on purpose: the handler uses answer_, mutex_ and seen_, which therefore exist
  // before the server starts and are destroyed after it is gone.
  FaultServer server_;
};

// The multipart answers of a service that accepts everything but what `part` decides.
void multipart_answers(FaultServer::Connection& c, const FaultServer::Request& r, std::uint64_t size) {
  // Starting an upload and completing it are both POSTs, so the start has to be tested first. A
  // completion carries "uploadId=", which "?uploads" does not match.
  if (r.method == "POST" && r.target.find("?uploads") != std::string::npos) {
    c.answer(200, "<InitiateMultipartUploadResult><UploadId>U1</UploadId></InitiateMultipartUploadResult>");
  } else if (r.method == "POST") {
    c.answer(200, "<CompleteMultipartUploadResult><ETag>\"x-1\"</ETag></CompleteMultipartUploadResult>");
  } else if (r.method == "DELETE") {
    c.answer(204, "");
  } else if (r.method == "HEAD") {
    // Written by hand because the reply to a HEAD states the object's size in Content-Length while
    // no body follows.
    c.write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nETag: \"x-1\"\r\n\r\n", size));
  } else {
    // Part PUTs end here, and each gets the same ETag, so nothing about a part's content can be
    // learned from it.
    c.answer(200, "", "ETag: \"e\"\r\n");
  }
}

// Runs whole jobs against a FakeS3 through the real curl transport. A test calls start with its
// answers, then run, and afterwards compares the outcome with service_->seen() and the state left
// in host_.
class LoopbackExecution : public ::testing::Test {
 protected:
  // Can be called again within one test: the service, the profile with its endpoint and the client
  // manager are all replaced, while host_, tracker_ and dir_ stay. That is why loops over cases
  // clear host_ themselves.
  void start(FakeS3::Answer answer, std::optional<std::string> region = std::nullopt) {
    clients_.reset();  // its kept-alive connections end before the old service stops
    service_ = std::make_unique<FakeS3>(std::move(answer));
    profile_ = quelt::testing::custom_profile(service_->endpoint(), "p1", 1'700'000'000, std::move(region));
    clients_ = std::make_unique<s3::S3ClientManager>(s3::basic_profile_endpoint_check, net::make_curl_transport());
    auto profiles = credentials::ProfileManager::open(dir_ / "profiles", true);
    ASSERT_TRUE(profiles);
    profiles_ = std::move(*profiles);
  }
  void TearDown() override {
    clients_.reset();  // its connections end before the service stops
    service_.reset();
  }

  std::filesystem::path file_of(std::uint64_t size) {
    const auto path = dir_ / "upload.bin";
    // The comma operator makes the file exist, empty, before resize_file extends it; the added
    // bytes read as zeros. This gives a file of multipart size without writing its content.
    std::filesystem::resize_file((write_pattern_file(path, 1, 0), path), size);
    return path;
  }

  // The job goes through host_ first because add sets it to InProgress, and the execution gets
  // that copy. A runtime without a tracker takes the fixture's shared one.
  std::expected<void, AppError> run(const records::TransferJob& job, JobRuntime runtime = {}) {
    if (!runtime.tracker) runtime.tracker = tracker_;
    host_.add(job);
    return run_transfer_job(host_, host_.job(job.id), runtime, *clients_, profile_, *profiles_);
  }

  quelt::testing::TempDir dir_;
  std::unique_ptr<FakeS3> service_;
  records::Profile profile_;
  std::unique_ptr<s3::S3ClientManager> clients_;
  std::shared_ptr<credentials::ProfileManager> profiles_;
  MemoryHost host_;
  std::shared_ptr<TransferTracker> tracker_ = std::make_shared<TransferTracker>();
};

// Both outcomes of failing parts. One SlowDown is overcome by the second attempt and the job's
// record is cleared; five failures use up the attempts, and then both the upload and its record
// must remain so that a later run can continue.
TEST_F(LoopbackExecution, TransientPartFailuresAreRetriedWithGrowingPausesAndTheUploadKeptAfterFive) {
  const struct {
    std::string code;
    int failures;
  } cases[] = {{"SlowDown", 1}, {"ServiceUnavailable", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    // Atomic because the handler counts on the server's side while the test's own thread is inside
    // run.
    std::atomic<int> failed{0};
    // A file of exactly this size already goes up as a multipart upload, with a single part, which
    // keeps the requests easy to count.
    const std::uint64_t size = kSinglePartUploadLimit;
    start([&](FaultServer::Connection& conn, const FaultServer::Request& r, const Seen&) {
      // The first c.failures part requests fail and later ones are accepted. Other requests fall
      // through to the normal answers, so the upload can be started, completed or aborted.
      if (r.method == "PUT" && r.target.find("partNumber=") != std::string::npos && failed < c.failures) {
        ++failed;
        conn.answer(503, error_xml(c.code));
        return;
      }
      multipart_answers(conn, r, size);
    });
    host_.clear();
    const auto outcome = run(make_job(records::TransferType::Upload, "bucket", "big.bin", file_of(size)));
    const auto parts = service_->seen("PUT", "partNumber=1");
    // One failure needs 2 attempts. Five failures would need 6, which the limit cuts to
    // kPartAttempts.
    const int attempts = std::min(c.failures + 1, kPartAttempts);
    ASSERT_EQ(parts.size(), static_cast<std::size_t>(attempts));
    for (std::size_t i = 1; i < parts.size(); ++i) {
      // The shift gives the pauses: i = 1 expects 1 s, i = 2 expects 2 s, i = 3 expects 4 s and i
      // = 4 expects 8 s, 15 s together. The 50 ms absorb timer inaccuracy, and there is no upper
      // bound, so a slow machine does not fail the test.
      EXPECT_GE(parts[i].at - parts[i - 1].at, std::chrono::seconds(1 << (i - 1)) - 50ms) << "pause " << i;
    }
    if (c.failures < kPartAttempts) {
      EXPECT_TRUE(outcome) << outcome.error().display();
      EXPECT_FALSE(host_.job("job-1").multipart);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_TRUE(outcome.error().display().starts_with(
          "S3 error: S3 error: Multipart upload failed at part 1 of 1 for s3://bucket/big.bin: ServiceUnavailable"))
          << outcome.error().display();
      EXPECT_TRUE(outcome.error().display().ends_with(" 0 of 1 parts are uploaded; retry to continue from there."));
      EXPECT_TRUE(service_->seen("DELETE").empty()) << "the upload stays for the retry";
      ASSERT_TRUE(host_.job("job-1").multipart);
      EXPECT_EQ(host_.job("job-1").multipart->upload_id, "U1");
    }
  }
}

TEST_F(LoopbackExecution, ARefusedPartIsNotRetriedAndItsUploadIsAborted) {
  start([](FaultServer::Connection& conn, const FaultServer::Request& r, const Seen&) {
    // Each PUT is refused, so a retry would show up as a second PUT in the count below.
    if (r.method == "PUT") {
      conn.answer(403, error_xml("AccessDenied"));
      return;
    }
    multipart_answers(conn, r, 0);
  });
  const auto outcome = run(make_job(records::TransferType::Upload, "bucket", "big.bin", file_of(kSinglePartUploadLimit)));
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().display().starts_with(
      "S3 error: Multipart upload failed at part 1 of 1 for s3://bucket/big.bin: AccessDenied"))
      << outcome.error().display();
  EXPECT_EQ(service_->seen("PUT").size(), 1u);
  // The abort must name the upload that was started, U1, and the job must not keep a record of an
  // upload that has been given up.
  EXPECT_EQ(service_->seen("DELETE", "uploadId=U1").size(), 1u);
  EXPECT_FALSE(host_.job("job-1").multipart);
}

TEST_F(LoopbackExecution, AnUploadIsRetriedOnceInTheBucketsDetectedRegion) {
  const struct {
    bool home_accepts;
    std::optional<std::string> error;
  } cases[] = {{true, std::nullopt},
               {false, "S3 error: Upload retry in detected bucket region 'eu-central-1' failed: S3 error: Single-part "
                       "upload failed for s3://bucket/a.txt: InternalError"}};
  for (const auto& c : cases) {
    // The location question is answered whatever region it is signed for. The first PUT, signed
    // for us-east-1, gets a 301; the second, signed for eu-central-1, is accepted or gets a 500.
    // start builds a new client manager for each case, so the region cached in the first case
    // cannot send the second one straight to eu-central-1.
    start([&](FaultServer::Connection& conn, const FaultServer::Request& r, const Seen& seen) {
      if (r.target.find("?location") != std::string::npos) {
        conn.answer(200, "<LocationConstraint>eu-central-1</LocationConstraint>");
      } else if (seen.region != "eu-central-1") {
        conn.answer(301, error_xml("PermanentRedirect"));
      } else if (c.home_accepts) {
        conn.answer(200, "", "ETag: \"e\"\r\n");
      } else {
        conn.answer(500, error_xml("InternalError"));
      }
    });
    host_.clear();
    const auto file = dir_ / "a.txt";
    // 50,000 bytes go up as a single PUT, so the number of PUTs equals the number of attempts.
    write_pattern_file(file, 4, 50'000);
    const auto outcome = run(make_job(records::TransferType::Upload, "bucket", "a.txt", file));
    const auto puts = service_->seen("PUT");
    ASSERT_EQ(puts.size(), 2u) << "one attempt, one retry, no third";
    EXPECT_EQ(puts[0].region, "us-east-1");
    EXPECT_EQ(puts[1].region, "eu-central-1");
    const auto progress = host_.progress_reports();
    EXPECT_NE(std::find(progress.begin(), progress.end(), 0u), progress.end()) << "progress went back to 0";
    if (c.error) {
      ASSERT_FALSE(outcome);
      EXPECT_TRUE(outcome.error().display().starts_with(*c.error)) << outcome.error().display();
    } else {
      EXPECT_TRUE(outcome) << outcome.error().display();
      // The detected region is remembered after the success, so a later request for this bucket
      // can start there.
      EXPECT_EQ(clients_->cached_bucket_region(profile_, "bucket"), "eu-central-1");
    }
  }
}

TEST_F(LoopbackExecution, AServiceWithoutAclsGetsTheReplacementOnceMoreWithoutGrants) {
  start([](FaultServer::Connection& conn, const FaultServer::Request&, const Seen& seen) {
    if (seen.grants) {
      conn.answer(400, error_xml("AccessControlListNotSupported"));
    } else {
      conn.answer(200, "", "ETag: \"e\"\r\n");
    }
  });
  const auto file = dir_ / "a.txt";
  write_pattern_file(file, 4, 10'000);
  const auto job = make_job(records::TransferType::Upload, "bucket", "a.txt", file);
  host_.add(job);
  DestinationAttributes attributes;
  // The one filled list is the full-control one, whose header sets Seen::grants; the other three
  // stay empty.
  attributes.grants = s3::AclGrantLists{{"id=\"owner\""}, {}, {}, {}};
  const JobContext context{host_, job, tracker_, {}, {}};
  auto client = clients_->get_s3_client(profile_);
  ASSERT_TRUE(client);
  // Called directly instead of through run, since run offers no way to hand in destination
  // attributes.
  ASSERT_TRUE(upload_local_file(context, *client, job, "text/plain", attributes));
  const auto puts = service_->seen("PUT");
  ASSERT_EQ(puts.size(), 2u);
  EXPECT_TRUE(puts[0].grants);
  EXPECT_FALSE(puts[1].grants);
}

// The ETag a service gives an object completed from `path` as one part: the MD5 of the part's MD5.
std::string one_part_etag(const std::filesystem::path& path, std::uint64_t size) {
  // The part's ETag is its MD5 as 32 hex digits between quotes, 34 characters. The loop below
  // starts at 1 to skip the opening quote and stops after i = 31, which leaves 16 raw bytes. The
  // outer MD5 is taken over these bytes, not over their hex text.
  const auto part = local_part_etag(path.string(), 0, size, {});
  EXPECT_TRUE(part);
  std::string raw;
  for (std::size_t i = 1; i + 2 < part->size(); i += 2) raw += static_cast<char>(std::stoi(part->substr(i, 2), nullptr, 16));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(raw.data(), raw.size(), digest, &length, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  // The suffix is the number of parts. The result has no quotes; the HEAD answer that uses it adds
  // them.
  return out + "-1";
}

// A completion the service cannot finish yet (RGW answers 500 while another completion of the
// same upload runs) is asked again after a pause; when the upload is gone by then, the object
// counts as uploaded only when it is these parts.
TEST_F(LoopbackExecution, ACompletionTheServiceCouldNotFinishIsAskedAgain) {
  const std::uint64_t size = kSinglePartUploadLimit;
  // The cases share one file, because ours is computed from its content and uploading only reads
  // it.
  const auto file = file_of(size);
  const std::string ours = one_part_etag(file, size);
  const struct {
    const char* name;
    int second_status;  // what the second completion answers
    std::string second_code;
    std::string object_etag;  // the ETag the object has afterwards
    int first_status;
    std::string first_code;
    // How many completion requests the service must have seen in the end, the first included.
    std::size_t completions;
    bool succeeds;
    const char* failure_text;  // what a failed job says
  } cases[] = {
      {"in progress, then done", 200, "", ours, 500, "InternalError", 2, true, ""},
      {"in progress, then gone and ours", 404, "NoSuchUpload", ours, 500, "InternalError", 2, true, ""},
      {"slow down, then the object exists and is ours", 412, "PreconditionFailed", ours, 503, "SlowDown", 2, true, ""},
      {"in progress, then gone and another object", 404, "NoSuchUpload", "0123-1", 500, "InternalError", 2, false,
       "The multipart upload of s3://bucket/big.bin is no longer on the service"},
      {"refused: never asked again", 200, "", ours, 400, "MalformedXML", 1, false,
       "Could not complete multipart upload for s3://bucket/big.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<int> completions{0};
    start([&](FaultServer::Connection& conn, const FaultServer::Request& r, const Seen&) {
      // Counts completions alone: the POST that starts the upload goes on to multipart_answers.
      if (r.method == "POST" && r.target.find("?uploads") == std::string::npos) {
        const int n = ++completions;
        if (n == 1) {
          conn.answer(c.first_status, error_xml(c.first_code));
        } else if (c.second_status != 200) {
          conn.answer(c.second_status, error_xml(c.second_code));
        } else {
          conn.answer(200, "<CompleteMultipartUploadResult><ETag>\"x-1\"</ETag></CompleteMultipartUploadResult>");
        }
      } else if (r.method == "HEAD") {
        // The size is right in each case, so the ETag alone decides. With NoSuchUpload on the
        // second completion, our own ETag lets the job succeed, while "0123-1" belongs to another
        // object and makes it fail.
        conn.write(fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\nETag: \"{}\"\r\n\r\n", size, c.object_etag));
      } else {
        multipart_answers(conn, r, size);
      }
    });
    host_.clear();
    const auto outcome = run(make_job(records::TransferType::Upload, "bucket", "big.bin", file));
    // The marker leaves out the POST that started the upload, which has no upload id yet.
    const auto posts = service_->seen("POST", "uploadId=U1");
    ASSERT_EQ(posts.size(), c.completions);
    // The pause before the second completion is 1 s, with 50 ms allowed for timer inaccuracy. The
    // refused case has a single completion and nothing to measure.
    if (posts.size() == 2) EXPECT_GE(posts[1].at - posts[0].at, 950ms);
    if (c.succeeds) {
      EXPECT_TRUE(outcome) << outcome.error().display();
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_NE(outcome.error().display().find(c.failure_text), std::string::npos) << outcome.error().display();
    }
  }
}

TEST_F(LoopbackExecution, AStalledDownloadBodyFailsAndLeavesNothingBehind) {
  start([](FaultServer::Connection& conn, const FaultServer::Request&, const Seen&) {
    conn.write("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n");
    // 100 of the 1000 announced bytes arrive and then nothing for 10 s. The limit of 1 s given to
    // download_object runs out long before the connection moves again, so the failure comes from
    // the client's own limit.
    conn.write(std::string(100, 'x'));
    conn.stall(10s);
  });
  const auto folder = dir_ / "out";
  std::filesystem::create_directories(folder);
  auto destination = validate_download_path(folder / "file.bin", false);
  ASSERT_TRUE(destination);
  const auto job = make_job(records::TransferType::Download, "bucket", "file.bin", folder / "file.bin");
  host_.add(job);
  const JobContext context{host_, job, tracker_, {}, {}};
  auto client = clients_->get_s3_client(profile_);
  ASSERT_TRUE(client);
  const auto outcome = download_object(context, *destination, *client, profile_, *clients_, 1s);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "S3 error: Download stalled for 1 seconds. Check the connection and retry.");
  // Neither the target nor a temporary file with the first 100 bytes may remain.
  EXPECT_TRUE(std::filesystem::is_empty(folder));
}

}  // namespace
}  // namespace quelt::transfer
