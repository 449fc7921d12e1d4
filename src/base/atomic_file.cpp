#include "base/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/app_error.hpp"
#include "base/log.hpp"

namespace quelt {
namespace {

constexpr std::string_view kAlphanumeric = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

class PosixAtomicWriteOps final : public AtomicWriteOps {
 public:
  std::expected<int, std::error_code> create_exclusive(const std::filesystem::path& path) override {
    for (;;) {
      const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            static_cast<mode_t>(kPrivateFileMode));
      if (fd >= 0) return fd;
      if (errno != EINTR) return std::unexpected(errno_code());
    }
  }

  std::expected<std::size_t, std::error_code> write(int fd, const char* data, std::size_t size) override {
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) return std::unexpected(errno_code());
    return static_cast<std::size_t>(written);
  }

  std::error_code fsync(int fd) override {
    while (::fsync(fd) != 0) {
      if (errno != EINTR) return errno_code();
    }
    return {};
  }

  std::error_code close(int fd) override {
    // On Linux the descriptor is released even when close reports EINTR; retrying could close
    // a descriptor another thread has just been given.
    if (::close(fd) != 0 && errno != EINTR) return errno_code();
    return {};
  }

  std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return errno_code();
    return {};
  }

  std::error_code fsync_dir(const std::filesystem::path& dir) override {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errno_code();
    std::error_code result = fsync(fd);
    ::close(fd);
    return result;
  }

  std::error_code remove(const std::filesystem::path& path) override {
    if (::unlink(path.c_str()) != 0) return errno_code();
    return {};
  }
};

std::string temp_file_name() {
  // The name only has to be unlikely to collide; exclusive creation settles the rest, so a
  // fast engine is enough (a forked child repeating its parent's sequence just retries).
  thread_local std::mt19937 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kAlphanumeric.size() - 1);
  std::string name(kTempFilePrefix);
  for (std::size_t i = 0; i < kTempFileRandomChars; ++i) name += kAlphanumeric[pick(engine)];
  return name;
}

// Owns the temporary file until it has been renamed over the target: closes the descriptor and
// deletes the file on every way out of a failed write.
class TempFile {
 public:
  TempFile(AtomicWriteOps& ops, std::filesystem::path path, int fd) : ops_(ops), path_(std::move(path)), fd_(fd) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (fd_ >= 0) ops_.close(fd_);
    if (!renamed_) ops_.remove(path_);
  }

  [[nodiscard]] int fd() const { return fd_; }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }

  std::error_code close() {
    const int fd = fd_;
    fd_ = -1;
    return ops_.close(fd);
  }

  void mark_renamed() { renamed_ = true; }

 private:
  AtomicWriteOps& ops_;
  std::filesystem::path path_;
  int fd_;
  bool renamed_ = false;
};

TempFile create_temp_file(const std::filesystem::path& dir, AtomicWriteOps& ops) {
  for (int attempt = 1;; ++attempt) {
    auto path = dir / temp_file_name();
    auto created = ops.create_exclusive(path);
    if (created) return TempFile(ops, std::move(path), *created);
    if (created.error() != std::errc::file_exists || attempt >= kMaxTempNameAttempts) {
      throw AppError::from_io(created.error());
    }
  }
}

std::error_code write_all(AtomicWriteOps& ops, int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto written = ops.write(fd, bytes.data(), bytes.size());
    if (!written) {
      if (written.error() == std::errc::interrupted) continue;
      return written.error();
    }
    // A write that makes no progress would loop for ever.
    if (*written == 0) return std::make_error_code(std::errc::io_error);
    bytes.remove_prefix(*written);
  }
  return {};
}

// Pieces are gathered into writes of about this size.
constexpr std::size_t kPieceBufferBytes = std::size_t{256} * 1024;

std::error_code write_pieces(AtomicWriteOps& ops, int fd, const NextPiece& next) {
  const auto buffer = std::make_unique_for_overwrite<char[]>(kPieceBufferBytes);
  std::size_t used = 0;
  const auto flush = [&]() -> std::error_code {
    const auto error = write_all(ops, fd, std::string_view(buffer.get(), used));
    used = 0;
    return error;
  };
  while (const auto piece = next()) {
    if (used + piece->size() > kPieceBufferBytes) {
      if (auto error = flush()) return error;
    }
    if (piece->size() >= kPieceBufferBytes) {
      if (auto error = write_all(ops, fd, *piece)) return error;
      continue;
    }
    std::memcpy(buffer.get() + used, piece->data(), piece->size());
    used += piece->size();
  }
  return flush();
}

// Creates the folder, writes the temporary file with `write` and renames it over `path`.
template <class Write>
void replace_file(const std::filesystem::path& path, AtomicWriteOps& ops, const Write& write) {
  const auto dir = path.parent_path();
  if (dir.empty() || dir == path) throw AppError::io("Missing storage directory");

  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) throw AppError::from_io(ec);

  TempFile temp = create_temp_file(dir, ops);
  if (auto error = write(temp.fd())) throw AppError::from_io(error);
  if (auto error = ops.fsync(temp.fd())) throw AppError::from_io(error);
  if (auto error = temp.close()) throw AppError::from_io(error);
  if (auto error = ops.rename(temp.path(), path)) throw AppError::from_io(error);
  temp.mark_renamed();

  // Once the rename has happened the new content is what every reader sees, and the temporary
  // file no longer exists. Failing now would tell the caller that the old content is still in
  // place, which is false; the one thing not assured is that the rename survives a power loss,
  // so the write counts as done and the fault is logged.
  if (auto error = ops.fsync_dir(dir)) {
    log::get(log::targets::kProgram)
        ->warn("Could not flush folder {} after replacing {}: {}", dir.string(), path.filename().string(),
               error.message());
  }
}

}  // namespace

AtomicWriteOps& posix_atomic_write_ops() {
  static PosixAtomicWriteOps ops;
  return ops;
}

void write_file_atomic(const std::filesystem::path& path, std::string_view bytes) {
  write_file_atomic(path, bytes, posix_atomic_write_ops());
}

void write_file_atomic(const std::filesystem::path& path, std::string_view bytes, AtomicWriteOps& ops) {
  replace_file(path, ops, [&](int fd) { return write_all(ops, fd, bytes); });
}

void write_file_atomic(const std::filesystem::path& path, const NextPiece& next, AtomicWriteOps& ops) {
  replace_file(path, ops, [&](int fd) { return write_pieces(ops, fd, next); });
}

bool is_atomic_temp_name(std::string_view name) {
  if (name.size() != kTempFilePrefix.size() + kTempFileRandomChars || !name.starts_with(kTempFilePrefix)) return false;
  name.remove_prefix(kTempFilePrefix.size());
  return name.find_first_not_of(kAlphanumeric) == std::string_view::npos;
}

std::vector<std::string> remove_stale_temp_files(const std::filesystem::path& dir) {
  std::vector<std::string> removed;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!is_atomic_temp_name(name)) continue;
    // The entry itself, never what a link points at.
    std::error_code status_error;
    const auto status = it->symlink_status(status_error);
    if (status_error || !std::filesystem::is_regular_file(status)) continue;
    if (::unlink(it->path().c_str()) == 0) removed.push_back(name);
  }
  return removed;
}

}  // namespace quelt
