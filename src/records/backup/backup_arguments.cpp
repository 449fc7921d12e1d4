/*
 * Checks restore requests, builds plan list items and shortens version answers, each from the
 * arguments alone.
 */
#include "records/backup/backup_arguments.hpp"

#include "records/time_text.hpp"

namespace quelt::records::backup {

std::optional<std::string> restore_request_refusal(const RestoreRequest& request) {
  // As an S3 prefix, "photos" would also match "photos-old/a"; the final "/" keeps it to one
  // folder.
  if (request.bucket.empty() || (!request.prefix.empty() && !request.prefix.ends_with('/'))) {
    return "Choose a bucket and folder to restore.";
  }
  if (!is_usable_bucket_name(request.bucket)) return unusable_bucket_name_text("to restore");
  if (request.at && !parse_rfc3339(*request.at)) return "Choose a valid date and time.";
  return std::nullopt;
}

PlanSummary plan_summary(const StoredPlan& plan, std::vector<RunProgress> running, bool has_source_secret) {
  // Filled by position, so the order must follow the fields of `PlanSummary`; swapping the two
  // times would still compile.
  return PlanSummary{plan.id,      plan.spec,         plan.enabled,       plan.created_at,
                     plan.updated_at, plan.targets, std::move(running), has_source_secret};
}

std::string file_helper_version(std::string_view answer) {
  // Without a line feed `find` gives `npos`, and `substr` then keeps the whole answer.
  std::string_view line = answer.substr(0, answer.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

std::string snapshot_helper_version(std::string_view answer) {
  return std::string(answer.substr(0, answer.find(" compiled")));
}

}  // namespace quelt::records::backup
