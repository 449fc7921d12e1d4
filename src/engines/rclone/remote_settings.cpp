/*
 * Builds what one engine run needs to reach a remote and edits the configuration text that comes
 * back. Connections and profiles become environment entries collected by a small writer, except
 * the two cloud drives, which become a configuration section because a refreshed token can only be
 * read back from there. Passwords first pass through a separate engine run, so building a remote
 * can block or fail before the real run starts. Temporary files travel inside the result and must
 * outlive the run that uses them. The text functions at the end share one line splitter, which
 * lets a rewritten configuration keep its line structure.
 */
#include "engines/rclone/remote_settings.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "credentials/endpoints.hpp"

namespace quelt::engines {
namespace {

using Env = std::vector<std::pair<std::string, std::string>>;

std::string trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

// An empty secret counts as none, so callers may dereference the optional after this test and
// never obscure an empty password.
bool present(const std::optional<std::string>& secret) { return secret && !secret->empty(); }

std::string_view without_leading_slashes(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

std::string_view without_outer_slashes(std::string_view path) {
  // A path of slashes alone is already empty after this step, so the loop below ends at once and
  // the result is empty.
  path = without_leading_slashes(path);
  while (path.ends_with('/')) path.remove_suffix(1);
  return path;
}

// Adds entries of one remote in order.
class EnvWriter {
 public:
  explicit EnvWriter(std::string_view remote) : remote_(remote) {}
  void add(std::string_view key, std::string value) {
    env_.emplace_back(rclone_env_key(remote_, key), std::move(value));
  }
  // Empties the writer, so call it once, after the last `add`.
  Env take() { return std::move(env_); }

 private:
  // Only a view: the remote's name must outlive the writer.
  std::string_view remote_;
  Env env_;
};

// Adds "pass" (or another key) as the engine's obscured form of `secret`.
std::expected<void, AppError> add_obscured(EnvWriter& w, const SyncEngine& engine, std::string_view key,
                                           const std::string& secret) {
  // The engine accepts these password settings only in obscured form, so the plain text never goes
  // into an entry.
  auto obscured = rclone_obscure(engine, secret);
  if (!obscured) return std::unexpected(std::move(obscured.error()));
  w.add(key, std::move(*obscured));
  return {};
}

bool is_blank(std::string_view text) { return trim_unicode_whitespace(text).empty(); }

// The lines of configuration text: a line ends at "\n", a "\r" before it is dropped.
std::vector<std::string_view> config_lines(std::string_view text) {
  // The pieces are views into `text`. "a\r\nb\n" gives "a", "b" and a last empty line, and empty
  // text gives one empty line; that last piece is what preserves a final line break when the lines
  // are joined again.
  std::vector<std::string_view> lines;
  while (true) {
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

// The section a header line opens, or none for another line.
std::optional<std::string_view> section_header(std::string_view line) {
  const std::string_view t = trim_unicode_whitespace(line);
  // The length test also protects `front` and `back` on a blank line. Spaces inside the brackets
  // stay part of the name, so "[ a ]" does not match section "a".
  if (t.size() >= 2 && t.front() == '[' && t.back() == ']') return t.substr(1, t.size() - 2);
  return std::nullopt;
}

// The key and value of a setting line, or none.
std::optional<std::pair<std::string_view, std::string_view>> setting(std::string_view line) {
  // Splits at the first "=" only, so a token that itself contains "=" keeps its whole value.
  const auto eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  return std::pair{trim_unicode_whitespace(line.substr(0, eq)), trim_unicode_whitespace(line.substr(eq + 1))};
}

}  // namespace

RemoteSettings merge_remote_settings(RemoteSettings into, RemoteSettings other) {
  // Entry names are not compared, so the joined remotes need different names to keep their
  // settings apart.
  into.env.insert(into.env.end(), std::make_move_iterator(other.env.begin()), std::make_move_iterator(other.env.end()));
  if (!other.config.empty()) {
    into.config += other.config;
    into.config += "\n";
  }
  // Ownership moves with the files: dropping `other` must not remove a file the joined settings
  // still point to.
  for (TempFile& file : other.keep) into.keep.push_back(std::move(file));
  return into;
}

std::expected<RemoteSettings, AppError> connection_remote_section(std::string_view remote, const SyncEngine& engine,
                                                                  const records::ConnectionKind& kind,
                                                                  const std::optional<std::string>& secret) {
  RemoteSettings out;
  EnvWriter w(remote);
  // Starts as success. A branch that obscures a password stores the outcome here, and a failure is
  // returned before any settings are.
  std::expected<void, AppError> added{};

  if (const auto* sftp = std::get_if<records::SftpConnection>(&kind)) {
    // With a key file the secret is only its optional passphrase; without one it is the password
    // and must be there, which is why it can be dereferenced below.
    if (!sftp->key_file && !present(secret)) return std::unexpected(make_sync_error(kMissingPasswordText));
    // Without the keys seen when the connection was saved, a server could not be told from
    // another one that took its address, so nothing secret goes to it.
    if (!sftp->host_keys || is_blank(*sftp->host_keys)) return std::unexpected(make_sync_error(kMissingHostKeysText));
    w.add("type", "sftp");
    w.add("host", trimmed(sftp->host));
    w.add("port", std::to_string(sftp->port));
    w.add("user", trimmed(sftp->user));
    if (!sftp->key_file) {
      added = add_obscured(w, engine, "pass", *secret);
    } else {
      // Checked again at every use: the engine reads whatever the path names, to the end.
      if (auto refused = records::private_key_file_refusal(*sftp->key_file)) {
        return std::unexpected(make_sync_error(*refused));
      }
      w.add("key_file", *sftp->key_file);
      if (present(secret)) added = add_obscured(w, engine, "key_file_pass", *secret);
    }
    // Returning here, before the known-hosts file is written, means a failed obscuring creates no
    // file.
    if (!added) return std::unexpected(std::move(added.error()));
    auto known_hosts = write_private_temp_file(engine.run_folder, "known-hosts-", "", *sftp->host_keys);
    if (!known_hosts) return std::unexpected(std::move(known_hosts.error()));
    // The path has to be read before the next line moves the file away, because the move leaves
    // its source with an empty path.
    w.add("known_hosts_file", known_hosts->path().string());
    out.keep.push_back(std::move(*known_hosts));
  } else if (const auto* smb = std::get_if<records::SmbConnection>(&kind)) {
    w.add("type", "smb");
    w.add("host", trimmed(smb->host));
    w.add("port", std::to_string(smb->port));
    // A blank user or domain is left out, so the engine applies its own default instead of an
    // empty value.
    if (!is_blank(smb->user)) w.add("user", trimmed(smb->user));
    if (!is_blank(smb->domain)) w.add("domain", trimmed(smb->domain));
    if (present(secret)) added = add_obscured(w, engine, "pass", *secret);
  } else if (const auto* dav = std::get_if<records::WebdavConnection>(&kind)) {
    w.add("type", "webdav");
    w.add("url", trimmed(dav->url));
    w.add("vendor", dav->vendor);
    if (!is_blank(dav->user)) w.add("user", trimmed(dav->user));
    if (present(secret)) added = add_obscured(w, engine, "pass", *secret);
  } else if (const auto* ftps = std::get_if<records::FtpsConnection>(&kind)) {
    w.add("type", "ftp");
    w.add("host", trimmed(ftps->host));
    w.add("port", std::to_string(ftps->port));
    w.add("user", trimmed(ftps->user));
    // Exactly one of the two is set: "tls" encrypts from the first byte, "explicit_tls" upgrades a
    // plain connection.
    w.add(ftps->implicit_tls ? "tls" : "explicit_tls", "true");
    if (present(secret)) added = add_obscured(w, engine, "pass", *secret);
  } else if (const auto* onedrive = std::get_if<records::OnedriveConnection>(&kind)) {
    if (!present(secret)) return std::unexpected(make_sync_error(kMissingOnedriveSignInText));
    // Line breaks in the token and drive fields become spaces; otherwise a value such as "x\ny"
    // would end its line and start another setting.
    out.config = fmt::format("[{}]\ntype = onedrive\ntoken = {}\ndrive_id = {}\ndrive_type = {}\naccess_scopes = {}\n",
                             remote, flatten_line_breaks(*secret), flatten_line_breaks(onedrive->drive_id),
                             flatten_line_breaks(onedrive->drive_type),
                             onedrive->read_only ? kOnedriveReadOnlyScopes : kOnedriveScopes);
  } else if (const auto* drive = std::get_if<records::GoogleDriveConnection>(&kind)) {
    if (!present(secret)) return std::unexpected(make_sync_error(kMissingGoogleSignInText));
    out.config =
        fmt::format("[{}]\ntype = drive\nscope = {}\ntoken = {}\n", remote,
                    drive->read_only ? kGoogleDriveReadOnlyScope : kGoogleDriveScope, flatten_line_breaks(*secret));
    // Appending works because the text so far ends with a line break and holds just this one
    // section.
    if (drive->shared_drive_id && !drive->shared_drive_id->empty()) {
      out.config += fmt::format("team_drive = {}\n", flatten_line_breaks(*drive->shared_drive_id));
    }
  }
  if (!added) return std::unexpected(std::move(added.error()));
  out.env = w.take();
  return out;
}

std::expected<RemoteSettings, AppError> storage_remote_env(std::string_view remote, const records::Profile& profile) {
  auto endpoint = credentials::endpoint_for_sync_engine(profile);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  const auto* custom = std::get_if<records::credential::CustomEndpoint>(&profile.credential_type);
  if (custom == nullptr) return std::unexpected(make_sync_error("The storage profile has no endpoint."));
  if (custom->secret_access_key.empty()) {
    return std::unexpected(make_sync_error(fmt::format(
        "The secret key of profile \"{}\" is missing. Edit the profile and enter it again.", profile.name)));
  }
  EnvWriter w(remote);
  w.add("type", "s3");
  // The provider selects the engine's S3 compatibility behaviour. The test looks at the saved
  // address, while the entry below gets the one resolved above.
  w.add("provider", credentials::is_default_service_endpoint(custom->endpoint_url) ? "Ceph" : "Other");
  w.add("endpoint", std::move(*endpoint));
  w.add("access_key_id", custom->access_key_id);
  // S3 keys go in as they are; the engine does not expect them obscured.
  w.add("secret_access_key", custom->secret_access_key.reveal());
  w.add("region", profile.region.value_or("us-east-1"));
  // The comparison is true only for a stored false, so an unset choice means path style.
  w.add("force_path_style", profile.path_style == false ? "false" : "true");
  // Keeps the engine from checking for the bucket or trying to create it.
  w.add("no_check_bucket", "true");
  // With four parts at a time, one multipart upload has up to 4 x 16 MiB = 64 MiB in flight.
  w.add("chunk_size", "16Mi");
  w.add("upload_concurrency", "4");
  RemoteSettings out;
  out.env = w.take();
  return out;
}

std::string place_remote_path(std::string_view remote, const records::Place& place) {
  if (const auto* local = std::get_if<records::LocalPlace>(&place)) return local->path;
  if (const auto* conn = std::get_if<records::ConnectionPlace>(&place)) {
    return fmt::format("{}:{}", remote, without_leading_slashes(conn->path));
  }
  const auto& storage = std::get<records::QueltPlace>(place);
  const std::string_view prefix = without_outer_slashes(storage.prefix);
  // Without this case an empty prefix would leave a trailing "/". Bucket "b" with prefix "/x/y/"
  // gives "r:b/x/y" on remote "r".
  if (prefix.empty()) return fmt::format("{}:{}", remote, storage.bucket);
  return fmt::format("{}:{}/{}", remote, storage.bucket, prefix);
}

std::string join_remote_path(std::string_view base, std::string_view name) {
  // After "r:" the name follows directly, since "r:/a" can mean another path than "r:a". An empty
  // base takes the last line and gives "/name".
  if (!base.empty() && (base.ends_with('/') || base.ends_with(':') || base.ends_with('\\'))) {
    return fmt::format("{}{}", base, name);
  }
  return fmt::format("{}/{}", base, name);
}

std::optional<std::string> config_value(std::string_view text, std::string_view section, std::string_view key) {
  bool inside = false;
  for (const std::string_view line : config_lines(text)) {
    if (const auto header = section_header(line)) {
      // Each header decides anew, so a section that appears twice is searched in both places.
      inside = *header == section;
      continue;
    }
    if (!inside) continue;
    if (const auto kv = setting(line); kv && kv->first == key) return std::string(kv->second);
  }
  return std::nullopt;
}

std::string set_config_value(std::string_view text, std::string_view section, std::string_view key,
                             std::string_view value) {
  std::string out;
  bool inside = false;
  bool first = true;
  for (const std::string_view line : config_lines(text)) {
    // The separator goes before every line but the first, so no line break is added at the end;
    // "\r\n" endings come out as "\n".
    if (!first) out += '\n';
    first = false;
    if (const auto header = section_header(line)) {
      inside = *header == section;
    } else if (inside) {
      // The search goes on after a match, so repeated keys all take the new value.
      if (const auto kv = setting(line); kv && kv->first == key) {
        out += fmt::format("{} = {}", key, value);
        continue;
      }
    }
    out += line;
  }
  return out;
}

std::optional<std::string> refreshed_token(std::string_view config_after, std::string_view section,
                                           std::string_view starting_token) {
  auto token = config_value(config_after, section, "token");
  // A token is JSON text; anything else is ignored so that it cannot replace a working sign-in.
  if (!token || token->empty() || !token->starts_with('{')) return std::nullopt;
  if (*token == trim_unicode_whitespace(starting_token)) return std::nullopt;
  return token;
}

}  // namespace quelt::engines
