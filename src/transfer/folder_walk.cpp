/*
 * Lists a folder tree through open descriptors and hands each entry to the caller's visitor.
 * `walk_folder` starts with an empty list of names, and `walk_level` calls itself for each
 * subfolder, using that one list as a stack of the names on the current path. An error from the
 * visitor passes out unchanged, while system errors go through `failure` first; either one ends
 * every level.
 */
#include "transfer/folder_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/text.hpp"

namespace quelt::transfer {
namespace {

struct DirCloser {
  void operator()(DIR* dir) const noexcept { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

EntryKind kind_of(mode_t mode) {
  if (S_ISDIR(mode)) return EntryKind::Folder;
  if (S_ISREG(mode)) return EntryKind::Regular;
  if (S_ISLNK(mode)) return EntryKind::Link;
  return EntryKind::Other;
}

std::expected<void, AppError> walk_level(int folder, std::vector<std::string>& relative, const WalkVisitor& visit,
                                         const WalkFailure& failure) {
  // The stream gets a descriptor of its own; `folder` stays usable for the entries' lookups.
  const int listing_fd = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) return std::unexpected(failure(errno_text(errno)));
  // On success the stream owns `listing_fd` and `closedir` closes it. The duplicate shares its
  // read position with `folder`, hence the rewind below: without it, a folder already read once
  // would list from where that reading stopped.
  DirStream stream(::fdopendir(listing_fd));
  if (!stream) {
    // Saved before `close`, which may overwrite errno.
    const int error = errno;
    ::close(listing_fd);
    return std::unexpected(failure(errno_text(error)));
  }
  ::rewinddir(stream.get());
  for (;;) {
    // `readdir` returns null both at the end and on failure; only an errno cleared beforehand
    // tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (!entry) {
      if (errno != 0) return std::unexpected(failure(errno_text(errno)));
      return {};
    }
    const std::string name(entry->d_name);
    if (name == "." || name == "..") continue;
    struct stat st{};
    if (::fstatat(folder, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // Gone since the listing: nothing to report.
      if (errno == ENOENT) continue;
      return std::unexpected(failure(errno_text(errno)));
    }
    relative.push_back(name);
    // The entry refers to `relative` rather than copying it, so a visitor must copy any names it
    // wants to keep: later pushes and pops change them.
    const WalkEntry walk_entry{folder, relative.back(), relative, kind_of(st.st_mode),
                               S_ISREG(st.st_mode) ? static_cast<std::uint64_t>(st.st_size) : 0};
    if (auto accepted = visit(walk_entry); !accepted) return accepted;
    if (walk_entry.kind == EntryKind::Folder) {
      auto sub = open_subfolder(folder, name);
      if (!sub) return std::unexpected(failure(errno_text(sub.error())));
      struct stat opened{};
      if (::fstat(sub->get(), &opened) != 0) return std::unexpected(failure(errno_text(errno)));
      // Swapped for another folder since it was listed: refuse rather than walk what was not seen.
      if (opened.st_dev != st.st_dev || opened.st_ino != st.st_ino) {
        return std::unexpected(failure(errno_text(ESTALE)));
      }
      // The subfolder's descriptor and its listing stream stay open until the whole subtree is
      // done, so deeper trees hold more descriptors at once.
      if (auto inner = walk_level(sub->get(), relative, visit, failure); !inner) return inner;
    }
    relative.pop_back();
  }
}

}  // namespace

std::expected<UniqueFd, int> open_folder_nofollow(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

std::expected<UniqueFd, int> open_subfolder(int folder, const std::string& name) {
  const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(errno);
  return UniqueFd(fd);
}

std::expected<void, AppError> walk_folder(int root, const WalkVisitor& visit, const WalkFailure& failure) {
  std::vector<std::string> relative;
  return walk_level(root, relative, visit, failure);
}

std::string path_text(const std::filesystem::path& path) { return to_utf8_lossy(path.native()); }

std::filesystem::path without_trailing_separators(const std::filesystem::path& path) {
  std::string text = path.native();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return {text};
}

}  // namespace quelt::transfer
