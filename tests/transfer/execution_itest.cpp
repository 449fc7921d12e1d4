// Transfer executions against the real gateway that scripts/test starts: single-part and
// multipart uploads with their conditions, resume after an interruption (only missing or
// changed parts sent again), cancel and shutdown, downloads, and the destination check.

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "credentials/profile_manager.hpp"
#include "net/curl_transport.hpp"
#include "s3/client_manager.hpp"
#include "support/profiles.hpp"
#include "support/s3_env.hpp"
#include "support/temp_dir.hpp"
#include "transfer/destination_check.hpp"
#include "transfer/execution_fixture.hpp"
#include "transfer/job_execution.hpp"
#include "transfer/multipart_plan.hpp"
#include "transfer/multipart_upload.hpp"
#include "transfer/upload.hpp"

namespace quelt::transfer {
namespace {

using namespace execution_fixture;
using records::TransferType;

// The real transport, noting the part number of every UploadPart sent through it.
class PartCountingTransport final : public net::HttpTransport {
 public:
  std::expected<std::unique_ptr<net::HttpResponse>, net::HttpError> send(net::HttpRequest request) override {
    if (request.method == net::Method::Put) {
      if (const auto at = request.url.find("partNumber="); at != std::string::npos) {
        std::lock_guard lock(mutex_);
        // "partNumber=" is 11 characters long, and stoi stops at the first character that is no
        // digit. The number is noted before sending, so a failed attempt counts too.
        parts_.push_back(std::stoi(request.url.substr(at + 11)));
      }
    }
    // Sent without holding the lock, because parts go out in parallel and would otherwise wait for
    // each other.
    return inner_->send(std::move(request));
  }
  // Sorted because parallel parts leave in no fixed order. Repeats are kept: a part sent twice is
  // listed twice.
  std::vector<int> sent_parts() {
    std::lock_guard lock(mutex_);
    auto out = parts_;
    std::sort(out.begin(), out.end());
    return out;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    parts_.clear();
  }

