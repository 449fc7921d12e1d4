// The collector commands through the real program's channel against the
// stand-in collector on loopback: pairing by code (and every refusal of it),
// the list with the plans that use a collector, info following a reinstalled
// collector to its new id with its plans, the check of an image source, a
// settings change that moves the collector to another port, forgetting (with a
// collector that no longer answers), a collector gone in the middle of a call,
// and a credential store that cannot be read, which never makes a new identity.

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <string>

#include "records/backup/plan.hpp"
#include "records/record.hpp"
#include "standin.hpp"
#include "support/program.hpp"
#include "support/s3_env.hpp"
#include "support/secret_service.hpp"
#include "support/temp_dir.hpp"

namespace quelt::collector {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
namespace fs = std::filesystem;
using quelt::testing::TestProgram;
using testing::free_port;
using testing::StandinCollector;

using quelt::testing::read_text;
using quelt::testing::write_text;

// The same code with the other digit in its last place: the fingerprint half no
// longer matches.
std::string with_other_fingerprint(std::string code) {
  code.back() = code.back() == '0' ? '1' : '0';
  return code;
}

// ... and with another secret.
std::string with_other_secret(std::string code) {
  code.front() = code.front() == '0' ? '1' : '0';
  return code;
}

class CollectorCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    QUELT_REQUIRE_STANDIN();
    // The program keeps its collector identity in the credential store.
    QUELT_REQUIRE_SECRET_SERVICE();
    if (auto failed = testing::make_shared_client_identity()) FAIL() << *failed;
    write_text(id_file(), "standin-first");
    write_text(disk(), std::string(1 << 20, 'd'));
  }

  TestProgram& program() {
    if (!program_) {
      program_ = std::make_unique<TestProgram>(QUELT_DATA_EXECUTABLE);
      program_->start();
    }
    return *program_;
  }

  StandinCollector standin(std::vector<std::string> more = {}) {
    std::vector<std::string> switches{"--collector-id-file",    id_file().string(), "--disk",
                                      "sda=" + disk().string(), "--hostname",       "db-server"};
    switches.insert(switches.end(), more.begin(), more.end());
    return StandinCollector(std::move(switches));
  }

  Json pair(const StandinCollector& collector) {
    return program().call_ok("collector_pair",
                             {{"host", "127.0.0.1"}, {"port", collector.port()}, {"code", collector.code()}});
  }

  // Saves a plan whose source is the collector `collector_id`.
  std::string save_plan(const std::string& name, const std::string& collector_id) {
    records::PlanSpec spec;
    spec.name = name;
    records::ImageSource image;
    image.platform = records::ImagePlatform::Collector;
    image.collector_id = collector_id;
    image.machines = {"sda"};
    spec.source = image;
    records::Target target;
    target.destination = records::LocalPlace{(dir_.path() / "images").string()};
    target.schedule = records::ManualSchedule{};
    spec.targets.push_back(target);
    const Json saved = program().call_ok(
        "sync_save_job",
        {{"id", nullptr}, {"spec", Json::parse(records::write_compact(spec).value())}, {"sourceSecret", nullptr}});
    return saved["id"];
  }

  Json list() { return program().call_ok("collector_list"); }

  fs::path id_file() const { return dir_.path() / "collector-id"; }
  fs::path disk() const { return dir_.path() / "sda.img"; }

  quelt::testing::TempDir dir_;
  std::unique_ptr<TestProgram> program_;
};

