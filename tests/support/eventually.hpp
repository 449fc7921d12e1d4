#pragma once
// Waiting in a test for a state that another thread or process reaches: the
// condition is looked at every `step` until it holds or `limit` has passed, and
// once more at the end, so a slow machine only makes the wait longer, never the
// verdict different.

#include <chrono>
#include <functional>
#include <thread>

namespace quelt::testing {

/// True once `holds` answers true within `limit`.
inline bool
eventually(const std::function<bool()> &holds,
           std::chrono::milliseconds limit = std::chrono::seconds(60),
           std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (holds())
      return true;
    std::this_thread::sleep_for(step);
  }
  return holds();
}

} // namespace quelt::testing
