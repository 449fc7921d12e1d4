/*
 * Serves the commands on encrypted backups by joining the plan store's records, the keys in the
 * credential store and the engine that opens a repository. The repository id ties a record to its
 * key, through `backup_key_entry`, while an equal place ties a record to the plans that write
 * there. Store locks are held in short scopes and what is needed is copied out, so the engine runs
 * without them. Helpers answer with `std::expected`, and the commands turn a failure into an
 * exception. A command that changes a record emits the change event last, once the stores hold the
 * new state.
 */
#include "syncjobs/repository_commands.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/text_checks.hpp"
#include "base/uuid.hpp"
#include "credentials/endpoints.hpp"
#include "engines/restic/backup_output.hpp"
#include "engines/restic/keys.hpp"
#include "engines/restic/repository_calls.hpp"
#include "syncjobs/repository_open.hpp"
#include "syncjobs/run_reporter.hpp"
#include "syncjobs/service.hpp"
#include "syncjobs/store.hpp"

namespace quelt::syncjobs {
namespace {

using records::backup::KeyFile;
using records::backup::KeyFileRepository;

// Null when no record has this place. Otherwise the pointer goes into `data`, so it may be used
// only while the store lock is held.
const records::Repository* repository_at(const records::SyncData& data, const records::Place& place) {
  const auto found =
      std::ranges::find_if(data.repositories, [&](const records::Repository& r) { return r.place.place == place; });
  return found == data.repositories.end() ? nullptr : &*found;
}

records::Repository copy_repository(SyncService& service, std::string_view id) {
  auto store = service.lock_sync_store();
  return *value_or_throw(find_repository(*store, id));
}

// Where the backup lives, as its key file tells it.
KeyFileRepository key_file_repository(SyncService& service, const records::Place& place) {
  // The bucket branch leaves `kind` as constructed, and `import_place` recognises a bucket file by
  // `default_repository_kind()`, so the two must agree.
  KeyFileRepository out;
  if (const auto* storage = std::get_if<records::QueltPlace>(&place)) {
    out.bucket = storage->bucket;
    out.prefix = storage->prefix;
    // The endpoint is optional: without a profile or a usable endpoint the key file is still made,
    // just without it.
    if (auto profile = plan_profile(service.host(), storage->profile_id)) {
      if (auto endpoint = credentials::endpoint_for_sync_engine(*profile)) out.endpoint = std::move(*endpoint);
    }
    return out;
  }
  if (const auto* local = std::get_if<records::LocalPlace>(&place)) {
    out.kind = "local";
    out.path = local->path;
    return out;
  }
  const auto& at = std::get<records::ConnectionPlace>(place);
  out.kind = "server";
  out.path = at.path;
  auto store = service.lock_sync_store();
  if (auto connection = find_connection(*store, at.connection_id)) {
    out.server = fmt::format("{} ({})", (*connection)->name, records::connection_kind_label((*connection)->kind));
  }
  return out;
}

// The place a key file is imported at: a bucket place takes the file's bucket and prefix; the
// file's kind must fit the place.
records::Place import_place(const KeyFile& file, const records::Place& chosen) {
  // Only the profile comes from the choice here. A file with bucket "b" and prefix "p", imported
  // at a place with profile "x" and bucket "c", gives profile "x", bucket "b", prefix "p".
  if (file.repository.kind == records::backup::default_repository_kind()) {
    const auto* storage = std::get_if<records::QueltPlace>(&chosen);
    if (!storage || storage->profile_id.empty()) throw make_sync_error(kChooseBucketProfile);
    return records::QueltPlace{storage->profile_id, file.repository.bucket, file.repository.prefix};
  }
  // A file of another kind fits a local folder or a connection alike, so a backup made in a local
  // folder can be opened through a connection elsewhere. The path in the file is not used.
  if (const auto* local = std::get_if<records::LocalPlace>(&chosen)) {
    if (!std::filesystem::path(local->path).is_absolute()) throw make_sync_error(kChooseBackupFolder);
    return chosen;
  }
  if (const auto* at = std::get_if<records::ConnectionPlace>(&chosen); at && !at->connection_id.empty()) {
    return chosen;
  }
  throw make_sync_error(kChooseBackupFolder);
}

}  // namespace

std::expected<KeyFile, std::string> read_key_file(const std::filesystem::path& path) {
  // The system would open the path cut short at a NUL.
  if (path.native().find('\0') != std::string::npos) return std::unexpected(std::string(kNulInPath));
  return records::backup::open_key_file(path, engines::key_fingerprint);
}

std::vector<records::RepositorySummary> backup_list_repositories(SyncService& service) {
  std::vector<records::RepositorySummary> out;
  {
    auto store = service.lock_sync_store();
    value_or_throw(store->usable());
    const auto& data = store->data();
    for (const auto& repository : data.repositories) {
      records::RepositorySummary summary{repository, false, {}};
      for (const auto& plan : data.jobs) {
        // `any_of` names a plan once even if several of its targets write here, and the engine
        // test leaves out targets that are not encrypted.
        if (std::ranges::any_of(plan.spec.targets, [&](const records::Target& t) {
              return t.engine == records::Engine::Encrypted && t.destination == repository.place.place;
            })) {
          summary.plans.push_back(plan.spec.name);
        }
      }
      out.push_back(std::move(summary));
    }
  }
  // Whether each key is on this computer, asked of the credential store at once and outside the
  // store's lock.
  std::vector<std::string> keys;
  keys.reserve(out.size());
  for (const auto& summary : out) keys.push_back(backup_key_entry(summary.repository.id));
  const std::vector<bool> has_key = service.secrets().has_secrets(keys);
  // Relies on the answers coming in the order of `keys`, which was filled in the order of `out`.
  for (std::size_t i = 0; i < out.size(); ++i) out[i].has_key = has_key[i];
  return out;
}

// The record goes first: an id the store refuses throws before the key is touched, and an
// interruption in between leaves a spare key, not a record without its key.
void backup_forget_repository(const std::string& id, SyncService& service) {
  {
    auto store = service.lock_sync_store();
    value_or_throw(forget_repository(*store, id));
  }
  service.forget_secret(backup_key_entry(id));
  service.emit_sync_changed();
}

void backup_save_key_file(const std::string& repository_id, const std::string& path, SyncService& service) {
  if (path.find('\0') != std::string::npos) throw make_sync_error(kNulInPath);
  const records::Repository repository = copy_repository(service, repository_id);
  auto key = service.secrets().read_secret(backup_key_entry(repository.id));
  if (!key) throw make_sync_error(kKeyNotOnComputer);
  const KeyFile file = records::backup::make_key_file(
      repository.name, key_file_repository(service, repository.place.place), *key, engines::key_fingerprint(*key));
  // A relative path would depend on the process's working directory, which the user does not see.
  if (!std::filesystem::path(path).is_absolute()) throw make_sync_error(kChooseKeyFilePath);
  records::backup::save_key_file(path, file);
  {
    auto store = service.lock_sync_store();
    // The time is noted only after the write has returned, under a new lock, since the one in
    // `copy_repository` ended there.
    value_or_throw(mark_key_saved(*store, repository.id, unix_now()));
  }
  service.emit_sync_changed();
}

records::backup::KeyFileSummary backup_read_key_file(const std::string& path) {
  auto file = read_key_file(path);
  if (!file) throw make_sync_error(file.error());
  return records::backup::summary_of(*file);
}

// Looks for a record at the place, proves the key by opening the repository, then stores key and
// record. Until the proof succeeds nothing is stored, so a failed import changes nothing here.
records::Repository backup_import_key_file(const std::string& path, const records::Place& chosen,
                                           SyncService& service) {
  auto file = read_key_file(path);
  if (!file) throw make_sync_error(file.error());
  const records::Place place = import_place(*file, chosen);
  std::string label;
  {
    auto store = service.lock_sync_store();
    value_or_throw(store->usable());
    label = place_label(&store->data(), place);
    if (const auto* known = repository_at(store->data(), place)) {
      if (known->fingerprint != file->fingerprint) throw make_sync_error(kAnotherKeyHere);
      // Already imported: the record is answered unchanged and no event is sent. If only the key
      // is missing, the import goes on and puts it back.
      if (service.secrets().has_secret(backup_key_entry(known->id))) return *known;
    }
  }
  // Trimmed once, so that the password tried below and the key stored later come from the same
  // text.
  const std::string key(trim_unicode_whitespace(file->key));
  const auto env = value_or_throw(repository_environment_for_place(service, place, engines::derive_engine_password(key)));
  if (!value_or_throw(engines::check_repository(env))) {
    throw make_sync_error(
        fmt::format("No encrypted backup was found in {}. Check that you chose the right place.", label));
  }
  records::Repository repository;
  {
    auto store = service.lock_sync_store();
    value_or_throw(store->usable());
    // Looked up again because the lock was free during the check. Keeping a known id stores the
    // key under the entry that the existing record already points to.
    const auto* known = repository_at(store->data(), place);
    repository.id = known ? known->id : random_uuid_v4();
  }
  const std::int64_t now = unix_now();
  repository.name = file->name;
  repository.place = records::SavedPlace{place};
  repository.fingerprint = file->fingerprint;
  repository.created_at = now;
  repository.key_saved_at = now;
  repository.imported = true;
  // The key goes before the record, so a refusal by the credential store leaves no new record
  // without a key.
  value_or_throw(service.secrets().store_secret(backup_key_entry(repository.id), key));
  {
    auto store = service.lock_sync_store();
    value_or_throw(import_repository(*store, repository));
  }
  service.emit_sync_changed();
  return repository;
}

std::vector<records::backup::Snapshot> backup_list_snapshots(const std::string& repository_id, SyncService& service) {
  const auto opened = value_or_throw(open_repository_by_id(service, repository_id));
  return value_or_throw(engines::list_snapshots(opened.env, std::string(engines::kSnapshotTag)));
}

}  // namespace quelt::syncjobs
