/*
 * Publishes this computer's backup state as JSON objects in a storage bucket, reads machine
 * reports back and keeps the reporting settings. A publication has three stages: `build_report`
 * takes what it needs under the store mutex, `write_report` sends it with the mutex released, and
 * the outcome is recorded under the mutex again. `reports_publish_now` takes the same path without
 * a run record. The publication steps return their errors, while the settings and report commands
 * throw them.
 */
#include "syncjobs/reports.hpp"

#include <time.h>

#include <fmt/format.h>

#include "base/app_info.hpp"
#include "base/text.hpp"
#include "s3/client_manager.hpp"
#include "syncjobs/machine_reports.hpp"
#include "syncjobs/run_reporter.hpp"
#include "syncjobs/service.hpp"
#include "syncjobs/store.hpp"

namespace quelt::syncjobs {
namespace {

// Seconds since 1970 as UTC: 0 with "%Y/%m" gives "1970/01". `strftime` returns 0 when the text
// and its end mark do not fit in 64 bytes, and the result is then empty.
std::string utc_text(std::int64_t seconds, const char* pattern) {
  const time_t t = static_cast<time_t>(seconds);
  tm utc{};
  gmtime_r(&t, &utc);
  std::array<char, 64> out{};
  const std::size_t n = strftime(out.data(), out.size(), pattern, &utc);
  return std::string(out.data(), n);
}

// What a publication needs once the store is released.
struct ReportToWrite {
  // Copies, not references: the store may change while the report is being sent.
  records::QueltPlace place;
  std::string machine_id;
  std::string text;
  // The report's own time, recorded as the last publication once it is written.
  std::int64_t published_at = 0;
};

// Under the store mutex: none without a reporting place; the machine id made when needed.
std::expected<std::optional<ReportToWrite>, AppError> build_report(SyncService& service) {
  auto store = service.lock_sync_store();
  if (auto ok = store->usable(); !ok) return std::unexpected(ok.error());
  if (!store->data().reporting.place) return std::nullopt;
  if (store->data().reporting.machine_id.empty()) {
    if (auto made = new_machine_id(*store); !made) return std::unexpected(made.error());
  }
  const auto& data = store->data();
  const records::ReportingMachine machine{
      .machine_id = data.reporting.machine_id,
      .machine_name = data.reporting.machine_name,
      .host_name = service.host().host_name ? service.host().host_name() : std::string(),
      .os = records::report_os_name(),
      .app_version = std::string(kVersion),
  };
  // One clock reading serves both the report's text and `published_at`, so the recorded time
  // equals the one handed to the report.
  const std::int64_t now = unix_now();
  auto text = records::write_pretty(records::machine_report(data, machine, now));
  if (!text) return std::unexpected(AppError::serialization(text.error()));
  return ReportToWrite{*data.reporting.place, data.reporting.machine_id, std::move(*text), now};
}

std::expected<std::shared_ptr<s3::S3Client>, AppError> report_client(const SyncHost& host,
                                                                     const records::QueltPlace& place) {
  auto profile = plan_profile(host, place.profile_id);
  if (!profile) return std::unexpected(profile.error());
  if (!host.s3) return std::unexpected(make_sync_error(kProfileGone));
  return host.s3->get_s3_client(*profile);
}

// The writes of steps 4 to 7: none, or the failure's text.
std::optional<std::string> write_report(SyncService& service, const ReportToWrite& report,
                                        const std::optional<records::RunRecord>& record) {
  auto client = report_client(service.host(), report.place);
  if (!client) return client.error().display();
  // The run record goes first and a failure returns at once, so the machine report is not updated
  // when the run's own report could not be written. Without a record just the machine report is
  // written.
  if (record) {
    auto body = records::write_pretty(*record);
    if (!body) return body.error();
    auto put = publish_run_report(**client, report.place.bucket,
                                  run_report_key(report.place.prefix, report.machine_id, *record), std::move(*body));
    if (!put) return put.error();
  }
  auto put = publish_machine_report(**client, report.place.bucket, report.place.prefix, report.machine_id, report.text);
  if (!put) return put.error();
  return std::nullopt;
}

// The limit counts UTF-8 bytes, not characters. Code points 0 to 31 and 127 to 159 are control
// characters, so a tab (9) or line feed (10) is refused; an empty name passes.
bool is_one_line_name(std::string_view name) {
  if (name.size() > kMaxMachineNameBytes) return false;
  for (const char32_t cp : utf8_code_points(name)) {
    if (cp < 32 || (cp >= 127 && cp <= 159)) return false;
  }
  return true;
}

}  // namespace

// For prefix "reports/", machine "m1", start 0 and run id "r1" the key is
// "reports/machines/m1/runs/1970/01/19700101T000000Z-r1.json". The prefix is put in as it is, so
// it must be empty or end with a slash.
std::string run_report_key(std::string_view prefix, std::string_view machine_id, const records::RunRecord& record) {
  return fmt::format("{}machines/{}/runs/{}/{}-{}.json", prefix, machine_id, utc_text(record.started_at, "%Y/%m"),
                     utc_text(record.started_at, "%Y%m%dT%H%M%SZ"), record.id);
}

// A failed build returns before an outcome is recorded; a failed write is handed to the store
// first and then returned as an error. No reporting place counts as success.
std::expected<void, AppError> publish_central_report(SyncService& service,
                                                     const std::optional<records::RunRecord>& record) {
  auto report = build_report(service);
  if (!report) return std::unexpected(report.error());
  if (!*report) return {};
  const std::optional<std::string> failure = write_report(service, **report, record);
  {
    // A failure to record the outcome is not the publication's.
    auto store = service.lock_sync_store();
    (void)record_report_result(*store, failure, (*report)->published_at);
  }
  if (failure) return std::unexpected(make_sync_error(*failure));
  return {};
}

records::BackupSettings backup_get_settings(SyncService& service) {
  auto store = service.lock_sync_store();
  if (auto ok = store->usable(); !ok) throw ok.error();
  return {store->data().reporting, service.host().host_name ? service.host().host_name() : std::string()};
}

records::Reporting backup_save_reporting(const std::optional<records::QueltPlace>& place,
                                         const std::string& machine_name, SyncService& service) {
  if (place && (place->profile_id.empty() || place->bucket.empty() ||
                (!place->prefix.empty() && !place->prefix.ends_with('/')))) {
    throw make_sync_error(kChooseReportsPlace);
  }
  const std::string name(trim_unicode_whitespace(machine_name));
  if (!is_one_line_name(name)) throw make_sync_error(kMachineNameRule);
  records::Reporting saved;
  {
    auto store = service.lock_sync_store();
    auto result = save_reporting_settings(*store, place, name);
    if (!result) throw result.error();
    saved = std::move(*result);
  }
  service.emit_sync_changed();
  return saved;
}

std::optional<std::int64_t> reports_publish_now(SyncService& service) {
  auto published = publish_central_report(service, std::nullopt);
  // Announced before the error is thrown, as the outcome of a failed write goes to the store too.
  service.emit_sync_changed();
  if (!published) throw published.error();
  auto store = service.lock_sync_store();
  if (!store->data().reporting.place) return std::nullopt;
  return store->data().reporting.last_published_at;
}

std::vector<records::MachineReport> reports_list_machines(SyncService& service) {
  records::QueltPlace place;
  {
    auto store = service.lock_sync_store();
    if (auto ok = store->usable(); !ok) throw ok.error();
    if (!store->data().reporting.place) throw make_sync_error(records::kChooseReportsFolder);
    place = *store->data().reporting.place;
  }
  // The place is a local copy by now; the bucket is read without the store mutex, so a slow server
  // does not hold up others who need the store.
  auto client = report_client(service.host(), place);
  if (!client) throw client.error();
  auto texts = fetch_machine_report_texts(**client, place.bucket, place.prefix);
  if (!texts) throw make_sync_error(texts.error());
  return records::read_machine_reports(*texts);
}

}  // namespace quelt::syncjobs
