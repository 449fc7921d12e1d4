#include "shell/menu_model.hpp"

#include <gtest/gtest.h>

namespace quelt::shell {
namespace {

TEST(MenuModel, AccessKeysBecomeGtkMnemonics) {
  struct Case {
    const char* label;
    const char* gtk;
  };
  const Case cases[] = {
      {"&Exit", "_Exit"},         {"Cu&t", "Cu_t"},   {"Select &All", "Select _All"},
      {"Undo", "Undo"},           {"R&&D", "R&D"},    {"snake_case", "snake__case"},
      {"trailing&", "trailing_"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(to_gtk_mnemonic(c.label), c.gtk) << c.label;
}

TEST(MenuModel, RepeatedIdsAreFound) {
  MenuBar bar{{"help", "Help", true, {MenuItem::custom("help-guide", "Guide", "F1")}},
              {"", "Edit", true, {MenuItem::standard(StandardAction::Copy, "&Copy"), MenuItem::separator()}},
              {"", "Window", true, {MenuItem::standard(StandardAction::Minimize, "&Minimize")}}};
  EXPECT_TRUE(menu_ids_unique(bar));
  bar[1].items.push_back(MenuItem::custom("help", "Clash"));
  EXPECT_FALSE(menu_ids_unique(bar));
}

}  // namespace
}  // namespace quelt::shell
