// The read half of a copy through this computer against a loopback service that answers the
// source as a test writes it: what was queued must be what is read, a stalled body ends the read,
// and the temporary copy is owner-only and gone whatever the outcome.

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "net/curl_transport.hpp"
#include "support/fault_server.hpp"
#include "support/temp_dir.hpp"
#include "transfer/job.hpp"
#include "transfer/manager.hpp"
#include "transfer/remote_copy.hpp"

namespace quelt::transfer {
namespace {

using testing::FaultServer;
namespace fs = std::filesystem;

// The system temporary folder pointed at a folder of the test's own while it lives.
class OwnTempFolder {
 public:
  // Members are built before this body runs, so dir_ already exists when its path goes into
  // TMPDIR.
  OwnTempFolder() {
    // The old value is copied into a string first because setenv may invalidate the pointer getenv
    // returned. A TMPDIR that was not set leaves old_ empty, which differs from one set to "".
    if (const char* old = std::getenv("TMPDIR")) old_ = old;
    ::setenv("TMPDIR", dir_.path().c_str(), 1);
  }
  // Runs before dir_ is destroyed, so TMPDIR stops naming the folder before the folder goes. A
  // variable that was unset is unset again rather than left as an empty string.
  ~OwnTempFolder() {
    if (old_) {
      ::setenv("TMPDIR", old_->c_str(), 1);
    } else {
      ::unsetenv("TMPDIR");
    }
  }
  // Counts direct children without descending, so a subfolder with files in it would count as one.
  [[nodiscard]] std::size_t entries() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(dir_.path()), fs::directory_iterator()));
  }

 private:
  testing::TempDir dir_;
  std::optional<std::string> old_;
};

// The defaults agree with the source the fixture records: ETag "e", five bytes, no version. Test
// rows fill the fields by position, so reordering them changes what the rows mean.
struct Source {
  std::string etag = "\"e\"";
  std::string body = "hello";
  std::string version;  // x-amz-version-id, when set
  bool stall_body = false;
};

// The handler holds its own copy of source, since a caller may pass a temporary, as serve({})
// does. Requests on one connection get the same answer whatever their method or path.
FaultServer serve(const Source& source) {
  return FaultServer([source](FaultServer::Connection& c) {
    while (c.read_request()) {
      // Content-Length gives the full body size even when the body will stall, so the reader keeps
      // waiting for the rest. The version header brings its own line end; without it the last \r\n
      // is the blank line that closes the head.
      std::string head = fmt::format(
          "HTTP/1.1 200 OK\r\nETag: {}\r\nContent-Length: {}\r\nContent-Type: text/plain\r\n"
          "x-amz-meta-owner: alice\r\n{}\r\n",
          source.etag, source.body.size(),
          source.version.empty() ? "" : fmt::format("x-amz-version-id: {}\r\n", source.version));
      if (!c.write(head)) return;
      if (source.stall_body) {
        // Sends "he" of "hello": two of the five promised bytes, so the read has begun but cannot
        // complete.
        c.write(source.body.substr(0, 2));
        // Ten seconds is well above the one-second limit of the stall test, so that limit is what
        // runs out first.
        c.stall(std::chrono::seconds(10));
        return;
      }
      c.write(source.body);
    }
  });
}

class RemoteRead : public ::testing::Test {
 protected:
  RemoteRead() {
    auto job = new_transfer_job(records::TransferType::Upload, "p", "dst", std::nullopt, "k", {}, 10);
    job.record.remote_source = records::RemoteSource{"p", "p:", "p:", "src", "r", "k", "\"e\"", std::nullopt, 5};
    // Record and tracker are taken before the job is moved into the manager. The record is a copy
    // that tests may edit; the tracker is shared, so its byte count can be checked after a read.
    record_ = job.record;
    tracker_ = job.tracker;
    manager_.enqueue_transfer_job({std::move(job)});
    // Must follow the enqueue, which makes the id known to the manager.
    manager_.set_transfer_status(record_.id, records::TransferStatus::in_progress());
  }

  std::expected<RemoteSourceCopy, AppError> read(const FaultServer& server, std::chrono::seconds limit = kRemoteSourceTimeout) {
    auto client = *s3::S3Client::create({server.endpoint(), "us-east-1", true, {"AK", "SK", std::nullopt}},
                                        net::make_curl_transport());
    const JobContext context{manager_, record_, tracker_, {}, {}};
    return read_remote_source(context, *client, limit);
  }

  // Declared first, so TMPDIR is redirected before the manager is built and restored after it is
  // destroyed.
  OwnTempFolder temp_;
  TransferManager manager_;
  records::TransferJob record_;
  std::shared_ptr<TransferTracker> tracker_;
};

