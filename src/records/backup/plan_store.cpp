/*
 * Loads the plan store from disk under an exclusive lock, keeps it in memory and replaces the file
 * whole on a save. Opening takes the lock first, then reads the bytes, parses them and checks the
 * version; parsing turns each plan from its wire form into the kept form, with its target states
 * lined up with its spec. The lock descriptor belongs to the store object and moves with it. A
 * save changes the data in memory only after the file is written.
 */
#include "records/backup/plan_store.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "base/atomic_file.hpp"
#include "base/private_dir.hpp"

namespace quelt::records {
namespace {

constexpr std::size_t kReadChunk = 1 << 16;

AppError io_error(int error) { return AppError::from_io(std::error_code(error, std::generic_category())); }

void close_fd(int fd) noexcept {
  if (fd >= 0) ::close(fd);
}

}  // namespace

// Reads at most one byte past the limit, so an oversized file is refused without holding it.
std::expected<StoreFileText, AppError> read_store_file(const std::filesystem::path& path) {
  StoreFileText outcome;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) {
      outcome.missing = true;
      return outcome;
    }
    return std::unexpected(io_error(errno));
  }
  std::array<char, kReadChunk> buffer{};
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Kept before closing, since close may overwrite errno.
      const int error = errno;
      close_fd(fd);
      return std::unexpected(io_error(error));
    }
    if (n == 0) break;
    outcome.text.append(buffer.data(), static_cast<std::size_t>(n));
    // Checked after the append: exactly 33,554,432 bytes pass, one byte more drops the text and
    // sets the flag.
    if (outcome.text.size() > kMaxPlanStoreBytes) {
      outcome.too_large = true;
      outcome.text.clear();
      break;
    }
  }
  close_fd(fd);
  return outcome;
}

namespace {

}  // namespace

// ---- plans ------------------------------------------------------------------------------------

void reconcile_target_states(StoredPlan& plan) {
  // For spec targets B, A, C and states A, B, D, A the result is B, the first A and a fresh C; D
  // and the second A are dropped.
  std::vector<TargetState> remaining = std::move(plan.targets);
  std::vector<bool> taken(remaining.size(), false);
  std::vector<TargetState> aligned;
  aligned.reserve(plan.spec.targets.size());
  for (const auto& target : plan.spec.targets) {
    bool found = false;
    for (std::size_t i = 0; i < remaining.size(); ++i) {
      // The flag is needed because a moved-from state has an unspecified target_id, which must not
      // be matched again.
      if (!taken[i] && remaining[i].target_id == target.id) {
        taken[i] = true;
        aligned.push_back(std::move(remaining[i]));
        found = true;
        break;
      }
    }
    if (!found) aligned.push_back(TargetState{.target_id = target.id});
  }
  plan.targets = std::move(aligned);
}

StoredPlan stored_plan_from_wire(SyncJobWire wire) {
  StoredPlan plan;
  plan.id = std::move(wire.id);
  plan.spec = std::move(wire.spec);
  plan.enabled = wire.enabled;
  plan.created_at = wire.created_at;
  plan.updated_at = wire.updated_at;
  // An empty list still counts as the current form; only an absent one falls back to the older
  // keys.
  if (wire.targets) {
    plan.targets = std::move(*wire.targets);
  } else if (!plan.spec.targets.empty()) {
    TargetState state;
    state.target_id = plan.spec.targets.front().id;
    state.next_run = wire.next_run;
    state.last_run = std::move(wire.last_run);
    if (state.last_run) state.last_run->target_id = state.target_id;
    state.last_success_at = wire.last_success_at;
    state.last_source_bytes = wire.last_source_bytes;
    state.blocked = std::move(wire.blocked);
    plan.targets.push_back(std::move(state));
  }
  // An older plan with targets A and B leaves here with the old state on A and a fresh one on B.
  reconcile_target_states(plan);
  return plan;
}

void Codec<StoredPlan>::read(TextReader& in, StoredPlan& out) {
  SyncJobWire wire;
  Codec<SyncJobWire>::read(in, wire);
  out = stored_plan_from_wire(std::move(wire));
}

void Codec<StoredPlan>::read(const Json& in, StoredPlan& out) {
  SyncJobWire wire;
  Codec<SyncJobWire>::read(in, wire);
  out = stored_plan_from_wire(std::move(wire));
}

