// The self-update end to end: the test build of the program (its update source pointed at this
// test's release server, key and CA, package kind AppImage) against a local HTTPS server whose
// certificate comes from a test CA made with the openssl tool, serving a `latest.json` and a
// package signed with Debian's minisign. A good release is checked, downloaded with progress
// events, verified and installed: the AppImage file is replaced, the markers written, and the
// program starts again as the new file. Bad signatures, a manifest without the target and a
// download cut short install nothing.

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "support/channel_client.hpp"
#include "support/eventually.hpp"
#include "support/proc_stats.hpp"
#include "support/program.hpp"
#include "support/recorded_events.hpp"
#include "support/temp_dir.hpp"
#include "base/minisign.hpp"
#include "update/release_server.hpp"

namespace quelt::update {
namespace {

namespace fs = std::filesystem;
using testing::ReleaseServer;

constexpr const char* kTarget = "linux-x86_64-appimage";

std::string base64_file(const fs::path& path) {
  const std::string command = "base64 -w0 " + path.string() + " > " + path.string() + ".b64";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("base64 failed");
  return testing::read_text(path.string() + ".b64");
}

class SelfUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    if (std::system("command -v minisign >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "minisign is missing (scripts/setup installs it)";
    }
    if (!testing::make_test_ca(dir_.path())) GTEST_SKIP() << "the openssl tool is missing (scripts/setup installs it)";
    const auto key = [&](const char* name) {
      const std::string command = "minisign -G -W -p " + (dir_ / name).string() + ".pub -s " + (dir_ / name).string() +
                                  ".sec >/dev/null 2>&1";
      if (std::system(command.c_str()) != 0) throw std::runtime_error("minisign -G failed");
    };
    key("release");
    key("stranger");
    server_ = std::make_unique<ReleaseServer>(dir_.path());
    temp_ = dir_ / "tmp";
    fs::create_directories(temp_);

    // The new version: a script that notes how it was started and which markers it found, then
    // becomes the program again. Padding makes the download take several progress intervals.
    appimage_ = dir_ / "apps" / "Quelt.AppImage";
    fs::create_directories(appimage_.parent_path());
    testing::write_text(appimage_, "old AppImage");
    fs::permissions(appimage_, fs::perms::owner_all);
    // restart-args.txt is written last and appears whole (renamed into place), so a test that
    // sees it finds the copied markers complete.
    package_ = "#!/bin/sh\n"
               "dir=$(dirname \"$0\")\n"
               "data=\"$HOME/.local/share/vn.quelt.securedata\"\n"
               "cp \"$data/update-restart.json\" \"$data/update-installed.json\" \"$dir/\"\n"
               "printf '%s\\n' \"$@\" > \"$dir/restart-args.part\"\n"
               "mv \"$dir/restart-args.part\" \"$dir/restart-args.txt\"\n"
               "exec '" QUELT_DATA_UPDATETEST_EXECUTABLE "' \"$@\"\n";
    package_ += "# " + std::string(1536 * 1024, 'x') + "\n";
    server_->put("/quelt.AppImage", {package_, ReleaseServer::Delivery::Slow});

    program_ = std::make_unique<testing::TestProgram>(
        QUELT_DATA_UPDATETEST_EXECUTABLE,
        std::map<std::string, std::string>{{"QUELT_TEST_UPDATE_ENDPOINT", server_->url("/latest.json")},
                                           {"QUELT_TEST_UPDATE_PUBKEY", base64_file(dir_ / "release.pub")},
                                           {"QUELT_TEST_UPDATE_CA_FILE", (dir_ / "ca.pem").string()},
                                           {"QUELT_TEST_PACKAGE_KIND", "appimage"},
                                           {"APPIMAGE", appimage_.string()},
                                           {"TMPDIR", temp_.string()}});
  }

  /// What the program left in its temporary folder.
  std::vector<std::string> left_in_temp() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(temp_)) names.push_back(entry.path().filename().string());
    return names;
  }

  // The Base64 signature file of `content` made with the key `key`.
  std::string sign(const std::string& content, const char* key) {
    const auto file = dir_ / "to-sign";
    testing::write_text(file, content);
    const std::string command = "minisign -S -s " + (dir_ / key).string() + ".sec -m " + file.string() + " -x " +
                                file.string() + ".minisig -t 'quelt test' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("minisign -S failed");
    return base64_file(file.string() + ".minisig");
  }

  void serve_manifest(const std::string& version, const std::string& target, const std::string& signature) {
    const nlohmann::json manifest = {
        {"version", version},
        {"notes", "Faster and safer"},
        {"pub_date", "2026-12-15T10:00:00Z"},
        {"platforms", {{target, {{"url", server_->url("/quelt.AppImage")}, {"signature", signature}}}}}};
    server_->put("/latest.json", {manifest.dump()});
  }

  testing::TempDir dir_;
  std::unique_ptr<ReleaseServer> server_;
  std::unique_ptr<testing::TestProgram> program_;
  fs::path appimage_;
  fs::path temp_;
  std::string package_;
};

