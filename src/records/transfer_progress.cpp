/*
 * Builds progress records and quick-upload requests, and converts pinned destinations and those
 * requests to JSON text, with failures returned in the std::expected.
 */
#include "records/transfer_progress.hpp"

namespace quelt::records {

TransferProgress progress_of(const TransferJob& job) {
  // Values are matched by position, so their order must follow the fields of TransferProgress;
  // swapping the two byte counts would still compile.
  return TransferProgress{job.phase,       job.id,     job.bytes_per_second, job.processed_bytes,
                          job.total_bytes, job.status, job.finished_at};
}

std::expected<std::string, std::string> serialize_pinned_destination(const PinnedDestination& pin) {
  return write_compact(pin);
}

std::expected<std::string, std::string> serialize_pinned_destinations(const std::vector<PinnedDestination>& pins) {
  return write_compact(pins);
}

std::expected<std::string, std::string> serialize_pinned_destination_pretty(const std::vector<PinnedDestination>& pins) {
  return write_pretty(pins);
}

std::expected<std::vector<PinnedDestination>, std::string> read_pinned_destinations(std::string_view text) {
  return read_text<std::vector<PinnedDestination>>(text);
}

QuickUploadRequest make_quick_upload_request(std::string request_id, std::vector<QuickUploadItem> items,
                                             std::int64_t created_at) {
  QuickUploadRequest request{std::move(request_id), std::move(items), 0, 0, created_at};
  // Counts from request.items because the parameter has been moved from. The conditional yields a
  // reference to one of the two counters, so the increment changes the request itself: two files
  // and one folder give files 2, folders 1.
  for (const auto& item : request.items) ++(item.is_dir ? request.folders : request.files);
  return request;
}

std::expected<std::string, std::string> serialize_quick_upload_request(const QuickUploadRequest& request) {
  return write_compact(request);
}

std::expected<std::string, std::string> serialize_quick_upload_requests(
    const std::vector<QuickUploadRequest>& requests) {
  return write_compact(requests);
}

}  // namespace quelt::records
