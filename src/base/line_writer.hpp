#pragma once
// Lines for a descriptor that may stop being read (standard output as a pipe nobody reads):
// callers only queue, and a thread of the writer's own does the writing. A caller never waits
// for the reader; when the reader falls behind by more than the queue holds, the oldest
// ordinary lines are dropped, and the next line written says how many.

#include <cstddef>
#include <cstdint>
#include <chrono>
#include <memory>
#include <string>

namespace quelt {

class QueuedLineWriter {
 public:
  /// Writes to `fd`, which stays the caller's and must stay open while the writer lives.
  /// `max_queued_bytes`: how much may wait before old lines are dropped.
  QueuedLineWriter(int fd, std::size_t max_queued_bytes);
  /// Waits a moment for the queue to be written, then leaves; a thread still stuck in a write
  /// finishes on its own and touches nothing of the writer's but what it shares with it.
  ~QueuedLineWriter();
  QueuedLineWriter(const QueuedLineWriter&) = delete;
  QueuedLineWriter& operator=(const QueuedLineWriter&) = delete;

  /// Queues `line` (with its line end) behind every line waiting. Never blocks on the descriptor.
  void write(std::string line);
  /// Queues `line` ahead of every ordinary line waiting (behind earlier such lines); it is never
  /// dropped.
  void write_first(std::string line);
  /// Waits up to `timeout` until everything queued has been written (or can never be: the
  /// descriptor failed); true when nothing is left waiting.
  bool drain(std::chrono::milliseconds timeout);
  /// How many ordinary lines were dropped so far.
  [[nodiscard]] std::uint64_t dropped() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace quelt
