#pragma once
// The cloud-drive sign-in (`sync_sign_in`): the sync engine's "authorize" in the user's browser,
// the token it prints, the account and drives asked of Microsoft Graph or the Google Drive API,
// and the finished sign-in kept as a `PendingSignIn` of the service until a connection save
// takes it. `sync_cancel_sign_in` ends a sign-in in progress through the service's cancel slot.
//
// The providers' service addresses are settings: the file "cloud-drives.json" in the data folder
// may name other ones ({"graph_url", "drive_api_url"}, and "ca_file", certificates trusted in
// addition to the system's for them); without it the public services are asked.
//
// Locks: the service's cancel slot and pending sign-ins, each only to set, clear or insert.
// Threads: the command's task; the engine run and the provider's answers are awaited on it.

#include <chrono>
#include <expected>
#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.hpp"
#include "records/backup/connections.hpp"

namespace quelt::net {
class HttpTransport;
}

namespace quelt::syncjobs {

class SyncService;

inline constexpr std::string_view kSignInCancelledText = "Sign-in cancelled.";
inline constexpr std::chrono::seconds kAuthorizeTimeLimit{600};
inline constexpr std::chrono::seconds kProviderRequestLimit{30};
inline constexpr std::string_view kCloudDriveSettingsFile = "cloud-drives.json";
inline constexpr std::string_view kDefaultGraphUrl = "https://graph.microsoft.com";
inline constexpr std::string_view kDefaultDriveApiUrl = "https://www.googleapis.com";

/// Where the providers are asked.
struct CloudDriveServices {
  std::string graph_url{kDefaultGraphUrl};
  std::string drive_api_url{kDefaultDriveApiUrl};
  std::optional<std::filesystem::path> ca_file;
};

/// The settings of `data_dir` ("cloud-drives.json"), the public services for what it leaves out;
/// a file that does not read is logged and ignored.
CloudDriveServices load_cloud_drive_services(const std::filesystem::path& data_dir);

/// One GET of `url` with the bearer `access_token` (30 s): the JSON answer, or "Could not reach the
/// service: ...", "Unexpected reply from the service: ..." or "The service refused the request:
/// {its /error/message, or "request refused"}".
std::expected<nlohmann::json, AppError> request_oauth_token(net::HttpTransport& transport, const std::string& url,
                                                            std::string_view access_token);

/// The account and drives of a sign-in's access token.
struct DriveAccount {
  std::string account;
  std::vector<records::DriveEntry> drives;
};
/// Asks the provider: Google's "about" and shared drives, or Graph's own drive and the drives of
/// the followed SharePoint sites. Only the first question's failure fails.
std::expected<DriveAccount, AppError> read_drive_account(net::HttpTransport& transport,
                                                         const CloudDriveServices& services, records::Provider provider,
                                                         std::string_view access_token);

/// The command: the engine's "authorize" (600 s, cancelled through the service), then the
/// account and drives; the finished sign-in is kept under a new id.
records::SignInResult sync_sign_in(records::Provider provider, bool read_only, SyncService& service);
/// Ends the sign-in `sync_sign_in` is waiting on, if any.
void sync_cancel_sign_in(SyncService& service);

}  // namespace quelt::syncjobs
