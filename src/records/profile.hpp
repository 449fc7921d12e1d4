#pragma once
// Storage profile records: `Profile` with its `CredentialType` and `PublicUrls`, and
// `ProfilesData`, the whole of `profiles.json` (pretty), with the two earlier layouts that file
// may still hold. Profiles are also command answers (compact) and the `profile` argument.
//
// The secret access key of a credential is accepted on input only (`SecretInput`): the
// credential store keeps it, and no profile written anywhere carries it.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "records/record.hpp"
#include "records/secret_input.hpp"
#include "records/time_text.hpp"

namespace quelt::records {

/// How public links to a profile's objects are formed. The default value is "empty": links
/// derived from the profile's endpoint.
struct PublicUrls {
  /// Base address of links for buckets without an override; empty = from the endpoint.
  std::string base_url;
  /// Whether the bucket name is the first path segment after `base_url`.
  bool include_bucket = false;
  /// Bucket name → base address used instead of `base_url`, without the bucket name.
  std::map<std::string, std::string> bucket_overrides;
  friend bool operator==(const PublicUrls&, const PublicUrls&) = default;
};
constexpr auto record_layout(std::type_identity<PublicUrls>) {
  using P = PublicUrls;
  return record<P>("PublicUrls", field<&P::base_url>("base_url").defaulted(),
                   field<&P::include_bucket>("include_bucket").defaulted(),
                   field<&P::bucket_overrides>("bucket_overrides").defaulted());
}

/// The alternatives of `CredentialType`: where a profile's keys come from.
namespace credential {

/// AWS credentials from the standard environment variables.
struct Environment {
  friend bool operator==(const Environment&, const Environment&) = default;
};

/// A named profile of the local AWS configuration (none: no name given).
struct SharedConfig {
  std::optional<std::string> profile_name;
  friend bool operator==(const SharedConfig&, const SharedConfig&) = default;
};
constexpr auto record_layout(std::type_identity<SharedConfig>) {
  return variant_record<SharedConfig>("CredentialType::SharedConfig",
                                      field<&SharedConfig::profile_name>("profile_name"));
}

/// An AWS access key pair. The secret is input only.
struct Manual {
  std::string access_key_id;
  SecretInput secret_access_key;
  friend bool operator==(const Manual&, const Manual&) = default;
};
constexpr auto record_layout(std::type_identity<Manual>) {
  return variant_record<Manual>("CredentialType::Manual", field<&Manual::access_key_id>("access_key_id"),
                                secret_field<&Manual::secret_access_key>("secret_access_key"));
}

/// Any S3-compatible service at `endpoint_url`. The secret is input only.
struct CustomEndpoint {
  std::string endpoint_url;
  std::string access_key_id;
  SecretInput secret_access_key;
  friend bool operator==(const CustomEndpoint&, const CustomEndpoint&) = default;
};
constexpr auto record_layout(std::type_identity<CustomEndpoint>) {
  using E = CustomEndpoint;
  return variant_record<E>("CredentialType::CustomEndpoint", field<&E::endpoint_url>("endpoint_url"),
                           field<&E::access_key_id>("access_key_id"),
                           secret_field<&E::secret_access_key>("secret_access_key"));
}

}  // namespace credential

/// Where a profile's keys come from; tagged by "type", written first.
using CredentialType =
    std::variant<credential::Environment, credential::SharedConfig, credential::Manual, credential::CustomEndpoint>;

namespace credential {
// Declared here so that argument lookup finds it through the variant's alternatives.
constexpr auto tagged_layout(std::type_identity<CredentialType>) {
  return tagged<CredentialType>("CredentialType", "type", {"Environment", "SharedConfig", "Manual", "CustomEndpoint"});
}
}  // namespace credential

/// The secret given on input with a `Manual` or `CustomEndpoint` credential, moved out of it;
/// empty for the other kinds and when none was given.
std::string take_secret_access_key(CredentialType& credential) noexcept;

/// A storage profile.
struct Profile {
  PublicUrls public_urls;
  /// Empty until the profile manager gives it a value (a random version-4 UUID).
  std::string id;
  /// Name of the credential-store entry; none: the entry is named by `id`.
  std::optional<std::string> secret_ref;
  std::string name;
  CredentialType credential_type;
  /// None: "us-east-1" is used.
  std::optional<std::string> region;
  /// Path-style addressing; left out of the output when it has no value.
  std::optional<bool> path_style;
  /// True for the active profile only (the manager keeps it so).
  bool is_default = false;
  std::optional<UtcTime> created_at;
  std::optional<UtcTime> updated_at;
  friend bool operator==(const Profile&, const Profile&) = default;
};
constexpr auto record_layout(std::type_identity<Profile>) {
  using P = Profile;
  // `region` is optional but not defaulted: the array form must hold it.
  return record<P>("Profile", field<&P::public_urls>("public_urls").defaulted(), field<&P::id>("id").defaulted(),
                   field<&P::secret_ref>("secret_ref").defaulted(), field<&P::name>("name"),
                   field<&P::credential_type>("credential_type"), field<&P::region>("region"),
                   field<&P::path_style>("path_style").defaulted().omit_when_none(),
                   field<&P::is_default>("is_default"), field<&P::created_at>("created_at").defaulted(),
                   field<&P::updated_at>("updated_at").defaulted());
}

/// The name of the profile's credential-store entry: `secret_ref`, else `id`.
std::string secret_entry_name(const Profile& profile);

// ---- profiles.json ------------------------------------------------------------------------------

/// The file's name in the data folder.
inline constexpr std::string_view kProfilesFile = "profiles.json";

/// The whole of `profiles.json`.
struct ProfilesData {
  /// Profile id → profile. Written in key order; readers must not depend on it.
  std::map<std::string, Profile> profiles;
  std::optional<std::string> active_profile_id;
  /// Credential-store entries whose deletion is still owed.
  std::vector<std::string> pending_secret_deletions;
  friend bool operator==(const ProfilesData&, const ProfilesData&) = default;
};
constexpr auto record_layout(std::type_identity<ProfilesData>) {
  using D = ProfilesData;
  return record<D>("ProfilesData", field<&D::profiles>("profiles").defaulted(),
                   field<&D::active_profile_id>("active_profile_id").defaulted(),
                   field<&D::pending_secret_deletions>("pending_secret_deletions").defaulted());
}

/// Reads the whole content of `profiles.json` in any of its layouts, by the value's shape:
/// - an object with a member `profiles` or `active_profile_id`: a `ProfilesData`;
/// - an array: profiles of an earlier version, each under its own `id` (a later one with the
///   same id replaces an earlier one; profiles without an id are each kept, under a fresh
///   random UUID, since the manager names them from that key);
/// - any other object: an earlier map of member name → profile.
/// The earlier layouts have no active profile and no pending deletions. Any other value, and any
/// record error, fails with the reader's text (" at line L column C" where it has a place).
/// The manager's normalisation (ids, the active profile, `is_default`) is not done here.
std::expected<ProfilesData, std::string> read_profiles_file(std::string_view text);

/// The content of `profiles.json`: pretty, no line feed at the end.
std::expected<std::string, std::string> write_profiles_file(const ProfilesData& data);

/// The name under which unreadable content is set aside: "profiles.invalid-{uuid}.json".
std::string invalid_profiles_file_name(std::string_view uuid);

}  // namespace quelt::records
