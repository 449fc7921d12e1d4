#pragma once
// Encrypted plans as their integration tests drive them: the real program (a home and data
// folder of its own) with its channel calls, the test's folder with the source, the keys the
// test learnt (checked against the program's output when the test ends), bare restic on a local
// repository, the restic processes of one data folder, and the program with the stand-in of a
// later restic (tests/syncjobs/standin_restic.py) with the calls it saw.
//
// Threads: the test's own; the programs run as child processes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "commands/copy_gateway.hpp"
#include "engines/restic/keys.hpp"
#include "records/backup/plan.hpp"
#include "support/channel_client.hpp"
#include "support/child_process.hpp"
#include "support/program.hpp"
#include "support/s3_env.hpp"
#include "syncjobs/copy_step_fixture.hpp"

namespace quelt::syncjobs::encrypted_test {

namespace fs = std::filesystem;
using Json = nlohmann::json;

inline constexpr std::chrono::seconds kRunWait{300};
inline constexpr std::chrono::seconds kCommandWait{120};

using quelt::testing::env_text;

// A program of its own (home, data folder) and the calls the tests make through its channel.
class Client {
 public:
  explicit Client(std::map<std::string, std::string> env = {}) : program_(QUELT_DATA_EXECUTABLE, std::move(env)) {
    program_.start();
  }

  Json ok(const std::string& command, const Json& args = Json::object()) {
    auto reply = program_.call(command, args, kCommandWait);
    if (!reply.ok()) throw std::runtime_error(command + " refused: " + reply.body.dump());
    return reply.body;
  }
  // The refusal's message of a command that must fail.
  std::string refused(const std::string& command, const Json& args) {
    auto reply = program_.call(command, args, kCommandWait);
    EXPECT_FALSE(reply.ok()) << command << ": " << reply.body.dump();
    return reply.error();
  }

  // Saves an encrypted plan of `source` into `destination` (a folder of this computer is made
  // first: a missing one is a drive that is not connected); answers its id and target id.
  // `edit` changes the plan before it is saved.
  std::pair<std::string, std::string> save_plan(const fs::path& source, const records::Place& destination,
                                                records::Retention retention, std::uint32_t bandwidth_kib = 0,
                                                const std::function<void(records::PlanSpec&)>& edit = {}) {
    if (const auto* local = std::get_if<records::LocalPlace>(&destination)) fs::create_directories(local->path);
    records::PlanSpec spec;
    spec.name = "Ledger";
    spec.source = records::LocalSource{source.string()};
    records::Target target;
    target.destination = destination;
    target.schedule = records::ManualSchedule{};
    target.engine = records::Engine::Encrypted;
    target.retention = retention;
    target.bandwidth_kib = bandwidth_kib;
    spec.targets.push_back(target);
    if (edit) edit(spec);
    const Json saved =
        ok("sync_save_job",
           {{"id", nullptr}, {"spec", Json::parse(records::write_compact(spec).value())}, {"sourceSecret", nullptr}});
    return {saved.at("id"), saved.at("spec").at("targets").at(0).at("id")};
  }

  // Starts a run of the plan's target; answers its run id.
  std::string start(const std::pair<std::string, std::string>& plan) {
    const Json ids = ok("sync_run_job", {{"id", plan.first}, {"targetId", plan.second}});
    return ids.at(0);
  }
  Json run(const std::pair<std::string, std::string>& plan) { return finished(start(plan)); }
  Json finished(const std::string& run_id) {
    const auto until = std::chrono::steady_clock::now() + kRunWait;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& record : ok("sync_list_history", {{"jobId", nullptr}})) {
        if (record.at("id") == run_id && record.at("status") != "running") {
          // The history shows the end once the result is saved; the run is also waited out of
          // the running list, so that the next step never races the run's last events.
          while (still_running(run_id) && std::chrono::steady_clock::now() < until) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
          }
          return record;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ADD_FAILURE() << "run " << run_id << " did not finish";
    return nullptr;
  }
  bool still_running(const std::string& run_id) {
    for (const auto& plan : ok("sync_list_jobs")) {
      for (const auto& running : plan.at("running")) {
        if (running.at("run_id") == run_id) return true;
      }
    }
    return false;
  }
  void cancel(const std::string& run_id) { ok("sync_cancel_run", {{"id", run_id}}); }
  // Whether a run of a plan reports `phase` now.
  bool reports(std::string_view phase) {
    for (const auto& plan_json : ok("sync_list_jobs")) {
      for (const auto& running : plan_json.at("running")) {
        const auto& progress = running.at("progress");
        if (progress.is_object() && progress.at("phase") == phase) return true;
      }
    }
    return false;
  }

