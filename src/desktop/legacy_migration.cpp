/*
 * Copies each old per-user folder to its new place and keeps a record of how that went.
 * migrate_legacy_folders pairs old and new paths and hands each pair to migrate_folder, which
 * checks whether a copy is needed, fills a staging folder through copy_folder_tree and renames it.
 * A failure becomes a MigrationFailed value with the system's message, so one bad pair does not
 * keep the next from being tried. report_legacy_migration is separate because it needs the log,
 * and works from the records alone.
 */
#include "desktop/legacy_migration.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/app_info.hpp"
#include "base/log.hpp"

namespace quelt::desktop {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLegacyDataLogTarget = "quelt_data_lib::legacy_data";
constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// Draws 16 random bytes at a time and maps the usable ones to the 62 letters and digits: 62 gives
// index 0 and "A", 247 gives index 61 and "9", and 248 to 255 are thrown away. Throwing bytes away
// can leave a round short, hence the outer loop.
std::string random_suffix() {
  std::string out;
  while (out.size() < 6) {
    unsigned char bytes[16];
    if (::getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) continue;
    for (const auto b : bytes) {
      // 248 is the largest multiple of 62 below 256: no letter is drawn more often than another.
      if (b < 248 && out.size() < 6) out += kAlphabet[b % kAlphabet.size()];
    }
  }
  return out;
}

// A folder only the owner may enter; EEXIST is reported as such.
std::error_code make_private_folder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0) return {};
  return {errno, std::generic_category()};
}

// Works upwards to the first folder that exists, then creates the missing ones on the way back.
// The root is its own parent, which ends the recursion.
std::error_code create_private_tree(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    if (auto parent = create_private_tree(dir.parent_path())) return parent;
  }
  auto made = make_private_folder(dir);
  // Someone else may create the folder between the check and mkdir; that counts as success here.
  return made == std::errc::file_exists ? std::error_code{} : made;
}

void remove_quietly(const fs::path& dir) {
  std::error_code ignored;
  fs::remove_all(dir, ignored);
}

}  // namespace

std::vector<std::pair<fs::path, fs::path>> legacy_data_pairs(const std::vector<fs::path>& bases,
                                                             std::string_view old_identifier,
                                                             std::string_view new_identifier) {
  std::vector<std::pair<fs::path, fs::path>> pairs;
  for (const auto& base : bases) pairs.emplace_back(base / std::string(old_identifier), base / std::string(new_identifier));
  return pairs;
}

std::error_code copy_folder_tree(const fs::path& source, const fs::path& target) {
  if (auto made = create_private_tree(target)) return made;
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return ec;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return ec;
    // symlink_status looks at the entry itself, so a link to a folder is seen as a link and the
    // copy cannot leave the source tree or run in circles.
    const auto status = it->symlink_status(ec);
    if (ec) return ec;
    const auto name = it->path().filename();
    if (fs::is_symlink(status)) continue;
    if (fs::is_directory(status)) {
      // "GPUCache" is skipped, "Cache2" is copied.
      if (name.string().ends_with("Cache")) continue;
      if (auto copied = copy_folder_tree(it->path(), target / name)) return copied;
    } else if (fs::is_regular_file(status)) {
      fs::copy_file(it->path(), target / name, fs::copy_options::overwrite_existing, ec);
      if (ec) return ec;
    }
    // Sockets, pipes and devices are not data to copy: reading a pipe would wait forever.
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without
  // reaching its own check and the error is returned here.
  return ec;
}

MigrationOutcome migrate_folder(const fs::path& old_folder, const fs::path& new_folder) {
  std::error_code ec;
  if (!fs::is_directory(old_folder, ec)) return MigrationNotNeeded{};
  struct stat st {};
  // lstat does not follow links, so even a dangling link at the new path counts as present.
  if (::lstat(new_folder.c_str(), &st) == 0) return MigrationNotNeeded{};
  const auto parent = new_folder.parent_path();
  if (parent.empty() || parent == new_folder) return MigrationFailed{"the folder has no parent"};
  fs::create_directories(parent, ec);
  if (ec) return MigrationFailed{ec.message()};

  fs::path staging;
  for (;;) {
    // Staging beside the target keeps the rename inside one parent folder; a rename cannot cross
    // file systems.
    staging = parent / (std::string(kStagingPrefix) + random_suffix());
    const auto made = make_private_folder(staging);
    if (!made) break;
    // Only a name already taken is worth another draw; another error would come back each time.
    if (made != std::errc::file_exists) return MigrationFailed{made.message()};
  }
  if (auto copied = copy_folder_tree(old_folder, staging)) {
    remove_quietly(staging);
    return MigrationFailed{copied.message()};
  }
  // The rename fails when the new folder appeared meanwhile: it is never replaced.
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, new_folder.c_str(), RENAME_NOREPLACE) != 0) {
    // errno is saved before the clean-up, whose own system calls may overwrite it.
    const std::error_code renamed(errno, std::generic_category());
    remove_quietly(staging);
    return MigrationFailed{renamed.message()};
  }
  return MigrationCopied{};
}

std::vector<LegacyFolderMigration> migrate_legacy_folders(const platform::KnownFolders& folders, bool portable,
                                                          std::string_view old_identifier) {
  std::vector<LegacyFolderMigration> results;
  if (portable) return results;
  std::vector<fs::path> bases;
  if (auto roaming = folders.roaming_app_data()) bases.push_back(*roaming);
  if (auto local = folders.local_app_data()) bases.push_back(*local);
  for (auto& [old_folder, new_folder] : legacy_data_pairs(bases, old_identifier, kAppIdentifier)) {
    auto outcome = migrate_folder(old_folder, new_folder);
    // The paths are moved out only after migrate_folder has used them.
    results.push_back({std::move(old_folder), std::move(new_folder), outcome});
  }
  return results;
}

void report_legacy_migration(const std::vector<LegacyFolderMigration>& results) {
  const auto logger = log::get(kLegacyDataLogTarget);
  for (const auto& result : results) {
    if (const auto* failed = std::get_if<MigrationFailed>(&result.outcome)) {
      logger->warn("Could not copy data from {} to {}: {}", result.old_folder.string(), result.new_folder.string(),
                   failed->error);
    } else if (std::holds_alternative<MigrationCopied>(result.outcome)) {
      logger->info("Copied data from {} to {}", result.old_folder.string(), result.new_folder.string());
    }
  }
}

}  // namespace quelt::desktop
