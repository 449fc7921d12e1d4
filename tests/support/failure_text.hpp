#pragma once
// What a command body ended with, as the page would be shown it: the display text of an
// `AppError`, "plain: " and the text of a `PlainError`, or "(no error)".

#include <functional>
#include <string>

#include "base/app_error.hpp"

namespace quelt::testing {

inline std::string failure_text(const std::function<void()>& run) {
  try {
    run();
  } catch (const AppError& e) {
    return e.display();
  } catch (const PlainError& e) {
    return "plain: " + e.text();
  }
  return "(no error)";
}

}  // namespace quelt::testing
