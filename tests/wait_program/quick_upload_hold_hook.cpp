// The test build of a quick upload's coalescing delay, linked only into `quelt-data-waittest`:
// with QUELT_TEST_HOOK_HOLD_QUICK_UPLOAD set to a path, each hand-over adds a line to
// "{path}.held" and then waits until a file is at the path; unset, it sleeps as the program does.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "transfer/quick_upload.hpp"
#include "wait_program/wait_hooks.hpp"

namespace quelt::transfer {

void program_quick_upload_coalesce_wait(std::chrono::milliseconds delay) {
  const char* release = std::getenv(testing::kHoldQuickUploadVariable);
  if (release == nullptr || *release == '\0') {
    std::this_thread::sleep_for(delay);
    return;
  }
  const std::filesystem::path path(release);
  {
    static std::mutex held_mutex;
    std::scoped_lock lock(held_mutex);
    std::ofstream(path.string() + ".held", std::ios::app) << "held\n";
  }
  // The test makes the file once every hand-over it sent is held; a stopping program ends the
  // test anyway, so the wait has a last-resort bound only.
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  std::error_code ec;
  while (!std::filesystem::exists(path, ec) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace quelt::transfer
