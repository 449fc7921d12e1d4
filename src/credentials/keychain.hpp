#pragma once
// The operating system's credential store as the secret store sees it: entries named by a
// service and an account, each holding one secret text. `KeychainBackend` is the seam; the real
// one on Linux is the Secret Service (libsecret), and tests give one that fails on purpose.
// A store that can also list a service's items in one search says so (`can_list`): listings that
// ask whether many entries have a secret then make one search instead of one read per entry.

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"

namespace quelt::credentials {

/// What went wrong in the credential store; each kind has its fixed text.
enum class KeychainFailureKind {
  /// The store answered but failed ("Platform secure storage failure: ...").
  PlatformFailure,
  /// The store cannot be reached, is locked or has no collection ("Couldn't access platform
  /// secure storage: ...").
  NoStorageAccess,
  /// "No matching entry found in secure storage".
  NoEntry,
  /// "Data is not UTF-8 encoded".
  BadEncoding,
  /// "Attribute '{attribute}' is longer than platform limit of {limit} chars".
  TooLong,
  /// "Attribute {attribute} is invalid: {reason}".
  Invalid,
  /// "Entry is matched by {count} credentials: {list}".
  Ambiguous,
};

/// A failure of the credential store with its shown text.
class KeychainFailure {
 public:
  static KeychainFailure platform(std::string_view detail);
  static KeychainFailure no_access(std::string_view detail);
  static KeychainFailure no_entry();
  static KeychainFailure bad_encoding();
  static KeychainFailure too_long(std::string_view attribute, std::size_t limit);
  static KeychainFailure invalid(std::string_view attribute, std::string_view reason);
  static KeychainFailure ambiguous(std::size_t count, std::string_view list);

  [[nodiscard]] KeychainFailureKind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  /// `KeychainError` with the text.
  [[nodiscard]] AppError to_app_error() const { return AppError::keychain(text_); }

  friend bool operator==(const KeychainFailure&, const KeychainFailure&) = default;

 private:
  KeychainFailure(KeychainFailureKind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  KeychainFailureKind kind_;
  std::string text_;
};

/// One entry of the credential store: a service name and an account name.
struct KeychainEntry {
  std::string service;
  std::string account;
  friend bool operator==(const KeychainEntry&, const KeychainEntry&) = default;
};

/// What `read` would make of one item found by a search: its secret as text, a secret that is not
/// text, an item it would not open (locked), or an item whose secret did not come with the search.
enum class KeychainItemState { Readable, NotText, Locked, NotLoaded };

/// One item of a service found by `KeychainBackend::list`: the value of its "account", and its
/// state (never the secret).
struct KeychainItem {
  std::string account;
  KeychainItemState state = KeychainItemState::NotLoaded;
  friend bool operator==(const KeychainItem&, const KeychainItem&) = default;
};

/// The four entry operations, and the listing of a service's items where the store has one.
/// Every call is short and never waits for a person: a store that would need to ask (a locked
/// collection) fails with `NoStorageAccess` instead. Thread-safe.
class KeychainBackend {
 public:
  virtual ~KeychainBackend() = default;
  /// Checks that (service, account) can name an entry of this store.
  virtual std::expected<KeychainEntry, KeychainFailure> form_entry(std::string_view service,
                                                                   std::string_view account) = 0;
  /// The entry's secret; `NoEntry` when there is none.
  virtual std::expected<std::string, KeychainFailure> read(const KeychainEntry& entry) = 0;
  /// Creates or replaces the entry's secret.
  virtual std::expected<void, KeychainFailure> write(const KeychainEntry& entry, std::string_view secret) = 0;
  /// Deletes the entry; `NoEntry` when there is none.
  virtual std::expected<void, KeychainFailure> remove(const KeychainEntry& entry) = 0;
  /// Whether `list` is supported.
  [[nodiscard]] virtual bool can_list() const noexcept { return false; }
  /// Every item whose "service" is `service`, in one search, each with its account (items
  /// without one are left out); an account may come more than once. Never unlocks anything.
  virtual std::expected<std::vector<KeychainItem>, KeychainFailure> list(std::string_view service) {
    (void)service;
    return std::unexpected(KeychainFailure::platform("this credential store cannot list its entries"));
  }
};

/// The credential store of this system: the Secret Service over the session bus (libsecret),
/// or, in a build without libsecret, a store that is never reachable. Created on first use and
/// shared by every secret store of the process.
std::shared_ptr<KeychainBackend> system_keychain();

}  // namespace quelt::credentials
