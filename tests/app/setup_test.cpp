/*
 * Checks the start of the program: whether it starts hidden, how run_setup treats a failing step,
 * and what single steps from setup_steps do. SetupContext carries the state between steps, so a
 * test fills in the fields it needs, such as data_dir or args, looks a step up by name and runs it
 * on its own. Results are read back from the context, from the services registered in app, or from
 * files in a temporary folder. The order of the list is tested too, since a later step can rely on
 * what an earlier one left behind.
 */
#include "app/setup.hpp"

#include <gtest/gtest.h>

namespace quelt::app {
namespace {

TEST(StartedHidden, MarkerThenHiddenArgumentThenDestination) {
  using Args = std::vector<std::string>;
  struct Case {
    std::optional<RestartRequest> marker;
    Args args;
    std::optional<std::string> destination;
    bool hidden;
  };
  // Without a marker, either a --hidden argument or a destination starts the program hidden. The
  // whole argument has to match, so "--hidden=1" does not count, and --upload alone does not hide
  // either: the row with the destination "abc" does.
  const Case cases[] = {
      {std::nullopt, {"quelt-data"}, std::nullopt, false},
      {std::nullopt, {"quelt-data", "--hidden"}, std::nullopt, true},
      {std::nullopt, {"--hidden"}, std::nullopt, true},  // the program path counts too
      {std::nullopt, {"quelt-data", "--hidden=1"}, std::nullopt, false},
      {std::nullopt, {"quelt-data", "--upload", "a.txt"}, std::nullopt, false},
      {std::nullopt, {"quelt-data", "--upload", "--dest", "abc", "a.txt"}, "abc", true},
      // An update restart decides alone, whatever the arguments say.
      {RestartRequest{false}, {"quelt-data", "--hidden"}, std::nullopt, false},
      {RestartRequest{true}, {"quelt-data"}, std::nullopt, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(started_hidden(c.marker, c.args, c.destination), c.hidden);
  }
}

}  // namespace
}  // namespace quelt::app

#include "base/app_error.hpp"
#include "credentials/profile_manager.hpp"
#include "s3/client_manager.hpp"
#include "transfer/manager.hpp"
#include "support/fixed_folders.hpp"
#include "support/temp_dir.hpp"

namespace quelt::app {
namespace {

struct SetupFixture : ::testing::Test {
  testing::TempDir dir;
  AppHandle app{std::make_shared<testing::FixedKnownFolders>(dir.path())};
  TrayFlags tray;
  // Members are initialised in declaration order, so app and tray have to stand above the context
  // built from them. ui is null here; a test that runs a step using it has to set it first.
  SetupContext context{.app = app, .ui = nullptr, .tray = tray, .args = {"quelt-data"}, .working_dir = {},
                       .data_dir = {}, .restart = {}, .upload_request = {}};
};

TEST_F(SetupFixture, StepsRunInOrderAndOnlyAFatalFailureStopsTheSetUp) {
  std::vector<std::string> ran;
  // Makes a step body that records its name before it may throw, so a failing step still appears
  // in ran. name and fails are captured by value because the returned lambda outlives this call.
  const auto step = [&ran](std::string name, bool fails) {
    return [&ran, name, fails](SetupContext&) {
      ran.push_back(name);
      if (fails) throw AppError::io("disk full");
    };
  };
  const std::vector<SetupStep> steps{
      {"a", false, step("a", true)},  // logged, the set-up goes on
      {"b", true, step("b", false)},
      {"c", true, step("c", true)},  // ends the set-up
      {"d", false, step("d", false)},
  };
  try {
    run_setup(steps, context);
    FAIL() << "a fatal step's failure must end the set-up";
  } catch (const AppError& e) {
    // The step's own error reaches the caller, with the prefix of its kind added to "disk full" by
    // display().
    EXPECT_EQ(e.display(), "IO error: disk full");
  }
  EXPECT_EQ(ran, (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(SetupFixture, DataFolderIsCreatedOrEndsTheStart) {
  const auto folder = resolve_data_folder(app);
  EXPECT_EQ(folder, dir / "roaming" / "vn.quelt.securedata");
  EXPECT_TRUE(std::filesystem::is_directory(folder));

  // A file where the folder's parent should be: the folder cannot be created.
  testing::TempDir blocked;
  testing::write_text(blocked / "roaming", "not a folder");
  AppHandle blocked_app(std::make_shared<testing::FixedKnownFolders>(blocked.path()));
  try {
    resolve_data_folder(blocked_app);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.kind(), AppError::Kind::IoError);
  }

  AppHandle nowhere(std::make_shared<testing::MissingKnownFolders>());
  try {
    resolve_data_folder(nowhere);
    FAIL();
  } catch (const AppError& e) {
    EXPECT_EQ(e.display(), "Configuration error: no home folder");
  }
}

TEST_F(SetupFixture, CommandLineUploadIsReadOnlyWithoutARestartMarker) {
  context.args = {"quelt-data", "--upload", "--dest", "abc", "a.txt"};
  context.working_dir = "/work";
  auto steps = setup_steps();
  const auto command_line = std::ranges::find(steps, std::string_view("command line"), &SetupStep::name);
  // Stops the test if the name is not in the list, because the iterator is dereferenced next.
  ASSERT_NE(command_line, steps.end());
  command_line->run(context);
  ASSERT_TRUE(context.upload_request.has_value());
  // The relative "a.txt" is resolved against working_dir, so "/work" gives "/work/a.txt".
  EXPECT_EQ(context.upload_request->files, std::vector<std::filesystem::path>{"/work/a.txt"});
  EXPECT_EQ(context.upload_request->destination, "abc");

  // The step runs again on the same arguments, so the first request is cleared; left in place, it
  // would make the last check fail. RestartRequest{false} shows that the presence of a marker
  // counts, not its value.
  context.upload_request.reset();
  context.restart = RestartRequest{false};
  command_line->run(context);
  EXPECT_FALSE(context.upload_request.has_value());
}

TEST_F(SetupFixture, LanguageBeforeHelpAndTrayAndTheTrayBeforeTheWindowDecision) {
  const auto steps = setup_steps();
  std::vector<std::string_view> names;
  for (const auto& step : steps) names.push_back(step.name);
  // A name missing from the list gives names.size(), so a comparison with a missing step on its
  // right side can still pass. The check of "main window" against the size closes that gap for the
  // whole chain.
  const auto at = [&](std::string_view name) { return std::ranges::find(names, name) - names.begin(); };
  ASSERT_LT(at("data folder"), at("interface language"));
  EXPECT_LT(at("interface language"), at("help menu"));
  EXPECT_LT(at("help menu"), at("tray"));
  // The window stays hidden only when the tray exists by then.
  EXPECT_LT(at("tray"), at("main window"));
  EXPECT_LT(at("main window"), static_cast<std::ptrdiff_t>(names.size()));
  EXPECT_FALSE(steps[static_cast<std::size_t>(at("tray"))].fatal);
}

TEST_F(SetupFixture, ProfileStoreAndS3ClientsAreRegisteredAfterTheDataFolder) {
  auto steps = setup_steps();
  std::vector<std::string_view> names;
  for (const auto& step : steps) names.push_back(step.name);
  const auto at = [&](std::string_view name) { return std::ranges::find(names, name) - names.begin(); };
  ASSERT_LT(at("data folder"), at("S3 clients"));
  ASSERT_LT(at("S3 clients"), at("profiles"));
  EXPECT_TRUE(steps[static_cast<std::size_t>(at("profiles"))].fatal);

  // Takes the place of the data folder step, which is not run here.
  context.data_dir = dir / "data";
  steps[static_cast<std::size_t>(at("S3 clients"))].run(context);
  steps[static_cast<std::size_t>(at("profiles"))].run(context);
  const auto profiles = app.services().find<credentials::ProfileManager>();
  ASSERT_NE(profiles, nullptr);
  EXPECT_EQ(profiles->folder(), dir / "data");
  const auto clients = app.services().find<s3::S3ClientManager>();
  ASSERT_NE(clients, nullptr);
  // The full endpoint rules: a path after the host is refused before any client is built.
  records::Profile profile;
  profile.name = "P";
  profile.credential_type = records::credential::CustomEndpoint{"https://s3.example.com/bucket", "AK", {}};
  EXPECT_EQ(clients->get_s3_client(profile).error().kind(), AppError::Kind::ConfigError);
  EXPECT_EQ(clients->client_count(), 0u);

  // A store that cannot be opened ends the start.
  testing::write_text(dir / "broken" / "x", "");
  // A directory now has the name profiles.json, so it cannot be read as a file, and the profiles
  // step has to throw.
  std::filesystem::create_directories(dir / "broken" / "profiles.json");
  context.data_dir = dir / "broken";
  EXPECT_THROW(steps[static_cast<std::size_t>(at("profiles"))].run(context), AppError);
}

TEST_F(SetupFixture, TransferRecoveryRestoresTheJournalAfterTheProfiles) {
  auto steps = setup_steps();
  std::vector<std::string_view> names;
  for (const auto& step : steps) names.push_back(step.name);
  const auto at = [&](std::string_view name) { return std::ranges::find(names, name) - names.begin(); };
  ASSERT_LT(at("transfer queue"), at("profiles"));
  ASSERT_LT(at("profiles"), at("transfer recovery"));
  ASSERT_LT(at("transfer recovery"), at("main window"));

  records::TransferJob job;
  job.id = "d1";
  job.transfer_type = records::TransferType::Download;
  // The journal holds a download still marked in progress, as a run that ended in the middle of it
  // would leave behind. Recovery has to mark it Failed and must not queue it again.
  job.status = records::TransferStatus::in_progress();
  testing::write_text(dir / "data" / "transfers.json", records::write_transfer_journal(std::vector{job}).value());
  context.data_dir = dir / "data";
  for (const auto* name : {"S3 clients", "transfer queue", "profiles", "transfer recovery"}) {
    steps[static_cast<std::size_t>(at(name))].run(context);
  }
  const auto transfers = app.services().find<transfer::TransferManager>();
  ASSERT_NE(transfers, nullptr);
  EXPECT_EQ(transfers->get_transfer_job("d1")->status.kind, records::TransferStatus::Kind::Failed);
  EXPECT_FALSE(transfers->has_queued_transfers());
  // Reads the file back, because the status held by the manager would not show that recovery also
  // saved the change.
  const auto stored = records::read_transfer_journal(testing::read_text(dir / "data" / "transfers.json"));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->at(0).status.kind, records::TransferStatus::Kind::Failed);
}

}  // namespace
}  // namespace quelt::app
