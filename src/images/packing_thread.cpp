/*
 * Gathers the pieces of a streamed disk into large chunks and packs them to qcow2 on a second
 * thread. The caller fills the chunk and sends it through the queue; the thread only reads the
 * queue and writes the outcome, which the caller reads after the join.
 */
#include "images/packing_thread.hpp"

#include <algorithm>
#include <exception>
#include <utility>

namespace quelt::images {

PackingThread::PackingThread(std::filesystem::path image, std::uint64_t virtual_size) {
  auto [sender, receiver] = qcow2::make_packing_queue();
  sender_.emplace(std::move(sender));
  thread_ = std::thread([this, image = std::move(image), virtual_size, receiver = std::move(receiver)]() mutable {
    try {
      outcome_.result = qcow2::pack_stream_to_qcow2(image, virtual_size, std::move(receiver));
    } catch (const std::exception& e) {
      outcome_.breakdown = e.what();
    } catch (...) {
      outcome_.breakdown = "the packing thread stopped";
    }
  });
}

PackingThread::~PackingThread() { (void)finish(); }

bool PackingThread::send(std::string_view piece) {
  if (!sender_) return false;
  while (!piece.empty()) {
    if (gathered_.capacity() < qcow2::kPackingChunkBytes) gathered_.reserve(qcow2::kPackingChunkBytes);
    const std::size_t take = std::min(piece.size(), qcow2::kPackingChunkBytes - gathered_.size());
    gathered_.insert(gathered_.end(), piece.begin(), piece.begin() + static_cast<std::ptrdiff_t>(take));
    piece.remove_prefix(take);
    if (gathered_.size() < qcow2::kPackingChunkBytes) break;
    // The exchange leaves an empty chunk without capacity, so the next round reserves again.
    // Dropping the sender makes later calls answer false at once.
    if (!sender_->send(std::exchange(gathered_, {}))) {
      sender_.reset();
      return false;
    }
  }
  return true;
}

PackingThread::Outcome PackingThread::finish() {
  if (!finished_) {
    finished_ = true;
    if (sender_ && !gathered_.empty()) (void)sender_->send(std::exchange(gathered_, {}));
    // Closing the queue must come before the join: the packer would otherwise wait for more chunks
    // forever.
    sender_.reset();
    if (thread_.joinable()) thread_.join();
  }
  return outcome_;
}

}  // namespace quelt::images
