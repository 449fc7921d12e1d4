/*
 * Checks, completes, tests, stores and deletes connections to file servers and cloud drives. A
 * save first turns its input into a complete connection in `prepare_connection`, then writes the
 * secret to the credential store and the rest to the sync store; a test of anything but a cloud
 * drive shares that preparation but writes nothing to the sync store. Cloud drives take their
 * account and token from a pending sign-in held by the service, or fall back to what is stored.
 * For SFTP, host keys are scanned, kept with the connection and turned into fingerprints for
 * display. Helpers return errors as values, and the commands throw them.
 */
#include "syncjobs/connection_commands.hpp"

#include <fmt/format.h>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <system_error>

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "credentials/endpoints.hpp"
#include "engines/process/child_process.hpp"
#include "engines/process/program_lookup.hpp"
#include "s3/crypto.hpp"
#include "syncjobs/model.hpp"
#include "syncjobs/remotes.hpp"
#include "syncjobs/run_reporter.hpp"
#include "syncjobs/service.hpp"
#include "syncjobs/store.hpp"

namespace quelt::syncjobs {
namespace {

// Saving, listing and deleting all build the credential store's key here, so a change of its form
// would orphan secrets already stored.
std::string secret_key(std::string_view connection_id) {
  return fmt::format("{}{}", kConnectionSecretPrefix, connection_id);
}

// The length is counted in code points after trimming, not in bytes: 120 two-byte letters pass
// although they take 240 bytes. A name of blanks alone trims to nothing and is refused, as is one
// with a control character inside.
std::expected<std::string, AppError> checked_name(std::string_view name) {
  const std::string trimmed(trim_unicode_whitespace(name));
  const std::u32string points = utf8_code_points(trimmed);
  if (points.empty() || points.size() > kMaxConnectionNameChars || std::ranges::any_of(points, is_control_code_point)) {
    return std::unexpected(make_sync_error(kConnectionNameText));
  }
  return trimmed;
}

// Anything that is not Google Drive counts as OneDrive, so call this only for a kind that has
// passed `is_cloud_drive`.
records::Provider provider_of(const records::ConnectionKind& kind) {
  return std::holds_alternative<records::GoogleDriveConnection>(kind) ? records::Provider::GoogleDrive
                                                                      : records::Provider::Onedrive;
}

// Other kinds are left as they are, without an error.
void set_drive_access(records::ConnectionKind& kind, std::string account, bool read_only) {
  if (auto* o = std::get_if<records::OnedriveConnection>(&kind)) {
    o->account = std::move(account);
    o->read_only = read_only;
  } else if (auto* g = std::get_if<records::GoogleDriveConnection>(&kind)) {
    g->account = std::move(account);
    g->read_only = read_only;
  }
}

std::string drive_account(const records::ConnectionKind& kind) {
  if (const auto* o = std::get_if<records::OnedriveConnection>(&kind)) return o->account;
  if (const auto* g = std::get_if<records::GoogleDriveConnection>(&kind)) return g->account;
  return {};
}

// Returns a copy, made while the guard is still held, because the found pointer refers to data
// that the lock protects. No id means a new connection and gives none; a failed lookup throws.
std::optional<records::Connection> stored_connection(SyncService& service, const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  auto guard = service.lock_sync_store();
  const records::Connection* found = value_or_throw(find_connection(*guard, *id));
  return *found;
}

template <class T>
T or_throw(std::expected<T, AppError> value) {
  return value_or_throw(std::move(value));
}

}  // namespace

// ---- reaching a server --------------------------------------------------------------------------

namespace {

// Whether a TCP connection to `address` is taken within `seconds`.
bool takes_connection(const addrinfo& address, int seconds) {
  // Non-blocking, so that `connect` returns at once and the wait can be bounded by `poll` instead
  // of the system's much longer connection time-out.
  const int fd = ::socket(address.ai_family, address.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, address.ai_protocol);
  if (fd < 0) return false;
  bool connected = ::connect(fd, address.ai_addr, address.ai_addrlen) == 0;
  if (!connected && errno == EINPROGRESS) {
    pollfd waiting{fd, POLLOUT, 0};
    int error = 0;
    socklen_t length = sizeof error;
    // A socket also becomes ready when the attempt fails, so readiness alone proves nothing:
    // SO_ERROR must be read and be 0. `poll` takes milliseconds, so 8 seconds become 8000, and it
    // returns 0 when they run out.
    connected = ::poll(&waiting, 1, seconds * 1000) == 1 &&
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
  }
  ::close(fd);
  return connected;
}

}  // namespace

std::optional<std::string> unreachable_server_text(std::string_view host, std::uint16_t port) {
  const std::string name(trim_unicode_whitespace(host));
  addrinfo hints{};
  // Both IPv4 and IPv6 addresses are wanted, since either may be the one that answers.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int looked_up = ::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &found);
  // Only these two results speak about the name itself. Other failures, such as a resolver that is
  // temporarily unavailable, return none below, so the caller does not blame the name.
  if (looked_up == EAI_NONAME || looked_up == EAI_NODATA) {
    return fmt::format("The server name {} does not resolve to an address. Check the name.", name);
  }
  if (looked_up != 0) return std::nullopt;
  // Takes ownership only after a successful lookup, as the list is not set by a failed one.
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);
  // Addresses are tried one after another, each with its own limit: two silent ones take up to 16
  // seconds. The first that connects ends the search.
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (takes_connection(*a, kKeyscanConnectSeconds)) return std::nullopt;
  }
  return fmt::format(
      "The server {} did not answer on port {}. Check the name and the port, and that the server is running.", name,
      port);
}

