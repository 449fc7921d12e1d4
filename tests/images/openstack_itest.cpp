// OpenStack image plans against the stand-in cloud (tests/images/standin_openstack.py: Keystone,
// Nova and Glance over https on loopback with a test CA): through the real program's channel,
// instances snapshotted, downloaded (raw ones packed as qcow2, others kept as delivered),
// verified and their temporary images deleted, every failure of an instance and a cancel
// deleting them too; the sign-in's trust (a CA file, a pinned fingerprint, never verification
// off) and refusals; the listing; and, on the step itself with a short poll, the token renewed
// before its end, the wait's limit and a deletion that fails.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "commands/copy_gateway.hpp"
#include "images/openstack.hpp"
#include "records/backup/plan.hpp"
#include "support/child_process.hpp"
#include "support/program.hpp"
#include "support/s3_env.hpp"
#include "support/temp_dir.hpp"

namespace quelt {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

// Each test starts a StandinCloud, a child process that prints one JSON event per line, and later
// checks those events against what Quelt reported and stored. OpenStackPlans goes through the
// running program: start_cloud first, then source, save_plan, start_run and finished, because each
// step uses something the one before it left behind. OpenStackStep skips the program and calls the
// sign-in and snapshot functions directly, which lets it choose the poll interval. In both, an
// image counts as cleaned up only when the cloud itself printed its deletion.
constexpr const char* kStandin = QUELT_SOURCE_DIR "/tests/images/standin_openstack.py";
// Limit for a whole run to finish and for an awaited cloud event to appear; a single call to the
// program has its own, shorter limit below.
constexpr std::chrono::seconds kOpenstackRunWait{300};
// The instance "db/main", named by its id (a plan's entries hold no slash): its name comes from Nova.
constexpr const char* kDbMainId = "4f0c6a8e-1d2b-4c3a-9e8f-000000000003";
constexpr std::chrono::seconds kOpenstackCallWait{120};

// The stand-in cloud with its switches; its events as they come.
class StandinCloud {
 public:
  // Returns only once the cloud has printed its ready event, so the accessors below can read port,
  // CA file and credentials without a check of their own. A cloud that doesn't get that far throws
  // with its output in the message, which fails the test that started it.
  StandinCloud(const fs::path& dir, std::vector<std::string> switches) : dir_(dir) {
    std::vector<std::string> argv{"/usr/bin/python3", kStandin, "--dir", dir.string()};
    argv.insert(argv.end(), switches.begin(), switches.end());
    process_.emplace(argv, testing::test_environment({}), dir);
    // Matches the raw text, including the space after the colon; an event written in compact JSON
    // would not be recognised here.
    const auto line = process_->wait_for_line(
        [](std::string_view text) { return text.find(R"("event": "ready")") != std::string_view::npos; }, 60s);
    if (!line) throw std::runtime_error("the stand-in cloud did not start: " + process_->output());
    ready_ = Json::parse(*line);
  }

  // Ends in a slash and names no version. OpenStackStep appends "v3/" and one refusal test builds
  // the address without the slash, so several spellings of it are covered.
  [[nodiscard]] std::string auth_url() const { return fmt::format("https://127.0.0.1:{}/identity/", port()); }
  [[nodiscard]] int port() const { return ready_.at("port").get<int>(); }
  [[nodiscard]] std::string ca_file() const { return ready_.at("ca_file"); }
  [[nodiscard]] std::string fingerprint() const { return ready_.at("fingerprint"); }
  [[nodiscard]] std::string credential() const { return ready_.at("credential"); }
  [[nodiscard]] std::string secret() const { return ready_.at("secret"); }
  // The raw bytes the stand-in served for an image.
  [[nodiscard]] fs::path raw(const std::string& image_id) const { return dir_ / (image_id + ".raw"); }

