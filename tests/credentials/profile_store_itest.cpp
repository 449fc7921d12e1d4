// The profile store and the endpoint policy in the running program.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "credentials/endpoints.hpp"
#include "support/program.hpp"

namespace quelt::credentials {
namespace {

using quelt::testing::TestProgram;

TEST(ProfileStoreProgram, StartsTheStoreAndAnswersTheEndpointPolicy) {
  TestProgram program(QUELT_DATA_EXECUTABLE);
  program.start();
  // The reply is compared as parsed JSON, so key order and spacing do not matter. The default
  // endpoint must also be the only entry in the list of endpoints.
  const auto policy = program.call_ok("get_endpoint_policy");
  EXPECT_EQ(policy, nlohmann::json::parse(fmt::format(
                        R"({{"quelt_endpoints":["{0}"],"default_endpoint":"{0}","custom_endpoints":true,"aws_profiles":false}})",
                        kDefaultServiceEndpoint)));
  EXPECT_NE(program.output().find("Credentials manager initialized"), std::string::npos) << program.output();
  EXPECT_EQ(program.output().find("in portable mode"), std::string::npos);
  // Opening the store writes nothing.
  EXPECT_FALSE(std::filesystem::exists(program.data_dir() / "profiles.json"));
}

// Uses two separate programs, each with its own data folder prepared before start(), because the
// store is opened during startup.
TEST(ProfileStoreProgram, ABadProfilesFileIsSetAsideButAnUnreadableOneStopsTheStart) {
  TestProgram program(QUELT_DATA_EXECUTABLE);
  quelt::testing::write_text(program.data_dir() / "profiles.json", "{ not json");
  program.start();
  // The copy's name contains a generated part, so only its prefix can be matched.
  bool copied = false;
  for (const auto& entry : std::filesystem::directory_iterator(program.data_dir())) {
    copied = copied || entry.path().filename().string().starts_with("profiles.invalid-");
  }
  EXPECT_TRUE(copied);
  program.stop();

  TestProgram blocked(QUELT_DATA_EXECUTABLE);
  // A folder in place of the file makes reading fail, which must end the startup instead of
  // leading to an empty store. The output is then checked for the reason.
  std::filesystem::create_directories(blocked.data_dir() / "profiles.json");
  EXPECT_ANY_THROW(blocked.start());
  EXPECT_NE(blocked.output().find("error encountered during setup hook: IO error: Is a directory"), std::string::npos)
      << blocked.output();
}

}  // namespace
}  // namespace quelt::credentials
