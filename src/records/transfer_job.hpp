#pragma once
// The transfer job record, its sub-records and the transfer journal `transfers.json`: one
// compact JSON array of jobs. Times are i64 milliseconds since 1970 UTC.

#include <algorithm>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/json_text_list.hpp"
#include "records/record.hpp"

namespace quelt::records {

/// Direction of a transfer.
enum class TransferType : std::uint8_t { Upload, Download };
constexpr auto enum_names(std::type_identity<TransferType>) {
  return std::to_array<std::string_view>({"Upload", "Download"});
}

/// State of a job. Written as the variant's name, except a failure: {"Failed": "message"}.
struct TransferStatus {
  enum class Kind : std::uint8_t { Pending, InProgress, Completed, Failed, Paused, Cancelled };

  Kind kind = Kind::Pending;
  /// The user-facing text of a failure; empty for every other kind.
  std::string message;

  static TransferStatus pending() { return {Kind::Pending, {}}; }
  static TransferStatus in_progress() { return {Kind::InProgress, {}}; }
  static TransferStatus completed() { return {Kind::Completed, {}}; }
  static TransferStatus failed(std::string message) { return {Kind::Failed, std::move(message)}; }
  static TransferStatus paused() { return {Kind::Paused, {}}; }
  static TransferStatus cancelled() { return {Kind::Cancelled, {}}; }

