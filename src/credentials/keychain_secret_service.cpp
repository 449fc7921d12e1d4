// The credential store of Linux desktops: the Secret Service (GNOME Keyring, KWallet's bridge,
// KeePassXC, ...) over the session bus, reached through libsecret.
//
// Entries are items with the attributes "service" and "account" under the schema name
// "org.freedesktop.Secret.Generic", matched without the schema name, so items written by other
// tools with the same two attributes (secret-tool) are found too. New items go into the
// "default" collection.
//
// A listing searches by "service" alone and loads the secrets of the unlocked items in the same
// call, so that it can tell, for each item, what a read would find.
//
// No call can wait for a person: the default collection must exist and be unlocked (checked
// before every operation without prompting), locked items are never unlocked, and every
// operation is cancelled after `kOperationLimit`. Anything else fails quickly and the secret
// store falls back to its file.
#include "credentials/keychain.hpp"

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/task_runtime.hpp"
#include "base/text.hpp"

#if defined(QUELT_HAVE_LIBSECRET)
#include <libsecret/secret.h>
#endif

namespace quelt::credentials {
namespace {

// Attributes are texts the bus carries: UTF-8 without NUL characters.
std::expected<void, KeychainFailure> check_attribute(std::string_view name, std::string_view value) {
  if (value.empty()) return std::unexpected(KeychainFailure::invalid(name, "empty"));
  if (value.find('\0') != std::string_view::npos || !is_valid_utf8(value)) {
    return std::unexpected(KeychainFailure::invalid(name, "not UTF-8 text"));
  }
  return {};
}

#if defined(QUELT_HAVE_LIBSECRET)

using namespace std::chrono_literals;

constexpr auto kOperationLimit = 5s;

const SecretSchema* entry_schema() {
  static const SecretSchema schema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING}, {"account", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, {}}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &schema;
}

template <class T>
struct ObjectUnref {
  void operator()(T* p) const noexcept {
    if (p) g_object_unref(p);
  }
};
template <class T>
using ObjectPtr = std::unique_ptr<T, ObjectUnref<T>>;

struct ErrorFree {
  void operator()(GError* e) const noexcept {
    if (e) g_error_free(e);
  }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct ValueUnref {
  void operator()(SecretValue* v) const noexcept {
    if (v) secret_value_unref(v);
  }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueUnref>;

struct HashUnref {
  void operator()(GHashTable* t) const noexcept {
    if (t) g_hash_table_unref(t);
  }
};
using HashPtr = std::unique_ptr<GHashTable, HashUnref>;

// A cancellable that cancels itself when the operation outlives the limit.
class OperationLimit {
 public:
  OperationLimit() : cancellable_(g_cancellable_new()) {
    watchdog_ = std::jthread([this](std::stop_token stop) {
      if (sleep_unless_stopped(kOperationLimit, stop)) {
        expired_ = true;
        g_cancellable_cancel(cancellable_.get());
      }
    });
  }
  ~OperationLimit() {
    watchdog_.request_stop();
    watchdog_.join();
  }
  OperationLimit(const OperationLimit&) = delete;
  OperationLimit& operator=(const OperationLimit&) = delete;

  GCancellable* get() const noexcept { return cancellable_.get(); }
  bool expired() const noexcept { return expired_; }
  /// The failure of a call that ended with `error`: the time limit when it was cancelled by it.
  KeychainFailure failure(const GError* error, bool connecting) const {
    if (expired_) {
      return KeychainFailure::no_access(
          fmt::format("the credential store did not answer within {} seconds", kOperationLimit.count()));
    }
    const std::string_view message = error && error->message ? error->message : "unknown failure";
    return connecting ? KeychainFailure::no_access(message) : KeychainFailure::platform(message);
  }

 private:
  ObjectPtr<GCancellable> cancellable_;
  std::atomic<bool> expired_{false};
  std::jthread watchdog_;
};

// The Secret Service with its default collection, checked to be there and unlocked.
struct Connection {
  ObjectPtr<SecretService> service;
  ObjectPtr<SecretCollection> collection;
};

std::expected<Connection, KeychainFailure> connect_once(const OperationLimit& limit) {
  GError* raw = nullptr;
  ObjectPtr<SecretService> service(secret_service_get_sync(
      static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS), limit.get(), &raw));
  ErrorPtr error(raw);
  if (!service) return std::unexpected(limit.failure(error.get(), true));
  raw = nullptr;
  ObjectPtr<SecretCollection> collection(
      secret_collection_for_alias_sync(service.get(), SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, limit.get(), &raw));
  error.reset(raw);
  if (error) return std::unexpected(limit.failure(error.get(), true));
  if (!collection) return std::unexpected(KeychainFailure::no_access("there is no default collection"));
  if (secret_collection_get_locked(collection.get())) {
    return std::unexpected(KeychainFailure::no_access("the default collection is locked"));
  }
  return Connection{std::move(service), std::move(collection)};
}

// The service's answer when an item another client is deleting is read on the way: the item is
// gone a moment later, so the call that met it is asked again.
constexpr std::string_view kVanishedItem = "No such secret item at path";

bool names_vanished_item(std::string_view text) { return text.find(kVanishedItem) != std::string_view::npos; }

bool item_vanished(const GError* error) { return error && error->message && names_vanished_item(error->message); }

// Opening the session and reading the default alias can fail for a moment while other clients
// create or delete items of the same collection; a failure to connect sends secrets to the
// fallback file, so the check is repeated a few times before it counts. A deletion under way is
// waited out for as long as the operation may take: on a busy machine it outlasts a few attempts.
constexpr int kConnectAttempts = 3;
constexpr auto kConnectPause = 25ms;

std::expected<Connection, KeychainFailure> connect(const OperationLimit& limit) {
  auto connection = connect_once(limit);
  for (int attempt = 1;
       !connection && !limit.expired() && (attempt < kConnectAttempts || names_vanished_item(connection.error().text()));
       ++attempt) {
    std::this_thread::sleep_for(kConnectPause);
    connection = connect_once(limit);
  }
  return connection;
}

HashPtr attributes_of(const KeychainEntry& entry) {
  HashPtr table(g_hash_table_new(g_str_hash, g_str_equal));
  g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(entry.service.c_str()));
  g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(entry.account.c_str()));
  return table;
}

