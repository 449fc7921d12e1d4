// The transfer queue without storage: the job table, its statuses and events, the journal, the
// restore, the pump's limits and the control commands, with a job runner of the test's own in
// place of the transfer execution.

#include "transfer/manager.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "commands/profiles.hpp"
#include "commands/transfer_queue.hpp"
#include "credentials/profile_manager.hpp"
#include "s3/client_manager.hpp"
#include "support/profiles.hpp"
#include "support/temp_dir.hpp"

namespace quelt::transfer {
namespace {

using records::TransferStatus;
using records::TransferType;
using testing::read_text;
using testing::TempDir;
using testing::write_text;
using Kind = TransferStatus::Kind;
using namespace std::chrono_literals;

// Drives TransferManager through its public calls and checks three views of each job: the table,
// the emitted events and the journal file. QueueFixture supplies a temporary folder, one saved
// profile, an EventLog and a runner that blocks until released, so tests decide when jobs end. A
// manager has no journal path until restore_transfer_journal is called, so tests about the disk
// call that first and then swap in failing or counting write operations. Jobs enter with
// enqueue_transfer_job and run only once start_transfer_queue is called; wait_idle then comes
// before the results are read.
struct Event {
  std::string name;
  nlohmann::json payload;
};

// Collects events under a mutex, because running jobs emit from their own threads while the test
// reads.
class EventLog {
 public:
  // The returned channel keeps a pointer to this log, so the log has to outlive the manager that
  // holds the channel.
  EventChannel channel() {
    return EventChannel([this](std::string_view name, const nlohmann::json& payload) {
      std::lock_guard lock(mutex_);
      events_.push_back({std::string(name), payload});
    });
  }
  // Returns and empties the log under one lock, so an event arriving meanwhile lands either in
  // this batch or in the next. Tests also call it just to discard the setup's events.
  std::vector<Event> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  // Copies the matching events and leaves the log as it is. The id is looked for under both job_id
  // and id, since payloads may name the job either way.
  std::vector<Event> of(const std::string& job_id) {
    std::lock_guard lock(mutex_);
    std::vector<Event> out;
    for (const auto& e : events_) {
      const auto& p = e.payload;
      // The contains calls come first because indexing a const JSON object with a missing key is
      // undefined.
      if ((p.contains("job_id") && p["job_id"] == job_id) || (p.contains("id") && p["id"] == job_id)) out.push_back(e);
    }
    return out;
  }

 private:
  std::mutex mutex_;
  std::vector<Event> events_;
};

// A journal write that fails at its first step, as a full disk would.
class FailingWrites final : public AtomicWriteOps {
 public:
  std::expected<int, std::error_code> create_exclusive(const std::filesystem::path&) override {
    return std::unexpected(std::make_error_code(std::errc::no_space_on_device));
  }
  // From here down the methods only complete the interface; the failure under test comes from
  // create_exclusive.
  std::expected<std::size_t, std::error_code> write(int, const char*, std::size_t) override { return 0; }
  std::error_code fsync(int) override { return {}; }
  std::error_code close(int) override { return {}; }
  std::error_code rename(const std::filesystem::path&, const std::filesystem::path&) override { return {}; }
  std::error_code fsync_dir(const std::filesystem::path&) override { return {}; }
  std::error_code remove(const std::filesystem::path&) override { return {}; }
};

// Makes a record without going through the queue, for journals written by hand. Its profile p1 is
// not the one the fixture saves, and its local file does not exist.
records::TransferJob job_record(std::string id, Kind kind, std::int64_t created_at = 1,
                                std::optional<std::int64_t> finished_at = std::nullopt) {
  records::TransferJob job;
  job.id = std::move(id);
  job.profile_id = "p1";
  job.bucket = "b";
  job.key = "k";
  job.local_path = "/nowhere/file";
  // A failed status carries a message, and restore tests compare against this one to see that the
  // stored failure was kept.
  job.status = kind == Kind::Failed ? TransferStatus::failed("boom") : TransferStatus{kind, {}};
  job.created_at = created_at;
  job.finished_at = finished_at;
  return job;
}

// Reads the jobs back from disk, not from the manager. A parse failure is recorded and gives an
// empty list, on which a caller's at(0) throws instead of reading past the end.
std::vector<records::TransferJob> journal_jobs(const std::filesystem::path& path) {
  auto jobs = records::read_transfer_journal(read_text(path));
  EXPECT_TRUE(jobs.has_value()) << jobs.error();
  return jobs ? *jobs : std::vector<records::TransferJob>{};
}

// A manager over a temporary data folder with one saved profile, and a runner the test steers.
class QueueFixture : public ::testing::Test {
 protected:
  QueueFixture() {
    // value() throws when the profile store cannot be opened, which fails the test before its body
    // runs.
    profiles = credentials::ProfileManager::open(dir.path(), true).value();
    profile_id = commands::add_profile(testing::custom_profile("http://127.0.0.1:9", ""), *profiles).id;
    clients = std::make_shared<s3::S3ClientManager>();
  }

  // Jobs run until `release()`; each start is recorded in order.
  JobRunner blocking_runner() {
    // Only the job's id is used; services, profile and host are ignored, so no storage is
    // contacted.
    return [this](JobHost&, const records::TransferJob& job, const JobRuntime&, s3::S3ClientManager&,
                  const records::Profile&, credentials::ProfileManager&) -> std::expected<void, AppError> {
      std::unique_lock lock(mutex);
      started.push_back(job.id);
      const int now = ++running;
      // Keeps the highest number of jobs ever inside the runner together, which a single look at
      // running could miss.
      peak = std::max(peak, now);
      changed.notify_all();
      // Waiting gives up the mutex, so other jobs can enter and be counted. Once released is set
      // it stays set, and jobs started later pass straight through.
      changed.wait(lock, [&] { return released; });
      --running;
      return {};
    };
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  // Counts starts since the beginning, not jobs still running. Gives up after 10 seconds and
  // returns false, so a stuck pump fails the test instead of hanging it.
  bool wait_started(std::size_t count) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, 10s, [&] { return started.size() >= count; });
  }

  // The runner may be left empty in tests that never start the queue. The manager returned here
  // has services and events but no journal path, so its saves write nothing until a restore names
  // the file.
  std::unique_ptr<TransferManager> make_manager(JobRunner runner = {}) {
    auto manager = std::make_unique<TransferManager>(std::move(runner));
    manager->attach_services(clients, profiles);
    manager->set_transfer_app_handle(events.channel());
    return manager;
  }

  // Each call gets a new id, while bucket, key and path stay the same. The fixture does not create
  // the local file.
  QueuedJob upload(std::uint64_t size = 10) {
    return new_transfer_job(TransferType::Upload, profile_id, "bucket", std::nullopt, "key", dir / "file", size);
  }

  // Declared first and therefore destroyed last, after the members that were opened on the folder.
  TempDir dir;
  std::shared_ptr<credentials::ProfileManager> profiles;
  std::shared_ptr<s3::S3ClientManager> clients;
  std::string profile_id;
  EventLog events;

