#pragma once
// The machine report that each computer publishes into the reporting folder: `MachineReport`
// with one `PlanReport` per destination of every stored plan, how each value comes from the
// plan store, and what a reader of the reports keeps and in which order.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/backup/history.hpp"
#include "records/backup/plan.hpp"
#include "records/backup/plan_store.hpp"
#include "records/record.hpp"

namespace quelt::records {

inline constexpr std::string_view kMachineReportFormat = "quelt-data-machine-status";
inline constexpr std::uint32_t kMachineReportVersion = 1;
/// The folder the interface proposes for the reports.
inline constexpr std::string_view kDefaultReportsFolder = "quelt-data-reports/";
inline constexpr std::string_view kChooseReportsFolder = "Choose the reports folder first.";

/// One destination of one plan.
struct PlanReport {
  std::string id;
  std::string target_id;
  std::string name;
  DataKind data_kind = DataKind::BusinessData;
  Engine engine = Engine::Files;
  /// "local", "connection", "storage", "database" or "image".
  std::string source_kind;
  Schedule schedule;
  bool enabled = false;
  std::int64_t created_at = 0;
  std::string source;
  std::string destination;
  /// "local", "connection" or "storage".
  std::string destination_kind;
  std::string bucket;
  std::string prefix;
  std::optional<RunStatus> last_status;
  std::optional<std::int64_t> last_run_at;
  std::optional<std::int64_t> last_success_at;
  bool blocked = false;
  bool second_copy = false;
  /// Only for an encrypted destination.
  std::optional<Retention> retention;
  /// Only for an encrypted destination.
  std::optional<bool> key_saved;
  friend bool operator==(const PlanReport&, const PlanReport&) = default;
};
constexpr auto record_layout(std::type_identity<PlanReport>) {
  using P = PlanReport;
  return record<P>("PlanReport", field<&P::id>("id"), field<&P::target_id>("target_id").defaulted(),
                   field<&P::name>("name"), field<&P::data_kind>("data_kind"), field<&P::engine>("engine"),
                   field<&P::source_kind>("source_kind").defaulted(), field<&P::schedule>("schedule"),
                   field<&P::enabled>("enabled"), field<&P::created_at>("created_at"), field<&P::source>("source"),
                   field<&P::destination>("destination").defaulted(),
                   field<&P::destination_kind>("destination_kind").defaulted(),
                   field<&P::bucket>("bucket").defaulted(), field<&P::prefix>("prefix").defaulted(),
                   field<&P::last_status>("last_status").defaulted(),
                   field<&P::last_run_at>("last_run_at").defaulted(),
                   field<&P::last_success_at>("last_success_at").defaulted(), field<&P::blocked>("blocked"),
                   field<&P::second_copy>("second_copy"), field<&P::retention>("retention").defaulted(),
                   field<&P::key_saved>("key_saved").defaulted());
}

/// One computer's report; every key required on read.
struct MachineReport {
  std::string format{kMachineReportFormat};
  std::uint32_t version = kMachineReportVersion;
  std::string machine_id;
  std::string machine_name;
  std::string os;
  std::string app_version;
  std::int64_t published_at = 0;
  std::vector<PlanReport> plans;
  friend bool operator==(const MachineReport&, const MachineReport&) = default;
};
constexpr auto record_layout(std::type_identity<MachineReport>) {
  using M = MachineReport;
  return record<M>("MachineReport", field<&M::format>("format"), field<&M::version>("version"),
                   field<&M::machine_id>("machine_id"), field<&M::machine_name>("machine_name"),
                   field<&M::os>("os"), field<&M::app_version>("app_version"),
                   field<&M::published_at>("published_at"), field<&M::plans>("plans"));
}

/// What the program says of itself in its report.
struct ReportingMachine {
  std::string machine_id;
  /// The reporting settings' name; trimmed, and the host name when that leaves nothing.
  std::string machine_name;
  std::string host_name;
  std::string os;
  std::string app_version;
};

/// This platform's "os" value: the system's short name and the processor architecture.
std::string report_os_name();

/// The display text of a place: a local path as stored; a connection as "{name} ({kind}): /"
/// and its path without leading "/" ("connection" when no stored connection has that id); a
/// storage place as "{bucket}/{prefix}".
std::string place_display_text(const Place& place, const std::vector<Connection>& connections);
/// The display text of a plan's source (places as above, databases and server images by their
/// engine or platform and their names).
std::string source_display_text(const Source& source, const std::vector<Connection>& connections);

/// Place sources overlap as places (`places_overlap`, places.hpp: case-sensitive paths); other sources only when equal; a place never overlaps a
/// source that is not a place.
bool sources_overlap(const Source& a, const Source& b);

/// The entry of target `target_index` of `data.jobs[plan_index]`.
PlanReport plan_report(const SyncData& data, std::size_t plan_index, std::size_t target_index);

/// The report of every target of every stored plan, in store order.
MachineReport machine_report(const SyncData& data, const ReportingMachine& machine, std::int64_t published_at);

/// The reports of the fetched texts that read as a `MachineReport` of exactly the report format,
/// sorted by their names compared lower-cased (Unicode), then by bytes. Others are left out.
std::vector<MachineReport> read_machine_reports(const std::vector<std::string>& texts);

}  // namespace quelt::records