 private:
  std::shared_ptr<net::HttpTransport> inner_ = net::make_curl_transport();
  std::mutex mutex_;
  std::vector<int> parts_;
};

// 300 MiB: three parts of the plan (128, 128 and 44 MiB).
constexpr std::uint64_t kMultipartSize = 300 * kMiB;

// Gives each test a bucket of its own on the gateway, a client for direct checks, and a run method
// for whole jobs. The job's requests and the direct checks share one counting transport.
class TransferGateway : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELT_LOAD_S3_ENV(env_);
    profile_ = quelt::testing::custom_profile(env_->endpoint, "p1", 1'700'000'000, env_->region,
                                              env_->main_user.access_key_id, env_->main_user.secret_access_key);
    clients_ = std::make_unique<s3::S3ClientManager>(s3::basic_profile_endpoint_check, transport_);
    client_ = *clients_->get_s3_client(profile_);
    auto profiles = credentials::ProfileManager::open(dir_ / "profiles", true);
    ASSERT_TRUE(profiles) << profiles.error().display();
    profiles_ = std::move(*profiles);
    bucket_ = quelt::testing::unique_bucket_name("tq");
    auto created = client_->create_bucket({bucket_, std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(created) << created.error().detailed_text();
  }

  void TearDown() override {
    // SetUp may have ended early, skipped or failed, before there was a client or a bucket to
    // clean up.
    if (!client_ || bucket_.empty()) return;
    for (const auto& upload : open_uploads()) {
      (void)client_->abort_multipart_upload({bucket_, *upload.key, *upload.upload_id});
    }
    quelt::testing::remove_bucket(*client_, bucket_);
  }

  // A failed listing gives an empty list, so TearDown then goes straight on to removing the
  // bucket.
  std::vector<s3::MultipartUploadSummary> open_uploads() const {
    s3::ListMultipartUploadsRequest request{bucket_, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    auto listed = client_->list_multipart_uploads(request);
    return listed ? listed->uploads : std::vector<s3::MultipartUploadSummary>{};
  }

  // The execution gets the host's copy of the job, which add has set to InProgress, so a job taken
  // from an earlier run can be passed in again as it is.
  std::expected<void, AppError> run(const records::TransferJob& job, JobRuntime runtime = {}) {
    if (!runtime.tracker) runtime.tracker = tracker_;
    host_.add(job);
    return run_transfer_job(host_, host_.job(job.id), runtime, *clients_, profile_, *profiles_);
  }

  // Returns void because ASSERT_TRUE needs it. A failed assertion leaves this method, not the
  // calling test.
  void put(const std::string& key, std::string content) const {
    s3::PutObjectRequest r;
    r.bucket = bucket_;
    r.key = key;
    r.body = std::make_shared<net::MemoryBody>(std::move(content));
    ASSERT_TRUE(client_->put_object(r));
  }

  std::string object_sha256(const std::string& key) const {
    s3::GetObjectRequest r;
    r.bucket = bucket_;
    r.key = key;
    auto got = client_->get_object(r);
    // A failure comes back as text that cannot equal a hex hash, so the caller's comparison fails
    // and prints the reason.
    if (!got) return "missing: " + got.error().error_text();
    s3::Sha256 hash;
    std::string chunk(kMiB, '\0');
    for (;;) {
      auto n = got->body.read(chunk);
      if (!n) return "unreadable";
      // A read of 0 bytes is the end of the body; a failed read was handled just above.
      if (*n == 0) break;
      hash.update(std::string_view(chunk.data(), *n));
    }
    return s3::to_hex(hash.finish());
  }

  s3::ObjectHead head(const std::string& key) const {
    s3::HeadObjectRequest r;
    r.bucket = bucket_;
    r.key = key;
    auto h = client_->head_object(r);
    EXPECT_TRUE(h) << key;
    // After a failure the test is already marked as failed, and the empty head lets the caller
    // carry on to its own checks.
    return h ? *h : s3::ObjectHead{};
  }

  std::optional<quelt::testing::S3Env> env_;
  quelt::testing::TempDir dir_;
  // Held here as well as by the client manager, so a test can read and reset the part numbers
  // between runs.
  std::shared_ptr<PartCountingTransport> transport_ = std::make_shared<PartCountingTransport>();
  records::Profile profile_;
  std::unique_ptr<s3::S3ClientManager> clients_;
  std::shared_ptr<s3::S3Client> client_;
  std::shared_ptr<credentials::ProfileManager> profiles_;
  std::string bucket_;
  MemoryHost host_;
  std::shared_ptr<TransferTracker> tracker_ = std::make_shared<TransferTracker>();
};

// ---- single-part uploads ----------------------------------------------------------------------

TEST_F(TransferGateway, SinglePartUploadStoresTheFileWithItsGuessedTypeAndSize) {
  const auto file = dir_ / "notes.txt";
  // The 17 extra bytes make the size no multiple of a MiB, so a lost or padded tail would change
  // both size and hash.
  write_pattern_file(file, 7, 3 * kMiB + 17);
  const auto job = make_job(TransferType::Upload, bucket_, "docs/notes.txt", file);
  ASSERT_TRUE(run(job)) << "upload failed";
  EXPECT_EQ(object_sha256("docs/notes.txt"), file_sha256(file));
  EXPECT_EQ(head("docs/notes.txt").attributes.content_type, "text/plain");
  const auto after = host_.job(job.id);
  EXPECT_EQ(after.total_bytes, 3 * kMiB + 17);  // the job was queued with 0
  EXPECT_EQ(after.processed_bytes, 3 * kMiB + 17);
  // No part number was sent, so the file went up as a single PUT.
  EXPECT_TRUE(transport_->sent_parts().empty());
}

TEST_F(TransferGateway, AnEmptyFileIsOneEmptyObject) {
  const auto file = dir_ / "empty.bin";
  write_pattern_file(file, 1, 0);
  ASSERT_TRUE(run(make_job(TransferType::Upload, bucket_, "empty.bin", file)));
  EXPECT_EQ(head("empty.bin").content_length, 0);
}

TEST_F(TransferGateway, APlainUploadNeverReplacesAnExistingObject) {
  put("taken.txt", "the original");
  const auto file = dir_ / "taken.txt";
  write_pattern_file(file, 2, 1000);
  const auto outcome = run(make_job(TransferType::Upload, bucket_, "taken.txt", file));
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().display().starts_with("S3 error: Single-part upload failed for s3://" + bucket_ +
                                                    "/taken.txt: PreconditionFailed"))
      << outcome.error().display();
  // "the original" has 12 characters, while the refused file has 1000 bytes, so the length tells
  // which of the two is stored.
  EXPECT_EQ(head("taken.txt").content_length, 12);
}

TEST_F(TransferGateway, IfMatchReplacesOnlyTheVersionItNames) {
  put("doc.txt", "version one");
  const auto etag = *head("doc.txt").etag;
  const auto file = dir_ / "doc.txt";
  write_pattern_file(file, 3, 2000);
  const JobContext context{host_, make_job(TransferType::Upload, bucket_, "doc.txt", file), tracker_, {}, {}};
  host_.add(context.job);
  // Each call copies the job and sets the expected ETag on the copy; the context's own job has
  // none. The upload must therefore take its condition from the job argument.
  const auto with_etag = [&](std::optional<std::string> expected) {
    auto job = context.job;
    job.url_import = records::UrlSource{};
    job.url_import->expected_etag = std::move(expected);
    return upload_local_file(context, client_, job, "application/octet-stream", std::nullopt);
  };
  // Well formed and quoted like a real ETag, but of no stored version, so the service's own
  // If-Match check has to refuse it.
  const auto stale = with_etag("\"0123456789abcdef0123456789abcdef\"");
  ASSERT_FALSE(stale);
  EXPECT_NE(stale.error().display().find("PreconditionFailed"), std::string::npos) << stale.error().display();
  // Still the 11 characters of "version one", not the 2000 bytes of the file.
  EXPECT_EQ(head("doc.txt").content_length, 11);

  // The ETag as HeadObject reports it (quoted) replaces that version.
  const auto replaced = with_etag(etag);
  ASSERT_TRUE(replaced) << replaced.error().display();
  EXPECT_EQ(object_sha256("doc.txt"), file_sha256(file));
}

TEST_F(TransferGateway, ALinkOrAFolderIsNotUploaded) {
  const auto target = dir_ / "real.txt";
  write_pattern_file(target, 1, 10);
  std::filesystem::create_symlink(target, dir_ / "link.txt");
  std::filesystem::create_directory(dir_ / "folder");
  // The link points to a regular file that could be uploaded, so its refusal shows that the link
  // itself is judged, not its target.
  for (const auto& name : {"link.txt", "folder"}) {
    host_.clear();
    const auto outcome = run(make_job(TransferType::Upload, bucket_, name, dir_ / name));
    ASSERT_FALSE(outcome) << name;
    EXPECT_EQ(outcome.error().display(),
              "IO error: Upload source '" + (dir_ / name).string() + "' is not a regular file");
  }
}

// ---- multipart uploads ------------------------------------------------------------------------

class MultipartGateway : public TransferGateway {
 protected:
  void SetUp() override {
    TransferGateway::SetUp();
    // A skip or a fatal failure in the base SetUp only returns from that method. Without this
    // check the large file would be written and a job built for a bucket that does not exist.
    if (IsSkipped() || HasFatalFailure()) return;
    file_ = dir_ / "big.bin";
    write_pattern_file(file_, 11, kMultipartSize);
    job_ = make_job(TransferType::Upload, bucket_, "big/video.mp4", file_);
    job_.total_bytes = kMultipartSize;
  }

