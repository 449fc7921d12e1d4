/*
 * Carries out the profile commands on the store that `ProfileManager` holds. Reads return copies
 * made under its read lock, while changes hold the write lock from their first look at the stored
 * data until the save is done, so no other writer comes between a check and its change. Adding and
 * updating also handle a secret kept apart from the profile data, and the order of their steps
 * decides which secret survives a failure. `test_connection` changes nothing in the store and
 * talks to the service through a client of its own.
 */
#include "commands/profiles.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include <fmt/format.h>

#include "base/app_error.hpp"
#include "base/uuid.hpp"
#include "commands/public_urls.hpp"
#include "credentials/endpoints.hpp"
#include "credentials/file_io.hpp"
#include "credentials/profile_manager.hpp"
#include "s3/client_manager.hpp"

namespace quelt::commands {
namespace {

/// The example endpoint named when the endpoint cannot be reached.
constexpr std::string_view kExampleEndpoint = "https://s3.us-east-1.amazonaws.com";

// Cuts the clock's time down to whole microseconds.
records::UtcTime now_utc() {
  return std::chrono::time_point_cast<std::chrono::microseconds>(std::chrono::system_clock::now());
}

/// The secret slot of the profile's credential, or null for the kinds without a secret.
records::SecretInput* secret_of(records::Profile& profile) {
  // The pointer leads into the profile itself, so writing through it changes the profile. It is
  // valid only while the profile lives and keeps the same credential kind.
  if (auto* m = std::get_if<records::credential::Manual>(&profile.credential_type)) return &m->secret_access_key;
  if (auto* c = std::get_if<records::credential::CustomEndpoint>(&profile.credential_type)) return &c->secret_access_key;
  return nullptr;
}

// The read-only twin of the function above. A credential kind with a secret has to be added to
// both, or `has_secret` and the code that fills the slot would disagree.
const records::SecretInput* secret_of(const records::Profile& profile) {
  if (auto* m = std::get_if<records::credential::Manual>(&profile.credential_type)) return &m->secret_access_key;
  if (auto* c = std::get_if<records::credential::CustomEndpoint>(&profile.credential_type)) return &c->secret_access_key;
  return nullptr;
}

// False both for a kind without a secret and for a slot left empty.
bool has_secret(const records::Profile& profile) {
  const records::SecretInput* slot = secret_of(profile);
  return slot != nullptr && !slot->empty();
}

/// Copies of every stored profile, by name in byte order, stable among equal names.
std::vector<records::Profile> sorted_profiles(const credentials::ProfileManager& profiles) {
  // Takes no lock itself; the callers hold one while the copies are made.
  std::vector<records::Profile> out;
  out.reserve(profiles.data().profiles.size());
  for (const auto& [id, profile] : profiles.data().profiles) out.push_back(profile);
  std::stable_sort(out.begin(), out.end(),
                   [](const records::Profile& a, const records::Profile& b) { return a.name < b.name; });
  return out;
}

// The profile's own entry is left out by id, so an update may keep its name. This needs
// `profile.id` to be set before the call, and the store's lock to be held.
void refuse_taken_name(const credentials::ProfileManager& profiles, const records::Profile& profile) {
  for (const auto& [id, stored] : profiles.data().profiles) {
    if (id != profile.id && stored.name == profile.name) throw AppError::profile_exists(profile.name);
  }
}

records::ConnectionTest failed_test(std::string message) { return {false, std::move(message), std::nullopt, std::nullopt}; }

}  // namespace

std::vector<records::Profile> list_profiles(const credentials::ProfileManager& profiles) {
  const auto lock = profiles.read_lock();
  return sorted_profiles(profiles);
}

records::Profile get_profile(const std::string& id, const credentials::ProfileManager& profiles) {
  const auto lock = profiles.read_lock();
  auto profile = profiles.get_profile_by_id(id);
  if (!profile) throw std::move(profile.error());
  return std::move(*profile);
}

std::optional<records::Profile> get_active_profile(const credentials::ProfileManager& profiles) {
  const auto lock = profiles.read_lock();
  return profiles.load_active_profile();
}

std::vector<std::string> list_locked_profiles(const credentials::ProfileManager& profiles) {
  const auto lock = profiles.read_lock();
  std::vector<std::string> ids;
  // Walks the sorted copies, which is what puts the ids in name order.
  for (const auto& profile : sorted_profiles(profiles)) {
    if (!credentials::has_valid_endpoint(profile)) ids.push_back(profile.id);
  }
  return ids;
}

records::Profile add_profile(records::Profile profile, credentials::ProfileManager& profiles) {
  // Needs nothing but the argument, so a bad endpoint is refused without waiting for the lock.
  value_or_throw(credentials::validate_profile_endpoint(profile));
  const auto lock = profiles.write_lock();
  value_or_throw(validate_public_url_settings(profile.public_urls));
  // An id that came with the profile is kept; only an empty one is replaced.
  if (profile.id.empty()) profile.id = random_uuid_v4();
  // Names are compared as they are: "Work" and "work" are two profiles.
  for (const auto& [id, stored] : profiles.data().profiles) {
    if (stored.name == profile.name) throw AppError::profile_exists(profile.name);
  }
  // Without this check the `insert_or_assign` below would silently replace the stored profile of
  // that id.
  if (profiles.data().profiles.contains(profile.id)) throw AppError::profile_exists(profile.id);

  records::ProfilesData snapshot = profiles.data();
  profile.secret_ref = random_uuid_v4();
  // A failure here throws while the stored profiles are still unchanged, so there is nothing to
  // roll back.
  value_or_throw(profiles.store_profile_secret(profile));
  profile.created_at = profile.updated_at = now_utc();

  auto& data = profiles.mutable_data();
  // The first profile becomes the active one. The test has to come before the insertion, after
  // which the map is never empty.
  if (data.profiles.empty()) data.active_profile_id = profile.id;
  const std::string id = profile.id;
  data.profiles.insert_or_assign(id, profile);
  profiles.refresh_default_flags();
  if (auto saved = profiles.persist_or_rollback(std::move(snapshot)); !saved) {
    // After the rollback no stored profile names the new secret, so it is removed instead of being
    // left behind.
    profiles.delete_profile_secret(profile);
    throw std::move(saved.error());
  }
  return profiles.with_profile_secret(profiles.data().profiles.at(id));
}

records::Profile update_profile(const std::string& id, records::Profile profile, credentials::ProfileManager& profiles) {
  value_or_throw(credentials::validate_profile_endpoint(profile));
  const auto lock = profiles.write_lock();
  value_or_throw(validate_public_url_settings(profile.public_urls));
  const auto found = profiles.data().profiles.find(id);
  if (found == profiles.data().profiles.end()) throw AppError::profile_not_found(id);
  // The old version is loaded with its secret, because an empty field in the new version takes it
  // over below.
  records::Profile old = profiles.with_profile_secret(found->second);

  // The id argument wins over whatever the profile carries, and it is set before the name check,
  // which uses it to skip the profile's own entry.
  profile.id = id;
  refuse_taken_name(profiles, profile);
  // Creation time and default flag come from the store, so a caller cannot change them through an
  // update.
  profile.created_at = old.created_at;
  profile.is_default = profiles.data().active_profile_id == id;
  profile.updated_at = now_utc();
  // An empty secret keeps the stored one, also when the old version had another credential type.
  if (auto* slot = secret_of(profile); slot != nullptr && slot->empty() && has_secret(old)) {
    *slot = *secret_of(old);
  }

  records::ProfilesData snapshot = profiles.data();
  profile.secret_ref = random_uuid_v4();
  value_or_throw(profiles.store_profile_secret(profile));
  // Only queued at this point: until the save succeeds, the saved profile still names the old
  // secret, and a failed save needs it again.
  profiles.queue_secret_deletion(old);
  profiles.mutable_data().profiles.insert_or_assign(id, profile);
  profiles.refresh_default_flags();
  if (auto saved = profiles.persist_or_rollback(std::move(snapshot)); !saved) {
    // The old version and its secret stay in force.
    profiles.delete_profile_secret(profile);
    throw std::move(saved.error());
  }
  // Reached only after a successful save, when the new secret has taken the old one's place.
  profiles.process_pending_secret_deletions();
  return profiles.with_profile_secret(profiles.data().profiles.at(id));
}

void delete_profile(const std::string& id, credentials::ProfileManager& profiles) {
  const auto lock = profiles.write_lock();
  // Taken before the entry is moved out and erased, so a rollback gets the profile back whole.
  records::ProfilesData snapshot = profiles.data();
  auto& data = profiles.mutable_data();
  const auto found = data.profiles.find(id);
  if (found == data.profiles.end()) throw AppError::profile_not_found(id);
  const records::Profile removed = std::move(found->second);
  data.profiles.erase(found);
  profiles.queue_secret_deletion(removed);
  // Deleting the active profile passes the role to the first entry left in the container, which
  // need not be the first by name. When none is left, no profile is active.
  if (data.active_profile_id == id) {
    data.active_profile_id =
        data.profiles.empty() ? std::nullopt : std::optional<std::string>(data.profiles.begin()->first);
  }
  profiles.refresh_default_flags();
  // A failed save throws here, before the queued secret is deleted, so the restored profile still
  // has it.
  value_or_throw(profiles.persist_or_rollback(std::move(snapshot)));
  profiles.process_pending_secret_deletions();
}

void set_active_profile(const std::string& id, credentials::ProfileManager& profiles) {
  const auto lock = profiles.write_lock();
  // The lookup comes first so that an unknown id cannot become the active one.
  auto profile = profiles.get_profile_by_id(id);
  if (!profile) throw std::move(profile.error());
  // A locked profile cannot become active.
  value_or_throw(credentials::validate_profile_endpoint(*profile));
  records::ProfilesData snapshot = profiles.data();
  profiles.mutable_data().active_profile_id = id;
  profiles.refresh_default_flags();
  value_or_throw(profiles.persist_or_rollback(std::move(snapshot)));
}

records::ConnectionTest test_connection(records::Profile profile, const credentials::ProfileManager& profiles,
                                        std::shared_ptr<net::HttpTransport> transport) {
  // A saved profile opened for editing with its secret field left empty is tested with the
  // stored secret; a new one only with what the form holds.
  if (auto* slot = secret_of(profile); slot != nullptr && slot->empty() && !profile.id.empty()) {
    // The lock covers only the reading of the secret and is released before the request goes out.
    const auto lock = profiles.read_lock();
    profile = profiles.with_profile_secret(std::move(profile));
  }
  // An endpoint that is not allowed is reported as a failed test, not thrown, so the form can show
  // the reason.
  if (auto allowed = credentials::validate_profile_endpoint(profile); !allowed) {
    return failed_test(allowed.error().display());
  }

  // A client manager made for this one test, with the same endpoint check passed in, so the test
  // does not depend on clients made elsewhere for the saved version of the profile.
  const s3::S3ClientManager builder(
      [](const records::Profile& p) { return credentials::validate_profile_endpoint(p); }, std::move(transport));
  auto client = builder.build_s3_client(s3::S3ClientManager::load_sdk_config(profile, std::nullopt), profile);
  if (!client) throw std::move(client.error());

  const std::string region = s3::default_region(profile);
  const auto answer = (*client)->list_buckets();
  if (answer) {
    const std::uint64_t count = answer->buckets.size();
    return {true, fmt::format("Connected successfully! Found {} bucket(s)", count), region, count};
  }
  const s3::S3Failure& failure = answer.error();
  // The request got no answer from a service, so there is no error code to show and the message
  // points at the endpoint and the network.
  if (failure.kind() == s3::S3FailureKind::DispatchFailure) {
    return failed_test(fmt::format(
        "Connection failed: Could not reach the endpoint. Please verify the endpoint URL is correct (e.g., {}) and "
        "that your network can reach it.",
        kExampleEndpoint));
  }
  // These stand in when the failure holds no service error, or one with empty fields; with neither
  // part known, the text ends in "Unknown: No message".
  std::string code = "Unknown";
  std::string text = "No message";
  if (const s3::ServiceError* service = failure.service()) {
    if (service->code && !service->code->empty()) code = *service->code;
    if (service->message && !service->message->empty()) text = *service->message;
  }
  // A refused listing still counts as connected, because the endpoint answered and a key may be
  // limited to certain buckets. The count is 0 here because nothing was listed, not because there
  // are no buckets.
  if (code == "AccessDenied" || code == "403") {
    return {true,
            "Connected! (Note: You are authenticated, but lack permission to list all buckets. You may need to enter "
            "bucket names manually or use a direct link.)",
            region, 0};
  }
  return failed_test(fmt::format("Connection failed: {}: {}", code, text));
}

// Leaves the transport at its default; the function above takes one so that a caller can supply
// its own.
records::ConnectionTest test_connection_command(records::Profile profile, const credentials::ProfileManager& profiles) {
  return test_connection(std::move(profile), profiles);
}

void check_aws_environment() { throw PlainError(std::string(kLocalAwsUnsupported)); }
void discover_local_profiles() { throw PlainError(std::string(kLocalAwsUnsupported)); }
void login_sso(const std::string& /*profile_name*/) { throw PlainError(std::string(kLocalAwsUnsupported)); }

}  // namespace quelt::commands