  Json repositories() { return ok("backup_list_repositories"); }
  Json snapshots(const std::string& repository_id) {
    return ok("backup_list_snapshots", {{"repositoryId", repository_id}});
  }
  static Json restore_request(const std::string& repository_id, const std::string& snapshot_id, const fs::path& target,
                              const Json& root = nullptr) {
    return {{"request",
             {{"repository_id", repository_id}, {"snapshot_id", snapshot_id}, {"root", root}, {"target", target.string()}}}};
  }
  std::string start_restore(const std::string& repository_id, const std::string& snapshot_id, const fs::path& target,
                            const Json& root = nullptr) {
    return ok("backup_restore_snapshot", restore_request(repository_id, snapshot_id, target, root));
  }
  Json restore(const std::string& repository_id, const std::string& snapshot_id, const fs::path& target,
               const Json& root = nullptr) {
    return finished(start_restore(repository_id, snapshot_id, target, root));
  }

  // The program's events from now on.
  testing::EventClient& events() {
    if (!events_) {
      events_.emplace(program_.port(),
                      std::vector<std::pair<std::string, std::string>>{{"Authorization", "Bearer " + program_.token()}});
    }
    return *events_;
  }
  // The "sync-progress" payloads of `run_id` among the events that came so far.
  std::vector<Json> progress_of(const std::string& run_id) {
    std::vector<Json> out;
    while (auto text = events().receive(std::chrono::milliseconds(300))) {
      const Json e = Json::parse(*text, nullptr, false);
      if (e.is_object() && e.value("event", "") == "sync-progress" && e.at("payload").value("run_id", "") == run_id) {
        out.push_back(e.at("payload"));
      }
    }
    return out;
  }

  testing::TestProgram program_;
  std::optional<testing::EventClient> events_;
};

// The restic processes that serve a program's data folder (its cache folder in their
// environment).
inline std::vector<pid_t> restic_processes(const fs::path& data_dir) {
  std::vector<pid_t> out;
  const std::string marker = "RESTIC_CACHE_DIR=" + (data_dir / "backup-cache").string();
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream environ(entry.path() / "environ", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(environ)), std::istreambuf_iterator<char>());
    if (text.find(marker + '\0') != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

// Waits at most `limit` for `done`.
inline bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = kRunWait) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

class EncryptedRunsFixture : public testing::GatewayBuckets {
 protected:
  void SetUp() override { fs::create_directories(source()); }
  void TearDown() override {
    for (auto* client : {&first_, &second_, &later_}) {
      if (!*client) continue;
      const std::string output = (*client)->program_.output();
      for (const auto& secret : secrets_) EXPECT_EQ(output.find(secret), std::string::npos) << "a secret was logged";
    }
    GatewayBuckets::TearDown();
  }
  Client& first() {
    if (!first_) first_.emplace();
    return *first_;
  }
  Client& second() {
    if (!second_) second_.emplace();
    return *second_;
  }
  // The program whose restic is the stand-in of a later version. Inherited variables that restic
  // would read are set too: the stand-in refuses any that reaches it.
  Client& later() {
    if (!later_) {
      fs::create_directories(standin_dir());
      later_.emplace(std::map<std::string, std::string>{
          {"QUELT_RESTIC", QUELT_SOURCE_DIR "/tests/syncjobs/standin_restic.py"},
          {"STANDIN_RESTIC_DIR", standin_dir().string()},
          {"RESTIC_PASSWORD_FILE", (dir_ / "no-such-password").string()},
          {"RESTIC_COMPRESSION", "max"}});
    }
    return *later_;
  }
  fs::path source() const { return dir_ / "source"; }
  fs::path standin_dir() const { return dir_ / "standin"; }

