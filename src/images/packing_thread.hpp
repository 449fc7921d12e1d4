#pragma once
// A packing thread: one disk arriving as chunks (an LVM volume streamed over SSH, a raw
// OpenStack image while it downloads) packed into a qcow2 file by `pack_stream_to_qcow2` on a
// thread of its own, fed through the bounded packing queue (16 chunks).
//
// It owns the thread, the sending end of the queue and the chunk being gathered: pieces are
// gathered into chunks of `qcow2::kPackingChunkBytes` before each hand-over. Threads: the
// producer (the caller) hands chunks over and waits while the queue is full; the thread empties
// it into the writer.
// `finish` (or dropping the object) closes the queue and joins the thread, so nothing of it
// outlives its owner.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "images/qcow2/packing.hpp"

namespace quelt::images {

class PackingThread {
 public:
  /// Starts packing into `image` a disk of `virtual_size` bytes.
  PackingThread(std::filesystem::path image, std::uint64_t virtual_size);
  PackingThread(const PackingThread&) = delete;
  PackingThread& operator=(const PackingThread&) = delete;
  ~PackingThread();

  /// Takes a copy of `piece`, handing the gathered chunk over once it is full and waiting while
  /// the queue is full; false once the packer has stopped (it failed: seen at a hand-over),
  /// after which nothing more is taken.
  bool send(std::string_view piece);

  struct Outcome {
    /// The thread broke down without a result (an exception): its text.
    std::optional<std::string> breakdown;
    /// The packer's own result otherwise.
    std::expected<void, qcow2::Qcow2Error> result;
  };
  /// Ends the stream and waits for the packer's result; once only.
  Outcome finish();

 private:
  std::optional<qcow2::PackingSender> sender_;
  qcow2::PackingChunk gathered_;
  Outcome outcome_;
  std::thread thread_;
  bool finished_ = false;
};

}  // namespace quelt::images
