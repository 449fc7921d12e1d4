/*
 * Changes the saved sync data: plans and their target states, the run history, connections,
 * repositories, reporting settings and collector links. Most changes run through one helper that
 * edits a copy and saves it whole, so a refusal leaves the stored data as it was. A plan's run is
 * written twice, first as running and later with its result, both in the history and in the state
 * of its target; runs left open by an earlier process are ended by a separate pass. No function
 * here takes a lock, so the caller has to hold the store for the length of the call.
 */
#include "syncjobs/store.hpp"

#include <algorithm>
#include <utility>

#include "base/uuid.hpp"
#include "records/backup/legacy_plans.hpp"
#include "syncjobs/model.hpp"
#include "syncjobs/schedule.hpp"

namespace quelt::syncjobs {
namespace {

using records::SyncData;

std::unexpected<AppError> store_refuse(std::string_view text) { return std::unexpected(make_sync_error(text)); }

// The save pattern around one change: `change` works on a copy of the data and answers nothing, or
// the refusal that leaves everything as it was.
template <class Change>
std::expected<void, AppError> change_store(SyncStore& store, Change&& change) {
  // Asked first, so that a store that cannot be used is neither copied nor written over.
  if (auto ok = store.usable(); !ok) return ok;
  SyncData data = store.data();
  if (std::expected<void, AppError> changed = std::forward<Change>(change)(data); !changed) return changed;
  // A failed save becomes the result of the whole change. Callers that fill a variable inside
  // `change` must therefore look at the result before they hand that variable on.
  return store.save(std::move(data));
}

// The pointer leads into `data.jobs` and holds only until that vector gains or loses an element;
// null means that the id is unknown.
records::StoredPlan* find_plan_in(SyncData& data, std::string_view plan_id) {
  const auto it = std::ranges::find(data.jobs, plan_id, &records::StoredPlan::id);
  return it == data.jobs.end() ? nullptr : &*it;
}

records::TargetState* find_state_in(records::StoredPlan& plan, std::string_view target_id) {
  const auto it = std::ranges::find(plan.targets, target_id, &records::TargetState::target_id);
  return it == plan.targets.end() ? nullptr : &*it;
}

// The names "Photos" and "Mail" give "Used by Photos, Mail. Delete or change those plans first."
// The callers ask only with at least one name.
std::string used_by_text(const std::vector<std::string>& names) {
  std::string text = "Used by ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) text += ", ";
    text += names[i];
  }
  return text + ". Delete or change those plans first.";
}

// A run that ended with a warning counts as a success: it sets the time of the last success and
// lifts a block just as a completed one does.
bool is_success(records::RunStatus status) {
  return status == records::RunStatus::Completed || status == records::RunStatus::Warning;
}

// The next run of one target state from `now`, or none when the target or the plan's schedule no
// longer runs it.
std::optional<std::int64_t> next_run_of(const records::StoredPlan& plan, std::string_view target_id, std::int64_t now,
                                        std::optional<std::int64_t> last_start) {
  if (!plan.enabled) return std::nullopt;
  const auto* target = find_target(plan.spec, target_id);
  if (!target) return std::nullopt;
  return next_run_time(target->schedule, now, last_start);
}

// The message is chosen by `job_id`: a plan's run carries the id of its plan, while a snapshot
// restore is recorded without one.
void end_interrupted(records::RunRecord& record, std::int64_t now) {
  record.status = records::RunStatus::Failed;
  record.finished_at = now;
  record.message = std::string(record.job_id ? kInterruptedRun : kInterruptedRestore);
}

}  // namespace

// ---- plans
// ------------------------------------------------------------------------------------