  // Runs the upload and stops it (as at the program's end) once `parts` parts are recorded.
  void interrupt_after(std::size_t parts) {
    // Atomic because parts are uploaded in parallel and may be recorded at the same time. More
    // than `parts` can end up recorded, since parts already under way may still finish after the
    // stop request.
    std::atomic<std::size_t> seen{0};
    std::stop_source shutdown;
    host_.on_part = [&](const records::UploadedPart&) {
      if (++seen >= parts) shutdown.request_stop();
    };
    // Only the stop token is triggered; the job stays InProgress in the host. That separates a
    // shutdown, which keeps the upload, from a cancel, which aborts it.
    JobRuntime runtime{tracker_, std::nullopt, shutdown.get_token()};
    ASSERT_FALSE(run(job_, runtime));
    // The callback refers to locals of this method, so it must be gone before the method returns.
    host_.on_part = nullptr;
    ASSERT_TRUE(host_.job(job_.id).multipart) << "the record is kept for the next start";
    ASSERT_EQ(open_uploads().size(), 1u) << "the upload is kept on the service";
    // From here on the transport counts only what the restart sends.
    transport_->reset();
  }

  // Starts again with the job as the journal kept it.
  std::expected<void, AppError> restart() {
    // Copied before clear, which forgets the job. The fresh tracker keeps the byte count of the
    // interrupted run out of the new one.
    auto kept = host_.job(job_.id);
    host_.clear();
    tracker_ = std::make_shared<TransferTracker>();
    return run(kept);
  }

