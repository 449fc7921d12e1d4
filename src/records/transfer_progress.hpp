#pragma once
// Records the transfer queue and the quick-upload service send to the interface beside the job
// itself: progress updates, pinned destinations (also the file `pinned-destinations.json`),
// quick-upload requests and the notice of files queued to a pin. Times are i64 milliseconds.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.hpp"
#include "records/transfer_job.hpp"

namespace quelt::records {

/// Payload of "transfer-update": the job's progress, every value copied from the job.
struct TransferProgress {
  std::optional<std::string> phase;
  std::string job_id;
  double bytes_per_second = 0.0;
  std::uint64_t processed_bytes = 0;
  std::uint64_t total_bytes = 0;
  TransferStatus status;
  std::optional<std::int64_t> finished_at;
  friend bool operator==(const TransferProgress&, const TransferProgress&) = default;
};
constexpr auto record_layout(std::type_identity<TransferProgress>) {
  using P = TransferProgress;
  return record<P>("TransferProgress", field<&P::phase>("phase"), field<&P::job_id>("job_id"),
                   field<&P::bytes_per_second>("bytes_per_second"), field<&P::processed_bytes>("processed_bytes"),
                   field<&P::total_bytes>("total_bytes"), field<&P::status>("status"),
                   field<&P::finished_at>("finished_at"));
}

/// The progress record of a job as it stands.
TransferProgress progress_of(const TransferJob& job);

/// A remembered upload destination.
struct PinnedDestination {
  /// 12 lower-case hexadecimal characters.
  std::string id;
  std::string profile_id;
  std::string bucket;
  /// "" for the bucket's top level, else "a/b/" (segments joined by "/", with a trailing "/").
  std::string prefix;
  std::int64_t last_used_at = 0;
  friend bool operator==(const PinnedDestination&, const PinnedDestination&) = default;
};
constexpr auto record_layout(std::type_identity<PinnedDestination>) {
  using P = PinnedDestination;
  return record<P>("PinnedDestination", field<&P::id>("id"), field<&P::profile_id>("profile_id"),
                   field<&P::bucket>("bucket"), field<&P::prefix>("prefix"), field<&P::last_used_at>("last_used_at"));
}

/// The pin file's name in the data folder.
inline constexpr std::string_view kPinnedDestinationsFile = "pinned-destinations.json";
/// The pin list holds at most this many pins.
inline constexpr std::size_t kMaxPinnedDestinations = 5;

/// One pin, compact (the answer of `pin_destination`).
std::expected<std::string, std::string> serialize_pinned_destination(const PinnedDestination& pin);
/// The list, compact (`list_pinned_destinations`, "pinned-destinations-changed").
std::expected<std::string, std::string> serialize_pinned_destinations(const std::vector<PinnedDestination>& pins);
/// The list in the pretty form of the pin file; no line feed after the closing bracket.
std::expected<std::string, std::string> serialize_pinned_destination_pretty(const std::vector<PinnedDestination>& pins);
/// Reads the whole content of the pin file.
std::expected<std::vector<PinnedDestination>, std::string> read_pinned_destinations(std::string_view text);

/// One path handed over for a quick upload.
struct QuickUploadItem {
  std::string path;
  /// The path was a folder when the request was made (false for a path that did not exist).
  bool is_dir = false;
  friend bool operator==(const QuickUploadItem&, const QuickUploadItem&) = default;
};
constexpr auto record_layout(std::type_identity<QuickUploadItem>) {
  return record<QuickUploadItem>("QuickUploadItem", field<&QuickUploadItem::path>("path"),
                                 field<&QuickUploadItem::is_dir>("is_dir"));
}

/// Files and folders waiting for the user to choose a destination.
struct QuickUploadRequest {
  std::string request_id;
  std::vector<QuickUploadItem> items;
  std::uint32_t files = 0;
  std::uint32_t folders = 0;
  std::int64_t created_at = 0;
  friend bool operator==(const QuickUploadRequest&, const QuickUploadRequest&) = default;
};
constexpr auto record_layout(std::type_identity<QuickUploadRequest>) {
  using R = QuickUploadRequest;
  return record<R>("QuickUploadRequest", field<&R::request_id>("request_id"), field<&R::items>("items"),
                   field<&R::files>("files"), field<&R::folders>("folders"), field<&R::created_at>("created_at"));
}

/// A request over `items` with `files` and `folders` counted from them.
QuickUploadRequest make_quick_upload_request(std::string request_id, std::vector<QuickUploadItem> items,
                                             std::int64_t created_at);

/// One request, compact (payload of "quick-upload-request").
std::expected<std::string, std::string> serialize_quick_upload_request(const QuickUploadRequest& request);
/// The pending requests, compact (`list_quick_upload_requests`).
std::expected<std::string, std::string> serialize_quick_upload_requests(const std::vector<QuickUploadRequest>& requests);

/// Payload of "quick-upload-queued": files went straight to a pinned destination.
struct QuickUploadQueued {
  std::uint32_t count = 0;
  std::string profile_id;
  std::string bucket;
  std::string prefix;
  friend bool operator==(const QuickUploadQueued&, const QuickUploadQueued&) = default;
};
constexpr auto record_layout(std::type_identity<QuickUploadQueued>) {
  using Q = QuickUploadQueued;
  return record<Q>("QuickUploadQueued", field<&Q::count>("count"), field<&Q::profile_id>("profile_id"),
                   field<&Q::bucket>("bucket"), field<&Q::prefix>("prefix"));
}

}  // namespace quelt::records
