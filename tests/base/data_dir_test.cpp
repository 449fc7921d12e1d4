/*
 * Checks how the program decides to keep its data in a folder beside its executable. A yes can
 * come from either of two environment variables or from a marker beside the program, and one yes
 * is enough; the answer is then the data folder's path, otherwise nothing. The environment is
 * passed in as a lookup function, so the tests never change the real one, while markers are real
 * entries in a fresh temporary folder.
 */
#include "base/data_dir.hpp"

#include <map>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace quelt {
namespace {

namespace fs = std::filesystem;
using Env = std::map<std::string, std::string, std::less<>>;

// The returned function owns its map, so a temporary map can be passed in. A missing name gives
// nullopt, which differs from a variable set to an empty text.
EnvLookup lookup_in(Env env) {
  return [env = std::move(env)](std::string_view name) -> std::optional<std::string> {
    if (auto found = env.find(name); found != env.end()) return found->second;
    return std::nullopt;
  };
}

// An executable path inside a fresh folder; the program file itself need not exist.
class PortableTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  // Both paths are built from dir, which must stay declared first.
  fs::path exe = dir / "quelt-data";
  fs::path data = dir / "data";
};

struct EnvCase {
  const char* name;
  Env env;
  bool portable;
};
void PrintTo(const EnvCase& c, std::ostream* os) { *os << c.name; }

class PortableEnvTest : public PortableTest, public ::testing::WithParamInterface<EnvCase> {};

TEST_P(PortableEnvTest, TruthyVariableSwitchesPortableModeOn) {
  const auto& c = GetParam();
  const auto answer = portable_data_dir(lookup_in(c.env), exe);
  if (c.portable) {
    EXPECT_EQ(answer, data);
  } else {
    EXPECT_EQ(answer, std::nullopt);
  }
  // The yes-or-no form must agree with the path form for the same input.
  EXPECT_EQ(is_portable_mode(lookup_in(c.env), exe), c.portable);
}

// The value must match as a whole, ignoring case: TRUE and Yes count, while a leading blank or a
// trailing newline spoils the match. A first variable that says 0 or is not valid UTF-8 does not
// end the search, and the older name can still say yes.
INSTANTIATE_TEST_SUITE_P(
    Cases, PortableEnvTest,
    ::testing::Values(EnvCase{"Unset", {}, false}, EnvCase{"One", {{"QUELT_DATA_PORTABLE", "1"}}, true},
                      EnvCase{"UpperTrue", {{"QUELT_DATA_PORTABLE", "TRUE"}}, true},
                      EnvCase{"MixedYes", {{"QUELT_DATA_PORTABLE", "Yes"}}, true},
                      EnvCase{"LeadingBlank", {{"QUELT_DATA_PORTABLE", " 1"}}, false},
                      EnvCase{"TrailingNewline", {{"QUELT_DATA_PORTABLE", "true\n"}}, false},
                      EnvCase{"On", {{"QUELT_DATA_PORTABLE", "on"}}, false},
                      EnvCase{"Empty", {{"QUELT_DATA_PORTABLE", ""}}, false},
                      EnvCase{"NotUtf8", {{"QUELT_DATA_PORTABLE", "1\xff"}}, false},
                      EnvCase{"OlderName", {{"QUELT_S3_CLIENT_PORTABLE", "yes"}}, true},
                      EnvCase{"FalseThenOlderTrue",
                              {{"QUELT_DATA_PORTABLE", "0"}, {"QUELT_S3_CLIENT_PORTABLE", "1"}},
                              true},
                      EnvCase{"NotUtf8ThenOlderTrue",
                              {{"QUELT_DATA_PORTABLE", "\xc3"}, {"QUELT_S3_CLIENT_PORTABLE", "1"}},
                              true}),
    [](const auto& info) { return std::string(info.param.name); });

struct MarkerCase {
  const char* name;
  const char* marker;
  bool as_folder;
};
void PrintTo(const MarkerCase& c, std::ostream* os) { *os << c.name; }

class PortableMarkerTest : public PortableTest, public ::testing::WithParamInterface<MarkerCase> {};

TEST_P(PortableMarkerTest, MarkerBesideTheExecutableSwitchesPortableModeOn) {
  const auto& c = GetParam();
  if (c.as_folder) {
    fs::create_directory(dir / c.marker);
  } else {
    testing::write_text(dir / c.marker, "");
  }
  // The variable says 0 here, yet the marker wins: a false value is no veto. A marker counts by
  // being there, as an empty file or as a folder.
  EXPECT_EQ(portable_data_dir(lookup_in({{"QUELT_DATA_PORTABLE", "0"}}), exe), data);
  // The answer is only a name: the folder is created later by the profile service.
  EXPECT_FALSE(fs::exists(data));
}

INSTANTIATE_TEST_SUITE_P(Cases, PortableMarkerTest,
                         ::testing::Values(MarkerCase{"File", "quelt-data.portable", false},
                                           MarkerCase{"Folder", "quelt-data.portable", true},
                                           MarkerCase{"OlderNameFile", "quelt-s3-client.portable", false},
                                           MarkerCase{"OlderNameFolder", "quelt-s3-client.portable", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(PortableTest, MarkerWhoseMetadataCannotBeReadDoesNotCount) {
  // The link exists but its target does not, so following it to read the metadata fails.
  fs::create_symlink(dir / "missing-target", dir / "quelt-data.portable");
  EXPECT_EQ(portable_data_dir(lookup_in({}), exe), std::nullopt);
}

// The variable asks for portable mode in each call, but there is no usable folder beside the
// program: the path is unknown, is the root, or is a bare name without a parent.
TEST_F(PortableTest, UnknownExecutableIsNeverPortable) {
  const Env requested{{"QUELT_DATA_PORTABLE", "1"}};
  EXPECT_EQ(portable_data_dir(lookup_in(requested), std::nullopt), std::nullopt);
  EXPECT_EQ(portable_data_dir(lookup_in(requested), fs::path("/")), std::nullopt);
  EXPECT_EQ(portable_data_dir(lookup_in(requested), fs::path("quelt-data")), std::nullopt);
  EXPECT_FALSE(is_portable_mode(lookup_in(requested), std::nullopt));
}

// Two calls with the same arguments give different answers, so the result must not be remembered
// between calls.
TEST_F(PortableTest, MarkerCreatedLaterTakesEffectOnTheNextCall) {
  EXPECT_EQ(portable_data_dir(lookup_in({}), exe), std::nullopt);
  testing::write_text(dir / "quelt-data.portable", "");
  EXPECT_EQ(portable_data_dir(lookup_in({}), exe), data);
}

}  // namespace
}  // namespace quelt
