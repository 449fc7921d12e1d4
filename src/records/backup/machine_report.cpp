/*
 * Describes this machine's backup plans for publishing and reads such reports back.
 * `machine_report` walks every target of every plan and lets `plan_report` combine the plan's
 * settings, the target's last state and the matching repository into one entry. The display
 * helpers turn sources and places into readable text, looking up connection names in the same
 * data. The overlap helpers decide whether a target's data also has a copy elsewhere.
 * `read_machine_reports` goes the other way, from texts to a list sorted by machine name.
 */
#include "records/backup/machine_report.hpp"

#include <algorithm>
#include <sys/utsname.h>

#include "base/text.hpp"

namespace quelt::records {
namespace {

std::string connection_label(std::string_view id, const std::vector<Connection>& connections) {
  for (const auto& c : connections) {
    if (c.id == id) return c.name + " (" + std::string(connection_kind_label(c.kind)) + ")";
  }
  // An id with no saved connection still yields a readable label instead of failing the report.
  return "connection";
}

std::string connection_text(std::string_view id, std::string_view path, const std::vector<Connection>& connections) {
  // Leading slashes are removed and one is put back, so "data" and "/data" both show as ": /data".
  return connection_label(id, connections) + ": /" + std::string(without_leading_slashes(path));
}

std::string storage_text(const QueltPlace& place) { return place.bucket + "/" + place.prefix; }

std::string joined(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out += ", ";
    out += n;
  }
  return out;
}

// The source as a place, when it is one.
std::optional<Place> place_of(const Source& source) {
  // Databases and machine images have no place and fall through to `nullopt`; callers use that to
  // tell the two groups apart.
  if (const auto* s = std::get_if<LocalSource>(&source)) return LocalPlace{s->path};
  if (const auto* s = std::get_if<ConnectionSource>(&source)) return ConnectionPlace{s->connection_id, s->path};
  if (const auto* s = std::get_if<QueltPlace>(&source)) return *s;
  return std::nullopt;
}

// The result points into `plan` and is null when the target has no recorded state.
const TargetState* state_of(const StoredPlan& plan, const std::string& target_id) {
  for (const auto& s : plan.targets) {
    if (s.target_id == target_id) return &s;
  }
  return nullptr;
}

// Looks for another target that holds the same data at a different destination. It compares
// settings only, not whether the other plan is enabled or has run.
bool has_second_copy(const SyncData& data, std::size_t plan_index, std::size_t target_index) {
  const StoredPlan& plan = data.jobs[plan_index];
  const Target& target = plan.spec.targets[target_index];
  for (std::size_t p = 0; p < data.jobs.size(); ++p) {
    const StoredPlan& other = data.jobs[p];
    for (std::size_t t = 0; t < other.spec.targets.size(); ++t) {
      if (p == plan_index && t == target_index) continue;
      // A second target writing to the very same destination adds no further copy.
      if (other.spec.targets[t].destination == target.destination) continue;
      // Targets of one plan share its source, so a different destination is enough.
      if (p == plan_index) return true;
      if (sources_overlap(other.spec.source, plan.spec.source)) return true;
      // This catches chained copies: if this target writes to a folder and another plan backs up
      // that folder, the data reaches a second destination even though the two sources differ.
      if (const auto place = place_of(other.spec.source); place && places_overlap(*place, target.destination))
        return true;
    }
  }
  return false;
}

}  // namespace

std::string report_os_name() {
  utsname names{};
  // When `uname` fails, the text becomes "linux unknown".
  std::string machine = uname(&names) == 0 ? names.machine : "unknown";
  return "linux " + machine;
}

std::string place_display_text(const Place& place, const std::vector<Connection>& connections) {
  if (const auto* p = std::get_if<LocalPlace>(&place)) return p->path;
  if (const auto* p = std::get_if<ConnectionPlace>(&place)) return connection_text(p->connection_id, p->path, connections);
  return storage_text(std::get<QueltPlace>(place));
}

std::string source_display_text(const Source& source, const std::vector<Connection>& connections) {
  if (const auto place = place_of(source)) return place_display_text(*place, connections);
  if (const auto* db = std::get_if<DatabaseSource>(&source)) {
    // Indexed by the enum's numeric value, so the names must follow the order of the enumerators,
    // and a new engine needs an entry here. The platform table below works the same way.
    static constexpr std::string_view kEngines[] = {"PostgreSQL", "MySQL / MariaDB", "SQL Server", "MongoDB"};
    const std::string names = db->databases.empty() ? "all databases" : joined(db->databases);
    return std::string(kEngines[static_cast<std::size_t>(db->engine)]) + " " + db->host + ":" +
           std::to_string(db->port) + " (" + names + ")";
  }
  const auto& image = std::get<ImageSource>(source);
  static constexpr std::string_view kPlatforms[] = {"Kvm", "Openstack", "Lvm", "Collector"};
  return std::string(kPlatforms[static_cast<std::size_t>(image.platform)]) + " " + joined(image.machines);
}

