#pragma once
// The request body of every upload: it counts what is sent into the job's tracker, paces it to
// the job's bandwidth limit and ends the request when the job is stopped. `PartProgress` is the
// per-part byte table of a multipart upload whose parts are sent at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "net/wrapped_body.hpp"
#include "transfer/tracker.hpp"

namespace quelt::transfer {

/// What a stopped job's request body answers.
inline constexpr std::string_view kTransferCancelledText = "Transfer cancelled";

/// The bytes sent of each planned part of one multipart upload. The job's processed bytes are
/// always `sum() + base`. Thread-safe.
class PartProgress {
 public:
  PartProgress(std::size_t parts, std::uint64_t base) : counters_(parts, 0), base_(base) {}

  /// Sets part `index` to `bytes`; gives the new total (sum + base).
  std::uint64_t set(std::size_t index, std::uint64_t bytes);
  /// Adds `bytes` to part `index`; gives the new total.
  std::uint64_t add(std::size_t index, std::uint64_t bytes);
  /// Takes back what part `index` had counted (a restarted part); gives the new total and
  /// whether anything was taken back.
  std::pair<std::uint64_t, bool> restart(std::size_t index);
  [[nodiscard]] std::uint64_t total() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint64_t> counters_;
  std::uint64_t sum_ = 0;
  std::uint64_t base_ = 0;
};

/// Wraps an upload's body. Each read first fails with "Transfer cancelled" once `stop` is
/// requested; the first read after a start or a rewind takes back what the previous attempt
/// counted (raising the tracker's phase generation), so a resent body never counts twice.
/// Under a limit, reads are at most `piece` bytes and each is released no earlier than its
/// place on the limit's time line from this body's first read.
class ProgressBody final : public net::WrappedBody {
 public:
  struct Options {
    std::shared_ptr<TransferTracker> tracker;
    /// Bytes counted before this body (a cross-profile copy's download phase).
    std::uint64_t base = 0;
    /// Bytes per second; 0 for none.
    std::uint64_t limit = 0;
    /// The largest read under a limit.
    std::size_t piece = 16 * 1024;
    std::stop_token stop;
    /// A part of a multipart upload: its table and index.
    std::shared_ptr<PartProgress> parts;
    std::size_t part_index = 0;
  };

  ProgressBody(std::shared_ptr<net::BodySource> inner, Options options)
      : inner_(std::move(inner)), options_(std::move(options)), position_(options_.base) {}

  [[nodiscard]] std::optional<std::uint64_t> size() const override { return inner_->size(); }
  std::expected<std::size_t, std::string> read(std::span<char> buffer) override;
  bool rewind() override;
  net::BodySource& plain() override { return *inner_; }

 private:
  void start();
  void record(std::size_t bytes);

  std::shared_ptr<net::BodySource> inner_;
  Options options_;
  bool started_ = false;
  std::chrono::steady_clock::time_point start_;
  std::uint64_t position_;
  std::uint64_t throttled_ = 0;
};

}  // namespace quelt::transfer
