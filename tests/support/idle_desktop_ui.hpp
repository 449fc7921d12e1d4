#pragma once
// A window layer for tests that does nothing: no window, every service a no-op, posted work run
// at once on the caller's thread. A test overrides what it watches.

#include "shell/desktop_ui.hpp"

namespace quelt::testing {

class IdleDesktopUi : public shell::DesktopUi {
 public:
  std::shared_ptr<shell::Window> create_window(shell::WindowOptions, shell::WindowHandlers) override { return nullptr; }
  std::shared_ptr<shell::Window> find_window(std::string_view) const override { return nullptr; }
  int run_event_loop() override { return 0; }
  void quit(int) override {}
  void post(std::function<void()> work) override { work(); }
  bool on_ui_thread() const override { return true; }
  std::expected<void, std::string> open_link(std::string_view) override { return {}; }
  std::expected<void, std::string> open_folder(const std::filesystem::path&) override { return {}; }
  void read_clipboard_text(std::function<void(std::optional<std::string>)>) override {}
  void write_clipboard_text(std::string) override {}
  void show_file_dialog(shell::FileDialogRequest, std::function<void(std::vector<std::filesystem::path>)>) override {}
  void show_message_dialog(shell::MessageDialogRequest, std::function<void(bool)>) override {}
  std::expected<void, std::string> notify(std::string_view, std::string_view) override { return {}; }
};

}  // namespace quelt::testing