// A search meets items that other clients of the collection delete while it reads them. Such a
// search is repeated until the deletion is done or the operation's time is up; the item either is
// gone from the next answer or was never the entry asked for.
constexpr auto kSearchPause = 10ms;

// The items whose attributes match, owned by the caller.
std::expected<GList*, KeychainFailure> search(const Connection& connection, GHashTable* attributes,
                                              SecretSearchFlags flags, const OperationLimit& limit) {
  for (;;) {
    GError* raw = nullptr;
    GList* found =
        secret_service_search_sync(connection.service.get(), entry_schema(), attributes, flags, limit.get(), &raw);
    ErrorPtr error(raw);
    if (!error) return found;
    if (!item_vanished(error.get()) || limit.expired()) return std::unexpected(limit.failure(error.get(), false));
    std::this_thread::sleep_for(kSearchPause);
  }
}

// The one unlocked item of an entry; never unlocks anything.
struct FoundItem {
  ObjectPtr<SecretItem> item;
};

std::expected<FoundItem, KeychainFailure> find_item(const Connection& connection, const KeychainEntry& entry,
                                                    const OperationLimit& limit, bool load_secret) {
  const auto attributes = attributes_of(entry);
  auto flags = SECRET_SEARCH_ALL;
  if (load_secret) flags = static_cast<SecretSearchFlags>(flags | SECRET_SEARCH_LOAD_SECRETS);
  auto searched = search(connection, attributes.get(), flags, limit);
  if (!searched) return std::unexpected(searched.error());
  GList* found = *searched;
  std::vector<ObjectPtr<SecretItem>> unlocked;
  std::size_t locked = 0;
  std::string paths;
  for (GList* node = found; node; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    if (secret_item_get_locked(item)) {
      ++locked;
      g_object_unref(item);
      continue;
    }
    if (!paths.empty()) paths += ", ";
    paths += g_dbus_proxy_get_object_path(G_DBUS_PROXY(item));
    unlocked.emplace_back(item);
  }
  g_list_free(found);
  if (unlocked.size() > 1) return std::unexpected(KeychainFailure::ambiguous(unlocked.size(), paths));
  if (unlocked.empty()) {
    if (locked > 0) return std::unexpected(KeychainFailure::no_access("the entry is in a locked collection"));
    return std::unexpected(KeychainFailure::no_entry());
  }
  return FoundItem{std::move(unlocked.front())};
}

class SecretServiceKeychain final : public KeychainBackend {
 public:
  std::expected<KeychainEntry, KeychainFailure> form_entry(std::string_view service, std::string_view account) override {
    if (auto ok = check_attribute("service", service); !ok) return std::unexpected(ok.error());
    if (auto ok = check_attribute("account", account); !ok) return std::unexpected(ok.error());
    return KeychainEntry{std::string(service), std::string(account)};
  }

  std::expected<std::string, KeychainFailure> read(const KeychainEntry& entry) override {
    std::scoped_lock lock(mutex_);
    OperationLimit limit;
    auto connection = connect(limit);
    if (!connection) return std::unexpected(connection.error());
    auto found = find_item(*connection, entry, limit, true);
    if (!found) return std::unexpected(found.error());
    ValuePtr value(secret_item_get_secret(found->item.get()));
    if (!value) {
      GError* raw = nullptr;
      secret_item_load_secret_sync(found->item.get(), limit.get(), &raw);
      ErrorPtr error(raw);
      if (error) return std::unexpected(limit.failure(error.get(), false));
      value.reset(secret_item_get_secret(found->item.get()));
      if (!value) return std::unexpected(KeychainFailure::platform("the entry has no secret"));
    }
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    std::string secret(bytes ? bytes : "", bytes ? length : 0);
    if (!is_valid_utf8(secret)) return std::unexpected(KeychainFailure::bad_encoding());
    return secret;
  }

