/*
 * Counts an upload's bytes as its body is read and holds the reads to a byte rate. A read takes
 * data from the inner body, waits if it is ahead of the pace, then reports to the tracker, from
 * its own position or through a part table shared with other bodies. The first read of an attempt
 * takes back the earlier count, and a rewind arms that step again.
 */
#include "transfer/progress.hpp"

#include <algorithm>
#include <condition_variable>

#include "transfer/bandwidth.hpp"

namespace quelt::transfer {

std::uint64_t PartProgress::set(std::size_t index, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  if (index < counters_.size()) {
    // Swapping the old count for the new one keeps the sum right without a walk over the table:
    // with counts 5 and 7, setting the first to 9 gives 12 - 5 + 9 = 16.
    sum_ = sum_ - counters_[index] + bytes;
    counters_[index] = bytes;
  }
  return sum_ + base_;
}

std::uint64_t PartProgress::add(std::size_t index, std::uint64_t bytes) {
  std::lock_guard lock(mutex_);
  if (index < counters_.size()) {
    counters_[index] += bytes;
    sum_ += bytes;
  }
  return sum_ + base_;
}

std::pair<std::uint64_t, bool> PartProgress::restart(std::size_t index) {
  std::lock_guard lock(mutex_);
  std::uint64_t taken = 0;
  if (index < counters_.size()) {
    taken = std::exchange(counters_[index], 0);
    sum_ -= taken;
  }
  return {sum_ + base_, taken > 0};
}

std::uint64_t PartProgress::total() const {
  std::lock_guard lock(mutex_);
  return sum_ + base_;
}

void ProgressBody::start() {
  started_ = true;
  start_ = std::chrono::steady_clock::now();
  auto& tracker = *options_.tracker;
  if (options_.parts) {
    // Lock order: the part table first, then the tracker, never both at once.
    const auto [total, took_back] = options_.parts->restart(options_.part_index);
    if (took_back) {
      tracker.start_phase(total);
    } else {
      tracker.set_processed_bytes(total);
    }
  } else {
    tracker.restart_at(position_);
  }
}

void ProgressBody::record(std::size_t bytes) {
  position_ += bytes;
  if (options_.parts) {
    options_.tracker->set_processed_bytes(options_.parts->add(options_.part_index, bytes));
  } else {
    options_.tracker->set_processed_bytes(position_);
  }
}

std::expected<std::size_t, std::string> ProgressBody::read(std::span<char> buffer) {
  if (options_.stop.stop_requested() || options_.tracker->cancelled()) {
    return std::unexpected(std::string(kTransferCancelledText));
  }
  if (!started_) start();
  if (options_.limit > 0 && options_.piece > 0 && buffer.size() > options_.piece) {
    buffer = buffer.first(options_.piece);
  }
  auto n = inner_->read(buffer);
  if (!n || *n == 0) return n;
  if (options_.limit > 0) {
    throttled_ += *n;
    // The deadline covers all bytes since the start, so a slow read earns time for later ones: at
    // 1000 bytes per second, 3000 bytes are released no earlier than 3 s after start_.
    const auto deadline = start_ + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                       duration_for_bytes(throttled_, options_.limit));
    if (deadline > std::chrono::steady_clock::now()) {
      std::mutex mutex;
      std::condition_variable_any wake;
      std::unique_lock lock(mutex);
      // The predicate stays false, so only the deadline or a stop ends the wait.
      wake.wait_until(lock, options_.stop, deadline, [] { return false; });
      if (options_.stop.stop_requested()) return std::unexpected(std::string(kTransferCancelledText));
    }
  }
  // Counted only when released, so the count never runs ahead of the pace.
  record(*n);
  return n;
}

bool ProgressBody::rewind() {
  if (!inner_->rewind()) return false;
  // A new attempt: a fresh time line, and the first read takes back what was counted.
  started_ = false;
  // Back to the base, not to zero: those bytes were counted before this body.
  position_ = options_.base;
  throttled_ = 0;
  return true;
}

}  // namespace quelt::transfer
