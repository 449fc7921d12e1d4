/*
 * Replaces the running process image with another program while keeping the arguments. The order
 * matters: the argument list is built first, then logging ends, then descriptors are marked, and
 * execv comes last.
 */
#include "update/restart.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "base/log.hpp"

namespace quelt::update {
namespace {

// Marks every descriptor above 2 close-on-exec, so the new program inherits no socket, lock or
// file of the old one.
void close_descriptors_on_exec() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) {
    for (int fd = 3; fd < 4096; ++fd) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return;
  }
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long fd = std::strtol(entry->d_name, &end, 10);
    // Skips "." and "..", which are not numbers, the standard streams, and the descriptor this
    // listing itself reads from, which closedir closes.
    if (*end != '\0' || fd <= 2 || fd == own) continue;
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
  }
  ::closedir(dir);
}

}  // namespace

std::string exec_restart(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.push_back(program.string());
  for (std::size_t i = 1; i < args.size(); ++i) argv.push_back(args[i]);
  std::vector<char*> pointers;
  // Pointers are taken only once argv is complete, since a later push_back could move the strings
  // and leave them dangling.
  for (auto& a : argv) pointers.push_back(a.data());
  pointers.push_back(nullptr);
  // A successful execv runs no destructors or exit handlers, so logging has to be finished here.
  log::flush_stdout(std::chrono::milliseconds(500));
  log::stop_logging();
  close_descriptors_on_exec();
  ::execv(pointers[0], pointers.data());
  return std::generic_category().message(errno);
}

}  // namespace quelt::update
