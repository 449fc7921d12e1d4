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
};
}  // namespace detail

/// The producer's end of a bounded queue.
template <typename T>
class QueueSender {
 public:
  QueueSender(QueueSender&&) noexcept = default;
  QueueSender& operator=(QueueSender&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  QueueSender(const QueueSender&) = delete;
  QueueSender& operator=(const QueueSender&) = delete;
  ~QueueSender() { close(); }

  /// Hands `item` over, waiting while the queue is full. False, and the item dropped, when the
  /// receiving end is gone (or this end was closed).
  bool send(T item) {
    if (!state_) return false;
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->receiver_closed || state_->items.size() < state_->capacity; });
    if (state_->receiver_closed) return false;
    state_->items.push_back(std::move(item));
    state_->changed.notify_all();
    return true;
  }

  /// Marks the end of the stream: the receiver takes what is queued, then sees the end.
  void close() noexcept {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_closed = true;
    }
    state_->changed.notify_all();
    state_.reset();
  }

 private:
  explicit QueueSender(std::shared_ptr<detail::BoundedQueueState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::BoundedQueueState<T>> state_;

  template <typename U>
  friend std::pair<QueueSender<U>, QueueReceiver<U>> make_bounded_queue(std::size_t capacity);
};

/// The consumer's end of a bounded queue.
template <typename T>
class QueueReceiver {
 public:
  QueueReceiver(QueueReceiver&&) noexcept = default;
  QueueReceiver& operator=(QueueReceiver&& other) noexcept {
    if (this != &other) {
      close();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  QueueReceiver(const QueueReceiver&) = delete;
  QueueReceiver& operator=(const QueueReceiver&) = delete;
  ~QueueReceiver() { close(); }

  /// The next item, waiting while the queue is empty; none once the sender closed and every
  /// queued item was taken.
  std::optional<T> receive() {
    if (!state_) return std::nullopt;
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [&] { return state_->sender_closed || !state_->items.empty(); });
    if (state_->items.empty()) return std::nullopt;
    T item = std::move(state_->items.front());
    state_->items.pop_front();
    state_->changed.notify_all();
    return item;
  }

  /// Stops taking items: what is queued is dropped and the sender's next hand-over fails.
  void close() noexcept {
    if (!state_) return;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_closed = true;
      state_->items.clear();
    }
    state_->changed.notify_all();
    state_.reset();
  }

 private:
  explicit QueueReceiver(std::shared_ptr<detail::BoundedQueueState<T>> state) : state_(std::move(state)) {}
  std::shared_ptr<detail::BoundedQueueState<T>> state_;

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
