/*
 * Turns paths handed over from outside into queued upload jobs. Hand-overs for one destination are
 * merged while they wait out a delay, and the last of them handles the whole batch. The batch goes
 * to its pinned destination, or is stored as a request and announced to the page. Queueing first
 * expands the paths into entries with distinct keys, so one bad path refuses the set before a job
 * exists. The profiles and the transfer manager must be attached before anything can be queued.
 */
#include "transfer/quick_upload.hpp"

#include "transfer/folder_transfer.hpp"

#include <algorithm>
#include <set>
#include <thread>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "credentials/profile_manager.hpp"
#include "transfer/job.hpp"

namespace quelt::transfer {
namespace {

namespace fs = std::filesystem;


std::string path_text(const fs::path &path) {
  return to_utf8_lossy(path.native());
}

// Records are serialized to text while events carry a JSON value, so the text is parsed again
// here. A failed serialization becomes a thrown AppError.
nlohmann::json as_json(const std::expected<std::string, std::string> &text) {
  if (!text)
    throw AppError::serialization(text.error());
  return nlohmann::json::parse(*text);
}

// The key set of one call: a key seen twice refuses the whole upload.
void add_entry(std::vector<UploadEntry> &entries, std::set<std::string> &keys,
               UploadEntry entry) {
  // With prefix "docs/", the files a/x.txt and b/x.txt both give the key docs/x.txt, and the
  // second one throws instead of overwriting the first in the bucket.
  if (!keys.insert(entry.key).second)
    throw AppError::io("Multiple files map to " + entry.key);
  entries.push_back(std::move(entry));
}

// The number is written out in the text, so it has to change together with kMaxQuickUploadFiles.
std::string too_many_files() {
  return "This upload exceeds 100,000 files. Select smaller folders.";
}

// Every file below `root` through the confined folder walk (links refused); keys begin with
// the folder's own name. Its limit is said in the quick upload's own words.
void collect_folder(const fs::path &root, const std::string &prefix,
                    const std::string &bucket,
                    std::vector<UploadEntry> &entries,
                    std::set<std::string> &keys) {
  const std::pair<std::string, std::string> group{
      random_uuid_v4(),
      fmt::format("s3://{}/{}{}", bucket, prefix, path_text(root.filename()))};
  auto items = collect_upload_files(root, prefix);
  if (!items) {
    // The walk's limit is recognised by its kind and the opening words of its message, so that
    // wording and this check must stay in step. Other errors pass through unchanged.
    if (items.error().kind() == AppError::Kind::ConfigError &&
        items.error().text().starts_with("Folder upload exceeds"))
      throw AppError::config(too_many_files());
    throw items.error();
  }
  for (auto &item : *items) {
    add_entry(entries, keys, {std::move(item.local_path), std::move(item.key), group, item.size});
    // The count runs over all chosen items, which a limit on a single folder cannot see: 60,000
    // files from one folder and 50,000 from the next stop at entry 100,001.
    if (entries.size() > kMaxQuickUploadFiles)
      throw AppError::config(too_many_files());
  }
}

} // namespace

std::vector<UploadEntry>
collect_upload_entries(const std::vector<fs::path> &paths,
                       const std::string &prefix, const std::string &bucket) {
  std::vector<UploadEntry> entries;
  std::set<std::string> keys;
  for (const auto &path : paths) {
    std::error_code ec;
    // The status of the path itself is read, without following a link; otherwise the link check
    // below could never match.
    const auto status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) {
      throw AppError::io(fmt::format(
          "Cannot read {}: {}", path_text(path),
          (ec ? ec : std::make_error_code(std::errc::no_such_file_or_directory))
              .message()));
    }
    if (fs::is_symlink(status))
      throw AppError::io(path_text(path) +
                         " is a symbolic link. Select its target instead.");
    if (fs::is_directory(status)) {
      collect_folder(path, prefix, bucket, entries, keys);
    } else {
      const auto name = path.filename().native();
      // The raw name becomes the end of the key, so it is checked rather than converted: a
      // replaced byte would give a key that differs from the file's name.
      if (name.empty() || !is_valid_utf8(name))
        throw AppError::io("Filename is not valid Unicode: " + path_text(path));
      // A size that cannot be read does not refuse the file; its entry carries 0.
      const auto size = fs::file_size(path, ec);
      add_entry(entries, keys,
                {path, prefix + name, std::nullopt, ec ? 0 : size});
    }
    if (entries.size() > kMaxQuickUploadFiles)
      throw AppError::config(too_many_files());
  }
  return entries;
}

