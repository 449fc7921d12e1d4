// The plan store file: opening rules, saving, older per-plan keys, two processes at once, a
// kill during a save, and random damage to the text.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include "records/backup/plan_store.hpp"
#include "support/temp_dir.hpp"

namespace quelt::records {
namespace {

const std::string kEmptyStore =
    R"({"version":1,"jobs":[],"connections":[],"history":[],"migrated_saved_jobs":false,"repositories":[],)"
    R"("reporting":{"place":null,"machine_id":"","machine_name":"","last_published_at":null,"last_error":null},)"
    R"("collectors":[]})";

std::string store_text(const SyncData& data) { return write_compact(data).value(); }

std::string opening_error(const std::string& text) {
  auto data = read_plan_store_text(text);
  return data ? "opened" : data.error().text();
}

TEST(PlanStoreFile, OpeningRules) {
  struct Case {
    std::string text;
    std::string_view outcome;
  };
  const Case cases[] = {
      {R"({"version":1})", "opened"},
      {R"({"jobs":[]})", kStoreUnreadable},
      {R"({"version":2})", kStoreNewer},
      // No version wrote 0: the file is damaged, not newer.
      {R"({"version":0})", kStoreDamaged},
      {R"({"version":256})", kStoreUnreadable},
      {R"({"version":1.0})", kStoreUnreadable},
      {R"({"version":1,"jobs":null})", kStoreUnreadable},
      {R"({"version":1,"jobs":[{"id":"j","spec":{"name":"n"},"enabled":true,"created_at":1,"updated_at":2}]})",
       kStoreUnreadable},
      {R"({"version":1,"collectors":[{"id":"c","name":"n","host":"h","port":1,"fingerprint":"f","paired_at":0}],"extra":{"x":[1,2]}})", "opened"},
      {R"([1])", "opened"},
      {R"({"version":1} x)", kStoreUnreadable},
  };
  for (const auto& c : cases) EXPECT_EQ(opening_error(c.text), c.outcome) << c.text;
  EXPECT_EQ(store_text(read_plan_store_text(R"({"version":1,"skipped":true})").value()), kEmptyStore);
}

TEST(PlanStoreFile, SizeLimitIsExact) {
  // A valid store padded with whitespace to exactly the limit opens; one byte more does not.
  std::string text = R"({"version":1})";
  text.resize(kMaxPlanStoreBytes, ' ');
  EXPECT_EQ(opening_error(text), "opened");
  text.push_back(' ');
  EXPECT_EQ(opening_error(text), kStoreTooLarge);
}

const std::string kSpecAB =
    R"({"name":"n","source":["local","/s"],"targets":[["a",["local","/a"],["manual"]],["b",["local","/b"],["manual"]]]})";

TEST(PlanStoreFile, OlderPerPlanKeysBecomeTheFirstTargetsState) {
  const std::string older_run = R"(["r","j","elsewhere","n","manual",1,2,"completed","ok"])";
  auto data = read_plan_store_text(R"({"version":1,"jobs":[{"id":"j","spec":)" + kSpecAB +
                                   R"(,"enabled":true,"created_at":1,"updated_at":2,"next_run":900,"blocked":null,)"
                                   R"("last_run":)" + older_run + "}]}");
  ASSERT_TRUE(data) << data.error().text();
  const auto& plan = data->jobs.at(0);
  ASSERT_EQ(plan.targets.size(), 2u);
  EXPECT_EQ(plan.targets[0].target_id, "a");
  EXPECT_EQ(plan.targets[0].next_run, 900);
  EXPECT_EQ(plan.targets[0].last_run->target_id, "a");
  EXPECT_EQ(plan.targets[1], TargetState{.target_id = "b"});
  const auto written = write_compact(plan).value();
  EXPECT_EQ(written.find("\"next_run\":900,\"last_run\":{"), written.find("\"next_run\""));
  EXPECT_EQ(written.rfind("\"next_run\""), written.find("\"target_id\":\"b\",\"next_run\"") + 16);
}

TEST(PlanStoreFile, TargetStatesFollowTheSpec) {
  // Target order "b", "a"; states for "a" and "x": "b" fresh, "a" kept, "x" dropped.
  const std::string spec =
      R"({"name":"n","source":["local","/s"],"targets":[["b",["local","/b"],["manual"]],["a",["local","/a"],["manual"]]]})";
  auto data = read_plan_store_text(R"({"version":1,"jobs":[{"id":"j","spec":)" + spec +
                                   R"(,"enabled":false,"created_at":1,"updated_at":2,"next_run":5,)"
                                   R"("targets":[{"target_id":"a","next_run":7},{"target_id":"x"}]}]})");
  ASSERT_TRUE(data) << data.error().text();
  const auto& states = data->jobs.at(0).targets;
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[0], TargetState{.target_id = "b"});
  EXPECT_EQ(states[1].target_id, "a");
  EXPECT_EQ(states[1].next_run, 7);  // the older "next_run" is dropped when "targets" is there
}

TEST(PlanStoreFile, OpenSaveReopen) {
  testing::TempDir dir;
  const auto path = dir / "data" / "sync.json";
  {
    auto store = open_plan_store(path);
    ASSERT_TRUE(store) << store.error().text();
    EXPECT_FALSE(std::filesystem::exists(path));  // nothing written until the first change
    EXPECT_TRUE(std::filesystem::exists(dir / "data" / "sync.lock"));
    SyncData changed = store->data();
    changed.migrated_saved_jobs = true;
    ASSERT_TRUE(save_plan_store(*store, changed));
    EXPECT_TRUE(store->data().migrated_saved_jobs);
  }
  std::string expected = kEmptyStore;
  expected.replace(expected.find("false"), 5, "true");
  EXPECT_EQ(testing::read_text(path), expected);
  auto again = open_plan_store(path);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->data().migrated_saved_jobs);
}

