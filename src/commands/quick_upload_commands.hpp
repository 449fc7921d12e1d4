#pragma once
// The quick-upload and pin commands: the requests waiting for a destination
// (list, submit, cancel) and the pinned destinations (pin, unpin, list).

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "records/transfer_progress.hpp"
#include "transfer/quick_upload.hpp"

namespace quelt::credentials {
class ProfileManager;
}

namespace quelt::commands {

/// Queues the request's files to the destination and removes the request; pins
/// the destination when `pin`. A queueing failure keeps the request; a pinning
/// failure after the jobs were queued is the answer although the jobs stay
/// queued.
std::uint32_t
submit_quick_upload(const std::string &request_id,
                    const std::string &profile_id, const std::string &bucket,
                    const std::string &prefix, bool pin,
                    const transfer::EventChannel &events,
                    const std::shared_ptr<transfer::QuickUpload> &quick);
/// Whether a waiting request was dropped.
bool cancel_quick_upload(const std::string &request_id,
                         const std::shared_ptr<transfer::QuickUpload> &quick);
/// The waiting requests, oldest first.
std::vector<records::QuickUploadRequest>
list_quick_upload_requests(const std::shared_ptr<transfer::QuickUpload> &quick);

/// Pins (or refreshes) a destination of a stored profile;
/// "pinned-destinations-changed" follows.
records::PinnedDestination
pin_destination(const std::string &profile_id, const std::string &bucket,
                const std::string &prefix, const transfer::EventChannel &events,
                const std::shared_ptr<credentials::ProfileManager> &profiles,
                const std::shared_ptr<transfer::QuickUpload> &quick);
/// Whether a pin was removed; only then "pinned-destinations-changed" follows.
bool unpin_destination(const std::string &id,
                       const transfer::EventChannel &events,
                       const std::shared_ptr<transfer::QuickUpload> &quick);
std::vector<records::PinnedDestination>
list_pinned_destinations(const std::shared_ptr<transfer::QuickUpload> &quick);

} // namespace quelt::commands
