/*
 * Checks two small decisions of the main window, what a close request does and which menu item has
 * an effect, as plain input and output pairs.
 */
#include "app/window_events.hpp"

#include <gtest/gtest.h>

namespace quelt::app {
namespace {

TEST(WindowEvents, CloseRequestHidesMainWindowOnlyWithTrayAndNotQuitting) {
  struct Case {
    const char* label;
    bool tray;
    bool quitting;
    CloseAction action;
  };
  // The later rows each change one input of the first; the label is compared with case.
  const Case cases[] = {
      {"main", true, false, CloseAction::HideToTray},
      {"main", true, true, CloseAction::LetClose},
      {"main", false, false, CloseAction::LetClose},
      {"other", true, false, CloseAction::LetClose},
      {"Main", true, false, CloseAction::LetClose},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(on_close_requested(c.label, c.tray, c.quitting), c.action) << c.label << c.tray << c.quitting;
  }
}

TEST(WindowEvents, OnlyTheGuideMenuItemIsHandled) {
  EXPECT_EQ(on_menu_event("help-guide"), MenuAction::OpenGuide);
  // The trailing blank shows that the whole id must match.
  EXPECT_EQ(on_menu_event("help-guide "), MenuAction::Ignore);
  EXPECT_EQ(on_menu_event("help-about"), MenuAction::Ignore);
}

}  // namespace
}  // namespace quelt::app
