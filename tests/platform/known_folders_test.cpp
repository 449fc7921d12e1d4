/*
 * Checks which data and state folders are chosen from an environment held in a map, and what
 * AppPaths makes of folders supplied by a fake. Each table row is put to both lookups of
 * XdgKnownFolders, so a row can expect a path from one and an error from the other. The last test
 * asks the running process for its own path and uses neither map nor fake.
 */
#include "platform/known_folders.hpp"

#include <map>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "base/environment.hpp"
#include "platform/app_paths.hpp"

namespace quelt::platform {
namespace {

using Env = std::map<std::string, std::string, std::less<>>;

// The returned lookup owns its copy of the map, so it stays valid after the caller's row or
// temporary is gone.
EnvLookup lookup_in(Env env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    // Env's std::less<> lets find take the string_view directly, without building a string.
    if (auto found = env.find(name); found != env.end()) return found->second;
    return std::nullopt;
  };
}

// A null `local` expects an error just as a null `roaming` does, independently of it.
struct XdgCase {
  const char* name;
  Env env;
  const char* roaming;  // nullptr: an error is expected
  const char* local;
};
// GoogleTest finds this by argument-dependent lookup and prints the case's name instead of the
// bytes of the struct.
void PrintTo(const XdgCase& c, std::ostream* os) { *os << c.name; }

class XdgKnownFoldersTest : public ::testing::TestWithParam<XdgCase> {};

TEST_P(XdgKnownFoldersTest, NamesFoldersFromTheEnvironment) {
  const auto& c = GetParam();
  const XdgKnownFolders folders(lookup_in(c.env));
  const auto roaming = folders.roaming_app_data();
  const auto local = folders.local_app_data();
  if (c.roaming != nullptr) {
    ASSERT_TRUE(roaming.has_value()) << roaming.error();
    EXPECT_EQ(*roaming, std::filesystem::path(c.roaming));
  } else {
    ASSERT_FALSE(roaming.has_value());
    // The message has to name the variable, as HOME is what the user can set to get a folder.
    EXPECT_NE(roaming.error().find("HOME"), std::string::npos) << roaming.error();
  }
  if (c.local != nullptr) {
    ASSERT_TRUE(local.has_value()) << local.error();
    EXPECT_EQ(*local, std::filesystem::path(c.local));
  } else {
    ASSERT_FALSE(local.has_value());
    EXPECT_NE(local.error().find("HOME"), std::string::npos) << local.error();
  }
}

// Empty and relative XDG values fall back to HOME, which has to be absolute itself. In
// XdgWithoutHome the data folder needs no HOME, but the state folder has nothing else to fall back
// on and fails.
INSTANTIATE_TEST_SUITE_P(
    Cases, XdgKnownFoldersTest,
    ::testing::Values(
        XdgCase{"HomeOnly", {{"HOME", "/home/u"}}, "/home/u/.local/share", "/home/u/.local/state"},
        XdgCase{"XdgWins",
                {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/data"}, {"XDG_STATE_HOME", "/state"}},
                "/data",
                "/state"},
        XdgCase{"EmptyXdgIgnored",
                {{"HOME", "/home/u"}, {"XDG_DATA_HOME", ""}, {"XDG_STATE_HOME", ""}},
                "/home/u/.local/share",
                "/home/u/.local/state"},
        XdgCase{"RelativeXdgIgnored",
                {{"HOME", "/home/u"}, {"XDG_DATA_HOME", "data"}, {"XDG_STATE_HOME", "./state"}},
                "/home/u/.local/share",
                "/home/u/.local/state"},
        XdgCase{"XdgWithoutHome", {{"XDG_DATA_HOME", "/data"}}, "/data", nullptr},
        XdgCase{"NoHome", {}, nullptr, nullptr},
        XdgCase{"EmptyHome", {{"HOME", ""}}, nullptr, nullptr},
        XdgCase{"RelativeHome", {{"HOME", "home/u"}}, nullptr, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

class FakeFolders final : public KnownFolders {
 public:
  FolderResult roaming = std::filesystem::path("/r");
  FolderResult local = std::filesystem::path("/l");
  FolderResult roaming_app_data() const override { return roaming; }
  FolderResult local_app_data() const override { return local; }
};

TEST(AppPaths, JoinsTheIdentifierAndPassesFailuresOn) {
  FakeFolders folders;
  const AppPaths paths(folders);
  EXPECT_EQ(paths.app_data_dir().value(), std::filesystem::path("/r/vn.quelt.securedata"));
  EXPECT_EQ(paths.log_dir().value(), std::filesystem::path("/l/vn.quelt.securedata/logs"));

  // Changed after `paths` was built and still seen by it: AppPaths asks the folders on each call,
  // so they have to outlive it.
  folders.roaming = std::unexpected(std::string("no roaming"));
  folders.local = std::unexpected(std::string("no local"));
  EXPECT_EQ(paths.app_data_dir().error(), "no roaming");
  EXPECT_EQ(paths.log_dir().error(), "no local");
}

TEST(CurrentExecutablePath, NamesThisTestProgram) {
  const auto path = current_executable_path();
  ASSERT_TRUE(path.has_value());
  EXPECT_TRUE(path->is_absolute());
  // Tied to the name of the test binary; renaming that target means changing this line.
  EXPECT_EQ(path->filename(), "quelt_unit_tests");
}

}  // namespace
}  // namespace quelt::platform
