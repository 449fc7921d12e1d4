/*
 * Hashes local files for a sync and later proves that they are unchanged. scan_sync_folder walks a
 * folder and builds a SyncCandidate for each file; verify_sync_source reads one such file again,
 * writes the bytes it hashes to a SyncTempCopy and compares the result with the recorded size and
 * SHA-256. Both open files through open_sync_source_file and pass the descriptor to
 * hash_sync_file, which takes it over. A scan shares one deadline among all its files, while each
 * verification gets its own. The caller must hold the returned SyncTempCopy for as long as it
 * needs the file.
 */
#include "transfer/sync_source.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fmt/format.h>
#include <memory>

#include "base/text.hpp"

namespace quelt::transfer {
namespace {

constexpr std::string_view kNotAbsolute = "Choose an absolute folder path, not a symbolic link";
constexpr std::string_view kFileTimedOut = "Local sync scan timed out. Choose a smaller folder.";

AppError io(std::string_view text) { return AppError::io(std::string(text)); }
AppError io_errno(int error) { return AppError::io(errno_text(error)); }

struct DigestFree {
  void operator()(EVP_MD_CTX* ctx) const noexcept { EVP_MD_CTX_free(ctx); }
};
using DigestContext = std::unique_ptr<EVP_MD_CTX, DigestFree>;

// Gives an empty pointer when allocation or setup fails, so callers test the pointer before
// feeding it data.
DigestContext new_digest(const EVP_MD* md) {
  DigestContext ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1) return {};
  return ctx;
}

// Ends the digest, so the context takes no more data afterwards. OpenSSL sets the length: 32 bytes
// for SHA-256 become 64 digits, 16 for MD5 become 32.
std::string finish_hex(EVP_MD_CTX* ctx) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx, digest.data(), &length);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) {
    // High half first, so the byte 0xa7 is written as "a7".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0xf];
  }
  return out;
}

// Continues after short writes and retries on EINTR. A failure can leave part of the data in the
// file, so the caller has to discard it.
std::expected<void, AppError> write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const auto n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_errno(errno));
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return {};
}

// Iterating "a/../b" yields "..", and "a/" ends in an empty component; both are refused here.
bool is_plain_entry_name(const std::filesystem::path& component) {
  const auto& name = component.native();
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
}

}  // namespace

