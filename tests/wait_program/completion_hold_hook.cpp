// The test build of the pause before a multipart completion, linked only into
// `quelt-data-waittest`: QUELT_TEST_HOOK_HOLD_COMPLETE_MS holds every upload there that long
// (read once), or until the program stops; unset or unreadable, nothing waits.
#include <cstdlib>
#include <optional>

#include "base/log.hpp"
#include "base/task_runtime.hpp"
#include "transfer/multipart_upload.hpp"
#include "wait_program/wait_hooks.hpp"

namespace quelt::transfer {

void program_before_multipart_completion(std::string_view object_url, const std::stop_token& stop) {
  static const std::optional<std::chrono::milliseconds> hold =
      testing::hook_milliseconds(std::getenv(testing::kHoldCompleteVariable), testing::kMaxHoldCompleteMs);
  if (!hold) return;
  log::get("quelt_data_lib::transfer::manager")
      ->info("Test hook: holding the completion of {} for {} ms", object_url, hold->count());
  (void)sleep_unless_stopped(*hold, stop);
}

}  // namespace quelt::transfer
