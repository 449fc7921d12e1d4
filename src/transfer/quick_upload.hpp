#pragma once
// `QuickUpload`: files and folders picked outside the program (its own command
// line, a second start) sent to storage. Hand-overs for one destination that
// follow each other within 400 ms form one batch; a batch naming a pinned
// destination is queued without asking, any other (and one whose pin is gone or
// cannot be queued) waits as a request for the user's choice. The service also
// holds the pinned destinations.
//
// Locks: the pin list, the pending batch and the requests each have their own
// mutex, held only for in-memory steps (the pin list also while its file is
// written); no two are held at once and none while queueing or waiting.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "records/transfer_progress.hpp"
#include "transfer/manager.hpp"
#include "transfer/pins.hpp"

namespace quelt::credentials {
class ProfileManager;
}
namespace quelt::s3 {
class S3ClientManager;
}

namespace quelt::transfer {

/// How long a batch waits for more hand-overs to the same destination.
inline constexpr std::chrono::milliseconds kQuickUploadCoalesceDelay{400};
/// Files one quick upload may queue, all chosen items together.
inline constexpr std::size_t kMaxQuickUploadFiles = 100'000;

/// One hand-over: paths in argument order (never empty) and the pinned
/// destination it names.
struct QuickUploadArgs {
  std::vector<std::filesystem::path> paths;
  std::optional<std::string> dest;
};

/// What the service needs of the running program. Every member may be empty
/// (tests, headless).
struct QuickUploadHost {
  /// Runs work as a task of the program's runtime; empty: runs it on a thread
  /// of its own.
  std::function<void(std::function<void()>)> spawn;
  EventChannel events;
  /// Shows, unminimizes and focuses the main window.
  std::function<void()> show_main_window;
  /// "{count} files queued." while the main window is not active.
  std::function<void(std::uint32_t count)> notify_files_queued;
  std::function<void(const std::string &title, const std::string &body)>
      show_notification;
  /// Waits out a hand-over's coalescing delay; empty: sleeps for it.
  std::function<void(std::chrono::milliseconds)> coalesce_wait;
};

/// How the program waits out a hand-over's coalescing delay (the host's `coalesce_wait`): it
/// sleeps (src/program_quick_upload_wait.cpp). Linked apart from quelt_core so that the test
/// build of the program can hold the delay until its test lets it end.
void program_quick_upload_coalesce_wait(std::chrono::milliseconds delay);

/// One file to upload.
struct UploadEntry {
  std::filesystem::path path;
  std::string key;
  /// (group id, group name) for files found inside a chosen folder.
  std::optional<std::pair<std::string, std::string>> group;
  std::uint64_t size = 0;
};

/// The entries for `paths` under the normalized `prefix`: a file gives prefix +
/// its name, a folder every file below it keyed from the folder's own name,
/// sharing one transfer group. Refuses links, names that are not UTF-8, two
/// files on one key and more than 100,000 files.
std::vector<UploadEntry>
collect_upload_entries(const std::vector<std::filesystem::path> &paths,
                       const std::string &prefix, const std::string &bucket);

/// The paths whose metadata can be read (links followed), each once, in
/// first-seen order; a warning for every other.
std::vector<std::filesystem::path>
existing_unique_paths(const std::vector<std::filesystem::path> &paths);

class QuickUpload {
public:
  /// `new_quick_upload`: the pins read from `pinned-destinations.json` in
  /// `data_dir`.
  explicit QuickUpload(const std::filesystem::path &data_dir);
  ~QuickUpload();
  QuickUpload(const QuickUpload &) = delete;
  QuickUpload &operator=(const QuickUpload &) = delete;

  /// The program's side and the services queueing uses; called once by the
  /// set-up step.
  void attach(QuickUploadHost host,
              std::shared_ptr<credentials::ProfileManager> profiles,
              std::shared_ptr<s3::S3ClientManager> clients,
              std::shared_ptr<TransferManager> transfers);

  // ---- pins
  // -----------------------------------------------------------------------------------

  [[nodiscard]] std::vector<records::PinnedDestination> pins() const;
  /// `upsert` on the list under its lock.
  records::PinnedDestination pin(const std::string &profile_id,
                                 const std::string &bucket,
                                 std::string_view prefix);
  /// Whether a pin was removed (and the list saved).
  bool unpin(std::string_view id);
  /// "pinned-destinations-changed" with the whole list; call without any lock
  /// held.
  void notify_pins_changed(const EventChannel &events) const;

  // ---- hand-overs and requests
  // ------------------------------------------------------------------

  /// Starts the coalescing task of one hand-over and returns at once.
  void spawn_quick_upload(QuickUploadArgs args);
  /// The coalescing of one hand-over (blocks for the delay and the handling).
  void coalesce_quick_upload(QuickUploadArgs args);
  /// Queues to the named pin, or asks the user.
  void handle_quick_upload(const std::vector<std::filesystem::path> &paths,
                           const std::optional<std::string> &dest);
  /// Queues every file of `paths` to the destination in one enqueue; answers
  /// how many. Fails before anything is queued, and also when the queue could
  /// not save the jobs.
  std::uint32_t
  queue_quick_upload(const std::vector<std::filesystem::path> &paths,
                     const std::string &profile_id, const std::string &bucket,
                     std::string_view prefix);

  /// The waiting requests, oldest first.
  [[nodiscard]] std::vector<records::QuickUploadRequest> requests() const;
  [[nodiscard]] std::optional<records::QuickUploadRequest>
  find_request(const std::string &id) const;
  bool remove_request(const std::string &id);

  /// Waits for every task the service started itself (shutdown and tests).
  void join();

private:
  struct PendingBatch {
    std::vector<std::filesystem::path> paths;
    std::optional<std::string> dest;
    std::uint64_t generation = 0;
  };

  void ask_user(const std::vector<std::filesystem::path> &paths);

  mutable std::mutex pins_mutex_;
  PinList pins_;

  std::mutex batch_mutex_;
  std::optional<PendingBatch> batch_;
  std::atomic<std::uint64_t> generation_{0};

  mutable std::mutex requests_mutex_;
  std::map<std::string, records::QuickUploadRequest> requests_;

  mutable std::mutex host_mutex_;
  QuickUploadHost host_;
  std::shared_ptr<credentials::ProfileManager> profiles_;
  std::shared_ptr<s3::S3ClientManager> clients_;
  std::shared_ptr<TransferManager> transfers_;

  std::mutex threads_mutex_;
  std::vector<std::jthread> threads_;
};

} // namespace quelt::transfer
