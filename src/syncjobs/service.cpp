#include "syncjobs/service.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/private_dir.hpp"
#include "base/shutdown.hpp"
#include "base/text.hpp"
#include "base/utc_stamp.hpp"
#include "credentials/profile_manager.hpp"
#include "engines/process/group_records.hpp"
#include "engines/rclone/engine.hpp"
#include "engines/restic/snapshot_helper.hpp"
#include "s3/crypto.hpp"
#include "syncjobs/schedule.hpp"
#include "syncjobs/store.hpp"

namespace quelt::syncjobs {
namespace {


template <class T>
nlohmann::json payload_of(const T& record) {
  auto text = records::write_compact(record);
  if (!text) return nullptr;
  return nlohmann::json::parse(*text, nullptr, false);
}

AppError io_error(int error) { return AppError::from_io(std::error_code(error, std::generic_category())); }

// A folder name of `id_folder_name` that would grow beyond this ends in the id's hash instead.
constexpr std::size_t kMaxIdFolderName = 128;
constexpr std::size_t kHashedNameHead = 80;

bool plain_id_byte(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

// Removes `folder` with everything in it, never following a link (a link in its place goes
// itself); none there is no failure.
std::error_code remove_tree(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
  if (ec == std::errc::no_such_file_or_directory) return {};
  return ec;
}

// The working folders the program makes in its data folder.
constexpr std::string_view kWorkFolders[] = {engines::kSyncRunFolder, engines::kSyncCacheFolder,
                                             engines::kBackupCacheFolder, kStagingFolder};

}  // namespace

std::string id_folder_name(std::string_view id) {
  if (id.empty()) return "_";
  std::string out;
  out.reserve(id.size());
  for (const char ch : id) {
    const auto c = static_cast<unsigned char>(ch);
    if (plain_id_byte(c)) {
      out += ch;
    } else {
      out += fmt::format("_{:02x}", c);
    }
  }
  if (out.size() <= kMaxIdFolderName) return out;
  out.resize(kHashedNameHead);
  return fmt::format("{}_h{}", out, s3::to_hex(s3::sha256(id)));
}

// ---- SyncService
// ----------------------------------------------------------------------------

SyncService::SyncService(SyncServiceOptions options)
    : data_dir_(std::move(options.data_dir)),
      db_tools_dir_(std::move(options.db_tools_dir)),
      host_(options.host ? std::move(options.host) : std::make_shared<SyncHost>()),
      timing_(options.timing),
      secrets_(std::string(kSyncSecretService), data_dir_, options.portable, std::move(options.keychain)),
      store_(SyncStore::open(data_dir_ / records::kPlanStoreFile)),
      permits_(host_) {
  const auto logger = log::get(log::targets::kSyncjobs);
  const auto run_folder = data_dir_ / engines::kSyncRunFolder;
  // Only the copy that holds the store runs plans; another copy leaves the helpers alone.
  const bool holds_store = store_.plan_store() != nullptr;
  // The helpers a killed program left running (a before-run command, a dump tool, an engine) are
  // ended before anything else, so that no run of this start works beside them; their records
  // are read before the sweep below.
  if (holds_store) (void)engines::end_recorded_groups(run_folder);
  // What a killed run left in "sync-run" (configurations and known-hosts files) goes next.
  if (const auto swept = engines::sweep_sync_run_folder(data_dir_); swept > 0) {
    logger->info("Removed {} temporary file(s) of interrupted runs", swept);
  }
  if (holds_store) {
    // No run of this program has started yet and no other copy runs plans, so every staging
    // folder is one of a run that did not end (a killed dump tool's partial dump, an image).
    sweep_staging_folders();
    // The working folders are the program's own: a link planted in the place of one is replaced
    // before any run writes there.
    for (const std::string_view folder : kWorkFolders) {
      if (auto made = prepare_work_folder(data_dir_, folder); !made) {
        logger->warn("The working folder {} could not be prepared: {}", folder, made.error().display());
      }
    }
    if (auto prepared = prepare_work_folder(run_folder); prepared) {
      engines::record_groups_in(run_folder);
      records_groups_ = true;
    } else {
      logger->warn("Helper processes will not be recorded: {}", prepared.error().display());
    }
  }
  if (store_.load_error()) {
    logger->error("Sync jobs unavailable: {}", *store_.load_error());
  } else {
    const auto now = unix_now();
    // Runs die with the process; what a stopped program left "running" is ended here, before the
    // scheduler's first pass, so that those targets are scheduled again.
    if (auto ended = finish_interrupted_runs(store_, now); !ended) {
      logger->warn("Runs interrupted by the last stop could not be recorded: {}", ended.error().display());
    } else if (*ended > 0) {
      logger->info("Recorded {} run(s) interrupted by the last stop", *ended);
    }
    if (auto converted = convert_saved_jobs(store_, now); !converted) {
      logger->warn("Saved jobs from an earlier version were not converted: {}", converted.error().display());
    }
  }
  if (db_tools_dir_ && db_tools_dir_->has_parent_path())
    collector_dir_ = db_tools_dir_->parent_path() / kCollectorFolder;
}

SyncService::~SyncService() {
  // The record folder is this service's; a later service (tests make several) sets its own.
  if (records_groups_ && engines::group_record_folder() == data_dir_ / engines::kSyncRunFolder) {
    engines::record_groups_in(std::nullopt);
  }
}

StoreGuard SyncService::lock_sync_store() { return StoreGuard(std::unique_lock(store_mutex_), store_); }

std::filesystem::path SyncService::plan_staging_folder(std::string_view plan_id) const {
  return data_dir_ / kStagingFolder / id_folder_name(plan_id);
}

std::filesystem::path SyncService::staging_folder(std::string_view plan_id, std::string_view target_id) const {
  return plan_staging_folder(plan_id) / id_folder_name(target_id);
}

std::expected<std::filesystem::path, AppError> SyncService::prepare_staging_folder(std::string_view plan_id,
                                                                                   std::string_view target_id) const {
  const std::filesystem::path relative =
      std::filesystem::path(kStagingFolder) / id_folder_name(plan_id) / id_folder_name(target_id);
  // The parent levels first, so that the removal below never reaches through a planted link.
  if (auto made = prepare_work_folder(data_dir_, relative.parent_path()); !made) {
    return std::unexpected(std::move(made.error()));
  }
  const auto folder = data_dir_ / relative;
  if (const auto error = remove_tree(folder)) return std::unexpected(AppError::from_io(error));
  if (auto made = prepare_work_folder(data_dir_, relative); !made) return std::unexpected(std::move(made.error()));
  return folder;
}

void SyncService::sweep_staging_folders() const {
  const auto staging = data_dir_ / kStagingFolder;
  std::error_code ec;
  const auto status = std::filesystem::symlink_status(staging, ec);
  if (ec || !std::filesystem::exists(status)) return;
  const auto logger = log::get(log::targets::kSyncjobs);
  if (!std::filesystem::is_directory(status)) {
    // A link (or a file) in the folder's place goes itself; the start makes the folder again.
    if (const auto error = remove_tree(staging)) logger->warn("{} could not be removed: {}", staging.string(), error.message());
    return;
  }
  std::size_t removed = 0;
  for (const auto& entry : std::filesystem::directory_iterator(staging, ec)) {
    if (const auto error = remove_tree(entry.path())) {
      logger->warn("The staging folder {} of an interrupted run could not be removed: {}", entry.path().string(),
                   error.message());
    } else {
      ++removed;
    }
  }
  if (removed > 0) logger->info("Removed the staging folders of {} plan(s) with interrupted runs", removed);
}

std::size_t SyncService::active_run_count() const { return running_.count(); }

bool SyncService::is_target_running(std::string_view plan_id, std::string_view target_id) const {
  return running_.contains(running_key(plan_id, target_id));
}

bool SyncService::plan_has_running_run(std::string_view plan_id) const { return running_.plan_has_run(plan_id); }

std::vector<records::backup::RunProgress> SyncService::list_running_runs(std::string_view plan_id) const {
  return running_.list(plan_id);
}

std::optional<std::string> SyncService::load_source_secret(std::string_view plan_id) {
  auto secret = secrets_.read_secret(std::string(kSourceSecretPrefix) + std::string(plan_id));
  if (!secret) return std::nullopt;
  return std::move(*secret);
}

std::optional<std::string> SyncService::load_connection_secret(std::string_view connection_id) {
  auto secret = secrets_.read_secret(std::string(kConnectionSecretPrefix) + std::string(connection_id));
  if (!secret) return std::nullopt;
  return std::move(*secret);
}

void SyncService::forget_secret(std::string_view key) {
  if (secrets_.delete_secret(key)) return;
  (void)secrets_.drop_fallback_secrets([key](std::string_view stored) { return stored == key; });
}

std::optional<RunningHandle> SyncService::try_register_run(std::string key, std::string run_id,
                                                           std::optional<std::string> plan_id,
                                                           std::optional<std::string> target_id) {
  auto cancel = running_.add(key, RunningRun{std::move(run_id), std::move(plan_id), std::move(target_id), std::nullopt, {}});
  if (!cancel) return std::nullopt;
  // The handle holds the registry through the service, so the service lives as long as the run.
  return RunningHandle(std::shared_ptr<RunningRuns>(shared_from_this(), &running_), std::move(key), std::move(*cancel));
}

void SyncService::publish_progress(const std::string& key, const records::backup::SyncProgress& progress) {
  running_.set_progress(key, progress);
  host_->emit_event(kSyncProgressEvent, payload_of(progress));
}

std::expected<void, AppError> SyncService::cancel_runs(std::string_view id) { return running_.cancel(id); }

void SyncService::keep_unsaved_result(std::string plan_id, std::string target_id, records::RunRecord record) {
  std::scoped_lock lock(unsaved_mutex_);
  unsaved_results_.push_back({std::move(plan_id), std::move(target_id), std::move(record)});
}

std::size_t SyncService::unsaved_result_count() const {
  std::scoped_lock lock(unsaved_mutex_);
  return unsaved_results_.size();
}

std::size_t SyncService::save_unsaved_results(std::int64_t now) {
  auto store = lock_sync_store();
  std::vector<UnsavedResult> waiting;
  {
    std::scoped_lock lock(unsaved_mutex_);
    waiting = std::exchange(unsaved_results_, {});
  }
  if (waiting.empty()) return 0;
  std::size_t saved = 0;
  std::vector<UnsavedResult> left;
  for (auto& result : waiting) {
    // After a failure the rest waits for the next pass, in its order.
    if (!left.empty()) {
      left.push_back(std::move(result));
      continue;
    }
    // A newer run of the target owns its state now; this one only belongs in the history.
    bool newer_run = false;
    if (auto plan = find_plan(*store, result.plan_id)) {
      const auto* state = find_target_state(**plan, result.target_id);
      newer_run = state && state->last_run && state->last_run->id != result.record.id;
    }
    auto written = newer_run ? store_run_record(*store, result.record)
                             : record_run_result(*store, result.plan_id, result.target_id, result.record, now);
    if (written) {
      ++saved;
    } else {
      left.push_back(std::move(result));
    }
  }
  {
    std::scoped_lock lock(unsaved_mutex_);
    unsaved_results_.insert(unsaved_results_.begin(), std::make_move_iterator(left.begin()),
                            std::make_move_iterator(left.end()));
  }
  if (saved > 0) log::get(log::targets::kSyncjobs)->info("Saved {} sync run result(s) that could not be saved before", saved);
  return saved;
}

void SyncService::acquire_run_permit(std::function<void(RunPermit)> then) {
  // Each permit holds the set through the service, so the service lives as long as the permit.
  permits_.acquire(std::shared_ptr<RunPermits>(shared_from_this(), &permits_), std::move(then));
}

void SyncService::set_sign_in_cancel(std::stop_source cancel) {
  std::scoped_lock lock(sign_in_cancel_mutex_);
  sign_in_cancel_ = std::move(cancel);
}

void SyncService::clear_sign_in_cancel() {
  std::scoped_lock lock(sign_in_cancel_mutex_);
  sign_in_cancel_.reset();
}

void SyncService::cancel_sign_in() {
  std::optional<std::stop_source> cancel;
  {
    std::scoped_lock lock(sign_in_cancel_mutex_);
    cancel = std::exchange(sign_in_cancel_, std::nullopt);
  }
  if (cancel) cancel->request_stop();
}

bool SyncService::claim_report_attempt(std::int64_t now) {
  std::scoped_lock lock(report_attempt_mutex_);
  if (last_report_attempt_ && now - *last_report_attempt_ <= kReportRetryAfterSeconds) return false;
  last_report_attempt_ = now;
  return true;
}

void SyncService::emit_sync_changed() {
  host_->emit_event(kSyncChangedEvent);
  if (!host_->set_tray_plans) return;
  host_->spawn_task([self = shared_from_this()] {
    std::vector<TrayPlan> plans;
    {
      auto store = self->lock_sync_store();
      for (const auto& plan : store->data().jobs) plans.push_back({plan.id, plan.spec.name});
    }
    self->host_->set_tray_plans(std::move(plans));
  });
}

// ---- free functions
// -------------------------------------------------------------------------

std::string place_label(const records::SyncData* data, const records::Place& place) {
  if (const auto* local = std::get_if<records::LocalPlace>(&place)) return local->path;
  if (const auto* remote = std::get_if<records::ConnectionPlace>(&place)) {
    std::string name = "connection";
    if (data) {
      const auto found = std::ranges::find(data->connections, remote->connection_id, &records::Connection::id);
      if (found != data->connections.end()) name = found->name;
    }
    std::string_view path = remote->path;
    while (path.starts_with('/')) path.remove_prefix(1);
    return name + ": /" + std::string(path);
  }
  const auto& storage = std::get<records::QueltPlace>(place);
  return storage.bucket + "/" + storage.prefix;
}

std::expected<void, AppError> write_user_file(const std::filesystem::path& path, std::string_view bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(io_error(errno));
  auto fail = [fd](int error) {
    ::close(fd);
    return std::unexpected(io_error(error));
  };
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errno);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return fail(errno);
  if (::close(fd) != 0) return std::unexpected(io_error(errno));
  return {};
}

std::expected<records::Profile, AppError> plan_profile(const SyncHost& app, std::string_view profile_id) {
  if (!app.profiles) return std::unexpected(make_sync_error(kProfileGone));
  auto lock = app.profiles->read_lock();
  auto profile = app.profiles->get_profile_by_id(profile_id);
  if (!profile) return std::unexpected(make_sync_error(kProfileGone));
  return std::move(*profile);
}

}  // namespace quelt::syncjobs