  void write_source() {
    testing::write_text(source() / "ledger.csv", "date,amount\n2026-01-01,10\n");
    testing::write_text(source() / "scans/page1.bin", testing::random_bytes(300'000, 1));
    testing::write_text(source() / "scans/deep/page2.bin", testing::random_bytes(70'000, 2));
    testing::write_text(source() / "notes.txt", std::string(200'000, 'n'));
  }

  // The stand-in's switches (files in its folder, see standin_restic.py).
  void set_switch(const std::string& name, const std::string& value = "") {
    testing::write_text(standin_dir() / name, value);
  }
  void clear_switch(const std::string& name) {
    fs::remove(standin_dir() / name);
    fs::remove(standin_dir() / ("held-" + name.substr(name.find('-') + 1)));
  }
  // The arguments of each call the stand-in saw, in order.
  std::vector<std::vector<std::string>> standin_calls() const {
    std::vector<std::vector<std::string>> out;
    const fs::path log = standin_dir() / "calls.jsonl";
    if (!fs::exists(log)) return out;
    std::istringstream lines(testing::read_text(log));
    for (std::string line; std::getline(lines, line);) out.push_back(Json::parse(line).at("args"));
    return out;
  }
  // The subcommand of each call (the first argument after the "-o" options).
  std::vector<std::string> standin_verbs() const {
    std::vector<std::string> out;
    for (const auto& call : standin_calls()) {
      std::size_t i = 0;
      while (i + 1 < call.size() && call[i] == "-o") i += 2;
      out.push_back(i < call.size() ? call[i] : "");
    }
    return out;
  }
  void forget_standin_calls() { fs::remove(standin_dir() / "calls.jsonl"); }

  // The key of the repository through its saved key file (the tests' own look at restic).
  std::string saved_key(Client& client, const std::string& repository_id) {
    const fs::path file = dir_ / ("key-" + repository_id + ".queltkey");
    client.ok("backup_save_key_file", {{"repositoryId", repository_id}, {"path", file.string()}});
    const std::string key = Json::parse(testing::read_text(file)).at("key");
    secrets_.push_back(key);
    secrets_.push_back(engines::derive_engine_password(key));
    return key;
  }

  std::vector<std::string> bare_argv(const fs::path& repository, std::vector<std::string> args) const {
    std::vector<std::string> argv = {"/usr/bin/restic", "--no-cache", "-r", repository.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  std::map<std::string, std::string> bare_env(const std::string& key) const {
    return testing::test_environment({{"RESTIC_PASSWORD", engines::derive_engine_password(key)}});
  }
  // Bare restic on a local repository: its exit code and output.
  std::pair<int, std::string> bare_restic(const fs::path& repository, const std::string& key,
                                          std::vector<std::string> args) {
    testing::ChildProcess restic(bare_argv(repository, std::move(args)), bare_env(key), dir_.path());
    const int code = restic.wait_exit(std::chrono::seconds(300)).value_or(-1);
    return {code, restic.output()};
  }

  // The restored copy of the source below a restore's target folder (restic keeps the path).
  fs::path restored(const fs::path& target) const { return target / source().relative_path(); }

  testing::TempDir dir_;
  std::optional<Client> first_;
  std::optional<Client> second_;
  std::optional<Client> later_;
  std::vector<std::string> secrets_;
};

}  // namespace quelt::syncjobs::encrypted_test
