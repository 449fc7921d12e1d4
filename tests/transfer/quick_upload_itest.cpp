// Quick upload with two real processes: second starts hand files to the running
// program, which queues them to a pinned destination of the real gateway or
// keeps them as a request that the page lists, submits and cancels; hand-overs
// close together form one batch.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <thread>

#include "commands/copy_gateway.hpp"
#include "shell/single_instance.hpp"
#include "support/channel_client.hpp"
#include "support/program.hpp"
#include "support/recorded_events.hpp"
#include "support/temp_dir.hpp"
#include "wait_program/wait_hooks.hpp"

namespace quelt::testing {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The test build of the program, which behaves as the program unless a case sets its holds.
class QuickUploadChannel : public GatewayBuckets {
protected:
  explicit QuickUploadChannel(std::map<std::string, std::string> env = {})
      : program_(kWaitTestExecutable, std::move(env)) {}

  void SetUp() override {
    QUELT_CONNECT_GATEWAY();
    program_.start();
    profile_id_ = program_
                      .call_ok("add_profile",
                               {{"profile", gateway_profile_json("Gateway")}})
                      .at("id");
    fs::create_directories(work_);
  }
  // A second start from the work folder; it hands over and ends at once.
  void second_start(std::vector<std::string> args) {
    auto second = program_.start_second(std::move(args), work_);
    ASSERT_EQ(second->wait_exit(), 0) << second->output();
  }

