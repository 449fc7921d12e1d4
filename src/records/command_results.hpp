#pragma once
// Result records of the profile, bucket, object and transfer commands, written compactly as the
// command's answer. Every key is always written; an absent value is null. Times are RFC 3339
// text in UTC ("2025-03-01T08:15:30Z", a fraction only when not zero). Maps are written in key
// order. The answers that are plain values, profiles (profile.hpp), transfer jobs
// (transfer_job.hpp) and pins (transfer_progress.hpp) need no record of their own here.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "records/command_arguments.hpp"
#include "records/record.hpp"
#include "records/time_text.hpp"

namespace quelt::records {

// ---- profiles and buckets ---------------------------------------------------------------------

/// A profile of the local AWS configuration (`discover_local_profiles`).
struct LocalProfile {
  std::string name;
  std::optional<std::string> region;
  /// Signs in through IAM Identity Center.
  bool is_sso = false;
  friend bool operator==(const LocalProfile&, const LocalProfile&) = default;
};
constexpr auto record_layout(std::type_identity<LocalProfile>) {
  using L = LocalProfile;
  return record<L>("LocalProfile", field<&L::name>("name"), field<&L::region>("region"), field<&L::is_sso>("is_sso"));
}

/// Which standard AWS variables are set (`check_aws_environment`); never their values.
struct AwsEnvironment {
  bool has_access_key = false;
  bool has_secret_key = false;
  bool has_session_token = false;
  /// AWS_REGION, else AWS_DEFAULT_REGION.
  std::optional<std::string> region;
  friend bool operator==(const AwsEnvironment&, const AwsEnvironment&) = default;
};
constexpr auto record_layout(std::type_identity<AwsEnvironment>) {
  using A = AwsEnvironment;
  return record<A>("AwsEnvironment", field<&A::has_access_key>("has_access_key"),
                   field<&A::has_secret_key>("has_secret_key"), field<&A::has_session_token>("has_session_token"),
                   field<&A::region>("region"));
}

/// Outcome of `test_connection`.
struct ConnectionTest {
  bool success = false;
  /// User-facing text of the outcome.
  std::string message;
  std::optional<std::string> region;
  /// None when no bucket list was obtained.
  std::optional<std::uint64_t> bucket_count;
  friend bool operator==(const ConnectionTest&, const ConnectionTest&) = default;
};
constexpr auto record_layout(std::type_identity<ConnectionTest>) {
  using C = ConnectionTest;
  return record<C>("ConnectionTest", field<&C::success>("success"), field<&C::message>("message"),
                   field<&C::region>("region"), field<&C::bucket_count>("bucket_count"));
}

/// A bucket of `list_buckets` (which fills only `name` and `creation_date`).
struct BucketInfo {
  std::string name;
  std::optional<std::string> region;
  std::optional<ServiceTime> creation_date;
  std::optional<std::uint64_t> object_count;
  std::optional<std::uint64_t> total_size;
  std::optional<std::string> total_size_formatted;
  friend bool operator==(const BucketInfo&, const BucketInfo&) = default;
};
constexpr auto record_layout(std::type_identity<BucketInfo>) {
  using B = BucketInfo;
  return record<B>("BucketInfo", field<&B::name>("name"), field<&B::region>("region"),
                   field<&B::creation_date>("creation_date"), field<&B::object_count>("object_count"),
                   field<&B::total_size>("total_size"), field<&B::total_size_formatted>("total_size_formatted"));
}

/// A bucket of `list_buckets_with_regions`: the keys of `BucketInfo`, with the region found.
struct BucketWithRegion {
  std::string name;
  std::string region;
  std::optional<ServiceTime> creation_date;
  std::optional<std::uint64_t> object_count;
  std::optional<std::uint64_t> total_size;
  std::optional<std::string> total_size_formatted;
  friend bool operator==(const BucketWithRegion&, const BucketWithRegion&) = default;
};
constexpr auto record_layout(std::type_identity<BucketWithRegion>) {
  using B = BucketWithRegion;
  return record<B>("BucketWithRegion", field<&B::name>("name"), field<&B::region>("region"),
                   field<&B::creation_date>("creation_date"), field<&B::object_count>("object_count"),
                   field<&B::total_size>("total_size"), field<&B::total_size_formatted>("total_size_formatted"));
}

// ---- objects ----------------------------------------------------------------------------------

/// An object of a listing or a search.
struct ObjectEntry {
  std::string key;
  std::optional<ServiceTime> last_modified;
  std::int64_t size = 0;
  std::optional<std::string> storage_class;
  friend bool operator==(const ObjectEntry&, const ObjectEntry&) = default;
};
constexpr auto record_layout(std::type_identity<ObjectEntry>) {
  using O = ObjectEntry;
  return record<O>("ObjectEntry", field<&O::key>("key"), field<&O::last_modified>("last_modified"),
                   field<&O::size>("size"), field<&O::storage_class>("storage_class"));
}

/// One page of `list_objects`.
struct ObjectListing {
  std::vector<ObjectEntry> objects;
  /// Folder prefixes, each ending in the delimiter.
  std::vector<std::string> common_prefixes;
  /// None on the last page.
  std::optional<std::string> next_continuation_token;
  bool is_truncated = false;
  std::string prefix;
  /// The region found by discovery, else the one asked for.
  std::optional<std::string> bucket_region;
  friend bool operator==(const ObjectListing&, const ObjectListing&) = default;
};
constexpr auto record_layout(std::type_identity<ObjectListing>) {
  using O = ObjectListing;
  return record<O>("ObjectListing", field<&O::objects>("objects"), field<&O::common_prefixes>("common_prefixes"),
                   field<&O::next_continuation_token>("next_continuation_token"),
                   field<&O::is_truncated>("is_truncated"), field<&O::prefix>("prefix"),
                   field<&O::bucket_region>("bucket_region"));
}

/// Answer of `search_objects`.
struct SearchResult {
  std::vector<ObjectEntry> objects;
  std::uint64_t scanned_objects = 0;
  /// The search stopped at a safety limit before the end of the bucket.
  bool is_truncated = false;
  friend bool operator==(const SearchResult&, const SearchResult&) = default;
};
constexpr auto record_layout(std::type_identity<SearchResult>) {
  using S = SearchResult;
  return record<S>("SearchResult", field<&S::objects>("objects"), field<&S::scanned_objects>("scanned_objects"),
                   field<&S::is_truncated>("is_truncated"));
}

/// Answer of `get_object_content`. `content` must be UTF-8 text, or writing fails.
struct ObjectContent {
  std::string content;
  /// Passed back as `expectedEtag` when saving.
  std::optional<std::string> e_tag;
  std::string profile_id;
  friend bool operator==(const ObjectContent&, const ObjectContent&) = default;
};
constexpr auto record_layout(std::type_identity<ObjectContent>) {
  using O = ObjectContent;
  return record<O>("ObjectContent", field<&O::content>("content"), field<&O::e_tag>("e_tag"),
                   field<&O::profile_id>("profile_id"));
}

/// Answer of `get_object_metadata`; `user_metadata` is {} when the object has none.
struct ObjectMetadata {
  std::string key;
  std::int64_t size = 0;
  std::optional<ServiceTime> last_modified;
  std::optional<std::string> content_type;
  std::optional<std::string> e_tag;
  std::optional<std::string> storage_class;
  std::map<std::string, std::string> user_metadata;
  friend bool operator==(const ObjectMetadata&, const ObjectMetadata&) = default;
};
constexpr auto record_layout(std::type_identity<ObjectMetadata>) {
  using O = ObjectMetadata;
  return record<O>("ObjectMetadata", field<&O::key>("key"), field<&O::size>("size"),
                   field<&O::last_modified>("last_modified"), field<&O::content_type>("content_type"),
                   field<&O::e_tag>("e_tag"), field<&O::storage_class>("storage_class"),
                   field<&O::user_metadata>("user_metadata"));
}

/// One grant of an object's ACL; the names are those the service reports.
struct AclGrant {
  std::optional<std::string> grantee_type;
  std::optional<std::string> display_name;
  std::optional<std::string> id;
  std::optional<std::string> uri;
  std::optional<std::string> email_address;
  std::optional<std::string> permission;
  friend bool operator==(const AclGrant&, const AclGrant&) = default;
};
constexpr auto record_layout(std::type_identity<AclGrant>) {
  using A = AclGrant;
  return record<A>("AclGrant", field<&A::grantee_type>("grantee_type"), field<&A::display_name>("display_name"),
                   field<&A::id>("id"), field<&A::uri>("uri"), field<&A::email_address>("email_address"),
                   field<&A::permission>("permission"));
}

/// Whether an ACL could be read: "available", "unsupported", "access_denied".
enum class AclStatus : std::uint8_t { Available, Unsupported, AccessDenied };
constexpr auto enum_names(std::type_identity<AclStatus>) {
  return std::to_array<std::string_view>({"available", "unsupported", "access_denied"});
}

/// Answer of `get_object_permissions`.
struct ObjectPermissions {
  /// Object key or folder prefix asked for.
  std::string key;
  bool is_folder = false;
  AclStatus status = AclStatus::Available;
  /// User-facing explanation for "unsupported" and "access_denied".
  std::optional<std::string> message;
  std::optional<std::string> owner_display_name;
  std::optional<std::string> owner_id;
  std::vector<AclGrant> grants;
  /// Objects that setting permissions would change (1 for an object).
  std::uint64_t target_count = 0;
  friend bool operator==(const ObjectPermissions&, const ObjectPermissions&) = default;
};
constexpr auto record_layout(std::type_identity<ObjectPermissions>) {
  using O = ObjectPermissions;
  return record<O>("ObjectPermissions", field<&O::key>("key"), field<&O::is_folder>("is_folder"),
                   field<&O::status>("status"), field<&O::message>("message"),
                   field<&O::owner_display_name>("owner_display_name"), field<&O::owner_id>("owner_id"),
                   field<&O::grants>("grants"), field<&O::target_count>("target_count"));
}

/// Answer of `set_object_permissions`.
struct PermissionsUpdate {
  std::uint64_t affected_count = 0;
  friend bool operator==(const PermissionsUpdate&, const PermissionsUpdate&) = default;
};
constexpr auto record_layout(std::type_identity<PermissionsUpdate>) {
  return record<PermissionsUpdate>("PermissionsUpdate", field<&PermissionsUpdate::affected_count>("affected_count"));
}

/// One version of an object.
struct ObjectVersion {
  std::string version_id;
  bool is_latest = false;
  bool is_delete_marker = false;
  std::optional<std::uint64_t> size;
  std::optional<UtcTime> modified;
  std::optional<std::string> etag;
  friend bool operator==(const ObjectVersion&, const ObjectVersion&) = default;
};
constexpr auto record_layout(std::type_identity<ObjectVersion>) {
  using V = ObjectVersion;
  return record<V>("ObjectVersion", field<&V::version_id>("version_id"), field<&V::is_latest>("is_latest"),
                   field<&V::is_delete_marker>("is_delete_marker"), field<&V::size>("size"),
                   field<&V::modified>("modified"), field<&V::etag>("etag"));
}

/// Answer of `list_object_versions`.
struct VersionPage {
  /// The bucket's versioning state: "Enabled", "Suspended", "Disabled" for a bucket that reports
  /// none, or any other state exactly as the service named it.
  std::string versioning = "Disabled";
  std::vector<ObjectVersion> versions;
  /// Cursor of the following page; none on the last page.
  std::optional<Cursor> next;
  friend bool operator==(const VersionPage&, const VersionPage&) = default;
};
constexpr auto record_layout(std::type_identity<VersionPage>) {
  using V = VersionPage;
  return record<V>("VersionPage", field<&V::versioning>("versioning"), field<&V::versions>("versions"),
                   field<&V::next>("next"));
}

// ---- folder sync --------------------------------------------------------------------------------

/// Class of a local file in a sync preview.
enum class PreviewAction : std::uint8_t { New, Changed, Unverified, Unchanged, Filtered, Skipped };
constexpr auto enum_names(std::type_identity<PreviewAction>) {
  return std::to_array<std::string_view>({"New", "Changed", "Unverified", "Unchanged", "Filtered", "Skipped"});
}

/// One local file of a sync preview.
struct PreviewEntry {
  /// Destination object key.
  std::string key;
  /// Size of the local file.
  std::uint64_t size = 0;
  PreviewAction action = PreviewAction::New;
  friend bool operator==(const PreviewEntry&, const PreviewEntry&) = default;
};
constexpr auto record_layout(std::type_identity<PreviewEntry>) {
  using P = PreviewEntry;
  return record<P>("PreviewEntry", field<&P::key>("key"), field<&P::size>("size"), field<&P::action>("action"));
}

/// Answer of `preview_folder_sync`.
struct SyncPreview {
  /// Passed as `planId` to start_folder_sync.
  std::string id;
  std::vector<PreviewEntry> entries;
  std::uint64_t new_files = 0;
  std::uint64_t changed_files = 0;
  std::uint64_t unverified_files = 0;
  std::uint64_t unchanged_files = 0;
  /// Objects under the prefix without a local file; the sync leaves them.
  std::uint64_t remote_only_files = 0;
  std::uint64_t upload_bytes = 0;
  /// Left out by the include and exclude patterns.
  std::uint64_t filtered_files = 0;
  std::uint64_t skipped_files = 0;
  friend bool operator==(const SyncPreview&, const SyncPreview&) = default;
};
constexpr auto record_layout(std::type_identity<SyncPreview>) {
  using S = SyncPreview;
  return record<S>("SyncPreview", field<&S::id>("id"), field<&S::entries>("entries"),
                   field<&S::new_files>("new_files"), field<&S::changed_files>("changed_files"),
                   field<&S::unverified_files>("unverified_files"), field<&S::unchanged_files>("unchanged_files"),
                   field<&S::remote_only_files>("remote_only_files"), field<&S::upload_bytes>("upload_bytes"),
                   field<&S::filtered_files>("filtered_files"), field<&S::skipped_files>("skipped_files"));
}

}  // namespace quelt::records
