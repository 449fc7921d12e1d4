/*
 * Supplies the real wall clock behind the `Clock` interface as one shared object, created on first
 * use and then reused.
 */
#include "s3/clock.hpp"

namespace quelt::s3 {
namespace {

class SystemClock final : public Clock {
 public:
  [[nodiscard]] std::chrono::system_clock::time_point now() const override { return std::chrono::system_clock::now(); }
};

}  // namespace

std::shared_ptr<const Clock> system_clock() {
  static const auto clock = std::make_shared<const SystemClock>();
  return clock;
}

}  // namespace quelt::s3
