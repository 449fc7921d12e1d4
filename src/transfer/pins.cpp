/*
 * Holds a small list of upload destinations in memory and mirrors it to one file, which is read
 * only at construction. A changed list is written back whole before the changing call returns.
 * Using or adding a pin first moves it to the front and then sorts stably by last use, so both
 * steps together decide the order. Prefixes are brought to one canonical form before they are
 * compared or stored, which is what lets a repeated destination refresh its pin instead of adding
 * a second one.
 */
#include "transfer/pins.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "base/atomic_file.hpp"
#include "base/log.hpp"
#include "base/text.hpp"
#include "base/uuid.hpp"
#include "credentials/file_io.hpp"

namespace quelt::transfer {
namespace {

/// Hexadecimal characters of a pin's id.
constexpr std::size_t kPinIdLength = 12;

// C0 controls, DEL and the C1 controls (U+0080 to U+009F, "\xC2\x80" to
// "\xC2\x9F" in UTF-8).
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could be negative and pass as
    // C0 controls.
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F)
      return true;
    // Bytes 0x80 to 0x9F count only right after 0xC2, since they also end ordinary letters: "À" is
    // C3 80 and passes, while C2 85 is refused.
    if (c == 0xC2 && i + 1 < text.size()) {
      const auto next = static_cast<unsigned char>(text[i + 1]);
      if (next >= 0x80 && next <= 0x9F)
        return true;
    }
  }
  return false;
}

std::string new_pin_id() {
  std::string hex;
  for (const char c : random_uuid_v4()) {
    if (c != '-')
      hex.push_back(c);
  }
  // Without the dashes, the first 12 digits come before the UUID's version digit, which is the
  // 13th, so all of them are random.
  return hex.substr(0, kPinIdLength);
}

} // namespace

std::string normalize_destination_prefix(std::string_view prefix) {
  std::string text(trim_unicode_whitespace(prefix));
  // Done before the ends are trimmed, so that "\photos\" loses its outer separators too.
  std::ranges::replace(text, '\\', '/');
  const auto first = text.find_first_not_of('/');
  if (first == std::string::npos)
    return {};
  const auto last = text.find_last_not_of('/');
  const std::string_view inner =
      std::string_view(text).substr(first, last - first + 1);

  std::string normalized;
  std::size_t start = 0;
  // For "/a\b/" inner is "a/b": the passes append "a/" and "b/", giving "a/b/". "a//b" yields an
  // empty segment and throws.
  for (;;) {
    const auto slash = inner.find('/', start);
    const auto segment = inner.substr(start, slash == std::string_view::npos
                                                 ? std::string_view::npos
                                                 : slash - start);
    if (segment.empty() || segment == "." || segment == ".." ||
        has_control_character(segment)) {
      throw AppError::config(
          fmt::format("\"{}\" is not a valid folder path", prefix));
    }
    normalized.append(segment).push_back('/');
    if (slash == std::string_view::npos)
      break;
    start = slash + 1;
  }
  return normalized;
}

std::int64_t now_millis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

PinList::PinList(std::filesystem::path file) : file_(std::move(file)) {
  const auto text = credentials::read_whole_file(file_);
  if (!text)
    return;
  auto pins = records::read_pinned_destinations(*text);
  if (!pins) {
    log::get(log::targets::kQuickUpload)
        ->error("Pinned destinations at {} are unreadable: {}", file_.string(),
                pins.error());
    return;
  }
  pins_ = std::move(*pins);
}

std::optional<records::PinnedDestination>
PinList::find(std::string_view id) const {
  const auto it = std::ranges::find(pins_, id, &records::PinnedDestination::id);
  if (it == pins_.end())
    return std::nullopt;
  return *it;
}

void PinList::touch(std::string_view id, std::int64_t now) {
  const auto it = std::ranges::find(pins_, id, &records::PinnedDestination::id);
  if (it == pins_.end())
    return;
  it->last_used_at = now;
  // Moves the pin to the front and shifts those before it back by one: touching C in A, B, C gives
  // C, A, B.
  std::rotate(pins_.begin(), it, std::next(it));
  sort_newest_first();
  save();
}

records::PinnedDestination PinList::upsert(const std::string &profile_id,
                                           const std::string &bucket,
                                           std::string_view prefix,
                                           std::int64_t now) {
  // Runs before any change to the list, so a throw leaves it intact, and makes "photos" and
  // "/photos/" match the same pin.
  const std::string normalized = normalize_destination_prefix(prefix);
  if (trim_unicode_whitespace(bucket).empty())
    throw AppError::config("Choose a bucket");
  // The file manager's menu and the command lines behind it are built from
  // pins.
  if (has_control_character(bucket))
    throw AppError::config("The bucket name contains a control character");
  if (has_control_character(profile_id))
    throw AppError::config("The profile id contains a control character");

  records::PinnedDestination pinned;
  const auto it =
      std::ranges::find_if(pins_, [&](const records::PinnedDestination &p) {
        return p.profile_id == profile_id && p.bucket == bucket &&
               p.prefix == normalized;
      });
  if (it != pins_.end()) {
    it->last_used_at = now;
    // Copied before the rotation, after which this iterator's position can hold another pin.
    pinned = *it;
    std::rotate(pins_.begin(), it, std::next(it));
  } else {
    pinned = {new_pin_id(), profile_id, bucket, normalized, now};
    pins_.insert(pins_.begin(), pinned);
  }
  sort_newest_first();
  // The list is sorted by now, so the cut drops the pins with the oldest last use.
  if (pins_.size() > records::kMaxPinnedDestinations)
    pins_.resize(records::kMaxPinnedDestinations);
  save();
  return pinned;
}

bool PinList::remove(std::string_view id) {
  const auto removed = std::erase_if(
      pins_, [&](const records::PinnedDestination &p) { return p.id == id; });
  if (removed == 0)
    return false;
  save();
  return true;
}

void PinList::save() const {
  // Serialized in full first, so a failure here throws before the file is touched.
  auto text = records::serialize_pinned_destination_pretty(pins_);
  if (!text)
    throw AppError::serialization(text.error());
  write_file_atomic(file_, *text);
}

// The pin just made or used stands first, so it stays ahead of pins of the same millisecond.
void PinList::sort_newest_first() {
  std::ranges::stable_sort(pins_, std::greater<>{},
                           &records::PinnedDestination::last_used_at);
}

} // namespace quelt::transfer
