// How a quick-upload hand-over waits out its coalescing delay (transfer/quick_upload.hpp): it
// sleeps. Linked into every executable but the test build of the program, which can hold it.
#include <thread>

#include "transfer/quick_upload.hpp"

namespace quelt::transfer {

void program_quick_upload_coalesce_wait(std::chrono::milliseconds delay) { std::this_thread::sleep_for(delay); }

}  // namespace quelt::transfer