std::vector<fs::path>
existing_unique_paths(const std::vector<fs::path> &paths) {
  std::vector<fs::path> kept;
  for (const auto &path : paths) {
    std::error_code ec;
    // A link whose target is gone is dropped here, while one with a live target is kept and only
    // refused later, when the entries are collected.
    if (!fs::exists(fs::status(path, ec)) || ec) {
      log::get(log::targets::kQuickUpload)->warn("Skipping {}: it no longer exists", path_text(path));
      continue;
    }
    // Paths are compared as written, not by the file they lead to, so a/b and a/./b both stay. The
    // linear search keeps the first-seen order.
    if (std::ranges::find(kept, path) == kept.end())
      kept.push_back(path);
  }
  return kept;
}

QuickUpload::QuickUpload(const fs::path &data_dir)
    : pins_(data_dir / records::kPinnedDestinationsFile) {}

// The threads capture this object and use its members, so they must end before the members are
// destroyed.
QuickUpload::~QuickUpload() { join(); }

void QuickUpload::attach(QuickUploadHost host,
                         std::shared_ptr<credentials::ProfileManager> profiles,
                         std::shared_ptr<s3::S3ClientManager> clients,
                         std::shared_ptr<TransferManager> transfers) {
  std::scoped_lock lock(host_mutex_);
  host_ = std::move(host);
  profiles_ = std::move(profiles);
  clients_ = std::move(clients);
  transfers_ = std::move(transfers);
}

std::vector<records::PinnedDestination> QuickUpload::pins() const {
  std::scoped_lock lock(pins_mutex_);
  return pins_.entries();
}

records::PinnedDestination QuickUpload::pin(const std::string &profile_id,
                                            const std::string &bucket,
                                            std::string_view prefix) {
  std::scoped_lock lock(pins_mutex_);
  return pins_.upsert(profile_id, bucket, prefix, now_millis());
}

bool QuickUpload::unpin(std::string_view id) {
  std::scoped_lock lock(pins_mutex_);
  return pins_.remove(id);
}

// pins() locks the pin mutex, which is not recursive, so a caller that already holds it must
// release it first.
void QuickUpload::notify_pins_changed(const EventChannel &events) const {
  // The file manager's menu is rebuilt from the pins where the desktop
  // integration exists; the page hears of the change in every case.
  events.emit("pinned-destinations-changed",
              as_json(records::serialize_pinned_destinations(pins())));
}

void QuickUpload::spawn_quick_upload(QuickUploadArgs args) {
  auto work = [this, args = std::move(args)]() mutable {
    // An exception that left a thread's function would end the program, so failures are logged
    // here.
    try {
      coalesce_quick_upload(std::move(args));
    } catch (const std::exception &e) {
      log::get(log::targets::kQuickUpload)->error("Quick upload failed: {}", e.what());
    }
  };
  std::function<void(std::function<void()>)> spawn;
  {
    std::scoped_lock lock(host_mutex_);
    // Copied so that the call runs without the lock: the work locks host_mutex_ itself, and a host
    // that ran it inline would otherwise block on it.
    spawn = host_.spawn;
  }
  if (spawn) {
    spawn(std::move(work));
    return;
  }
  std::scoped_lock lock(threads_mutex_);
  threads_.emplace_back(std::move(work));
}