  // Guards started, running, peak and released. The condition variable beside it works both ways:
  // jobs announce their start, and the test announces the release.
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> started;
  int running = 0;
  int peak = 0;
  bool released = false;
};

// ---- jobs and statuses --------------------------------------------------------------------------

TEST(NewTransferJob, IsPendingWithAFreshVersion4Id) {
  const auto job = new_transfer_job(TransferType::Download, "p1", "b", std::string("eu"), "k", "/tmp/x", 7);
  // The pattern fixes the version digit at 4 and the variant digit at 8, 9, a or b; the rest may
  // be any lower-case hex digit.
  EXPECT_TRUE(std::regex_match(job.record.id,
                               std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(job.record.status, TransferStatus::pending());
  EXPECT_EQ(job.record.total_bytes, 7u);
  EXPECT_EQ(job.record.local_path, "/tmp/x");
  EXPECT_FALSE(job.record.bandwidth_limit);
  // A creation time in seconds would be about a thousand times too small for this bound, so the
  // clock has to count milliseconds.
  EXPECT_GT(job.record.created_at, 1'700'000'000'000);
  EXPECT_NE(job.tracker, nullptr);
}

// Adds the three records one after another without removing the earlier ones, so each step shows
// which of them wins: the restore guard over the sync source, and the URL import over both.
TEST(ExpectedDestinationEtag, TheFirstRecordPresentDecides) {
  records::TransferJob job;
  job.sync_source = records::SyncSource{};
  job.sync_source->expected_etag = "sync";
  EXPECT_EQ(expected_destination_etag(job), "sync");
  job.restore_guard = records::RestoreGuard{"v1", "guard", false};
  EXPECT_EQ(expected_destination_etag(job), "guard");
  job.url_import = records::UrlSource{};
  // An import without an expected ETag ends the search with none; it must not fall back to the
  // guard's value.
  EXPECT_EQ(expected_destination_etag(job), std::nullopt);
}

// The changes flag says whether the new status is stored and announced. When it is false, the job
// must stay as it was and no event may be sent.
struct Transition {
  TransferStatus from;
  TransferStatus to;
  bool changes;
};

class StatusTransitions : public QueueFixture, public ::testing::WithParamInterface<Transition> {};

TEST_P(StatusTransitions, FinishedJobsKeepTheirOutcome) {
  const auto& t = GetParam();
  auto manager = make_manager();
  auto job = upload();
  job.record.status = t.from;
  // The old finish time of 5 lets the check below tell a fresh stamp from one left over.
  job.record.finished_at = t.from.is_final() ? std::optional<std::int64_t>(5) : std::nullopt;
  const std::string id = job.record.id;
  manager->enqueue_transfer_job({job});
  // Drops the events of the enqueue, so what remains comes from the status change alone.
  events.take();
  manager->set_transfer_status(id, t.to);
  const auto after = manager->get_transfer_job(id).value();
  const auto updates = events.take();
  if (t.changes) {
    EXPECT_EQ(after.status, t.to);
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].name, "transfer-update");
    // Applies to repeats as well: cancelling a cancelled job stamps a new finish time above 5.
    if (t.to.is_final()) {
      EXPECT_GT(after.finished_at.value_or(0), 5);
    }
  } else {
    EXPECT_EQ(after.status, t.from);
    EXPECT_TRUE(updates.empty());
  }
}

// A final status accepts only an equal one. Failed with a is not replaced by failed with b, since
// the message is part of the comparison, but failed with a is accepted again and announced. Paused
// is not final and may go on to running.
INSTANTIATE_TEST_SUITE_P(
    Table, StatusTransitions,
    ::testing::Values(Transition{TransferStatus::pending(), TransferStatus::in_progress(), true},
                      Transition{TransferStatus::in_progress(), TransferStatus::completed(), true},
                      Transition{TransferStatus::in_progress(), TransferStatus::failed("x"), true},
                      Transition{TransferStatus::cancelled(), TransferStatus::completed(), false},
                      Transition{TransferStatus::cancelled(), TransferStatus::cancelled(), true},
                      Transition{TransferStatus::completed(), TransferStatus::failed("x"), false},
                      Transition{TransferStatus::failed("a"), TransferStatus::failed("b"), false},
                      Transition{TransferStatus::failed("a"), TransferStatus::failed("a"), true},
                      Transition{TransferStatus::paused(), TransferStatus::in_progress(), true}));

TEST_F(QueueFixture, EnqueueGivesTheBandwidthSettingAndEmitsAddedThenUpdate) {
  auto manager = make_manager();
  // The setting is copied into a job when it is queued. Setting it to 0 after the enqueue must
  // leave the first job at 1,048,576.
  manager->set_bandwidth(1'048'576);
  auto job = upload();
  const std::string id = job.record.id;
  auto limited = upload();
  // A job that brings its own limit keeps it.
  limited.record.bandwidth_limit = 65'536;
  manager->enqueue_transfer_job({job, limited});
  manager->set_bandwidth(0);
  EXPECT_EQ(manager->get_transfer_job(id)->bandwidth_limit, 1'048'576u);
  EXPECT_EQ(manager->get_transfer_job(limited.record.id)->bandwidth_limit, 65'536u);
  const auto emitted = events.of(id);
  ASSERT_EQ(emitted.size(), 2u);
  EXPECT_EQ(emitted[0].name, "transfer-added");
  EXPECT_EQ(emitted[0].payload["bandwidth_limit"], 1'048'576);
  EXPECT_EQ(emitted[1].name, "transfer-update");
  EXPECT_EQ(emitted[1].payload["status"], "Pending");
  EXPECT_TRUE(manager->has_queued_transfers());

  // The same id again replaces the stored job.
  job.record.key = "other";
  manager->enqueue_transfer_job({job});
  EXPECT_EQ(manager->get_transfer_job(id)->key, "other");
  // Still two jobs: the second enqueue of the same id took the old entry's place.
  EXPECT_EQ(manager->list_transfer_jobs().size(), 2u);
}

TEST_F(QueueFixture, AJobWhoseJournalSaveFailsIsFailedNotQueuedAndNotAnnounced) {
  FailingWrites failing;
  auto manager = make_manager();
  // Gives the manager its journal path. Without one a save does nothing and so could not fail.
  ASSERT_TRUE(manager->restore_transfer_journal(dir / "transfers.json"));
  // Swapped in after the restore, because the restore writes the file too and would otherwise be
  // the call that fails.
  manager->set_journal_write_ops(&failing);
  events.take();
  auto job = upload();
  manager->enqueue_transfer_job({job});
  const auto stored = manager->get_transfer_job(job.record.id).value();
  EXPECT_EQ(stored.status.kind, Kind::Failed);
  EXPECT_THAT(stored.status.message, ::testing::StartsWith("Could not save queued transfer: IO error: "));
  // Unlike a failure set through set_transfer_status, this one gets no finish time.
  EXPECT_FALSE(stored.finished_at);
  EXPECT_FALSE(manager->has_queued_transfers());
  EXPECT_TRUE(events.take().empty());
}

// Real writes whose fsync takes `delay`, counting the files written.
class SlowWrites final : public AtomicWriteOps {
 public:
  // The delay makes a write last long enough for other callers to pile up behind it; a delay of
  // zero turns the class into a plain counter.
  explicit SlowWrites(std::chrono::milliseconds delay = std::chrono::milliseconds(150)) : delay_(delay) {}
  // Atomic because writes may come from several threads while the test reads the count.
  std::atomic<int> files{0};
  // One call stands for one file written, so this is the place to count.
  std::expected<int, std::error_code> create_exclusive(const std::filesystem::path& path) override {
    ++files;
    return real().create_exclusive(path);
  }
  std::expected<std::size_t, std::error_code> write(int fd, const char* data, std::size_t size) override {
    return real().write(fd, data, size);
  }
  std::error_code fsync(int fd) override {
    std::this_thread::sleep_for(delay_);
    return real().fsync(fd);
  }
  std::error_code close(int fd) override { return real().close(fd); }
  std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    return real().rename(from, to);
  }
  std::error_code fsync_dir(const std::filesystem::path& d) override { return real().fsync_dir(d); }
  std::error_code remove(const std::filesystem::path& path) override { return real().remove(path); }

 private:
  // The shared POSIX implementation does the work, so the journal really is on disk when a test
  // reads it.
  static AtomicWriteOps& real() { return posix_atomic_write_ops(); }
  std::chrono::milliseconds delay_;
};

TEST_F(QueueFixture, SavesThatQueueUpBehindAWriteShareTheNextOneAndEachChangeIsOnDisk) {
  SlowWrites slow;
  auto manager = make_manager();
  ASSERT_TRUE(manager->restore_transfer_journal(dir / "transfers.json"));
  manager->set_journal_write_ops(&slow);
  constexpr int kCallers = 16;
  std::vector<QueuedJob> jobs;
  for (int i = 0; i < kCallers; ++i) jobs.push_back(upload());
  // Holds the callers until 16 of them have arrived, so their saves overlap instead of coming one
  // by one.
  std::latch start(kCallers);
  std::vector<std::jthread> callers;
  for (auto& job : jobs) {
    callers.emplace_back([&] {
      start.arrive_and_wait();
      manager->enqueue_transfer_job({job});
    });
  }
  // Destroying the jthreads joins them. After this line each enqueue has returned, and the file
  // must hold its job.
  callers.clear();
  // A caller whose change was carried by somebody else's write must not see that as a failed save.
  for (const auto& job : jobs) EXPECT_NE(manager->get_transfer_job(job.record.id)->status.kind, Kind::Failed);
  const auto saved = records::read_transfer_journal(quelt::testing::read_text(dir / "transfers.json")).value();
  EXPECT_EQ(saved.size(), static_cast<std::size_t>(kCallers));
  // One write for the first caller, then the waiters together: far fewer than one each.
  EXPECT_LT(slow.files.load(), kCallers / 2);
}

TEST_F(QueueFixture, WhatRunningJobsChangeIsSavedAtMostOncePerIntervalAndReachesTheDiskByItself) {
  SlowWrites counted(std::chrono::milliseconds(0));
  auto manager = make_manager();
  const auto path = dir / "transfers.json";
  ASSERT_TRUE(manager->restore_transfer_journal(path));
  manager->set_journal_write_ops(&counted);
  auto job = upload();
  const std::string id = job.record.id;
  manager->enqueue_transfer_job({job});
  // Enqueueing saves before it returns, unlike the status and part changes below, which may wait
  // for the interval.
  EXPECT_EQ(counted.files.load(), 1);  // a command's change is on disk before it returns
  manager->set_transfer_status(id, TransferStatus::in_progress());
  const records::MultipartResume resume{"u1", 8, 4'000, 5, {}};
  manager->record_multipart_resume(id, resume);
  // A new upload id is written at once: after a kill nothing else could find that upload.
  EXPECT_EQ(journal_jobs(path).at(0).multipart->upload_id, "u1");
  // Taken after the immediate write for the upload id, so the later difference leaves that one
  // out.
  const int before = counted.files.load();

  constexpr int kParts = 500;
  const auto started = std::chrono::steady_clock::now();
  // The 500 parts and the final status make 501 changes, none of which is flushed by the test.
  for (int part = 1; part <= kParts; ++part) manager->record_uploaded_part(id, {part, "e"});
  manager->set_transfer_status(id, TransferStatus::completed());
  const auto elapsed = std::chrono::steady_clock::now() - started;

  const auto deadline = std::chrono::steady_clock::now() + 30s;
  records::TransferJob saved;
  // Polls the file itself, since nothing here calls flush_journal: the last change has to reach
  // the disk unaided. The 30 second deadline turns a lost save into a failed check.
  do {
    std::this_thread::sleep_for(20ms);
    saved = journal_jobs(path).at(0);
  } while (saved.status.kind != Kind::Completed && std::chrono::steady_clock::now() < deadline);
  EXPECT_EQ(saved.status.kind, Kind::Completed);
  EXPECT_EQ(saved.multipart->completed.size(), static_cast<std::size_t>(kParts));
  // One write per interval that passed while the changes came in, and the last one after them.
  const auto intervals = static_cast<int>(elapsed / kJournalSaveInterval);
  // The division rounds down. If the changes took less than one interval, intervals is 0 and at
  // most 2 writes are allowed for the 501 changes.
  EXPECT_LE(counted.files.load() - before, intervals + 2);
}

TEST_F(QueueFixture, ProgressCallsFollowTheStatus) {
  auto manager = make_manager();
  auto job = upload(100);
  const std::string id = job.record.id;
  manager->enqueue_transfer_job({job});
  events.take();
  // A Pending job takes no progress, so a late report cannot move a job that is not running.
  manager->update_transfer_progress(id, 40);  // Pending: ignored
  EXPECT_EQ(manager->get_transfer_job(id)->processed_bytes, 0u);
  EXPECT_TRUE(events.take().empty());
  // Sets phase, total and processed bytes together, even while the job is Pending, and the new
  // total of 200 replaces the 100 it was queued with.
  manager->set_transfer_phase(id, "Uploading", 200, 30);  // any status
  auto stored = manager->get_transfer_job(id).value();
  EXPECT_EQ(stored.phase, "Uploading");
  EXPECT_EQ(stored.total_bytes, 200u);
  EXPECT_EQ(stored.processed_bytes, 30u);
  // The test's copy of the job shares its tracker with the queue, so the generation can be read
  // from here.
  EXPECT_EQ(job.tracker->sample().phase_generation, 1u);
  manager->set_transfer_status(id, TransferStatus::in_progress());
  manager->update_transfer_progress(id, 40);
  EXPECT_EQ(manager->get_transfer_job(id)->processed_bytes, 40u);
  EXPECT_EQ(job.tracker->processed_bytes(), 40u);
  // One event each for the phase, the status and the accepted progress.
  EXPECT_EQ(events.take().size(), 3u);
}

TEST_F(QueueFixture, ListIsNewestFirst) {
  auto manager = make_manager();
  EXPECT_TRUE(manager->list_transfer_jobs().empty());
  std::vector<QueuedJob> jobs;
  // Queued as 1, 3, 2, so neither the order of insertion nor its reverse happens to give the
  // expected 3, 2, 1.
  for (const std::int64_t t : {1, 3, 2}) {
    auto job = upload();
    job.record.created_at = t;
    jobs.push_back(job);
  }
  manager->enqueue_transfer_job(jobs);
  std::vector<std::int64_t> order;
  for (const auto& job : manager->list_transfer_jobs()) order.push_back(job.record.created_at);
  EXPECT_EQ(order, (std::vector<std::int64_t>{3, 2, 1}));
}

// The journal and the list are joined from texts the queue keeps per record; a change that did
// not drop its record's text would leave the old record on disk and on the page.
TEST_F(QueueFixture, TheJournalAndTheListFollowEveryChangeOfARecord) {
  const auto path = dir / "transfers.json";
  auto manager = make_manager();
  ASSERT_TRUE(manager->restore_transfer_journal(path));
  std::vector<QueuedJob> jobs;
  for (const std::int64_t t : {1, 3, 2}) {
    auto job = upload();
    job.record.created_at = t;
    jobs.push_back(job);
  }
  manager->enqueue_transfer_job(jobs);
  const std::string a = jobs[0].record.id, b = jobs[1].record.id, c = jobs[2].record.id;
  // The third number stays apart from the sizes used elsewhere in the test, so a mixed-up field
  // would show in the comparison.
  records::MultipartResume resume{"upload-1", 5, 99, std::nullopt, {}};

  // Compares the kept texts with a fresh serialization of the records. It runs after each change
  // and looks at the list, then the file, then the list again, because saving may fill in texts
  // that the next list uses.
  const auto check = [&](const std::string& after) {
    std::vector<records::TransferJob> newest_first, by_id;
    for (const auto& job : manager->list_transfer_jobs()) newest_first.push_back(job.record);
    by_id = newest_first;
    // The journal is ordered by id while the list is ordered by creation time, so the same records
    // need two expected orders.
    std::ranges::sort(by_id, {}, &records::TransferJob::id);
    EXPECT_EQ(records::join_json_texts(manager->list_transfer_texts()), records::write_compact(newest_first).value())
        << after;
    ASSERT_TRUE(manager->write_transfer_journal()) << after;
    EXPECT_EQ(read_text(path), records::write_transfer_journal(by_id).value()) << after;
    // Now from the texts the save kept.
    EXPECT_EQ(records::join_json_texts(manager->list_transfer_texts()), records::write_compact(newest_first).value())
        << after;
  };
  // The steps build on one another and cannot be reordered freely: progress needs the job in
  // progress, a finished part needs the multipart record, taking that record needs it to exist,
  // and completing needs the job still running.
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"enqueue", [] {}},
      {"status", [&] { manager->set_transfer_status(a, TransferStatus::in_progress()); }},
      {"phase", [&] { manager->set_transfer_phase(a, "Uploading", 50, 5); }},
      {"progress", [&] { manager->update_transfer_progress(a, 7); }},
      {"total", [&] { manager->set_transfer_total(a, 99); }},
      {"multipart record", [&] { manager->record_multipart_resume(a, resume); }},
      {"finished part", [&] { manager->record_uploaded_part(a, {1, "etag-1"}); }},
      {"record taken", [&] { EXPECT_TRUE(manager->take_multipart_record(a)); }},
      {"completed", [&] { EXPECT_TRUE(manager->complete_if_in_progress(a, [] { return std::expected<void, AppError>{}; })); }},
      {"cancelled", [&] { EXPECT_TRUE(manager->cancel_transfer(b)); }},
      {"failed", [&] { manager->set_transfer_status(c, TransferStatus::failed("no route")); }},
      {"removed", [&] { EXPECT_TRUE(manager->remove_transfer(b)); }},
  };
  for (const auto& [name, change] : changes) {
    change();
    check(name);
  }
  EXPECT_EQ(manager->get_transfer_job(a)->status, TransferStatus::completed());
  // By now the first job is completed, the second removed and the third failed, so nothing counts
  // as active.
  EXPECT_EQ(manager->active_job_count(), 0u);
}

