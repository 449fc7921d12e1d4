/*
 * Turns a chosen local folder or file into a list of uploads, and an object key into a relative
 * local path. For uploads, the root is checked and opened first, then `walk_folder` hands each
 * entry to a callback that refuses links and sends files through `add_file`. The first refusal
 * ends the call, so the caller gets the complete list or an error. For downloads, the key is cut
 * at its slashes and each piece must pass `is_plain_segment` before it joins the path.
 */
#include "transfer/folder_transfer.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <fmt/format.h>
#include <set>

#include "base/text.hpp"
#include "transfer/folder_walk.hpp"

namespace quelt::transfer {
namespace {

// The longest name one folder entry may have on the platform.
constexpr std::size_t kMaxNameBytes = 255;

// No separator goes between the prefix and the first name, so a prefix meant as a folder must
// bring its own slash: "backup/" with {"photos", "a.jpg"} gives "backup/photos/a.jpg", but
// "backup" gives "backupphotos/a.jpg".
std::string join_key(std::string_view prefix, const std::vector<std::string>& components) {
  std::string key(prefix);
  for (std::size_t i = 0; i < components.size(); ++i) {
    if (i > 0) key += '/';
    key += components[i];
  }
  return key;
}

std::filesystem::path joined(const std::filesystem::path& base, const std::vector<std::string>& components) {
  auto path = base;
  for (const auto& c : components) path /= c;
  return path;
}

AppError link_refusal(const std::filesystem::path& path) {
  return AppError::io(
      fmt::format("Folder upload contains a symbolic link: {}. Select its target explicitly instead.", path_text(path)));
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// CON, PRN, AUX, NUL, and COM or LPT with one digit 1 to 9 or a superscript 1, 2 or 3.
bool is_reserved_device_name(std::string_view segment) {
  // Only the text before the first dot counts, in any letter case, so "nul.tar.gz" becomes "NUL"
  // and is refused.
  const auto base = ascii_upper(segment.substr(0, segment.find('.')));
  if (base == "CON" || base == "PRN" || base == "AUX" || base == "NUL") return true;
  if (!base.starts_with("COM") && !base.starts_with("LPT")) return false;
  const std::string_view digit = std::string_view(base).substr(3);
  if (digit.size() == 1) return digit[0] >= '1' && digit[0] <= '9';
  // A superscript digit takes two bytes in UTF-8, so it misses the one-byte test above and is
  // compared as a string. "COM10" also gets this far, matches none of the three and is allowed.
  return digit == "\u00b9" || digit == "\u00b2" || digit == "\u00b3";
}

// Control characters (C0, DEL and C1) and the seven characters some platforms reserve. The
// text is valid UTF-8 here, so C1 controls are exactly the pairs C2 80 to C2 9F.
bool has_refused_character(std::string_view segment) {
  for (std::size_t i = 0; i < segment.size(); ++i) {
    const auto c = static_cast<unsigned char>(segment[i]);
    if (c < 0x20 || c == 0x7f) return true;
    if (c == 0xc2 && i + 1 < segment.size()) {
      const auto next = static_cast<unsigned char>(segment[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return true;
    }
    if (std::string_view("<>:\"|?*").find(static_cast<char>(c)) != std::string_view::npos) return true;
  }
  return false;
}

// The empty test comes first because `back()` needs a character. Length is counted in bytes: 128
// two-byte letters make 256 and are refused.
bool is_plain_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  if (segment.size() > kMaxNameBytes) return false;
  if (is_reserved_device_name(segment)) return false;
  if (segment.back() == '.' || segment.back() == ' ') return false;
  return !has_refused_character(segment);
}

}  // namespace

std::expected<std::vector<UploadFileItem>, AppError> collect_upload_files(const std::filesystem::path& chosen,
                                                                          std::string_view prefix) {
  // Trailing slashes go first, since "/data/photos/" would otherwise have an empty filename and no
  // name to begin the keys with. A bare "photos" is refused below because its parent is empty.
  const auto root = without_trailing_separators(chosen);
  const auto parent = root.parent_path();
  if (!root.has_relative_path() || parent.empty() || !root.has_filename()) {
    return std::unexpected(AppError::config("Choose a folder"));
  }
  const auto not_queued = [](const std::string& what) {
    return AppError::io(fmt::format("Folder upload was not queued: {}", what));
  };

  std::vector<UploadFileItem> items;
  std::set<std::string, std::less<>> keys;
  // Checks and appends one file; `relative` starts with the root's own name.
  const auto add_file = [&](const std::vector<std::string>& relative,
                            std::uint64_t size) -> std::expected<void, AppError> {
    const auto full = joined(parent, relative);
    for (const auto& component : relative) {
      if (!is_valid_utf8(component)) {
        return std::unexpected(AppError::io(fmt::format("Filename is not valid Unicode: {}", path_text(full))));
      }
    }
    auto key = join_key(prefix, relative);
    if (!keys.insert(key).second) return std::unexpected(AppError::io(fmt::format("Multiple files map to {}", key)));
    items.push_back({full, size, std::move(key)});
    // Tested after the append, so exactly 100,000 files pass and one more fails the whole call
    // instead of cutting the list short.
    if (items.size() > kMaxFolderUploadFiles) {
      return std::unexpected(AppError::config("Folder upload exceeds 100,000 files. Select smaller folders."));
    }
    return {};
  };

  struct stat st{};
  if (::lstat(root.c_str(), &st) != 0) return std::unexpected(not_queued(errno_text(errno)));
  if (S_ISLNK(st.st_mode)) return std::unexpected(link_refusal(root));
  const std::string root_name = root.filename().native();
  if (!S_ISDIR(st.st_mode)) {
    if (auto added = add_file({root_name}, static_cast<std::uint64_t>(st.st_size)); !added) {
      return std::unexpected(std::move(added.error()));
    }
    return items;
  }

  auto folder = open_folder_nofollow(root);
  if (!folder) {
    // The root can change between `lstat` and this open, which does not follow a link either.
    if (folder.error() == ELOOP) return std::unexpected(link_refusal(root));
    return std::unexpected(not_queued(errno_text(folder.error())));
  }
  std::vector<std::string> relative{root_name};
  const auto visit = [&](const WalkEntry& entry) -> std::expected<void, AppError> {
    // The walk reports names below the root only, so the root's own name stays in the first slot
    // and the rest is replaced on each visit. For root "/data/photos" and entry {"2024", "a.jpg"}
    // this gives {"photos", "2024", "a.jpg"}, which `add_file` joins to "/data" for the local path
    // and to the prefix for the key.
    relative.resize(1);
    relative.insert(relative.end(), entry.relative.begin(), entry.relative.end());
    switch (entry.kind) {
      case EntryKind::Link:
        return std::unexpected(link_refusal(joined(parent, relative)));
      case EntryKind::Folder:
        return {};
      default:
        return add_file(relative, entry.size);
    }
  };
  if (auto walked = walk_folder(folder->get(), visit, not_queued); !walked) {
    return std::unexpected(std::move(walked.error()));
  }
  return items;
}

std::expected<std::filesystem::path, AppError> object_key_to_relative_path(std::string_view relative_key) {
  const auto refused = [&] {
    return std::unexpected(AppError::io(
        fmt::format("Invalid object key for folder download: '{}'", to_utf8_lossy(relative_key))));
  };
  if (relative_key.empty() || relative_key.front() == '/' || relative_key.find('\\') != std::string_view::npos ||
      !is_valid_utf8(relative_key)) {
    return refused();
  }
  std::filesystem::path path;
  std::size_t start = 0;
  for (;;) {
    const auto end = relative_key.find('/', start);
    const auto segment = relative_key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Empty pieces fail here too, so "a//b" and "a/" are both refused.
    if (!is_plain_segment(segment)) return refused();
    path /= std::string(segment);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return path;
}

}  // namespace quelt::transfer
