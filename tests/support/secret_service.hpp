#pragma once
// Tests of the real Secret Service: scripts/test runs them on a private session bus with an
// unlocked gnome-keyring and exports QUELT_SECRET_SERVICE=1 once it answers.

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace quelt::testing {

/// Whether the environment variable `name` holds exactly `value`.
inline bool environment_is(const char* name, std::string_view value) {
  const char* set = std::getenv(name);
  return set != nullptr && value == set;
}

}  // namespace quelt::testing

// Skips (or fails under QUELT_REQUIRE_SERVERS=1) when the run has no Secret Service.
#define QUELT_REQUIRE_SECRET_SERVICE()                                                       \
  do {                                                                                       \
    if (!::quelt::testing::environment_is("QUELT_SECRET_SERVICE", "1")) {                    \
      if (::quelt::testing::environment_is("QUELT_REQUIRE_SERVERS", "1")) {                  \
        FAIL() << "no Secret Service (QUELT_SECRET_SERVICE)";                                \
      }                                                                                      \
      GTEST_SKIP() << "no Secret Service: run inside scripts/test (QUELT_SECRET_SERVICE=1)"; \
    }                                                                                        \
  } while (false)
