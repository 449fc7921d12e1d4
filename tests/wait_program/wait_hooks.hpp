#pragma once
// The environment of `quelt-data-waittest`, the test build of the program whose S3 request limits,
// multipart completion and quick-upload coalescing the tests set: the variables' names and the one reading of their
// figures, shared by the hooks and the tests that start the program.

#include <charconv>
#include <chrono>
#include <optional>
#include <string_view>

namespace quelt::testing {

#ifdef QUELT_TEST_BINARY_DIR
/// The test build itself, as the tests start it.
inline constexpr const char* kWaitTestExecutable = QUELT_TEST_BINARY_DIR "/quelt-data-waittest";
#endif

/// A whole number of milliseconds (1 to 3,600,000) that replaces the connect, response-head and
/// idle limits of every S3 request whose caller leaves them open. Limits callers set themselves
/// are kept.
inline constexpr const char* kRequestLimitVariable = "QUELT_TEST_HOOK_REQUEST_LIMIT_MS";
inline constexpr long long kMaxRequestLimitMs = 3'600'000;

/// A whole number of milliseconds (1 to 600,000) for which an upload whose parts are all sent and
/// recorded waits before CompleteMultipartUpload (logged "Test hook: holding the completion of
/// {url} for {ms} ms"), so that a test can end the program there. The program's stop ends it.
inline constexpr const char* kHoldCompleteVariable = "QUELT_TEST_HOOK_HOLD_COMPLETE_MS";
inline constexpr long long kMaxHoldCompleteMs = 600'000;

/// A path: every quick-upload hand-over waits, in place of its coalescing delay, until a file is
/// at that path (each wait adds a line to the path with ".held" appended, so that a test knows
/// how many wait), or the program stops.
inline constexpr const char* kHoldQuickUploadVariable = "QUELT_TEST_HOOK_HOLD_QUICK_UPLOAD";

/// The figure of `text` when it is exactly a whole number from 1 to `max`; none otherwise (unset
/// included), so that a mistyped variable leaves the program's own behaviour.
inline std::optional<std::chrono::milliseconds> hook_milliseconds(const char* text, long long max) {
  if (text == nullptr) return std::nullopt;
  const std::string_view digits(text);
  long long ms = 0;
  const auto* end = digits.data() + digits.size();
  const auto [rest, error] = std::from_chars(digits.data(), end, ms);
  if (digits.empty() || error != std::errc() || rest != end || ms < 1 || ms > max) return std::nullopt;
  return std::chrono::milliseconds(ms);
}

}  // namespace quelt::testing
