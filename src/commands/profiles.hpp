#pragma once
// The profile commands: list, read, add, change, remove and activate storage profiles; the
// connection test of a profile as the form holds it; and the three commands of credentials taken
// from the computer, which this build refuses.
//
// Every change follows one pattern: checks first, a snapshot of the store's data, the change in
// memory, then `persist_or_rollback`, so that a failed save leaves everything as it was. The
// secret of a profile moves to a fresh credential-store key at every add and update: the new
// secret is stored before profiles.json names it, and the old one is deleted only after
// profiles.json no longer does.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/command_results.hpp"
#include "records/profile.hpp"

namespace quelt::credentials {
class ProfileManager;
}
namespace quelt::net {
class HttpTransport;
}

namespace quelt::commands {

/// The refusal of every command of credentials taken from the computer.
inline constexpr std::string_view kLocalAwsUnsupported =
    "This build connects with an access key and an endpoint; AWS credentials from this computer are not supported.";

/// Every profile, sorted by name (byte order, stable), as stored: no secret is read.
std::vector<records::Profile> list_profiles(const credentials::ProfileManager& profiles);
records::Profile get_profile(const std::string& id, const credentials::ProfileManager& profiles);
std::optional<records::Profile> get_active_profile(const credentials::ProfileManager& profiles);
/// The ids of the profiles that cannot connect (older credential types, endpoints that do not
/// parse), in name order.
std::vector<std::string> list_locked_profiles(const credentials::ProfileManager& profiles);

records::Profile add_profile(records::Profile profile, credentials::ProfileManager& profiles);
records::Profile update_profile(const std::string& id, records::Profile profile, credentials::ProfileManager& profiles);
void delete_profile(const std::string& id, credentials::ProfileManager& profiles);
void set_active_profile(const std::string& id, credentials::ProfileManager& profiles);

/// One ListBuckets with a fresh client for the profile (saved or not); every outcome but a
/// client that cannot be built is an answer. `transport`: none is the shared one.
records::ConnectionTest test_connection(records::Profile profile, const credentials::ProfileManager& profiles,
                                        std::shared_ptr<net::HttpTransport> transport = nullptr);
/// The command `test_connection`: the test above over the shared transport.
records::ConnectionTest test_connection_command(records::Profile profile, const credentials::ProfileManager& profiles);

/// The three refusals: they read nothing and send nothing.
[[noreturn]] void check_aws_environment();
[[noreturn]] void discover_local_profiles();
[[noreturn]] void login_sso(const std::string& profile_name);

}  // namespace quelt::commands