TEST_F(SelfUpdate, ChecksDownloadsVerifiesInstallsAndStartsTheNewVersion) {
  serve_manifest("9.9.9", kTarget, sign(package_, "release"));
  program_->start();
  testing::RecordedEvents events(*program_);
  const auto idle = program_->call_ok("update_status");
  EXPECT_EQ(idle["phase"], nlohmann::json({{"state", "idle"}}));
  EXPECT_TRUE(idle["manual"].is_null());

  const auto ready = program_->call_ok("update_check");
  EXPECT_EQ(ready["phase"], nlohmann::json({{"state", "ready"}, {"version", "9.9.9"}, {"notes", "Faster and safer"}}));
  EXPECT_TRUE(ready["last_checked"].is_number_integer());

  // checking, downloading from 0, progress with the announced size, ready.
  ASSERT_TRUE(events.wait_for([](const nlohmann::json& e) {
    return e["event"] == "update://changed" && e["payload"]["phase"]["state"] == "ready";
  }));
  std::vector<nlohmann::json> phases;
  for (const auto& e : events.seen()) {
    if (e["event"] == "update://changed") phases.push_back(e["payload"]["phase"]);
  }
  ASSERT_GE(phases.size(), 5u) << nlohmann::json(phases).dump();
  EXPECT_EQ(phases.front(), nlohmann::json({{"state", "checking"}}));
  EXPECT_EQ(phases[1], nlohmann::json({{"state", "downloading"}, {"version", "9.9.9"}, {"downloaded", 0}, {"total", nullptr}}));
  std::uint64_t last = 0;
  for (std::size_t i = 2; i + 1 < phases.size(); ++i) {
    SCOPED_TRACE(phases[i].dump());
    EXPECT_EQ(phases[i]["state"], "downloading");
    EXPECT_EQ(phases[i]["total"], package_.size());
    EXPECT_GT(phases[i]["downloaded"].get<std::uint64_t>(), last);
    last = phases[i]["downloaded"].get<std::uint64_t>();
  }
  EXPECT_EQ(testing::read_text(appimage_), "old AppImage") << "nothing is written before the installation";
  // The verified package waits in an owner-only file of a private folder.
  const auto waiting = left_in_temp();
  ASSERT_EQ(waiting.size(), 1u);
  EXPECT_EQ(fs::status(temp_ / waiting[0]).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(temp_ / waiting[0] / "quelt-data.AppImage").permissions(),
            fs::perms::owner_read | fs::perms::owner_write);

  const auto busy = program_->call_ok("update_busy");
  EXPECT_EQ(busy, nlohmann::json({{"backups", 0}, {"transfers", 0}}));
  const auto old_pid = program_->pid();
  // The answer may be lost to the shutdown that the restart begins with.
  const auto installed = program_->call("update_install");
  if (installed.status != 0) {
    EXPECT_TRUE(installed.ok()) << installed.body.dump();
  }

  // The new version ran: the file replaced, executable, started with the old arguments while the
  // markers were there, and it is the program again, answering on a new channel.
  const auto args_file = appimage_.parent_path() / "restart-args.txt";
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(args_file); })) << program_->output();
  EXPECT_EQ(testing::read_text(appimage_), package_);
  EXPECT_NE(fs::status(appimage_).permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(testing::read_text(args_file), "--headless\n--port\n0\n");
  const auto marker = nlohmann::json::parse(testing::read_text(appimage_.parent_path() / "update-restart.json"));
  EXPECT_EQ(marker["version"], "9.9.9");
  EXPECT_EQ(marker["hidden"], false);
  EXPECT_EQ(testing::read_text(appimage_.parent_path() / "update-installed.json"),
            R"({"version":"9.9.9","notes":"Faster and safer"})");
  EXPECT_EQ(program_->pid(), old_pid);
  EXPECT_TRUE(left_in_temp().empty()) << "the installed package outlived the restart";

  // The second address line is the new program's.
  const std::regex listening(R"(listening on http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))");
  int address_lines = 0;
  program_->wait_for_line([&](std::string_view line) {
    return std::regex_search(line.begin(), line.end(), listening) && ++address_lines == 2;
  });
  const std::string output = program_->output();
  std::vector<std::smatch> found(std::sregex_iterator(output.begin(), output.end(), listening), std::sregex_iterator());
  ASSERT_EQ(found.size(), 2u) << output;
  const auto reply = testing::post_command(static_cast<std::uint16_t>(std::stoi(found[1][1])), found[1][2], "update_status");
  ASSERT_EQ(reply.status, 200) << reply.body;
  const auto restarted = nlohmann::json::parse(reply.body);
  EXPECT_EQ(restarted["phase"], nlohmann::json({{"state", "idle"}}));
  // The markers named another version than the one that started, so neither was taken.
  EXPECT_TRUE(restarted["installed"].is_null());
  EXPECT_FALSE(fs::exists(program_->data_dir() / "update-restart.json"));
  EXPECT_NE(output.find("Update 9.9.9 downloaded and verified"), std::string::npos);
  EXPECT_NE(output.find("Update 9.9.9 installed; restarting"), std::string::npos);
}