  std::filesystem::path file_;
  records::TransferJob job_;
};

TEST_F(MultipartGateway, AFileOf300MiBGoesUpInPartsRecordedOneByOne) {
  ASSERT_TRUE(run(job_));
  EXPECT_EQ(object_sha256(job_.key), file_sha256(file_));
  EXPECT_EQ(transport_->sent_parts(), (std::vector<int>{1, 2, 3}));
  auto recorded = host_.recorded_parts();
  std::sort(recorded.begin(), recorded.end());
  EXPECT_EQ(recorded, (std::vector<std::int32_t>{1, 2, 3}));
  // The record: written at the start, once per part, cleared at the end.
  EXPECT_GE(host_.journal_saves(), 5);
  const auto after = host_.job(job_.id);
  EXPECT_FALSE(after.multipart);
  EXPECT_EQ(after.processed_bytes, 0u) << "the job task's tick carries the tracker into the job";
  // Multipart progress is counted in the tracker and not reported to the host, so the full 300 MiB
  // show up here.
  EXPECT_EQ(tracker_->processed_bytes(), kMultipartSize);
  EXPECT_EQ(head(job_.key).attributes.content_type, "video/mp4");
  EXPECT_TRUE(open_uploads().empty());
}

TEST_F(MultipartGateway, ARestartSendsOnlyTheMissingParts) {
  const struct {
    std::size_t stopped_after;
  } cases[] = {{1}, {3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stopped_after);
    interrupt_after(c.stopped_after);
    // Read from the record and not taken from stopped_after, because parts under way at the stop
    // may have been recorded as well.
    const auto kept = host_.job(job_.id).multipart->completed.size();
    ASSERT_TRUE(restart());
    EXPECT_EQ(transport_->sent_parts().size(), 3 - kept);
    EXPECT_EQ(object_sha256(job_.key), file_sha256(file_));
    EXPECT_TRUE(open_uploads().empty());
    // The next case uploads to the same key, and an upload without an expected ETag does not
    // replace an existing object.
    ASSERT_TRUE(client_->delete_object({bucket_, job_.key, std::nullopt, std::nullopt, std::nullopt}));
    transport_->reset();
  }
}

TEST_F(MultipartGateway, AFileChangedInPlaceWithItsTimeKeptResendsTheChangedPart) {
  interrupt_after(3);
  struct stat before {};
  ASSERT_EQ(::stat(file_.c_str(), &before), 0);
  {
    // Same size, other bytes in the middle of part 2; the modification time put back.
    std::fstream out(file_, std::ios::in | std::ios::out | std::ios::binary);
    // Part 2 covers 128 MiB up to 256 MiB, so an offset of 200 MiB changes no other part.
    out.seekp(static_cast<std::streamoff>(200 * kMiB));
    out.write("changed in place", 16);
  }
  // Both times are put back after the stream has closed. A write after this point would set a new
  // modification time, and the test would turn into the touched-file case below.
  const timespec times[2] = {before.st_atim, before.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), times, 0), 0);

