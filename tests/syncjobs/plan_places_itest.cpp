// What a plan may name, through the real program's channel with Debian's rclone: a destination
// that reaches the source another way ("..", "//", a link, the source's parent through a link) is
// refused when the plan is saved and again when a run starts (a link changed since); a bucket name
// no S3 service takes and patterns the sync engine cannot read are refused at save with the field
// named, and a plan stored earlier with such a name still loads, while its run fails with the same
// text; a destination inside another plan's encrypted backup is refused at save, naming that plan
// and destination.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "records/backup/plan_store.hpp"
#include "support/eventually.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace quelt::testing {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace records;
using ::testing::HasSubstr;

constexpr std::string_view kInside = "Destination 1 is the source folder, or inside it. Choose another folder.";

class PlanPlaces : public ::testing::Test {
 protected:
  void SetUp() override {
    write_text(source() / "a.txt", "alpha");
    write_text(source() / "inner" / "b.txt", "beta");
    program_.emplace(QUELT_DATA_EXECUTABLE);
    program_->start();
  }

  fs::path source() const { return dir_ / "parent" / "source"; }

  static PlanSpec plan_to(const fs::path& source, Place destination) {
    PlanSpec spec;
    spec.name = "Documents";
    spec.source = LocalSource{source.string()};
    Target target;
    target.destination = std::move(destination);
    target.schedule = ManualSchedule{};
    spec.targets.push_back(target);
    return spec;
  }
  CommandReply save(const PlanSpec& spec) {
    return program_->call("sync_save_job", {{"id", nullptr},
                                            {"spec", Json::parse(write_compact(spec).value())},
                                            {"sourceSecret", nullptr}});
  }
  // The record of the plan's run once it has finished.
  Json run(const std::string& plan_id) {
    const std::string run_id = program_->call_ok("sync_run_job", {{"id", plan_id}, {"targetId", nullptr}}).at(0);
    Json record;
    eventually(
        [&] {
          for (const auto& r : program_->call_ok("sync_list_history", {{"jobId", plan_id}})) {
            if (r.at("id") == run_id && r.at("status") != "running") record = r;
          }
          return !record.is_null();
        },
        120s);
    return record;
  }
  // Writes the store back with the first plan's first destination replaced, the program stopped.
  void store_destination(const Place& destination) {
    program_->stop();
    const fs::path store = program_->data_dir() / "sync.json";
    auto data = read_plan_store_text(read_text(store)).value();
    data.jobs.at(0).spec.targets.at(0).destination = destination;
    write_text(store, write_compact(data).value());
    program_->start();
  }

  TempDir dir_;
  std::optional<TestProgram> program_;
};

TEST_F(PlanPlaces, ADestinationThatReachesTheSourceAnotherWayIsRefusedAtSaveAndAtRun) {
  fs::create_directory_symlink(source(), dir_ / "alias");
  fs::create_directory_symlink(dir_ / "parent", dir_ / "up");
  const std::string parent = (dir_ / "parent").string();
  for (const std::string& destination :
       {parent + "//source", parent + "/other/../source/inner", parent + "/./source/copy", (dir_ / "alias/inner").string(),
        (dir_ / "up").string(), (dir_ / "up/source/../source").string()}) {
    EXPECT_EQ(save(plan_to(source(), LocalPlace{destination})).error(), kInside) << destination;
  }
  EXPECT_TRUE(program_->call_ok("sync_list_jobs").empty());

  // Saved into a folder of its own, which then becomes a link into the source.
  const fs::path destination = dir_ / "backup";
  fs::create_directories(destination);
  const std::string id = save(plan_to(source(), LocalPlace{destination.string()})).body.at("id");
  fs::remove(destination);
  fs::create_directory_symlink(source() / "inner", destination);
  const Json refused = run(id);
  EXPECT_EQ(refused.at("status"), "failed") << refused.dump();
  EXPECT_EQ(refused.at("message"), kInside);
  // Nothing was copied into the source.
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(source()), fs::recursive_directory_iterator()), 3);

  // A plan stored earlier with the destination written the long way round loads and is refused.
  store_destination(LocalPlace{parent + "//source/inner"});
  ASSERT_EQ(program_->call_ok("sync_list_jobs").size(), 1u);
  EXPECT_EQ(run(id).at("message"), kInside);

  // Back to a folder apart: the run copies.
  fs::remove(destination);
  fs::create_directories(destination);
  store_destination(LocalPlace{destination.string()});
  const Json copied = run(id);
  EXPECT_EQ(copied.at("status"), "completed") << copied.dump();
  EXPECT_EQ(read_text(destination / "inner" / "b.txt"), "beta");
}

TEST_F(PlanPlaces, ADestinationInsideAnotherPlansEncryptedBackupIsRefusedAtSave) {
  const fs::path vault = dir_ / "usb" / "vault";
  fs::create_directories(vault / "data");
  PlanSpec ledger = plan_to(source(), LocalPlace{(dir_ / "usb" / "files").string()});
  ledger.name = "Ledger";
  Target encrypted = ledger.targets.front();
  encrypted.destination = LocalPlace{vault.string()};
  encrypted.engine = Engine::Encrypted;
  ledger.targets.push_back(encrypted);
  ASSERT_TRUE(save(ledger).ok());

  const auto inside = save(plan_to(source(), LocalPlace{(vault / "data").string()}));
  EXPECT_EQ(inside.error(),
            "Destination 1 is inside the encrypted backup of \"Ledger\" (destination 2). Choose a folder outside it.");
  EXPECT_TRUE(save(plan_to(source(), LocalPlace{(dir_ / "usb" / "vault-files").string()})).ok());
}

TEST_F(PlanPlaces, NamesThatCanNeverWorkAreRefusedAtSaveAndFailTheRunsOfStoredPlans) {
  const std::string kBucket =
      "The bucket for destination 1 has a name that S3 does not allow: use 3 to 255 letters, digits, dots, hyphens "
      "or underscores, beginning and ending with a letter or digit.";
  for (const std::string bucket : {"a/b", "..", "-x", "a:b", "a\nb"}) {
    EXPECT_EQ(save(plan_to(source(), QueltPlace{"profile", bucket, "docs/"})).error(), kBucket) << bucket;
  }

  const fs::path destination = dir_ / "backup";
  PlanSpec skipping = plan_to(source(), LocalPlace{destination.string()});
  skipping.exclude = {"*.tmp", "{a,{b,{c}}}"};
  EXPECT_EQ(save(skipping).error(),
            "\"Skip these files\" has a pattern that the sync engine cannot read: can't nest '{' '}' in glob "
            "\"{a,{b,{c}}}\". Correct it or remove it.");
  PlanSpec only = plan_to(source(), LocalPlace{destination.string()});
  only.include = {"[z-a]"};
  const std::string refused = save(only).error();
  EXPECT_THAT(refused, ::testing::StartsWith("\"Only these files\" has a pattern that the sync engine cannot read: "));
  EXPECT_THAT(refused, HasSubstr("[z-a]"));
  only.include = {"*.txt", "{a,b}/**"};
  const std::string id = save(only).body.at("id");

  // A plan stored before the check: it still loads and shows, and its run says what is wrong.
  store_destination(QueltPlace{"profile", "a/b", "docs/"});
  const Json listed = program_->call_ok("sync_list_jobs");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].at("spec").at("targets").at(0).at("destination").at("bucket"), "a/b");
  const Json failed = run(id);
  EXPECT_EQ(failed.at("status"), "failed") << failed.dump();
  EXPECT_EQ(failed.at("message"), kBucket);
}

}  // namespace
}  // namespace quelt::testing
