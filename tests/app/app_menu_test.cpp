/*
 * Compares the built menu bar with tables of expected entries, from the order of the submenus down
 * to labels, actions and keys. `expect_items` checks one submenu against its rows. The Help menu
 * holds a custom entry with an id instead, so it is checked field by field, once with the default
 * texts and once with given ones.
 */
#include "app/app_menu.hpp"

#include <gtest/gtest.h>

namespace quelt::app {
namespace {

using shell::MenuItem;
using shell::StandardAction;
using Kind = MenuItem::Kind;

// One row per entry: submenu label, then its items as (kind, label, action or id).
struct Row {
  Kind kind;
  const char* label;
  // Compared for `Standard` rows only; separators carry a filler value.
  StandardAction action;
};

// A size mismatch ends this helper, because indexing past the shorter list would be undefined; the
// calling test still goes on to its next submenu.
void expect_items(const shell::Submenu& submenu, const std::vector<Row>& rows) {
  ASSERT_EQ(submenu.items.size(), rows.size()) << submenu.label;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& item = submenu.items[i];
    EXPECT_EQ(item.kind, rows[i].kind) << submenu.label << " #" << i;
    EXPECT_EQ(item.label, rows[i].label) << submenu.label << " #" << i;
    EXPECT_TRUE(item.enabled);
    if (rows[i].kind == Kind::Standard) {
      EXPECT_EQ(item.action, rows[i].action) << submenu.label << " #" << i;
      // The web view handles the editing keys itself; the bar steals none of them.
      EXPECT_TRUE(item.accelerator.empty()) << item.label;
    }
  }
}

TEST(AppMenu, FileEditWindowHelpInThisOrder) {
  const auto bar = app_menu_bar();
  // Stops the test before the fixed indexes 0 to 3 could read past a shorter bar.
  ASSERT_EQ(bar.size(), 4u);
  EXPECT_EQ(bar[0].label, "File");
  EXPECT_EQ(bar[1].label, "Edit");
  EXPECT_EQ(bar[2].label, "Window");
  EXPECT_EQ(bar[3].label, "Help");
  for (const auto& submenu : bar) EXPECT_TRUE(submenu.enabled) << submenu.label;
  EXPECT_TRUE(shell::menu_ids_unique(bar));

  const auto sep = StandardAction::Quit;  // ignored for separators
  expect_items(bar[0], {{Kind::Standard, "&Exit", StandardAction::Quit}});
  expect_items(bar[1], {{Kind::Standard, "Undo", StandardAction::Undo},
                        {Kind::Standard, "Redo", StandardAction::Redo},
                        {Kind::Separator, "", sep},
                        {Kind::Standard, "Cu&t", StandardAction::Cut},
                        {Kind::Standard, "&Copy", StandardAction::Copy},
                        {Kind::Standard, "&Paste", StandardAction::Paste},
                        {Kind::Standard, "Select &All", StandardAction::SelectAll}});
  expect_items(bar[2], {{Kind::Standard, "&Minimize", StandardAction::Minimize},
                        {Kind::Standard, "Ma&ximize", StandardAction::Maximize},
                        {Kind::Separator, "", sep},
                        {Kind::Standard, "Close", StandardAction::CloseWindow}});
}

TEST(AppMenu, HelpHoldsOnlyTheGuideOnF1InTheGivenLanguage) {
  for (const auto& [help, guide] : {std::pair{"Help", "Quelt Secure Data Guide"},
                                    std::pair{"Trợ giúp", "Hướng dẫn sử dụng Quelt Secure Data"}}) {
    // The first round calls without arguments and so pins the default texts; the second passes
    // both. `help` is a plain character pointer, and the `string_view` makes the comparison look
    // at the text and not the address.
    const auto bar = help == std::string_view("Help") ? app_menu_bar() : app_menu_bar(help, guide);
    const auto& submenu = bar.back();
    EXPECT_EQ(submenu.id, "help");
    EXPECT_EQ(submenu.label, help);
    ASSERT_EQ(submenu.items.size(), 1u);
    const auto& item = submenu.items[0];
    EXPECT_EQ(item.kind, Kind::Custom);
    EXPECT_EQ(item.id, "help-guide");
    EXPECT_EQ(item.label, guide);
    EXPECT_EQ(item.accelerator, "F1");
    EXPECT_TRUE(item.enabled);
  }
}

}  // namespace
}  // namespace quelt::app
