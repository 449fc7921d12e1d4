/*
 * Drains the chunk queue into a qcow2 writer on the calling thread, stopping at the first error.
 */
#include "images/qcow2/packing.hpp"

namespace quelt::images::qcow2 {

std::expected<void, Qcow2Error> pack_stream_to_qcow2(const std::filesystem::path& path, std::uint64_t virtual_size,
                                                     PackingReceiver receiver) {
  auto writer = qcow2_create(path, virtual_size);
  if (!writer) return std::unexpected(writer.error());
  // An empty chunk is still a value, so it writes nothing and does not end the loop.
  while (auto chunk = receiver.receive()) {
    if (auto written = qcow2_write(*writer, *chunk); !written) return written;
  }
  // A sender dropped early looks like a normal end; `qcow2_finish` reports it as `UnexpectedEnd`
  // if whole clusters are missing.
  if (auto finished = qcow2_finish(std::move(*writer)); !finished) return std::unexpected(finished.error());
  return {};
}

}  // namespace quelt::images::qcow2