TEST(PlanStoreFile, FailedSavesChangeNothing) {
  testing::TempDir dir;
  const auto path = dir / "sync.json";
  auto store = open_plan_store(path);
  ASSERT_TRUE(store);
  SyncData first = store->data();
  first.reporting.machine_name = "kept";
  ASSERT_TRUE(save_plan_store(*store, first));

  SyncData huge = first;
  huge.reporting.machine_name = std::string(kMaxPlanStoreBytes, 'x');
  auto full = save_plan_store(*store, huge);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().text(), kStoreFull);

  // A write that cannot happen (the folder made read-only) fails with the writer's error.
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  SyncData other = first;
  other.reporting.machine_name = "lost";
  auto refused = save_plan_store(*store, other);
  std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
  if (::geteuid() != 0) EXPECT_FALSE(refused);

  if (!refused) {
    EXPECT_EQ(store->data().reporting.machine_name, "kept");
    EXPECT_EQ(read_plan_store_text(testing::read_text(path)).value().reporting.machine_name, "kept");
  }
}

TEST(PlanStoreFile, OpeningFailures) {
  testing::TempDir dir;
  EXPECT_EQ(open_plan_store("sync.json").error().text(), kMissingDataDirectory);
  testing::write_text(dir / "sync.json", R"({"version":3})");
  EXPECT_EQ(open_plan_store(dir / "sync.json").error().text(), kStoreNewer);
  // The refused opening let the lock go again.
  testing::write_text(dir / "sync.json", R"({"version":1})");
  EXPECT_TRUE(open_plan_store(dir / "sync.json"));
  std::filesystem::create_directory(dir / "folder.json");
  auto io = open_plan_store(dir / "folder.json");
  ASSERT_FALSE(io);
  EXPECT_EQ(io.error().kind(), AppError::Kind::IoError);
}

SyncData store_with(std::size_t history, const std::string& message) {
  SyncData data;
  for (std::size_t i = 0; i < history; ++i) {
    RunRecord r;
    r.id = std::to_string(i);
    r.message = message;
    data.history.push_back(std::move(r));
  }
  return data;
}

// Runs `body` in a child process; answers its exit code (or 128 + the signal).
template <class F>
pid_t spawn(F body) {
  const pid_t pid = ::fork();
  if (pid == 0) _exit(body());
  return pid;
}

