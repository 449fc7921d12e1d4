// The real program started headless: the printed address, channel.json, the channel itself and
// the hand-over of a second start, with two real processes.

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <regex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "shell/single_instance.hpp"
#include "support/channel_client.hpp"
#include "support/child_process.hpp"
#include "support/proc_stats.hpp"
#include "support/temp_dir.hpp"

namespace quelt::shell {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ChildProcess;

constexpr std::string_view kListeningPrefix = "Quelt Secure Data is listening on ";

// A home folder and runtime folder of its own for each test, and the program started in them.
class HeadlessProgramTest : public ::testing::Test {
 protected:
  HeadlessProgramTest() {
    fs::create_directories(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    fs::create_directories(work);
    fs::create_directories(home);
  }

  std::unique_ptr<ChildProcess> start(std::vector<std::string> args, const fs::path& cwd,
                                      std::optional<rlim_t> open_files_limit = std::nullopt) {
    args.insert(args.begin(), QUELT_DATA_EXECUTABLE);
    // No DISPLAY and no WAYLAND_DISPLAY: a start without a display runs headless as well.
    return std::make_unique<ChildProcess>(
        std::move(args), testing::test_environment({{"HOME", home.string()}, {"XDG_RUNTIME_DIR", runtime.string()}}),
        cwd, open_files_limit);
  }

  // Starts the first instance and reads its address from the one printed line.
  void start_first(std::vector<std::string> args = {"--headless", "--port", "0"},
                   std::optional<rlim_t> open_files_limit = std::nullopt) {
    first = start(std::move(args), home, open_files_limit);
    const auto line = first->wait_for_line([](std::string_view l) { return l.starts_with(kListeningPrefix); });
    ASSERT_TRUE(line) << first->output();
    std::smatch m;
    const std::string text = *line;
    ASSERT_TRUE(std::regex_match(text, m, std::regex(R"(Quelt Secure Data is listening on http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]{64}))")))
        << text;
    port = static_cast<std::uint16_t>(std::stoi(m[1]));
    token = m[2];
  }

  testing::TempDir dir;
  fs::path home = dir / "home";
  fs::path runtime = dir / "run";
  fs::path work = dir / "work";
  fs::path data_dir = home / ".local/share/vn.quelt.securedata";
  std::unique_ptr<ChildProcess> first;
  std::uint16_t port = 0;
  std::string token;
};

TEST_F(HeadlessProgramTest, PrintsItsAddressAndAnswersOnTheChannel) {
  start_first();

  const fs::path channel_file = data_dir / "channel.json";
  ASSERT_TRUE(fs::exists(channel_file));
  EXPECT_EQ(fs::status(channel_file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  const json channel = json::parse(testing::read_text(channel_file));
  EXPECT_EQ(channel, (json{{"url", "http://127.0.0.1:" + std::to_string(port) + "/"}, {"token", token}}));

  const auto info = testing::post_command(port, token, "get_log_file_info");
  ASSERT_EQ(info.status, 200) << info.body;
  const json body = json::parse(info.body);
  for (const char* key : {"log_file_path", "log_dir_path", "panic_log_path", "panic_log_exists"}) {
    EXPECT_TRUE(body.contains(key)) << key << " in " << info.body;
  }
  EXPECT_EQ(body.size(), 4u);

  // The shell's file dialogs need the window layer, which a headless program has not.
  const auto dialog = testing::post_command(port, token, "shell.dialog.open");
  EXPECT_EQ(dialog.status, 400);
  EXPECT_EQ(dialog.body, R"("File dialogs are not available in this window.")");

  testing::HttpCall no_token = testing::post_call("/ipc/list_objects", {}, "{}");
  EXPECT_EQ(testing::http_call(port, no_token).status, 403);

  // Exactly one address line, and the token never reaches the log file.
  const std::string& out = first->output();
  EXPECT_EQ(out.find(kListeningPrefix), out.rfind(kListeningPrefix));
  const std::string log = testing::read_text(body["log_file_path"].get<std::string>());
  EXPECT_EQ(log.find(token), std::string::npos);

  first->signal(SIGTERM);
  EXPECT_EQ(first->wait_exit(), 0) << first->output();
  EXPECT_FALSE(fs::exists(channel_file));
  EXPECT_FALSE(fs::exists(runtime / kInstanceSocketName));
}

TEST_F(HeadlessProgramTest, SecondStartHandsItsFilesToTheFirst) {
  // Without --headless: with no display the program runs headless all the same.
  start_first({"--port", "0"});

  auto second = start({"--upload", "a.txt", "sub/b.txt"}, work);
  EXPECT_EQ(second->wait_exit(), 0) << second->output();
  EXPECT_EQ(second->output().find(kListeningPrefix), std::string::npos) << second->output();

  const std::string expected = "Second start asks to upload 2 file(s): " + (work / "a.txt").string() + ", " +
                               (work / "sub/b.txt").string();
  const auto line = first->wait_for_line([&](std::string_view l) { return l.ends_with(expected); });
  EXPECT_TRUE(line) << first->output();

  // The first one still serves its channel afterwards.
  EXPECT_EQ(testing::post_command(port, token, "get_log_file_info").status, 200);
}

TEST_F(HeadlessProgramTest, SecondStartWhileOutOfFileHandlesWaitsWithoutSpinning) {
  constexpr rlim_t kHandles = 64;
  start_first({"--headless", "--port", "0"}, kHandles);
  namespace net = boost::asio;
  net::io_context io;
  std::vector<std::unique_ptr<net::ip::tcp::socket>> idle;
  for (rlim_t i = 0; i < 2 * kHandles; ++i) {
    idle.push_back(std::make_unique<net::ip::tcp::socket>(io));
    idle.back()->connect({net::ip::make_address_v4("127.0.0.1"), port});
  }
  // Until the channel has used up the handles on them.
  ASSERT_TRUE(first->wait_for_line(
      [](std::string_view l) { return l.find("Accepting a connection failed") != std::string_view::npos; },
      std::chrono::seconds(60)))
      << first->output().substr(0, 4000);

  // The second start's message waits in the socket's queue while the first has no handle for it.
  auto second = start({"--upload", "a.txt"}, work);
  EXPECT_EQ(second->wait_exit(), 0) << second->output();
  const auto cpu_before = testing::cpu_time(first->pid());
  const auto wall_before = std::chrono::steady_clock::now();
  first->wait_for_line([](std::string_view) { return false; }, std::chrono::seconds(2));
  const auto cpu_used = testing::cpu_time(first->pid()) - cpu_before;
  const std::chrono::duration<double> wall = std::chrono::steady_clock::now() - wall_before;
  EXPECT_LT(cpu_used.count(), 0.3 * wall.count()) << "an accept loop spins";

  idle.clear();
  const auto line = first->wait_for_line(
      [](std::string_view l) { return l.find("Second start asks to upload 1 file(s)") != std::string_view::npos; },
      std::chrono::seconds(20));
  EXPECT_TRUE(line) << first->output().substr(0, 4000);
  // One warning per episode without handles: under load a handle may be free for a moment, one
  // accept goes through ("again" is logged) and the next episode gets a warning of its own. An
  // episode ends in the log only with an accept that goes through, and the accept after the
  // hand-over may meet the limit with nothing waiting (the kernel takes the handle first): the
  // last episode may still be open.
  const std::string out = first->output();
  const auto failed = testing::count_lines_with(out, "Accepting a second start failed");
  const auto again = testing::count_lines_with(out, "Accepting second starts again after");
  EXPECT_GE(failed, 1u) << out.substr(0, 6000);
  EXPECT_TRUE(failed == again || failed == again + 1) << out.substr(0, 6000);
}

TEST_F(HeadlessProgramTest, RefusesABadPortAndABusyPort) {
  auto bad = start({"--headless", "--port", "http"}, home);
  EXPECT_EQ(bad->wait_exit(), 2);
  EXPECT_NE(bad->output().find("Invalid value for --port"), std::string::npos) << bad->output();

  start_first();
  // A second instance of its own (another runtime folder) cannot take the same port.
  const fs::path other_runtime = dir / "run2";
  fs::create_directories(other_runtime);
  fs::permissions(other_runtime, fs::perms::owner_all);
  ChildProcess busy({QUELT_DATA_EXECUTABLE, "--headless", "--port", std::to_string(port)},
                    testing::test_environment({{"HOME", (dir / "home2").string()},
                                               {"XDG_RUNTIME_DIR", other_runtime.string()}}),
                    home);
  EXPECT_EQ(busy.wait_exit(), 1);
  EXPECT_NE(busy.output().find("Cannot listen on 127.0.0.1:" + std::to_string(port)), std::string::npos)
      << busy.output();
}

}  // namespace
}  // namespace quelt::shell