  // Every event of `kind` so far (what arrives within a moment included).
  std::vector<Json> events(std::string_view kind) {
    // The predicate never matches, so the wait runs on to its limit and lines still on their way
    // get into the output. Each call to events therefore costs about 300 ms.
    process_->wait_for_line([](std::string_view) { return false; }, 300ms);
    std::vector<Json> found;
    std::string_view rest = process_->output();
    while (!rest.empty()) {
      const auto end = rest.find('\n');
      const auto line = rest.substr(0, end);
      // The last line may lack its newline. Without this case, npos + 1 would wrap to 0, rest
      // would stay as it was and the loop would never end.
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      // Parsing without exceptions: a line that isn't JSON, or only half written yet, comes back
      // as discarded and is passed over.
      auto event = Json::parse(line, nullptr, false);
      if (!event.is_discarded() && event.value("event", "") == kind) found.push_back(std::move(event));
    }
    return found;
  }
  // Waits for the first event of `kind` about `instance`.
  bool wait_for(std::string_view kind, std::string_view instance) {
    // False means the event did not come within the limit. Events without an "instance" key
    // compare as an empty name and don't match.
    return process_
        ->wait_for_line(
            [&](std::string_view text) {
              auto event = Json::parse(text, nullptr, false);
              return !event.is_discarded() && event.value("event", "") == kind &&
                     event.value("instance", "") == instance;
            },
            kOpenstackRunWait)
        .has_value();
  }
  // The instance of each image made, by image id.
  std::map<std::string, std::string> created() {
    // The key is the instance's name in the cloud and the value is the image id, as in
    // created().at("db/main"). A second image of the same instance would replace the first, so
    // size() counts instances rather than images.
    std::map<std::string, std::string> images;
    for (const auto& e : events("image-created")) images[e.at("instance")] = e.at("id");
    return images;
  }
  // Images made and not deleted again.
  std::vector<std::string> left_behind() {
    // Call this once the run or step has ended. Deletions are read before creations, so an image
    // made and deleted between the two reads would still be listed. With A and B created and only
    // A deleted, the result is B.
    std::vector<std::string> left;
    std::vector<std::string> deleted;
    for (const auto& e : events("image-deleted")) deleted.push_back(e.at("id"));
    for (const auto& e : events("image-created")) {
      if (std::ranges::find(deleted, e.at("id").get<std::string>()) == deleted.end()) left.push_back(e.at("id"));
    }
    return left;
  }

 private:
  fs::path dir_;
  std::optional<testing::ChildProcess> process_;
  Json ready_;
};

// A macro because FAIL and GTEST_SKIP return from the function they stand in; inside a helper they
// would leave only the helper. Used in SetUp, either one also keeps the test body from running.
#define REQUIRE_STANDIN_CLOUD()                                                                            \
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) {                                          \
    if (::quelt::testing::servers_required()) FAIL() << "openssl is missing (scripts/setup)";            \
    GTEST_SKIP() << "openssl is missing: the stand-in cloud makes its certificates with it";              \
  }

// The comparison looks at the disk contents, since a packed file's bytes differ from the raw ones,
// and the check looks at the qcow2 structure. Naming the format explicitly means a raw file that
// merely carries the qcow2 extension fails.
bool same_qcow2_content(const fs::path& qcow2, const fs::path& raw) {
  testing::ChildProcess compare(
      {"/usr/bin/qemu-img", "compare", "-f", "qcow2", "-F", "raw", qcow2.string(), raw.string()},
      testing::test_environment({}), qcow2.parent_path());
  testing::ChildProcess check({"/usr/bin/qemu-img", "check", qcow2.string()}, testing::test_environment({}),
                              qcow2.parent_path());
  return compare.wait_exit() == 0 && check.wait_exit() == 0;
}

class OpenStackPlans : public testing::GatewayBuckets {
 protected:
  // The openssl check comes first, so a skipped test never starts the program. The cloud isn't
  // started here because each test picks its own switches.
  void SetUp() override {
    REQUIRE_STANDIN_CLOUD();
    program_.emplace(QUELT_DATA_EXECUTABLE);
    program_->start();
    fs::create_directories(destination());
  }

  // Must run before source, save_plan and expect_clean, which all read from cloud_. The folder is
  // made first because the child process uses it as its working directory.
  void start_cloud(std::vector<std::string> switches = {}) {
    fs::create_directories(dir_ / "cloud");
    cloud_.emplace(dir_ / "cloud", std::move(switches));
  }

  [[nodiscard]] records::ImageSource source(std::vector<std::string> machines) const {
    records::ImageSource image;
    image.platform = records::ImagePlatform::Openstack;
    image.machines = std::move(machines);
    image.auth_url = cloud_->auth_url();
    // The blanks go into the plan with the id, so every sign-in made through this source also
    // covers an id entered with stray spaces.
    image.credential_id = " " + cloud_->credential() + " ";
    image.tls_ca_file = cloud_->ca_file();
    return image;
  }

