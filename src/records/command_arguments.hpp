#pragma once
// Argument records of the interactive commands, read with `read_value<T>` from the parsed
// argument (errors without position). Which argument key each one serves:
//   `profile`   of add_profile, update_profile, test_connection   Profile (profile.hpp)
//   `cursor`    of list_object_versions                            std::optional<Cursor>
//   `items`     of copy_between_profiles                           std::vector<CopyItem>
//   `options`   of preview_folder_sync                             std::optional<SyncOptions>
//   `entries`   of queue_url_imports                               std::vector<ImportEntry>
//   `overrides` of get_public_urls                                 std::optional<PublicUrlOverrides>
// Keys are snake_case except those of `CopyItem`, which are camelCase. `SyncOptions` and
// `ImportEntry` refuse keys they do not name; the others skip them.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "records/record.hpp"

namespace quelt::records {

/// Where the following page of object versions starts; also `next` of a version page, passed
/// back unchanged by the interface.
struct Cursor {
  std::string key_marker;
  std::string version_id_marker;
  friend bool operator==(const Cursor&, const Cursor&) = default;
};
constexpr auto record_layout(std::type_identity<Cursor>) {
  return record<Cursor>("Cursor", field<&Cursor::key_marker>("key_marker"),
                        field<&Cursor::version_id_marker>("version_id_marker"));
}

/// One source of a copy from another profile: an object, or a folder prefix when `is_folder`.
struct CopyItem {
  std::string profile_id;
  std::string bucket;
  std::string region;
  std::string key;
  bool is_folder = false;
  friend bool operator==(const CopyItem&, const CopyItem&) = default;
};
constexpr auto record_layout(std::type_identity<CopyItem>) {
  using C = CopyItem;
  return record<C>("CopyItem", field<&C::profile_id>("profileId"), field<&C::bucket>("bucket"),
                   field<&C::region>("region"), field<&C::key>("key"), field<&C::is_folder>("isFolder"));
}

/// Filters of a folder-sync preview. The default value filters nothing and skips nothing, as
/// an absent `options` does.
struct SyncOptions {
  /// Patterns of the files to take; empty = all.
  std::vector<std::string> include;
  /// Patterns of the files to leave out; they win over `include`.
  std::vector<std::string> exclude;
  /// Skip every file whose object already exists at the destination.
  bool skip_existing = false;
  friend bool operator==(const SyncOptions&, const SyncOptions&) = default;
};
constexpr auto record_layout(std::type_identity<SyncOptions>) {
  using S = SyncOptions;
  return record<S>("SyncOptions", field<&S::include>("include").defaulted(),
                   field<&S::exclude>("exclude").defaulted(), field<&S::skip_existing>("skip_existing").defaulted())
      .strict();
}

/// One download of a URL import. Its bounds (entry count, URL form, key length, header count,
/// size) are the command's to check. `url` and `headers` are read but never written: they may
/// carry access tokens, and no output of this entry needs them.
struct ImportEntry {
  /// Download attempts including the first.
  std::uint8_t max_attempts = 3;
  std::string url;
  /// Destination key relative to the chosen prefix.
  std::string path;
  std::map<std::string, std::string> headers;
  /// An existing object at the destination may be replaced.
  bool replace = false;
  /// Expected SHA-256 of the content, hexadecimal.
  std::optional<std::string> sha256;
  /// Largest size accepted, in bytes.
  std::uint64_t max_bytes = 0;
  friend bool operator==(const ImportEntry&, const ImportEntry&) = default;
};
constexpr auto record_layout(std::type_identity<ImportEntry>) {
  using E = ImportEntry;
  return record<E>("ImportEntry", field<&E::max_attempts>("max_attempts").defaulted(),
                   field<&E::url>("url").read_only(), field<&E::path>("path"),
                   field<&E::headers>("headers").defaulted().read_only(),
                   field<&E::replace>("replace").defaulted(), field<&E::sha256>("sha256").defaulted(),
                   field<&E::max_bytes>("max_bytes"))
      .strict();
}

/// `overrides` of get_public_urls: object key → public URL to use instead of the computed one.
using PublicUrlOverrides = std::map<std::string, std::string>;

}  // namespace quelt::records
