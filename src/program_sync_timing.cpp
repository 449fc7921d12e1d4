// The waits of the backup side: the scheduler's first pass after 45 s and 20 s between passes, a
// before-run command limited to 6 hours. Linked into every executable but the test build of the
// program, which links its own.
#include "app/sync_host.hpp"
#include "syncjobs/service.hpp"

namespace quelt::app {

const syncjobs::SyncTiming& program_sync_timing() {
  static const syncjobs::SyncTiming timing{};
  return timing;
}

}  // namespace quelt::app
