#pragma once
// The central reports: this computer's machine report (and, after a run, that run's record)
// written as JSON objects under the reporting place, the outcome recorded in the plan store, the
// reports of every computer read back for the overview, and the four commands that show and
// change the reporting settings.
//
// Threads: every function runs on the caller's task and blocks it for its requests. The store
// mutex is held while the report is built and again briefly to record the outcome, never across
// a request. Publications may overlap (scheduler, after-run tasks, the command); each writes
// whole objects and the last recorded outcome wins.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "records/backup/history.hpp"
#include "records/backup/machine_report.hpp"
#include "records/backup/repositories.hpp"

namespace quelt::syncjobs {

class SyncService;

inline constexpr std::size_t kMaxMachineNameBytes = 300;
inline constexpr std::string_view kChooseReportsPlace = "Choose a bucket and folder for the reports.";
inline constexpr std::string_view kMachineNameRule = "Computer name: use at most 300 characters on one line.";

/// The key of a run's object: `prefix` "machines/{machine id}/runs/{%Y/%m}/{%Y%m%dT%H%M%SZ}-{run id}.json",
/// the times those of the run's start in UTC.
std::string run_report_key(std::string_view prefix, std::string_view machine_id, const records::RunRecord& record);

/// One publication: with a reporting place, the machine id made when it is empty, the report
/// built under the store mutex, the run's object (when `record` is given) and the status object
/// written, and the outcome recorded. Succeeds doing nothing without a reporting place. The
/// failure's text is "Could not write {key}: {error}", the profile's, or the store's.
std::expected<void, AppError> publish_central_report(SyncService& service,
                                                     const std::optional<records::RunRecord>& record);

/// `backup_get_settings`: the stored reporting and this computer's host name.
records::BackupSettings backup_get_settings(SyncService& service);
/// `backup_save_reporting`: checks the place ("Choose a bucket and folder for the reports.")
/// and the trimmed name ("Computer name: use at most 300 characters on one line."), saves,
/// emits "sync-changed" and answers the saved reporting.
records::Reporting backup_save_reporting(const std::optional<records::QueltPlace>& place,
                                         const std::string& machine_name, SyncService& service);
/// `reports_publish_now`: the publication without a run; "sync-changed" whatever the outcome.
/// Answers the recorded publication time, none without a reporting place.
std::optional<std::int64_t> reports_publish_now(SyncService& service);
/// `reports_list_machines`: the reports of every computer of the reporting place ("Choose the
/// reports folder first." without one), sorted by their names.
std::vector<records::MachineReport> reports_list_machines(SyncService& service);

}  // namespace quelt::syncjobs
