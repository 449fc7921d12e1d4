#include "records/backup/places.hpp"

#include <fmt/format.h>

namespace quelt::records {
namespace {

constexpr std::size_t kMaxPlacePathBytes = 4'096;
constexpr std::size_t kMaxBucketBytes = 255;
constexpr std::size_t kMaxPrefixBytes = 1'024;

std::string_view without_trailing_separators(std::string_view text) {
  while (!text.empty() && (text.back() == '/' || text.back() == '\\')) text.remove_suffix(1);
  return text;
}

std::string_view without_leading_slashes(std::string_view path) {
  while (path.starts_with('/')) path.remove_prefix(1);
  return path;
}

// Code points below 32 and from 127 to 159 (the two-byte forms of 128 to 159 are C2 80..9F).
bool has_control_code(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7F) return true;
    if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) <= 0x9F) return true;
  }
  return false;
}

}  // namespace

bool is_same_or_inside(std::string_view outer, std::string_view inner) {
  outer = without_trailing_separators(outer);
  inner = without_trailing_separators(inner);
  if (outer == inner || outer.empty()) return true;
  return inner.size() > outer.size() && inner.starts_with(outer) &&
         (inner[outer.size()] == '/' || inner[outer.size()] == '\\');
}

bool place_contains(const Place& outer, const Place& inner) {
  if (outer.index() != inner.index()) return false;
  if (const auto* a = std::get_if<LocalPlace>(&outer))
    return is_same_or_inside(a->path, std::get<LocalPlace>(inner).path);
  if (const auto* a = std::get_if<ConnectionPlace>(&outer)) {
    const auto& b = std::get<ConnectionPlace>(inner);
    return a->connection_id == b.connection_id &&
           is_same_or_inside(without_leading_slashes(a->path), without_leading_slashes(b.path));
  }
  const auto& a = std::get<QueltPlace>(outer);
  const auto& b = std::get<QueltPlace>(inner);
  return a.profile_id == b.profile_id && a.bucket == b.bucket && is_same_or_inside(a.prefix, b.prefix);
}

bool places_overlap(const Place& a, const Place& b) { return place_contains(a, b) || place_contains(b, a); }

std::expected<void, AppError> check_place(const Place& place, std::string_view label) {
  if (const auto* local = std::get_if<LocalPlace>(&place)) {
    if (local->path.empty() || !local->path.starts_with('/') || local->path.size() > kMaxPlacePathBytes) {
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
  const bool prefix_ok =
      storage.prefix.size() <= kMaxPrefixBytes &&
      (storage.prefix.empty() || (storage.prefix.ends_with('/') && !storage.prefix.starts_with('/')));
  if (storage.profile_id.empty() || storage.bucket.empty() || storage.bucket.size() > kMaxBucketBytes || !prefix_ok) {
    return std::unexpected(make_sync_error(fmt::format("Choose a storage profile, bucket and folder {}.", label)));
  }
  return {};
}

void Codec<SavedPlace>::read(TextReader& in, SavedPlace& out) {
  const auto start = in.mark();
  // A failed attempt may leave the reader pinned to its own place; each attempt starts clean.
  const auto pinned = in.pin_errors_at(std::nullopt);
  in.pin_errors_at(pinned);
  try {
    Codec<Place>::read(in, out.place);
    return;
  } catch (const ReadError&) {
    in.rewind(start);
    in.pin_errors_at(pinned);
  }
  try {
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
