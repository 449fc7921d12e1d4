/*
 * Turns a place into an environment the restic helper can run with: it finds the record, reads the
 * key, derives the password and resolves how the place is reached. `open_encrypted_repository`
 * looks the place up and goes on to `open_known` or, if creating is allowed, to `create_new`; both
 * build the environment through `environment_for`. The record's id links the plan store to the
 * credential store, and a new repository is made only after its key and record are stored.
 * `run_encrypted_step` opens the target this way for a plan run and reports a failed opening as
 * that run's result.
 */
#include "syncjobs/repository_open.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/environment.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "credentials/endpoints.hpp"
#include "engines/restic/keys.hpp"
#include "engines/restic/repository_calls.hpp"
#include "s3/client_manager.hpp"
#include "syncjobs/encrypted_backup.hpp"
#include "syncjobs/place_ready.hpp"
#include "syncjobs/remotes.hpp"
#include "syncjobs/run_reporter.hpp"
#include "syncjobs/service.hpp"
#include "syncjobs/store.hpp"
#include "syncjobs/unfinished_repository.hpp"

namespace quelt::syncjobs {
namespace {


// What one look at the store gives an opening: the record at the place, if any, and the place's
// name for messages.
struct KnownPlace {
  // A copy, because the store is unlocked before the opening goes on.
  std::optional<records::Repository> repository;
  std::string label;
};

// Record and label are read under one lock, so both describe the same state of the store. A place
// without a record is no failure: `repository` stays empty and the caller decides.
std::expected<KnownPlace, AppError> look_up_place(SyncService& service, const records::Place& place) {
  auto store = service.lock_sync_store();
  if (auto usable = store->usable(); !usable) return std::unexpected(std::move(usable.error()));
  KnownPlace out;
  const auto& repositories = store->data().repositories;
  const auto found =
      std::ranges::find_if(repositories, [&](const records::Repository& r) { return r.place.place == place; });
  if (found != repositories.end()) out.repository = *found;
  out.label = place_label(&store->data(), place);
  return out;
}

// `found` points into the store, so the connection is copied while the lock is still held.
std::expected<records::Connection, AppError> copy_stored_connection(SyncService& service, std::string_view id) {
  auto store = service.lock_sync_store();
  auto found = find_connection(*store, id);
  if (!found) return std::unexpected(std::move(found.error()));
  return **found;
}

// Only a bucket needs the S3 clients. Without them a bucket fails at once, while for a folder or a
// connection an idle manager merely fills the parameter.
std::expected<bool, AppError> place_empty(SyncService& service, const records::Place& place) {
  const auto& clients = service.host().s3;
  if (clients) return place_is_empty(service, *clients, place);
  if (std::holds_alternative<records::QueltPlace>(place)) return std::unexpected(make_sync_error(kProfileGone));
  s3::S3ClientManager unused;
  return place_is_empty(service, unused, place);
}

std::expected<OpenedRepository, AppError> environment_for(SyncService& service, records::Repository repository,
                                                          std::string_view key) {
  auto env = repository_environment_for_place(service, repository.place.place, engines::derive_engine_password(key));
  if (!env) return std::unexpected(std::move(env.error()));
  // `repository` is moved only now, since the call above still reads its place.
  return OpenedRepository{std::move(*env), std::move(repository)};
}

// The known repository: its environment, and with `create` a repository there.
std::expected<OpenedRepository, AppError> open_known(SyncService& service, records::Repository repository,
                                                     const std::string& label, bool create) {
  // A new key could not open a repository made with the old one, so a missing key ends the opening
  // even with `create`.
  auto key = service.secrets().read_secret(backup_key_entry(repository.id));
  if (!key) return std::unexpected(make_sync_error(kKeyNotHere));
  auto opened = environment_for(service, std::move(repository), *key);
  // Without `create` the repository itself is not contacted here, so one that is missing shows
  // only when the caller uses the environment.
  if (!opened || !create) return opened;
  // A failed check returns as an error and is not taken for absence. Only a clear "not there"
  // leads on to making a repository.
  auto present = engines::check_repository(opened->env);
  if (!present) return std::unexpected(std::move(present.error()));
  if (*present) return opened;
  // A record whose repository was never made (its creation failed, or was killed, after the
  // record was stored).
  const records::Place& place = opened->repository.place.place;
  auto empty = place_empty(service, place);
  if (!empty) return std::unexpected(std::move(empty.error()));
  if (!*empty) {
    // What a killed creation left in a folder here is ours by the record: it goes, and the
    // repository is made again.
    const auto* local = std::get_if<records::LocalPlace>(&place);
    // Clearing is limited to a folder of this computer whose content `is_unfinished_repository`
    // recognises. Files in a bucket, on a connection, or of any other sort are left alone and the
    // opening is refused.
    if (local == nullptr || !is_unfinished_repository(local->path)) {
      return std::unexpected(make_sync_error(
          fmt::format("The folder {} has files but no encrypted backup. Choose an empty folder.", label)));
    }
    if (auto cleared = clear_unfinished_repository(local->path); !cleared) {
      return std::unexpected(make_sync_error(fmt::format(
          "The unfinished encrypted backup in {} could not be removed: {}", label, cleared.error().message())));
    }
    log::get(log::targets::kSyncjobs)->info("Removed the unfinished encrypted backup in {} that an interrupted run left; making it again",
                            local->path);
  }
  if (auto made = engines::init_repository(opened->env); !made) return std::unexpected(std::move(made.error()));
  return opened;
}

// A place without a record: a new key, record and repository.
std::expected<OpenedRepository, AppError> create_new(SyncService& service, std::string_view name,
                                                     const records::Place& place, const std::string& label) {
  // The order is checks, key, record, repository. A refusal by the checks leaves nothing stored.
  // Storing the key before the record means that no record is added for a key that could not be
  // saved. If the last step fails, key and record remain, and the next opening with `create` finds
  // the record and finishes the work in `open_known`.
  const std::string key = engines::new_backup_key();
  records::Repository repository;
  repository.id = random_uuid_v4();
  repository.name = std::string(name);
  repository.place = records::SavedPlace{place};
  repository.fingerprint = engines::key_fingerprint(key);
  repository.created_at = unix_now();
  // Passed as a copy, because `repository` is needed again for `add_repository`.
  auto opened = environment_for(service, repository, key);
  if (!opened) return opened;

  auto state = engines::repository_state(opened->env);
  if (!state) return std::unexpected(std::move(state.error()));
  // The key was made a moment ago, so a repository already at the place cannot know it; this is
  // how an existing backup shows itself.
  if (*state == engines::RepositoryState::WrongKey) {
    return std::unexpected(make_sync_error(
        fmt::format("The folder {} already holds an encrypted backup made with another key (on another computer, or "
                    "before Quelt Secure Data was reinstalled). Import its key file under Restore, or choose another "
                    "folder.",
                    label)));
  }
  if (*state == engines::RepositoryState::Missing) {
    // `Missing` says only that there is no repository, not that the place is empty. Without this
    // look, "init" could put its files among the user's own.
    auto empty = place_empty(service, place);
    if (!empty) return std::unexpected(std::move(empty.error()));
    if (!*empty) {
      return std::unexpected(make_sync_error(
          fmt::format("The folder {} already holds files. Choose an empty folder for a new encrypted backup.", label)));
    }
  }
  if (auto stored = service.secrets().store_secret(backup_key_entry(repository.id), key); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  {
    auto store = service.lock_sync_store();
    if (auto added = add_repository(*store, repository); !added) return std::unexpected(std::move(added.error()));
  }
  // The first look decides: a second look before "init" would cost one more start of restic
  // (its key derivation alone takes about half a second) and can only repeat the first answer.
  // A repository made meanwhile by someone else makes "init" fail with restic's own text.
  if (*state == engines::RepositoryState::Missing) {
    if (auto made = engines::init_repository(opened->env); !made) return std::unexpected(std::move(made.error()));
  }
  return opened;
}

// The name set in the reporting settings wins, then the host's own function, then the system's
// name. A store that failed to load or a blank name falls through instead of stopping the run: "
// Desk " gives "Desk", while a name of spaces gives the host name.
std::string machine_name_for_snapshots(SyncService& service) {
  {
    auto store = service.lock_sync_store();
    if (!store->load_error()) {
      std::string name(trim_unicode_whitespace(store->data().reporting.machine_name));
      if (!name.empty()) return name;
    }
  }
  const auto& host = service.host();
  return host.host_name ? host.host_name() : computer_host_name();
}

}  // namespace

// Saving, reading and forgetting a key all build the entry's name here. A changed form would leave
// keys that are already stored out of reach.
std::string backup_key_entry(std::string_view repository_id) {
  return fmt::format("{}{}", kBackupKeyPrefix, repository_id);
}

std::expected<engines::ResticEnv, AppError> repository_environment_for_place(SyncService& service,
                                                                             const records::Place& place,
                                                                             std::string_view password) {
  // Looked for first, so a missing program is reported before any profile or connection is read.
  auto program = engines::find_encrypted_backup_engine();
  if (!program) return std::unexpected(std::move(program.error()));
  engines::RepositoryTarget target;
  if (const auto* storage = std::get_if<records::QueltPlace>(&place)) {
    auto profile = plan_profile(service.host(), storage->profile_id);
    if (!profile) return std::unexpected(std::move(profile.error()));
    // Checked before the profile is moved into the target, so a refused endpoint does not get as
    // far as the helper's environment.
    if (auto valid = credentials::validate_profile_endpoint(*profile); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
    target = engines::StorageRepository{std::move(*profile), *storage};
  } else if (const auto* local = std::get_if<records::LocalPlace>(&place)) {
    target = engines::LocalRepository{local->path};
  } else {
    const auto& at = std::get<records::ConnectionPlace>(place);
    // A connection needs a second program: restic reaches the path through the sync engine. The
    // name "dst" has to be the same in the resolving call and in `RemoteRepository`, because the
    // section is resolved for that name.
    auto engine = engines::open_sync_engine(service.data_dir());
    if (!engine) return std::unexpected(std::move(engine.error()));
    auto connection = copy_stored_connection(service, at.connection_id);
    if (!connection) return std::unexpected(std::move(connection.error()));
    // Refused before the remote is resolved, so no settings are prepared for a kind that cannot be
    // used.
    if (is_cloud_drive(connection->kind)) return std::unexpected(make_sync_error(kCloudDriveEncrypted));
    auto resolved = resolve_destination_remote(service, *engine, "dst", place, true);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    engines::RemoteRepository remote{engine->program, "dst", std::move(resolved->section), at.path, {}};
    // Not every remote has a sink; one that exists is handed on with the target, as `resolved`
    // ends with this branch.
    if (resolved->token_sink) remote.sinks.push_back(std::move(*resolved->token_sink));
    target = std::move(remote);
  }
  return engines::restic_environment(*program, service.data_dir(), std::move(target), password);
}

// `name` is used only for a place without a record; a known backup keeps its stored name.
std::expected<OpenedRepository, AppError> open_encrypted_repository(SyncService& service, std::string_view name,
                                                                    const records::Place& place, bool create) {
  auto known = look_up_place(service, place);
  if (!known) return std::unexpected(std::move(known.error()));
  if (known->repository) return open_known(service, std::move(*known->repository), known->label, create);
  if (!create) return std::unexpected(make_sync_error(kNoKnownBackupHere));
  return create_new(service, name, place, known->label);
}

// Finds the record by its id, then opens by its place, where it is looked up once more. The lock
// ends in between because `look_up_place` takes it itself.
std::expected<OpenedRepository, AppError> open_repository_by_id(SyncService& service, std::string_view repository_id) {
  records::Repository repository;
  {
    auto store = service.lock_sync_store();
    auto found = find_repository(*store, repository_id);
    if (!found) return std::unexpected(std::move(found.error()));
    repository = **found;
  }
  return open_encrypted_repository(service, repository.name, repository.place.place, false);
}

records::RunRecord run_encrypted_step(RunReporter& reporter, const std::string& folder, bool own_folder) {
  SyncService& service = reporter.service();
  // `create` is true, so a plan's first run makes the repository. A failure here still finishes
  // the run, with the error as its outcome.
  auto opened = open_encrypted_repository(service, reporter.plan_name(), reporter.target().destination, true);
  if (!opened) return reporter.finish_run_with_error(opened.error().display());
  EncryptedBackupRequest request;
  request.env = std::move(opened->env);
  request.cancel = reporter.cancel_token();
  request.progress = reporter.progress_sink();
  request.run_id = reporter.run_id();
  request.plan = reporter.plan();
  request.target = reporter.target();
  request.source_folder = folder;
  request.host_name = machine_name_for_snapshots(service);
  // A target without a stored state leaves `previous_source_bytes` as constructed.
  if (const auto* state = find_target_state(reporter.plan(), reporter.target_id())) {
    request.previous_source_bytes = state->last_source_bytes;
  }
  request.guard_applies = own_folder;
  request.trigger = reporter.trigger();
  request.started_at = reporter.started_at();
  return run_encrypted_backup(std::move(request));
}

}  // namespace quelt::syncjobs
