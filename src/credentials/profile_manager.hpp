#pragma once
// `ProfileManager`: the one store of storage profiles. Profiles live in `profiles.json` in the
// data folder, their secret access keys in the credential store (`SecretStore`), together with
// the active profile's id and the secret keys whose deletion is still owed.
//
// The store is shared state behind one read-write lock, which callers take themselves:
// `read_lock()` for lookups (the active profile, a profile by id, the listings), `write_lock()`
// for every change. The operations below assume the caller holds the right one. No request to a
// storage service is ever sent while the lock is held: a storage command takes its copy of the
// active profile (`guard_active_profile`) and releases the lock before anything else.

#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/app_error.hpp"
#include "records/profile.hpp"

namespace quelt::credentials {

class SecretStore;

class ProfileManager {
 public:
  /// Opens the store over `folder` (`new_profile_manager`): reads `profiles.json` in any of its
  /// layouts (a file that is not profile data is copied aside and the store starts empty), opens
  /// the secret store (file-only when `file_only`), retries the pending secret deletions, and
  /// drops the orphaned profile secrets from `secrets.json` (`is_orphan_profile_secret`; not
  /// after the file was set aside, whose profiles may still name them). Fails with `IoError`
  /// when the file or its copy cannot be read or written.
  static std::expected<std::shared_ptr<ProfileManager>, AppError> open(const std::filesystem::path& folder,
                                                                       bool file_only);
  /// The same over a given secret store (tests give one that fails on purpose).
  static std::expected<std::shared_ptr<ProfileManager>, AppError> open(const std::filesystem::path& folder,
                                                                       std::shared_ptr<SecretStore> secrets);

  ~ProfileManager();
  ProfileManager(const ProfileManager&) = delete;
  ProfileManager& operator=(const ProfileManager&) = delete;

  [[nodiscard]] std::shared_lock<std::shared_mutex> read_lock() const { return std::shared_lock(mutex_); }
  [[nodiscard]] std::unique_lock<std::shared_mutex> write_lock() const { return std::unique_lock(mutex_); }

  // ---- lookups (read lock) --------------------------------------------------------------------

  /// The stored profile with its secret filled in, or `ProfileNotFound` with the id as text.
  [[nodiscard]] std::expected<records::Profile, AppError> get_profile_by_id(std::string_view id) const;
  /// The active profile with its secret filled in, or none.
  [[nodiscard]] std::optional<records::Profile> load_active_profile() const;
  /// The profile with `secret_access_key` filled in when the credential store has it.
  [[nodiscard]] records::Profile with_profile_secret(records::Profile profile) const;
  [[nodiscard]] const records::ProfilesData& data() const noexcept { return data_; }
  [[nodiscard]] const std::filesystem::path& folder() const noexcept { return folder_; }

  // ---- changes (write lock): the profile commands are built from these -------------------------

  [[nodiscard]] records::ProfilesData& mutable_data() noexcept { return data_; }
  [[nodiscard]] std::optional<std::string> load_profile_secret(const records::Profile& profile) const;
  [[nodiscard]] std::expected<void, AppError> store_profile_secret(const records::Profile& profile);
  /// Failures are logged only.
  void delete_profile_secret(const records::Profile& profile);
  void queue_secret_deletion(const records::Profile& profile);
  void process_pending_secret_deletions();
  void retry_pending_secret_deletions();
  void refresh_default_flags();
  [[nodiscard]] std::expected<void, AppError> save_profiles() const;
  /// Saves; on failure puts `snapshot` back and answers the failure.
  [[nodiscard]] std::expected<void, AppError> persist_or_rollback(records::ProfilesData snapshot);

 private:
  ProfileManager(std::filesystem::path folder, std::shared_ptr<SecretStore> secrets);
  /// Removes the orphaned profile secrets from `secrets.json`; failures are logged only.
  void drop_orphan_secrets();

  std::filesystem::path folder_;
  std::shared_ptr<SecretStore> secrets_;
  records::ProfilesData data_;
  mutable std::shared_mutex mutex_;
};

/// Whether the secret-store entry `key` is a profile secret that nothing needs any more: a
/// version-4 UUID in its lower-case form (the shape of every `secret_ref` and every id the store
/// makes; other subsystems' entries such as "backup-key-{id}" never have it), named by no profile
/// of `data` and not waiting in its pending deletions (those are worked off by their own rule).
/// Such entries are left behind when a crash comes between storing a new secret and saving
/// the profile that names it.
bool is_orphan_profile_secret(std::string_view key, const records::ProfilesData& data);

/// Nothing when `expected_profile_id` is present and equal to `active_profile_id`; otherwise
/// `ConfigError` "The active profile changed. Copy or select the items again.".
std::expected<void, AppError> ensure_expected_profile(const std::optional<std::string>& expected_profile_id,
                                                      std::string_view active_profile_id);

/// The guard of every command on the active profile's storage: under the read lock a copy of the
/// active profile (secret included), the lock released, then `ensure_expected_profile`. Throws
/// `ProfileNotFound` "No active profile" when none is active, or the `ConfigError` of the check.
records::Profile guard_active_profile(const ProfileManager& profiles,
                                      const std::optional<std::string>& expected_profile_id);

/// Only the first steps of the guard (commands without `expectedProfileId`): a copy of the active
/// profile, or none.
std::optional<records::Profile> copy_active_profile(const ProfileManager& profiles);

}  // namespace quelt::credentials
