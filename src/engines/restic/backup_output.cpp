/*
 * Collects restic's JSON messages in a tally and translates between the program's values and
 * restic's arguments, tags, ids and paths. The caller passes each message to
 * `parse_backup_progress`, whose result tells whether the counters changed; the `summary_`
 * functions then read the summary it stored. After a clean-up, `forget_output_json` yields the
 * value that `count_removed_snapshots` and `kept_snapshot_id` search. Missing or mistyped fields
 * give 0, none or no change instead of an error.
 */
#include "engines/restic/backup_output.hpp"

#include <fmt/format.h>

namespace quelt::engines {
namespace {

using Json = nlohmann::json;

// A negative number, a fraction or a text counts as 0, like a missing key.
std::uint64_t unsigned_at(const Json& object, std::string_view key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_number_unsigned()) return 0;
  return it->get<std::uint64_t>();
}

void add_path(std::vector<std::string>& paths, std::string path) {
  if (paths.size() < kMaxTalliedPaths) paths.push_back(std::move(path));
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

bool parse_backup_progress(BackupTally& tally, const Json& value) {
  if (!value.is_object()) return false;
  const auto type = value.find("message_type");
  if (type == value.end() || !type->is_string()) return false;
  const auto& kind = type->get_ref<const std::string&>();
  // Must come before the branches below: the "status" one skips messages with an action and the
  // "verbose_status" one wants an item, so both would lose the scan's totals.
  if (const auto action = value.find("action");
      (kind == "status" || kind == "verbose_status") && action != value.end() && *action == "scan_finished") {
    tally.scan_finished = true;
    // `bytes_done` and `files_done` keep their values, since this message is only read for the
    // totals.
    tally.total_files = unsigned_at(value, "total_files");
    tally.total_bytes = unsigned_at(value, "data_size");
    return true;
  }
  if (kind == "verbose_status") {
    const auto item = value.find("item");
    const auto action = value.find("action");
    if (item == value.end() || !item->is_string() || action == value.end() || !action->is_string()) return false;
    const auto& path = item->get_ref<const std::string&>();
    // Paths ending in a separator are folders, and only files are listed.
    if (path.empty() || path.ends_with('/') || path.ends_with('\\')) return false;
    if (*action == "new") add_path(tally.new_files, path);
    if (*action == "modified") add_path(tally.modified_files, path);
    // False even when a path was added, because the result speaks for the counters alone.
    return false;
  }
  if (kind == "summary") {
    tally.summary = value;
    return false;
  }
  if (kind == "status") {
    // Reading the counters from such a message would set each one it lacks to 0.
    if (value.contains("action")) return false;
    tally.bytes_done = unsigned_at(value, "bytes_done");
    tally.total_bytes = unsigned_at(value, "total_bytes");
    tally.files_done = unsigned_at(value, "files_done");
    tally.total_files = unsigned_at(value, "total_files");
    return true;
  }
  return false;
}

std::optional<std::string> summary_snapshot_id(const BackupTally& tally) {
  if (!tally.summary) return std::nullopt;
  const auto it = tally.summary->find("snapshot_id");
  if (it == tally.summary->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::uint64_t summary_count(const BackupTally& tally, std::string_view key) {
  return tally.summary ? unsigned_at(*tally.summary, key) : 0;
}

std::vector<std::string> retention_args(const records::Retention& retention) {
  std::vector<std::string> args;
  const std::pair<const char*, std::uint32_t> counts[] = {{"--keep-last", retention.last},
                                                          {"--keep-daily", retention.daily},
                                                          {"--keep-weekly", retention.weekly},
                                                          {"--keep-monthly", retention.monthly},
                                                          {"--keep-yearly", retention.yearly}};
  for (const auto& [flag, count] : counts) {
    // A count of 0 means the rule is not used. Last 3 and weekly 4 with the rest 0 give
    // "--keep-last 3 --keep-weekly 4" as four arguments; all 0 gives an empty list.
    if (count == 0) continue;
    args.emplace_back(flag);
    args.push_back(std::to_string(count));
  }
  return args;
}

std::uint64_t count_removed_snapshots(const Json& value) {
  if (!value.is_array()) return 0;
  std::uint64_t removed = 0;
  for (const auto& group : value) {
    if (!group.is_object()) continue;
    const auto it = group.find("remove");
    // Groups are added up, so "remove" arrays of 2 and 3 entries give 5; a null "remove" adds
    // nothing.
    if (it != group.end() && it->is_array()) removed += it->size();
  }
  return removed;
}

std::optional<std::string> kept_snapshot_id(const Json& value, std::string_view snapshot_id) {
  // Every id begins with the empty text, so an empty `snapshot_id` would match the first kept
  // snapshot.
  if (!value.is_array() || snapshot_id.empty()) return std::nullopt;
  for (const auto& group : value) {
    if (!group.is_object()) continue;
    const auto keep = group.find("keep");
    if (keep == group.end() || !keep->is_array()) continue;
    for (const auto& snapshot : *keep) {
      if (!snapshot.is_object()) continue;
      const auto id = snapshot.find("id");
      // The first match wins, so a short id that fits several kept snapshots gives the one listed
      // first.
      if (id != snapshot.end() && id->is_string() && id->get_ref<const std::string&>().starts_with(snapshot_id)) {
        return id->get<std::string>();
      }
    }
  }
  return std::nullopt;
}

Json forget_output_json(std::string_view output) {
  const auto end = output.find('\n');
  // Without a line break `end` is `npos` and the whole output is parsed. A discarded value is no
  // array, so the two readers above return 0 and none for it.
  return Json::parse(output.substr(0, end), nullptr, false);
}

std::string plan_tag(std::string_view plan_id, std::string_view target_id) {
  if (target_id == "main") return fmt::format("quelt-plan:{}", plan_id);
  return fmt::format("quelt-plan:{}:{}", plan_id, target_id);
}

std::string short_snapshot_id(std::string_view snapshot_id) { return std::string(snapshot_id.substr(0, 8)); }

bool is_snapshot_id(std::string_view text) {
  if (text.size() < 8 || text.size() > 64) return false;
  // Upper-case digits are refused: "abcdef12" passes, "ABCDEF12" does not.
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::string restic_snapshot_path(std::string_view path) {
  while (path.ends_with('/') || path.ends_with('\\')) path.remove_suffix(1);
  // The root "/" itself also arrives here empty, as the loop removed its only character.
  if (path.empty()) return "/";
  if (path.size() >= 2 && is_ascii_letter(path[0]) && path[1] == ':') {
    // "c:\Users\a\" has lost its last separator by now. The drive becomes "C", the rest turns into
    // "/Users/a" and then "Users/a", and the result is "/C/Users/a".
    const char drive = static_cast<char>(path[0] >= 'a' && path[0] <= 'z' ? path[0] - 'a' + 'A' : path[0]);
    std::string rest(path.substr(2));
    for (char& c : rest) {
      if (c == '\\') c = '/';
    }
    const auto start = rest.find_first_not_of('/');
    rest = start == std::string::npos ? std::string() : rest.substr(start);
    if (rest.empty()) return fmt::format("/{}", drive);
    return fmt::format("/{}/{}", drive, rest);
  }
  // Backslashes inside such a path stay, since they can be part of a Linux file name.
  return std::string(path);
}

}  // namespace quelt::engines