TEST_F(RemoteRead, WhatWasQueuedMustBeWhatIsRead) {
  struct Case {
    const char* name;
    Source source;
    std::optional<std::string> version_id;  // recorded
    std::string error;                      // empty: read
  };
  const std::string changed = "S3 error: Source changed since the copy was queued. Copy again.";
  const Case cases[] = {
      {"same", {}, std::nullopt, ""},
      {"other ETag", {"\"f\""}, std::nullopt, changed},
      {"other length", {"\"e\"", "hello!"}, std::nullopt, changed},
      {"other version", {"\"e\"", "hello", "v2"}, "v1", changed},
      {"recorded version", {"\"e\"", "hello", "v1"}, "v1", ""},
  };
  for (const auto& c : cases) {
    // Set for each row because record_ is shared by the whole loop.
    record_.remote_source->version_id = c.version_id;
    auto server = serve(c.source);
    auto copy = read(server);
    if (c.error.empty()) {
      // The message is evaluated only when the assertion fails, so error() is not called on a
      // result that holds a value.
      ASSERT_TRUE(copy.has_value()) << c.name << ": " << copy.error().display();
      std::ifstream in(copy->file.path());
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "hello") << c.name;
      struct stat st {};
      // lstat does not follow links, so the mode checked below belongs to the entry at that path
      // and not to some target.
      ASSERT_EQ(::lstat(copy->file.path().c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0600u);
      EXPECT_EQ(copy->attributes.attributes.content_type, "text/plain");
      // The key arrives without its x-amz-meta- prefix: "x-amz-meta-owner: alice" becomes owner =
      // alice.
      EXPECT_EQ(copy->attributes.attributes.metadata, (std::map<std::string, std::string>{{"owner", "alice"}}));
      // Two rows succeed with the same tracker, and the second also expects 5, not 10: the count
      // describes one read and does not add up.
      EXPECT_EQ(tracker_->processed_bytes(), 5u);
      EXPECT_FALSE(copy->attributes.grants);
      EXPECT_EQ(temp_.entries(), 1u);
    } else {
      ASSERT_FALSE(copy.has_value()) << c.name;
      EXPECT_EQ(copy.error().display(), c.error) << c.name;
    }
    // Dropped, the copy leaves nothing behind.
    copy = std::unexpected(AppError::io("dropped"));
    // In a refused row no copy was ever handed out, so zero means the read itself left no file.
    EXPECT_EQ(temp_.entries(), 0u) << c.name;
  }
}

TEST_F(RemoteRead, AStalledBodyEndsTheReadAndRemovesTheCopy) {
  Source source;
  source.stall_body = true;
  auto server = serve(source);
  auto copy = read(server, std::chrono::seconds(1));
  ASSERT_FALSE(copy.has_value());
  EXPECT_EQ(copy.error().display(), "S3 error: Source download stalled for 1 seconds.");
  // The failed result is still in scope here, so the removal does not depend on dropping it.
  EXPECT_EQ(temp_.entries(), 0u);
}

TEST_F(RemoteRead, AJobNoLongerRunningStopsTheRead) {
  // record_ was copied before the job was started and is not touched by the test, so the refusal
  // has to come from the state behind the manager or tracker.
  manager_.cancel_transfer(record_.id);
  auto server = serve({});
  auto copy = read(server);
  ASSERT_FALSE(copy.has_value());
  EXPECT_EQ(copy.error().display(), "Configuration error: Multipart upload was cancelled");
  EXPECT_EQ(temp_.entries(), 0u);
}

TEST(RemoteSourceIdentity, LiveAndUnedited) {
  records::Profile source;
  source.id = "s";
  records::Profile destination;
  destination.id = "d";
  // The marks "s:" and "d:" fit the two profiles while their updated_at is left at its default.
  const records::RemoteSource remote{"s", "s:", "d:", "b", "r", "k", "\"e\"", std::nullopt, 1};
  EXPECT_TRUE(check_remote_source_identity(remote, true, source, destination).has_value());
  const std::string refused =
      "Configuration error: Copy profile settings changed or the app restarted. Copy the objects again.";
  // Same profiles as the accepted call; the false flag alone is enough to refuse.
  EXPECT_EQ(check_remote_source_identity(remote, false, source, destination).error().display(), refused);
  // Ids stay the same and one timestamp moves, so a matching id does not make up for an edited
  // profile.
  destination.updated_at = records::UtcTime(std::chrono::seconds(1));
  EXPECT_EQ(check_remote_source_identity(remote, true, source, destination).error().display(), refused);
}

}  // namespace
}  // namespace quelt::transfer