  // Also remembers the target's id from the reply, which start_run needs; after saving a second
  // plan, start_run would address that one's target. The secret travels beside the spec, not in
  // it. With keep at 2, a third run is the first that has something to prune.
  std::string save_plan(const records::ImageSource& image, const records::Place& destination) {
    records::PlanSpec spec;
    spec.name = "Cloud";
    spec.source = image;
    records::Target target;
    target.destination = destination;
    target.schedule = records::ManualSchedule{};
    target.keep = 2;
    spec.targets.push_back(target);
    const Json saved = program_->call_ok(
        "sync_save_job",
        {{"id", nullptr}, {"spec", Json::parse(records::write_compact(spec).value())}, {"sourceSecret", cloud_->secret()}},
        kOpenstackCallWait);
    target_id_ = saved.at("spec").at("targets").at(0).at("id");
    return saved.at("id");
  }
  std::string save_plan(const records::ImageSource& image) {
    return save_plan(image, records::LocalPlace{destination().string()});
  }

  std::string start_run(const std::string& plan_id) {
    // The reply is a list of run ids; one target was asked for, so the first is the run.
    return program_->call_ok("sync_run_job", {{"id", plan_id}, {"targetId", target_id_}}, kOpenstackCallWait).at(0);
  }
  // Polls the history until the run is there with a status other than "running"; a run not listed
  // yet just means another round. After the limit it records a failure and returns an empty
  // object, so a caller's at("status") throws and ends the test.
  Json finished(const std::string& run_id) {
    const auto until = std::chrono::steady_clock::now() + kOpenstackRunWait;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& record : program_->call_ok("sync_list_history", {{"jobId", nullptr}}, kOpenstackCallWait)) {
        if (record.at("id") == run_id && record.at("status") != "running") return record;
      }
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "run " << run_id << " did not finish";
    return Json::object();
  }

  [[nodiscard]] fs::path destination() const { return dir_ / "dest"; }
  // The one run folder of a machine in the destination.
  [[nodiscard]] fs::path run_folder(const std::string& name) const {
    std::vector<fs::path> runs;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(destination() / name, ec)) runs.push_back(e.path());
    EXPECT_EQ(runs.size(), 1U) << name;
    return runs.empty() ? fs::path() : runs.front();
  }
  // Nothing of the run stays on this computer or in the cloud.
  void expect_clean() {
    EXPECT_THAT(cloud_->left_behind(), IsEmpty()) << program_->output();
    const fs::path staging = program_->data_dir() / "staging";
    std::error_code ec;
    // A staging folder that was never made is as good as an empty one.
    EXPECT_TRUE(!fs::exists(staging) || fs::is_empty(staging, ec)) << staging;
  }

  // Gives the list on success and the error text as a JSON string otherwise, so tests can compare
  // either outcome directly.
  Json list_machines(const records::ImageSource& image, const Json& secret) {
    auto reply = program_->call("sync_list_machines",
                                {{"source", Json::parse(records::write_compact(image).value())},
                                 {"secret", secret},
                                 {"jobId", nullptr}},
                                kOpenstackCallWait);
    return reply.ok() ? reply.body : Json(reply.error());
  }

  // Members are destroyed in reverse order: the program goes first, then the cloud it talks to,
  // and last the directory the cloud works in.
  testing::TempDir dir_;
  std::optional<StandinCloud> cloud_;
  std::string target_id_;
  std::optional<testing::TestProgram> program_;
};