TEST_F(CollectorCommands, PairListInfoCheckAndForget) {
  auto collector = standin();
  EXPECT_EQ(list(), Json::array());

  // The code as a user may type it: lower case, spaces in place of dashes; the
  // host with spaces.
  std::string typed = collector.code();
  for (auto& c : typed) c = c == '-' ? ' ' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const Json paired =
      program().call_ok("collector_pair", {{"host", "  127.0.0.1 "}, {"port", collector.port()}, {"code", typed}});
  const Json& link = paired["link"];
  EXPECT_EQ(link["id"], "standin-first");
  EXPECT_EQ(link["name"], "db-server");
  EXPECT_EQ(link["host"], "127.0.0.1");
  EXPECT_EQ(link["port"], collector.port());
  EXPECT_EQ(link["fingerprint"], collector.fingerprint());
  EXPECT_EQ(link["os_name"], "Debian GNU/Linux 12");
  EXPECT_EQ(link["connection_id"], "");
  EXPECT_EQ(paired["info"]["disks"][0]["id"], "sda");
  EXPECT_EQ(paired["warning"], "");
  const auto pair_call = collector.wait_for("call", "Pair");
  ASSERT_TRUE(pair_call);
  EXPECT_TRUE((*pair_call)["request"]["name"].get<std::string>().starts_with("Quelt Secure Data on "));

  // Paired again: the same link, its first pairing time kept.
  const Json again = pair(collector);
  EXPECT_EQ(again["link"]["paired_at"], link["paired_at"]);
  ASSERT_EQ(list().size(), 1U);

  const std::string plan = save_plan("Nightly disks", "standin-first");
  save_plan("Weekly disks", "standin-first");
  Json entries = list();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0]["plans"], Json::array({"Nightly disks", "Weekly disks"}));
  EXPECT_EQ(entries[0]["fingerprint"], collector.fingerprint());

  // The check sends the source's request with its texts trimmed and answers the
  // reply as it is.
  records::ImageSource source;
  source.platform = records::ImagePlatform::Collector;
  source.collector_id = "standin-first";
  source.machines = {"sda"};
  source.snapshot_size = " 10G ";
  source.exclude = {" /var/cache ", "  "};
  const Json check =
      program().call_ok("collector_check", {{"source", Json::parse(records::write_compact(source).value())}});
  EXPECT_EQ(check["ok"], true);
  EXPECT_EQ(check["disks"][0]["size"], 1 << 20);
  const auto check_call = collector.wait_for("call", "Check");
  ASSERT_TRUE(check_call);
  EXPECT_EQ((*check_call)["request"]["snapshot_size"], "10G");
  EXPECT_EQ((*check_call)["request"]["exclude"], Json::array({"/var/cache", ""}));

  // The plan form's listing of the same source: the collector's disks by id and size.
  const Json machines = program().call_ok(
      "sync_list_machines",
      {{"source", Json::parse(records::write_compact(source).value())}, {"secret", nullptr}, {"jobId", nullptr}}, 60s);
  EXPECT_EQ(machines, Json::parse(R"([{"name": "sda", "detail": "0.0 GB"}])"));

  // Reinstalled: a new collector id with the same certificate. Info moves the
  // link and its plans.
  write_text(id_file(), "standin-second");
  const Json info = program().call_ok("collector_info", {{"id", "standin-first"}});
  EXPECT_EQ(info["collector_id"], "standin-second");
  EXPECT_EQ(info["hostname"], "db-server");
  entries = list();
  ASSERT_EQ(entries.size(), 1U);
  EXPECT_EQ(entries[0]["id"], "standin-second");
  EXPECT_EQ(entries[0]["plans"].size(), 2U);
  for (const auto& job : program().call_ok("sync_list_jobs")) {
    EXPECT_EQ(job["spec"]["source"]["collector_id"], "standin-second");
  }
  EXPECT_EQ(program().call("collector_info", {{"id", "standin-first"}}).error(),
            "This server (Quelt Secure Data Collector) is no longer paired. Pair it again.");
  EXPECT_EQ(program()
                .call("sync_list_machines", {{"source", Json::parse(records::write_compact(source).value())},
                                             {"secret", nullptr},
                                             {"jobId", nullptr}})
                .error(),
            "This server (Quelt Secure Data Collector) is no longer paired. Pair it again.");

  // Forgetting is refused while plans use the collector, then tells the
  // collector and removes it.
  EXPECT_EQ(program().call("collector_forget", {{"id", "standin-second"}}).error(),
            "Used by Nightly disks, Weekly disks. Delete or change those plans first.");
  for (const auto& job : program().call_ok("sync_list_jobs")) program().call_ok("sync_delete_job", {{"id", job["id"]}});
  EXPECT_TRUE(program().call_ok("collector_forget", {{"id", "standin-second"}}).is_null());
  const auto removed = collector.wait_for("call", "RemoveClient");
  ASSERT_TRUE(removed);
  EXPECT_EQ((*removed)["request"]["fingerprint"], (*pair_call)["client"]);
  EXPECT_EQ(list(), Json::array());
}

