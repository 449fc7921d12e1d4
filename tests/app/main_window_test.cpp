/*
 * Drives the main window's close, show, hide and menu logic, the help menu's labels and the tray
 * hooks against a window that exists only in memory. FakeUi keeps a created window under its label
 * and finds it there again, so the functions under test and the test body act on the same
 * FakeWindow. TrayFlags is the other shared state: the tests set or read it around calls to the
 * handlers, which are built once per test with a counter in place of the guide.
 */
#include "app/main_window.hpp"

#include "app/app_menu.hpp"
#include "app/desktop_shell.hpp"
#include "desktop/language.hpp"

#include <map>

#include <gtest/gtest.h>

#include "support/idle_desktop_ui.hpp"

namespace quelt::app {
namespace {

// A window that only keeps its state, for the program's side of the window events.
class FakeWindow final : public shell::Window {
 public:
  explicit FakeWindow(std::string label) : label_(std::move(label)) {}
  const std::string& label() const override { return label_; }
  void show() override { visible = true; }
  void hide() override { visible = false; }
  void present() override {
    visible = true;
    minimized = false;
    active = true;
    ++presented;
  }
  void minimize() override { minimized = true; }
  void unminimize() override { minimized = false; }
  void maximize() override {}
  // Focusing a hidden window leaves it inactive; unlike present(), this neither shows nor restores
  // it.
  void focus() override { active = visible; }
  bool is_visible() const override { return visible; }
  // hide() does not clear the active member, so visibility is asked too: after present() and
  // hide(), active is still true and visible is false, which gives false.
  bool is_active() const override { return visible && active; }
  bool is_minimized() const override { return minimized; }
  bool is_maximized() const override { return false; }
  bool is_open() const override { return true; }
  void load(std::string) override {}
  std::string url() const override { return {}; }
  void set_menu_label(std::string id, std::string text) override { menu_labels[id] = text; }
  void request_close() override {}
  void close() override {}

  bool visible = false;
  bool active = false;
  bool minimized = false;
  int presented = 0;
  std::map<std::string, std::string> menu_labels;

 private:
  std::string label_;
};

class FakeUi final : public testing::IdleDesktopUi {
 public:
  std::shared_ptr<shell::Window> create_window(shell::WindowOptions options, shell::WindowHandlers) override {
    // A second window with the same label replaces the first in the map; the older one lives on
    // only while a test holds its pointer.
    auto window = std::make_shared<FakeWindow>(options.label);
    windows[options.label] = window;
    return window;
  }
  std::shared_ptr<shell::Window> find_window(std::string_view label) const override {
    const auto it = windows.find(std::string(label));
    return it == windows.end() ? nullptr : it->second;
  }

  std::map<std::string, std::shared_ptr<FakeWindow>> windows;
};

struct MainWindowTest : ::testing::Test {
  FakeUi ui;
  TrayFlags flags;
  int guides = 0;
  shell::WindowHandlers handlers = main_window_handlers(ui, flags, [this] { ++guides; });