bool sources_overlap(const Source& a, const Source& b) {
  const auto pa = place_of(a);
  const auto pb = place_of(b);
  if (pa && pb) return places_overlap(*pa, *pb);
  // A place never overlaps a database or an image. Two sources without a place overlap only when
  // they are equal, so the same server with a different database list counts as separate.
  if (pa || pb) return false;
  return a == b;
}

PlanReport plan_report(const SyncData& data, std::size_t plan_index, std::size_t target_index) {
  // Neither index is checked, so callers must pass positions that exist, as the loops in
  // `machine_report` do.
  const StoredPlan& plan = data.jobs[plan_index];
  const Target& target = plan.spec.targets[target_index];
  // Both tables are indexed by the variant's `index()`, so their order must match the order of
  // alternatives in `Source` and `Place`.
  static constexpr std::string_view kSourceKinds[] = {"local", "connection", "storage", "database", "image"};
  static constexpr std::string_view kPlaceKinds[] = {"local", "connection", "storage"};
  PlanReport r;
  r.id = plan.id;
  r.target_id = target.id;
  r.name = plan.spec.name;
  r.data_kind = plan.spec.data_kind;
  r.engine = target.engine;
  r.source_kind = std::string(kSourceKinds[plan.spec.source.index()]);
  r.schedule = target.schedule;
  r.enabled = plan.enabled;
  r.created_at = plan.created_at;
  r.source = source_display_text(plan.spec.source, data.connections);
  r.destination = place_display_text(target.destination, data.connections);
  r.destination_kind = std::string(kPlaceKinds[target.destination.index()]);
  if (const auto* storage = std::get_if<QueltPlace>(&target.destination)) {
    r.bucket = storage->bucket;
    r.prefix = storage->prefix;
  }
  // A target without a state keeps the report's default values for its last run, last success and
  // block.
  if (const TargetState* state = state_of(plan, target.id)) {
    if (state->last_run) {
      r.last_status = state->last_run->status;
      // A run still in progress has no finish time, so its start time is shown instead.
      r.last_run_at = state->last_run->finished_at.value_or(state->last_run->started_at);
    }
    r.last_success_at = state->last_success_at;
    r.blocked = state->blocked.has_value();
  }
  r.second_copy = has_second_copy(data, plan_index, target_index);
  // Retention and the saved key are filled in only for encrypted targets. The repository is found
  // by comparing its place with the destination, and if none matches, `key_saved` is false.
  if (target.engine == Engine::Encrypted) {
    r.retention = target.retention;
    const auto known = std::ranges::find_if(data.repositories,
                                            [&](const Repository& repo) { return repo.place.place == target.destination; });
    r.key_saved = known != data.repositories.end() && known->key_saved_at.has_value();
  }
  return r;
}

MachineReport machine_report(const SyncData& data, const ReportingMachine& machine, std::int64_t published_at) {
  MachineReport report;
  report.machine_id = machine.machine_id;
  const std::string_view trimmed = trim_unicode_whitespace(machine.machine_name);
  // A name that is empty or only whitespace falls back to the host name.
  report.machine_name = trimmed.empty() ? machine.host_name : std::string(trimmed);
  report.os = machine.os;
  report.app_version = machine.app_version;
  report.published_at = published_at;
  for (std::size_t p = 0; p < data.jobs.size(); ++p) {
    // The list holds one entry per target, not per plan: plans with 2 and 3 targets give 5
    // entries, with the plan's own fields repeated.
    for (std::size_t t = 0; t < data.jobs[p].spec.targets.size(); ++t) report.plans.push_back(plan_report(data, p, t));
  }
  return report;
}

std::vector<MachineReport> read_machine_reports(const std::vector<std::string>& texts) {
  std::vector<std::pair<std::string, MachineReport>> keyed;
  for (const auto& text : texts) {
    auto report = read_text<MachineReport>(text);
    // Texts that do not parse or carry another format are left out without an error, so one bad
    // report does not hide the others.
    if (!report || report->format != kMachineReportFormat) continue;
    std::string key = unicode_lower(report->machine_name);
    keyed.emplace_back(std::move(key), std::move(*report));
  }
  // The lowercase key is computed once per report and makes the order ignore case. The stable sort
  // keeps machines with the same name in their input order.
  std::ranges::stable_sort(keyed, {}, &std::pair<std::string, MachineReport>::first);
  std::vector<MachineReport> out;
  out.reserve(keyed.size());
  for (auto& [key, report] : keyed) out.push_back(std::move(report));
  return out;
}

}  // namespace quelt::records