int wait_for(pid_t pid) {
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

TEST(PlanStoreProcesses, SecondProcessIsRefusedWhileTheFirstHoldsTheStore) {
  testing::TempDir dir;
  const auto path = dir / "sync.json";
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t holder = spawn([&] {
    auto store = open_plan_store(path);
    const char c = store ? '1' : '0';
    (void)!::write(ready[1], &c, 1);
    char wait = 0;
    (void)!::read(release[0], &wait, 1);
    return store ? 0 : 1;
  });
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, '1');

  auto refused = open_plan_store(path);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), kStoreLocked);
  EXPECT_EQ(refused.error().kind(), AppError::Kind::Sync);

  (void)!::write(release[1], "x", 1);
  EXPECT_EQ(wait_for(holder), 0);
  EXPECT_TRUE(open_plan_store(path));  // the lock went with the process
  for (int fd : {ready[0], ready[1], release[0], release[1]}) ::close(fd);
}

TEST(PlanStoreProcesses, KillDuringSavesLeavesTheOldOrTheNewFile) {
  testing::TempDir dir;
  const auto path = dir / "sync.json";
  // Two stores of about 2 MiB each, so that a kill often lands inside a write.
  const SyncData a = store_with(300, std::string(7000, 'a'));
  const SyncData b = store_with(300, std::string(7000, 'b'));
  const std::string text_a = store_text(a);
  const std::string text_b = store_text(b);
  std::mt19937 random(7);
  for (int round = 0; round < 12; ++round) {
    const pid_t writer = spawn([&] {
      auto store = open_plan_store(path);
      if (!store) return 1;
      for (int i = 0;; ++i) {
        if (!save_plan_store(*store, i % 2 == 0 ? a : b)) return 2;
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + random() % 80));
    ::kill(writer, SIGKILL);
    ASSERT_EQ(wait_for(writer), 128 + SIGKILL);
    if (!std::filesystem::exists(path)) continue;
    const std::string left = testing::read_text(path);
    EXPECT_TRUE(left == text_a || left == text_b) << "round " << round << ": " << left.size() << " bytes";
  }
}

TEST(PlanStoreFile, DamagedTextsNeverCrashTheReader) {
  // A store holding every record kind, damaged at random: each read answers opened or an error.
  const std::string base =
      R"({"version":1,"jobs":[{"id":"j","spec":)" + kSpecAB +
      R"(,"enabled":true,"created_at":1,"updated_at":2,"targets":[{"target_id":"a","blocked":{"run_id":"r","at":1,)"
      R"("report":[true,["x"],1,2,3,4,5,6,["s"]]}}]}],"connections":[["c","n",["google_drive","a",null,null,true],1,2]],)"
      R"("history":[["r",null,null,"n","restore",1,null,"running","Restoring…"]],"repositories":[["r","n",)"
      R"({"profile_id":"p","bucket":"b"},"F",1]],"reporting":{"place":["p","b"]},"collectors":[{"id":"c","name":"n","host":"h","port":1,"fingerprint":"f","paired_at":0}]})";
  ASSERT_EQ(opening_error(base), "opened");
  const std::string alphabet = "{}[]\",:0-9.eEtruefalsnl\\ \n\x80\xff";
  std::mt19937 random(12345);
  for (int i = 0; i < 20000; ++i) {
    std::string text = base;
    const int edits = 1 + static_cast<int>(random() % 4);
    for (int e = 0; e < edits; ++e) {
      const std::size_t at = random() % text.size();
      switch (random() % 3) {
        case 0: text[at] = alphabet[random() % alphabet.size()]; break;
        case 1: text.erase(at, 1 + random() % 8); break;
        default: text.insert(at, 1, alphabet[random() % alphabet.size()]); break;
      }
      if (text.empty()) text = "{";
    }
    const auto outcome = opening_error(text);
    EXPECT_TRUE(outcome == "opened" || outcome == kStoreUnreadable || outcome == kStoreNewer ||
                outcome == kStoreDamaged)
        << outcome;
  }
  // Deep nesting inside a skipped key is refused, not followed.
  EXPECT_EQ(opening_error(R"({"version":1,"x":)" + std::string(200, '[') + std::string(200, ']') + "}"), kStoreUnreadable);
}

}  // namespace
}  // namespace quelt::records
