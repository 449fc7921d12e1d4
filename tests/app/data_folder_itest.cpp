// The data folder and the log of the real program: what kill -9 during saves leaves behind,
// who may read the files (per-user and portable mode), and a standard output that nobody reads.

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "records/profile.hpp"
#include "records/secrets.hpp"
#include "support/channel_client.hpp"
#include "support/program.hpp"
#include "support/temp_dir.hpp"

namespace quelt::testing {
namespace {

using Json = nlohmann::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kOwnerFile = fs::perms::owner_read | fs::perms::owner_write;

// A profile that needs no server: adding and deleting it sends nothing.
Json offline_profile(const std::string& name) {
  return {{"name", name},
          {"credential_type",
           {{"type", "CustomEndpoint"},
            {"endpoint_url", "https://s3.example.com"},
            {"access_key_id", "AKIDEXAMPLE"},
            {"secret_access_key", "secret-of-" + name}}},
          {"region", nullptr},
          {"is_default", false}};
}

fs::perms mode_of(const fs::path& path) { return fs::symlink_status(path).permissions() & fs::perms::all; }

// The program started from a copy beside the built one, with the portable marker: its data
// folder is the copy's own `data`, never the build tree's.
class PortableInstall {
 public:
  PortableInstall() {
    const fs::path built = QUELT_DATA_EXECUTABLE;
    std::string pattern = (built.parent_path() / "portable-test-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    folder_ = pattern;
    std::error_code ec;
    fs::create_hard_link(built, executable(), ec);
    if (ec) fs::copy_file(built, executable());
    write_text(folder_ / "quelt-data.portable", "");
  }
  ~PortableInstall() {
    std::error_code ignored;
    fs::remove_all(folder_, ignored);
  }
  PortableInstall(const PortableInstall&) = delete;
  PortableInstall& operator=(const PortableInstall&) = delete;

  [[nodiscard]] fs::path executable() const { return folder_ / "quelt-data"; }
  [[nodiscard]] fs::path data_dir() const { return folder_ / "data"; }

 private:
  fs::path folder_;
};

std::vector<std::string> temp_files_in(const fs::path& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const auto name = entry.path().filename().string();
    if (name.starts_with(".tmp")) names.push_back(name);
  }
  return names;
}

// kill -9 at random moments of a stream of saves (several clients at once), then a start:
// no temporary file is left, secrets.json holds no secret that no profile names, and every
// profile whose add was answered is there.
TEST(DataFolderAfterKill, NoLeftoversAndNoLostProfile) {
  PortableInstall install;
  TestProgram program(install.executable());
  std::set<std::string> acknowledged;
  std::mutex acknowledged_mutex;
  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_ms(30, 400);
  constexpr int kRounds = 8;
  constexpr int kClients = 3;

  for (int round = 0; round <= kRounds; ++round) {
    program.start();
    SCOPED_TRACE(fmt::format("start {}", round));
    const fs::path data = install.data_dir();
    EXPECT_TRUE(temp_files_in(data).empty()) << fmt::format("{}", fmt::join(temp_files_in(data), ", "));

    std::set<std::string> named;
    if (fs::exists(data / "profiles.json")) {
      const auto stored = records::read_profiles_file(read_text(data / "profiles.json"));
      ASSERT_TRUE(stored) << stored.error();
      for (const auto& [id, profile] : stored->profiles) named.insert(records::secret_entry_name(profile));
      named.insert(stored->pending_secret_deletions.begin(), stored->pending_secret_deletions.end());
    }
    if (fs::exists(data / "secrets.json")) {
      const auto secrets = records::read_secrets_file(read_text(data / "secrets.json"));
      ASSERT_TRUE(secrets) << secrets.error();
      for (const auto& [key, secret] : secrets->secrets) EXPECT_TRUE(named.contains(key)) << "orphan secret " << key;
    }
    std::set<std::string> listed;
    for (const auto& profile : program.call_ok("list_profiles")) listed.insert(profile.at("name").get<std::string>());
    for (const auto& name : acknowledged) EXPECT_TRUE(listed.contains(name)) << "lost " << name;
    if (round == kRounds) break;

    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
      clients.emplace_back([&, c] {
        for (int i = 0; !stop; ++i) {
          const std::string name = fmt::format("r{}-c{}-{}", round, c, i);
          try {
            if (program.call("add_profile", {{"profile", offline_profile(name)}}).ok()) {
              std::scoped_lock lock(acknowledged_mutex);
              acknowledged.insert(name);
            }
          } catch (const std::exception&) {
            return;  // the program is gone
          }
        }
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms(random)));
    program.kill();
    stop = true;
    for (auto& client : clients) client.join();
  }
  EXPECT_GT(acknowledged.size(), 0U);
}

// Every file and folder of ours is owner-only: created so on a first start, and narrowed on a
// start over folders and files that an earlier version left readable by everybody.
class OwnerOnlyFiles : public ::testing::TestWithParam<bool> {};

TEST_P(OwnerOnlyFiles, DataAndLogFoldersAndEveryFileInThem) {
  const bool portable = GetParam();
  std::optional<PortableInstall> install;
  if (portable) install.emplace();
  TestProgram program(portable ? install->executable() : fs::path(QUELT_DATA_EXECUTABLE));
  const fs::path data = portable ? install->data_dir() : program.data_dir();
  const fs::path per_user = program.data_dir();  // panic.log's folder in both modes
  const fs::path logs = program.home() / ".local/state/vn.quelt.securedata/logs";
  const fs::path log_file = logs / "Quelt Secure Data.log";

  // First start: everything is created owner-only.
  program.start();
  ASSERT_TRUE(program.call("add_profile", {{"profile", offline_profile("first")}}).ok());
  program.stop();
  EXPECT_EQ(mode_of(data), fs::perms::owner_all);
  EXPECT_EQ(mode_of(logs), fs::perms::owner_all);
  for (const fs::path& file : {data / "profiles.json", data / "secrets.json.lock", log_file}) {
    EXPECT_EQ(mode_of(file), kOwnerFile) << file;
  }

  // What an earlier version left: folders 0755, files 0644, a log about to be rotated.
  const auto wide_folder = fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec;
  const auto wide_file = kOwnerFile | fs::perms::group_read | fs::perms::others_read;
  fs::create_directories(per_user);
  write_text(per_user / "panic.log", "Panic at x: y\nBacktrace:\n");
  write_text(data / "profiles.invalid-00000000-0000-4000-8000-000000000000.json", "{");
  write_text(data / "secrets.json", R"({"secrets": {}})");
  write_text(logs / "Quelt Secure Data.1.log", "older lines\n");
  write_text(log_file, std::string(39'990, 'x') + "\n");
  for (const auto& folder : {data, logs, per_user}) {
    fs::permissions(folder, wide_folder);
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (entry.is_regular_file()) fs::permissions(entry.path(), wide_file);
    }
  }

  program.start();
  ASSERT_TRUE(program.call("add_profile", {{"profile", offline_profile("second")}}).ok());
  // The lines of the start have rotated the nearly full log into a file of its own.
  EXPECT_LT(fs::file_size(log_file), 39'000U);
  for (const auto& folder : {data, logs, per_user}) {
    EXPECT_EQ(mode_of(folder), fs::perms::owner_all) << folder;
    std::size_t files = 0;
    for (const auto& entry : fs::directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      ++files;
      EXPECT_EQ(mode_of(entry.path()), kOwnerFile) << entry.path();
    }
    EXPECT_GT(files, 0U) << folder;
  }
  EXPECT_TRUE(fs::exists(data / "channel.json"));
  EXPECT_TRUE(fs::exists(per_user / "panic.log"));
}

INSTANTIATE_TEST_SUITE_P(Modes, OwnerOnlyFiles, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Portable" : "PerUser"; });

// Standard output is a pipe that nobody reads once the address line is out: heavy logging
// must hold up neither the tasks nor the channel's thread.
TEST(UnreadStandardOutput, TheProgramKeepsAnswering) {
  PortableInstall install;
  TestProgram program(install.executable());
  program.start();  // reads up to the address line, and not a byte more until the stop

  // Each add and delete logs its saves: together far more than a pipe holds.
  constexpr int kPairs = 600;
  for (int i = 0; i < kPairs; ++i) {
    const auto added = program.call("add_profile", {{"profile", offline_profile(fmt::format("p{}", i))}});
    ASSERT_TRUE(added.ok()) << i << ": " << added.body.dump();
    ASSERT_TRUE(program.call("delete_profile", {{"id", added.body.at("id")}}).ok()) << i;
  }
  const auto log_bytes = fs::file_size(program.home() / ".local/state/vn.quelt.securedata/logs/Quelt Secure Data.log") +
                         fs::file_size(program.home() / ".local/state/vn.quelt.securedata/logs/Quelt Secure Data.1.log");
  EXPECT_GT(log_bytes, 40'000U);

  // A refusal is logged on the channel's own thread; the channel must still answer afterwards.
  EXPECT_EQ(http_call(program.port(), post_call("/ipc/list_profiles", {}, "{}")).status, 403);
  EXPECT_TRUE(program.call("list_profiles").ok());
}

}  // namespace
}  // namespace quelt::testing
