#pragma once
// The local side of folder uploads and downloads: the walk that turns a chosen folder into the
// files to upload and their keys, and the only way an object key becomes a local name below a
// download folder. Both refuse rather than guess: a link, a name that is not text, a key that
// could not be a plain local name.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"

namespace quelt::transfer {

/// Files one folder upload may queue.
inline constexpr std::size_t kMaxFolderUploadFiles = 100'000;

/// One file of a folder upload.
struct UploadFileItem {
  std::filesystem::path local_path;
  /// As the folder reported it during the walk.
  std::uint64_t size = 0;
  /// The prefix, then the file's path below the root's parent joined with "/".
  std::string key;
  friend bool operator==(const UploadFileItem&, const UploadFileItem&) = default;
};

/// Every file below `root` (a folder or a single file) in walk order, depth first in the order
/// the file system lists entries, never through a link; keys begin with `prefix` and the root's
/// own name. Empty folders give nothing. Refusals (`IoError` unless noted): "Choose a folder"
/// (`ConfigError`, a root without a parent), "Folder upload was not queued: {system text}",
/// "Folder upload contains a symbolic link: {path}. Select its target explicitly instead.",
/// "Filename is not valid Unicode: {path}", "Multiple files map to {key}", and beyond
/// `kMaxFolderUploadFiles` "Folder upload exceeds 100,000 files. Select smaller folders."
/// (`ConfigError`). Blocks; reads the file system only.
std::expected<std::vector<UploadFileItem>, AppError> collect_upload_files(const std::filesystem::path& root,
                                                                          std::string_view prefix);

/// The relative local path of an object key below the download's prefix: plain names only, each
/// one a name every platform accepts (no ".", "..", reserved device name, trailing dot or space,
/// control or reserved character, nothing over 255 bytes, valid UTF-8). Anything else is
/// `IoError` "Invalid object key for folder download: '{relative key}'".
std::expected<std::filesystem::path, AppError> object_key_to_relative_path(std::string_view relative_key);

}  // namespace quelt::transfer
