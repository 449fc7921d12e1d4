#pragma once
// The one way the data folder's files are written: a temporary file in the target's folder,
// flushed to disk and renamed over the target, so that a crash leaves either the old or the
// new content and never a partial file. Every file it writes is owner-only (0600), the
// temporary file from its creation on. A crash can leave a temporary file behind;
// `remove_stale_temp_files` clears them at the next start.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace quelt {

/// Permissions of every file the writer creates: owner read and write only.
inline constexpr auto kPrivateFileMode = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;

/// How many fresh temporary names are tried before a creation that keeps finding an existing
/// file gives up.
inline constexpr int kMaxTempNameAttempts = 16;
/// Prefix and length of the random part of a temporary file's name.
inline constexpr std::string_view kTempFilePrefix = ".tmp";
inline constexpr std::size_t kTempFileRandomChars = 6;

/// The file-system calls of an atomic write, one per step, so that tests can make any step
/// fail. Each reports failure as the system's error code and never throws.
class AtomicWriteOps {
 public:
  virtual ~AtomicWriteOps() = default;
  /// Creates `path`, which must not exist yet, owner-only for writing; answers its descriptor.
  virtual std::expected<int, std::error_code> create_exclusive(const std::filesystem::path& path) = 0;
  /// Writes up to `size` bytes; answers how many were written (possibly fewer).
  virtual std::expected<std::size_t, std::error_code> write(int fd, const char* data, std::size_t size) = 0;
  /// Flushes the file's content and metadata to the disk.
  virtual std::error_code fsync(int fd) = 0;
  /// Closes the descriptor; called exactly once for each created file.
  virtual std::error_code close(int fd) = 0;
  /// Renames `from` over `to`, replacing an existing file.
  virtual std::error_code rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  /// Flushes the folder's entries (the rename) to the disk.
  virtual std::error_code fsync_dir(const std::filesystem::path& dir) = 0;
  /// Deletes a file.
  virtual std::error_code remove(const std::filesystem::path& path) = 0;
};

/// The real POSIX calls.
AtomicWriteOps& posix_atomic_write_ops();

/// Replaces the whole content of `path` with `bytes`; the new file is owner-only (0600). Creates
/// the parent folder and its missing ancestors. Throws `AppError` IoError: "Missing storage
/// directory" for a path without a parent, otherwise the system's error text; after a failure
/// the target keeps its old content and the temporary file is gone. Holds no lock: writers of
/// one file serialize themselves.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes);
/// The same through the given file-system calls.
void write_file_atomic(const std::filesystem::path& path, std::string_view bytes, AtomicWriteOps& ops);
/// The same with the content in pieces, written in their order through a small buffer of the
/// writer's own: a large content made of many small pieces is never joined in memory first.
/// `next` answers the next piece, or none after the last; each view stays valid until the next
/// call.
using NextPiece = std::function<std::optional<std::string_view>()>;
void write_file_atomic(const std::filesystem::path& path, const NextPiece& next, AtomicWriteOps& ops);

/// Whether `name` has the shape of the writer's temporary files: ".tmp" and exactly
/// `kTempFileRandomChars` ASCII letters or digits.
bool is_atomic_temp_name(std::string_view name);

/// Deletes the temporary files that interrupted writes left directly in `dir`: regular files
/// (never links, folders or anything else) whose names pass `is_atomic_temp_name`. Must run
/// before anything writes into `dir`, since a live write's temporary file looks the same.
/// Answers the names removed; entries that cannot be looked at or removed are skipped, and a
/// folder that cannot be read removes nothing.
std::vector<std::string> remove_stale_temp_files(const std::filesystem::path& dir);

}  // namespace quelt