TEST_F(OpenStackPlans, InstancesAreSnapshottedDownloadedVerifiedAndTheirImagesDeleted) {
  // Tokens die after 5 s while claiming an hour: the wait for web-01 outlives the first one,
  // so a poll is answered 401 and the token renewed.
  start_cloud({"--token-life", "5", "--claimed-life", "3600"});
  // Four kinds of entry: a plain name, an id, a name with blanks around it and an instance whose
  // image is delivered as VMDK.
  const std::string plan = save_plan(source({"web-01", kDbMainId, " packed ", "legacy"}));
  const Json record = finished(start_run(plan));
  ASSERT_EQ(record.at("status"), "completed") << record.dump();
  const std::string message = record.at("message");
  EXPECT_THAT(message, StartsWith("Packed and copied 4 image set(s) ("));
  EXPECT_THAT(message, HasSubstr("web-01: the raw snapshot was packed as compressed qcow2."));
  EXPECT_THAT(message, HasSubstr("db/main: the raw snapshot was packed as compressed qcow2."));
  // This image arrived as qcow2 already and was kept, so no packing note may appear for it.
  EXPECT_THAT(message, Not(HasSubstr("packed: the raw")));

  const auto images = cloud_->created();
  EXPECT_TRUE(same_qcow2_content(run_folder("web-01") / "web-01.qcow2", cloud_->raw(images.at("web-01"))));
  EXPECT_TRUE(same_qcow2_content(run_folder("db-main") / "db-main.qcow2", cloud_->raw(images.at("db/main"))));
  // Images kept as delivered must match byte for byte, while the packed ones above can only be
  // compared by content. The cloud's file ends in .raw whatever format it served.
  EXPECT_EQ(testing::read_text(run_folder("packed") / "packed.qcow2"), testing::read_text(cloud_->raw(images.at("packed"))));
  EXPECT_EQ(testing::read_text(run_folder("legacy") / "legacy.vmdk"), testing::read_text(cloud_->raw(images.at("legacy"))));
  for (const auto* name : {"web-01", "db-main", "packed", "legacy"}) {
    // The checksum file names its files relative to itself, so the check has to run inside the run
    // folder.
    testing::ChildProcess sums({"/usr/bin/sha256sum", "-c", "--quiet", "SHA256SUMS"}, testing::test_environment({}),
                               run_folder(name));
    EXPECT_EQ(sums.wait_exit(), 0) << name << sums.output();
  }
  // The run folder's name is the run's stamp, and the temporary image in the cloud must carry the
  // same one.
  const std::string stamp = run_folder("db-main").filename().string();
  bool named = false;
  for (const auto& e : cloud_->events("image-created")) named = named || e.at("name") == "quelt-data-db-main-" + stamp;
  EXPECT_TRUE(named) << "the snapshot image is named after the instance and the run";

  // One poll met a dead token, was renewed and went again; the final deletions still worked.
  int refused = 0;
  // Only lower bounds are checked, because how many polls meet a dead token depends on timing.
  for (const auto& e : cloud_->events("request")) refused += e.at("token_ok") ? 0 : 1;
  EXPECT_GE(refused, 1);
  EXPECT_GE(cloud_->events("token").size(), 2U);
  expect_clean();
  EXPECT_EQ(program_->output().find(cloud_->secret()), std::string::npos);
}

TEST_F(OpenStackPlans, EachFailingInstanceIsReportedAndItsImageDeleted) {
  start_cloud();
  const std::string plan =
      save_plan(source({"twin", "nothing", "boot-volume", "broken", "short", "web-01-old"}));
  const Json record = finished(start_run(plan));
  // One image set out of six entries was copied, which makes the run a warning and not a failure.
  EXPECT_EQ(record.at("status"), "warning") << record.dump();
  const std::string message = record.at("message");
  EXPECT_THAT(message, StartsWith("Packed and copied 1 image set(s) ("));
  for (const auto* line : {
           "twin: 2 instances are named twin. Use the instance ID instead.",
           "nothing: No instance named nothing was found.",
           "boot-volume: This instance boots from a volume: Nova made a volume snapshot, not an image to download. "
           "Back up the volume with Cinder instead.",
           "broken: The snapshot failed in OpenStack (killed).",
           "short: The download stopped after 100000 of 300000 bytes.",
       }) {
    EXPECT_THAT(message, HasSubstr(line));
  }
  EXPECT_TRUE(same_qcow2_content(run_folder("web-01-old") / "web-01-old.qcow2",
                                 cloud_->raw(cloud_->created().at("web-01-old"))));
  // A download cut short must not leave even a folder in the destination.
  EXPECT_FALSE(fs::exists(destination() / "short"));
  // Six entries less the two turned down before any snapshot: boot-volume, broken, short and
  // web-01-old remain.
  EXPECT_EQ(cloud_->created().size(), 4U);  // no image for the twins or the missing instance
  expect_clean();
}