std::expected<records::StoredPlan, AppError> save_plan(SyncStore& store, const std::optional<std::string>& plan_id,
                                                       records::PlanSpec spec, std::int64_t now) {
  // Filled inside the change and returned only after the save went through, so the caller sees the
  // plan as stored, with its id and next runs.
  records::StoredPlan saved;
  auto changed = change_store(store, [&](SyncData& data) -> std::expected<void, AppError> {
    if (!plan_id) {
      // The limit applies to new plans only; with the list full, an existing plan can still be
      // edited.
      if (data.jobs.size() >= records::kMaxPlans) return store_refuse(kTooManyPlans);
      records::StoredPlan plan;
      plan.id = random_uuid_v4();
      plan.spec = std::move(spec);
      plan.enabled = true;
      plan.created_at = now;
      plan.updated_at = now;
      // The states are matched to the targets before the next runs are set, because the next run
      // is a field of the state.
      records::reconcile_target_states(plan);
      set_next_runs(plan, now);
      data.jobs.push_back(plan);
      saved = std::move(plan);
      return {};
    }
    records::StoredPlan* plan = find_plan_in(data, *plan_id);
    if (!plan) return store_refuse(kPlanNotFound);
    // A block and the remembered source size were both measured on the old source. With another
    // source they say nothing, so they are dropped for all targets of the plan.
    if (!(plan->spec.source == spec.source)) {
      for (auto& state : plan->targets) {
        state.blocked.reset();
        state.last_source_bytes.reset();
      }
    }
    // Compares with the old spec, so it has to run before the new one is moved in below. An
    // unchanged target keeps its block and a changed one loses it, but the remembered size goes
    // only with a new destination: a new schedule alone lifts the block and keeps the size.
    for (const auto& target : spec.targets) {
      const records::Target* before = find_target(plan->spec, target.id);
      if (before && *before == target) continue;
      if (records::TargetState* state = find_state_in(*plan, target.id)) {
        state->blocked.reset();
        if (!before || !(before->destination == target.destination)) state->last_source_bytes.reset();
      }
    }
    // The id, `created_at` and `enabled` are left alone, so a plan that was switched off stays off
    // after an edit.
    plan->spec = std::move(spec);
    records::reconcile_target_states(*plan);
    plan->updated_at = now;
    set_next_runs(*plan, now);
    saved = *plan;
    return {};
  });
  if (!changed) return std::unexpected(std::move(changed.error()));
  return saved;
}

std::expected<void, AppError> delete_plan(SyncStore& store, std::string_view plan_id) {
  return change_store(store, [&](SyncData& data) -> std::expected<void, AppError> {
    const auto it = std::ranges::find(data.jobs, plan_id, &records::StoredPlan::id);
    if (it == data.jobs.end()) return store_refuse(kPlanNotFound);
    // Takes the plan with its target states; its records in the history stay.
    data.jobs.erase(it);
    return {};
  });
}

std::expected<void, AppError> set_plan_enabled(SyncStore& store, std::string_view plan_id, bool enabled,
                                               std::int64_t now) {
  return change_store(store, [&](SyncData& data) -> std::expected<void, AppError> {
    records::StoredPlan* plan = find_plan_in(data, plan_id);
    if (!plan) return store_refuse(kPlanNotFound);
    // Only switching on needs a schedule, since a plan with nothing but manual targets would have
    // no time to start by itself. none_of is also true for an empty list, so a plan without
    // targets is refused in the same way.
    if (enabled && std::ranges::none_of(plan->spec.targets, [](const records::Target& t) {
          return !std::holds_alternative<records::ManualSchedule>(t.schedule);
        })) {
      return store_refuse(kNoSchedule);
    }
    plan->enabled = enabled;
    set_next_runs(*plan, now);
    return {};
  });
}

// ---- runs
// -------------------------------------------------------------------------------------

std::expected<records::StoredPlan, AppError> record_run_start(SyncStore& store, std::string_view plan_id,
                                                              std::string_view target_id, std::string_view run_id,
                                                              records::RunTrigger trigger, std::int64_t started_at) {
  records::StoredPlan started;
  auto changed = change_store(store, [&](SyncData& data) -> std::expected<void, AppError> {
    records::StoredPlan* plan = find_plan_in(data, plan_id);
    if (!plan) return store_refuse(kPlanNotFound);
    records::TargetState* state = find_state_in(*plan, target_id);
    // The target in the spec and its state are kept in separate lists, and a start needs both: the
    // one says what to run, the other takes the record.
    if (!find_target(plan->spec, target_id) || !state) return store_refuse(kTargetNotInPlan);
    // An approval answers a blocked run, so it is refused once the block is gone. The block is not
    // lifted here but when the approved run succeeds, so a failed attempt can be approved again.
    if (trigger == records::RunTrigger::Approved && !state->blocked) return store_refuse(kNoBlockedRun);
    records::RunRecord record;
    record.id = std::string(run_id);
    record.job_id = plan->id;
    record.target_id = std::string(target_id);
    // The name is copied into the record, so the history stays readable after the plan is renamed
    // or deleted.
    record.name = plan->spec.name;
    record.trigger = trigger;
    record.started_at = started_at;
    record.status = records::RunStatus::Running;
    record.message = std::string(kWaitingToStart);
    // The state gets a copy first, because the history takes the record by move two lines below.
    state->last_run = record;
    // No next run is shown while this one is under way. It is worked out again with the result, or
    // by finish_interrupted_runs if no result ever came.
    state->next_run.reset();
    records::add_history_record(data.history, std::move(record));
    started = *plan;
    return {};
  });
  if (!changed) return std::unexpected(std::move(changed.error()));
  return started;
}