  /// Completed, Failed and Cancelled are final.
  bool is_final() const noexcept {
    return kind == Kind::Completed || kind == Kind::Failed || kind == Kind::Cancelled;
  }
  friend bool operator==(const TransferStatus&, const TransferStatus&) = default;
};

/// The variant names of `TransferStatus` in order.
inline constexpr std::array<std::string_view, 6> kTransferStatusNames = {"Pending",   "InProgress", "Completed",
                                                                        "Failed",    "Paused",     "Cancelled"};

/// The status as log lines show it: the variant name, or Failed("message").
std::string status_diagnostic(const TransferStatus& status);

template <>
struct Codec<TransferStatus> {
  static void read(TextReader& in, TransferStatus& out);
  static void read(const Json& in, TransferStatus& out);
  static void write(JsonWriter& w, const TransferStatus& value);
};

/// One part of a multipart upload that the storage service has accepted.
struct UploadedPart {
  std::int32_t number = 0;
  std::string etag;
  friend bool operator==(const UploadedPart&, const UploadedPart&) = default;
};
constexpr auto record_layout(std::type_identity<UploadedPart>) {
  return record<UploadedPart>("UploadedPart", field<&UploadedPart::number>("number"),
                              field<&UploadedPart::etag>("etag"));
}

/// Saved state of a multipart upload, so that it can continue after a restart.
struct MultipartResume {
  std::string upload_id;
  std::uint64_t part_size = 0;
  std::uint64_t file_size = 0;
  std::optional<std::int64_t> modified_ms;
  std::vector<UploadedPart> completed;
  friend bool operator==(const MultipartResume&, const MultipartResume&) = default;
};
constexpr auto record_layout(std::type_identity<MultipartResume>) {
  return record<MultipartResume>("MultipartResume", field<&MultipartResume::upload_id>("upload_id"),
                                 field<&MultipartResume::part_size>("part_size"),
                                 field<&MultipartResume::file_size>("file_size"),
                                 field<&MultipartResume::modified_ms>("modified_ms"),
                                 field<&MultipartResume::completed>("completed").defaulted());
}

/// The source of a URL import. `url` and `headers` live in memory only: they are never written,
/// and a record that is read has none.
struct UrlSource {
  std::uint8_t max_attempts = 3;
  std::uint64_t max_bytes = 0;
  std::optional<std::string> sha256;
  std::optional<std::string> expected_etag;
  std::string profile_identity;
  std::string url;                             // runtime only
  std::map<std::string, std::string> headers;  // runtime only
  friend bool operator==(const UrlSource&, const UrlSource&) = default;
};
constexpr auto record_layout(std::type_identity<UrlSource>) {
  return record<UrlSource>("UrlSource", field<&UrlSource::max_attempts>("max_attempts").defaulted(),
                           field<&UrlSource::max_bytes>("max_bytes"), field<&UrlSource::sha256>("sha256"),
                           field<&UrlSource::expected_etag>("expected_etag"),
                           field<&UrlSource::profile_identity>("profile_identity"));
}

/// One file of a folder synchronisation. Writing fails when `root` or `relative` is not UTF-8
/// (check with `check_journal_storable` before queueing). `previewed_this_run` lives in memory
/// only: it is never written and false after reading.
struct SyncSource {
  std::string profile_identity;
  std::filesystem::path root;
  std::filesystem::path relative;
  std::string sha256;
  std::uint64_t size = 0;
  std::optional<std::string> expected_etag;
  bool previewed_this_run = false;  // runtime only
  friend bool operator==(const SyncSource&, const SyncSource&) = default;
};
constexpr auto record_layout(std::type_identity<SyncSource>) {
  return record<SyncSource>("SyncSource", field<&SyncSource::profile_identity>("profile_identity"),
                            field<&SyncSource::root>("root"), field<&SyncSource::relative>("relative"),
                            field<&SyncSource::sha256>("sha256"), field<&SyncSource::size>("size"),
                            field<&SyncSource::expected_etag>("expected_etag"));
}

/// The source of a copy from another profile's storage.
struct RemoteSource {
  std::string profile_id;
  std::string profile_identity;
  std::string destination_identity;
  std::string bucket;
  std::string region;
  std::string key;
  std::string etag;
  std::optional<std::string> version_id;
  std::uint64_t size = 0;
  friend bool operator==(const RemoteSource&, const RemoteSource&) = default;
};
constexpr auto record_layout(std::type_identity<RemoteSource>) {
  return record<RemoteSource>(
      "RemoteSource", field<&RemoteSource::profile_id>("profile_id"),
      field<&RemoteSource::profile_identity>("profile_identity"),
      field<&RemoteSource::destination_identity>("destination_identity"), field<&RemoteSource::bucket>("bucket"),
      field<&RemoteSource::region>("region"), field<&RemoteSource::key>("key"), field<&RemoteSource::etag>("etag"),
      field<&RemoteSource::version_id>("version_id"), field<&RemoteSource::size>("size"));
}

/// What the restore of an earlier object version found as the current version.
struct RestoreGuard {
  std::string current_version;
  std::optional<std::string> current_etag;
  bool deleted = false;
  friend bool operator==(const RestoreGuard&, const RestoreGuard&) = default;
};
constexpr auto record_layout(std::type_identity<RestoreGuard>) {
  return record<RestoreGuard>("RestoreGuard", field<&RestoreGuard::current_version>("current_version"),
                              field<&RestoreGuard::current_etag>("current_etag"),
                              field<&RestoreGuard::deleted>("deleted"));
}

/// One entry of the transfer queue: an element of the journal, of `list_transfers` and the
/// payload of "transfer-added".
struct TransferJob {
  std::optional<UrlSource> url_import;
  std::optional<MultipartResume> multipart;
  std::optional<std::string> phase;
  std::string id;
  std::string profile_id;
  std::string bucket;
  std::optional<std::string> bucket_region;
  std::string key;
  /// Text; a local path that is not UTF-8 is stored lossily (`local_path_text`).
  std::string local_path;
  std::optional<SyncSource> sync_source;
  std::optional<RemoteSource> remote_source;
  std::optional<RestoreGuard> restore_guard;
  std::optional<std::uint64_t> bandwidth_limit;
  TransferType transfer_type = TransferType::Upload;
  TransferStatus status;
  std::uint64_t total_bytes = 0;
  std::uint64_t processed_bytes = 0;
  /// Kept finite by the queue: a non-finite speed would be written as null and not read back.
  double bytes_per_second = 0.0;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> finished_at;
  std::optional<std::string> parent_group_id;
  std::optional<std::string> group_name;
  bool is_group_root = false;
  friend bool operator==(const TransferJob&, const TransferJob&) = default;
};
constexpr auto record_layout(std::type_identity<TransferJob>) {
  using J = TransferJob;
  return record<J>(
      "TransferJob", field<&J::url_import>("url_import"), field<&J::multipart>("multipart"),
      field<&J::phase>("phase"), field<&J::id>("id"), field<&J::profile_id>("profile_id"),
      field<&J::bucket>("bucket"), field<&J::bucket_region>("bucket_region"), field<&J::key>("key"),
      field<&J::local_path>("local_path"), field<&J::sync_source>("sync_source"),
      field<&J::remote_source>("remote_source"), field<&J::restore_guard>("restore_guard"),
      field<&J::bandwidth_limit>("bandwidth_limit"), field<&J::transfer_type>("transfer_type"),
      field<&J::status>("status"), field<&J::total_bytes>("total_bytes"),
      field<&J::processed_bytes>("processed_bytes"), field<&J::bytes_per_second>("bytes_per_second").defaulted(),
      field<&J::created_at>("created_at"), field<&J::finished_at>("finished_at"),
      field<&J::parent_group_id>("parent_group_id"), field<&J::group_name>("group_name"),
      field<&J::is_group_root>("is_group_root"));
}

/// A local path as the job stores it: UTF-8 text, U+FFFD in place of what is not.
std::string local_path_text(const std::filesystem::path& path);

/// Whether the job can be written to the journal. A job whose texts or paths are not UTF-8
/// would make every later journal save fail; the queue refuses such a job with this error,
/// a sentence naming the path (shown lossily) or the key.
std::expected<void, std::string> check_journal_storable(const TransferJob& job);

/// The compact JSON object of one job.
std::expected<std::string, std::string> serialize_transfer_job(const TransferJob& job);
/// Reads one job object.
std::expected<TransferJob, std::string> deserialize_transfer_job(std::string_view text);
/// `serialize_transfer_job` for the job at `index` of the journal: a failure names the index
/// ("[index].field ..."), as `write_transfer_journal` does.
std::expected<std::string, std::string> serialize_journal_entry(const TransferJob& job, std::size_t index);

/// Values already written as compact JSON texts, kept as one array without being joined: the
/// journal and `list_transfers` from the jobs' kept texts.
using JsonTextList = quelt::JsonTextList;
/// The array's text: `[`, the items separated by `,`, `]`.
std::string join_json_texts(const JsonTextList& list);
/// Reads a status as it stands in a job ("Completed", {"Failed": "..."}).
std::expected<TransferStatus, std::string> deserialize_transfer_status(std::string_view text);

// ---- the journal ------------------------------------------------------------------------------

/// The journal's file name in the data folder.
inline constexpr std::string_view kTransferJournalFile = "transfers.json";
/// At most this many finished jobs stay in the queue (and so in the journal).
inline constexpr std::size_t kMaxFinishedJobs = 1000;

/// The name under which an unreadable journal is set aside: "transfers.invalid-{uuid}.json".
std::string invalid_journal_file_name(std::string_view uuid);

/// The whole journal: `[`, the jobs separated by `,`, `]`. `jobs` is a range of `TransferJob`,
/// or of pairs whose second member is one (a table keyed by id).
template <class Jobs>
std::expected<std::string, std::string> write_transfer_journal(const Jobs& jobs);

/// Reads the whole content of the journal; one invalid job makes the whole journal invalid.
std::expected<std::vector<TransferJob>, std::string> read_transfer_journal(std::string_view text);
/// `read_transfer_journal` one job at a time: each job is handed to `take` as soon as it is
/// read, so that a long journal is never held as one list. On an error (the same texts) the
/// jobs handed so far are the caller's to discard.
std::expected<void, std::string> read_transfer_journal_each(std::string_view text,
                                                            const std::function<void(TransferJob&&)>& take);

/// When a final job finished: `finished_at`, else `created_at`.
inline std::int64_t finish_time(const TransferJob& job) { return job.finished_at.value_or(job.created_at); }

/// The ids of the finished jobs to remove before a save so that at most `limit` remain: the
/// oldest by `finish_time`, ties by id in byte order. Jobs that are not final are never named.
template <class Jobs>
std::vector<std::string> finished_jobs_over_limit(const Jobs& jobs, std::size_t limit = kMaxFinishedJobs);

// ---- template definitions ---------------------------------------------------------------------

namespace detail {
inline const TransferJob& job_of(const TransferJob& job) { return job; }
template <class K>
const TransferJob& job_of(const std::pair<const K, TransferJob>& entry) {
  return entry.second;
}
}  // namespace detail

template <class Jobs>
std::expected<std::string, std::string> write_transfer_journal(const Jobs& jobs) {
  JsonWriter w(JsonWriter::Style::Compact);
  try {
    w.begin_array();
    std::size_t index = 0;
    for (const auto& entry : jobs) {
      try {
        write_value(w, detail::job_of(entry));
      } catch (WriteError& e) {
        prefix_write_path(e, "[" + std::to_string(index) + "]");
        throw;
      }
      ++index;
    }
    w.end_array();
  } catch (WriteError& e) {
    return std::unexpected(e.text());
  }
  return w.take();
}

template <class Jobs>
std::vector<std::string> finished_jobs_over_limit(const Jobs& jobs, std::size_t limit) {
  std::vector<std::pair<std::int64_t, const std::string*>> finished;
  for (const auto& entry : jobs) {
    const TransferJob& job = detail::job_of(entry);
    if (job.status.is_final()) finished.emplace_back(finish_time(job), &job.id);
  }
  std::vector<std::string> out;
  if (finished.size() <= limit) return out;
  const std::size_t drop = finished.size() - limit;
  const auto older = [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : *a.second < *b.second;
  };
  std::partial_sort(finished.begin(), finished.begin() + static_cast<std::ptrdiff_t>(drop), finished.end(), older);
  out.reserve(drop);
  for (std::size_t i = 0; i < drop; ++i) out.push_back(*finished[i].second);
  return out;
}

}  // namespace quelt::records
