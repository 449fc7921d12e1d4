/*
 * Keeps the profiles in one JSON file and their secrets in a `SecretStore`, joining the two in the
 * copies handed out by the lookups. Opening loads and normalizes the file, or sets an unreadable
 * one aside, then retries queued secret deletions and drops orphaned secrets. Later changes are
 * made in `data_` and written by `save_profiles`, with `persist_or_rollback` restoring a snapshot
 * when that fails. The lookups take no lock themselves; `copy_active_profile` holds the read lock
 * around one, and the guard builds on it.
 */
#include "credentials/profile_manager.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/app_error.hpp"
#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "credentials/file_io.hpp"
#include "credentials/secret_store.hpp"

namespace quelt::credentials {
namespace {

constexpr std::string_view kManagerLogTarget = "quelt_data_lib::credentials::manager";

std::shared_ptr<spdlog::logger> manager_log() { return log::get(kManagerLogTarget); }

// Only these credential kinds keep a secret in the credential store.
bool holds_secret(const records::Profile& profile) {
  return std::holds_alternative<records::credential::Manual>(profile.credential_type) ||
         std::holds_alternative<records::credential::CustomEndpoint>(profile.credential_type);
}

// Does nothing for other kinds, so the kinds here, in `secret_of` and in `holds_secret` must stay
// the same: one added only to `holds_secret` would have its loaded secret dropped silently.
void set_secret(records::Profile& profile, std::string secret) {
  if (auto* manual = std::get_if<records::credential::Manual>(&profile.credential_type)) {
    manual->secret_access_key = records::SecretInput(std::move(secret));
  } else if (auto* custom = std::get_if<records::credential::CustomEndpoint>(&profile.credential_type)) {
    custom->secret_access_key = records::SecretInput(std::move(secret));
  }
}

// The result may refer into `profile`, so use it before that profile changes or goes away. Other
// kinds share a static empty string, because a reference to a local one would dangle.
const std::string& secret_of(const records::Profile& profile) {
  static const std::string none;
  if (const auto* manual = std::get_if<records::credential::Manual>(&profile.credential_type)) {
    return manual->secret_access_key.reveal();
  }
  if (const auto* custom = std::get_if<records::credential::CustomEndpoint>(&profile.credential_type)) {
    return custom->secret_access_key.reveal();
  }
  return none;
}

// The layouts of the file; a `ProfilesData`-looking object that is not one is tried once more as
// an earlier map of profiles before it counts as unreadable.
std::expected<records::ProfilesData, std::string> parse_profiles(std::string_view text) {
  auto data = records::read_profiles_file(text);
  if (data) return data;
  const auto value = records::read_text<records::Json>(text);
  if (value && value->is_object() && (value->contains("profiles") || value->contains("active_profile_id"))) {
    // An earlier map with a profile stored under the key "profiles" gets here, for example. It has
    // no active id and no deletion queue, so `normalize_profiles_data` picks the active profile.
    if (auto by_id = records::read_text<std::map<std::string, records::Profile>>(text)) {
      return records::ProfilesData{std::move(*by_id), std::nullopt, {}};
    }
  }
  // The first reader's error is the one reported; why the second attempt failed is dropped.
  return data;
}

// Writes the copy of an unreadable file: a new file (never one that exists), owner-only since an
// earlier layout may hold secret keys, written whole and flushed to disk.
std::expected<void, AppError> write_invalid_copy(const std::filesystem::path& path, std::string_view text) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(AppError::from_io(errno_code()));
  std::error_code error;
  std::size_t done = 0;
  // One call may write less than asked: if 4096 of 10000 bytes go out, `done` becomes 4096 and the
  // next call sends the other 5904. An interrupted call changes neither `done` nor `error`, so the
  // same bytes are tried again.
  while (done < text.size() && !error) {
    const ssize_t written = ::write(fd, text.data() + done, text.size() - done);
    if (written < 0) {
      if (errno != EINTR) error = errno_code();
      continue;
    }
    done += static_cast<std::size_t>(written);
  }
  while (!error && ::fsync(fd) != 0) {
    if (errno != EINTR) error = errno_code();
  }
  // Closing can still report a write error, which counts unless an earlier one is already held. An
  // interrupted close is not repeated: on Linux the descriptor is already released, and its number
  // may belong to another thread's file.
  if (::close(fd) != 0 && !error && errno != EINTR) error = errno_code();
  // A partial copy must not pass for a complete one, so it is removed before the error is
  // returned.
  if (error) {
    ::unlink(path.c_str());
    return std::unexpected(AppError::from_io(error));
  }
  return {};
}

// Ids from the map keys (or new ones), one profile per id, the active profile and the flags.
records::ProfilesData normalize_profiles_data(records::ProfilesData loaded) {
  records::ProfilesData data;
  std::optional<std::string> first;
  std::optional<std::string> first_default;
  for (auto& [key, profile] : loaded.profiles) {
    // The profile's own id wins over its map key: key "a" with id "b" is filed under "b". The key
    // is used only when the id is empty.
    if (profile.id.empty()) profile.id = key.empty() ? random_uuid_v4() : key;
    if (!first) first = profile.id;
    if (!first_default && profile.is_default) first_default = profile.id;
    // Copied first, because the profile that holds the id is moved in the same call. If two
    // entries end up with one id, the later one replaces the earlier.
    std::string id = profile.id;
    data.profiles.insert_or_assign(std::move(id), std::move(profile));
  }
  // A saved active id counts only if a profile has it. Otherwise the first profile marked as
  // default is taken, then simply the first, and with no profiles the id stays empty. With "a",
  // "b" marked as default and a saved id "x", the result is "b".
  if (loaded.active_profile_id && data.profiles.contains(*loaded.active_profile_id)) {
    data.active_profile_id = std::move(loaded.active_profile_id);
  } else if (first_default) {
    data.active_profile_id = std::move(first_default);
  } else {
    data.active_profile_id = std::move(first);
  }
  data.pending_secret_deletions = std::move(loaded.pending_secret_deletions);
  return data;
}

}  // namespace