  TestProgram program_;
  std::string profile_id_;
  TempDir dir_;
  fs::path work_ = dir_ / "work";
};

TEST_F(QuickUploadChannel, ASecondStartToAPinQueuesIntoTheRunningProgram) {
  const auto bucket = make_bucket("quick");
  write_text(work_ / "a.txt", "first file\n");
  fs::create_directories(work_ / "album/2024");
  write_text(work_ / "album/2024/b.txt", "second file\n");

  RecordedEvents events(program_);
  const Json pin =
      program_.call_ok("pin_destination", {{"profileId", profile_id_},
                                           {"bucket", bucket},
                                           {"prefix", "\\in\\box/"}});
  EXPECT_EQ(pin["prefix"], "in/box/");
  ASSERT_TRUE(events.wait_event("pinned-destinations-changed"));
  EXPECT_EQ(program_.call_ok("list_pinned_destinations"), Json::array({pin}));

  // Relative paths belong to the second start's working folder, not the running
  // program's.
  second_start({"--upload", "a.txt", "album", "--dest", pin["id"]});
  const auto queued = events.wait_event("quick-upload-queued", 90s);
  ASSERT_TRUE(queued) << program_.output();
  EXPECT_EQ((*queued)["payload"], (Json{{"count", 2},
                                        {"profile_id", profile_id_},
                                        {"bucket", bucket},
                                        {"prefix", "in/box/"}}));
  EXPECT_EQ(events.count("quick-upload-request"), 0u);

  // Both arrive; the folder's files share a group named after the folder.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  Json jobs;
  while (std::chrono::steady_clock::now() < deadline) {
    jobs = program_.call_ok("list_transfers");
    if (jobs.size() == 2 && std::ranges::all_of(jobs, [](const Json &j) {
          return j["status"] == "Completed";
        }))
      break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_EQ(jobs.size(), 2u) << jobs.dump();
  std::map<std::string, Json> by_key;
  for (const auto &job : jobs)
    by_key[job["key"]] = job;
  ASSERT_TRUE(by_key.contains("in/box/a.txt")) << jobs.dump();
  ASSERT_TRUE(by_key.contains("in/box/album/2024/b.txt")) << jobs.dump();
  EXPECT_EQ(by_key["in/box/album/2024/b.txt"]["group_name"],
            "s3://" + bucket + "/in/box/album");
  EXPECT_TRUE(by_key["in/box/a.txt"]["parent_group_id"].is_null());
  EXPECT_EQ(by_key["in/box/a.txt"]["status"], "Completed") << jobs.dump();
  EXPECT_THAT(keys(bucket, "in/box/"),
              ::testing::UnorderedElementsAre("in/box/a.txt",
                                              "in/box/album/2024/b.txt"));

  // The pin was marked used; unpinned, a second start for it asks instead.
  EXPECT_GE(program_.call_ok("list_pinned_destinations")[0]["last_used_at"]
                .get<std::int64_t>(),
            pin["last_used_at"].get<std::int64_t>());
  EXPECT_EQ(program_.call_ok("unpin_destination", {{"id", pin["id"]}}), true);
  EXPECT_EQ(program_.call_ok("unpin_destination", {{"id", pin["id"]}}), false);
  second_start({"--upload", "a.txt", "--dest=" + pin["id"].get<std::string>()});
  const auto asked = events.wait_event("quick-upload-request");
  ASSERT_TRUE(asked) << program_.output();
  EXPECT_EQ(
      (*asked)["payload"]["items"],
      Json::array({{{"path", (work_ / "a.txt").string()}, {"is_dir", false}}}));
}

// Hand-overs whose coalescing delay the program holds until the case ends it: those sent
// meanwhile are one batch however slowly the machine takes them.
class QuickUploadHeldChannel : public QuickUploadChannel {
protected:
  QuickUploadHeldChannel()
      : QuickUploadChannel({{kHoldQuickUploadVariable, release_path().string()}}) {}

  static fs::path release_path() {
    static const fs::path path =
        fs::temp_directory_path() /
        ("quelt-quick-hold-" + std::to_string(::getpid()));
    return path;
  }
  // Waits until `count` hand-overs wait in the hold, then lets them go on.
  void release_after(std::size_t count) {
    const fs::path held = release_path().string() + ".held";
    const auto until = std::chrono::steady_clock::now() + 60s;
    std::size_t seen = 0;
    while (std::chrono::steady_clock::now() < until) {
      seen = count_lines_with(fs::exists(held) ? read_text(held) : "", "held");
      if (seen >= count)
        break;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(seen, count) << program_.output();
    write_text(release_path(), "go");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove(release_path(), ec);
    fs::remove(release_path().string() + ".held", ec);
  }
};

TEST_F(QuickUploadHeldChannel,
       SecondStartsCloseTogetherBecomeOneRequestThePageSubmitsOrCancels) {
  const auto bucket = make_bucket("quickreq");
  for (const char *name : {"one.txt", "two.txt", "three.txt"})
    write_text(work_ / name, name);
  fs::create_directories(work_ / "folder");

  RecordedEvents events(program_);
  // Three hand-overs through the running program's socket, as second starts
  // send them, the same file twice; their coalescing is held until all three
  // are in.
  for (const auto &args : std::vector<std::vector<std::string>>{
           {"quelt-data", "--upload", "one.txt", "folder"},
           {"quelt-data", "--upload", "two.txt", "missing.txt"},
           {"quelt-data", "--upload", "one.txt"}}) {
    const auto claim = shell::claim_single_instance(
        program_.runtime_dir(), shell::SecondStart{args, work_});
    ASSERT_TRUE(claim.has_value()) << claim.error();
    ASSERT_TRUE(std::holds_alternative<shell::HandedOver>(*claim));
  }
  release_after(3);
  const auto asked = events.wait_event("quick-upload-request");
  ASSERT_TRUE(asked) << program_.output();
  const Json request = (*asked)["payload"];
  // The three processes may arrive in any order; each path comes once.
  EXPECT_THAT(
      request["items"],
      ::testing::UnorderedElementsAre(
          Json{{"path", (work_ / "one.txt").string()}, {"is_dir", false}},
          Json{{"path", (work_ / "folder").string()}, {"is_dir", true}},
          Json{{"path", (work_ / "two.txt").string()}, {"is_dir", false}}));
  EXPECT_EQ(request["files"], 2);
  EXPECT_EQ(request["folders"], 1);

  // A later, separate hand-over is a request of its own, and the first batch
  // made no other.
  second_start({"--upload", "three.txt"});
  ASSERT_TRUE(events.wait_for([&](const Json &e) {
    return e.value("event", "") == "quick-upload-request" &&
           e["payload"]["request_id"] != request["request_id"];
  }));
  EXPECT_EQ(events.count("quick-upload-request"), 2u);
  const Json listed = program_.call_ok("list_quick_upload_requests");
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], request);
  const std::string later = listed[1]["request_id"];

  Json submit = {{"requestId", request["request_id"]},
                 {"profileId", profile_id_},
                 {"bucket", bucket},
                 {"prefix", "a//b"},
                 {"pin", true}};
  EXPECT_EQ(program_.call("submit_quick_upload", submit).error(),
            "Configuration error: \"a//b\" is not a valid folder path");
  submit["profileId"] = "nobody";
  submit["prefix"] = "up";
  EXPECT_EQ(program_.call("submit_quick_upload", submit).error(),
            "Profile not found: nobody");
  EXPECT_EQ(program_.call_ok("list_quick_upload_requests").size(), 2u);

  submit["profileId"] = profile_id_;
  EXPECT_EQ(program_.call_ok("submit_quick_upload", submit), 2);
  EXPECT_EQ(program_.call("submit_quick_upload", submit).error(),
            "Configuration error: This upload request is no longer available");
  const Json pins = program_.call_ok("list_pinned_destinations");
  ASSERT_EQ(pins.size(), 1u);
  EXPECT_EQ(pins[0]["prefix"], "up/");
  EXPECT_EQ(pins[0]["bucket"], bucket);

  EXPECT_EQ(program_.call_ok("cancel_quick_upload", {{"requestId", later}}),
            true);
  EXPECT_EQ(program_.call_ok("cancel_quick_upload", {{"requestId", later}}),
            false);
  EXPECT_EQ(program_.call_ok("list_quick_upload_requests"), Json::array());
}

TEST_F(QuickUploadChannel, DestinationBrowsingOfAStoredProfile) {
  const auto bucket = make_bucket("quickdest");
  for (const char *key : {"photos/2023/a.jpg", "photos/2024/b.jpg",
                          "photos/top.jpg", "docs/c.txt"})
    put(bucket, key, "x");

  const Json buckets = program_.call_ok("list_destination_buckets",
                                        {{"profileId", profile_id_}});
  EXPECT_THAT(buckets.get<std::vector<std::string>>(),
              ::testing::Contains(bucket));
  EXPECT_TRUE(std::ranges::is_sorted(buckets.get<std::vector<std::string>>()));

  Json args = {
      {"profileId", profile_id_}, {"bucket", bucket}, {"prefix", "photos"}};
  EXPECT_EQ(program_.call_ok("list_destination_folders", args),
            Json::array({"photos/2023/", "photos/2024/"}));
  args["prefix"] = "";
  EXPECT_EQ(program_.call_ok("list_destination_folders", args),
            Json::array({"docs/", "photos/"}));
  args["prefix"] = "../x";
  EXPECT_EQ(program_.call("list_destination_folders", args).error(),
            "Configuration error: \"../x\" is not a valid folder path");
  args["profileId"] = "nobody";
  args["prefix"] = "";
  EXPECT_EQ(program_.call("list_destination_folders", args).error(),
            "Profile not found: nobody");
  EXPECT_EQ(program_.call("list_destination_buckets", {{"profileId", "nobody"}})
                .error(),
            "Profile not found: nobody");
  EXPECT_EQ(
      program_
          .call("pin_destination",
                {{"profileId", "nobody"}, {"bucket", bucket}, {"prefix", ""}})
          .error(),
      "Profile not found: nobody");
  EXPECT_EQ(
      program_
          .call("pin_destination",
                {{"profileId", profile_id_}, {"bucket", "  "}, {"prefix", ""}})
          .error(),
      "Configuration error: Choose a bucket");
}

} // namespace
} // namespace quelt::testing
