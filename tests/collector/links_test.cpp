// The paired collectors in the plan store of a real sync service over a data folder of the test:
// a link read back as a copy, replaced or added, the limit of 200, the store's error state, and
// the "sync-changed" event only after a save that happened.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "collector/links.hpp"
#include "records/backup/collector.hpp"
#include "records/backup/plan_store.hpp"
#include "support/temp_dir.hpp"
#include "syncjobs/service.hpp"
#include "syncjobs/store.hpp"

namespace quelt::collector {
namespace {

using records::backup::CollectorLink;

CollectorLink link_named(std::string id, std::int64_t paired_at = 1'700'000'000) {
  CollectorLink link;
  link.id = id;
  link.name = "server " + id;
  link.host = "10.0.0.1";
  link.port = 7443;
  link.fingerprint = std::string(64, 'a');
  link.paired_at = paired_at;
  return link;
}

class PairedLinks : public ::testing::Test {
 protected:
  void open_service() {
    syncjobs::SyncServiceOptions options;
    options.data_dir = dir_ / "data";
    options.portable = true;
    auto host = std::make_shared<syncjobs::SyncHost>();
    host->emit = [this](std::string_view event, const nlohmann::json&) {
      std::scoped_lock lock(mutex_);
      events_.emplace_back(event);
    };
    options.host = host;
    service_ = std::make_shared<syncjobs::SyncService>(std::move(options));
  }
  std::vector<std::string> events() {
    std::scoped_lock lock(mutex_);
    return events_;
  }

  quelt::testing::TempDir dir_;
  std::shared_ptr<syncjobs::SyncService> service_;
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(PairedLinks, SavedLinkIsReadBackAndReplacedByItsId) {
  open_service();
  ASSERT_TRUE(save_paired_link(*service_, link_named("c1")));
  EXPECT_EQ(events(), std::vector<std::string>{"sync-changed"});

  auto again = link_named("c1", 1'800'000'000);
  again.host = "10.0.0.2";
  ASSERT_TRUE(save_paired_link(*service_, again));
  ASSERT_TRUE(save_paired_link(*service_, link_named("c2")));

  auto loaded = load_collector_link(*service_, "c1");
  ASSERT_TRUE(loaded) << loaded.error().display();
  EXPECT_EQ(loaded->host, "10.0.0.2");
  // A re-pairing keeps the time of the first pairing.
  EXPECT_EQ(loaded->paired_at, 1'700'000'000);
  EXPECT_TRUE(load_collector_link(*service_, "c2"));

  // The link survives the program: it is in sync.json.
  service_.reset();
  open_service();
  loaded = load_collector_link(*service_, "c1");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->host, "10.0.0.2");

  auto missing = load_collector_link(*service_, "C1");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), AppError::Kind::Sync);
  EXPECT_EQ(missing.error().text(), "This server (Quelt Secure Data Collector) is no longer paired. Pair it again.");
}

TEST_F(PairedLinks, TheTwoHundredAndFirstIsRefusedWithoutAnEvent) {
  open_service();
  {
    auto store = service_->lock_sync_store();
    for (std::size_t i = 0; i < records::backup::kMaxCollectorLinks; ++i) {
      ASSERT_TRUE(syncjobs::save_collector_link(*store, link_named("c" + std::to_string(i))));
    }
  }
  auto refused = save_paired_link(*service_, link_named("one-more"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "At most 200 servers can be paired.");
  EXPECT_TRUE(events().empty());
  // Replacing a stored one is still possible at the limit.
  EXPECT_TRUE(save_paired_link(*service_, link_named("c7")));
  EXPECT_FALSE(load_collector_link(*service_, "one-more"));
}

TEST_F(PairedLinks, StoreInItsErrorStateAnswersItsTextAndIsLeftAlone) {
  std::filesystem::create_directories(dir_ / "data");
  quelt::testing::write_text(dir_ / "data" / "sync.json", R"({"version":2})");
  open_service();
  auto loaded = load_collector_link(*service_, "c1");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().display(), records::kStoreNewer);
  auto saved = save_paired_link(*service_, link_named("c1"));
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().display(), records::kStoreNewer);
  EXPECT_TRUE(events().empty());
  EXPECT_EQ(quelt::testing::read_text(dir_ / "data" / "sync.json"), R"({"version":2})");
}

}  // namespace
}  // namespace quelt::collector
