#pragma once
// The decisions of the set-up step that the rest of start-up acts on.

#include <optional>
#include <string>
#include <vector>

namespace quelt::app {

/// What an update's restart marker asks of the new start: none when there is no marker that counts.
struct RestartRequest {
  bool hidden = false;
};

/// Whether the main window stays hidden at start (only ever acted on while a tray exists):
/// a restart marker decides by its flag; otherwise any argument (the program path included) that
/// is exactly "--hidden", or a command-line upload to a named pinned destination, keeps it hidden.
bool started_hidden(const std::optional<RestartRequest>& marker, const std::vector<std::string>& args,
                    const std::optional<std::string>& upload_destination);

}  // namespace quelt::app
