/*
 * Thin commands over the shared transfer::QuickUpload object, which holds both the waiting
 * requests and the pinned destinations. A request is looked up, queued, removed and then, if
 * asked, its destination is pinned. Changes to the pins are followed by a notification on the
 * event channel, sent after the change so that a listener reading the pins finds the new state.
 */
#include "commands/quick_upload_commands.hpp"

#include <filesystem>

#include "base/app_error.hpp"
#include "credentials/profile_manager.hpp"

namespace quelt::commands {

std::uint32_t
submit_quick_upload(const std::string &request_id,
                    const std::string &profile_id, const std::string &bucket,
                    const std::string &prefix, bool pin,
                    const transfer::EventChannel &events,
                    const std::shared_ptr<transfer::QuickUpload> &quick) {
  const auto request = quick->find_request(request_id);
  if (!request)
    throw AppError::config("This upload request is no longer available");
  std::vector<std::filesystem::path> paths;
  for (const auto &item : request->items)
    paths.emplace_back(item.path);
  // The count comes from the queue after existing_unique_paths has gone over the list, so it need
  // not equal the number of items in the request.
  const auto count = quick->queue_quick_upload(
      transfer::existing_unique_paths(paths), profile_id, bucket, prefix);
  // Removal stands between queueing and pinning: a failed pin then leaves no request behind whose
  // files could be queued a second time.
  quick->remove_request(request_id);
  if (pin) {
    quick->pin(profile_id, bucket, prefix);
    quick->notify_pins_changed(events);
  }
  return count;
}

bool cancel_quick_upload(const std::string &request_id,
                         const std::shared_ptr<transfer::QuickUpload> &quick) {
  return quick->remove_request(request_id);
}

std::vector<records::QuickUploadRequest> list_quick_upload_requests(
    const std::shared_ptr<transfer::QuickUpload> &quick) {
  return quick->requests();
}

records::PinnedDestination
pin_destination(const std::string &profile_id, const std::string &bucket,
                const std::string &prefix, const transfer::EventChannel &events,
                const std::shared_ptr<credentials::ProfileManager> &profiles,
                const std::shared_ptr<transfer::QuickUpload> &quick) {
  {
    // The lock covers only the lookup and is released before pinning and notifying.
    const auto lock = profiles->read_lock();
    if (auto profile = profiles->get_profile_by_id(profile_id); !profile)
      throw std::move(profile.error());
  }
  auto pinned = quick->pin(profile_id, bucket, prefix);
  quick->notify_pins_changed(events);
  return pinned;
}

bool unpin_destination(const std::string &id,
                       const transfer::EventChannel &events,
                       const std::shared_ptr<transfer::QuickUpload> &quick) {
  const bool removed = quick->unpin(id);
  if (removed)
    quick->notify_pins_changed(events);
  return removed;
}

std::vector<records::PinnedDestination>
list_pinned_destinations(const std::shared_ptr<transfer::QuickUpload> &quick) {
  return quick->pins();
}

} // namespace quelt::commands