// ---- host keys --------------------------------------------------------------------------------

std::optional<std::string> known_host_lines(std::string_view output) {
  if (!is_valid_utf8(output)) return std::nullopt;
  std::string out;
  while (!output.empty()) {
    const auto nl = output.find('\n');
    // Without a further newline `nl` is npos and the view takes all that is left, so a last line
    // without an ending is still read.
    std::string_view line = output.substr(0, nl);
    output.remove_prefix(nl == std::string_view::npos ? output.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const std::string_view trimmed = trim_unicode_whitespace(line);
    // Trimming serves only the blank test; the line itself is kept with its blanks. For example "#
    // h\r\nh ssh-ed25519 AAAA\r\n" becomes "h ssh-ed25519 AAAA\n".
    if (trimmed.empty() || line.starts_with('#')) continue;
    out.append(line);
    out.push_back('\n');
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::optional<std::string> scan_host_keys(std::string_view host, std::uint16_t port) {
  const auto program = engines::find_on_path("ssh-keyscan", process_env);
  if (!program) return std::nullopt;
  engines::ProcessSpec spec;
  spec.program = *program;
  // "--" keeps a host name that begins with "-" from being read as an option.
  spec.args = {"-T", std::to_string(kKeyscanConnectSeconds),    "-p", std::to_string(port),
               "--", std::string(trim_unicode_whitespace(host))};
  engines::RunOptions options;
  options.stdout_handling = engines::OutputHandling::collect();
  // The -T value limits the program's wait for a connection; this limit bounds the whole run,
  // whatever the program is waiting for.
  options.time_limit = kKeyscanTimeLimit;
  auto outcome = engines::run_process(spec, std::move(options));
  if (!outcome || outcome->timed_out) return std::nullopt;
  // The exit status is not consulted: whatever usable lines were printed decide the result.
  return known_host_lines(outcome->stdout_text);
}

std::vector<std::string> host_key_fingerprints(std::string_view host_keys) {
  std::vector<std::string> out;
  while (!host_keys.empty()) {
    const auto nl = host_keys.find('\n');
    const std::string line(trim_unicode_whitespace(host_keys.substr(0, nl)));
    host_keys.remove_prefix(nl == std::string_view::npos ? host_keys.size() : nl + 1);
    std::vector<std::string> fields;
    // Splits at runs of blanks and tabs, so repeated separators give no empty fields. `i` stops at
    // the separator after a field, which the next search skips.
    for (std::size_t i = 0; i < line.size();) {
      const auto start = line.find_first_not_of(" \t", i);
      if (start == std::string::npos) break;
      const auto end = line.find_first_of(" \t", start);
      fields.push_back(line.substr(start, end == std::string::npos ? std::string::npos : end - start));
      i = end == std::string::npos ? line.size() : end;
    }
    // A line reads as host, key type, key, with anything after that ignored. A leading marker such
    // as "@revoked" would shift these fields by one, so marked lines are skipped.
    if (fields.size() < 3 || fields[0].starts_with('@')) continue;
    const std::string blob = s3::base64_decode(fields[2]);
    if (blob.empty()) continue;
    // The hash covers the decoded key, not its base64 text; this is the form OpenSSH shows, so
    // users can compare the two. The 32 bytes encode to 44 characters, of which the last is "="
    // and is removed, leaving 43.
    const auto digest = s3::sha256(blob);
    std::string encoded = s3::base64(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
    while (encoded.ends_with('=')) encoded.pop_back();
    out.push_back(fmt::format("{} SHA256:{}", fields[1], encoded));
  }
  return out;
}

std::vector<std::string> connection_fingerprints(const records::Connection& connection) {
  const auto* sftp = std::get_if<records::SftpConnection>(&connection.kind);
  if (sftp == nullptr || !sftp->host_keys) return {};
  return host_key_fingerprints(*sftp->host_keys);
}

// ---- preparing ----------------------------------------------------------------------------------

std::expected<PreparedConnection, AppError> prepare_connection(SyncService& service,
                                                               const records::ConnectionInput& input,
                                                               const std::optional<records::Connection>& stored) {
  // All checks of the input come before the pending sign-in is taken and before the scan, so a bad
  // name neither uses up a sign-in nor waits for a server.
  auto name = checked_name(input.name);
  if (!name) return std::unexpected(std::move(name.error()));
  if (auto valid = validate_connection_kind(input.kind); !valid) return std::unexpected(std::move(valid.error()));
  if (const auto* sftp = std::get_if<records::SftpConnection>(&input.kind); sftp && sftp->key_file) {
    if (auto refused = records::private_key_file_refusal(*sftp->key_file)) {
      return std::unexpected(make_sync_error(*refused));
    }
  }

  PreparedConnection out;
  out.connection.kind = input.kind;
  // An empty secret counts as not given, which leaves the stored one in place on saving.
  if (input.secret && !input.secret->empty()) out.secret = input.secret;

  if (is_cloud_drive(input.kind)) {
    // A cloud drive's secret is its sign-in token, so one typed into the input is dropped.
    out.secret.reset();
    if (input.sign_in_id) {
      // Found, moved out and erased in one locked call, so two preparations cannot both use the
      // same sign-in. The entry is gone even if a later step refuses the connection.
      auto pending = service.with_pending_sign_ins([&](auto& map) -> std::optional<PendingSignIn> {
        const auto it = map.find(*input.sign_in_id);
        if (it == map.end()) return std::nullopt;
        PendingSignIn taken = std::move(it->second);
        map.erase(it);
        return taken;
      });
      if (!pending) return std::unexpected(make_sync_error(kSignInExpiredText));
      if (pending->provider != provider_of(input.kind))
        return std::unexpected(make_sync_error(kSignInOtherServiceText));
      set_drive_access(out.connection.kind, pending->account, pending->read_only);
      out.secret = std::move(pending->token);
    } else if (stored && stored->kind.index() == input.kind.index()) {
      set_drive_access(out.connection.kind, drive_account(stored->kind), is_read_only_drive(stored->kind));
    } else {
      return std::unexpected(make_sync_error(kSignInBeforeSavingText));
    }
  }

  if (auto* sftp = std::get_if<records::SftpConnection>(&out.connection.kind)) {
    const auto* before = stored ? std::get_if<records::SftpConnection>(&stored->kind) : nullptr;
    // Keys belong to one host and port, so changing either forces a new scan. Both branches
    // overwrite `host_keys`, so keys that came with the input are never used.
    if (before != nullptr && before->host == sftp->host && before->port == sftp->port && before->host_keys) {
      sftp->host_keys = before->host_keys;
    } else {
      // May wait up to the scan's time limit, so no lock may be held here. A scan that finds
      // nothing does not fail the preparation; the keys are then simply absent.
      sftp->host_keys = scan_host_keys(sftp->host, sftp->port);
    }
  }

  const std::int64_t now = unix_now();
  // An edit keeps its id and creation time, so the key of its secret stays the same; only
  // `updated_at` moves.
  out.connection.id = stored ? stored->id : random_uuid_v4();
  out.connection.created_at = stored ? stored->created_at : now;
  out.connection.updated_at = now;
  out.connection.name = std::move(*name);
  return out;
}

// ---- commands ---------------------------------------------------------------------------------

std::vector<records::ConnectionSummary> sync_list_connections(SyncService& service) {
  std::vector<records::Connection> connections;
  {
    auto guard = service.lock_sync_store();
    value_or_throw(guard->usable());
    // Copied so that the guard can be released before the credential store is asked.
    connections = guard->data().connections;
  }
  // Whether each has a secret, asked of the credential store at once and outside the store's lock.
  std::vector<std::string> keys;
  keys.reserve(connections.size());
  for (const records::Connection& c : connections) keys.push_back(secret_key(c.id));
  // Answers are matched by position: `has_secret[i]` belongs to `keys[i]` and so to
  // `connections[i]`. Keep the three in the same order.
  const std::vector<bool> has_secret = service.secrets().has_secrets(keys);
  std::vector<records::ConnectionSummary> out;
  out.reserve(connections.size());
  for (std::size_t i = 0; i < connections.size(); ++i) {
    // Must be computed before the next line moves the connection away.
    auto fingerprints = connection_fingerprints(connections[i]);
    out.push_back({std::move(connections[i]), has_secret[i], std::move(fingerprints)});
  }
  return out;
}

records::SavedConnection sync_save_connection(const records::ConnectionInput& input, SyncService& service) {
  const auto stored = stored_connection(service, input.id);
  PreparedConnection prepared = or_throw(prepare_connection(service, input, stored));
  // The secret goes first: if writing it fails, this throws before the sync store is changed. With
  // no new secret, the stored one is not touched.
  if (prepared.secret)
    value_or_throw(service.secrets().store_secret(secret_key(prepared.connection.id), *prepared.secret));
  {
    auto guard = service.lock_sync_store();
    value_or_throw(save_connection(*guard, prepared.connection));
  }
  // Sent after the guard's scope has ended, so the lock is not held while the change is announced.
  service.emit_sync_changed();
  auto fingerprints = connection_fingerprints(prepared.connection);
  return {std::move(prepared.connection), std::move(fingerprints)};
}

std::vector<std::string> sync_test_connection(const records::ConnectionInput& input, SyncService& service) {
  const auto stored = stored_connection(service, input.id);
  records::Connection connection;
  std::optional<std::string> secret;
  // Where a sign-in the engine refreshes during the test goes: back into the pending sign-in it
  // came from (memory only: the connection may never be saved), else to the stored connection.
  std::function<void(const std::string&)> sink_save;

  // Cloud drives do not go through `prepare_connection` here, because it would remove the pending
  // sign-in that a later save still needs. The name is not checked on this path.
  if (is_cloud_drive(input.kind)) {
    value_or_throw(validate_connection_kind(input.kind));
    connection.name = input.name;
    connection.kind = input.kind;
    connection.id = stored ? stored->id : std::string(kProbeConnectionId);
    std::optional<PendingSignIn> pending;
    if (input.sign_in_id) {
      pending = service.with_pending_sign_ins([&](auto& map) -> std::optional<PendingSignIn> {
        const auto it = map.find(*input.sign_in_id);
        if (it == map.end()) return std::nullopt;
        // A copy, unlike the move in `prepare_connection`: the entry stays for further tests and
        // for saving.
        return it->second;
      });
    }
    if (pending) {
      set_drive_access(connection.kind, pending->account, pending->read_only);
      secret = pending->token;
      // The id is captured by value and looked up again at each refresh, since the entry may have
      // been taken by a save in the meantime; the fresh token is then dropped.
      sink_save = [&service, id = *input.sign_in_id](const std::string& fresh) {
        service.with_pending_sign_ins([&](auto& map) {
          if (const auto it = map.find(id); it != map.end()) it->second.token = fresh;
        });
      };
    } else if (stored && stored->kind.index() == input.kind.index()) {
      set_drive_access(connection.kind, drive_account(stored->kind), is_read_only_drive(stored->kind));
      secret = service.load_connection_secret(stored->id);
    } else {
      throw make_sync_error(kSignInFirstText);
    }
  } else {
    PreparedConnection prepared = or_throw(prepare_connection(service, input, stored));
    // No host keys could be scanned: the server is likely not reached at all, which says more
    // than the refusal to sign in to a server whose keys are unknown.
    if (const auto* sftp = std::get_if<records::SftpConnection>(&prepared.connection.kind); sftp && !sftp->host_keys) {
      // When the server does take a connection, no text comes back and the test goes on to the
      // listing.
      if (auto unreachable = unreachable_server_text(sftp->host, sftp->port)) throw make_sync_error(*unreachable);
    }
    connection = std::move(prepared.connection);
    secret = std::move(prepared.secret);
    // A secret typed for this test wins over the stored one, so a new password can be tried before
    // it is saved.
    if (!secret && stored) secret = service.load_connection_secret(stored->id);
  }
  // A test answers with the server's first refusal: trying a refused password again only delays it.
  return or_throw(
      list_connection_folders(service, connection, secret, "", std::move(sink_save), ListingAttempts::kOnce));
}

std::vector<std::string> sync_list_folders(const std::string& connection_id, const std::string& path,
                                           SyncService& service) {
  // An id is always passed here, so the result holds a connection whenever the lookup has not
  // thrown.
  const auto connection = stored_connection(service, connection_id);
  const auto secret = service.load_connection_secret(connection->id);
  return or_throw(list_connection_folders(service, *connection, secret, path));
}

void sync_delete_connection(const std::string& id, SyncService& service) {
  {
    // The store entry goes first: if that fails, this throws with the secret still in place. Once
    // the entry is gone, a failure to delete the secret is ignored and the change is still
    // announced.
    auto guard = service.lock_sync_store();
    value_or_throw(delete_connection(*guard, id));
  }
  (void)service.secrets().delete_secret(secret_key(id));
  service.emit_sync_changed();
}

}  // namespace quelt::syncjobs
