#pragma once
// One time limit shared by a chain of requests. Each request of the chain is sent with the time
// that is left as its total limit, so the whole chain ends when the limit passes; a caller that
// gave the limit turns the failure that follows into its own time-out message (`passed`).

#include <algorithm>
#include <chrono>
#include <optional>
#include <stop_token>

#include "s3/types.hpp"

namespace quelt::s3 {

class Deadline {
 public:
  using Clock = std::chrono::steady_clock;

  /// No limit.
  Deadline() = default;
  /// The limit `limit` from now.
  static Deadline after(std::chrono::milliseconds limit) { return Deadline(Clock::now() + limit); }

  /// The earlier of this limit and `limit` from now: a step with a limit of its own inside a
  /// chain that has one.
  [[nodiscard]] Deadline within(std::chrono::milliseconds limit) const {
    const auto own = Clock::now() + limit;
    return Deadline(at_ && *at_ < own ? *at_ : own);
  }

  /// Whether the limit has passed (never without one).
  [[nodiscard]] bool passed() const { return at_ && Clock::now() >= *at_; }

  /// The time left, at most `cap` (`cap` without a limit; 1 ms at least, as for `options`).
  [[nodiscard]] std::chrono::milliseconds left_within(std::chrono::milliseconds cap) const {
    if (!at_) return cap;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*at_ - Clock::now());
    return std::clamp(left, std::chrono::milliseconds(1), std::max(cap, std::chrono::milliseconds(1)));
  }

  /// The options of the next request of the chain: `stop`, and the time left as its total limit
  /// (at least 1 ms, so a limit that has just passed still ends the request at once).
  [[nodiscard]] CallOptions options(std::stop_token stop = {}) const {
    CallOptions options;
    options.stop = std::move(stop);
    if (at_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*at_ - Clock::now());
      options.timeouts.total = std::max(left, std::chrono::milliseconds(1));
    }
    return options;
  }

 private:
  explicit Deadline(Clock::time_point at) : at_(at) {}
  std::optional<Clock::time_point> at_;
};

}  // namespace quelt::s3