std::expected<void, AppError> record_run_result(SyncStore& store, std::string_view plan_id, std::string_view target_id,
                                                records::RunRecord record, std::int64_t now) {
  return change_store(store, [&](SyncData& data) -> std::expected<void, AppError> {
    // The plan or the target may have been removed while the run was going on. The result is then
    // no error; it goes into the history alone.
    if (records::StoredPlan* plan = find_plan_in(data, plan_id)) {
      if (records::TargetState* state = find_state_in(*plan, target_id)) {
        state->last_run = record;
        // A failed or cancelled run takes neither branch, so an earlier block, the last success
        // and the remembered size stay as they were.
        if (is_success(record.status)) {
          state->last_success_at = record.finished_at;
          state->blocked.reset();
          // The size is remembered from successful runs only; what a blocked run measured must not
          // become the figure that later runs are held against.
          if (record.guard) state->last_source_bytes = record.guard->source_bytes;
        } else if (record.status == records::RunStatus::Blocked) {
          if (record.guard) {
            // Keeps what the guard found next to the run's id, so the block can be shown and
            // approved later. A record without a finish time gets `now`.
            state->blocked = records::BlockedRun{record.id, record.finished_at.value_or(now), *record.guard};
          } else {
            state->blocked.reset();
          }
        }
        // Worked out from the plan as it is stored now, so one switched off during the run gets no
        // next run.
        state->next_run = next_run_of(*plan, target_id, now, record.started_at);
      }
    }
    records::add_history_record(data.history, std::move(record));
    return {};
  });
}

// Touches the history alone. It serves runs that belong to no plan, such as a snapshot restore,
// which has no target state to update.
std::expected<void, AppError> store_run_record(SyncStore& store, records::RunRecord record) {
  return change_store(store, [&](SyncData& data) -> std::expected<void, AppError> {
    records::add_history_record(data.history, std::move(record));
    return {};
  });
}

// Takes each record still marked as running for one whose process is gone. It therefore belongs at
// the start, before any new run is recorded; later it would end live runs as failed.
std::expected<std::size_t, AppError> finish_interrupted_runs(SyncStore& store, std::int64_t now) {
  if (auto ok = store.usable(); !ok) return std::unexpected(ok.error());
  const auto running = [](const records::RunRecord& r) { return r.status == records::RunStatus::Running; };
  const auto& stored = store.data();
  // The usual start has nothing to end: the store is not copied then.
  const bool any = std::ranges::any_of(stored.history, running) ||
                   std::ranges::any_of(stored.jobs, [&](const records::StoredPlan& plan) {
                     return std::ranges::any_of(plan.targets, [&](const records::TargetState& state) {
                       return state.last_run && running(*state.last_run);
                     });
                   });
  if (!any) return 0;
  // Counts changed entries and not runs: an interrupted plan run found both in the history and in
  // its target's state adds 2, a restore found only in the history adds 1.
  std::size_t ended = 0;
  SyncData data = stored;
  for (auto& record : data.history) {
    if (record.status != records::RunStatus::Running) continue;
    end_interrupted(record, now);
    ++ended;
  }
  for (auto& plan : data.jobs) {
    for (auto& state : plan.targets) {
      if (!state.last_run || state.last_run->status != records::RunStatus::Running) continue;
      end_interrupted(*state.last_run, now);
      // The start of the run had cleared the next run. Without this line a scheduled target would
      // stay without one until the plan was changed or run again.
      state.next_run = next_run_of(plan, state.target_id, now, state.last_run->started_at);
      ++ended;
    }
  }
  if (ended == 0) return ended;
  if (auto saved = store.save(std::move(data)); !saved) return std::unexpected(std::move(saved.error()));
  return ended;
}

// ---- connections
// ------------------------------------------------------------------------------

std::expected<void, AppError> save_connection(SyncStore& store, records::Connection connection) {
  return change_store(store, [&](SyncData& data) -> std::expected<void, AppError> {
    const auto it = std::ranges::find(data.connections, connection.id, &records::Connection::id);
    // A known id is replaced in place, so the connection keeps its position and the limit below
    // does not apply to it.
    if (it != data.connections.end()) {
      *it = std::move(connection);
      return {};
    }
    if (data.connections.size() >= records::kMaxConnections) return store_refuse(kTooManyConnections);
    data.connections.push_back(std::move(connection));
    return {};
  });
}

