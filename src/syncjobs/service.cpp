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
#include "credentials/profile_manager.hpp"
#include "engines/process/group_records.hpp"
#include "engines/rclone/engine.hpp"
#include "engines/restic/snapshot_helper.hpp"
#include "s3/crypto.hpp"
#include "syncjobs/run_reporter.hpp"
#include "syncjobs/scheduler.hpp"
#include "syncjobs/store.hpp"

namespace quelt::syncjobs {
namespace {

constexpr std::string_view kRunFinished = "This run has already finished.";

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

// ---- SyncStore
// ------------------------------------------------------------------------------

SyncStore SyncStore::open(const std::filesystem::path& path) {
  auto opened = records::open_plan_store(path);
  if (!opened) return SyncStore(path, opened.error().display());
  return SyncStore(std::move(*opened));
}

SyncStore::SyncStore(records::PlanStore store) : path_(store.path()), store_(std::move(store)) {}

SyncStore::SyncStore(std::filesystem::path path, std::string load_error)
    : path_(std::move(path)), load_error_(std::move(load_error)) {}

const records::SyncData& SyncStore::data() const noexcept {
  static const records::SyncData kEmpty{};
  return store_ ? store_->data() : kEmpty;
}

std::expected<void, AppError> SyncStore::usable() const {
  if (load_error_) return std::unexpected(make_sync_error(*load_error_));
  return {};
}

std::expected<void, AppError> SyncStore::save(records::SyncData changed) {
  if (auto ok = usable(); !ok) return ok;
  return records::save_plan_store(*store_, std::move(changed));
}

// ---- handles
// --------------------------------------------------------------------------------

RunningHandle::RunningHandle(std::shared_ptr<SyncService> service, std::string key, std::stop_source cancel)
    : service_(std::move(service)),
      key_(std::move(key)),
      cancel_(cancel.get_token()),
      on_shutdown_(std::make_unique<std::stop_callback<std::function<void()>>>(
          shutdown_token(), std::function<void()>([cancel]() mutable { cancel.request_stop(); }))) {}

RunningHandle::RunningHandle(RunningHandle&& other) noexcept
    : service_(std::move(other.service_)),
      key_(std::move(other.key_)),
      cancel_(std::move(other.cancel_)),
      on_shutdown_(std::move(other.on_shutdown_)) {}

RunningHandle& RunningHandle::operator=(RunningHandle&& other) noexcept {
  if (this != &other) {
    end();
    service_ = std::move(other.service_);
    key_ = std::move(other.key_);
    cancel_ = std::move(other.cancel_);
    on_shutdown_ = std::move(other.on_shutdown_);
  }
  return *this;
}

RunningHandle::~RunningHandle() { end(); }

void RunningHandle::end() {
  on_shutdown_.reset();
  if (auto service = std::move(service_)) service->remove_running(key_);
}

RunPermit& RunPermit::operator=(RunPermit&& other) noexcept {
  if (this != &other) {
    release();
    service_ = std::move(other.service_);
  }
  return *this;
}

void RunPermit::release() {
  if (auto service = std::move(service_)) service->release_permit();
}

// ---- SyncService
// ----------------------------------------------------------------------------

SyncService::SyncService(SyncServiceOptions options)
    : data_dir_(std::move(options.data_dir)),
      db_tools_dir_(std::move(options.db_tools_dir)),
      host_(options.host ? std::move(options.host) : std::make_shared<SyncHost>()),
      timing_(options.timing),
      secrets_(std::string(kSyncSecretService), data_dir_, options.portable, std::move(options.keychain)),
      store_(SyncStore::open(data_dir_ / records::kPlanStoreFile)) {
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

std::size_t SyncService::active_run_count() const {
  std::scoped_lock lock(running_mutex_);
  return running_.size();
}

bool SyncService::is_target_running(std::string_view plan_id, std::string_view target_id) const {
  const auto key = running_key(plan_id, target_id);
  std::scoped_lock lock(running_mutex_);
  return running_.contains(key);
}

bool SyncService::plan_has_running_run(std::string_view plan_id) const {
  std::scoped_lock lock(running_mutex_);
  return std::ranges::any_of(running_, [&](const auto& entry) { return entry.second.plan_id == plan_id; });
}

std::vector<records::backup::RunProgress> SyncService::list_running_runs(std::string_view plan_id) const {
  std::vector<records::backup::RunProgress> runs;
  std::scoped_lock lock(running_mutex_);
  for (const auto& [key, run] : running_) {
    if (run.plan_id && *run.plan_id == plan_id) runs.push_back({run.run_id, run.target_id, run.progress});
  }
  return runs;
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
  std::stop_source cancel;
  {
    std::scoped_lock lock(running_mutex_);
    if (running_.contains(key)) return std::nullopt;
    RunningRun run{std::move(run_id), std::move(plan_id), std::move(target_id), std::nullopt, {}};
    cancel = run.cancel;
    running_.emplace(key, std::move(run));
  }
  return RunningHandle(shared_from_this(), std::move(key), std::move(cancel));
}

void SyncService::remove_running(const std::string& key) {
  std::scoped_lock lock(running_mutex_);
  running_.erase(key);
}

void SyncService::publish_progress(const std::string& key, const records::backup::SyncProgress& progress) {
  {
    std::scoped_lock lock(running_mutex_);
    if (auto it = running_.find(key); it != running_.end()) it->second.progress = progress;
  }
  host_->emit_event(kSyncProgressEvent, payload_of(progress));
}

std::expected<void, AppError> SyncService::cancel_runs(std::string_view id) {
  std::scoped_lock lock(running_mutex_);
  if (auto it = running_.find(id); it != running_.end()) {
    it->second.cancel.request_stop();
    return {};
  }
  bool any = false;
  for (auto& [key, run] : running_) {
    if (run.run_id == id || (run.plan_id && *run.plan_id == id)) {
      run.cancel.request_stop();
      any = true;
    }
  }
  if (!any) return std::unexpected(make_sync_error(kRunFinished));
  return {};
}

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
  {
    std::scoped_lock lock(permits_mutex_);
    if (free_permits_ == 0) {
      permit_waiters_.push_back(std::move(then));
      return;
    }
    --free_permits_;
  }
  then(RunPermit(shared_from_this()));
}

void SyncService::release_permit() {
  std::function<void(RunPermit)> next;
  {
    std::scoped_lock lock(permits_mutex_);
    if (permit_waiters_.empty()) {
      ++free_permits_;
      return;
    }
    next = std::move(permit_waiters_.front());
    permit_waiters_.erase(permit_waiters_.begin());
  }
  // The permit passes straight to the next waiting run, on a task of its own.
  host_->spawn_task([self = shared_from_this(), next = std::move(next)]() mutable { next(RunPermit(self)); });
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

std::string running_key(std::string_view plan_id, std::string_view target_id) {
  std::string key;
  key.reserve(plan_id.size() + 1 + target_id.size());
  key.append(plan_id).append("/").append(target_id);
  return key;
}

namespace {

// The load error, else the first record of `list` whose id is `id`, else the `missing` message.
template <class Record>
std::expected<const Record*, AppError> find_by_id(const SyncStore& store, const std::vector<Record>& list,
                                                  std::string_view id, std::string_view missing) {
  if (auto ok = store.usable(); !ok) return std::unexpected(ok.error());
  const auto found = std::ranges::find(list, id, &Record::id);
  if (found == list.end()) return std::unexpected(make_sync_error(missing));
  return &*found;
}

}  // namespace

std::expected<const records::StoredPlan*, AppError> find_plan(const SyncStore& store, std::string_view plan_id) {
  return find_by_id(store, store.data().jobs, plan_id, kPlanNotFound);
}

std::expected<const records::Connection*, AppError> find_connection(const SyncStore& store,
                                                                    std::string_view connection_id) {
  return find_by_id(store, store.data().connections, connection_id, kConnectionNotFound);
}

std::expected<const records::backup::CollectorLink*, AppError> find_collector_link(const SyncStore& store,
                                                                                   std::string_view collector_id) {
  return find_by_id(store, store.data().collectors, collector_id, kCollectorNotPaired);
}

std::expected<const records::Repository*, AppError> find_repository(const SyncStore& store,
                                                                    std::string_view repository_id) {
  return find_by_id(store, store.data().repositories, repository_id, kRepositoryNotFound);
}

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
