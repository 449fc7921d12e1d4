#pragma once
// The packing of a disk that arrives as a stream of byte chunks (an LVM volume read over SSH, a
// raw OpenStack image while it downloads): a bounded queue from the producer to a packing
// thread, and `pack_stream_to_qcow2`, the body of that thread.
//
// The queue owns at most `capacity` waiting items behind one mutex (no other lock nests in
// it). Its two ends are move-only: closing or dropping the sending end is the end-of-stream
// mark; dropping the receiving end makes every later hand-over fail, which is how a producer
// learns that the packer stopped. Threads: one producer and one consumer, each blocking only
// in its own end (the producer while the queue is full, the consumer while it is empty).

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "images/qcow2/writer.hpp"

namespace quelt::images::qcow2 {

/// Chunks that may wait between an SSH reader or a download and the packing thread.
inline constexpr std::size_t kPackingQueueChunks = 16;
/// The size to which a producer gathers the small pieces it receives before a hand-over, so
/// that the queue's lock and wake-ups are paid once a mebibyte and the chunks stay whole
/// clusters.
inline constexpr std::size_t kPackingChunkBytes = std::size_t{1} << 20;

template <typename T>
class QueueSender;
template <typename T>
class QueueReceiver;

namespace detail {
template <typename T>
struct BoundedQueueState {
  std::mutex mutex;
  std::condition_variable changed;
  std::deque<T> items;
  std::size_t capacity = 1;
  bool sender_closed = false;
  bool receiver_closed = false;

  void close(bool receiver) noexcept {
    {
      std::lock_guard lock(mutex);
      if (receiver) {
        receiver_closed = true;
        items.clear();
      } else {
        sender_closed = true;
      }
    }
    changed.notify_all();
  }
};

// What both ends share: the queue, held until the end is closed, moved or dropped.
template <typename T, bool kReceiver>
class QueueEnd {
 public:
  QueueEnd(QueueEnd&&) noexcept = default;
  QueueEnd& operator=(QueueEnd&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  QueueEnd(const QueueEnd&) = delete;
  QueueEnd& operator=(const QueueEnd&) = delete;
  ~QueueEnd() { close(); }

  /// Sender: marks the end of the stream (the receiver takes what is queued, then sees the
  /// end). Receiver: stops taking items (what is queued is dropped, the next hand-over fails).
  void close() noexcept {
    if (!state_) return;
    state_->close(kReceiver);
    state_.reset();
  }

 protected:
  explicit QueueEnd(std::shared_ptr<BoundedQueueState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<BoundedQueueState<T>> state_;
};
}  // namespace detail

/// The producer's end of a bounded queue.
template <typename T>
class QueueSender : public detail::QueueEnd<T, false> {
 public:
  /// Hands `item` over, waiting while the queue is full. False, and the item dropped, when the
  /// receiving end is gone (or this end was closed).
  bool send(T item) {
    auto& state = this->state_;
    if (!state) return false;
    std::unique_lock lock(state->mutex);
    state->changed.wait(lock, [&] { return state->receiver_closed || state->items.size() < state->capacity; });
    if (state->receiver_closed) return false;
    state->items.push_back(std::move(item));
    state->changed.notify_all();
    return true;
  }

 private:
  using detail::QueueEnd<T, false>::QueueEnd;
  template <typename U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_bounded_queue(std::size_t capacity);
};

/// The consumer's end of a bounded queue.
template <typename T>
class QueueReceiver : public detail::QueueEnd<T, true> {
 public:
  /// The next item, waiting while the queue is empty; none once the sender closed and every
  /// queued item was taken.
  std::optional<T> receive() {
    auto& state = this->state_;
    if (!state) return std::nullopt;
    std::unique_lock lock(state->mutex);
    state->changed.wait(lock, [&] { return state->sender_closed || !state->items.empty(); });
    if (state->items.empty()) return std::nullopt;
    T item = std::move(state->items.front());
    state->items.pop_front();
    state->changed.notify_all();
    return item;
  }

 private:
  using detail::QueueEnd<T, true>::QueueEnd;
  template <typename U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_bounded_queue(std::size_t capacity);
};

/// A queue holding at most `capacity` (at least 1) waiting items, as its two ends.
template <typename T>
std::pair<QueueSender<T>, QueueReceiver<T>> make_bounded_queue(std::size_t capacity) {
  auto state = std::make_shared<detail::BoundedQueueState<T>>();
  state->capacity = capacity == 0 ? 1 : capacity;
  return {QueueSender<T>(state), QueueReceiver<T>(state)};
}

/// One piece of a disk stream, in order.
using PackingChunk = std::vector<char>;
using PackingSender = QueueSender<PackingChunk>;
using PackingReceiver = QueueReceiver<PackingChunk>;

/// A packing queue of `kPackingQueueChunks` chunks.
inline std::pair<PackingSender, PackingReceiver> make_packing_queue() {
  return make_bounded_queue<PackingChunk>(kPackingQueueChunks);
}

/// The body of a packing thread: creates the image at `path` for a disk of `virtual_size`
/// bytes (`qcow2_create`), hands every chunk received to `qcow2_write` in order, and completes
/// it with `qcow2_finish` once the sender closed and the queue is empty. The first error ends
/// it with that error; the receiving end is dropped on return either way, so a producer still
/// sending learns it at its next hand-over.
std::expected<void, Qcow2Error> pack_stream_to_qcow2(const std::filesystem::path& path, std::uint64_t virtual_size,
                                                     PackingReceiver receiver);

}  // namespace quelt::images::qcow2
