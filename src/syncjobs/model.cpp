/*
 * Checks plans and connections before they are accepted, and builds some of the texts shown with
 * them. `validate_plan` goes from the name and source through each destination to the settings of
 * the whole plan; `check_outside_encrypted_backups` then needs the stored data to compare
 * destinations across plans, and `validate_connection_kind` stands apart for connections. Checks
 * that return an `AppError` stop at the first problem, so their order decides which sentence the
 * user sees. The functions share no state and work from their arguments alone. Several checks look
 * at trimmed text without changing the value, so whoever uses the value later still meets the
 * blanks around it.
 */
#include "syncjobs/model.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "base/text.hpp"
#include "images/openstack.hpp"
#include "net/web_url.hpp"

namespace quelt::syncjobs {
namespace {

using namespace records;

// Several refusal sentences spell these limits out, such as "1 to 120 characters", so changing a
// number here means changing its sentence too.
constexpr std::size_t kMaxPlanNameCharacters = 120;
constexpr std::size_t kMaxHostBytes = 255;
constexpr std::size_t kMaxUserBytes = 256;
constexpr std::size_t kMaxDatabases = 200;
constexpr std::size_t kMaxDatabaseNameCharacters = 128;
constexpr std::size_t kMaxAuthDatabaseBytes = 128;
constexpr std::size_t kMaxFolderBytes = 1'024;
constexpr std::size_t kMaxCollectorIdBytes = 64;
constexpr std::size_t kMaxCollectorDisks = 32;
constexpr std::size_t kMaxDiskIdBytes = 64;
constexpr std::size_t kMaxExcludedFolders = 50;
constexpr std::size_t kMaxMachines = 100;
constexpr std::size_t kMaxMachineNameBytes = 255;
constexpr std::size_t kMaxCredentialIdBytes = 128;
constexpr std::size_t kMaxRegionBytes = 128;
constexpr std::size_t kMaxTargets = 10;
constexpr std::uint32_t kMinIntervalMinutes = 15;
// Seven days in minutes: 7 × 24 × 60 = 10,080.
constexpr std::uint32_t kMaxIntervalMinutes = 10'080;
constexpr std::uint32_t kMaxRetention = 1'000;
constexpr std::uint32_t kMinBandwidthKib = 64;
constexpr std::uint32_t kMaxBandwidthKib = 1'048'576;
constexpr std::uint32_t kMaxKeep = 1'000;
constexpr std::size_t kMaxTargetIdBytes = 64;
constexpr std::size_t kMaxPatterns = 100;
constexpr std::size_t kMaxPatternCharacters = 1'024;
constexpr std::size_t kMaxCommandCharacters = 4'096;
constexpr std::uint32_t kMaxChangedFiles = 1'000'000;
constexpr std::size_t kMaxFieldBytes = 512;
constexpr std::size_t kMaxLvmNameBytes = 127;
constexpr double kMaxSnapshotSize = 1'000'000;
// The slash is among the forbidden characters, so a "group/volume" name fails the plain machine
// name check and has to pass `is_lvm_volume` instead.
constexpr std::string_view kMachineForbidden = "/\\'\"`$;&|";
constexpr std::string_view kDatabaseForbidden = "/\\\"`]";
constexpr std::string_view kKeystoneExample = "https://keystone.example.com:5000/v3";
constexpr std::array<std::string_view, 6> kWebdavVendors = {"other",     "rclone",     "owncloud",
                                                            "nextcloud", "sharepoint", "sharepoint-ntlm"};
constexpr std::array<std::string_view, 3> kOnedriveDriveTypes = {"documentLibrary", "personal", "business"};
constexpr std::string_view kServerFields = "Enter the server address, port and user name.";

std::unexpected<AppError> refuse(std::string_view text) { return std::unexpected(make_sync_error(text)); }

// Works on code points and not bytes, so the bytes inside a multi-byte character are not mistaken
// for control characters.
bool has_control(std::string_view text) { return std::ranges::any_of(utf8_code_points(text), is_control_code_point); }

std::string_view trimmed(std::string_view text) { return trim_unicode_whitespace(text); }

std::size_t character_count(std::string_view text) { return utf8_code_points(text).size(); }

bool holds_any(std::string_view text, std::string_view characters) {
  return text.find_first_of(characters) != std::string_view::npos;
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_alnum(char c) { return is_ascii_letter(c) || (c >= '0' && c <= '9'); }

// A drive path as Windows writes it ("D:..."), for folders on a database server.
bool is_drive_path(std::string_view path) { return path.size() > 2 && is_ascii_letter(path[0]) && path[1] == ':'; }
// An absolute path by this computer's rules.
bool is_absolute_local_path(std::string_view path) { return std::filesystem::path(path).is_absolute(); }

// ---- sources ------------------------------------------------------------------------------------

std::expected<void, AppError> check_database(const DatabaseSource& db) {
  const std::string_view host = trimmed(db.host);
  // The content checks use the trimmed host, while the length limit counts the blanks around it as
  // well. Port 0 stands for no port entered.
  if (host.empty() || db.host.size() > kMaxHostBytes || has_control(host) || contains_unicode_whitespace(host) ||
      db.port == 0) {
    return refuse("Enter the database server address and port.");
  }
  if (db.user.size() > kMaxUserBytes || has_control(db.user)) return refuse("Enter a valid user name.");
  // With Windows authentication on SQL Server, the sign-in uses the Windows account and so needs
  // no user name. MongoDB may also be used without one.
  const bool user_optional = db.engine == DbEngine::Mongodb || (db.engine == DbEngine::Sqlserver && db.windows_auth);
  if (trimmed(db.user).empty() && !user_optional) return refuse("Enter the database user name.");
  // An empty list passes, since `any_of` finds nothing wrong in it. Each name given must have 1 to
  // 128 characters once trimmed.
  if (db.databases.size() > kMaxDatabases || std::ranges::any_of(db.databases, [](const std::string& name) {
        return !is_valid_text(name, kMaxDatabaseNameCharacters, true) || holds_any(name, kDatabaseForbidden);
      })) {
    return refuse("Database names must be 1 to 128 characters, without slashes or quotes.");
  }
  if (db.auth_database.size() > kMaxAuthDatabaseBytes || has_control(db.auth_database)) {
    return refuse("Enter a valid authentication database.");
  }
  if (db.engine == DbEngine::Sqlserver) {
    const std::string_view folder = trimmed(db.server_folder);
    // The folder belongs to the database server, which may run another system than this computer.
    // It is therefore judged by its shape: a network share, a path from "/", or a drive path. "D:"
    // alone is too short for a drive path.
    const bool folder_ok = (folder.starts_with("\\\\") || folder.starts_with('/') || is_drive_path(folder)) &&
                           db.server_folder.size() <= kMaxFolderBytes && !has_control(db.server_folder);
    if (!folder_ok) {
      return refuse("Enter the folder SQL Server writes backups to, such as D:\\SQLBackup or \\\\nas\\sqlbackup.");
    }
    const std::string_view local = trimmed(db.local_folder);
    // This path is opened from this computer, so the local rules for absolute paths apply. A share
    // written with two backslashes is accepted separately, because not every system's rules call
    // it absolute.
    if (!local.empty() && !is_absolute_local_path(local) && !local.starts_with("\\\\")) {
      return refuse("Enter the same folder as this computer sees it, or leave it empty.");
    }
  }
  return {};
}

bool is_valid_machine_name(std::string_view name) {
  return is_valid_text(name, kMaxMachineNameBytes) && !holds_any(name, kMachineForbidden);
}

bool is_excluded_folder(std::string_view folder) {
  // `is_drive_path` has to come first: it guarantees at least three characters, so reading
  // `folder[2]` stays in range. "C:\Temp" passes, "C:Temp" does not.
  const bool rooted = folder.starts_with('/') || (is_drive_path(folder) && folder[2] == '\\');
  return rooted && folder.size() <= kMaxFolderBytes && !has_control(folder);
}

std::expected<void, AppError> check_collector_image(const ImageSource& image) {
  if (!is_valid_text(image.collector_id, kMaxCollectorIdBytes)) {
    return refuse("Choose the server (Quelt Secure Data Collector).");
  }
  // Unlike the other platforms, a collector source may name no disks at all. Ids that are given
  // may hold only ASCII letters, digits, ".", "_" and "-".
  if (image.machines.size() > kMaxCollectorDisks || std::ranges::any_of(image.machines, [](const std::string& disk) {
        return !is_valid_text(disk, kMaxDiskIdBytes) ||
               !std::ranges::all_of(disk, [](char c) { return is_ascii_alnum(c) || c == '.' || c == '_' || c == '-'; });
      })) {
    return refuse("Choose the disks to back up.");
  }
  // The size is optional here, whereas an LVM source must have one.
  if (!image.snapshot_size.empty() && !is_valid_snapshot_size(image.snapshot_size)) {
    return refuse("Enter the snapshot size as a number with G or M, such as 10G.");
  }
  if (image.exclude.size() > kMaxExcludedFolders || !std::ranges::all_of(image.exclude, is_excluded_folder)) {
    return refuse("Enter each folder to leave out as a full path, such as /var/cache.");
  }
  return {};
}

std::expected<void, AppError> check_image(const ImageSource& image) {
  // Collector sources have rules of their own and return here, so the code below deals with the
  // remaining platforms.
  if (image.platform == ImagePlatform::Collector) return check_collector_image(image);
  std::string_view machines_text = "Choose the virtual machines to back up.";
  if (image.platform == ImagePlatform::Openstack) machines_text = "Choose the instances to back up.";
  if (image.platform == ImagePlatform::Lvm) machines_text = "Choose the volumes to back up, as group/volume.";
  if (image.machines.empty() || image.machines.size() > kMaxMachines) return refuse(machines_text);
  for (const auto& machine : image.machines) {
    // For LVM, a bare name such as "root" gets through this loop and is refused further down,
    // where the sentence shows the group/volume form. Here the loop stops just the names that fit
    // neither form.
    if (is_valid_machine_name(machine)) continue;
    if (image.platform == ImagePlatform::Lvm && is_lvm_volume(machine)) continue;
    return refuse(machines_text);
  }
  if (image.platform == ImagePlatform::Openstack) {
    const auto url = net::parse_web_url(image.auth_url);
    if (!url) return refuse(fmt::format("Enter the identity (Keystone) address, such as {}.", kKeystoneExample));
    // The credential's secret and the token go over https only.
    if (url->scheme != "https") return refuse("The identity address must start with https://.");
    if (!is_valid_text(image.credential_id, kMaxCredentialIdBytes) || image.region.size() > kMaxRegionBytes) {
      return refuse("Enter the application credential ID.");
    }
    const std::string_view ca_file = trimmed(image.tls_ca_file);
    if (!ca_file.empty() && (!ca_file.starts_with('/') || ca_file.size() > kMaxFolderBytes || has_control(ca_file))) {
      return refuse("Enter the CA file as a full path, or leave it empty.");
    }
    // The fingerprint is optional; blanks alone count as leaving it out.
    if (const std::string_view pin = trimmed(image.tls_fingerprint); !pin.empty() && !images::is_sha256_fingerprint(pin)) {
      return refuse("The certificate fingerprint must be 64 hexadecimal digits (SHA-256).");
    }
    return {};
  }
  if (image.connection_id.empty()) return refuse("Choose the SSH (SFTP) connection of the server.");
  const std::string_view temp = trimmed(image.temp_dir);
  // A length of at most 1 rules out both an empty entry and the root folder "/".
  // `is_path_safe_text` then allows ASCII letters, digits and "/._-" only, so the path holds no
  // blanks, quotes or other characters a shell treats specially.
  if (temp.size() <= 1 || temp.size() > kMaxFolderBytes || !temp.starts_with('/') || !is_path_safe_text(temp)) {
    return refuse("Enter a folder on the server for the images while they are copied, such as /var/backups/quelt.");
  }
  if (image.platform == ImagePlatform::Lvm) {
    if (!is_valid_snapshot_size(image.snapshot_size)) {
      return refuse("Enter the snapshot size as a number with G or M, such as 10G.");
    }
    // Repeats the volume check because the loop above also lets plain machine names through.
    if (!std::ranges::all_of(image.machines, [](const std::string& m) { return is_lvm_volume(m); })) {
      return refuse("Enter each volume as group/volume, such as vg0/root.");
    }
  }
  return {};
}

std::expected<void, AppError> check_source(const Source& source) {
  // Folder, connection and storage sources share the place check with the destinations.
  // `clone_place` yields nothing for databases and images, and `std::get` at the end relies on an
  // image being the one kind left; a new kind of source needs its own branch before it, or
  // `std::get` throws.
  if (const auto place = clone_place(source)) return check_place(*place, "to back up");
  if (const auto* db = std::get_if<DatabaseSource>(&source)) return check_database(*db);
  return check_image(std::get<ImageSource>(source));
}

// ---- targets ------------------------------------------------------------------------------------

bool schedule_in_range(const Schedule& schedule) {
  // The fields are compared with upper bounds alone because the lambda takes them as unsigned.
  const auto time_ok = [](unsigned hour, unsigned minute) { return hour <= 23 && minute <= 59; };
  if (const auto* s = std::get_if<DailySchedule>(&schedule)) return time_ok(s->hour, s->minute);
  if (const auto* s = std::get_if<WeeklySchedule>(&schedule)) return s->weekday <= 6 && time_ok(s->hour, s->minute);
  if (const auto* s = std::get_if<MonthlySchedule>(&schedule)) {
    // The day stops at 28 because every month has a 28th, so a monthly run never falls on a
    // missing date.
    return s->day >= 1 && s->day <= 28 && time_ok(s->hour, s->minute);
  }
  if (const auto* s = std::get_if<YearlySchedule>(&schedule)) {
    return s->month >= 1 && s->month <= 12 && s->day >= 1 && s->day <= 28 && time_ok(s->hour, s->minute);
  }
  // Kinds without a time of day pass. The length of an interval is checked separately in
  // `check_target`.
  return true;
}

bool retention_empty(const Retention& r) {
  return r.last == 0 && r.daily == 0 && r.weekly == 0 && r.monthly == 0 && r.yearly == 0;
}

bool retention_in_range(const Retention& r) {
  return std::ranges::all_of(std::array{r.last, r.daily, r.weekly, r.monthly, r.yearly},
                             [](std::uint32_t count) { return count <= kMaxRetention; });
}

// A path made of slashes alone becomes empty, which is how `check_engine` recognises the server's
// top folder; "/backup/" becomes "backup".
std::string_view without_slashes(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

std::expected<void, AppError> check_engine(const Source& source, const Target& target) {
  const bool local = std::holds_alternative<LocalSource>(source);
  const bool database = std::holds_alternative<DatabaseSource>(source);
  const bool image = std::holds_alternative<ImageSource>(source);
  // Encrypted destinations return inside this branch, so the `keep` limit after it applies to the
  // other engine settings only.
  if (target.engine == Engine::Encrypted) {
    if (image) return refuse("Server images are kept as compressed qcow2 files, not encrypted snapshots.");
    if (!local && !database) {
      return refuse(
          "Encrypted snapshots are made from a folder on this computer or a database. Keep files as they are for "
          "this source.");
    }
    // With all five counts at zero, the retention rule would name no snapshot to keep.
    if (retention_empty(target.retention)) {
      return refuse("Keep at least one snapshot: set how many to keep per day, week, month or year.");
    }
    if (const auto* remote = std::get_if<ConnectionPlace>(&target.destination);
        remote && without_slashes(remote->path).empty()) {
      return refuse("Choose a folder on the server for the encrypted backup, not its top folder.");
    }
    if (const auto* storage = std::get_if<QueltPlace>(&target.destination); storage && storage->prefix.empty()) {
      return refuse("Choose a folder in the bucket for the encrypted backup, not the bucket root.");
    }
    return {};
  }
  // `keep` matters for database and image copies only. Other sources pass with whatever value it
  // has.
  if ((database || image) && (target.keep < 1 || target.keep > kMaxKeep)) {
    return refuse("Keep 1 to 1,000 copies at each destination.");
  }
  return {};
}

std::expected<void, AppError> check_target(const PlanSpec& plan, std::size_t index) {
  const Target& target = plan.targets[index];
  // Messages count destinations from 1, so index 0 is "destination 1".
  const std::size_t n = index + 1;
  if (auto placed = check_place(target.destination, fmt::format("for destination {}", n)); !placed) return placed;
  if (const auto* interval = std::get_if<IntervalSchedule>(&target.schedule);
      interval && (interval->minutes < kMinIntervalMinutes || interval->minutes > kMaxIntervalMinutes)) {
    return refuse("Repeat every 15 minutes to 7 days.");
  }
  if (!schedule_in_range(target.schedule)) return refuse("Choose a valid time for the schedule.");
  if (!retention_in_range(target.retention)) return refuse("Keep at most 1,000 snapshots per period.");
  // Zero means unlimited and skips the range. A value from 1 to 63 is refused, and the upper end
  // of 1,048,576 KiB/s equals 1 GiB/s.
  if (target.bandwidth_kib != 0 &&
      (target.bandwidth_kib < kMinBandwidthKib || target.bandwidth_kib > kMaxBandwidthKib)) {
    return refuse("Bandwidth must be unlimited, or 64 to 1,048,576 KiB/s.");
  }
  if (target.mode == Mode::Mirror && target.skip_existing) {
    return refuse("\"Only add missing files\" works with Copy, not Mirror.");
  }
  // Databases and server images have no place to compare, so the overlap check does not apply to
  // them.
  if (const auto source = clone_place(plan.source); source && places_overlap(*source, target.destination)) {
    return refuse(destination_in_source_text(n));
  }
  if (auto engine = check_engine(plan.source, target); !engine) return engine;
  // Looking only at earlier destinations reports a duplicate at its later copy and compares each
  // pair once, as `validate_plan` calls this for every index in order.
  for (std::size_t earlier = 0; earlier < index; ++earlier) {
    if (plan.targets[earlier].destination == target.destination) {
      return refuse(fmt::format("Destination {} is the same as an earlier one.", n));
    }
  }
  // Empty ids never clash, so several destinations may still be without one.
  const bool id_taken = std::any_of(plan.targets.begin(), plan.targets.begin() + static_cast<std::ptrdiff_t>(index),
                                    [&](const Target& t) { return !target.id.empty() && t.id == target.id; });
  if (target.id.size() > kMaxTargetIdBytes || id_taken) return refuse("Destinations need different ids.");
  return {};
}

// SMB passes false for `user_required`, so a blank user is accepted there, but an entered one must
// still be a valid field.
bool is_host_port_user(std::string_view host, std::uint16_t port, std::string_view user, bool user_required) {
  return is_valid_host(host) && port != 0 && is_valid_field(user) && (!user_required || !trimmed(user).empty());
}

}  // namespace

// ---- plans ----------------------------------------------------------------------------------------

std::expected<void, AppError> validate_plan(const PlanSpec& plan) {
  if (!is_valid_text(plan.name, kMaxPlanNameCharacters, true)) return refuse("Use a plan name of 1 to 120 characters.");
  if (auto source = check_source(plan.source); !source) return source;
  // The count is settled before the loop, so an empty or overlong list is refused as such and not
  // through one of its entries.
  if (plan.targets.empty()) return refuse("Add at least one destination.");
  if (plan.targets.size() > kMaxTargets) return refuse("A plan can have at most 10 destinations.");
  for (std::size_t i = 0; i < plan.targets.size(); ++i) {
    if (auto target = check_target(plan, i); !target) return target;
  }
  const auto bad_pattern = [](const std::string& p) { return !is_valid_pattern(p); };
  // Both lists share the limit: 60 patterns to include and 41 to skip are 101 and are refused.
  if (plan.include.size() + plan.exclude.size() > kMaxPatterns || std::ranges::any_of(plan.include, bad_pattern) ||
      std::ranges::any_of(plan.exclude, bad_pattern)) {
    return refuse("Filters must be at most 100 patterns, each 1 to 1,024 characters with forward slashes.");
  }
  const bool encrypted =
      std::ranges::any_of(plan.targets, [](const Target& t) { return t.engine == Engine::Encrypted; });
  // This applies to folder sources only, where the encrypted engine takes the folder as a whole
  // and can only leave files out.
  if (encrypted && std::holds_alternative<LocalSource>(plan.source) && !plan.include.empty()) {
    return refuse("Encrypted backups take the whole folder; use \"Skip these files\" to leave files out.");
  }
  // The sync engine's reading of the patterns is its own (checked with it when the plan is saved);
  // the encrypted backups' engine reads the patterns to skip by rules this check knows.
  if (encrypted) {
    // By this point `is_valid_pattern` has refused backslashes, so the pattern check below need
    // not handle Go's backslash escapes.
    for (const auto& pattern : plan.exclude) {
      if (!is_snapshot_engine_pattern(trimmed(pattern))) {
        return refuse(fmt::format(
            "\"Skip these files\" has a pattern that encrypted backups cannot read: {}. Correct it or remove it.",
            trimmed(pattern)));
      }
    }
  }
  // An empty command passes, as there may be nothing to run first. Line breaks are control
  // characters and are refused, which keeps the command on one line.
  if (character_count(plan.before_command) > kMaxCommandCharacters || has_control_character(plan.before_command)) {
    return refuse("The command to run first must be one line of at most 4,096 characters.");
  }
  if (plan.guard.max_changed_percent < 1 || plan.guard.max_changed_percent > 100 || plan.guard.max_changed_files < 1 ||
      plan.guard.max_changed_files > kMaxChangedFiles) {
    return refuse("The ransomware guard needs a limit of 1–100% and 1–1,000,000 files.");
  }
  return {};
}

std::expected<void, AppError> check_outside_encrypted_backups(const PlanSpec& plan,
                                                              const std::optional<std::string>& plan_id,
                                                              const records::SyncData& data) {
  // Two places count as the same when each contains the other, so different spellings can match
  // where `place_contains` treats them alike.
  const auto same = [](const Place& a, const Place& b) { return place_contains(a, b) && place_contains(b, a); };
  // Whether destination `target` writes into the encrypted backup at `backup`.
  const auto writes_into = [&](const Target& target, const Place& backup) {
    if (!place_contains(backup, target.destination)) return false;
    // With an encrypted backup at "/b", a destination "/b/x" is refused whatever its engine. "/b"
    // itself is allowed for an encrypted destination, which can share the backup, but refused for
    // any other, which would put loose files into it.
    return !same(backup, target.destination) || target.engine != Engine::Encrypted;
  };
  const auto refusal = [](std::size_t n, std::string_view whose) {
    return refuse(fmt::format("Destination {} is inside the encrypted backup {}. Choose a folder outside it.", n, whose));
  };
  for (std::size_t i = 0; i < plan.targets.size(); ++i) {
    const Target& target = plan.targets[i];
    const std::size_t n = i + 1;
    // The inner loop covers the destinations before and after `i`, so the order in which the user
    // added them does not matter.
    for (std::size_t j = 0; j < plan.targets.size(); ++j) {
      const Target& other = plan.targets[j];
      if (j != i && other.engine == Engine::Encrypted && writes_into(target, other.destination)) {
        return refusal(n, fmt::format("of destination {}", j + 1));
      }
    }
    for (const auto& stored : data.jobs) {
      // The stored form of the plan being edited is skipped; otherwise the plan would be refused
      // over its own former destinations. Without an id, all stored plans are compared.
      if (plan_id && stored.id == *plan_id) continue;
      for (std::size_t j = 0; j < stored.spec.targets.size(); ++j) {
        const Target& other = stored.spec.targets[j];
        if (other.engine == Engine::Encrypted && writes_into(target, other.destination)) {
          return refusal(n, fmt::format("of \"{}\" (destination {})", stored.spec.name, j + 1));
        }
      }
    }
    // Repositories follow the same rule, so an encrypted destination may point exactly at a known
    // one.
    for (const auto& repository : data.repositories) {
      if (writes_into(target, repository.place.place)) return refusal(n, fmt::format("\"{}\"", repository.name));
    }
  }
  return {};
}

std::expected<void, AppError> validate_connection_kind(const ConnectionKind& kind) {
  if (const auto* sftp = std::get_if<SftpConnection>(&kind)) {
    if (!is_host_port_user(sftp->host, sftp->port, sftp->user, true)) return refuse(kServerFields);
    // The key file is optional, but a given path must be absolute so that it does not depend on
    // the working directory of the process.
    if (sftp->key_file && !is_absolute_local_path(*sftp->key_file)) return refuse("Choose the private key file.");
    return {};
  }
  if (const auto* smb = std::get_if<SmbConnection>(&kind)) {
    if (!is_host_port_user(smb->host, smb->port, smb->user, false) || !is_valid_field(smb->domain)) {
      return refuse(kServerFields);
    }
    return {};
  }
  if (const auto* ftps = std::get_if<FtpsConnection>(&kind)) {
    if (!is_host_port_user(ftps->host, ftps->port, ftps->user, true)) return refuse(kServerFields);
    return {};
  }
  if (const auto* webdav = std::get_if<WebdavConnection>(&kind)) {
    const auto url = net::parse_web_url(webdav->url);
    if (!url) return refuse("Enter the WebDAV address, starting with https://.");
    // An address that parses but uses another scheme gets a sentence of its own, which explains
    // why https is required.
    if (url->scheme != "https")
      return refuse("Use an https:// WebDAV address so passwords and files are encrypted in transit.");
    // The vendor must match exactly, including case, as it is a fixed identifier and not free
    // text.
    if (std::ranges::find(kWebdavVendors, webdav->vendor) == kWebdavVendors.end()) {
      return refuse("Choose the WebDAV server type.");
    }
    if (!is_valid_field(webdav->user)) return refuse(kServerFields);
    return {};
  }
  if (const auto* onedrive = std::get_if<OnedriveConnection>(&kind)) {
    if (onedrive->account.empty() ||
        std::ranges::find(kOnedriveDriveTypes, onedrive->drive_type) == kOnedriveDriveTypes.end()) {
      return refuse("Choose a OneDrive or SharePoint library.");
    }
    return {};
  }
  // Kinds without a branch above are accepted as they are, so a new kind stays unchecked until it
  // gets one.
  return {};
}

// ---- shared checks ------------------------------------------------------------------------------

bool is_valid_text(std::string_view text, std::size_t max, bool count_characters) {
  // The length is taken after trimming, but control characters are sought in the full text, so a
  // trailing line break is refused and not silently trimmed. When counting characters "é" is 1,
  // when counting bytes it is 2.
  const std::string_view t = trimmed(text);
  const std::size_t length = count_characters ? character_count(t) : t.size();
  return length >= 1 && length <= max && !has_control(text);
}

bool is_valid_host(std::string_view text) {
  const std::string_view t = trimmed(text);
  return !t.empty() && t.size() < 256 && !has_control(text) && !contains_unicode_whitespace(t) && !holds_any(t, "/");
}

bool is_valid_field(std::string_view text) { return text.size() <= kMaxFieldBytes && !has_control(text); }

bool is_valid_snapshot_size(std::string_view text) {
  const std::string_view t = trimmed(text);
  // Testing for emptiness first keeps `t.size() - 1` from wrapping round.
  if (t.empty() || !holds_any(t.substr(t.size() - 1), "GMgm")) return false;
  const std::string_view number = t.substr(0, t.size() - 1);
  double value = 0;
  const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  // `end` must reach the end of the number, so "10xG" and "10 G" fail while "10G" and "1.5g" pass.
  // `std::from_chars` also reads "inf" and "nan", which `isfinite` turns away. The upper limit
  // applies to the number alone, whichever unit follows.
  return error == std::errc{} && end == number.data() + number.size() && std::isfinite(value) && value > 0 &&
         value <= kMaxSnapshotSize;
}

bool is_lvm_volume(std::string_view text) {
  const auto slash = text.find('/');
  // Exactly one slash is allowed: "vg0/root" passes, while "root" and "a/b/c" do not. An empty
  // half, as in "vg0/", fails in `is_valid_lvm_name`.
  if (slash == std::string_view::npos || text.find('/', slash + 1) != std::string_view::npos) return false;
  return is_valid_lvm_name(text.substr(0, slash)) && is_valid_lvm_name(text.substr(slash + 1));
}

bool is_valid_lvm_name(std::string_view text) {
  // A leading "-" is refused because a command would read such a name as an option; later in the
  // name it is allowed.
  return !text.empty() && text.size() <= kMaxLvmNameBytes && !text.starts_with('-') &&
         std::ranges::all_of(text,
                             [](char c) { return is_ascii_alnum(c) || holds_any(std::string_view(&c, 1), "+_.-"); });
}

bool is_path_safe_text(std::string_view text) {
  // Empty text passes, because `all_of` holds for no characters. Callers that need a path must
  // check the length themselves, as `check_image` does.
  return std::ranges::all_of(text,
                             [](char c) { return is_ascii_alnum(c) || holds_any(std::string_view(&c, 1), "/._-"); });
}

bool has_control_character(std::string_view text) {
  // Tabs are let through here, unlike in `has_control`, since they may separate the words of a
  // command.
  return std::ranges::any_of(utf8_code_points(text), [](char32_t cp) { return cp != '\t' && is_control_code_point(cp); });
}

bool is_valid_pattern(std::string_view text) {
  const std::string_view t = trimmed(text);
  // Patterns separate folders with "/" on every system, so a backslash is refused and not taken
  // for a separator.
  return !t.empty() && character_count(t) <= kMaxPatternCharacters && !has_control(text) && !holds_any(text, "\\");
}

namespace {

// The bytes of the UTF-8 character that begins with `lead` (1 for a byte that begins none).
std::size_t utf8_length(char lead) {
  const auto c = static_cast<unsigned char>(lead);
  if (c >= 0xF0) return 4;
  if (c >= 0xE0) return 3;
  if (c >= 0xC0) return 2;
  return 1;
}

// One part of a pattern by Go's path matching: a class is "[", an optional "^", then one or more
// ranges (a character, or two joined by "-"; neither may be "-" or "]", and something must
// follow each) up to its "]".
bool is_go_match_part(std::string_view part) {
  std::size_t i = 0;
  // Steps over one end of a range and reports whether anything follows it. After a true result
  // `part[i]` can be read without another bounds check, which the test for "-" below relies on.
  const auto take_end = [&]() {
    if (i >= part.size() || part[i] == '-' || part[i] == ']') return false;
    i += utf8_length(part[i]);
    return i < part.size();
  };
  while (i < part.size()) {
    if (part[i] != '[') {
      // A character cut short at the end can move `i` past the size. That is harmless, because the
      // loop compares with "<" and does not index before testing.
      i += utf8_length(part[i]);
      continue;
    }
    ++i;
    if (i < part.size() && part[i] == '^') ++i;
    for (std::size_t ranges = 0;; ++ranges) {
      // A "]" closes the class only after at least one range, so "[]" is refused. "[a-z]" takes
      // "a", the "-" and "z" as one range and then closes, while "[a" fails because nothing
      // follows the "a".
      if (ranges > 0 && i < part.size() && part[i] == ']') {
        ++i;
        break;
      }
      if (!take_end()) return false;
      if (part[i] == '-') {
        ++i;
        if (!take_end()) return false;
      }
    }
  }
  return true;
}

}  // namespace

bool is_snapshot_engine_pattern(std::string_view pattern) {
  // Only one "!" is taken off as the negation mark; a second one is an ordinary character of the
  // pattern.
  if (pattern.starts_with('!')) pattern.remove_prefix(1);
  while (true) {
    const auto slash = pattern.find('/');
    // Each part between slashes is checked by itself, so a class cannot span folders: "[a/b]" is
    // split into "[a" and "b]", and the first part fails. Empty parts, as after a final slash,
    // pass.
    if (!is_go_match_part(pattern.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    pattern.remove_prefix(slash + 1);
  }
}

std::string destination_in_source_text(std::size_t n) {
  return fmt::format("Destination {} is the source folder, or inside it. Choose another folder.", n);
}

std::string unreadable_pattern_text(std::string_view field, std::string_view reason) {
  return fmt::format("\"{}\" has a pattern that the sync engine cannot read: {}. Correct it or remove it.", field,
                     reason);
}

// ---- texts ----------------------------------------------------------------------------------------

std::optional<Place> clone_place(const Source& source) {
  if (const auto* local = std::get_if<LocalSource>(&source)) return LocalPlace{local->path};
  if (const auto* remote = std::get_if<ConnectionSource>(&source)) {
    return ConnectionPlace{remote->connection_id, remote->path};
  }
  if (const auto* storage = std::get_if<QueltPlace>(&source)) return *storage;
  return std::nullopt;
}

std::vector<std::string> source_connection_ids(const Source& source) {
  if (const auto* remote = std::get_if<ConnectionSource>(&source)) return {remote->connection_id};
  // An image source reached without a saved connection leaves the id empty and so adds nothing to
  // the list.
  if (const auto* image = std::get_if<ImageSource>(&source); image && !image->connection_id.empty()) {
    return {image->connection_id};
  }
  return {};
}

std::string server_command_failure_text(std::string_view what, std::string_view output, std::optional<int> exit_code) {
  // Reads from the last line upwards, since commands usually print the reason for a failure last.
  // For "no such volume\n[sudo] password:\n" it passes over the empty end and the sudo prompt,
  // then reports "no such volume". The exit code is used only when no line is left.
  while (!output.empty()) {
    const auto end = output.rfind('\n');
    const std::string_view line = trimmed(end == std::string_view::npos ? output : output.substr(end + 1));
    output = end == std::string_view::npos ? std::string_view{} : output.substr(0, end);
    if (line.empty() || line.starts_with("[sudo]")) continue;
    return fmt::format("{} failed: {}", what, line);
  }
  return fmt::format("{} failed (exit code {}).", what, exit_code ? std::to_string(*exit_code) : "unknown");
}

std::string format_size(std::uint64_t bytes) {
  constexpr std::array<std::string_view, 4> kUnits = {"KB", "MB", "GB", "TB"};
  if (bytes < 1024) return fmt::format("{} B", bytes);
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  value /= 1024;
  // The unit is chosen from the whole number of bytes, not from the rounded value. For 1,572,864
  // bytes the first division gives 1536; the count is at least 2^20 but below 2^30, so one more
  // division gives "1.50 MB". Anything beyond the last unit stays in TB.
  while (unit + 1 < kUnits.size() && bytes >= (std::uint64_t{1} << (10 * (unit + 2)))) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.2f} {}", value, kUnits[unit]);
}

bool is_image_stamp_name(std::string_view text) {
  if (!text.ends_with('Z')) return false;
  while (text.ends_with('Z')) text.remove_suffix(1);
  std::tm parsed{};
  // `strptime` needs text that ends in a zero byte, which a string view does not promise.
  const std::string copy(text);
  const char* end = strptime(copy.c_str(), "%Y-%m-%dT%H%M%S", &parsed);
  // `strptime` returns null on a mismatch and otherwise the first character it did not read.
  // Requiring the end of the text refuses names with something after the time.
  return end != nullptr && *end == '\0';
}

std::string volume_machine_name(std::string_view group, std::string_view name) {
  // Joins the two parts in the form that `is_lvm_volume` takes apart again.
  return fmt::format("{}/{}", group, name);
}

std::string sized_machine_detail(std::uint64_t bytes, std::string_view note) {
  // Uses decimal gigabytes, unlike the steps of 1024 in `format_size`: 53,687,091,200 bytes read
  // "53.7 GB" here and "50.00 GB" there.
  std::string detail = fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9);
  if (!note.empty()) detail += fmt::format(" · {}", note);
  return detail;
}

}  // namespace quelt::syncjobs