// A list keeps the order it sorted and walks it again while the same jobs are in the table; a
// job that entered or left since (a queue, a remove, a clear, the save's cut of the oldest
// finished jobs) must show in the next list, which must never name a job that left.
TEST_F(QueueFixture, TheListFollowsEveryJobThatEntersOrLeavesTheTable) {
  const auto path = dir / "transfers.json";
  std::vector<records::TransferJob> stored;
  // One job short of the finished limit, creation times shared (ties go by id), and three
  // waiting jobs, one of them the oldest of all.
  for (int i = 0; i < 999; ++i) stored.push_back(job_record(fmt::format("f{:03}", i), Kind::Completed, i % 4, 100 + i));
  stored.push_back(job_record("w-old", Kind::Paused, 0));
  stored.push_back(job_record("w-mid", Kind::Paused, 2));
  stored.push_back(job_record("w-new", Kind::Paused, 9));
  write_text(path, records::write_transfer_journal(stored).value());
  auto manager = make_manager();
  ASSERT_TRUE(manager->restore_transfer_journal(path));

  // Its creation time of 5 falls between the stored jobs and w-new at 9, so it must be placed
  // inside the list, not at an end.
  auto later = upload();
  later.record.created_at = 5;
  auto requeued = upload();
  requeued.record.created_at = 1;
  // Builds the expected text from list_transfer_jobs, then asks for the texts twice.
  const auto check = [&](const std::string& after) {
    std::vector<records::TransferJob> newest_first;
    for (const auto& job : manager->list_transfer_jobs()) newest_first.push_back(job.record);
    const std::string expected = records::write_compact(newest_first).value();
    // The first list may sort the table, the second walks the order the first kept.
    EXPECT_EQ(records::join_json_texts(manager->list_transfer_texts()), expected) << after;
    EXPECT_EQ(records::join_json_texts(manager->list_transfer_texts()), expected) << after;
  };
  // Each step starts from the table the previous one left, and the counts depend on that: 999
  // finished jobs plus the two finished below make the 1,001 that trigger the cut.
  const std::vector<std::pair<std::string, std::function<void()>>> changes = {
      {"restore", [] {}},
      {"queued", [&] { manager->enqueue_transfer_job({later, requeued}); }},
      {"status", [&] { manager->set_transfer_status("w-mid", TransferStatus::in_progress()); }},
      {"queued again, newer", [&] {
         // Changes the creation time of an id already in the table. The set of ids stays the same,
         // but the kept order is now wrong and has to be dropped.
         requeued.record.created_at = 7;
         manager->enqueue_transfer_job({requeued});
       }},
      {"finished, then cut", [&] {
         // 1,001 finished: the save drops the oldest (f000) and the list must lose it too.
         manager->set_transfer_status("w-old", TransferStatus::cancelled());
         manager->set_transfer_status("w-new", TransferStatus::completed());
         // The status changes leave their save for later; the flush runs it now, so the cut has
         // happened before the lookups.
         manager->flush_journal();
         EXPECT_FALSE(manager->find_job("f000"));
         EXPECT_TRUE(manager->find_job("f001"));
       }},
      {"removed", [&] { EXPECT_TRUE(manager->remove_transfer(later.record.id)); }},
      {"cleared", [&] { EXPECT_EQ(manager->clear_completed_transfers(), 1'000u); }},
  };
  for (const auto& [name, change] : changes) {
    change();
    check(name);
  }
  // The job set to in progress and the requeued one remain; neither a finish nor the clear touched
  // them.
  EXPECT_EQ(manager->list_transfer_jobs().size(), 2u);
}

// A list and a save write the records that changed after copying them under the table's lock,
// and keep those texts for the next ones. A record changed between the copy and the keep must
// keep no text: the old one would stay on the page and on disk until its next change. Each
// round changes every job once while lists and saves run, so a text kept wrongly outlives it.
TEST_F(QueueFixture, ATextWrittenWhileItsRecordChangesIsNotKept) {
  const auto path = dir / "transfers.json";
  // Built without services or runner, so no job can start and the editor thread makes the only
  // changes during a round.
  TransferManager manager;
  ASSERT_TRUE(manager.restore_transfer_journal(path));
  std::vector<QueuedJob> jobs;
  // A large table makes each list and save take long enough to overlap with the edits.
  for (int i = 0; i < 2'000; ++i) jobs.push_back(upload());
  manager.enqueue_transfer_job(jobs);
  // Needed because progress is ignored while a job is Pending.
  for (const auto& job : jobs) manager.set_transfer_status(job.record.id, TransferStatus::in_progress());

  for (std::uint64_t round = 1; round <= 20; ++round) {
    // The flag and the latch are declared before the editor thread and so outlive it, even when an
    // assertion leaves the loop early and the thread is joined on the way out.
    std::atomic<bool> edited{false};
    std::latch both(2);
    std::jthread editor([&] {
      both.arrive_and_wait();
      for (const auto& job : jobs) manager.update_transfer_progress(job.record.id, round);
      edited = true;
    });
    both.arrive_and_wait();
    // Alternates lists and saves for as long as the editor runs, because both of them keep texts
    // and either could keep an old one.
    for (int n = 0; !edited; ++n) {
      if (n % 2 == 0) {
        (void)manager.list_transfer_texts();
      } else {
        ASSERT_TRUE(manager.write_transfer_journal());
      }
    }
    // From here on nothing changes, so a difference below comes from a stale text and not from an
    // edit still under way.
    editor.join();
    std::vector<records::TransferJob> newest_first;
    for (const auto& job : manager.list_transfer_jobs()) newest_first.push_back(job.record);
    // Jobs are 10 bytes long, yet rounds 11 to 20 store values beyond that: the record takes the
    // progress as given.
    ASSERT_EQ(newest_first.front().processed_bytes, round);
    auto by_id = newest_first;
    std::ranges::sort(by_id, {}, &records::TransferJob::id);
    // A text kept wrongly would still show an older number here, since no later change in this
    // round would have dropped it.
    ASSERT_EQ(records::join_json_texts(manager.list_transfer_texts()), records::write_compact(newest_first).value())
        << "round " << round;
    ASSERT_TRUE(manager.write_transfer_journal());
    ASSERT_EQ(read_text(path), records::write_transfer_journal(by_id).value()) << "round " << round;
  }
}

TEST_F(QueueFixture, RecordingTheSameResumeSavesNothing) {
  auto manager = make_manager();
  const auto path = dir / "transfers.json";
  ASSERT_TRUE(manager->restore_transfer_journal(path));
  auto job = upload();
  manager->enqueue_transfer_job({job});
  const records::MultipartResume resume{"u1", 8, 16, 5, {}};
  manager->record_multipart_resume(job.record.id, resume);
  ASSERT_EQ(journal_jobs(path).at(0).multipart, resume);
  // Deleting the file makes a save visible: if the repeated record were written, the file would
  // exist again.
  std::filesystem::remove(path);
  manager->record_multipart_resume(job.record.id, resume);
  EXPECT_FALSE(std::filesystem::exists(path));
  // Parts arrive as 2, 1 and 2 again. The stored list is ordered by part number, and the repeated
  // part replaces its ETag instead of adding an entry.
  manager->record_uploaded_part(job.record.id, {2, "e2"});
  manager->record_uploaded_part(job.record.id, {1, "e1"});
  manager->record_uploaded_part(job.record.id, {2, "e2b"});
  // Part records wait for the save interval, so the file is read only after a flush.
  manager->flush_journal();
  EXPECT_EQ(journal_jobs(path).at(0).multipart->completed,
            (std::vector<records::UploadedPart>{{1, "e1"}, {2, "e2b"}}));
}

// ---- the journal --------------------------------------------------------------------------------

TEST_F(QueueFixture, WithoutAJournalPathASaveWritesNothing) {
  // make_manager does not restore, and so this manager has been given no file to write to.
  auto manager = make_manager();
  EXPECT_TRUE(manager->write_transfer_journal());
  EXPECT_FALSE(std::filesystem::exists(dir / "transfers.json"));
}

TEST_F(QueueFixture, SavingKeepsTheNewestThousandFinishedJobsAndEveryActiveOne) {
  const auto path = dir / "transfers.json";
  std::vector<records::TransferJob> stored;
  // 1,001 finished jobs: "a" and "b" share the oldest finish time, "c" has no finish time and
  // is ranked by its (older still) creation time.
  stored.push_back(job_record("b", Kind::Completed, 1, 10));
  stored.push_back(job_record("a", Kind::Failed, 1, 10));
  stored.push_back(job_record("c", Kind::Failed, 5));
  // These 998 with the three above make 1,001 finished jobs, one over the limit.
  for (int i = 0; i < 998; ++i) stored.push_back(job_record("f" + std::to_string(i), Kind::Cancelled, 1, 100 + i));
  // Paused jobs are not counted as finished, so the cut leaves them alone.
  for (int i = 0; i < 3; ++i) stored.push_back(job_record("r" + std::to_string(i), Kind::Paused, 1));
  write_text(path, records::write_transfer_journal(stored).value());

  auto manager = make_manager();
  ASSERT_TRUE(manager->restore_transfer_journal(path));
  // 1,001 finished: the oldest, "c" (time 5), is dropped from the table and the file.
  EXPECT_FALSE(manager->find_job("c"));
  EXPECT_TRUE(manager->find_job("a"));
  // 1,000 finished jobs and the three paused ones.
  EXPECT_EQ(journal_jobs(path).size(), 1'003u);
  // One more finished job: of "a" and "b" (equal times) the smaller id goes first.
  manager->set_transfer_status("r0", TransferStatus::cancelled());
  manager->flush_journal();
  EXPECT_FALSE(manager->find_job("a"));
  EXPECT_TRUE(manager->find_job("b"));
  EXPECT_EQ(journal_jobs(path).size(), 1'002u);
  EXPECT_EQ(manager->list_transfer_jobs().size(), 1'002u);
}

// The restore cuts the finished jobs back while it reads, long before the end of a large
// journal; what it keeps must be what one cut at the end would keep, and a later record of an
// id must replace an earlier one whichever of the two is finished.
TEST_F(QueueFixture, ARestoreOfManyFinishedJobsKeepsTheNewestThousandAndTheLastRecordOfEachId) {
  const auto path = dir / "transfers.json";
  std::vector<records::TransferJob> stored;
  // This record has the latest finish time of all, so it survives any early cut and must still
  // give way to the active record of the same id further down.
  auto resumable = job_record("back-to-active", Kind::Completed, 1, 1'000'000);
  stored.push_back(resumable);
  // The reverse case: an active, resumable record that a finished one replaces later in the file.
  auto replaced = job_record("back-to-finished", Kind::InProgress, 1);
  replaced.multipart = records::MultipartResume{"upload-2", 5, 99, std::nullopt, {}};
  stored.push_back(replaced);
  std::vector<std::pair<std::int64_t, std::string>> finished;
  constexpr int kFinished = 5'000;
  for (int i = 0; i < kFinished; ++i) {
    // Finish times in a scrambled order, some shared (ties go by id).
    const std::int64_t at = 1'000 + (static_cast<std::int64_t>(i) * 7'919 % kFinished) / 2;
    stored.push_back(job_record("f" + std::to_string(i), i % 2 ? Kind::Completed : Kind::Cancelled, 1, at));
    finished.emplace_back(at, stored.back().id);
  }
  resumable.status = TransferStatus::in_progress();
  resumable.finished_at.reset();
  // The multipart record is what makes the interrupted upload resumable; without it the restore
  // would fail the job instead of returning it to Pending.
  resumable.multipart = records::MultipartResume{"upload-1", 5, 99, std::nullopt, {}};
  stored.push_back(resumable);
  replaced = job_record("back-to-finished", Kind::Failed, 1, 900'000);
  stored.push_back(replaced);
  // Counts among the finished jobs with a time above the other 5,000, so it has to be in the kept
  // thousand.
  finished.emplace_back(900'000, replaced.id);
  write_text(path, records::write_transfer_journal(stored).value());

  // Sorts by time and then id, both descending. Among equal times the smaller id comes last and is
  // cut first, the same rule the save follows.
  std::ranges::sort(finished, std::greater<>{});
  // The active job is kept outside the limit, so the expected set is one larger than
  // kMaxFinishedJobs.
  std::set<std::string> expected{"back-to-active"};
  for (std::size_t i = 0; i < records::kMaxFinishedJobs; ++i) expected.insert(finished[i].second);

  TransferManager manager;
  ASSERT_TRUE(manager.restore_transfer_journal(path));
  std::set<std::string> kept;
  for (const auto& job : manager.list_transfer_jobs()) kept.insert(job.record.id);
  EXPECT_EQ(kept, expected);
  EXPECT_EQ(manager.get_transfer_job("back-to-active")->status.kind, Kind::Pending);
  EXPECT_EQ(manager.get_transfer_job("back-to-finished")->status, TransferStatus::failed("boom"));
  EXPECT_EQ(journal_jobs(path).size(), expected.size());
}

TEST_F(QueueFixture, AMissingJournalStartsEmptyAndIsWrittenAtOnce) {
  auto manager = make_manager();
  ASSERT_TRUE(manager->restore_transfer_journal(dir / "transfers.json"));
  EXPECT_EQ(read_text(dir / "transfers.json"), "[]");
  // Masks out the file type and compares the permission bits exactly: read and write for the
  // owner, nothing for group or others.
  EXPECT_EQ(std::filesystem::status(dir / "transfers.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_FALSE(manager->has_queued_transfers());
}

TEST_F(QueueFixture, AnUnreadableJournalIsSetAside) {
  write_text(dir / "transfers.json", "{\"not\": \"jobs\"}");
  auto manager = make_manager();
  ASSERT_TRUE(manager->restore_transfer_journal(dir / "transfers.json"));
  // The restore succeeds and starts over with an empty journal.
  EXPECT_EQ(read_text(dir / "transfers.json"), "[]");
  int aside = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
    const auto name = entry.path().filename().string();
    if (name.starts_with("transfers.invalid-")) {
      ++aside;
      // The new name must have 36 characters between the prefix and the extension, and the old
      // content must be carried over unchanged.
      EXPECT_EQ(name.size(), std::string("transfers.invalid-.json").size() + 36);
      EXPECT_EQ(read_text(entry.path()), "{\"not\": \"jobs\"}");
    }
  }
  EXPECT_EQ(aside, 1);
}

// One interrupted job and what a restart makes of it. The starting record is an upload in
// progress, which shape then edits.
struct RestoreCase {
  // Becomes the end of the test's name, where GoogleTest accepts only letters, digits and
  // underscores.
  std::string name;
  std::function<void(records::TransferJob&)> shape;
  Kind after;
  std::string message;  // of a Failed job
  // Whether the job is back in the queue. A Paused job is neither final nor queued.
  bool queued;
};

class RestoreOutcomes : public QueueFixture, public ::testing::WithParamInterface<RestoreCase> {};

TEST_P(RestoreOutcomes, InterruptedJobsResumeOrFail) {
  const auto& c = GetParam();
  auto job = job_record("j", Kind::InProgress, 1);
  // Phase and speed belong to a run that no longer exists; they are set here so that the checks
  // can see what the restore does with them.
  job.phase = "Uploading";
  job.bytes_per_second = 12.5;
  c.shape(job);
  // Copied after shape has run, so it holds exactly what went into the file.
  const auto before = job;
  write_text(dir / "transfers.json", records::write_transfer_journal(std::vector{job}).value());
  // No services: nothing is started or aborted from here.
  TransferManager manager;
  ASSERT_TRUE(manager.restore_transfer_journal(dir / "transfers.json"));
  const auto after = manager.get_transfer_job("j").value();
  EXPECT_EQ(after.status.kind, c.after);
  EXPECT_EQ(after.bytes_per_second, 0.0);
  EXPECT_EQ(manager.has_queued_transfers(), c.queued);
  // Limited to jobs that the restore itself failed; one that was already final would keep its own
  // message and time.
  if (c.after == Kind::Failed && !before.status.is_final()) {
    EXPECT_EQ(after.status.message, c.message);
    EXPECT_GT(after.finished_at.value_or(0), 1'700'000'000'000);
  }
  // A resumed upload starts without a phase but keeps its multipart record, which it needs to
  // continue the same upload.
  if (c.queued) {
    EXPECT_FALSE(after.phase);
    EXPECT_EQ(after.multipart, before.multipart);
  }
  // Where the restore did not change the status, the phase stays too.
  if (!c.queued && c.after == before.status.kind) {
    EXPECT_EQ(after.phase, before.phase);
  }
}

const std::string kDownloadMessage =
    "Interrupted when the app closed. Queue the download again to choose its destination.";
const std::string kUploadMessage =
    "Interrupted when the app closed. Check the destination before retrying; existing objects will not be replaced.";
// Turns the record into a resumable upload. Rows that use it and still expect a failure show what
// overrides the resume.
const auto with_multipart = [](records::TransferJob& j) { j.multipart = records::MultipartResume{"u", 8, 16, 1, {}}; };

// An interrupted job goes back to the queue only as an upload with a multipart record and without
// a restore guard or sync source. Other interrupted jobs fail with the message for their
// direction. A resumable upload is checked again first, and a bad path or key fails it with the
// text of that check. Paused and completed jobs are left as they are.
INSTANTIATE_TEST_SUITE_P(
    Table, RestoreOutcomes,
    ::testing::Values(
        RestoreCase{"download", [](auto& j) { j.transfer_type = TransferType::Download; }, Kind::Failed,
                    kDownloadMessage, false},
        RestoreCase{"multipart_upload", with_multipart, Kind::Pending, "", true},
        RestoreCase{"pending_multipart_upload",
                    [](auto& j) {
                      with_multipart(j);
                      j.status = TransferStatus::pending();
                    },
                    Kind::Pending, "", true},
        RestoreCase{"plain_pending_upload", [](auto& j) { j.status = TransferStatus::pending(); }, Kind::Failed,
                    kUploadMessage, false},
        RestoreCase{"multipart_restore",
                    [](auto& j) {
                      with_multipart(j);
                      j.restore_guard = records::RestoreGuard{"v", std::nullopt, false};
                    },
                    Kind::Failed, kUploadMessage, false},
        RestoreCase{"sync_upload",
                    [](auto& j) {
                      with_multipart(j);
                      j.sync_source = records::SyncSource{};
                    },
                    Kind::Failed, kUploadMessage, false},
        RestoreCase{"url_import", [](auto& j) { j.url_import = records::UrlSource{}; }, Kind::Failed, kUploadMessage,
                    false},
        // A resumable upload whose record fails the queue's checks is not read.
        RestoreCase{"multipart_parent_folder",
                    [](auto& j) {
                      with_multipart(j);
                      // The path is absolute, so it is the parent reference in the middle that
                      // refuses it.
                      j.local_path = "/data/x/../secret.bin";
                    },
                    Kind::Failed, "IO error: Invalid path: contains parent directory reference", false},
        RestoreCase{"multipart_relative_path",
                    [](auto& j) {
                      with_multipart(j);
                      j.local_path = "data/big.bin";
                    },
                    Kind::Failed, "IO error: Invalid path: not an absolute path", false},
        RestoreCase{"multipart_nul_key",
                    [](auto& j) {
                      with_multipart(j);
                      // The explicit length of 6 keeps the NUL and the text behind it; built from
                      // the literal alone, the string would end after k.
                      j.key = std::string("k\0.txt", 6);
                    },
                    Kind::Failed, "Configuration error: The object key contains a NUL character", false},
        RestoreCase{"paused", [](auto& j) { j.status = TransferStatus::paused(); }, Kind::Paused, "", false},
        RestoreCase{"completed",
                    [](auto& j) {
                      j.status = TransferStatus::completed();
                      j.finished_at = 9;
                    },
                    Kind::Completed, "", false}),
    [](const auto& info) { return info.param.name; });

// A kill cuts a download off with its temporary file written in the destination's folder; the
// next start removes it. A download the journal holds as waiting may have begun as well (its
// start is saved a little later), so its folder is cleared too; everything else stays.
TEST_F(QueueFixture, TheTemporaryFileOfADownloadCutOffByAKillIsRemovedAtTheNextStart) {
  const std::string temporary = ".quelt-data-4a40d8b6-7e6f-49f3-8dbc-a30abf9c1ec2.part";
  std::vector<records::TransferJob> jobs;
  for (const auto kind : {Kind::InProgress, Kind::Pending}) {
    // The folder's name also becomes the job's id, so the checks below can find both with one
    // string.
    const auto folder = dir.path() / (kind == Kind::Pending ? "waiting" : "running");
    std::filesystem::create_directories(folder);
    write_text(folder / temporary, "half of an object");
    // Stands for any other file in the destination folder, which the cleanup must leave alone.
    write_text(folder / "kept.txt", "the user's");
    auto job = job_record(folder.filename().string(), kind);
    job.transfer_type = TransferType::Download;
    job.local_path = (folder / "object.bin").string();
    jobs.push_back(job);
  }
  write_text(dir / "transfers.json", records::write_transfer_journal(jobs).value());

  TransferManager manager;
  ASSERT_TRUE(manager.restore_transfer_journal(dir / "transfers.json"));
  for (const std::string id : {"running", "waiting"}) {
    // The waiting download fails like the running one; neither is queued again.
    EXPECT_EQ(manager.get_transfer_job(id)->status.message, kDownloadMessage) << id;
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path() / id)) {
      left.push_back(entry.path().filename().string());
    }
    // Exact equality shows both halves: the temporary file is gone and the other file is still
    // there.
    EXPECT_EQ(left, std::vector<std::string>{"kept.txt"}) << id;
  }
}

TEST_F(QueueFixture, ResumableUploadsAreQueuedEvenWhenTheSaveAfterLoadingFails) {
  auto job = job_record("j", Kind::InProgress, 1);
  with_multipart(job);
  write_text(dir / "transfers.json", records::write_transfer_journal(std::vector{job}).value());
  FailingWrites failing;
  TransferManager manager;
  // Set before the restore this time. Reading the journal does not use these operations, so
  // loading works and the save that follows is what fails.
  manager.set_journal_write_ops(&failing);
  const auto restored = manager.restore_transfer_journal(dir / "transfers.json");
  // The error is reported, but the jobs already loaded stay in the table and the queue.
  EXPECT_FALSE(restored);
  EXPECT_TRUE(manager.has_queued_transfers());
  EXPECT_EQ(manager.get_transfer_job("j")->status.kind, Kind::Pending);
}

// ---- the pump -----------------------------------------------------------------------------------

TEST_F(QueueFixture, NoMoreJobsRunThanTheLimitAndTheyStartInQueueOrder) {
  auto manager = make_manager(blocking_runner());
  manager->set_max_concurrency(2);
  std::vector<QueuedJob> batch;
  for (int i = 0; i < 5; ++i) batch.push_back(upload());
  manager->enqueue_transfer_job(batch);
  manager->start_transfer_queue();
  manager->start_transfer_queue();  // a second pump changes nothing
  ASSERT_TRUE(wait_started(2));
  // Leaves time for a third job to start wrongly; checked at once, the count could be right by
  // chance.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(manager->running_count(), 2u);
  release();
  ASSERT_TRUE(manager->wait_idle(10s));
  // The blocked jobs have shown the limit being reached, and the peak shows it was not exceeded
  // while the remaining three ran after the release.
  EXPECT_EQ(peak, 2);
  std::vector<std::string> queued;
  for (const auto& job : batch) queued.push_back(job.record.id);
  // The first two started together (their threads reach the run in either order).
  ASSERT_EQ(started.size(), 5u);
  EXPECT_THAT(std::vector(started.begin(), started.begin() + 2), ::testing::UnorderedElementsAre(queued[0], queued[1]));
  for (const auto& id : queued) EXPECT_EQ(manager->get_transfer_job(id)->status, TransferStatus::completed());
}

TEST_F(QueueFixture, ALimitOfZeroRunsOneAtATimeInQueueOrder) {
  auto manager = make_manager(blocking_runner());
  // Zero is treated as one; taken literally, it would leave the queue standing still.
  manager->set_max_concurrency(0);
  const std::vector jobs{upload(), upload(), upload()};
  manager->enqueue_transfer_job(jobs);
  manager->start_transfer_queue();
  ASSERT_TRUE(wait_started(1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(started.size(), 1u);
  release();
  ASSERT_TRUE(manager->wait_idle(10s));
  EXPECT_EQ(peak, 1);
  // One at a time: strictly in queue order.
  EXPECT_EQ(started, (std::vector{jobs[0].record.id, jobs[1].record.id, jobs[2].record.id}));
}

TEST_F(QueueFixture, RaisingTheLimitStartsWaitingJobs) {
  auto manager = make_manager(blocking_runner());
  manager->set_max_concurrency(1);
  manager->enqueue_transfer_job({upload(), upload(), upload()});
  manager->start_transfer_queue();
  ASSERT_TRUE(wait_started(1));
  // Raising the limit has to start the waiting jobs by itself, since the test does not call
  // start_transfer_queue again.
  manager->set_max_concurrency(3);
  ASSERT_TRUE(wait_started(3));
  release();
  ASSERT_TRUE(manager->wait_idle(10s));
}

TEST_F(QueueFixture, AFailedRunIsFailedWithItsTextAndACancelledJobIsSkipped) {
  auto manager = make_manager([](JobHost&, const records::TransferJob&, const JobRuntime&, s3::S3ClientManager&,
                                 const records::Profile&, credentials::ProfileManager&) -> std::expected<void, AppError> {
    return std::unexpected(AppError::s3("gateway said no"));
  });
  // With one slot the failing job runs first, so this also shows that a failure does not stop the
  // queue.
  manager->set_max_concurrency(1);
  auto failing = upload();
  auto skipped = upload();
  manager->enqueue_transfer_job({failing, skipped});
  // Cancelled before the pump starts. Had the runner been given this job, it would have tried to
  // fail it.
  ASSERT_TRUE(manager->cancel_transfer(skipped.record.id));
  manager->start_transfer_queue();
  ASSERT_TRUE(manager->wait_idle(10s));
  // The stored message is the error's display text, with its kind in front.
  EXPECT_EQ(manager->get_transfer_job(failing.record.id)->status, TransferStatus::failed("S3 error: gateway said no"));
  EXPECT_EQ(manager->get_transfer_job(skipped.record.id)->status, TransferStatus::cancelled());
}

TEST_F(QueueFixture, AJobWhoseProfileIsGoneFails) {
  auto manager = make_manager(blocking_runner());
  auto job = upload();
  // No saved profile has this id. The profile is looked up before the runner is called, which is
  // why started stays empty.
  job.record.profile_id = "gone";
  manager->enqueue_transfer_job({job});
  manager->start_transfer_queue();
  ASSERT_TRUE(manager->wait_idle(10s));
  const auto status = manager->get_transfer_job(job.record.id)->status;
  EXPECT_EQ(status.kind, Kind::Failed);
  EXPECT_THAT(status.message, ::testing::StartsWith("Profile not found: "));
  EXPECT_TRUE(started.empty());
}

TEST_F(QueueFixture, ARunningJobReportsItsProgressEveryTick) {
  auto manager = make_manager([](JobHost&, const records::TransferJob&, const JobRuntime& runtime,
                                 s3::S3ClientManager&, const records::Profile&,
                                 credentials::ProfileManager&) -> std::expected<void, AppError> {
    for (int i = 1; i <= 8; ++i) {
      // Reports 100 to 800 bytes for a job of 500, so the last three values test the cap in the
      // events.
      runtime.tracker->set_processed_bytes(static_cast<std::uint64_t>(i) * 100);  // beyond the total at the end
      std::this_thread::sleep_for(100ms);
    }
    return {};
  });
  auto job = upload(500);
  manager->enqueue_transfer_job({job});
  events.take();
  manager->start_transfer_queue();
  ASSERT_TRUE(manager->wait_idle(10s));
  int ticks = 0;
  for (const auto& e : events.of(job.record.id)) {
    // Skips the events for the other statuses, such as the final Completed.
    if (e.payload["status"] != "InProgress") continue;
    ++ticks;
    EXPECT_LE(e.payload["processed_bytes"].get<std::uint64_t>(), 500u);
  }
  // About 800 ms of run: the first tick at once, then one per 250 ms (and the status change).
  EXPECT_GE(ticks, 3);
  // Ticks at 0, 250, 500 and 750 ms make four, and the status change makes five. The bounds allow
  // two fewer or two more for uneven timing.
  EXPECT_LE(ticks, 7);
  EXPECT_EQ(manager->get_transfer_job(job.record.id)->status, TransferStatus::completed());
}

// ---- control ------------------------------------------------------------------------------------

TEST_F(QueueFixture, CancellingAPendingJobTakesItOutOfTheQueue) {
  auto manager = make_manager();
  auto job = upload();
  manager->enqueue_transfer_job({job});
  events.take();
  EXPECT_TRUE(manager->cancel_transfer(job.record.id));
  EXPECT_FALSE(manager->has_queued_transfers());
  // The tracker is told to stop even though the job never ran, and the test sees it through the
  // shared tracker.
  EXPECT_TRUE(job.tracker->cancelled());
  const auto emitted = events.take();
  ASSERT_EQ(emitted.size(), 1u);
  EXPECT_EQ(emitted[0].payload["status"], "Cancelled");
  EXPECT_EQ(emitted[0].payload["bytes_per_second"], 0.0);
  // A finished job is left alone.
  EXPECT_FALSE(manager->cancel_transfer(job.record.id));
  EXPECT_FALSE(manager->cancel_transfer("unknown"));
  EXPECT_TRUE(events.take().empty());
}

TEST_F(QueueFixture, CancellingARunningJobStopsItAndKeepsItCancelled) {
  auto manager = make_manager([](JobHost&, const records::TransferJob&, const JobRuntime& runtime,
                                 s3::S3ClientManager&, const records::Profile&,
                                 credentials::ProfileManager&) -> std::expected<void, AppError> {
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock lock(m);
    // The predicate is always false, so only a stop request ends this wait. A request made before
    // the wait begins ends it at once.
    cv.wait(lock, runtime.tracker->stop_token(), [] { return false; });
    // The runner returns an error after the cancel. The final status is already Cancelled and must
    // not be overwritten by a failure.
    return std::unexpected(AppError::io("Transfer cancelled"));
  });
  auto job = upload();
  manager->enqueue_transfer_job({job});
  manager->start_transfer_queue();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // Waits until the job is in progress; an earlier cancel would only take it out of the queue and
  // test the other path.
  while (manager->get_transfer_job(job.record.id)->status.kind != Kind::InProgress &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(manager->cancel_transfer(job.record.id));
  ASSERT_TRUE(manager->wait_idle(10s));
  EXPECT_EQ(manager->get_transfer_job(job.record.id)->status, TransferStatus::cancelled());
}

TEST_F(QueueFixture, RemoveAndClear) {
  const auto path = dir / "transfers.json";
  auto manager = make_manager();
  ASSERT_TRUE(manager->restore_transfer_journal(path));
  std::vector<QueuedJob> jobs;
  // One job for each status, in an order the later checks rely on: index 1 is the job in progress.
  for (const auto& status : {TransferStatus::pending(), TransferStatus::in_progress(), TransferStatus::completed(),
                             TransferStatus::failed("x"), TransferStatus::paused(), TransferStatus::cancelled()}) {
    auto job = upload();
    job.record.status = status;
    jobs.push_back(job);
  }
  manager->enqueue_transfer_job(jobs);
  // Completed, failed, cancelled and also paused jobs are cleared; the pending one and the one in
  // progress stay. A save's cut of old finished jobs, by contrast, keeps paused ones.
  EXPECT_EQ(manager->clear_completed_transfers(), 4u);
  EXPECT_EQ(journal_jobs(path).size(), 2u);
  EXPECT_EQ(manager->clear_completed_transfers(), 0u);

  // Deleting the file shows whether the next call writes it, even though the id is unknown and
  // nothing is removed.
  std::filesystem::remove(path);
  EXPECT_FALSE(manager->remove_transfer("unknown"));
  EXPECT_TRUE(std::filesystem::exists(path));  // written all the same
  EXPECT_TRUE(manager->remove_transfer(jobs[1].record.id));
  // Removing a job in progress also stops it through its tracker, so its run does not go on
  // without a record.
  EXPECT_TRUE(jobs[1].tracker->cancelled());
  EXPECT_FALSE(manager->find_job(jobs[1].record.id));
  EXPECT_EQ(journal_jobs(path).size(), 1u);
}

TEST(IsMultipartUploadJob, FromTheAnnouncedOrTheLocalSize) {
  TempDir dir;
  records::TransferJob job;
  job.local_path = (dir / "file").string();
  // The threshold itself already counts as multipart; one byte less does not.
  job.total_bytes = kMultipartThreshold;
  EXPECT_TRUE(is_multipart_upload_job(job));
  job.total_bytes = kMultipartThreshold - 1;
  EXPECT_FALSE(is_multipart_upload_job(job));  // no file
  // The comma expression first creates the empty file and then passes its path on, so resize_file
  // has a file to extend to the threshold.
  std::filesystem::resize_file((write_text(dir / "file", ""), dir / "file"), kMultipartThreshold);
  // With no announced size, the size of the file on disk decides.
  job.total_bytes = 0;
  EXPECT_TRUE(is_multipart_upload_job(job));
  // A download is not a multipart upload whatever its size.
  job.transfer_type = TransferType::Download;
  job.total_bytes = kMultipartThreshold;
  EXPECT_FALSE(is_multipart_upload_job(job));
}

// One given number goes to both settings, which have different upper limits.
struct LimitCase {
  std::uint32_t given;
  std::uint32_t concurrency;
  std::uint32_t parts;
};

TEST(TransferLimits, SettingsAreClampedAndBandwidthValidated) {
  auto manager = std::make_shared<TransferManager>();
  // Jobs are held between 1 and 20, parts between 1 and 16. The value 17 shows the difference: it
  // is kept for jobs and lowered to 16 for parts.
  for (const auto& c : {LimitCase{0, 1, 1}, LimitCase{25, 20, 16}, LimitCase{17, 17, 16}, LimitCase{3, 3, 3}}) {
    commands::set_transfer_concurrency(c.given, manager);
    commands::set_transfer_part_concurrency(c.given, manager);
    EXPECT_EQ(manager->max_concurrency(), c.concurrency) << c.given;
    EXPECT_EQ(manager->part_concurrency(), c.parts) << c.given;
  }
  // Zero means unlimited; the other two are the ends of the range, 64 KiB and 1,048,576 KiB in
  // bytes.
  for (const std::uint64_t ok : {0ull, 65'536ull, 1'073'741'824ull}) {
    commands::set_transfer_bandwidth(ok, manager);
    EXPECT_EQ(manager->bandwidth(), ok);
  }
  // One byte outside either end, and 1, which must not pass for being close to the unlimited 0.
  for (const std::uint64_t bad : {1ull, 65'535ull, 1'073'741'825ull}) {
    // The command reports a refusal by throwing AppError, so reaching the line after the call is
    // itself a failure.
    try {
      commands::set_transfer_bandwidth(bad, manager);
      ADD_FAILURE() << bad << " was accepted";
    } catch (const AppError& e) {
      EXPECT_EQ(e.display(),
                "Configuration error: Bandwidth must be unlimited (0), or 64 to 1,048,576 KiB/s per transfer.");
    }
    // A refused value leaves the setting alone: this is still the last one accepted by the loop
    // above.
    EXPECT_EQ(manager->bandwidth(), 1'073'741'824u);
  }
}

}  // namespace
}  // namespace quelt::transfer
