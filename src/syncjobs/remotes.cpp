/*
 * Turns a place into what the sync engine or the storage client needs to reach it, and answers
 * which folders it has and whether it is empty. A connection is copied out of the store first,
 * then its secret is loaded and both become the remote's settings; a storage place takes its
 * profile instead, and a local folder needs neither. For cloud drives a token sink travels with
 * the settings, so a sign-in refreshed during a run is written back. When a folder listing fails,
 * `connection_failure_cause` picks a plain sentence to go before the engine's text.
 */
#include "syncjobs/remotes.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "base/log.hpp"
#include "base/text.hpp"
#include "credentials/endpoints.hpp"
#include "engines/rclone/run_helpers.hpp"
#include "s3/client_manager.hpp"
#include "syncjobs/remote_listing.hpp"
#include "syncjobs/service.hpp"

namespace quelt::syncjobs {
namespace {

constexpr std::chrono::seconds kStorageProbeLimit{120};

// The connection of a place, copied so that the store's lock is released before anything waits.
std::expected<records::Connection, AppError> copy_connection(SyncService& service, std::string_view id) {
  auto guard = service.lock_sync_store();
  auto found = find_connection(*guard, id);
  if (!found) return std::unexpected(std::move(found.error()));
  // `found` leads to an entry of the locked store; the copy is made while `guard` still holds the
  // lock, so a later store change cannot alter what the caller gets.
  return **found;
}

// None means that the remote needs no sink. A cloud drive without a stored secret still gets an
// empty token, so its sink exists and a sign-in refreshed later can be saved.
std::optional<std::string> cloud_drive_token(const records::ConnectionKind& kind,
                                             const std::optional<std::string>& secret) {
  if (!is_cloud_drive(kind)) return std::nullopt;
  return secret.value_or("");
}

bool compares_hashes_of(const records::ConnectionKind& kind) {
  return !std::holds_alternative<records::SmbConnection>(kind) &&
         !std::holds_alternative<records::FtpsConnection>(kind);
}

}  // namespace

bool is_cloud_drive(const records::ConnectionKind& kind) {
  return std::holds_alternative<records::OnedriveConnection>(kind) ||
         std::holds_alternative<records::GoogleDriveConnection>(kind);
}

bool is_read_only_drive(const records::ConnectionKind& kind) {
  if (const auto* o = std::get_if<records::OnedriveConnection>(&kind)) return o->read_only;
  if (const auto* g = std::get_if<records::GoogleDriveConnection>(&kind)) return g->read_only;
  return false;
}

void save_refreshed_sign_in(SyncService& service, std::string_view connection_id, const std::string& token) {
  auto stored = service.secrets().store_secret(fmt::format("{}{}", kConnectionSecretPrefix, connection_id), token);
  if (!stored) log::get(log::targets::kSyncjobs)->warn("Could not save the refreshed sign-in: {}", stored.error().display());
}

// The sink keeps its own copy of the id but just a reference to the service, so the service must
// outlive each engine context the sink is put in.
engines::TokenSink connection_token_sink(SyncService& service, std::string remote, std::string connection_id,
                                         std::string token) {
  return engines::TokenSink{std::move(remote), std::move(token),
                            [&service, id = std::move(connection_id)](const std::string& fresh) {
                              save_refreshed_sign_in(service, id, fresh);
                            }};
}

// A local folder returns at once with default settings and no sink; a connection is copied,
// checked, given its secret and turned into a section; what is left must be a storage place, as
// `std::get` throws for another kind. The same `remote` goes into section, path and sink, which
// must agree for the engine to find the settings.
std::expected<ResolvedRemote, AppError> resolve_destination_remote(SyncService& service,
                                                                   const engines::SyncEngine& engine,
                                                                   std::string_view remote, const records::Place& place,
                                                                   bool destination) {
  ResolvedRemote out;
  if (const auto* local = std::get_if<records::LocalPlace>(&place)) {
    out.path = local->path;
    return out;
  }
  if (const auto* at = std::get_if<records::ConnectionPlace>(&place)) {
    auto connection = copy_connection(service, at->connection_id);
    if (!connection) return std::unexpected(std::move(connection.error()));
    // Refused before the secret is read or any settings are built. Callers that just read the
    // place pass `destination` as false, and a read-only drive is then accepted.
    if (destination && is_read_only_drive(connection->kind)) {
      return std::unexpected(make_sync_error(kReadOnlyDestination));
    }
    const auto secret = service.load_connection_secret(connection->id);
    auto section = engines::connection_remote_section(remote, engine, connection->kind, secret);
    if (!section) return std::unexpected(std::move(section.error()));
    out.section = std::move(*section);
    out.path = engines::place_remote_path(remote, place);
    if (auto token = cloud_drive_token(connection->kind, secret)) {
      out.token_sink = connection_token_sink(service, std::string(remote), connection->id, std::move(*token));
    }
    out.compares_hashes = compares_hashes_of(connection->kind);
    return out;
  }
  const auto& storage = std::get<records::QueltPlace>(place);
  auto profile = plan_profile(service.host(), storage.profile_id);
  if (!profile) return std::unexpected(std::move(profile.error()));
  if (auto valid = credentials::validate_profile_endpoint(*profile); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  auto section = engines::storage_remote_env(remote, *profile);
  if (!section) return std::unexpected(std::move(section.error()));
  out.section = std::move(*section);
  out.path = engines::place_remote_path(remote, place);
  return out;
}

std::vector<std::string> folder_names(std::string_view output) {
  // `rest` and `line` are views into `text`, so the converted copy must live until the names are
  // stored.
  const std::string text = to_utf8_lossy(output);
  std::vector<std::string> names;
  std::string_view rest = text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    while (line.ends_with('/')) line.remove_suffix(1);
    // Compared after the slashes are gone, so the archive folder matches by its bare name; a line
    // of nothing but "/" ends up empty and is dropped as well.
    if (line.empty() || line == engines::kArchiveFolder) continue;
    names.emplace_back(line);
  }
  // With "b/", "A/" and "a/" as input the result is "A", "a", "b": the first two tie in lower case
  // and keep their order.
  std::ranges::stable_sort(
      names, [](const std::string& a, const std::string& b) { return unicode_lower(a) < unicode_lower(b); });
  return names;
}

std::expected<std::vector<std::string>, AppError> list_connection_folders(
    SyncService& service, const records::Connection& connection, const std::optional<std::string>& secret,
    std::string_view path, std::function<void(const std::string&)> sink_save, ListingAttempts attempts) {
  auto engine = engines::open_sync_engine(service.data_dir());
  if (!engine) return std::unexpected(std::move(engine.error()));
  auto section = engines::connection_remote_section("dst", *engine, connection.kind, secret);
  if (!section) return std::unexpected(std::move(section.error()));
  engines::EngineContext context{*engine, std::move(*section), {}, {}};
  if (auto token = cloud_drive_token(connection.kind, secret)) {
    engines::TokenSink sink = connection_token_sink(service, "dst", connection.id, std::move(*token));
    // Replaces the saving to the credential store: for a connection not yet stored, the default
    // would write a secret under an id that no stored connection has.
    if (sink_save) sink.save = std::move(sink_save);
    context.sinks.push_back(std::move(sink));
  }
  const std::string engine_path =
      engines::place_remote_path("dst", records::ConnectionPlace{connection.id, std::string(path)});
  std::vector<std::string> args = {"lsf", "--dirs-only", "--use-json-log", "--contimeout",
                                   std::string(kListingConnectTimeout)};
  if (attempts == ListingAttempts::kOnce) args.insert(args.end(), {"--low-level-retries", "1"});
  args.push_back(engine_path);
  auto run = engines::run_engine(context, std::move(args), kFolderListingTimeLimit);
  if (!run) return std::unexpected(std::move(run.error()));
  if (!run->success) {
    std::string text = engines::engine_failure_text(*run, "Opening " + engines::local_remote_path(engine_path));
    if (const auto cause = connection_failure_cause(run->recent_errors)) text = fmt::format("{} {}", *cause, text);
    return std::unexpected(make_sync_error(text));
  }
  return folder_names(run->stdout_text);
}

// Lines are joined with a line break, so a phrase cannot match across two of them. The order of
// the tests decides when several causes show: lines with both "host key mismatch" and "connection
// refused" give the host key text.
std::optional<std::string_view> connection_failure_cause(const std::vector<std::string>& recent_errors) {
  std::string joined;
  for (const auto& line : recent_errors) {
    joined += line;
    joined.push_back('\n');
  }
  for (char& c : joined) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const auto any_of = [&](std::initializer_list<std::string_view> needles) {
    return std::ranges::any_of(needles, [&](std::string_view n) { return joined.find(n) != std::string::npos; });
  };
  // SFTP: the recorded host key does not match the server's.
  if (any_of({"knownhosts: key mismatch", "host key mismatch"})) return kHostKeyChangedText;
  // SFTP's handshake, WebDAV's 401, FTP's 530, SMB's logon failure.
  if (any_of({"unable to authenticate", "401 unauthorized", "status 401", "530 ", "login incorrect",
              "authentication failed", "logon failure", "logon_failure", "attempted logon is invalid"})) {
    return kSignInRefusedText;
  }
  if (any_of({"connection refused", "no route to host", "network is unreachable", "i/o timeout", "no such host",
              "connection timed out", "host is down", "connection reset by peer"})) {
    return kServerUnreachableText;
  }
  return std::nullopt;
}

// Each kind of place has its own probe: a directory iterator, a recursive engine listing or one
// storage request. Folders without files therefore count differently: a local folder holding one
// empty subfolder is not empty, while a connection path holding one is.
std::expected<bool, AppError> place_is_empty(SyncService& service, s3::S3ClientManager& clients,
                                             const records::Place& place) {
  if (const auto* local = std::get_if<records::LocalPlace>(&place)) {
    std::error_code ec;
    std::filesystem::directory_iterator it(local->path, ec);
    // Just this error counts as empty; others, such as refused access or a path that is a file,
    // are failures, so that an unreadable folder is not taken for a free one.
    if (ec == std::errc::no_such_file_or_directory) return true;
    if (ec) return std::unexpected(AppError::from_io(ec));
    return it == std::filesystem::directory_iterator();
  }
  if (std::holds_alternative<records::ConnectionPlace>(place)) {
    auto engine = engines::open_sync_engine(service.data_dir());
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto resolved = resolve_destination_remote(service, *engine, "dst", place, false);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    engines::EngineContext context{*engine, std::move(resolved->section), {}, {}};
    if (resolved->token_sink) context.sinks.push_back(std::move(*resolved->token_sink));
    auto listing = list_remote_files(context, resolved->path, {}, true);
    if (!listing) return std::unexpected(std::move(listing.error()));
    return !*listing || (*listing)->empty();
  }
  const auto& storage = std::get<records::QueltPlace>(place);
  auto profile = plan_profile(service.host(), storage.profile_id);
  if (!profile) return std::unexpected(std::move(profile.error()));
  const auto failed = [&](std::string_view error) {
    return std::unexpected(
        make_sync_error(fmt::format("Could not open {}/{}: {}", storage.bucket, storage.prefix, error)));
  };
  auto client = clients.get_s3_client(*profile);
  if (!client) return failed(client.error().display());
  s3::ListObjectsV2Request request;
  request.bucket = storage.bucket;
  // An empty prefix is left unset and the request then covers the whole bucket, so an object
  // anywhere in it makes the place not empty.
  if (!storage.prefix.empty()) request.prefix = storage.prefix;
  // One key is enough to answer, however many objects lie under the prefix.
  request.max_keys = 1;
  s3::CallOptions options;
  options.timeouts.total = kStorageProbeLimit;
  auto page = (*client)->list_objects_v2(request, options);
  if (!page) return failed(page.error().error_text());
  return page->contents.empty();
}

}  // namespace quelt::syncjobs
