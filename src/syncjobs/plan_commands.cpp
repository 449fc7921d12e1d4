/*
 * Carries out the commands on backup plans: list, save, delete, switch on or off, run, approve,
 * read history and cancel. Failures leave as exceptions, since the expected results of the helpers
 * are unwrapped by value_or_throw. The store is locked in short blocks, and secrets, staging
 * folders and change notices are handled after the lock is released. A source's secret stays
 * outside the plan, in the credential store under a key made from the plan's id, so save and
 * delete have to keep the two in step.
 */
#include "syncjobs/plan_commands.hpp"

#include <algorithm>
#include <filesystem>

#include "engines/rclone/engine.hpp"
#include "engines/rclone/run_helpers.hpp"
#include "syncjobs/model.hpp"
#include "syncjobs/place_ready.hpp"
#include "syncjobs/run_reporter.hpp"
#include "syncjobs/runs.hpp"
#include "syncjobs/service.hpp"
#include "syncjobs/store.hpp"

namespace quelt::syncjobs {
namespace {

// Save, list and delete all build the key here. A different form in one of them would lose track
// of secrets already stored.
std::string source_secret_key(std::string_view plan_id) {
  return std::string(kSourceSecretPrefix) + std::string(plan_id);
}

// The checks of the plan's places and server-image references that need the outside world.
void check_plan_places(const records::PlanSpec& spec, SyncService& service) {
  // The source is asked as a place that is only read, so a cloud drive signed in read-only passes.
  // check_place_ready locks the store itself for a connection, so no store lock is held around
  // these calls.
  if (const auto place = clone_place(spec.source)) value_or_throw(check_place_ready(service, *place, false, false));
  if (const auto* image = std::get_if<records::ImageSource>(&spec.source)) {
    if (image->platform == records::ImagePlatform::Kvm || image->platform == records::ImagePlatform::Lvm) {
      auto store = service.lock_sync_store();
      const records::Connection* connection = value_or_throw(find_connection(*store, image->connection_id));
      // The id alone does not tell the kind of connection, so a stored one that is not SFTP is
      // refused here.
      if (!std::holds_alternative<records::SftpConnection>(connection->kind)) throw make_sync_error(kChooseSftp);
    } else if (image->platform == records::ImagePlatform::Collector) {
      auto store = service.lock_sync_store();
      value_or_throw(find_collector_link(*store, image->collector_id));
    }
  }
  for (const auto& target : spec.targets) {
    // A local destination is not looked up, so one that does not exist yet passes here, while a
    // local source has to exist.
    if (std::holds_alternative<records::LocalPlace>(target.destination)) continue;
    value_or_throw(check_place_ready(service, target.destination, true, target.engine == records::Engine::Encrypted));
  }
}

// The plan's patterns as the sync engine reads them, for a plan whose files it copies: each field
// asked on its own, so that the message names it. Without an engine nothing is asked (its runs
// then say that the engine is missing).
void check_patterns_readable(const records::PlanSpec& spec, SyncService& service) {
  // Databases and server images have no clone place, so their plans are not asked about, nor are
  // plans with only encrypted targets.
  const bool copies_files =
      clone_place(spec.source) &&
      std::ranges::any_of(spec.targets, [](const records::Target& t) { return t.engine == records::Engine::Files; });
  if (!copies_files || (spec.exclude.empty() && spec.include.empty())) return;
  auto engine = engines::open_sync_engine(service.data_dir());
  if (!engine) return;
  const auto refuse_field = [&](std::string_view field, const std::vector<std::string>& args) {
    if (auto reason = engines::unreadable_filters(*engine, args)) {
      throw make_sync_error(unreadable_pattern_text(field, *reason));
    }
  };
  // The other list is passed empty, so a reason can only come from the named field. When both are
  // unreadable, the exclude field is reported.
  if (!spec.exclude.empty()) refuse_field("Skip these files", engines::filter_args({}, spec.exclude));
  if (!spec.include.empty()) refuse_field("Only these files", engines::filter_args(spec.include, {}));
}

}  // namespace

bool source_needs_secret(const records::Source& source) {
  if (const auto* db = std::get_if<records::DatabaseSource>(&source)) return !db->windows_auth;
  if (const auto* image = std::get_if<records::ImageSource>(&source)) {
    return image->platform == records::ImagePlatform::Openstack;
  }
  return false;
}

std::vector<records::backup::PlanSummary> sync_list_jobs(SyncService& service) {
  // Works on a copy of the plans, so the lock is free before the credential store and the running
  // runs are asked.
  std::vector<records::StoredPlan> stored;
  {
    auto store = service.lock_sync_store();
    value_or_throw(store->usable());
    stored = store->data().jobs;
  }
  // The sources' secrets, asked of the credential store at once and outside the store's lock.
  std::vector<std::size_t> asked;
  std::vector<std::string> keys;
  for (std::size_t i = 0; i < stored.size(); ++i) {
    if (!source_needs_secret(stored[i].spec.source)) continue;
    asked.push_back(i);
    keys.push_back(source_secret_key(stored[i].id));
  }
  const std::vector<bool> found = service.secrets().has_secrets(keys);
  std::vector<bool> has_secret(stored.size(), false);
  // Puts the answers back at their plans' positions. If only plans 0 and 2 of three need a secret,
  // asked is {0, 2}, and found[1] sets has_secret[2]; plan 1 stays false.
  for (std::size_t n = 0; n < asked.size(); ++n) has_secret[asked[n]] = found[n];
  std::vector<records::backup::PlanSummary> plans;
  plans.reserve(stored.size());
  for (std::size_t i = 0; i < stored.size(); ++i) {
    plans.push_back(records::backup::plan_summary(stored[i], service.list_running_runs(stored[i].id), has_secret[i]));
  }
  return plans;
}

// Every check that can refuse the plan runs before save_plan, so a refusal leaves the stored plan
// and its secret as they were. The rules that need only the plan come first, then those that ask
// the file system, the engine and the service.
records::StoredPlan sync_save_job(const std::optional<std::string>& id, records::PlanSpec spec,
                                  const std::optional<std::string>& source_secret, SyncService& service) {
  records::assign_missing_target_ids(spec);
  value_or_throw(validate_plan(spec));
  value_or_throw(check_places_apart(spec));
  check_patterns_readable(spec, service);
  check_plan_places(spec, service);
  if (id && service.plan_has_running_run(*id)) throw make_sync_error(kWaitForRun);
  std::optional<std::string> secret = source_secret;
  // An empty secret counts as none given, so saving with a blank field keeps the secret already
  // stored.
  if (secret && secret->empty()) secret.reset();
  if (secret && secret->size() > kMaxSourceSecretBytes) throw make_sync_error(kPasswordTooLong);

  records::StoredPlan saved;
  {
    auto store = service.lock_sync_store();
    value_or_throw(store->usable());
    // Checked under the same lock as the save, so no other plan can change between the comparison
    // and the write.
    value_or_throw(check_outside_encrypted_backups(spec, id, store->data()));
    saved = value_or_throw(save_plan(*store, id, std::move(spec), unix_now()));
  }
  // A new plan has its id only after the save, and spec has been moved from, so the rest reads
  // saved.
  const std::string key = source_secret_key(saved.id);
  // A plan changed to a source without a secret, for example a database now using Windows sign-in,
  // drops its old one. If a secret is needed but none was given, neither branch runs.
  if (!source_needs_secret(saved.spec.source)) {
    service.forget_secret(key);
  } else if (secret) {
    value_or_throw(service.secrets().store_secret(key, *secret));
  }
  service.emit_sync_changed();
  return saved;
}

// The plan leaves the store first. If that fails, the exception ends the command with the secret
// and the staging folder still in place.
void sync_delete_job(const std::string& id, SyncService& service) {
  if (service.plan_has_running_run(id)) throw make_sync_error(kCancelBeforeDelete);
  {
    auto store = service.lock_sync_store();
    value_or_throw(delete_plan(*store, id));
  }
  service.forget_secret(source_secret_key(id));
  std::error_code ec;
  // The error code is not read, so a staging folder that cannot be removed does not fail the
  // delete.
  std::filesystem::remove_all(service.plan_staging_folder(id), ec);
  service.emit_sync_changed();
}

void sync_set_job_enabled(const std::string& id, bool enabled, SyncService& service) {
  {
    auto store = service.lock_sync_store();
    // Running runs are not asked about here, unlike in save and delete.
    value_or_throw(set_plan_enabled(*store, id, enabled, unix_now()));
  }
  service.emit_sync_changed();
}

std::vector<std::string> sync_run_job(const std::string& id, const std::optional<std::string>& target_id,
                                      const std::shared_ptr<SyncService>& service) {
  return value_or_throw(start_plan_targets(service, id, target_id, records::RunTrigger::Manual));
}

std::string sync_approve_blocked(const std::string& id, const std::string& target_id,
                                 const std::shared_ptr<SyncService>& service) {
  // Approving starts a run of this one target, told from a manual run by its trigger.
  return value_or_throw(start_run(service, id, target_id, records::RunTrigger::Approved));
}

std::vector<records::RunRecord> sync_list_history(const std::optional<std::string>& job_id, SyncService& service) {
  auto store = service.lock_sync_store();
  value_or_throw(store->usable());
  std::vector<records::RunRecord> records;
  const auto& history = store->data().history;
  // Walks from the back, so the record added last comes first. With a job id given, records that
  // carry none are left out.
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (!job_id || (it->job_id && *it->job_id == *job_id)) records.push_back(*it);
  }
  return records;
}

void sync_cancel_run(const std::string& id, SyncService& service) { value_or_throw(service.cancel_runs(id)); }

}  // namespace quelt::syncjobs
