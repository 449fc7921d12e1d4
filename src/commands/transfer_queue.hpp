#pragma once
// The commands of the transfer queue: queueing single uploads and downloads, retrying a job, and
// steering the queue (list, cancel, remove, clear, the three limits). Each body checks its
// request, works on `TransferManager` and answers at once; the transfers run later as job tasks
// and report through "transfer-added" and "transfer-update".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "records/profile.hpp"
#include "records/transfer_job.hpp"
#include "transfer/manager.hpp"

namespace quelt::credentials {
class ProfileManager;
}
namespace quelt::s3 {
class S3ClientManager;
}

namespace quelt::commands {

/// The active profile, read under the store's read lock, when it is the one the page showed:
/// `ConfigError` "No active profile" without one, else the error of `ensure_expected_profile`.
records::Profile require_transfer_profile(const credentials::ProfileManager& profiles,
                                          const std::string& expected_profile_id);

/// Queues one local file as an upload to `key`; answers the job's id. `total_bytes` 0 takes the
/// file's size (0 when it cannot be read: the job fails when it runs).
std::string queue_upload(const std::string& bucket_name, const std::optional<std::string>& bucket_region,
                         const std::string& key, const std::string& local_path, std::uint64_t total_bytes,
                         const std::string& expected_profile_id, const transfer::EventChannel& events,
                         const std::shared_ptr<credentials::ProfileManager>& profiles,
                         const std::shared_ptr<s3::S3ClientManager>& clients,
                         const std::shared_ptr<transfer::TransferManager>& transfers);

/// Queues one object as a download to `local_path`, whose folder is checked and opened now;
/// answers the job's id.
std::string queue_download(const std::string& bucket_name, const std::optional<std::string>& bucket_region,
                           const std::string& key, const std::string& local_path, std::uint64_t total_bytes,
                           const std::optional<bool>& overwrite, const std::string& expected_profile_id,
                           const transfer::EventChannel& events,
                           const std::shared_ptr<credentials::ProfileManager>& profiles,
                           const std::shared_ptr<s3::S3ClientManager>& clients,
                           const std::shared_ptr<transfer::TransferManager>& transfers);

/// Queues a fresh copy of a Failed or Cancelled job; answers its id, or none when the job is
/// missing or in another status. `ConfigError` when the job lost, in a restart, what it needs.
std::optional<std::string> retry_transfer(const std::string& job_id,
                                          const std::shared_ptr<credentials::ProfileManager>& profiles,
                                          const std::shared_ptr<s3::S3ClientManager>& clients,
                                          const std::shared_ptr<transfer::TransferManager>& transfers);

/// Every job, newest first, in the journal's layout (the records' texts as the queue keeps them).
records::JsonTextList list_transfers(const std::shared_ptr<transfer::TransferManager>& transfers);
/// Whether a Pending or InProgress job was cancelled.
bool cancel_transfer(const std::string& job_id, const std::shared_ptr<transfer::TransferManager>& transfers);
/// Whether a job was removed.
bool remove_transfer(const std::string& job_id, const std::shared_ptr<transfer::TransferManager>& transfers);
/// How many jobs that were neither Pending nor InProgress were removed.
std::size_t clear_completed_transfers(const std::shared_ptr<transfer::TransferManager>& transfers);
/// Stores the number of jobs run at once, 0 read as 1, at most 20.
void set_transfer_concurrency(std::uint32_t max_concurrency,
                              const std::shared_ptr<transfer::TransferManager>& transfers);
/// Stores the number of parts of one upload sent at once, 0 read as 1, at most 16.
void set_transfer_part_concurrency(std::uint32_t parts, const std::shared_ptr<transfer::TransferManager>& transfers);
/// Stores the limit given to jobs queued from now on: 0 or 64 KiB/s to 1 GiB/s, else `ConfigError`.
void set_transfer_bandwidth(std::uint64_t bytes_per_second,
                            const std::shared_ptr<transfer::TransferManager>& transfers);

}  // namespace quelt::commands