TEST_F(OpenStackPlans, CancelWhileWaitingForTheSnapshotStillDeletesIt) {
  start_cloud();
  const std::string plan = save_plan(source({"stuck", "web-01-old"}));
  const std::string run_id = start_run(plan);
  // Cancelling before the image exists would leave nothing to delete and prove nothing, so the
  // test waits for its creation first.
  ASSERT_TRUE(cloud_->wait_for("image-created", "stuck"));
  program_->call_ok("sync_cancel_run", {{"id", run_id}}, kOpenstackCallWait);
  const Json record = finished(run_id);
  EXPECT_EQ(record.at("status"), "cancelled");
  EXPECT_EQ(record.at("message"), "Cancelled. Images already copied are kept.");
  // The cancel must also keep the next entry in the plan from being started.
  EXPECT_FALSE(cloud_->created().contains("web-01-old"));
  expect_clean();
}

TEST_F(OpenStackPlans, AnImagePlanToTheGatewayIsCopiedVerifiedAndPruned) {
  QUELT_CONNECT_GATEWAY();
  const std::string bucket = make_bucket("osimg");
  const std::string profile =
      program_->call_ok("add_profile", {{"profile", testing::gateway_profile_json("Main")}}, kOpenstackCallWait).at("id");
  start_cloud();
  const std::string plan = save_plan(source({kDbMainId}), records::QueltPlace{profile, bucket, "images/"});
  for (int run = 0; run < 3; ++run) {
    const Json record = finished(start_run(plan));
    ASSERT_EQ(record.at("status"), "completed") << record.dump();
    // Two runs are kept, so the first and second remove nothing and the third removes one.
    if (run == 2) EXPECT_THAT(record.at("message").get<std::string>(), HasSubstr("Removed 1 older run(s)"));
    std::this_thread::sleep_for(1100ms);  // the next run's stamp is a new second
  }
  // The newest two runs stay, each with its image and checksums.
  std::map<std::string, std::vector<std::string>> runs;
  for (const auto& key : keys(bucket, "images/db-main/")) {
    const auto rest = key.substr(std::string("images/db-main/").size());
    runs[rest.substr(0, rest.find('/'))].push_back(rest.substr(rest.find('/') + 1));
  }
  ASSERT_EQ(runs.size(), 2U);
  // Order matters to ElementsAre: S3 lists keys in byte order, where capitals come before small
  // letters.
  for (const auto& [stamp, files] : runs) EXPECT_THAT(files, ElementsAre("SHA256SUMS", "db-main.qcow2")) << stamp;
  expect_clean();
}

TEST_F(OpenStackPlans, SignInTrustsACaFileOrAPinnedCertificateAndNeverNoCheckAtAll) {
  start_cloud({"--self-signed"});
  const std::string secret = cloud_->secret();
  records::ImageSource image = source({});
  // Without the CA file nothing vouches for the self-signed certificate, so the first attempt has
  // to fail.
  image.tls_ca_file.clear();

  EXPECT_THAT(list_machines(image, secret).dump(), HasSubstr("Could not reach the identity service: "));
  // Stays set for the rest of the test. With no fingerprint the flag is refused outright; the
  // wrong fingerprint further down must still fail although the flag is on.
  image.tls_insecure = true;
  EXPECT_EQ(list_machines(image, secret),
            "Certificates of OpenStack are always checked. Edit the plan: give the CA file of the identity "
            "service, or the SHA-256 fingerprint of its certificate.");
  std::string wrong = cloud_->fingerprint();
  // Picks a digit that surely differs; always writing 'a' would change nothing when the
  // fingerprint already starts with it.
  wrong[0] = wrong[0] == 'a' ? 'b' : 'a';
  image.tls_fingerprint = wrong;
  EXPECT_THAT(list_machines(image, secret).dump(), HasSubstr("Could not reach the identity service: "));

  // Letter case in a fingerprint must not matter, so the same value in capitals has to be
  // accepted.
  std::string upper = cloud_->fingerprint();
  std::ranges::transform(upper, upper.begin(), [](char c) { return static_cast<char>(std::toupper(c)); });
  image.tls_fingerprint = upper;
  const Json machines = list_machines(image, secret);
  // An error would arrive as a string, so this stops the test before the entries are read and
  // shows the text.
  ASSERT_TRUE(machines.is_array()) << machines.dump();
  EXPECT_EQ(machines.front(), Json({{"name", "web-01"}, {"detail", "ACTIVE"}}));
  EXPECT_EQ(machines.size(), 11U);  // every named server; the one without a name is left out

  EXPECT_EQ(list_machines(image, "not the secret"),
            "Signing in to OpenStack failed (401): The request you have made requires authentication.");
  EXPECT_EQ(list_machines(image, ""), "Enter the application credential secret.");
  image.auth_url = fmt::format("http://127.0.0.1:{}/identity", cloud_->port());
  EXPECT_EQ(list_machines(image, secret), "The identity address must start with https://.");
  // The failed certificate checks, the empty secret and the http address must not add a token
  // request: in those cases the secret never left the program.
  EXPECT_THAT(cloud_->events("token"), ::testing::SizeIs(2));  // the pinned listing and the wrong secret
}

