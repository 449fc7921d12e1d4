// The desktop user interface of a build without GTK 3 and WebKitGTK 4.1: there is none, and
// the program runs headless.

#include "shell/desktop_ui.hpp"

namespace quelt::shell {

std::expected<std::unique_ptr<DesktopUi>, std::string> create_desktop_ui(const DesktopOptions& /*options*/) {
  return std::unexpected("This build has no desktop window (GTK 3 and WebKitGTK 4.1 were not found when it was built)");
}

}  // namespace quelt::shell
