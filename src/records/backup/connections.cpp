#include "records/backup/connections.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/app_error.hpp"

namespace quelt::records {
namespace {

std::optional<std::string> size_problem(const struct stat& st) {
  if (!S_ISREG(st.st_mode)) return std::string("it is not a regular file");
  if (st.st_size <= 0) return std::string("it is empty");
  if (static_cast<std::uint64_t>(st.st_size) > kMaxPrivateKeyFileBytes) {
    return std::string("it is larger than 64 KiB, which no private key is");
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> private_key_file_problem(const std::string& path) {
  // Looked at before it is opened, so that no device or pipe is ever opened; then opened without
  // waiting (a pipe swapped in meanwhile would block a plain open) and looked at again.
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return errno_text(errno);
  if (auto problem = size_problem(st)) return problem;
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return errno_text(errno);
  const int rc = ::fstat(fd, &st);
  const int error = errno;
  ::close(fd);
  if (rc != 0) return errno_text(error);
  return size_problem(st);
}

std::optional<std::string> private_key_file_refusal(const std::string& path) {
  auto problem = private_key_file_problem(path);
  if (!problem) return std::nullopt;
  return fmt::format("The private key file {} cannot be used: {}. Choose the private key file.", path, *problem);
}

}  // namespace quelt::records