ProfileManager::ProfileManager(std::filesystem::path folder, std::shared_ptr<SecretStore> secrets)
    : folder_(std::move(folder)), secrets_(std::move(secrets)) {}

ProfileManager::~ProfileManager() = default;

std::expected<std::shared_ptr<ProfileManager>, AppError> ProfileManager::open(const std::filesystem::path& folder,
                                                                              bool file_only) {
  return open(folder, std::make_shared<SecretStore>(std::string(kAccountPrefix), folder, file_only));
}

std::expected<std::shared_ptr<ProfileManager>, AppError> ProfileManager::open(const std::filesystem::path& folder,
                                                                              std::shared_ptr<SecretStore> secrets) {
  const auto file = folder / records::kProfilesFile;
  manager_log()->info("Initializing ProfileManager. Storage path: \"{}\"", file.string());

  std::shared_ptr<ProfileManager> manager(new ProfileManager(folder, std::move(secrets)));
  bool set_aside = false;
  struct stat info {};
  if (::stat(file.c_str(), &info) != 0) {
    // Only a file that is not there starts the store empty: one that cannot be looked at is
    // reported, so that the next save cannot replace profiles that were merely out of reach.
    if (errno != ENOENT && errno != ENOTDIR) return std::unexpected(AppError::from_io(errno_code()));
    manager_log()->info("No profiles file found. Creating new.");
  } else {
    manager_log()->info("Found existing profiles file.");
    auto text = read_whole_file(file);
    if (!text) return std::unexpected(AppError::from_io(text.error()));
    if (!is_valid_utf8(*text)) return std::unexpected(AppError::io("stream did not contain valid UTF-8"));
    auto parsed = parse_profiles(*text);
    if (parsed) {
      manager->data_ = normalize_profiles_data(std::move(*parsed));
      // The loaded flags have done their work in choosing the active profile; from here they are
      // derived from its id, so the two cannot disagree.
      manager->refresh_default_flags();
      manager_log()->info("Successfully loaded profiles data.");
    } else {
      const auto copy = folder / records::invalid_profiles_file_name(random_uuid_v4());
      // Without a complete copy, opening fails: going on with an empty store would let the next
      // save replace the only text of those profiles.
      if (auto written = write_invalid_copy(copy, *text); !written) return std::unexpected(std::move(written.error()));
      set_aside = true;
      manager_log()->error("Failed to parse profiles.json: {}. Original saved to \"{}\".", parsed.error(),
                           copy.string());
    }
  }
  // Runs before the orphan check, which passes over names that are still queued.
  manager->process_pending_secret_deletions();
  // After a file was set aside `data_` is empty, so every UUID-named fallback secret would look
  // like an orphan, and those belonging to the profiles in the copy would be lost.
  if (!set_aside) manager->drop_orphan_secrets();
  return manager;
}