std::expected<void, AppError> delete_connection(SyncStore& store, std::string_view connection_id) {
  return change_store(store, [&](SyncData& data) -> std::expected<void, AppError> {
    std::vector<std::string> users;
    for (const auto& plan : data.jobs) {
      // A plan can use a connection on either side, as a source or as a target. All plans are gone
      // through before refusing, so the message names each user, and a plan that uses it on both
      // sides is named once.
      const auto sources = source_connection_ids(plan.spec.source);
      const bool by_source = std::ranges::find(sources, connection_id) != sources.end();
      const bool by_target = std::ranges::any_of(plan.spec.targets, [&](const records::Target& t) {
        const auto* remote = std::get_if<records::ConnectionPlace>(&t.destination);
        return remote && remote->connection_id == connection_id;
      });
      if (by_source || by_target) users.push_back(plan.spec.name);
    }
    if (!users.empty()) return std::unexpected(make_sync_error(used_by_text(users)));
    // An id that is not in the list removes nothing and still succeeds, unlike an unknown plan in
    // delete_plan.
    std::erase_if(data.connections, [&](const records::Connection& c) { return c.id == connection_id; });
    return {};
  });
}

// ---- repositories
// -----------------------------------------------------------------------------

std::expected<void, AppError> add_repository(SyncStore& store, records::Repository repository) {
  return change_store(store, [&](SyncData& data) -> std::expected<void, AppError> {
    if (data.repositories.size() >= records::kMaxRepositories) return store_refuse(kTooManyRepositories);
    data.repositories.push_back(std::move(repository));
    return {};
  });
}

std::expected<void, AppError> import_repository(SyncStore& store, records::Repository repository) {
  return change_store(store, [&](SyncData& data) -> std::expected<void, AppError> {
    // The entry with the same id goes before the limit is checked, so a known repository can be
    // imported again into a full list. The imported one then stands at the end.
    std::erase_if(data.repositories, [&](const records::Repository& r) { return r.id == repository.id; });
    if (data.repositories.size() >= records::kMaxRepositories) return store_refuse(kTooManyRepositories);
    data.repositories.push_back(std::move(repository));
    return {};
  });
}

std::expected<void, AppError> mark_key_saved(SyncStore& store, std::string_view repository_id, std::int64_t now) {
  return change_store(store, [&](SyncData& data) -> std::expected<void, AppError> {
    const auto it = std::ranges::find(data.repositories, repository_id, &records::Repository::id);
    // An unknown id changes nothing and is not reported as an error.
    if (it != data.repositories.end()) it->key_saved_at = now;
    return {};
  });
}

std::expected<void, AppError> forget_repository(SyncStore& store, std::string_view repository_id) {
  return change_store(store, [&](SyncData& data) -> std::expected<void, AppError> {
    const auto it = std::ranges::find(data.repositories, repository_id, &records::Repository::id);
    if (it == data.repositories.end()) return store_refuse(kRepositoryNotFound);
    std::vector<std::string> users;
    for (const auto& plan : data.jobs) {
      // A target names its place and not a repository id, so use is found by comparing places.
      // Only encrypted targets count; one of another engine at the same place does not keep the
      // repository from being forgotten.
      if (std::ranges::any_of(plan.spec.targets, [&](const records::Target& t) {
            return t.engine == records::Engine::Encrypted && t.destination == it->place.place;
          })) {
        users.push_back(plan.spec.name);
      }
    }
    if (!users.empty()) return std::unexpected(make_sync_error(used_by_text(users)));
    // The iterator still holds, as nothing since the search has changed this vector. Only the
    // entry in the store is removed; nothing is done at the repository's place.
    data.repositories.erase(it);
    return {};
  });
}

// ---- reporting
// --------------------------------------------------------------------------------

std::expected<records::Reporting, AppError> save_reporting_settings(SyncStore& store,
                                                                    std::optional<records::QueltPlace> place,
                                                                    std::string machine_name) {
  records::Reporting saved;
  auto changed = change_store(store, [&](SyncData& data) -> std::expected<void, AppError> {
    auto& reporting = data.reporting;
    // Without a place nothing is reported any more, so an old error would stay for good. With a
    // new place it remains until the next report result replaces or clears it.
    if (!place) reporting.last_error.reset();
    reporting.place = std::move(place);
    reporting.machine_name = std::move(machine_name);
    // Made at the first save and kept afterwards, so a later change of name or place still reports
    // as the same machine.
    if (reporting.machine_id.empty()) reporting.machine_id = random_uuid_v4();
    saved = reporting;
    return {};
  });
  if (!changed) return std::unexpected(std::move(changed.error()));
  return saved;
}

