/*
 * Keeps secrets in two places, the backend's credential store and a JSON file, and puts the file
 * first on reads. A lookup tries the file, then the current service, then the older service, whose
 * secret is moved to the current entry or, if that write is refused, into the file. Writes and
 * deletes go to the backend first and then bring the file into line, so that a leftover copy there
 * cannot hide a newer value. Changes to the file load, edit and save it under a process mutex
 * taken before the file lock, while lookups load it without either.
 */
#include "credentials/secret_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <utility>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "credentials/file_io.hpp"

namespace quelt::credentials {
namespace {

constexpr std::string_view kKeychainLogTarget = "quelt_data_lib::credentials::keychain";

std::shared_ptr<spdlog::logger> keychain_log() { return log::get(kKeychainLogTarget); }

// Every load-change-save of a fallback file of this process; the file lock covers the others.
std::mutex& fallback_mutex() {
  // One mutex serves every SecretStore of the process, since several stores may work over one
  // folder. It is not recursive, so code that runs under it must not call back into a method that
  // changes the file.
  static std::mutex mutex;
  return mutex;
}

// Logged the first time a secret goes into the file because the credential store refused it.
void note_file_fallback(const KeychainFailure& reason) {
  static std::atomic_flag noted;
  // test_and_set answers the previous value: false for the first caller, which goes on to log, and
  // true for later ones, even when their reason differs.
  if (noted.test_and_set()) return;
  keychain_log()->warn(
      "Secrets are kept in the local file secrets.json because the system credential store is unavailable: {}",
      reason.text());
}

}  // namespace

// folder_ is declared before fallback_path_, so the path is built from the member already filled
// in, not from the moved-from parameter. In file-only mode backend_ is null even when a backend
// was passed, which is why each public operation has to settle file_only_ before it reaches the
// backend.
SecretStore::SecretStore(std::string account_prefix, std::filesystem::path folder, bool file_only,
                         std::shared_ptr<KeychainBackend> backend)
    : account_prefix_(std::move(account_prefix)),
      folder_(std::move(folder)),
      fallback_path_(folder_ / records::kSecretsFile),
      file_only_(file_only),
      backend_(file_only ? nullptr : (backend ? std::move(backend) : system_keychain())) {}

// ---- entries ------------------------------------------------------------------------------------

std::expected<KeychainEntry, AppError> SecretStore::keychain_entry(std::string_view key) const {
  // With the prefix "quelt-data", the key "abc" gives the account "quelt-data-abc".
  auto entry = backend_->form_entry(kKeychainService, account_prefix_ + "-" + std::string(key));
  if (!entry) return std::unexpected(entry.error().to_app_error());
  return std::move(*entry);
}

std::expected<KeychainEntry, AppError> SecretStore::legacy_keychain_entry(std::string_view key) const {
  // Uses the fixed older prefix, not account_prefix_: the key "abc" gives "quelt-s3-client-abc"
  // whatever prefix this store was built with.
  auto entry = backend_->form_entry(kLegacyKeychainService, std::string(kLegacyAccountPrefix) + "-" + std::string(key));
  if (!entry) return std::unexpected(entry.error().to_app_error());
  return std::move(*entry);
}

// ---- the fallback file --------------------------------------------------------------------------

std::expected<records::SecretsData, AppError> SecretStore::load_fallback_store() const {
  struct stat info {};
  // A missing file counts as an empty store, so the first secret can be stored without any setup.
  if (::stat(fallback_path_.c_str(), &info) != 0) return records::SecretsData{};
  auto text = read_whole_file(fallback_path_);
  if (!text) return std::unexpected(AppError::from_io(text.error()));
  auto data = records::read_secrets_file(*text);
  // Text that does not parse is an error and not an empty store. Otherwise the next change would
  // save a nearly empty map over it and lose the other secrets.
  if (!data) return std::unexpected(AppError::serialization(std::move(data.error())));
  return std::move(*data);
}

std::expected<void, AppError> SecretStore::save_fallback_store(const records::SecretsData& data) const {
  auto text = records::write_secrets_file(data);
  if (!text) return std::unexpected(AppError::serialization(std::move(text.error())));
  // write_file_atomic reports failure by throwing AppError; it is turned into a returned error
  // here, as callers look only at the result.
  try {
    write_file_atomic(fallback_path_, *text);
  } catch (const AppError& e) {
    return std::unexpected(e);
  }
  return {};
}

// Being a template defined in this source file, it can be used only from here. `change` gets the
// map by reference and cannot report failure; the save follows even when it altered nothing.
template <class Change>
std::expected<void, AppError> SecretStore::change_fallback_store(Change&& change) const {
  std::scoped_lock process_lock(fallback_mutex());
  std::error_code ec;
  // The lock file lies in this folder, so the folder has to exist before the lock can be taken.
  // One that already exists is not an error.
  std::filesystem::create_directories(folder_, ec);
  if (ec) return std::unexpected(AppError::from_io(ec));
  auto file_lock = FileLock::acquire(folder_ / kSecretsLockFile);
  if (!file_lock) return std::unexpected(AppError::from_io(file_lock.error()));
  // Loaded only once both locks are held: with an earlier load, a change saved by another process
  // in between would be overwritten by the save below.
  auto data = load_fallback_store();
  if (!data) return std::unexpected(std::move(data.error()));
  std::forward<Change>(change)(data->secrets);
  return save_fallback_store(*data);
}

std::expected<std::string, AppError> SecretStore::read_fallback_secret(std::string_view key) const {
  auto data = load_fallback_store();
  if (!data) return std::unexpected(std::move(data.error()));
  const auto it = data->secrets.find(std::string(key));
  if (it == data->secrets.end()) return std::unexpected(AppError::keychain("Secret not found in fallback storage"));
  return std::move(it->second);
}

std::expected<void, AppError> SecretStore::store_fallback_secret(std::string_view key,
                                                                 std::string_view secret) const {
  return change_fallback_store(
      [&](std::map<std::string, std::string>& secrets) { secrets.insert_or_assign(std::string(key), secret); });
}

// Erasing a key that is not there is no error, so callers need not check for it first.
std::expected<void, AppError> SecretStore::remove_fallback_secret(std::string_view key) const {
  return change_fallback_store([&](std::map<std::string, std::string>& secrets) { secrets.erase(std::string(key)); });
}

// ---- the operations -----------------------------------------------------------------------------

std::expected<std::string, AppError> SecretStore::move_legacy_secret(std::string_view key, const KeychainEntry& legacy,
                                                                     const KeychainEntry& current,
                                                                     std::string secret) {
  // The older entry is removed only after the new one is written, so a refused write leaves it in
  // place. Both clean-up results are ignored because the secret is already held by the current
  // entry.
  if (auto written = backend_->write(current, secret); written) {
    (void)backend_->remove(legacy);
    (void)remove_fallback_secret(key);
    return secret;
  } else {
    keychain_log()->warn("Keychain migration failed for '{}', using local fallback: {}", key, written.error().text());
    // From here on the file's copy answers the reads of this key, so the move is not tried again
    // while that copy exists. If the file cannot be written either, the caller gets that error and
    // not the secret.
    if (auto stored = store_fallback_secret(key, secret); !stored) return std::unexpected(std::move(stored.error()));
    note_file_fallback(written.error());
    return secret;
  }
}

std::expected<std::optional<std::string>, AppError> SecretStore::migrate_legacy_secret(std::string_view key,
                                                                                       const KeychainEntry& legacy,
                                                                                       const KeychainEntry& current) {
  auto secret = backend_->read(legacy);
  // Any failed read of the older entry, not just a missing one, counts as nothing to move;
  // read_secret then goes on to its last step.
  if (!secret) return std::optional<std::string>{};
  auto moved = move_legacy_secret(key, legacy, current, std::move(*secret));
  if (!moved) return std::unexpected(std::move(moved.error()));
  return std::optional<std::string>(std::move(*moved));
}

std::expected<std::string, AppError> SecretStore::read_secret(std::string_view key) {
  if (file_only_) return read_fallback_secret(key);

  auto data = load_fallback_store();
  if (!data) return std::unexpected(std::move(data.error()));
  // The file must be asked first: after a refused write, the credential store may still hold the
  // previous value while the file has the new one.
  if (auto it = data->secrets.find(std::string(key)); it != data->secrets.end()) return std::move(it->second);

  auto current = keychain_entry(key);
  if (!current) return std::unexpected(std::move(current.error()));
  auto secret = backend_->read(*current);
  if (secret) return std::move(*secret);
  keychain_log()->warn("Native keychain read failed for '{}': {}", key, secret.error().text());

  // Reached after any kind of failed read, unlike in find_secret, where only a missing entry leads
  // on to the older service.
  if (auto legacy = legacy_keychain_entry(key)) {
    auto moved = migrate_legacy_secret(key, *legacy, *current);
    if (!moved) return std::unexpected(std::move(moved.error()));
    if (*moved) return std::move(**moved);
  }

  keychain_log()->warn("Trying local secrets file for '{}'", key);
  // Loads the file anew, so a secret stored there since the first look is still found; otherwise
  // this gives the "not found" error.
  return read_fallback_secret(key);
}

std::expected<std::optional<std::string>, AppError> SecretStore::find_secret(std::string_view key) {
  using Found = std::optional<std::string>;
  auto data = load_fallback_store();
  if (!data) return std::unexpected(std::move(data.error()));
  if (auto it = data->secrets.find(std::string(key)); it != data->secrets.end()) return Found(std::move(it->second));
  // In file-only mode the file's answer is final, and returning here keeps the null backend_ from
  // being used.
  if (file_only_) return Found{};

  auto current = keychain_entry(key);
  if (!current) return std::unexpected(std::move(current.error()));
  auto secret = backend_->read(*current);
  if (secret) return Found(std::move(*secret));
  // Only NoEntry proves that the secret is absent. A locked or unreachable store, for instance,
  // must come back as an error, or the caller would take the secret for missing.
  if (secret.error().kind() != KeychainFailureKind::NoEntry) return std::unexpected(secret.error().to_app_error());

  // An older entry that cannot even be named holds nothing.
  auto legacy = legacy_keychain_entry(key);
  if (!legacy) return Found{};
  auto older = backend_->read(*legacy);
  if (!older) {
    if (older.error().kind() == KeychainFailureKind::NoEntry) return Found{};
    return std::unexpected(older.error().to_app_error());
  }
  auto moved = move_legacy_secret(key, *legacy, *current, std::move(*older));
  if (!moved) return std::unexpected(std::move(moved.error()));
  return Found(std::move(*moved));
}

std::expected<void, AppError> SecretStore::store_secret(std::string_view key, std::string_view secret) {
  if (file_only_) return store_fallback_secret(key, secret);

  auto current = keychain_entry(key);
  if (!current) return std::unexpected(std::move(current.error()));
  auto written = backend_->write(*current, secret);
  // The file's copy has to go, because reads would prefer it to the value just written. If it
  // cannot be removed, the whole store operation reports that failure.
  if (written) return remove_fallback_secret(key);

  keychain_log()->warn("Native keychain store failed for '{}', falling back to local secrets file: {}", key,
                       written.error().text());
  auto stored = store_fallback_secret(key, secret);
  // Noted only when the file really took the secret; if both places refused it, the caller gets
  // the file's error.
  if (stored) note_file_fallback(written.error());
  return stored;
}

std::expected<void, AppError> SecretStore::delete_secret(std::string_view key) {
  if (file_only_) return remove_fallback_secret(key);

  auto current = keychain_entry(key);
  if (!current) return std::unexpected(std::move(current.error()));
  if (auto removed = backend_->remove(*current); !removed) {
    // Any other failure returns before the older entry and the file are touched, so a copy in the
    // file stays readable and the deletion can be tried again.
    if (removed.error().kind() != KeychainFailureKind::NoEntry) {
      return std::unexpected(removed.error().to_app_error());
    }
    keychain_log()->warn("Native keychain delete failed for '{}', clearing local fallback if present: {}", key,
                         removed.error().text());
  }
  // An older entry left behind would be found by a later read and moved back to the current
  // service, undoing the deletion.
  if (auto legacy = legacy_keychain_entry(key)) (void)backend_->remove(*legacy);
  return remove_fallback_secret(key);
}

// Every failure reads as false, so false does not prove that the secret is absent; find_secret
// tells the two apart.
bool SecretStore::has_secret(std::string_view key) { return read_secret(key).has_value(); }

namespace {

// What the items of one account tell about `read`: a secret, a failure, or not known without it.
enum class Listed { Secret, NoSecret, Unsettled };

Listed listed_state(const std::vector<KeychainItem>& items, std::string_view account) {
  std::size_t unlocked = 0;
  KeychainItemState state = KeychainItemState::Locked;
  for (const auto& item : items) {
    if (item.account != account || item.state == KeychainItemState::Locked) continue;
    ++unlocked;
    state = item.state;
  }
  // None unlocked: no entry or a locked one; more than one: ambiguous. Both fail the read.
  if (unlocked != 1) return Listed::NoSecret;
  if (state == KeychainItemState::Readable) return Listed::Secret;
  if (state == KeychainItemState::NotText) return Listed::NoSecret;
  return Listed::Unsettled;
}

// Counts locked items too, since it decides only whether a read is worth trying, not whether that
// read will succeed.
bool lists_account(const std::vector<KeychainItem>& items, std::string_view account) {
  return std::ranges::any_of(items, [&](const KeychainItem& item) { return item.account == account; });
}

}  // namespace

std::vector<bool> SecretStore::has_secrets(std::span<const std::string> keys) {
  std::vector<bool> found(keys.size(), false);
  if (keys.empty()) return found;
  // A file that cannot be read fails every read.
  auto data = load_fallback_store();
  if (!data) return found;
  // Holds positions in `keys`, not the keys, so that each later answer lands in its own slot of
  // `found`.
  std::vector<std::size_t> rest;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (data->secrets.contains(keys[i])) {
      found[i] = true;
    } else {
      rest.push_back(i);
    }
  }
  if (file_only_ || rest.empty()) return found;