void ProfileManager::drop_orphan_secrets() {
  // Failure is only logged, so leftover secrets do not keep the profiles from opening.
  auto dropped =
      secrets_->drop_fallback_secrets([this](std::string_view key) { return is_orphan_profile_secret(key, data_); });
  if (!dropped) {
    manager_log()->warn("Could not remove secrets that no profile uses: {}", dropped.error().display());
  } else if (!dropped->empty()) {
    manager_log()->info("Removed {} stored secret(s) that no profile uses: {}", dropped->size(),
                        fmt::join(*dropped, ", "));
  }
}

// ---- lookups ------------------------------------------------------------------------------------

std::expected<records::Profile, AppError> ProfileManager::get_profile_by_id(std::string_view id) const {
  const auto it = data_.profiles.find(std::string(id));
  if (it == data_.profiles.end()) return std::unexpected(AppError::profile_not_found(std::string(id)));
  return with_profile_secret(it->second);
}

std::optional<records::Profile> ProfileManager::load_active_profile() const {
  if (!data_.active_profile_id) return std::nullopt;
  const auto it = data_.profiles.find(*data_.active_profile_id);
  if (it == data_.profiles.end()) return std::nullopt;
  return with_profile_secret(it->second);
}

// Works on its own copy, so the secret does not enter `data_`. The entry name comes from the
// stored profile with the same id, if there is one, and not from the possibly edited argument.
// When no secret can be loaded, the argument's secret field stays as it was.
records::Profile ProfileManager::with_profile_secret(records::Profile profile) const {
  const auto it = data_.profiles.find(profile.id);
  const records::Profile& stored = it != data_.profiles.end() ? it->second : profile;
  if (auto secret = load_profile_secret(stored)) set_secret(profile, std::move(*secret));
  return profile;
}

// ---- secrets ------------------------------------------------------------------------------------

std::optional<std::string> ProfileManager::load_profile_secret(const records::Profile& profile) const {
  if (!holds_secret(profile)) return std::nullopt;
  auto secret = secrets_->read_secret(records::secret_entry_name(profile));
  // The caller gets the same empty result for a failed read as for a kind that has no secret.
  if (!secret) return std::nullopt;
  return std::move(*secret);
}

std::expected<void, AppError> ProfileManager::store_profile_secret(const records::Profile& profile) {
  if (!holds_secret(profile)) return {};
  const auto& secret = secret_of(profile);
  // A profile loaded while its secret was unreadable may come back with an empty field; refusing
  // it here keeps that from overwriting the stored secret.
  if (secret.empty()) {
    return std::unexpected(AppError::invalid_credentials("Enter a secret access key; the stored secret could not be read."));
  }
  return secrets_->store_secret(records::secret_entry_name(profile), secret);
}

void ProfileManager::delete_profile_secret(const records::Profile& profile) {
  if (!holds_secret(profile)) return;
  if (auto deleted = secrets_->delete_secret(records::secret_entry_name(profile)); !deleted) {
    manager_log()->error("Profile secret cleanup failed: {}", deleted.error().display());
  }
}

// Changes only memory, so the caller has to save. The entry name is worked out now because it
// depends on the profile, which may be gone by the time the deletion is retried.
void ProfileManager::queue_secret_deletion(const records::Profile& profile) {
  if (!holds_secret(profile)) return;
  data_.pending_secret_deletions.push_back(records::secret_entry_name(profile));
}

