/*
 * Builds and reads dump file names, and prepares and clears the folders dumps are written to. The
 * stamp in a file name is its only record of age: dump_file_name writes it, dump_file_stamp reads
 * it back, and expired_dumps sorts by it. All three must therefore be given the same safe name for
 * a database, such as one from distinct_safe_names. The folder functions change the disk and
 * report or log the file system's error.
 */
#include "engines/dbtools/names.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/private_dir.hpp"
#include "base/text.hpp"
#include "base/utc_stamp.hpp"

namespace quelt::engines {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kStampFormat = "%Y-%m-%dT%H%M%SZ";

}  // namespace

std::string quelt_file_stem(const fs::path& path) {
  fs::path trimmed = path;
  // "a/b/" names b as its last component, as "a/b" does.
  if (!trimmed.has_filename() && trimmed.has_parent_path() && trimmed != trimmed.root_path()) {
    trimmed = trimmed.parent_path();
  }
  const std::string last = trimmed.has_filename() ? trimmed.filename().string() : std::string();
  // Names that are not UTF-8, and "." or "..", are passed on as empty, so they get the same
  // fallback as a path without a last component.
  const bool usable = is_valid_utf8(last) && last != "." && last != "..";
  return fmt::format("quelt-data-{}", safe_file_name(usable ? last : ""));
}

std::string join_server_folder(std::string_view folder, std::string_view name) {
  while (!folder.empty() && (folder.back() == '/' || folder.back() == '\\')) folder.remove_suffix(1);
  const char separator = folder.starts_with('/') ? '/' : '\\';
  return fmt::format("{}{}{}", folder, separator, name);
}

std::string dump_file_name(std::string_view safe_name, std::int64_t unix_seconds, std::string_view extension) {
  return fmt::format("{}-{}.{}", safe_name, compact_utc_stamp(unix_seconds), extension);
}

std::optional<std::int64_t> dump_file_stamp(std::string_view safe_name, std::string_view file_name) {
  // The size test comes before the index, so a file name equal to the safe name is not read past
  // its end.
  if (!file_name.starts_with(safe_name) || file_name.size() <= safe_name.size() ||
      file_name[safe_name.size()] != '-') {
    return std::nullopt;
  }
  const std::string_view rest = file_name.substr(safe_name.size() + 1);
  // The dot must stand right after 18 characters, which keeps similar names apart. For "shop",
  // "shop-2024-05-01T020304Z.sql" matches, while "shop-2-2024-05-01T020304Z.sql" has "4" at that
  // place and is left to "shop-2".
  if (rest.size() <= kCompactStampLength || rest[kCompactStampLength] != '.') return std::nullopt;
  return parse_utc_stamp(rest.substr(0, kCompactStampLength), kStampFormat);
}

std::vector<std::string> expired_dumps(const std::vector<std::string>& file_names, std::string_view safe_name,
                                       std::uint32_t keep) {
  std::vector<std::pair<std::int64_t, std::string>> dumps;
  for (const auto& name : file_names) {
    if (auto stamp = dump_file_stamp(safe_name, name)) dumps.emplace_back(*stamp, name);
  }
  std::ranges::sort(dumps);
  std::vector<std::string> expired;
  // Returning here keeps the unsigned subtraction below from wrapping. With 5 dumps and keep 3,
  // count is 2 and the two oldest are returned; keep 0 returns them all.
  if (dumps.size() <= keep) return expired;
  const std::size_t count = dumps.size() - keep;
  for (std::size_t i = 0; i < count; ++i) expired.push_back(std::move(dumps[i].second));
  return expired;
}

std::vector<std::string> distinct_safe_names(const std::vector<std::string>& databases) {
  std::vector<std::string> names;
  std::set<std::string, std::less<>> taken;
  for (const auto& database : databases) {
    const std::string base = safe_file_name(database);
    std::string name = base;
    // Suffixed names are checked and recorded too: "Shop", "shop", "shop-2" become "Shop",
    // "shop-2", "shop-2-2". The result depends on the order of the list.
    for (int n = 2; taken.contains(ascii_lower(name)); ++n) name = fmt::format("{}-{}", base, n);
    taken.insert(ascii_lower(name));
    names.push_back(std::move(name));
  }
  return names;
}

std::expected<void, AppError> recreate_folder(const fs::path& folder) {
  std::error_code ec;
  // The status of the link itself is asked for, so a link, even a dangling one, is removed and its
  // target's content is left alone.
  if (fs::exists(fs::symlink_status(folder, ec))) {
    fs::remove_all(folder, ec);
    if (ec) return std::unexpected(AppError::from_io(ec));
  }
  if (const auto error = create_private_directories(folder)) return std::unexpected(AppError::from_io(error));
  return {};
}

std::expected<void, AppError> recreate_shared_folder(const fs::path& folder) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(folder, ec))) {
    fs::remove_all(folder, ec);
    if (ec) return std::unexpected(AppError::from_io(ec));
  }
  const fs::path parent = folder.has_parent_path() ? folder.parent_path() : fs::path(".");
  if (const auto error = create_private_directories(parent)) return std::unexpected(AppError::from_io(error));
  // A plain mkdir fails if something has appeared at this path since the removal, and 0700 keeps
  // the group out until its ownership is settled below.
  if (::mkdir(folder.c_str(), 0700) != 0) {
    return std::unexpected(AppError::from_io(std::error_code(errno, std::generic_category())));
  }
  // The share's group and its group rights, never others': a share that lets the server's
  // account in by its group (or a setgid group) lets it into this folder too. Both steps are
  // best effort, as a network share may keep modes and groups of its own.
  struct stat shared {};
  if (::stat(parent.c_str(), &shared) != 0) return {};
  struct stat made {};
  if (::stat(folder.c_str(), &made) != 0) return {};
  if (made.st_gid != shared.st_gid && ::chown(folder.c_str(), static_cast<uid_t>(-1), shared.st_gid) == 0) {
    made.st_gid = shared.st_gid;
  }
  // Group rights are given only once the group matches; if chown failed, the folder stays 0700
  // rather than opening to another group. A parent of 2775 gives 2770, and 0755 gives 0750.
  if (made.st_gid == shared.st_gid) {
    (void)::chmod(folder.c_str(), 0700 | (shared.st_mode & (S_IRWXG | S_ISGID)));
  }
  return {};
}

void remove_dump_folder(const fs::path& folder) {
  if (folder.empty()) return;
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    log::get(log::targets::kDumps)->warn("Could not remove the dumps in {}: {}", folder.string(), ec.message());
  }
}

}  // namespace quelt::engines