TEST_F(SelfUpdate, APackageThatFailsIsNeverInstalled) {
  const auto stranger = sign(package_, "stranger");
  const auto other_file = sign(package_ + "tampered", "release");
  const auto good = sign(package_, "release");
  program_->start();
  struct Case {
    std::string name;
    std::function<void()> serve;
    nlohmann::json phase;
  };
  const std::vector<Case> cases = {
      {"signed with another key", [&] { serve_manifest("9.9.9", kTarget, stranger); },
       {{"state", "failed"}, {"message", "The update was signed with another key than this program trusts."}}},
      {"signature of another file", [&] { serve_manifest("9.9.9", kTarget, other_file); },
       {{"state", "failed"}, {"message", "The update's signature does not match the package."}}},
      {"signature that is not minisign", [&] { serve_manifest("9.9.9", kTarget, "bm90IGEgc2lnbmF0dXJl"); },
       {{"state", "failed"}, {"message", "The update signature is not a minisign signature."}}},
      {"manifest without the target", [&] { serve_manifest("9.9.9", "linux-x86_64-deb", good); },
       {{"state", "up_to_date"}}},
      {"release not newer", [&] { serve_manifest("0.1.2", kTarget, good); }, {{"state", "up_to_date"}}},
      {"manifest missing", [&] { server_->put("/latest.json", {"gone", ReleaseServer::Delivery::Whole, 404}); },
       {{"state", "failed"}, {"message", "The update server answered 404 for the release manifest."}}},
      {"download cut short",
       [&] {
         serve_manifest("9.9.9", kTarget, good);
         server_->put("/quelt.AppImage", {package_, ReleaseServer::Delivery::CutShort});
       },
       {{"state", "failed"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.serve();
    auto phase = program_->call_ok("update_check")["phase"];
    if (c.name == "download cut short") {
      EXPECT_TRUE(phase["message"].get<std::string>().starts_with("The download of the update failed: ")) << phase;
      phase.erase("message");
    }
    EXPECT_EQ(phase, c.phase);
    const auto install = program_->call("update_install");
    EXPECT_EQ(install.error(), "No update is ready to install.");
  }
  EXPECT_EQ(testing::read_text(appimage_), "old AppImage");
  EXPECT_FALSE(fs::exists(program_->data_dir() / "update-restart.json"));
  EXPECT_FALSE(fs::exists(program_->data_dir() / "update-installed.json"));
  EXPECT_TRUE(program_->wait_for_text("The update feed has no package for linux-x86_64-appimage")) << program_->output();
}

TEST_F(SelfUpdate, ABodyThatStreamsPastTheLimitIsRefusedWithoutFillingMemory) {
  constexpr std::uint64_t kStreamed = 3ull << 30;
  constexpr long kMemoryLimitKib = 64 * 1024;
  serve_manifest("9.9.9", kTarget, sign(package_, "release"));
  server_->put("/quelt.AppImage", {"", ReleaseServer::Delivery::Stream, 200, kStreamed});
  program_->start();
  // The check reads a whole gibibyte before it refuses: slow on a loaded machine.
  const auto phase = program_->call_ok("update_check", nlohmann::json::object(), std::chrono::minutes(10))["phase"];
  EXPECT_EQ(phase, nlohmann::json({{"state", "failed"}, {"message", "The update package is too large."}}));
  // The package went to a file as it arrived (and with the refusal, the file went too).
  EXPECT_LT(testing::peak_resident_kib(program_->pid()), kMemoryLimitKib);
  EXPECT_TRUE(left_in_temp().empty());
  EXPECT_EQ(testing::read_text(appimage_), "old AppImage");
}

TEST_F(SelfUpdate, TheShippedProgramIsADevelopmentBuildThatNeverChecks) {
  testing::TestProgram shipped(QUELT_DATA_EXECUTABLE);
  shipped.start();
  const auto status = shipped.call_ok("update_check");
  EXPECT_EQ(status["manual"], "development");
  EXPECT_EQ(status["phase"], nlohmann::json({{"state", "idle"}}));
  EXPECT_TRUE(status["last_checked"].is_null());
}

}  // namespace
}  // namespace quelt::update
