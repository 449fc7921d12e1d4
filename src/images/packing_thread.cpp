#include "images/packing_thread.hpp"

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

bool PackingThread::send(std::string_view piece) { return sender_ && sender_->send(qcow2::PackingChunk(piece.begin(), piece.end())); }

PackingThread::Outcome PackingThread::finish() {
  if (!finished_) {
    finished_ = true;
    sender_.reset();
    if (thread_.joinable()) thread_.join();
  }
  return outcome_;
}

}  // namespace quelt::images
