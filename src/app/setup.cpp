#include "app/setup.hpp"

#include <algorithm>

namespace quelt::app {

bool started_hidden(const std::optional<RestartRequest>& marker, const std::vector<std::string>& args,
                    const std::optional<std::string>& upload_destination) {
  if (marker) return marker->hidden;
  if (std::ranges::find(args, "--hidden") != args.end()) return true;
  return upload_destination.has_value();
}

}  // namespace quelt::app