  ASSERT_TRUE(restart());
  // Size and modification time are the same as before, so the change can only have been found by
  // comparing the content of the recorded parts with their ETags.
  EXPECT_EQ(transport_->sent_parts(), (std::vector<int>{2}));
  EXPECT_EQ(object_sha256(job_.key), file_sha256(file_));
}

TEST_F(MultipartGateway, ARecordOfAnUploadTheServiceNoLongerKnowsStartsOver) {
  // Everything but the upload id fits: 134'217'728 bytes is the plan's part size of 128 MiB, and
  // the size and stamp are those of the file. The record claims that part 1 is done, yet all three
  // parts must be sent, since that claim belongs to an upload the service does not have.
  job_.multipart = records::MultipartResume{"no-such-upload-id", 134'217'728, kMultipartSize,
                                            local_file_stamp(file_.string()), {{1, "\"abc\""}}};
  ASSERT_TRUE(run(job_));
  EXPECT_EQ(transport_->sent_parts(), (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(object_sha256(job_.key), file_sha256(file_));
}

TEST_F(MultipartGateway, AnUploadCompletedJustBeforeTheProgramEndedIsNotStartedAgain) {
  // The program ended after CompleteMultipartUpload, before it could forget the record.
  std::optional<records::MultipartResume> record;
  // Copies the record after each recorded part, because run clears the host's own record once the
  // upload is complete.
  host_.on_part = [&](const records::UploadedPart&) { record = host_.job(job_.id).multipart; };
  ASSERT_TRUE(run(job_));
  ASSERT_TRUE(record);
  transport_->reset();
  // Rebuilds what a journal would hold at that moment: an InProgress job whose record names an
  // upload the service has already turned into the object.
  auto kept = job_;
  kept.multipart = record;
  host_.clear();
  ASSERT_TRUE(run(kept));
  // Without any part sent, the job still succeeds: the object in place is recognised as the result
  // of this record.
  EXPECT_TRUE(transport_->sent_parts().empty());
  EXPECT_FALSE(host_.job(job_.id).multipart);
  EXPECT_EQ(object_sha256(job_.key), file_sha256(file_));
}

TEST_F(MultipartGateway, ARecordOfATouchedFileIsAbortedAndStartedAgain) {
  interrupt_after(1);
  const auto old_id = host_.job(job_.id).multipart->upload_id;
  // The content stays the same and only the modification time moves by 5 s. The recorded stamp no
  // longer fits, so even the part already on the service is sent again.
  std::filesystem::last_write_time(file_, std::filesystem::last_write_time(file_) + std::chrono::seconds(5));
  ASSERT_TRUE(restart());
  EXPECT_EQ(transport_->sent_parts(), (std::vector<int>{1, 2, 3}));
  // An empty list means both that the interrupted upload was aborted and that the new one was
  // completed.
  EXPECT_TRUE(open_uploads().empty()) << "the old upload " << old_id << " was aborted";
}

TEST_F(MultipartGateway, ACancelledUploadIsAbortedOnTheServiceAndForgotten) {
  host_.on_part = [&](const records::UploadedPart&) {
    // The status is set before the tracker is cancelled, so when the transfer stops, the host
    // already says Cancelled. If the job still looked InProgress, the stop could be taken for one
    // after which the upload is kept.
    host_.set_status(job_.id, records::TransferStatus::cancelled());
    tracker_->cancel();
  };
  const auto started = std::chrono::steady_clock::now();
  ASSERT_FALSE(run(job_));
  // A generous bound: it catches a cancel that hangs, not one that is merely slow.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::minutes(2));
  EXPECT_TRUE(open_uploads().empty());
  EXPECT_FALSE(host_.job(job_.id).multipart);
}

// ---- downloads --------------------------------------------------------------------------------

class DownloadGateway : public TransferGateway {
 protected:
  void SetUp() override {
    TransferGateway::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    std::string content(5 * kMiB + 3, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(quelt::testing::pattern_byte(5, i));
    // The hash has to be taken before the content is moved into put on the next line.
    sha_ = s3::to_hex(s3::sha256(content));
    put("data/report.pdf", std::move(content));
    target_ = dir_ / "out" / "report.pdf";
    std::filesystem::create_directories(target_.parent_path());
    job_ = make_job(TransferType::Download, bucket_, "data/report.pdf", target_);
  }

  // Validates the path anew for each call, since the destination is moved into the runtime that
  // run receives.
  JobRuntime runtime() const {
    auto destination = validate_download_path(target_, false);
    EXPECT_TRUE(destination);
    return JobRuntime{tracker_, std::move(*destination), {}};
  }

  // Lists whatever is in the folder, so a temporary file left behind shows up next to the target.
  std::vector<std::string> folder_names() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(target_.parent_path())) out.push_back(e.path().filename());
    return out;
  }

  std::string sha_;
  std::filesystem::path target_;
  records::TransferJob job_;
};

TEST_F(DownloadGateway, ADownloadIsCommittedAndCompletedAtOnce) {
  ASSERT_TRUE(run(job_, runtime()));
  EXPECT_EQ(file_sha256(target_), sha_);
  const auto after = host_.job(job_.id);
  // Already Completed when run returns, because the status is set in the same step as the commit,
  // inside complete_if_in_progress.
  EXPECT_EQ(after.status, records::TransferStatus::completed());
  EXPECT_EQ(after.total_bytes, 5 * kMiB + 3);  // queued without a size
  EXPECT_EQ(after.processed_bytes, 5 * kMiB + 3);
  EXPECT_EQ(folder_names(), std::vector<std::string>{"report.pdf"});
}

TEST_F(DownloadGateway, AJobStoppedBeforeTheCommitLeavesNoFile) {
  const struct {
    bool removed;
    std::string error;
  } cases[] = {{false, "IO error: Download was cancelled"}, {true, "IO error: Download was removed"}};
  for (const auto& c : cases) {
    // Both cases use the same job id. clear leaves before_commit in place, and the assignment
    // below replaces it for the case at hand.
    host_.clear();
    // The job is stopped after its last bytes were written, just before the commit.
    host_.before_commit = [&](const std::string& id) {
      if (c.removed) {
        host_.remove(id);
      } else {
        host_.set_status(id, records::TransferStatus::cancelled());
      }
    };
    const auto outcome = run(job_, runtime());
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().display(), c.error);
    EXPECT_TRUE(folder_names().empty()) << "no target, no temporary file";
  }
}

