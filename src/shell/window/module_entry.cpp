// The window module's one exported function (module_abi.hpp). Everything else in the module is
// hidden: it is built with hidden visibility, so its copies of the shared pieces (the menu
// model, the navigation policy) never stand in for the program's.

#include "shell/window/gtk_desktop_ui.hpp"
#include "shell/window/module_abi.hpp"
#include "shell/window/window_log.hpp"

namespace {

using namespace quelt::shell;

std::expected<std::unique_ptr<DesktopUi>, std::string> create(const window_module::Host& host,
                                                              const DesktopOptions& options) {
  gtk::connect_window_log(host);
  return gtk::start_gtk_desktop_ui(options);
}

constexpr window_module::Table kTable{window_module::kInterfaceVersion, QUELT_VERSION, &create};

}  // namespace

extern "C" __attribute__((visibility("default"))) const window_module::Table* quelt_window_module() {
  return &kTable;
}