// The step itself, with a short poll so that the token's end and the wait's limit come soon.
class OpenStackStep : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_STANDIN_CLOUD(); }

  // Unlike the plans' tests, this gives an address that already ends in the version. Failure
  // throws, since the function has to return a session; cloud_ must stay running for as long as
  // that session is used.
  images::OpenStackSession sign_in(std::vector<std::string> switches) {
    cloud_.emplace(dir_.path(), std::move(switches));
    records::ImageSource image;
    image.platform = records::ImagePlatform::Openstack;
    image.auth_url = cloud_->auth_url() + "v3/";
    image.credential_id = cloud_->credential();
    image.tls_ca_file = cloud_->ca_file();
    auto session = images::openstack_sign_in(image, cloud_->secret());
    if (!session) throw std::runtime_error(session.error().display());
    return std::move(*session);
  }

  // In wait, the first value is the time between polls and the second the limit for the whole
  // wait, as in {200ms, 1s}.
  std::expected<images::MachineImages, images::StepFailure> snapshot(images::OpenStackSession& session,
                                                                     const std::string& entry,
                                                                     images::SnapshotWait wait) {
    return images::openstack_snapshot(session, entry, dir_.path() / "staging", {}, {}, 1'765'000'000, wait);
  }

  testing::TempDir dir_;
  std::optional<StandinCloud> cloud_;
};

TEST_F(OpenStackStep, ATokenIsRenewedBeforeTheEndItClaims) {
  auto session = sign_in({"--token-life", "62"});
  // 62 s of life, renewed 60 s before its end: the second poll, 2.5 s later, signs in again.
  auto set = snapshot(session, "4f0c6a8e-1d2b-4c3a-9e8f-000000000001", {2500ms, 60s});
  ASSERT_TRUE(set.has_value()) << set.error().message;
  EXPECT_EQ(set->name, "web-01");
  EXPECT_GE(cloud_->events("token").size(), 2U);
  // No request may carry a dead token here: renewal comes ahead of the end, not after a 401 as in
  // the plan test with the false claim.
  for (const auto& e : cloud_->events("request")) EXPECT_TRUE(e.at("token_ok")) << e.dump();
  EXPECT_THAT(cloud_->left_behind(), IsEmpty());
  // The image endpoint listed without "/v2" is addressed as ".../image/v2/images/...".
  EXPECT_EQ(session.image_url(), fmt::format("https://127.0.0.1:{}/image", cloud_->port()));
}

TEST_F(OpenStackStep, TheWaitEndsAtItsLimitAndTheImageIsDeletedAfterIt) {
  auto session = sign_in({"--image-v2"});
  // The same address as in the test above, which runs without the switch: both ways of listing the
  // endpoint lead to one base address.
  EXPECT_EQ(session.image_url(), fmt::format("https://127.0.0.1:{}/image", cloud_->port()));
  auto set = snapshot(session, "stuck", {200ms, 1s});
  ASSERT_FALSE(set.has_value());
  // The wording is fixed and doesn't follow the limit passed in, which is 1 s here.
  EXPECT_EQ(set.error().message, "The snapshot was not ready after 6 hours.");
  EXPECT_THAT(cloud_->left_behind(), IsEmpty());
}

TEST_F(OpenStackStep, AFailedDeletionLeavesTheResultAsItWas) {
  auto session = sign_in({"--fail-delete"});
  auto set = snapshot(session, "db/main", {200ms, 60s});
  // The image is already downloaded when the deletion fails, so the step still reports success.
  ASSERT_TRUE(set.has_value()) << set.error().message;
  EXPECT_EQ(set->name, "db-main");
  EXPECT_EQ(std::get<images::Local>(set->location).folder, dir_.path() / "staging" / "db-main");
  EXPECT_GT(set->bytes, 0U);
  // Shows that the deletion really did fail and the success above wasn't reached the usual way.
  EXPECT_THAT(cloud_->left_behind(), ::testing::SizeIs(1));
}

}  // namespace
}  // namespace quelt