TEST_F(CollectorCommands, PairingRefusals) {
  auto collector = standin();
  const std::string code = collector.code();
  const std::string unreachable = "Quelt Secure Data cannot reach the collector at ";
  struct Case {
    std::string host;
    std::uint16_t port;
    std::string code;
    std::string expected;
    bool prefix_only = false;
  };
  const std::string address_text = "Enter the server's address and the collector's port.";
  const std::string code_text = "Enter the pairing code as the collector shows it, such as 7K3M-Q9TR-4FXD-2WNB.";
  const std::vector<Case> cases = {
      {"   ", collector.port(), code, address_text},
      {"127.0.0.1 x", collector.port(), code, address_text},
      {"host/path", collector.port(), code, address_text},
      {std::string(256, 'h'), collector.port(), code, address_text},
      // Port 0 is refused before the code is looked at.
      {"127.0.0.1", 0, "not a code", address_text},
      {"127.0.0.1", collector.port(), "ABCD-EFGH", code_text},
      {"127.0.0.1", collector.port(), code + "0", code_text},
      // The server shows a certificate the code does not name.
      {"127.0.0.1", collector.port(), with_other_fingerprint(code),
       fmt::format("The server at 127.0.0.1:{} does not match this pairing code. Check the address, and use the newest "
                   "code from `quelt-data-collector pair` on that server.",
                   collector.port())},
      // The right server, the wrong secret: the collector's own refusal.
      {"127.0.0.1", collector.port(), with_other_secret(code), "the pairing code is not the one this collector shows"},
      {"127.0.0.1", free_port(), code, unreachable + "127.0.0.1:", true},
  };
  for (const auto& c : cases) {
    const auto reply = program().call("collector_pair", {{"host", c.host}, {"port", c.port}, {"code", c.code}});
    if (c.prefix_only) {
      EXPECT_TRUE(reply.error().starts_with(c.expected)) << c.host << " " << c.code << ": " << reply.error();
    } else {
      EXPECT_EQ(reply.error(), c.expected) << c.host << " " << c.code;
    }
  }
  EXPECT_EQ(list(), Json::array());

  // The certificate the code names, but the collector refuses this program's
  // certificate during the handshake: the unreachable text, not the mismatch
  // text.
  auto refusing = standin({"--reject-unknown-clients"});
  const auto refused =
      program().call("collector_pair", {{"host", "127.0.0.1"}, {"port", refusing.port()}, {"code", refusing.code()}});
  EXPECT_TRUE(refused.error().starts_with(fmt::format("{}127.0.0.1:{} (", unreachable, refusing.port())))
      << refused.error();
}

TEST_F(CollectorCommands, ConfigureFollowsTheCollectorToItsNewPort) {
  auto collector = standin();
  pair(collector);
  const auto settings = [](std::uint16_t port) {
    return Json{{"port", port},     {"listen", " 0.0.0.0 "},  {"cpu_percent", 40},
                {"memory_mb", 256}, {"min_free_percent", 15}, {"work_dir", " /srv/work "}};
  };

  // The same port: the settings as the collector reports them, no move.
  Json view =
      program().call_ok("collector_configure", {{"id", "standin-first"}, {"config", settings(collector.port())}});
  EXPECT_EQ(view, Json({{"port", collector.port()},
                        {"listen", "0.0.0.0"},
                        {"cpu_percent", 40},
                        {"memory_mb", 256},
                        {"min_free_percent", 15},
                        {"work_dir", "/srv/work"}}));
  const auto sent = collector.wait_for("call", "SetConfig");
  ASSERT_TRUE(sent);
  EXPECT_EQ((*sent)["request"]["limits"]["memory_bytes"], std::to_string(256ULL << 20));

  // Another port: stored, and the collector is reached there.
  const std::uint16_t moved = free_port();
  view = program().call_ok("collector_configure", {{"id", "standin-first"}, {"config", settings(moved)}});
  EXPECT_EQ(view["port"], moved);
  EXPECT_EQ(list()[0]["port"], moved);
  EXPECT_EQ(program().call_ok("collector_info", {{"id", "standin-first"}})["config"]["port"], moved);
}

