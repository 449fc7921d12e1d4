/*
 * Turns a selection of files and folders of one profile into upload jobs for another.
 * `copy_between_profiles` drives it: it checks the request, copies both profiles out under a read
 * lock, builds one client per source region and lets `plan_cross_profile_copy` list and inspect
 * the sources with no lock held. It then takes the lock again to compare the profiles with its
 * copies before `queue_planned_jobs` hands over the jobs. The planning helpers return their errors
 * as values, and the command turns them into exceptions.
 */
#include "commands/profile_copy.hpp"

#include <set>
#include <tuple>
#include <utility>

#include "base/uuid.hpp"
#include "commands/text_checks.hpp"
#include "credentials/profile_manager.hpp"
#include "s3/client_manager.hpp"
#include "s3/folder_pager.hpp"
#include "transfer/multipart_plan.hpp"

namespace quelt::commands {
namespace {

// Replaces whatever error the planning returned once its deadline has passed.
constexpr std::string_view kPlanTimedOut = "Copy preparation timed out; nothing was queued. Select fewer objects.";

// The last segment of the item's key: "a/b.txt" gives "b.txt" and the folder "a/b/" gives "b".
// Just one final "/" is removed, so the folder "a//" gives an empty name, which
// `map_destination_key` refuses.
std::string item_name(const records::CopyItem& item) {
  std::string_view key = item.key;
  if (item.is_folder && key.ends_with('/')) key.remove_suffix(1);
  const auto slash = key.rfind('/');
  return std::string(slash == std::string_view::npos ? key : key.substr(slash + 1));
}

// The keys an item stands for: a folder's listed objects (entries without a key skipped), or a
// file's own key.
std::expected<std::vector<std::string>, AppError> source_keys(const records::CopyItem& item,
                                                              const s3::S3Client& client,
                                                              const s3::Deadline& deadline) {
  // A file's key is taken as it is, without a request; whether the object exists shows later, at
  // its HeadObject.
  if (!item.is_folder) return std::vector<std::string>{item.key};
  // The listing's time is drawn from the deadline of the whole plan as well as from the folder
  // limit, so several folders share one time budget.
  auto listed = s3::list_folder_with_timeout(client, item.bucket, item.key, {},
                                             deadline.left_within(s3::kFolderListingTimeout));
  if (!listed) return std::unexpected(std::move(listed.error()));
  std::vector<std::string> keys;
  keys.reserve(listed->size());
  for (auto& object : *listed) {
    if (object.key) keys.push_back(std::move(*object.key));
  }
  // An empty listing is no error here: the folder then adds no job.
  return keys;
}

}  // namespace

std::expected<RemoteCopyPlan, AppError> plan_remote_copy(const s3::ObjectHead& head) {
  if (head.sse_customer_algorithm) {
    return std::unexpected(AppError::config("SSE-C objects cannot be copied or restored by this workflow."));
  }
  // The ETag is stored in the job as the mark of the object that was inspected, so an empty one is
  // as useless as none.
  if (!head.etag || head.etag->empty()) {
    return std::unexpected(AppError::s3("Source has no ETag; safe copy is unavailable."));
  }
  // The sign has to be checked before the cast below: -1 would become 18446744073709551615.
  if (!head.content_length || *head.content_length < 0) {
    return std::unexpected(AppError::s3("Source has no valid content length."));
  }
  const auto size = static_cast<std::uint64_t>(*head.content_length);
  // The worker plans its parts again when it uploads; here only an object no plan fits is refused.
  if (size > 0) {
    // An empty object never reaches the planner and is planned with size 0.
    if (auto parts = transfer::plan_multipart_parts(size); !parts) return std::unexpected(std::move(parts.error()));
  }
  return RemoteCopyPlan{*head.etag, size};
}

// An empty list answers false, so a caller that needs at least one item has to check that itself,
// as `copy_between_profiles` does before the call.
bool find_mismatched_copy_item(const std::vector<records::CopyItem>& items) {
  if (items.empty()) return false;
  const auto& first = items.front().profile_id;
  return std::ranges::any_of(items, [&](const records::CopyItem& item) {
    return item.profile_id != first || item.bucket.empty() || item.region.empty();
  });
}

// With the prefix "backup/", the file "photos/a.jpg" becomes "backup/a.jpg". The folder
// "photos/2024/" with the listed key "photos/2024/jan/a.jpg" has the name "2024" and the suffix
// "/jan/a.jpg", which gives "backup/2024/jan/a.jpg".
std::expected<std::string, AppError> map_destination_key(const records::CopyItem& item, const std::string& source_key,
                                                          const std::string& prefix) {
  // The final "/" makes the prefix test below stop at a segment boundary. Without it, the folder
  // "photos" would also accept the key "photos-old/a.jpg".
  if (item.key.empty() || (item.is_folder && !item.key.ends_with('/'))) {
    return std::unexpected(AppError::config("Select files or named folders, not a bucket root."));
  }
  const std::string name = item_name(item);
  if (name.empty()) return std::unexpected(AppError::config("Invalid source name"));
  std::string suffix;
  if (item.is_folder) {
    if (!source_key.starts_with(item.key)) {
      return std::unexpected(AppError::s3("Source listing returned an unrelated key."));
    }
    // When the listing holds the folder's own key, the rest is empty and the suffix is "/", so the
    // folder's placeholder object is copied as "backup/2024/".
    suffix = "/" + source_key.substr(item.key.size());
  } else if (source_key != item.key) {
    return std::unexpected(AppError::config("Source key mismatch"));
  }
  std::string destination = prefix + name + suffix;
  // `size()` counts bytes, not characters: a letter that takes two bytes in UTF-8 counts twice.
  // Exactly 1,024 bytes still pass.
  if (destination.size() > kMaxDestinationKeyBytes) {
    return std::unexpected(AppError::config("Destination key exceeds 1,024 bytes."));
  }
  return destination;
}

std::expected<std::vector<transfer::QueuedJob>, AppError> plan_cross_profile_copy(
    const std::vector<records::CopyItem>& items, const CopyEnds& ends,
    const std::map<std::string, std::shared_ptr<s3::S3Client>>& source_clients, const s3::Deadline& deadline) {
  // Group id, group name and both identities are computed once, so every job of the request
  // carries the same values.
  const std::string group_id = random_uuid_v4();
  const std::string group_name = "Copy: " + ends.source.name + " to " + ends.destination.name;
  const std::string source_identity = s3::compute_profile_identity(ends.source);
  const std::string destination_identity = s3::compute_profile_identity(ends.destination);

  // Destination key → the (bucket, source key) that claimed it.
  std::map<std::string, std::pair<std::string, std::string>> claimed;
  std::set<std::tuple<std::string, std::string, std::string>> planned;
  std::vector<transfer::QueuedJob> jobs;

  for (const auto& item : items) {
    // Maps the item's own key first and drops the result, so that a bad item is refused before its
    // folder is listed or its object inspected.
    if (auto valid = map_destination_key(item, item.key, ends.destination_prefix); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
    // A null client counts as a missing one, because the pointer is dereferenced right after this
    // check.
    const auto found = source_clients.find(item.region);
    if (found == source_clients.end() || !found->second) {
      return std::unexpected(AppError::config("No client for the source region " + item.region));
    }
    const auto& client = *found->second;
    auto keys = source_keys(item, client, deadline);
    if (!keys) return std::unexpected(std::move(keys.error()));

    for (const auto& source_key : *keys) {
      auto destination = map_destination_key(item, source_key, ends.destination_prefix);
      if (!destination) return std::unexpected(std::move(destination.error()));
      const std::pair<std::string, std::string> source{item.bucket, source_key};
      // `try_emplace` leaves an existing entry alone, so `at` shows who claimed the destination
      // first. The files "a/x.txt" and "b/x.txt" both map to "x.txt" below the prefix and end the
      // plan, since one would overwrite the other. The same object picked twice is skipped.
      if (const auto [at, added] = claimed.try_emplace(*destination, source); !added) {
        if (at->second != source) {
          return std::unexpected(
              AppError::config("Multiple source objects map to " + *destination + ". Select them separately."));
        }
        continue;
      }
      if (!planned.emplace(item.bucket, source_key, *destination).second) continue;
      // Tested before the HeadObject, so the object after the 10,000th ends the plan without
      // another request.
      if (jobs.size() >= kMaxCopyJobs) {
        return std::unexpected(AppError::config("Copy exceeds 10,000 objects. Select a smaller folder."));
      }

      s3::HeadObjectRequest head_request;
      head_request.bucket = item.bucket;
      head_request.key = source_key;
      // One request per object, sent one after the other. The ETag and size it returns are what
      // the job records about its source.
      auto head = client.head_object(head_request, deadline.options());
      if (!head) {
        return std::unexpected(
            AppError::s3("Cannot inspect source " + source_key + ": " + std::string(head.error().kind_text())));
      }
      auto plan = plan_remote_copy(*head);
      if (!plan) return std::unexpected(std::move(plan.error()));

      // The job is given twice the object's size, 10 for an object of 5 bytes: its content is read
      // from the source and then uploaded. The remote source below keeps the plain size.
      auto job = transfer::new_transfer_job(records::TransferType::Upload, ends.destination.id,
                                            ends.destination_bucket, ends.destination_region,
                                            std::move(*destination), {}, plan->size * 2);
      job = transfer::set_transfer_group(std::move(job), group_id, group_name);
      // The values go in by position, several of them strings, so a swapped pair would still
      // compile. Both identities are stored next to the ETag, which ties the job to the profile
      // settings it was planned with.
      job.record.remote_source = records::RemoteSource{ends.source.id,    source_identity, destination_identity,
                                                       item.bucket,       item.region,     source_key,
                                                       std::move(plan->etag), std::nullopt, plan->size};
      job.remote_source_live = true;
      jobs.push_back(std::move(job));
    }
  }
  return jobs;
}

void queue_planned_jobs(std::vector<transfer::QueuedJob> jobs, const transfer::EventChannel& events,
                        const std::shared_ptr<credentials::ProfileManager>& profiles,
                        const std::shared_ptr<s3::S3ClientManager>& clients,
                        const std::shared_ptr<transfer::TransferManager>& transfers) {
  std::vector<std::string> ids;
  ids.reserve(jobs.size());
  // The ids are copied out first because `jobs` is moved into the manager below.
  for (const auto& job : jobs) ids.push_back(job.record.id);
  transfers->set_transfer_app_handle(events);
  transfers->enqueue_transfer_job(std::move(jobs));
  for (const auto& id : ids) {
    // The outcome is read back from the manager by id. A job it no longer finds is passed over,
    // and the first failed one ends the loop with its message.
    const auto job = transfers->get_transfer_job(id);
    if (job && job->status.kind == records::TransferStatus::Kind::Failed) throw AppError::io(job->status.message);
  }
  transfer::kick_transfer_queue(*transfers, clients, profiles);
}

std::uint64_t copy_between_profiles(const std::vector<records::CopyItem>& items, const std::string& destination_bucket,
                                    const std::string& destination_region, const std::string& destination_prefix,
                                    const std::string& expected_profile_id,
                                    const std::shared_ptr<credentials::ProfileManager>& profiles,
                                    const std::shared_ptr<s3::S3ClientManager>& clients,
                                    const std::shared_ptr<transfer::TransferManager>& transfers,
                                    const transfer::EventChannel& events) {
  // An empty prefix means the top of the bucket. Any other must end in "/", because the name is
  // appended directly: "backup" and "a.txt" would make "backupa.txt".
  if (items.empty() || items.size() > kMaxCopyItems || destination_bucket.empty() || destination_region.empty() ||
      (!destination_prefix.empty() && !destination_prefix.ends_with('/'))) {
    throw AppError::config("Choose 1 to 10,000 source items and a destination folder.");
  }
  // `front()` relies on the empty check above. Comparing just the first item with the destination
  // is enough, since the second test requires all the others to name the same profile.
  if (items.front().profile_id == expected_profile_id || find_mismatched_copy_item(items)) {
    throw AppError::config("Cross-profile copy needs one source profile and a different destination profile.");
  }
  for (const auto& item : items) value_or_throw(refuse_nul(Named::ObjectKey, {item.key}));
  value_or_throw(refuse_nul(Named::Prefix, {destination_prefix}));

  // Both profiles are copied under one lock, so they come from the same state of the store. The
  // lock ends with the lambda and is not held during the slow requests that follow.
  const auto [destination, source] = [&] {
    const auto lock = profiles->read_lock();
    auto active = profiles->load_active_profile();
    if (!active) throw AppError::config("Select a destination profile.");
    value_or_throw(credentials::ensure_expected_profile(expected_profile_id, active->id));
    auto picked = value_or_throw(profiles->get_profile_by_id(items.front().profile_id));
    return std::pair{std::move(*active), std::move(picked)};
  }();

  std::map<std::string, std::shared_ptr<s3::S3Client>> source_clients;
  for (const auto& item : items) {
    // Clients are shared by region: 10,000 items in one region need one client.
    if (!source_clients.contains(item.region)) {
      source_clients.emplace(item.region, value_or_throw(clients->get_s3_client_for_region(source, item.region)));
    }
  }

  // The clock starts after the clients are built, so it covers the planning alone.
  const auto deadline = s3::Deadline::after(kCopyPlanTimeout);
  // `CopyEnds` refers to the two profiles instead of copying them; both are locals that outlive
  // the planning call.
  const CopyEnds ends{source, destination, destination_bucket, destination_region, destination_prefix};
  auto jobs = plan_cross_profile_copy(items, ends, source_clients, deadline);
  // A request cut off by the deadline comes back as a listing or inspection error, so the deadline
  // is asked first for the clearer message. A plan that finished is kept even if the time has just
  // run out.
  if (!jobs && deadline.passed()) throw AppError::s3(std::string(kPlanTimedOut));
  if (!jobs) throw std::move(jobs.error());

  {
    // The planning ran without a lock, so an edit, a removal or a switch of the active profile may
    // have happened meanwhile. Both profiles are loaded again and compared by identity with the
    // copies the plan was made from.
    const auto lock = profiles->read_lock();
    const auto now_active = profiles->load_active_profile();
    if (!now_active) throw AppError::config("Destination profile changed.");
    const auto source_now = value_or_throw(profiles->get_profile_by_id(source.id));
    if (s3::compute_profile_identity(*now_active) != s3::compute_profile_identity(destination) ||
        s3::compute_profile_identity(source_now) != s3::compute_profile_identity(source)) {
      throw AppError::config("Profile settings changed during preparation. Copy again.");
    }
  }

  // Read before the move below, which gives the jobs away.
  const std::uint64_t count = jobs->size();
  queue_planned_jobs(std::move(*jobs), events, profiles, clients, transfers);
  return count;
}

}  // namespace quelt::commands
