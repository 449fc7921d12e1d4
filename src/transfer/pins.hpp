#pragma once
// Pinned upload destinations: a profile, a bucket and a folder prefix, at most
// five, the most recently used first, kept in `pinned-destinations.json` of the
// data folder. The list is plain data; its owner (`QuickUpload`) holds the lock
// around every call.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "records/transfer_progress.hpp"

namespace quelt::transfer {

/// The folder prefix as a destination stores it: white space trimmed, "\" read
/// as "/", slashes at both ends dropped, then "" or segments joined by "/" with
/// a trailing "/". A segment that is empty, "." or "..", or holds a control
/// character, is `ConfigError` "\"{prefix}\" is not a valid folder path"
/// quoting the prefix as given.
std::string normalize_destination_prefix(std::string_view prefix);

/// Milliseconds since 1970 UTC, now.
std::int64_t now_millis();

class PinList {
public:
  /// Reads the file as it stands (order, length and duplicates kept). A missing
  /// or unreadable file gives an empty list silently; content that is not a pin
  /// list is logged and gives an empty list, the file left until the next save.
  explicit PinList(std::filesystem::path file);

  [[nodiscard]] const std::vector<records::PinnedDestination> &
  entries() const noexcept {
    return pins_;
  }
  [[nodiscard]] const std::filesystem::path &file() const noexcept {
    return file_;
  }

  /// A copy of the first pin with `id`.
  [[nodiscard]] std::optional<records::PinnedDestination>
  find(std::string_view id) const;
  /// Marks the pin used at `now` and re-sorts and saves; nothing when no pin
  /// has `id`.
  void touch(std::string_view id, std::int64_t now);
  /// Pins (or refreshes) the destination; newest first, cut to five, saved.
  /// Refuses an invalid prefix, a blank bucket, or a bucket or profile id
  /// holding a control character, changing nothing. A failed save keeps the
  /// change in memory and throws.
  records::PinnedDestination upsert(const std::string &profile_id,
                                    const std::string &bucket,
                                    std::string_view prefix, std::int64_t now);
  /// Removes every pin with `id`; saves only when one was removed.
  bool remove(std::string_view id);
  /// Writes the list, pretty, through the atomic writer.
  void save() const;

private:
  void sort_newest_first();

  std::filesystem::path file_;
  std::vector<records::PinnedDestination> pins_;
};

} // namespace quelt::transfer
