// Quick upload without storage: which entries chosen paths give, and how
// hand-overs coalesce into requests (the service with an event channel of the
// test's own).

#include "transfer/quick_upload.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "base/app_error.hpp"
#include "support/temp_dir.hpp"

namespace quelt::transfer {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::TempDir;
using testing::write_text;

std::string upload_refusal(const std::vector<fs::path> &paths) {
  try {
    collect_upload_entries(paths, "", "media");
  } catch (const AppError &e) {
    return e.display();
  }
  return "accepted";
}

TEST(QuickUploadEntries, FilesAndFoldersGiveKeysBelowThePrefix) {
  TempDir dir;
  write_text(dir / "notes.txt", "12345");
  fs::create_directories(dir / "2024/empty");
  write_text(dir / "2024/trip/a.jpg", "a");

  const auto entries =
      collect_upload_entries({dir / "notes.txt", dir / "2024"}, "up/", "media");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].key, "up/notes.txt");
  EXPECT_EQ(entries[0].size, 5u);
  EXPECT_FALSE(entries[0].group);
  EXPECT_EQ(entries[1].key, "up/2024/trip/a.jpg");
  ASSERT_TRUE(entries[1].group);
  EXPECT_EQ(entries[1].group->second, "s3://media/up/2024");
  EXPECT_EQ(entries[1].group->first.size(), 36u);

  EXPECT_TRUE(
      collect_upload_entries({dir / "2024/empty"}, "", "media").empty());
}

TEST(QuickUploadEntries, Refusals) {
  TempDir dir;
  write_text(dir / "x/same.txt", "1");
  write_text(dir / "y/same.txt", "2");
  write_text(dir / "real.txt", "r");
  fs::create_symlink(dir / "real.txt", dir / "link.txt");
  fs::create_directories(dir / "holds");
  fs::create_symlink(dir / "real.txt", dir / "holds/link");
  write_text(dir / "bad\xff.txt", "b");

  EXPECT_EQ(upload_refusal({dir / "x/same.txt", dir / "y/same.txt"}),
            "IO error: Multiple files map to same.txt");
  EXPECT_EQ(upload_refusal({dir / "link.txt"}),
            "IO error: " + (dir / "link.txt").string() +
                " is a symbolic link. Select its target instead.");
  EXPECT_EQ(upload_refusal({dir / "holds"}),
            "IO error: Folder upload contains a symbolic link: " +
                (dir / "holds/link").string() +
                ". Select its target explicitly instead.");
  EXPECT_THAT(
      upload_refusal({dir / "bad\xff.txt"}),
      ::testing::StartsWith("IO error: Filename is not valid Unicode: "));
  EXPECT_THAT(upload_refusal({dir / "gone.txt"}),
              ::testing::StartsWith("IO error: Cannot read " +
                                    (dir / "gone.txt").string()));
}

TEST(QuickUploadEntries, ExistingUniquePathsKeepsTheFirstOfEach) {
  TempDir dir;
  write_text(dir / "a", "a");
  write_text(dir / "b", "b");
  EXPECT_EQ(
      existing_unique_paths({dir / "a", dir / "gone", dir / "b", dir / "a"}),
      (std::vector<fs::path>{dir / "a", dir / "b"}));
}