  const auto one_by_one = [&](const std::vector<std::size_t>& which) {
    for (const std::size_t i : which) found[i] = has_secret(keys[i]);
  };
  if (!backend_->can_list()) {
    one_by_one(rest);
    return found;
  }
  auto current = backend_->list(kKeychainService);
  if (!current) {
    // Out of reach: each read, of the current and of the older entry, would fail as well.
    if (current.error().kind() == KeychainFailureKind::NoStorageAccess) return found;
    keychain_log()->warn("Listing the credential store failed, reading entry by entry: {}", current.error().text());
    one_by_one(rest);
    return found;
  }

  // Say key 0 is in the file, key 1 has a readable current item and key 2 only an older one. Then
  // `rest` is {1, 2}, key 1 is settled by the listing, and key 2 passes through `no_current` into
  // `unsettled`, where has_secret reads it and moves it over.
  std::vector<std::size_t> unsettled;
  std::vector<std::size_t> no_current;
  for (const std::size_t i : rest) {
    const auto entry = keychain_entry(keys[i]);
    if (!entry) continue;  // the read fails before asking anything
    switch (listed_state(*current, entry->account)) {
      case Listed::Secret: found[i] = true; break;
      case Listed::Unsettled: unsettled.push_back(i); break;
      case Listed::NoSecret: no_current.push_back(i); break;
    }
  }
  // A key without a current secret has one when an older entry is moved over by its read.
  if (!no_current.empty()) {
    auto legacy = backend_->list(kLegacyKeychainService);
    if (!legacy) {
      // Without the older listing, each of these keys is read by itself; the ones already in
      // `unsettled` are still handled below.
      one_by_one(no_current);
    } else {
      for (const std::size_t i : no_current) {
        const auto entry = legacy_keychain_entry(keys[i]);
        if (entry && lists_account(*legacy, entry->account)) unsettled.push_back(i);
      }
    }
  }
  // Runs after both listings have been used, because these reads may move entries from the older
  // service to the current one.
  one_by_one(unsettled);
  return found;
}

std::expected<std::vector<std::string>, AppError> SecretStore::drop_fallback_secrets(
    const std::function<bool(std::string_view key)>& drop) {
  std::vector<std::string> dropped;
  std::scoped_lock process_lock(fallback_mutex());
  struct stat info {};
  // Returns before the lock is acquired, as a missing file has nothing to drop.
  if (::stat(fallback_path_.c_str(), &info) != 0) return dropped;
  auto file_lock = FileLock::acquire(folder_ / kSecretsLockFile);
  if (!file_lock) return std::unexpected(AppError::from_io(file_lock.error()));
  auto data = load_fallback_store();
  if (!data) return std::unexpected(std::move(data.error()));
  // `drop` runs while both locks are held, so it must not change this store's file. The key is
  // copied into `dropped` before its entry is erased.
  std::erase_if(data->secrets, [&](const auto& entry) {
    if (!drop(entry.first)) return false;
    dropped.push_back(entry.first);
    return true;
  });
  if (dropped.empty()) return dropped;
  // The keys are answered only after the save succeeded; on failure the caller gets the error and
  // no list.
  if (auto saved = save_fallback_store(*data); !saved) return std::unexpected(std::move(saved.error()));
  return dropped;
}

}  // namespace quelt::credentials
