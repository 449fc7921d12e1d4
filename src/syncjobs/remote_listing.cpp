/*
 * Runs the engine's recursive file listing and turns its text output into a map from path to size.
 * `list_remote_files` builds the arguments, waits for the run and sorts the outcome: cancelled,
 * listed, missing folder or failure. A successful output goes through `parse_listing_sizes`; a
 * failed one is read by `is_missing_folder_failure` when the caller accepts a missing folder as
 * empty. No state is kept between calls.
 */
#include "syncjobs/remote_listing.hpp"

#include <array>
#include <charconv>

#include "base/text.hpp"
#include "engines/rclone/run_helpers.hpp"

namespace quelt::syncjobs {
namespace {

// What the engine says for a folder that is not there (rclone 1.60 and later: "directory not
// found" from every backend; local and server file systems may add the system's words). A bare
// "not found" is not enough: "host not found" and "object not found" are no empty folder.
constexpr std::array<std::string_view, 4> kMissingFolderWords = {"directory not found", "doesn't exist",
                                                                 "does not exist", "no such file"};
// One of these anywhere in the error lines overrules a match above: "no such host: server does not
// exist" stays a failure, since an empty listing would hide an unreachable server.
constexpr std::array<std::string_view, 3> kNotAFolderWords = {"bucket", "no such host", "host not found"};

// `from_chars` accepts a minus but no plus, so one plus is dropped first. The whole text must be
// used up: "+12" gives 12, while "12x", "-1" and an empty text give 0.
std::uint64_t listing_size(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  std::int64_t value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 1) return 0;
  return static_cast<std::uint64_t>(value);
}

}  // namespace

ListingSizes parse_listing_sizes(std::string_view output) {
  ListingSizes sizes;
  while (!output.empty()) {
    const auto nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto tab = line.find('\t');
    if (tab == std::string_view::npos || tab + 1 == line.size()) continue;
    // The cut is at the first tab, so a path may hold further tabs: "5\ta\tb" is stored as "a\tb"
    // with size 5.
    sizes.insert_or_assign(std::string(line.substr(tab + 1)), listing_size(line.substr(0, tab)));
  }
  return sizes;
}

bool is_missing_folder_failure(const std::vector<std::string>& recent_errors) {
  std::string joined;
  for (const auto& line : recent_errors) {
    if (!joined.empty()) joined += ' ';
    joined += line;
  }
  const std::string lower = ascii_lower(joined);
  const auto has = [&](std::string_view w) { return lower.find(w) != std::string::npos; };
  return std::ranges::any_of(kMissingFolderWords, has) && !std::ranges::any_of(kNotAFolderWords, has);
}

std::expected<std::optional<ListingSizes>, AppError> list_remote_files(engines::EngineContext& context,
                                                                       std::string_view path,
                                                                       const std::vector<std::string>& filters,
                                                                       bool missing_is_empty,
                                                                       std::chrono::seconds time_limit) {
  std::vector<std::string> args{"lsf",         "-R", "--files-only", "--format",       "sp",
                                "--separator", "\t", "--fast-list",  "--use-json-log", std::string(path)};
  args.insert(args.end(), filters.begin(), filters.end());
  auto run = engines::run_engine(context, std::move(args), time_limit);
  if (!run) return std::unexpected(std::move(run.error()));
  // Tested before success and failure, so a cancelled run is answered as none and its partial
  // output is not parsed.
  if (run->cancelled) return std::optional<ListingSizes>{};
  if (run->success) return std::optional(parse_listing_sizes(to_utf8_lossy(run->stdout_text)));
  if (missing_is_empty && is_missing_folder_failure(run->recent_errors)) return std::optional(ListingSizes{});
  return std::unexpected(
      make_sync_error(engines::engine_failure_text(*run, "Listing " + engines::local_remote_path(path))));
}

}  // namespace quelt::syncjobs