void QuickUpload::coalesce_quick_upload(QuickUploadArgs args) {
  // The number marks who owns the batch: the hand-over that wrote its generation last handles it,
  // and the others return after their wait.
  const std::uint64_t generation = generation_.fetch_add(1) + 1;
  std::optional<PendingBatch> flushed;
  {
    std::scoped_lock lock(batch_mutex_);
    if (!batch_) {
      batch_ =
          PendingBatch{std::move(args.paths), std::move(args.dest), generation};
    } else if (batch_->dest == args.dest) {
      // Two hand-overs that name no destination also compare equal and share a batch. The new
      // generation restarts the delay for all paths gathered so far.
      std::ranges::move(args.paths, std::back_inserter(batch_->paths));
      batch_->generation = generation;
    } else {
      // The old batch leaves batch_ under the lock, so the hand-over that was waiting on it finds
      // another generation and does not handle it a second time.
      flushed =
          std::exchange(batch_, PendingBatch{std::move(args.paths),
                                             std::move(args.dest), generation});
    }
  }
  // A batch for another destination is handled at once, before this one's delay
  // starts.
  if (flushed)
    handle_quick_upload(flushed->paths, flushed->dest);
  std::function<void(std::chrono::milliseconds)> wait;
  {
    std::scoped_lock lock(host_mutex_);
    wait = host_.coalesce_wait;
  }
  if (wait) {
    wait(kQuickUploadCoalesceDelay);
  } else {
    std::this_thread::sleep_for(kQuickUploadCoalesceDelay);
  }
  std::optional<PendingBatch> mine;
  {
    std::scoped_lock lock(batch_mutex_);
    // If hand-overs 1 and 2 share a batch, it carries generation 2: the first wakes, sees 2
    // instead of 1 and returns, and the second takes the paths of both.
    if (!batch_ || batch_->generation != generation)
      return; // a later hand-over owns it
    // Taken under the same lock as the check, so a hand-over arriving from now on starts a batch
    // of its own.
    mine = std::exchange(batch_, std::nullopt);
  }
  handle_quick_upload(mine->paths, mine->dest);
}

void QuickUpload::handle_quick_upload(const std::vector<fs::path> &paths,
                                      const std::optional<std::string> &dest) {
  const auto kept = existing_unique_paths(paths);
  if (kept.empty())
    return;
  if (dest) {
    std::optional<records::PinnedDestination> pinned;
    {
      std::scoped_lock lock(pins_mutex_);
      // The result is kept past the lock, so queueing can use the pin's fields without holding the
      // list.
      pinned = pins_.find(*dest);
    }
    if (!pinned) {
      log::get(log::targets::kQuickUpload)->warn("Pinned destination {} no longer exists; asking for one",
                     *dest);
    } else {
      try {
        // Failing to update the pin is only logged, since the upload needs nothing from that step.
        std::scoped_lock lock(pins_mutex_);
        pins_.touch(*dest, now_millis());
      } catch (const AppError &e) {
        log::get(log::targets::kQuickUpload)->warn("Could not update pinned destination: {}", e.display());
      }
      QuickUploadHost host;
      {
        std::scoped_lock lock(host_mutex_);
        host = host_;
      }
      try {
        const auto count = queue_quick_upload(kept, pinned->profile_id,
                                              pinned->bucket, pinned->prefix);
        host.events.emit(
            "quick-upload-queued",
            as_json(records::write_compact(records::QuickUploadQueued{
                count, pinned->profile_id, pinned->bucket, pinned->prefix})));
        if (host.notify_files_queued)
          host.notify_files_queued(count);
        // Only a queued batch ends here. A missing pin or an AppError while queueing falls through
        // to ask_user, so the paths are not lost.
        return;
      } catch (const AppError &e) {
        log::get(log::targets::kQuickUpload)->error("Upload to a pinned destination failed to queue: {}",
                        e.display());
        if (host.show_notification)
          host.show_notification("Upload not started", e.display());
      }
    }
  }
  ask_user(kept);
}

void QuickUpload::ask_user(const std::vector<fs::path> &paths) {
  std::vector<records::QuickUploadItem> items;
  for (const auto &path : paths) {
    std::error_code ec;
    items.push_back({path_text(path), fs::is_directory(path, ec) && !ec});
  }
  auto request = records::make_quick_upload_request(
      random_uuid_v4(), std::move(items), now_millis());
  {
    std::scoped_lock lock(requests_mutex_);
    // Stored before the event goes out, so a page that reacts at once can already look the request
    // up by its id.
    requests_.insert_or_assign(request.request_id, request);
  }
  QuickUploadHost host;
  {
    std::scoped_lock lock(host_mutex_);
    host = host_;
  }
  if (host.show_main_window)
    host.show_main_window();
  host.events.emit("quick-upload-request",
                   as_json(records::serialize_quick_upload_request(request)));
}