TEST_F(CollectorCommands, MoveToAPortTheCollectorDoesNotListenOnIsStoredAndReported) {
  auto collector = standin({"--ignore-port-move"});
  pair(collector);
  const std::uint16_t moved = free_port();
  const auto reply = program().call("collector_configure", {{"id", "standin-first"},
                                                            {"config",
                                                             {{"port", moved},
                                                              {"listen", ""},
                                                              {"cpu_percent", 0},
                                                              {"memory_mb", 0},
                                                              {"min_free_percent", 0},
                                                              {"work_dir", ""}}}});
  EXPECT_TRUE(
      reply.error().starts_with(fmt::format("The collector now listens on port {0}, but Quelt Secure Data cannot reach "
                                            "it there: Quelt Secure Data cannot reach the collector at 127.0.0.1:{0} (",
                                            moved)))
      << reply.error();
  EXPECT_EQ(list()[0]["port"], moved);
}

TEST_F(CollectorCommands, CollectorGoneMidCallAndForgettingOneThatNoLongerAnswers) {
  {
    auto collector = standin({"--hang", "Info"});
    pair(collector);
    auto call = std::async(std::launch::async, [&] {
      return program().call("collector_info", {{"id", "standin-first"}});
    });
    ASSERT_TRUE(collector.wait_for("call", "Info"));
    collector.kill();
    const auto reply = call.get();
    EXPECT_TRUE(reply.error().starts_with("Reading the server")) << reply.error();
    EXPECT_EQ(list().size(), 1U);
  }

  // A collector whose server stopped: the link is removed after the
  // connection's limit.
  write_text(id_file(), "standin-stopped");
  auto silent = standin();
  pair(silent);
  ASSERT_EQ(list().size(), 2U);
  silent.pause();
  EXPECT_TRUE(program().call_ok("collector_forget", {{"id", "standin-stopped"}}, 90s).is_null());
  silent.resume();
  EXPECT_EQ(list().size(), 1U);
}

TEST_F(CollectorCommands, UnreadableCredentialStoreIsAnErrorNeverANewIdentity) {
  auto collector = standin();
  pair(collector);
  program_->stop();
  const fs::path secrets = program_->data_dir() / "secrets.json";
  write_text(secrets, "{ not json");
  program_->start();

  for (const auto& [command, args] : std::vector<std::pair<std::string, Json>>{
           {"collector_info", {{"id", "standin-first"}}},
           {"collector_pair", {{"host", "127.0.0.1"}, {"port", collector.port()}, {"code", collector.code()}}}}) {
    const auto reply = program().call(command, args);
    EXPECT_TRUE(reply.error().starts_with("Serialization error: ")) << command << ": " << reply.error();
  }
  EXPECT_EQ(read_text(secrets), "{ not json");
  // Forgetting goes on without the identity and removes the link all the same.
  EXPECT_TRUE(program().call_ok("collector_forget", {{"id", "standin-first"}}).is_null());
  EXPECT_EQ(list(), Json::array());
  EXPECT_EQ(read_text(secrets), "{ not json");
}

TEST_F(CollectorCommands, InstallersCheckTheSignedListBeforeRunning) {
  const Json installers = program().call_ok("collector_installers");
  const std::string linux_line = installers["linux"];
  EXPECT_NE(linux_line.find("minisign -Vm collector-SHA256SUMS -P "), std::string::npos) << linux_line;
  EXPECT_TRUE(linux_line.ends_with("&& sudo sh install-collector.sh")) << linux_line;
  EXPECT_EQ(linux_line.find("| sudo"), std::string::npos);
}

}  // namespace
}  // namespace quelt::collector
