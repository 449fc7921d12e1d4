/*
 * Collects a whole listing by fetching one page after another, each request carrying the
 * continuation token of the page before. Both public functions run the same loop and differ only
 * in whether it has a deadline. The entries live in a vector local to that loop, so an early
 * return with an error discards them and the caller gets the full list or none of it.
 */
#include "s3/folder_pager.hpp"

#include <optional>
#include <set>

namespace quelt::s3 {

namespace {

using SteadyClock = std::chrono::steady_clock;

const char* const kTimedOut = "Folder listing timed out; nothing was queued or changed.";

std::expected<std::vector<ObjectSummary>, AppError> read_folder(const S3Client& client, const std::string& bucket,
                                                                const std::string& prefix, std::stop_token stop,
                                                                std::optional<SteadyClock::time_point> deadline) {
  std::vector<ObjectSummary> entries;
  std::set<std::string> seen_tokens;
  std::optional<std::string> token;
  for (std::size_t pages = 0;; ++pages) {
    // Tested before the request is built: 100 pages may be fetched, and the 101st is refused
    // without being sent. A listing that ends on its 100th page still succeeds.
    if (pages >= kMaxFolderPages) {
      return std::unexpected(AppError::config("Folder exceeds 100 listing pages. Select a smaller prefix."));
    }
    ListObjectsV2Request request;
    request.bucket = bucket;
    request.prefix = prefix;
    request.max_keys = kFolderPageKeys;
    request.continuation_token = token;
    CallOptions options;
    options.stop = stop;
    if (deadline) {
      // All pages share one deadline, so each request gets only what is left: with 120 s allowed
      // and 45 s used, the next page gets 75 s. Rounding up keeps a remainder of 0.4 ms at 1 ms
      // instead of cutting it to zero, which would count as expired.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - SteadyClock::now());
      if (left <= std::chrono::milliseconds::zero()) return std::unexpected(AppError::s3(kTimedOut));
      options.timeouts.total = left;
    }
    auto page = client.list_objects_v2(request, options);
    if (!page) {
      // Once the deadline has passed, a failure of whatever kind is reported as the time-out.
      if (deadline && (page.error().kind() == S3FailureKind::TimedOut || SteadyClock::now() >= *deadline)) return std::unexpected(AppError::s3(kTimedOut));
      return std::unexpected(AppError::s3(std::string(page.error().kind_text())));
    }
    entries.insert(entries.end(), std::make_move_iterator(page->contents.begin()),
                   std::make_move_iterator(page->contents.end()));
    // Checked before the end of the listing, so that one object too many fails on the last page.
    if (entries.size() > kMaxFolderObjects) {
      return std::unexpected(AppError::config("Folder exceeds 100,000 objects. Select a smaller prefix."));
    }
    // An absent flag counts as the end of the listing.
    if (!page->is_truncated.value_or(false)) return entries;
    auto& next = page->next_continuation_token;
    if (!next || next->empty()) return std::unexpected(AppError::s3("Incomplete listing: missing continuation token"));
    // Keeping all earlier tokens also catches longer cycles such as A, B, A, which would otherwise
    // collect the same objects again until a limit stops the loop.
    if (!seen_tokens.insert(*next).second) {
      return std::unexpected(AppError::s3("Incomplete listing: repeated continuation token"));
    }
    token = std::move(*next);
  }
}

}  // namespace

std::expected<std::vector<ObjectSummary>, AppError> list_folder_objects(const S3Client& client,
                                                                        const std::string& bucket,
                                                                        const std::string& prefix,
                                                                        std::stop_token stop) {
  return read_folder(client, bucket, prefix, std::move(stop), std::nullopt);
}

std::expected<std::vector<ObjectSummary>, AppError> list_folder_with_timeout(const S3Client& client,
                                                                             const std::string& bucket,
                                                                             const std::string& prefix,
                                                                             std::stop_token stop,
                                                                             std::chrono::milliseconds limit) {
  // The clock starts here, once, before the first page.
  return read_folder(client, bucket, prefix, std::move(stop), SteadyClock::now() + limit);
}

}  // namespace quelt::s3
