/*
 * Turns a list of web addresses into one group of upload jobs, all or nothing. `queue_url_imports`
 * checks the whole list first, then loads the profile, asks the bucket about the destinations
 * marked for replacement, and loads the profile again before it hands over the jobs in a single
 * enqueue. A failure at any of these steps throws before that enqueue. The bucket checks run on a
 * few threads that draw entries from an atomic counter and share the job list and the first
 * failure under one mutex.
 */
#include "commands/url_imports.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "commands/public_urls.hpp"
#include "credentials/profile_manager.hpp"
#include "s3/client_manager.hpp"
#include "transfer/job.hpp"
#include "transfer/web_source.hpp"

namespace quelt::commands {
namespace {

// Budget for all HEAD checks together. A single check gets `kOneCheckLimit` or what is left of
// this budget, whichever is less.
constexpr auto kAllChecksLimit = std::chrono::seconds(120);
constexpr auto kOneCheckLimit = std::chrono::seconds(30);

// Accepts a relative path with "/" between its pieces. "a/b.txt" passes; "/a", "a/", "a//b",
// "a/../b" and a path with a backslash or a control character do not.
bool valid_path(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.back() == '/' || path.find('\\') != std::string_view::npos) {
    return false;
  }
  for (std::size_t i = 0; i < path.size(); ++i) {
    const auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7F) return false;
    // U+0080 to U+009F are control characters too, and UTF-8 writes them as C2 followed by 80 to
    // 9F. C2 85 is refused, while C2 A0, the no-break space, passes.
    if (c == 0xC2 && i + 1 < path.size() && static_cast<unsigned char>(path[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(path[i + 1]) <= 0x9F) {
      return false;
    }
  }
  std::size_t start = 0;
  // Takes one piece per round. "a/../b" gives "a", then "..", and stops there; the piece without a
  // slash after it is the last.
  for (;;) {
    const auto slash = path.find('/', start);
    const auto piece = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (piece.empty() || piece == "." || piece == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// `entry` points into the caller's list, which has to outlive the check. The key is the full one,
// prefix included.
struct Check {
  const records::ImportEntry* entry;
  std::string key;
};

}  // namespace

std::expected<void, AppError> validate_import_entry(const records::ImportEntry& entry) {
  if (entry.max_attempts < 1 || entry.max_attempts > 5) {
    return std::unexpected(AppError::config("Download attempts must be between 1 and 5."));
  }
  auto url = transfer::parse_http_url(entry.url);
  if (!url) return std::unexpected(std::move(url.error()));
  // A fragment is not part of an HTTP request, so the user is asked to remove it instead of having
  // it dropped unseen.
  if (url->fragment) return std::unexpected(AppError::config("Remove the URL fragment before importing."));
  if (!valid_path(entry.path)) {
    return std::unexpected(
        AppError::config("Enter a relative destination filename/path without empty or dot segments."));
  }
  if (entry.max_bytes < 1 || entry.max_bytes > kMaxImportBytes) {
    return std::unexpected(AppError::config("Size limit must be between 1 byte and 5 TiB."));
  }
  // An absent digest passes, but one that is present and empty does not, as its size is 0 and not
  // 64.
  if (entry.sha256 && (entry.sha256->size() != 64 || !std::all_of(entry.sha256->begin(), entry.sha256->end(), [](char c) {
                         return hex_digit_value(c) >= 0;
                       }))) {
    return std::unexpected(AppError::config("SHA-256 must contain exactly 64 hexadecimal characters."));
  }
  // Built only to be tested. The job later stores the headers as the entry gave them.
  auto headers = transfer::build_source_headers(entry.headers);
  if (!headers) return std::unexpected(std::move(headers.error()));
  // Credentials sent in the clear could be read by anyone on the way.
  if (url->scheme != "https" && std::any_of(headers->begin(), headers->end(), [](const net::Header& h) {
        return transfer::is_credential_header(h.name);
      })) {
    return std::unexpected(AppError::config("Credential headers need an HTTPS source URL."));
  }
  return {};
}

std::size_t queue_url_imports(const std::string& bucket, const std::optional<std::string>& region,
                              const std::string& prefix, const std::vector<records::ImportEntry>& entries,
                              const std::string& expected_profile_id, const transfer::EventChannel& events,
                              const std::shared_ptr<credentials::ProfileManager>& profiles,
                              const std::shared_ptr<s3::S3ClientManager>& clients,
                              const std::shared_ptr<transfer::TransferManager>& transfers) {
  if (entries.empty() || entries.size() > kMaxImportEntries) {
    throw AppError::config("Import between 1 and 500 URLs at a time.");
  }
  // Keys are made by plain joining, so the prefix must bring its own slash: "docs" and "a.txt"
  // would become "docsa.txt". An empty prefix means the top of the bucket.
  if (bucket.empty() || (!prefix.empty() && prefix.back() != '/')) throw AppError::config("Invalid destination folder.");
  std::set<std::string> keys;
  std::size_t config_bytes = 0;
  std::vector<Check> checks;
  for (const auto& entry : entries) {
    value_or_throw(validate_import_entry(entry));
    std::string key = prefix + entry.path;
    // The insert does the duplicate check, across the whole list. The length is in bytes and
    // includes the prefix. The NUL test is there for the prefix, since `valid_path` has already
    // refused one in the entry's path.
    if (key.size() > kMaxImportKeyBytes || !keys.insert(key).second || key.find('\0') != std::string::npos) {
      throw AppError::config("Destination keys must be unique and at most 1,024 bytes.");
    }
    // Counts the texts of URL, path and headers over all entries; a total of exactly 2,097,152
    // bytes still passes.
    config_bytes += entry.url.size() + entry.path.size();
    for (const auto& [name, value] : entry.headers) config_bytes += name.size() + value.size();
    checks.push_back({&entry, std::move(key)});
  }
  if (config_bytes > kMaxImportConfigBytes) throw AppError::config("Import configuration exceeds 2 MiB.");

  const auto profile = require_url_profile(*profiles, expected_profile_id);
  auto client = value_or_throw(region ? clients->get_s3_client_for_region(profile, *region)
                                      : clients->get_s3_client(profile));
  const std::string group_id = random_uuid_v4();
  const std::string group_name = "URL import to s3://" + bucket + "/" + prefix;
  // Fingerprint of the connection the checks are made with. It is stored in each job and compared
  // again before queueing.
  const std::string identity = s3::compute_profile_identity(profile);

  std::vector<transfer::QueuedJob> jobs;
  // There is no local path and the size is 0, as the content comes from the web. `etag` is none
  // for an entry not marked for replacement and for a destination that does not exist yet.
  const auto make_job = [&](const Check& check, std::optional<std::string> etag) {
    auto job = transfer::new_transfer_job(records::TransferType::Upload, profile.id, bucket, region, check.key, {}, 0);
    job = transfer::set_transfer_group(std::move(job), group_id, group_name);
    records::UrlSource source;
    source.max_attempts = check.entry->max_attempts;
    source.max_bytes = check.entry->max_bytes;
    source.sha256 = check.entry->sha256;
    source.expected_etag = std::move(etag);
    source.profile_identity = identity;
    source.url = check.entry->url;
    source.headers = check.entry->headers;
    job.record.url_import = std::move(source);
    return job;
  };

  // Checks that need no request finish at once, in entry order; the HEAD checks follow as
  // they finish, at most eight at a time, all within one limit.
  std::vector<const Check*> heads;
  for (const auto& check : checks) {
    if (check.entry->replace) {
      // These pointers stay valid because `checks` no longer grows.
      heads.push_back(&check);
    } else {
      jobs.push_back(make_job(check, std::nullopt));
    }
  }
  if (!heads.empty()) {
    const auto deadline = std::chrono::steady_clock::now() + kAllChecksLimit;
    std::stop_source stop;
    std::mutex mutex;
    std::optional<AppError> failure;
    std::atomic<std::size_t> next{0};
    const auto worker = [&] {
      for (;;) {
        // Each thread draws a different index. The counter may run past the end, which is what
        // ends the threads.
        const std::size_t i = next.fetch_add(1);
        if (i >= heads.size() || stop.stop_requested()) return;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Tells which limit applies, for the error text: with 20 seconds left the shared budget is
        // the shorter one, with 90 left the limit of one check.
        const bool overall = left < kOneCheckLimit;
        s3::CallOptions options{stop.get_token(), {}};
        // Once the deadline has passed, `left` is negative. At -500 ms the timeout becomes 1 ms,
        // so it stays positive.
        options.timeouts.total = std::max(std::chrono::milliseconds(1), std::min<std::chrono::milliseconds>(left, kOneCheckLimit));
        s3::HeadObjectRequest request;
        request.bucket = bucket;
        request.key = heads[i]->key;
        auto head = client->head_object(request, options);
        std::optional<AppError> error;
        std::optional<std::string> etag;
        if (!head) {
          // Nothing exists at the key, so there is nothing to replace and this is no failure; the
          // job is made without an ETag.
          if (head.error().http_status() == 404) {
          } else if (head.error().kind() == s3::S3FailureKind::TimedOut) {
            error = AppError::s3(overall ? "Destination checks timed out. No imports were queued."
                                         : "Destination check timed out. No imports were queued.");
          } else {
            error = AppError::s3(
                "Cannot verify a replacement destination. Check S3 permissions; no imports were queued.");
          }
        } else if (!head->etag || head->etag->empty()) {
          error = AppError::config("Destination has no ETag; safe replacement is unavailable.");
        } else {
          etag = head->etag;
        }
        // The request ran without the lock, so the checks overlap; only recording the result is
        // done one thread at a time.
        std::lock_guard lock(mutex);
        // The first failure wins. Requests cut short by the stop below may come back with errors
        // of their own, and those must not hide the cause.
        if (failure) return;
        if (error) {
          failure = std::move(error);
          stop.request_stop();
          return;
        }
        jobs.push_back(make_job(*heads[i], std::move(etag)));
      }
    };
    std::vector<std::jthread> threads;
    for (std::size_t t = 0; t < std::min(kMaxDestinationChecks, heads.size()); ++t) threads.emplace_back(worker);
    // Destroying a `jthread` joins it. After this line no worker is running, so `failure` and
    // `jobs` can be read without the lock.
    threads.clear();
    if (failure) throw *failure;
  }

  // The checks may have taken a while. The profile is loaded again, and the identity is compared
  // as well as the id, because a profile can be edited and keep its id.
  const auto again = require_url_profile(*profiles, expected_profile_id);
  if (s3::compute_profile_identity(again) != identity) throw AppError::config("Connection changed. Review the import again.");
  // Read before `jobs` is moved from.
  const std::size_t count = jobs.size();
  transfers->set_transfer_app_handle(events);
  transfers->enqueue_transfer_job(std::move(jobs));
  transfer::kick_transfer_queue(*transfers, clients, profiles);
  return count;
}

}  // namespace quelt::commands