// Names whose deletion failed stay queued in their old order: with "a", "b" and "c" queued and
// only "b" failing, "b" remains. The file is not written here.
void ProfileManager::retry_pending_secret_deletions() {
  std::vector<std::string> remaining;
  for (auto& key : data_.pending_secret_deletions) {
    if (auto deleted = secrets_->delete_secret(key); !deleted) {
      manager_log()->error("Secret cleanup pending; will retry on next startup: {}", deleted.error().display());
      remaining.push_back(std::move(key));
    }
  }
  data_.pending_secret_deletions = std::move(remaining);
}

void ProfileManager::process_pending_secret_deletions() {
  if (data_.pending_secret_deletions.empty()) return;
  retry_pending_secret_deletions();
  // If this save fails, the file still holds the longer queue, and the next opening goes through
  // those names again.
  if (auto saved = save_profiles(); !saved) {
    manager_log()->warn("Could not persist secret cleanup progress: {}", saved.error().display());
  }
}

// ---- changes ------------------------------------------------------------------------------------

void ProfileManager::refresh_default_flags() {
  // With no active profile the comparison is false for each id, so all flags are cleared.
  for (auto& [id, profile] : data_.profiles) profile.is_default = data_.active_profile_id == id;
}

std::expected<void, AppError> ProfileManager::save_profiles() const {
  const auto file = folder_ / records::kProfilesFile;
  manager_log()->info("Saving profiles atomically to \"{}\"", file.string());
  // The whole text is built before the file is touched, so a serialization failure leaves the
  // saved profiles as they were.
  auto text = records::write_profiles_file(data_);
  if (!text) return std::unexpected(AppError::serialization(std::move(text.error())));
  try {
    write_file_atomic(file, *text);
  } catch (const AppError& e) {
    // Turns the thrown `AppError` into a returned one; exceptions of other types pass through.
    return std::unexpected(e);
  }
  return {};
}

// `snapshot` must be a copy of `data_` from before the change, so that a change that did not reach
// the file does not stay in memory. Changes already made in the secret store are not undone.
std::expected<void, AppError> ProfileManager::persist_or_rollback(records::ProfilesData snapshot) {
  auto saved = save_profiles();
  if (!saved) data_ = std::move(snapshot);
  return saved;
}

bool is_orphan_profile_secret(std::string_view key, const records::ProfilesData& data) {
  // Keys of any other form are never orphans, which leaves entries not named by a UUID alone.
  if (!is_uuid_v4_text(key)) return false;
  for (const auto& [id, profile] : data.profiles) {
    if (records::secret_entry_name(profile) == key) return false;
  }
  // A queued name belongs to the deletion retry, so it is not treated as an orphan.
  return std::ranges::find(data.pending_secret_deletions, key) == data.pending_secret_deletions.end();
}

// ---- the guard ----------------------------------------------------------------------------------

std::expected<void, AppError> ensure_expected_profile(const std::optional<std::string>& expected_profile_id,
                                                      std::string_view active_profile_id) {
  // A missing expectation fails too: the caller must say which profile it worked with.
  if (expected_profile_id && *expected_profile_id == active_profile_id) return {};
  return std::unexpected(AppError::config("The active profile changed. Copy or select the items again."));
}

std::optional<records::Profile> copy_active_profile(const ProfileManager& profiles) {
  // Held through the secret lookup as well; the result is a copy and stays usable after the lock
  // is released.
  const auto lock = profiles.read_lock();
  return profiles.load_active_profile();
}

records::Profile guard_active_profile(const ProfileManager& profiles,
                                      const std::optional<std::string>& expected_profile_id) {
  auto active = copy_active_profile(profiles);
  // Must not return for an empty `active`, which is dereferenced next.
  require_active_profile(active);
  if (auto same = ensure_expected_profile(expected_profile_id, active->id); !same) throw std::move(same.error());
  // The checked copy itself is returned, not a second lookup, so the caller gets the profile that
  // passed even if the active one changes meanwhile.
  return std::move(*active);
}

}  // namespace quelt::credentials