std::expected<UniqueFd, AppError> open_sync_source_file(int folder, const std::filesystem::path& relative) {
  std::vector<std::string> names;
  // Refusing an empty path also guarantees that names.back() below has an element.
  if (relative.empty() || relative.has_root_path()) return std::unexpected(io("Invalid relative sync path"));
  for (const auto& component : relative) {
    if (!is_plain_entry_name(component)) return std::unexpected(io("Invalid relative sync path"));
    names.push_back(component.native());
  }
  // Every folder on the way is entered below the one before, never through a link.
  UniqueFd current;
  // Borrowed from the caller at first and never closed here; `current` owns the folders opened on
  // the way.
  int at = folder;
  // Stops before the last name: for "a/b/c.txt" it opens "a", then "b", and leaves "c.txt" to be
  // opened as a file.
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    auto sub = open_subfolder(at, names[i]);
    if (!sub) return std::unexpected(io_errno(sub.error()));
    current = std::move(*sub);
    at = current.get();
  }
  struct stat st{};
  // Looks before opening, so a device or FIFO is normally turned away without being opened at all.
  if (::fstatat(at, names.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::unexpected(io_errno(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(io("Sync accepts regular files only"));
  // Non-blocking, so a FIFO swapped in after the check cannot hold the open.
  const int fd = ::openat(at, names.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_errno(errno));
  UniqueFd file(fd);
  // The name could have been given to another file since the first check, so the opened descriptor
  // itself is asked.
  if (::fstat(file.get(), &st) != 0) return std::unexpected(io_errno(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(io("Sync source is not a regular file"));
  ::fcntl(file.get(), F_SETFL, ::fcntl(file.get(), F_GETFL) & ~O_NONBLOCK);
  return file;
}

std::expected<FileDigests, AppError> hash_sync_file(UniqueFd file, std::optional<int> copy,
                                                    std::chrono::steady_clock::time_point deadline,
                                                    std::stop_token stop) {
  const UniqueFd owned = std::move(file);
  // Checked before the first read and again after each block, so an expired deadline fails even an
  // empty file. A read already under way is not interrupted.
  if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(io(kFileTimedOut));
  auto sha = new_digest(EVP_sha256());
  auto md5 = new_digest(EVP_md5());
  if (!sha || !md5) return std::unexpected(io("Cannot start the file digests"));
  std::vector<char> buffer(kSyncReadBuffer);
  FileDigests out;
  for (;;) {
    if (stop.stop_requested()) return std::unexpected(io("Transfer cancelled"));
    const auto n = ::read(owned.get(), buffer.data(), buffer.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(io_errno(errno));
    }
    if (n == 0) break;
    const auto bytes = static_cast<std::size_t>(n);
    EVP_DigestUpdate(sha.get(), buffer.data(), bytes);
    EVP_DigestUpdate(md5.get(), buffer.data(), bytes);
    if (copy) {
      if (auto written = write_all(*copy, buffer.data(), bytes); !written) return std::unexpected(written.error());
    }
    // Counted from the bytes actually read, not from file metadata, so size and digests describe
    // the same content.
    out.size += bytes;
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(io(kFileTimedOut));
  }
  out.sha256 = finish_hex(sha.get());
  out.md5 = finish_hex(md5.get());
  return out;
}

std::expected<std::vector<SyncCandidate>, AppError> scan_sync_folder(const std::filesystem::path& chosen,
                                                                     std::string_view prefix,
                                                                     std::chrono::seconds limit) {
  if (!chosen.is_absolute()) return std::unexpected(io(kNotAbsolute));
  // A trailing slash would make lstat follow a link and report its target, hiding the link from
  // the check below.
  const auto folder = without_trailing_separators(chosen);
  struct stat st{};
  if (::lstat(folder.c_str(), &st) != 0) return std::unexpected(io_errno(errno));
  if (S_ISLNK(st.st_mode)) return std::unexpected(io(kNotAbsolute));
  std::error_code ec;
  // Only the last component had to be a real folder; links higher up are resolved here, so that
  // the recorded root can be opened without following any.
  const auto root = std::filesystem::canonical(folder, ec);
  if (ec) return std::unexpected(AppError::from_io(ec));
  auto handle = open_folder_nofollow(root);
  if (!handle) return std::unexpected(io_errno(handle.error()));
  const auto deadline = std::chrono::steady_clock::now() + limit;

  std::vector<SyncCandidate> candidates;
  const auto visit = [&](const WalkEntry& entry) -> std::expected<void, AppError> {
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(io("Local scan timed out"));
    if (entry.kind == EntryKind::Link) {
      return std::unexpected(io("The folder contains a symbolic link. Select a folder without links."));
    }
    if (entry.kind == EntryKind::Folder) return {};
    // Checked before adding: the 10,000th file still passes and the next one ends the scan.
    if (candidates.size() >= kMaxSyncFiles) {
      return std::unexpected(io("Sync is limited to 10,000 files. Choose a smaller folder."));
    }
    // The prefix is taken as it stands: "docs/" with "a" and "b.txt" gives "docs/a/b.txt", while
    // "docs" would give "docsa/b.txt".
    std::string key(prefix);
    std::filesystem::path relative;
    for (std::size_t i = 0; i < entry.relative.size(); ++i) {
      const auto& component = entry.relative[i];
      // File names on Linux may hold arbitrary bytes, so the encoding has to be checked before
      // they become part of a key.
      if (!is_valid_utf8(component)) return std::unexpected(io("Sync filenames must be valid Unicode"));
      if (i > 0) key += '/';
      key += component;
      relative /= component;
    }
    // Counts bytes, not characters: "é" in UTF-8 may use two of the 1,024.
    if (key.size() > kMaxObjectKeyBytes) return std::unexpected(io("A destination key exceeds S3's 1,024-byte limit"));
    // The entry's own folder is already open below the root: the name is opened right there.
    auto file = open_sync_source_file(entry.folder_fd, std::filesystem::path(std::string(entry.name)));
    if (!file) return std::unexpected(std::move(file.error()));
    auto digests = hash_sync_file(std::move(*file), std::nullopt, deadline);
    if (!digests) return std::unexpected(std::move(digests.error()));
    SyncCandidate candidate;
    candidate.source.root = root;
    candidate.source.relative = std::move(relative);
    candidate.source.sha256 = std::move(digests->sha256);
    candidate.source.size = digests->size;
    candidate.source.previewed_this_run = true;
    candidate.key = std::move(key);
    candidate.md5 = std::move(digests->md5);
    candidates.push_back(std::move(candidate));
    return {};
  };
  const auto failure = [](const std::string& what) { return AppError::io(what); };
  if (auto walked = walk_folder(handle->get(), visit, failure); !walked) return std::unexpected(walked.error());
  // Plain byte order puts "B.txt" before "a.txt", whatever order the walk delivered.
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const SyncCandidate& a, const SyncCandidate& b) { return a.key < b.key; });
  return candidates;
}

// The emptied path tells the other object's destructor that it has nothing to delete.
SyncTempCopy::SyncTempCopy(SyncTempCopy&& other) noexcept
    : path_(std::exchange(other.path_, {})), fd_(std::move(other.fd_)) {}

SyncTempCopy::~SyncTempCopy() {
  if (!path_.empty()) ::unlink(path_.c_str());
}

std::expected<SyncTempCopy, AppError> make_sync_temp_copy(const std::optional<std::filesystem::path>& folder) {
  std::error_code ec;
  const auto base = folder ? *folder : std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(AppError::from_io(ec));
  // mkostemp creates the name exclusively with mode 0600.
  std::string name = (base / "quelt-sync-XXXXXX").native();
  // The chosen letters replace the X's inside `name`, so the path is built from it only
  // afterwards.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(io_errno(errno));
  return SyncTempCopy(std::filesystem::path(name), UniqueFd(fd));
}

std::expected<SyncTempCopy, AppError> verify_sync_source(const records::SyncSource& source, std::stop_token stop,
                                                         const std::optional<std::filesystem::path>& temp_folder) {
  auto root = open_folder_nofollow(source.root);
  if (!root) return std::unexpected(io_errno(root.error()));
  auto copy = make_sync_temp_copy(temp_folder);
  if (!copy) return std::unexpected(std::move(copy.error()));
  // From here every return that is not the copy drops it, which deletes the file.
  auto file = open_sync_source_file(root->get(), source.relative);
  if (!file) return std::unexpected(std::move(file.error()));
  auto digests =
      hash_sync_file(std::move(*file), copy->fd(), std::chrono::steady_clock::now() + kSyncReadDeadline, stop);
  if (!digests) return std::unexpected(std::move(digests.error()));
  // The comparison covers exactly the bytes now in the copy, so later edits to the original cannot
  // reach it.
  if (digests->size != source.size || digests->sha256 != source.sha256) {
    return std::unexpected(io("Local file changed since preview. Preview the folder again before syncing."));
  }
  // The writes left the descriptor's offset at the end of the file; a reader using fd() must
  // rewind first, or open the path.
  return std::move(*copy);
}

}  // namespace quelt::transfer
