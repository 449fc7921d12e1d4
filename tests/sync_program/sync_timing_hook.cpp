// The test build of the backup side's waits, linked only into `quelt-data-synctest`, which the
// tests start in place of `quelt-data` so that the scheduler and the before-run command need not
// be waited for at their real pace. Each wait is read from the environment in milliseconds
// (QUELT_TEST_SYNC_FIRST_PASS_MS, QUELT_TEST_SYNC_PAUSE_MS, QUELT_TEST_BEFORE_COMMAND_LIMIT_MS);
// an unset or unreadable one keeps the program's value.
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "app/sync_host.hpp"
#include "syncjobs/service.hpp"

namespace quelt::app {
namespace {

void read_ms(const char* name, std::chrono::milliseconds& into) {
  const char* raw = std::getenv(name);
  if (!raw) return;
  const std::string_view text(raw);
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error == std::errc{} && end == text.data() + text.size() && value >= 0) into = std::chrono::milliseconds(value);
}

syncjobs::SyncTiming test_timing() {
  syncjobs::SyncTiming timing;
  read_ms("QUELT_TEST_SYNC_FIRST_PASS_MS", timing.first_pass);
  read_ms("QUELT_TEST_SYNC_PAUSE_MS", timing.pause);
  read_ms("QUELT_TEST_BEFORE_COMMAND_LIMIT_MS", timing.before_command_limit);
  return timing;
}

}  // namespace

const syncjobs::SyncTiming& program_sync_timing() {
  static const syncjobs::SyncTiming timing = test_timing();
  return timing;
}

}  // namespace quelt::app