// The service with the events it sends kept, and each hand-over's coalescing
// delay held until the test ends it: which delays are over, and in which order,
// is the test's choice, never the machine's speed.
class Coalescing : public ::testing::Test {
protected:
  Coalescing() {
    QuickUploadHost host;
    host.events = EventChannel(
        [this](std::string_view event, const nlohmann::json &payload) {
          std::scoped_lock lock(mutex_);
          events_.emplace_back(std::string(event), payload);
          signal_.notify_all();
        });
    host.coalesce_wait = [this](std::chrono::milliseconds delay) {
      std::unique_lock lock(mutex_);
      delays_.push_back(delay);
      const std::size_t mine = delays_.size();
      signal_.notify_all();
      signal_.wait(lock, [&] { return all_ended_ || ended_.contains(mine); });
    };
    quick_.attach(std::move(host), nullptr, nullptr, nullptr);
    for (const char *name : {"a", "b", "c", "d"})
      write_text(dir_ / name, name);
  }
  ~Coalescing() override {
    // A failed check leaves no hand-over waiting.
    {
      std::scoped_lock lock(mutex_);
      all_ended_ = true;
      signal_.notify_all();
    }
    quick_.join();
  }
  // Waits until the `count`th hand-over is in its delay.
  bool wait_delays(std::size_t count) {
    std::unique_lock lock(mutex_);
    return signal_.wait_for(lock, 10s,
                            [&] { return delays_.size() >= count; });
  }
  // Ends the delay of the `n`th hand-over (from 1).
  void end_delay(std::size_t n) {
    std::scoped_lock lock(mutex_);
    ended_.insert(n);
    signal_.notify_all();
  }
  std::size_t request_count() {
    std::scoped_lock lock(mutex_);
    return events_.size();
  }
  // Waits until `count` requests were made.
  bool wait_requests(std::size_t count) {
    std::unique_lock lock(mutex_);
    return signal_.wait_for(lock, 10s, [&] { return events_.size() >= count; });
  }
  std::vector<std::string> paths_of(std::size_t i) {
    std::scoped_lock lock(mutex_);
    std::vector<std::string> out;
    for (const auto &item : std::get<1>(events_.at(i))["items"])
      out.push_back(item["path"]);
    return out;
  }
  fs::path file(const char *name) const { return dir_ / name; }

  TempDir dir_;
  QuickUpload quick_{dir_.path()};
  std::mutex mutex_;
  std::condition_variable signal_;
  std::vector<std::pair<std::string, nlohmann::json>> events_;
  std::vector<std::chrono::milliseconds> delays_;
  std::set<std::size_t> ended_;
  bool all_ended_ = false;
};

TEST_F(Coalescing, HandOversWithinTheDelayFormOneRequestMadeAfterTheLast) {
  quick_.spawn_quick_upload({{file("a")}, std::nullopt});
  ASSERT_TRUE(wait_delays(1));
  quick_.spawn_quick_upload({{file("b")}, std::nullopt});
  ASSERT_TRUE(wait_delays(2));
  quick_.spawn_quick_upload({{file("c"), file("a")}, std::nullopt});
  ASSERT_TRUE(wait_delays(3));
  // The earlier delays end first: the batch is no longer theirs to send.
  end_delay(1);
  end_delay(2);
  EXPECT_EQ(request_count(), 0u);
  end_delay(3);
  ASSERT_TRUE(wait_requests(1));
  quick_.join();
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0].first, "quick-upload-request");
  EXPECT_EQ(paths_of(0),
            (std::vector<std::string>{file("a"), file("b"), file("c")}));
  EXPECT_EQ(delays_, std::vector<std::chrono::milliseconds>(
                         3, kQuickUploadCoalesceDelay));
  EXPECT_EQ(quick_.requests().size(), 1u);
}

TEST_F(Coalescing, AnotherDestinationFlushesTheWaitingBatchAtOnce) {
  // The pin is unknown: its batch is asked for, at once when the next hand-over
  // arrives, while both delays still run.
  quick_.spawn_quick_upload({{file("a")}, std::string("0123456789ab")});
  ASSERT_TRUE(wait_delays(1));
  quick_.spawn_quick_upload({{file("b")}, std::nullopt});
  ASSERT_TRUE(wait_requests(1));
  EXPECT_EQ(paths_of(0), std::vector<std::string>{file("a")});
  // The first delay's end sends nothing; the second's sends the new batch.
  end_delay(1);
  ASSERT_TRUE(wait_delays(2));
  end_delay(2);
  ASSERT_TRUE(wait_requests(2));
  quick_.join();
  ASSERT_EQ(events_.size(), 2u);
  EXPECT_EQ(paths_of(1), std::vector<std::string>{file("b")});
}

TEST_F(Coalescing, ABatchWhoseFilesAreGoneMakesNoRequest) {
  quick_.spawn_quick_upload({{file("gone")}, std::nullopt});
  ASSERT_TRUE(wait_delays(1));
  end_delay(1);
  quick_.join();  // the batch's delay and its handling are over
  EXPECT_TRUE(events_.empty());
  EXPECT_TRUE(quick_.requests().empty());
}

} // namespace
} // namespace quelt::transfer