  std::expected<void, KeychainFailure> write(const KeychainEntry& entry, std::string_view secret) override {
    std::scoped_lock lock(mutex_);
    OperationLimit limit;
    auto connection = connect(limit);
    if (!connection) return std::unexpected(connection.error());
    const auto attributes = attributes_of(entry);
    ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    const std::string label = entry.account + "." + entry.service;
    GError* raw = nullptr;
    ObjectPtr<SecretItem> item(secret_item_create_sync(connection->collection.get(), entry_schema(), attributes.get(),
                                                       label.c_str(), value.get(), SECRET_ITEM_CREATE_REPLACE,
                                                       limit.get(), &raw));
    ErrorPtr error(raw);
    if (error || !item) return std::unexpected(limit.failure(error.get(), false));
    return {};
  }

  [[nodiscard]] bool can_list() const noexcept override { return true; }

  // One search of the service's items, their secrets loaded with it (one call for all), so
  // that each item's state is what `read` would find.
  std::expected<std::vector<KeychainItem>, KeychainFailure> list(std::string_view service) override {
    if (auto ok = check_attribute("service", service); !ok) return std::unexpected(ok.error());
    const std::string name(service);
    std::scoped_lock lock(mutex_);
    OperationLimit limit;
    auto connection = connect(limit);
    if (!connection) return std::unexpected(connection.error());
    HashPtr attributes(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(attributes.get(), const_cast<char*>("service"), const_cast<char*>(name.c_str()));
    auto searched = search(*connection, attributes.get(),
                           static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), limit);
    if (!searched) return std::unexpected(searched.error());
    GList* found = *searched;
    std::vector<KeychainItem> items;
    for (GList* node = found; node; node = node->next) {
      ObjectPtr<SecretItem> item(static_cast<SecretItem*>(node->data));
      HashPtr item_attributes(secret_item_get_attributes(item.get()));
      const auto* account =
          item_attributes ? static_cast<const char*>(g_hash_table_lookup(item_attributes.get(), "account")) : nullptr;
      if (!account) continue;
      KeychainItemState state = KeychainItemState::Locked;
      if (!secret_item_get_locked(item.get())) {
        ValuePtr value(secret_item_get_secret(item.get()));
        state = KeychainItemState::NotLoaded;
        if (value) {
          gsize length = 0;
          const gchar* bytes = secret_value_get(value.get(), &length);
          const std::string_view secret(bytes ? bytes : "", bytes ? length : 0);
          state = is_valid_utf8(secret) ? KeychainItemState::Readable : KeychainItemState::NotText;
        }
      }
      items.push_back({account, state});
    }
    g_list_free(found);
    return items;
  }

  std::expected<void, KeychainFailure> remove(const KeychainEntry& entry) override {
    std::scoped_lock lock(mutex_);
    OperationLimit limit;
    auto connection = connect(limit);
    if (!connection) return std::unexpected(connection.error());
    auto found = find_item(*connection, entry, limit, false);
    if (!found) return std::unexpected(found.error());
    GError* raw = nullptr;
    const gboolean deleted = secret_item_delete_sync(found->item.get(), limit.get(), &raw);
    ErrorPtr error(raw);
    if (error || !deleted) return std::unexpected(limit.failure(error.get(), false));
    return {};
  }

 private:
  std::mutex mutex_;
};

#else

// A build without libsecret: the credential store is never reachable, so the file is used.
class SecretServiceKeychain final : public KeychainBackend {
 public:
  std::expected<KeychainEntry, KeychainFailure> form_entry(std::string_view service, std::string_view account) override {
    if (auto ok = check_attribute("service", service); !ok) return std::unexpected(ok.error());
    if (auto ok = check_attribute("account", account); !ok) return std::unexpected(ok.error());
    return KeychainEntry{std::string(service), std::string(account)};
  }
  std::expected<std::string, KeychainFailure> read(const KeychainEntry&) override { return std::unexpected(failure()); }
  std::expected<void, KeychainFailure> write(const KeychainEntry&, std::string_view) override {
    return std::unexpected(failure());
  }
  std::expected<void, KeychainFailure> remove(const KeychainEntry&) override { return std::unexpected(failure()); }

 private:
  static KeychainFailure failure() { return KeychainFailure::no_access("this build has no Secret Service support"); }
};

#endif

}  // namespace

std::shared_ptr<KeychainBackend> system_keychain() {
  static const auto backend = std::make_shared<SecretServiceKeychain>();
  return backend;
}

}  // namespace quelt::credentials
