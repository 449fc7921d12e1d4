/*
 * Turns helper-program output into records: a log line is tried as a JSON `LogLine` first, and
 * searched for error words as plain text only if that gives nothing. Snapshot listings take a
 * separate path.
 */
#include "records/backup/helper_output.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"

namespace quelt::records::backup {
namespace {

constexpr std::array<std::string_view, 4> kErrorLevels = {"error", "critical", "alert", "emergency"};
constexpr std::array<std::string_view, 3> kErrorWords = {"error", "failed", "fatal"};
constexpr std::string_view kUsagePrefix = "Usage:";

}  // namespace

std::optional<LogLine> parse_engine_log_line(std::string_view line) {
  const std::string_view trimmed = trim_unicode_whitespace(line);
  // The empty test must come first: front() on an empty view is undefined.
  if (trimmed.empty() || trimmed.front() != '{') return std::nullopt;
  auto parsed = read_text<LogLine>(trimmed);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

bool is_error_level(std::string_view level) { return std::ranges::find(kErrorLevels, level) != kErrorLevels.end(); }

std::optional<std::string> engine_error_line(std::string_view line) {
  // A line that reads as JSON is judged by its level alone, so an "info" message containing
  // "failed" gives none.
  if (const auto log = parse_engine_log_line(line)) {
    if (!is_error_level(log->level)) return std::nullopt;
    const std::string message(trim_unicode_whitespace(log->msg));
    // Object "a.txt" with message "denied" gives "a.txt: denied"; an empty object is found in any
    // message and adds no prefix.
    if (log->object && log->msg.find(*log->object) == std::string::npos) return *log->object + ": " + message;
    return message;
  }
  const std::string_view plain = trim_unicode_whitespace(line);
  if (plain.empty() || plain.starts_with(kUsagePrefix)) return std::nullopt;
  const std::string lower = ascii_lower(plain);
  for (const auto word : kErrorWords) {
    // Matches inside longer words too ("0 errors" counts); the returned text keeps its original
    // case.
    if (lower.find(word) != std::string::npos) return std::string(plain);
  }
  return std::nullopt;
}

std::expected<std::vector<Snapshot>, std::string> read_snapshot_listing(std::string_view output) {
  auto listing = read_text<std::vector<Snapshot>>(output);
  if (!listing) return std::unexpected(std::string(kUnreadableSnapshotsText));
  std::ranges::stable_sort(*listing, [](const Snapshot& a, const Snapshot& b) { return a.time > b.time; });
  return std::move(*listing);
}

}  // namespace quelt::records::backup
