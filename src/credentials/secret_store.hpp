#pragma once
// `SecretStore`: every secret of the program (the profiles' secret access keys, the backup
// side's passwords and keys) lives in the operating system's credential store, under the
// service "quelt-data-credentials" and the account "quelt-data-{key}". Secrets an earlier
// version left under "quelt-s3-client-credentials" / "quelt-s3-client-{key}" are read, moved
// over and deleted there, never written.
//
// When the credential store refuses a write (or has no entry on a read), and always in file-only
// (portable) mode, the secret is kept in `secrets.json` in the data folder (owner-only, 0600):
// an entry found in that file wins over the credential store. The first time a secret is put
// into the file because the credential store is unavailable, the process logs that once.
//
// Every load-change-save of `secrets.json` holds a process-wide lock and an exclusive `flock` on
// "secrets.json.lock" beside it, so that changes from several stores and several processes over
// one folder are never lost. Reads need no lock (the file is always replaced whole).

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "credentials/keychain.hpp"
#include "records/secrets.hpp"

namespace quelt::credentials {

/// The account prefix of every store of the program.
inline constexpr std::string_view kAccountPrefix = "quelt-data";
/// The credential store's service of the current entries.
inline constexpr std::string_view kKeychainService = "quelt-data-credentials";
/// The service and account prefix under which an earlier version kept its secrets.
inline constexpr std::string_view kLegacyKeychainService = "quelt-s3-client-credentials";
inline constexpr std::string_view kLegacyAccountPrefix = "quelt-s3-client";
/// The lock file beside `secrets.json`.
inline constexpr std::string_view kSecretsLockFile = "secrets.json.lock";

class SecretStore {
 public:
  /// `new_secret_store`: touches no file. `backend` null: the system's credential store (not
  /// even created in file-only mode).
  SecretStore(std::string account_prefix, std::filesystem::path folder, bool file_only,
              std::shared_ptr<KeychainBackend> backend = nullptr);

  /// The secret of `key`: the file's entry, else the credential store's, else the older
  /// service's (moved over). `KeychainError` "Secret not found in fallback storage" when none
  /// has it.
  std::expected<std::string, AppError> read_secret(std::string_view key);
  /// The secret of `key` from the same places as `read_secret`, or none when it is in none of
  /// them: only when the file has no entry and the credential store answers that it has none
  /// (under the current and the older service). Any other failure of the file or the credential
  /// store is an error, so a caller never takes a store it could not read for an empty one.
  std::expected<std::optional<std::string>, AppError> find_secret(std::string_view key);
  /// Stores into the credential store (then drops any copy from the file), or into the file when
  /// the credential store refuses.
  std::expected<void, AppError> store_secret(std::string_view key, std::string_view secret);
  /// Deletes from the credential store, the older service and the file. Fails only when the
  /// credential store fails with anything but "no entry", or the file cannot be changed.
  std::expected<void, AppError> delete_secret(std::string_view key);
  /// Whether `read_secret` succeeds (with its side effects).
  bool has_secret(std::string_view key);
  /// `has_secret` of each key, in order, with the same answers: where the credential store can
  /// list its entries, from one search of the current service (and one of the older service
  /// when some key has no current entry) instead of reads per key; a key the searches cannot
  /// settle (a secret that did not come with the search, an older entry to move over) goes
  /// through `has_secret`. A credential store out of reach answers as its reads would: only the
  /// file's secrets exist.
  std::vector<bool> has_secrets(std::span<const std::string> keys);
  /// Removes from `secrets.json` every entry whose key `drop` picks, in one load-change-save
  /// under the file's locks, and answers the keys removed (never their secrets). Nothing is
  /// written when nothing is picked, and a missing file stays missing. The credential store is
  /// not searched: its entries are shared by every data folder of the user, so it cannot tell
  /// whose an entry is.
  std::expected<std::vector<std::string>, AppError> drop_fallback_secrets(
      const std::function<bool(std::string_view key)>& drop);

  [[nodiscard]] bool file_only() const noexcept { return file_only_; }
  [[nodiscard]] const std::filesystem::path& fallback_path() const noexcept { return fallback_path_; }

 private:
  std::expected<KeychainEntry, AppError> keychain_entry(std::string_view key) const;
  std::expected<KeychainEntry, AppError> legacy_keychain_entry(std::string_view key) const;
  std::expected<records::SecretsData, AppError> load_fallback_store() const;
  std::expected<void, AppError> save_fallback_store(const records::SecretsData& data) const;
  std::expected<std::string, AppError> read_fallback_secret(std::string_view key) const;
  std::expected<void, AppError> store_fallback_secret(std::string_view key, std::string_view secret) const;
  std::expected<void, AppError> remove_fallback_secret(std::string_view key) const;
  /// Some secret moved over, none when the older entry had nothing to give, or the failure of
  /// keeping it in the file.
  std::expected<std::optional<std::string>, AppError> migrate_legacy_secret(std::string_view key,
                                                                            const KeychainEntry& legacy,
                                                                            const KeychainEntry& current);
  /// Moves `secret`, read from the older entry, to the current entry (or, when the credential
  /// store refuses, to the file); answers the secret, or the failure of keeping it in the file.
  std::expected<std::string, AppError> move_legacy_secret(std::string_view key, const KeychainEntry& legacy,
                                                          const KeychainEntry& current, std::string secret);
  /// Runs `change` on the file's map under the process lock and the file lock, then saves.
  template <class Change>
  std::expected<void, AppError> change_fallback_store(Change&& change) const;

  std::string account_prefix_;
  std::filesystem::path folder_;
  std::filesystem::path fallback_path_;
  bool file_only_;
  std::shared_ptr<KeychainBackend> backend_;
};

}  // namespace quelt::credentials
