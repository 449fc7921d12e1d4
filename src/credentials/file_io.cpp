/*
 * Reads whole files and holds exclusive `flock` locks through plain descriptors, handing system
 * errors back as error codes. Both opens use O_CLOEXEC, so a program started by exec does not
 * inherit the descriptor, and calls interrupted by a signal are repeated. A lock owns its
 * descriptor from `acquire` until it is destroyed.
 */
#include "credentials/file_io.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "base/app_error.hpp"

namespace quelt::credentials {
namespace {

}  // namespace

std::expected<std::string, std::error_code> read_whole_file(const std::filesystem::path& path) {
  int fd = -1;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno_code());
  std::string content;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      // Taken before `close`, which may overwrite errno.
      const auto error = errno_code();
      ::close(fd);
      return std::unexpected(error);
    }
    if (got == 0) break;
    content.append(buffer.data(), static_cast<std::size_t>(got));
  }
  ::close(fd);
  return content;
}

std::expected<FileLock, std::error_code> FileLock::acquire(const std::filesystem::path& path) {
  int fd = -1;
  do {
    // With O_NOFOLLOW the open fails when the lock path itself is a symbolic link.
    fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(errno_code());
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const auto error = errno_code();
    ::close(fd);
    return std::unexpected(error);
  }
  return FileLock(fd);
}

FileLock::~FileLock() {
  // A moved-from lock holds -1 and closes nothing.
  if (fd_ >= 0) ::close(fd_);  // closing releases the lock
}

}  // namespace quelt::credentials