std::expected<void, AppError> new_machine_id(SyncStore& store) {
  return change_store(store, [](SyncData& data) -> std::expected<void, AppError> {
    // Replaces the id even when one exists, unlike saving the settings.
    data.reporting.machine_id = random_uuid_v4();
    return {};
  });
}

std::expected<void, AppError> record_report_result(SyncStore& store, std::optional<std::string> error,
                                                   std::int64_t now) {
  return change_store(store, [&](SyncData& data) -> std::expected<void, AppError> {
    // A failure leaves `last_published_at` alone, so the time of the last good report can be read
    // beside the error. A success sets the time and clears the error.
    if (error) {
      data.reporting.last_error = std::move(error);
    } else {
      data.reporting.last_published_at = now;
      data.reporting.last_error.reset();
    }
    return {};
  });
}

// ---- collectors
// -------------------------------------------------------------------------------

std::expected<void, AppError> save_collector_link(SyncStore& store, records::backup::CollectorLink link) {
  return change_store(store, [&](SyncData& data) -> std::expected<void, AppError> {
    const auto it = std::ranges::find(data.collectors, link.id, &records::backup::CollectorLink::id);
    if (it != data.collectors.end()) {
      // Saving a known link again keeps the time of the first pairing, whatever the new value
      // carries.
      link.paired_at = it->paired_at;
      *it = std::move(link);
      return {};
    }
    if (data.collectors.size() >= kMaxCollectorLinks) return store_refuse(kTooManyCollectors);
    data.collectors.push_back(std::move(link));
    return {};
  });
}

std::expected<void, AppError> update_collector_details(SyncStore& store, std::string_view old_id,
                                                       std::string_view new_id, std::string_view name) {
  return change_store(store, [&](SyncData& data) -> std::expected<void, AppError> {
    const auto it = std::ranges::find(data.collectors, old_id, &records::backup::CollectorLink::id);
    if (it != data.collectors.end()) {
      it->id = std::string(new_id);
      it->name = std::string(name);
    }
    // Plans refer to a collector by its id, so they follow in the same change; a single save
    // leaves no moment in which a plan names the old id and the link the new one. Plans are
    // updated even when no link has the old id.
    for (auto& plan : data.jobs) {
      auto* image = std::get_if<records::ImageSource>(&plan.spec.source);
      if (image && image->collector_id == old_id) image->collector_id = std::string(new_id);
    }
    return {};
  });
}

std::expected<void, AppError> remove_collector_link(SyncStore& store, std::string_view collector_id) {
  return change_store(store, [&](SyncData& data) -> std::expected<void, AppError> {
    // Plans are not looked at here; plan_names_using_collector tells which ones still name the
    // collector. An unknown id is no error.
    std::erase_if(data.collectors, [&](const records::backup::CollectorLink& l) { return l.id == collector_id; });
    return {};
  });
}

std::vector<std::string> plan_names_using_collector(const std::vector<records::StoredPlan>& plans,
                                                    std::string_view collector_id) {
  std::vector<std::string> names;
  for (const auto& plan : plans) {
    // Only an image source can name a collector; for the other kinds get_if gives null and the
    // plan is passed over.
    const auto* image = std::get_if<records::ImageSource>(&plan.spec.source);
    if (image && image->collector_id == collector_id) names.push_back(plan.spec.name);
  }
  return names;
}

std::vector<records::backup::CollectorEntry> collector_entries(const std::vector<records::backup::CollectorLink>& links,
                                                               const std::vector<records::StoredPlan>& plans) {
  std::vector<records::backup::CollectorEntry> entries;
  entries.reserve(links.size());
  // The entries keep the order of the links, and a collector that no plan uses gets an empty list
  // of names.
  for (const auto& link : links) entries.push_back({link, plan_names_using_collector(plans, link.id)});
  return entries;
}

// ---- the older plan file
// ------------------------------------------------------------------------

std::expected<std::size_t, AppError> convert_saved_jobs(SyncStore& store, std::int64_t now) {
  if (auto ok = store.usable(); !ok) return std::unexpected(ok.error());
  // Works on the plan store directly and not through change_store. The callback judges each older
  // plan by the rules of validate_plan: a text is the reason to refuse it, no value accepts it.
  auto migrated = records::migrate_saved_jobs(*store.plan_store(), now, [](const records::PlanSpec& spec) {
    std::optional<std::string> refusal;
    if (auto valid = validate_plan(spec); !valid) refusal = valid.error().display();
    return refusal;
  });
  if (!migrated) return std::unexpected(std::move(migrated.error()));
  return migrated->converted;
}

}  // namespace quelt::syncjobs