// ---- the store ------------------------------------------------------------------------------

std::expected<SyncData, AppError> read_plan_store_text(std::string_view text) {
  if (text.size() > kMaxPlanStoreBytes) return std::unexpected(make_sync_error(kStoreTooLarge));
  auto data = read_text<SyncData>(text);
  if (!data) return std::unexpected(make_sync_error(kStoreUnreadable));
  // With the current version 1, a 0 is reported as damaged and a 2 as newer.
  if (data->version < kPlanStoreVersion) return std::unexpected(make_sync_error(kStoreDamaged));
  if (data->version != kPlanStoreVersion) return std::unexpected(make_sync_error(kStoreNewer));
  return std::move(*data);
}

PlanStore::PlanStore(std::filesystem::path path, int lock_fd, SyncData data)
    : path_(std::move(path)), lock_fd_(lock_fd), data_(std::move(data)) {}

// Leaves -1 behind, so the moved-from store's destructor does not close the descriptor and drop
// the lock.
PlanStore::PlanStore(PlanStore&& other) noexcept
    : path_(std::move(other.path_)), lock_fd_(std::exchange(other.lock_fd_, -1)), data_(std::move(other.data_)) {}

PlanStore& PlanStore::operator=(PlanStore&& other) noexcept {
  // Without this test a self-move would close the store's own descriptor and lose the lock.
  if (this != &other) {
    close_fd(lock_fd_);
    path_ = std::move(other.path_);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
    data_ = std::move(other.data_);
  }
  return *this;
}

// Closing the descriptor releases the lock.
PlanStore::~PlanStore() { close_fd(lock_fd_); }

std::expected<PlanStore, AppError> open_plan_store(const std::filesystem::path& path) {
  const auto folder = path.parent_path();
  if (folder.empty()) return std::unexpected(make_sync_error(kMissingDataDirectory));
  if (const auto ec = create_private_directories(folder)) return std::unexpected(AppError::from_io(ec));

  auto lock_path = path;
  lock_path.replace_extension("lock");
  // O_CLOEXEC keeps a program started from here from inheriting the descriptor, which could hold
  // the lock after this store ends; O_NOFOLLOW refuses a symbolic link as the lock file.
  const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (lock_fd < 0) return std::unexpected(io_error(errno));
  int locked = -1;
  do {
    locked = ::flock(lock_fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0) {
    const int error = errno;
    close_fd(lock_fd);
    if (error == EWOULDBLOCK) return std::unexpected(make_sync_error(kStoreLocked));
    return std::unexpected(io_error(error));
  }

  // Read only once the lock is held, so no other store holding it can save between this read and
  // later changes.
  auto file = read_store_file(path);
  if (!file) {
    close_fd(lock_fd);
    return std::unexpected(std::move(file.error()));
  }
  if (file->missing) return PlanStore(path, lock_fd, SyncData{});
  if (file->too_large) {
    close_fd(lock_fd);
    return std::unexpected(make_sync_error(kStoreTooLarge));
  }
  auto data = read_plan_store_text(file->text);
  if (!data) {
    close_fd(lock_fd);
    return std::unexpected(std::move(data.error()));
  }
  return PlanStore(path, lock_fd, std::move(*data));
}

std::expected<void, AppError> save_plan_store(PlanStore& store, SyncData changed) {
  auto text = write_compact(changed);
  // Only a text that is not UTF-8 fails to write; nothing is written then.
  if (!text) return std::unexpected(AppError::serialization(text.error()));
  // Checked before writing, so a save does not leave a file that the next opening would refuse as
  // too large.
  if (text->size() > kMaxPlanStoreBytes) return std::unexpected(make_sync_error(kStoreFull));
  try {
    // Failure arrives as a thrown AppError and leaves the data in memory as it was.
    write_file_atomic(store.path_, *text);
  } catch (const AppError& e) {
    return std::unexpected(e);
  }
  store.data_ = std::move(changed);
  return {};
}

std::expected<void, AppError> save_plan_store(std::expected<PlanStore, AppError>& store, SyncData changed) {
  if (!store) return std::unexpected(store.error());
  return save_plan_store(*store, std::move(changed));
}

}  // namespace quelt::records