std::uint32_t QuickUpload::queue_quick_upload(
    const std::vector<fs::path> &paths, const std::string &profile_id,
    const std::string &bucket, std::string_view prefix) {
  std::shared_ptr<credentials::ProfileManager> profiles;
  std::shared_ptr<s3::S3ClientManager> clients;
  std::shared_ptr<TransferManager> transfers;
  EventChannel events;
  {
    std::scoped_lock lock(host_mutex_);
    profiles = profiles_;
    clients = clients_;
    transfers = transfers_;
    events = host_.events;
  }
  if (!profiles || !transfers)
    throw AppError::config("The transfer queue is not ready");
  // The read lock lasts only for the lookup, so it is not held during the folder walk, which can
  // take long.
  const auto profile = [&] {
    const auto lock = profiles->read_lock();
    return profiles->get_profile_by_id(profile_id);
  }();
  if (!profile)
    throw profile.error();
  // Keys are made by plain joining of prefix and name, so the prefix must have its final form
  // before the entries are collected.
  const std::string normalized = normalize_destination_prefix(prefix);
  const auto entries = collect_upload_entries(paths, normalized, bucket);
  if (entries.empty())
    throw AppError::config("There are no files to upload");

  std::vector<QueuedJob> jobs;
  jobs.reserve(entries.size());
  for (const auto &entry : entries) {
    auto job =
        new_transfer_job(records::TransferType::Upload, profile->id, bucket,
                         std::nullopt, entry.key, entry.path, entry.size);
    if (entry.group)
      job = set_transfer_group(std::move(job), entry.group->first,
                               entry.group->second);
    jobs.push_back(std::move(job));
  }
  // Read now because the jobs are moved away below. The list cannot be empty here, as empty
  // entries were refused above.
  const std::string first_id = jobs.front().record.id;
  // Moved: a plain lvalue would pick the handle-wrapping constructor and keep a
  // reference to it.
  transfers->set_transfer_app_handle(std::move(events));
  transfers->enqueue_transfer_job(std::move(jobs));
  // A journal that could not take the jobs leaves them failed, not queued: say
  // so rather than report files as queued.
  if (const auto job = transfers->find_job(first_id);
      job && job->record.status.kind == records::TransferStatus::Kind::Failed) {
    throw AppError::io(job->record.status.message);
  }
  // Attaches the services before pumping, since the pump starts nothing without them. A set whose
  // first job already failed never gets this far.
  kick_transfer_queue(*transfers, clients, profiles);
  return static_cast<std::uint32_t>(entries.size());
}

std::vector<records::QuickUploadRequest> QuickUpload::requests() const {
  std::vector<records::QuickUploadRequest> out;
  {
    std::scoped_lock lock(requests_mutex_);
    for (const auto &[id, request] : requests_)
      out.push_back(request);
  }
  // The map is ordered by random id, so the age order has to be made here. Requests of the same
  // millisecond keep their id order.
  std::ranges::stable_sort(out, {}, &records::QuickUploadRequest::created_at);
  return out;
}

std::optional<records::QuickUploadRequest>
QuickUpload::find_request(const std::string &id) const {
  std::scoped_lock lock(requests_mutex_);
  const auto it = requests_.find(id);
  if (it == requests_.end())
    return std::nullopt;
  return it->second;
}

// False for an id that is unknown or already removed, so of two callers answering the same request
// only one gets true.
bool QuickUpload::remove_request(const std::string &id) {
  std::scoped_lock lock(requests_mutex_);
  return requests_.erase(id) > 0;
}

void QuickUpload::join() {
  std::vector<std::jthread> threads;
  {
    std::scoped_lock lock(threads_mutex_);
    // Swapped out so that the lock is free while the threads finish. A thread added after the swap
    // is left for the next join.
    threads.swap(threads_);
  }
  // Destroying a jthread joins it. The work takes no stop token, so a batch still in its delay is
  // waited for and handled, not dropped.
  threads.clear();
}

} // namespace quelt::transfer
