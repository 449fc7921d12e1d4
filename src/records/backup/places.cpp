/*
 * Compares backup places to find whether one lies inside another, and checks that a place is
 * complete. Text containment is the base; places add their kind and their connection, or their
 * profile and bucket, and the resolved variant consults the file system too, but just for two
 * local places whose texts show no overlap. The checks return the first failure, worded around the
 * caller's label. The readers of a saved place try the tagged form before the bare storage form.
 */
#include "records/backup/places.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/text.hpp"

namespace quelt::records {
namespace {

constexpr std::size_t kMaxPlacePathBytes = 4'096;
constexpr std::size_t kMaxBucketBytes = 255;
constexpr std::size_t kMaxPrefixBytes = 1'024;
constexpr std::size_t kMinBucketNameBytes = 3;
constexpr std::string_view kBucketNameRule =
    "use 3 to 255 letters, digits, dots, hyphens or underscores, beginning and ending with a letter or digit.";

std::string_view without_trailing_separators(std::string_view text) {
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  return text;
}

// Code points below 32 and from 127 to 159 (the two-byte forms of 128 to 159 are C2 80..9F).
bool has_control_code(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    // The length test keeps a C2 at the very end from reading past the view. C2 A0, the no-break
    // space, is let through, since A0 is above 9F.
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

}  // namespace

bool is_same_or_inside(std::string_view outer, std::string_view inner) {
  outer = without_trailing_separators(outer);
  inner = without_trailing_separators(inner);
  if (outer == inner || outer.empty()) return true;
  // The byte after the shared start must be a separator: "/data" holds "/data/x" but not "/data2",
  // where index 5 is "2". The size test comes first so that this index exists.
  return inner.size() > outer.size() && inner.starts_with(outer) &&
         (inner[outer.size()] == '/' || inner[outer.size()] == '\\');
}

std::string normal_path(std::string_view path) {
  std::string out = std::filesystem::path(std::string(path)).lexically_normal().generic_string();
  while (out.size() > 1 && out.ends_with('/')) out.pop_back();
  // Text that cancels out, such as "a/..", normalises to "."; turning it into "" gives the top
  // folder one spelling.
  if (out == ".") out.clear();
  return out;
}

bool place_contains(const Place& outer, const Place& inner) {
  if (outer.index() != inner.index()) return false;
  if (const auto* a = std::get_if<LocalPlace>(&outer)) {
    return is_same_or_inside(normal_path(a->path), normal_path(std::get<LocalPlace>(inner).path));
  }
  if (const auto* a = std::get_if<ConnectionPlace>(&outer)) {
    const auto& b = std::get<ConnectionPlace>(inner);
    // Leading slashes go first, so "/docs" and "docs" on one connection are the same folder, and
    // "/" becomes "", which contains every path there.
    return a->connection_id == b.connection_id && is_same_or_inside(normal_path(without_leading_slashes(a->path)),
                                                                    normal_path(without_leading_slashes(b.path)));
  }
  const auto& a = std::get<QueltPlace>(outer);
  const auto& b = std::get<QueltPlace>(inner);
  // Both prefixes lose their final "/" in the comparison, so "photos/" contains "photos/2024/" but
  // not "photos-old/", and "" contains the whole bucket.
  return a.profile_id == b.profile_id && a.bucket == b.bucket && is_same_or_inside(a.prefix, b.prefix);
}

bool places_overlap(const Place& a, const Place& b) { return place_contains(a, b) || place_contains(b, a); }

namespace {

namespace fs = std::filesystem;

// The path with every link of its existing part followed and the rest worked out by its text.
std::optional<fs::path> resolved_path(std::string_view path) {
  std::error_code ec;
  auto resolved = fs::weakly_canonical(fs::path(std::string(path)), ec);
  if (ec) return std::nullopt;
  return resolved;
}

std::optional<std::pair<dev_t, ino_t>> identity_of(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return std::pair{st.st_dev, st.st_ino};
}

// Whether the folder `outer` is `inner` or one of the existing folders around it, by identity.
bool identity_contains(std::string_view outer, const fs::path& inner) {
  const auto folder = identity_of(fs::path(std::string(outer)));
  // Needed before the walk: two empty optionals compare equal, so a missing `outer` would
  // otherwise match the first missing folder around `inner`.
  if (!folder) return false;
  // Climbs from `inner` to the root, whose parent is itself. Parts that do not exist yet have no
  // identity and are passed over.
  for (fs::path at = inner;; at = at.parent_path()) {
    if (identity_of(at) == folder) return true;
    if (at == at.parent_path() || at.empty()) return false;
  }
}

}  // namespace

bool local_folders_overlap(std::string_view a, std::string_view b) {
  const std::string na = normal_path(a);
  const std::string nb = normal_path(b);
  if (is_same_or_inside(na, nb) || is_same_or_inside(nb, na)) return true;
  const auto ra = resolved_path(a);
  const auto rb = resolved_path(b);
  if (!ra || !rb) return false;
  const std::string sa = normal_path(ra->string());
  const std::string sb = normal_path(rb->string());
  if (is_same_or_inside(sa, sb) || is_same_or_inside(sb, sa)) return true;
  // Covers what following links cannot: with /data bind-mounted at /mnt/b, the path /mnt/b/x
  // resolves to itself, but its parent /mnt/b has the device and inode of /data.
  return identity_contains(sa, *rb) || identity_contains(sb, *ra);
}

bool places_overlap_resolved(const Place& a, const Place& b) {
  if (places_overlap(a, b)) return true;
  const auto* la = std::get_if<LocalPlace>(&a);
  const auto* lb = std::get_if<LocalPlace>(&b);
  return la != nullptr && lb != nullptr && local_folders_overlap(la->path, lb->path);
}

bool is_usable_bucket_name(std::string_view name) {
  const auto letter_or_digit = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  };
  // Length comes first because `front` and `back` need a non-empty name.
  if (name.size() < kMinBucketNameBytes || name.size() > kMaxBucketBytes) return false;
  if (!letter_or_digit(name.front()) || !letter_or_digit(name.back())) return false;
  return std::ranges::all_of(name, [&](char c) { return letter_or_digit(c) || c == '.' || c == '-' || c == '_'; });
}

std::string unusable_bucket_name_text(std::string_view label) {
  return fmt::format("The bucket {} has a name that S3 does not allow: {}", label, kBucketNameRule);
}

namespace {

// A prefix whose segments are all names: no "//", "." or "..", which services and the engine
// read differently (some work them out, others keep them as part of the key).
bool has_plain_segments(std::string_view prefix) {
  while (!prefix.empty()) {
    const auto slash = prefix.find('/');
    const std::string_view segment = prefix.substr(0, slash);
    if (segment.empty() || segment == "." || segment == "..") return false;
    // Without a slash the rest is the last segment and all of it goes; `npos + 1` would wrap to 0
    // and the loop would never end. After a final "/" nothing remains, so "a/b/" yields no empty
    // segment.
    prefix.remove_prefix(slash == std::string_view::npos ? prefix.size() : slash + 1);
  }
  return true;
}

}  // namespace

std::expected<void, AppError> check_place(const Place& place, std::string_view label) {
  if (const auto* local = std::get_if<LocalPlace>(&place)) {
    // A NUL would end the path at the system's calls, so "/a\0b" would name "/a".
    if (local->path.empty() || !local->path.starts_with('/') || local->path.size() > kMaxPlacePathBytes ||
        local->path.find('\0') != std::string::npos) {
      return std::unexpected(make_sync_error(fmt::format("Choose a folder on this computer {}.", label)));
    }
    return {};
  }
  if (const auto* remote = std::get_if<ConnectionPlace>(&place)) {
    if (remote->connection_id.empty() || remote->path.size() > kMaxPlacePathBytes || has_control_code(remote->path)) {
      return std::unexpected(make_sync_error(fmt::format("Choose a connection and a folder on it {}.", label)));
    }
    return {};
  }
  const auto& storage = std::get<QueltPlace>(place);
  const bool prefix_ok = storage.prefix.size() <= kMaxPrefixBytes &&
                         (storage.prefix.empty() || (storage.prefix.ends_with('/') && !storage.prefix.starts_with('/') &&
                                                     has_plain_segments(storage.prefix)));
  if (storage.profile_id.empty() || storage.bucket.empty() || storage.bucket.size() > kMaxBucketBytes || !prefix_ok) {
    return std::unexpected(make_sync_error(fmt::format("Choose a storage profile, bucket and folder {}.", label)));
  }
  // Comes after the completeness test, so a bucket such as "ab" is told the name rule, while an
  // empty one gets the text about choosing.
  if (!is_usable_bucket_name(storage.bucket)) return std::unexpected(make_sync_error(unusable_bucket_name_text(label)));
  return {};
}

void Codec<SavedPlace>::read(TextReader& in, SavedPlace& out) {
  const auto start = in.mark();
  // A failed attempt may leave the reader pinned to its own place; each attempt starts clean.
  const auto pinned = in.pin_errors_at(std::nullopt);
  // `pin_errors_at` hands back the pin it replaces; clearing it above was just the way to learn
  // it, so it is put back at once.
  in.pin_errors_at(pinned);
  try {
    Codec<Place>::read(in, out.place);
    return;
  } catch (const ReadError&) {
    in.rewind(start);
    in.pin_errors_at(pinned);
  }
  try {
    // Read into a local value, so a failed second attempt leaves no half-read storage place in
    // `out`.
    QueltPlace bare;
    Codec<QueltPlace>::read(in, bare);
    out.place = std::move(bare);
    return;
  } catch (const ReadError&) {
    in.rewind(start);
    in.pin_errors_at(pinned);
  }
  // A value that is not even JSON reports its syntax error; a readable one the fallback's text,
  // placed after the value as the attempts saw it whole.
  in.skip_value();
  in.fail(kSavedMismatch);
}

void Codec<SavedPlace>::read(const Json& in, SavedPlace& out) {
  // A parsed value is not used up by reading, so the second attempt needs no rewind.
  if (auto place = read_value<Place>(in)) {
    out.place = std::move(*place);
    return;
  }
  if (auto bare = read_value<QueltPlace>(in)) {
    out.place = std::move(*bare);
    return;
  }
  throw_read_error(std::string(kSavedMismatch));
}

}  // namespace quelt::records