TEST_F(DownloadGateway, AJobFromTheJournalHasNoDestination) {
  // The job names a local path, but the validated destination is passed in the runtime, and the
  // default runtime has none.
  const auto outcome = run(job_);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(), "IO error: Missing download destination. Queue the download again.");
  EXPECT_TRUE(folder_names().empty());
}

TEST_F(DownloadGateway, AMissingObjectIsAskedForOnceMoreInTheDetectedRegion) {
  // The target path is unchanged; only the key now names an object that was never stored.
  job_.key = "data/missing.pdf";
  const auto outcome = run(job_, runtime());
  ASSERT_FALSE(outcome);
  // The prefix "Retry download failed" shows that the first NoSuchKey led to a second request,
  // whose error is the one reported.
  EXPECT_TRUE(outcome.error().display().starts_with("S3 error: Retry download failed: NoSuchKey"))
      << outcome.error().display();
  EXPECT_TRUE(folder_names().empty());
}

// ---- the destination check --------------------------------------------------------------------

TEST_F(TransferGateway, TheDestinationCheckProvesTheVersionAndCarriesItsAttributesOver) {
  s3::PutObjectRequest original;
  original.bucket = bucket_;
  original.key = "seen.bin";
  original.body = std::make_shared<net::MemoryBody>("seen before");
  original.attributes.content_type = "application/x-seen";
  original.attributes.cache_control = "max-age=60";
  original.attributes.metadata = {{"owner", "qa"}};
  original.tagging = "team=blue&kind=a%20b";
  ASSERT_TRUE(client_->put_object(original));
  const auto etag = *head("seen.bin").etag;

  // The expected ETag has to match character for character. Leaving out the quotes or changing the
  // case of the letters is enough for the destination to count as changed.
  const struct {
    std::string expected;
    bool same;
  } cases[] = {{etag, true},
               {etag.substr(1, etag.size() - 2), false},  // without its quotes
               {[&] {
                  auto upper = etag;
                  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
                  return upper;
                }(),
                false}};
  for (const auto& c : cases) {
    const auto read = read_destination_attributes(*client_, bucket_, "seen.bin", c.expected);
    EXPECT_EQ(read.has_value(), c.same) << c.expected;
    if (!read) {
      EXPECT_EQ(read.error().display(), "IO error: Destination changed since preview. Preview again.");
    }
  }

  auto attributes = read_destination_attributes(*client_, bucket_, "seen.bin", etag);
  ASSERT_TRUE(attributes) << attributes.error().display();
  EXPECT_EQ(attributes->attributes.content_type, "application/x-seen");
  // The tags were stored as team, then kind, and come back as kind, then team, with the space
  // still encoded as %20. Compare with this order, not with the header that was sent.
  EXPECT_EQ(attributes->tagging, "kind=a%20b&team=blue");
  ASSERT_TRUE(attributes->grants);  // the owner's grant is a real one on this service
  EXPECT_FALSE(attributes->grants->full_control.empty());

  // The replacing request carries them: type, cache control, metadata, tags, grants.
  const auto file = dir_ / "new.txt";
  write_pattern_file(file, 9, 4096);
  const auto job = make_job(TransferType::Upload, bucket_, "replacement.txt", file);
  host_.add(job);
  const JobContext context{host_, job, tracker_, {}, {}};
  // The guessed type "text/plain" is passed along with the attributes, and the check on the
  // written object shows that the carried-over type wins.
  ASSERT_TRUE(upload_local_file(context, client_, job, "text/plain", *attributes));
  const auto written = head("replacement.txt");
  EXPECT_EQ(written.attributes.content_type, "application/x-seen");
  EXPECT_EQ(written.attributes.cache_control, "max-age=60");
  EXPECT_EQ(written.attributes.metadata, (std::map<std::string, std::string>{{"owner", "qa"}}));
  auto tags = client_->get_object_tagging({bucket_, "replacement.txt", std::nullopt});
  ASSERT_TRUE(tags);
  // The stored tags are encoded again before comparing, so both sides have the same order and
  // escaping.
  EXPECT_EQ(s3::encode_tagging_header(tags->tags), attributes->tagging);
}

TEST_F(TransferGateway, TheDestinationCheckRefusesAMissingObject) {
  const auto read = read_destination_attributes(*client_, bucket_, "never.bin", "\"x\"");
  ASSERT_FALSE(read);
  // A missing object keeps the service's own error and is not reported as a destination that
  // changed since the preview.
  EXPECT_EQ(read.error().display(), "S3 error: NotFound: Request failed");
}

}  // namespace
}  // namespace quelt::transfer
