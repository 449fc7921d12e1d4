#pragma once
// The wall clock that signatures are dated by; a seam so that tests can freeze it.

#include <chrono>
#include <memory>

namespace quelt::s3 {

class Clock {
 public:
  virtual ~Clock() = default;
  [[nodiscard]] virtual std::chrono::system_clock::time_point now() const = 0;
};

/// The system's clock.
std::shared_ptr<const Clock> system_clock();

/// A clock that always says the same time.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(std::chrono::system_clock::time_point time) : time_(time) {}
  [[nodiscard]] std::chrono::system_clock::time_point now() const override { return time_; }

 private:
  std::chrono::system_clock::time_point time_;
};

}  // namespace quelt::s3
