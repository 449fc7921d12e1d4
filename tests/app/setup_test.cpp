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