  // Goes through create_window so that find_window later returns the same object, then presents
  // it, so that a test starts with a visible, active window that is not minimized.
  std::shared_ptr<FakeWindow> open(const std::string& label = "main") {
    shell::WindowOptions options;
    options.label = label;
    ui.create_window(std::move(options), {});
    auto window = ui.windows[label];
    window->present();
    return window;
  }
};

TEST_F(MainWindowTest, CloseHidesToTrayOnlyWhileTrayExistsAndNotQuitting) {
  struct Case {
    bool tray;
    bool quitting;
    shell::CloseResponse response;
    bool visible_after;
    bool hidden_to_tray_after;
  };
  // In the first row the tray exists and nobody is quitting, so the window is kept but hidden and
  // flagged. In the second the requested quit outweighs the tray, and in the third there is no
  // tray: both close without hiding or flagging.
  const Case cases[] = {
      {true, false, shell::CloseResponse::Keep, false, true},
      {true, true, shell::CloseResponse::Close, true, false},
      {false, false, shell::CloseResponse::Close, true, false},
  };
  for (const auto& c : cases) {
    // The first row leaves its window hidden, so each row opens a new one and also resets
    // hidden_to_tray below.
    const auto window = open();
    flags.tray_ready = c.tray;
    flags.quit_requested = c.quitting;
    flags.hidden_to_tray = false;
    EXPECT_EQ(handlers.on_close_requested(*window), c.response) << c.tray << c.quitting;
    EXPECT_EQ(window->visible, c.visible_after) << c.tray << c.quitting;
    EXPECT_EQ(flags.hidden_to_tray.load(), c.hidden_to_tray_after) << c.tray << c.quitting;
  }
}

TEST_F(MainWindowTest, OtherWindowsAlwaysClose) {
  flags.tray_ready = true;
  const auto other = open("other");
  EXPECT_EQ(handlers.on_close_requested(*other), shell::CloseResponse::Close);
  EXPECT_FALSE(flags.hidden_to_tray);
}

TEST_F(MainWindowTest, ShowHideAndTheirQueries) {
  // No window yet: hiding still records that the program hid it; nothing is active.
  hide_main_window(ui, flags);
  EXPECT_TRUE(flags.hidden_to_tray);
  EXPECT_TRUE(main_window_hidden(ui, flags));
  EXPECT_FALSE(main_window_active(ui));

  // open() presents the window without touching the flags, so hidden_to_tray is still true from
  // the hide above. Setting visible to false by hand is then enough for main_window_hidden to
  // answer true.
  const auto window = open();
  window->minimized = true;
  window->visible = false;
  window->active = false;
  EXPECT_TRUE(main_window_hidden(ui, flags));

  show_main_window(ui, flags);
  EXPECT_FALSE(flags.hidden_to_tray);
  EXPECT_TRUE(window->visible);
  EXPECT_FALSE(window->minimized);
  EXPECT_TRUE(main_window_active(ui));
  EXPECT_FALSE(main_window_hidden(ui, flags));

  // Hidden by something else than the program: not "hidden to the tray".
  window->visible = false;
  EXPECT_FALSE(main_window_hidden(ui, flags));
  EXPECT_FALSE(main_window_active(ui));
}

TEST_F(MainWindowTest, OnlyTheGuideItemOpensTheGuide) {
  const auto window = open();
  // The id with a trailing space shows that the match is exact, with no trimming and no comparison
  // by prefix.
  for (const char* id : {"help", "help-guide ", "tray-open", ""}) handlers.on_menu_item(*window, id);
  EXPECT_EQ(guides, 0);
  handlers.on_menu_item(*window, "help-guide");
  EXPECT_EQ(guides, 1);
}

TEST(MainWindowOptions, MatchTheWindowTable) {
  const auto options = main_window_options("http://127.0.0.1:1/?token=t");
  EXPECT_EQ(options.label, "main");
  EXPECT_EQ(options.title, "Quelt Secure Data");
  EXPECT_EQ(options.url, "http://127.0.0.1:1/?token=t");
  EXPECT_EQ(std::pair(options.width, options.height), std::pair(1280, 800));
  EXPECT_EQ(std::pair(options.min_width, options.min_height), std::pair(800, 600));
  EXPECT_TRUE(options.resizable);
  EXPECT_TRUE(options.centred);
  EXPECT_FALSE(options.visible);
  EXPECT_FALSE(options.developer_tools);
  ASSERT_EQ(options.menu.size(), 4u);
  EXPECT_EQ(options.menu.back().id, "help");
}

TEST_F(MainWindowTest, HelpMenuFollowsTheLanguage) {
  const auto window = open();
  desktop::set_ui_language_flag(desktop::UiLanguage::Vietnamese);
  relabel_help_menu(ui);
  EXPECT_EQ(window->menu_labels, (std::map<std::string, std::string>{
                                     {"help", "Trợ giúp"}, {"help-guide", "Hướng dẫn sử dụng Quelt Secure Data"}}));
  desktop::set_ui_language_flag(desktop::UiLanguage::English);
  relabel_help_menu(ui);
  EXPECT_EQ(window->menu_labels,
            (std::map<std::string, std::string>{{"help", "Help"}, {"help-guide", "Quelt Secure Data Guide"}}));
}

TEST_F(MainWindowTest, TrayOpenShowsTheWindowAndQuitEndsWithoutHiding) {
  const auto window = open();
  AppHandle app(nullptr);
  int exits = 0;
  const auto hooks = tray_hooks(app, &ui, flags, [&] { ++exits; });
  hide_main_window(ui, flags);
  EXPECT_FALSE(hooks.main_window_active());
  hooks.show_main_window();
  EXPECT_TRUE(window->visible);
  EXPECT_FALSE(flags.hidden_to_tray);
  EXPECT_TRUE(hooks.main_window_active());
  EXPECT_TRUE(hooks.list_jobs().empty());

  flags.tray_ready = true;
  hooks.quit();
  EXPECT_EQ(exits, 1);
  EXPECT_TRUE(flags.quit_requested);
  // With a tray ready and no quit requested, this call would answer Keep, as in the first row of
  // the close cases; Close shows that quit() changed the outcome.
  EXPECT_EQ(handlers.on_close_requested(*window), shell::CloseResponse::Close);
}

}  // namespace
}  // namespace quelt::app
