/*
 * Carries a cloud-drive sign-in from the engine's browser authorization to a finished entry held
 * by the service. The token found in the engine's output yields an access token, which is then
 * sent as a bearer header to Google Drive or Microsoft Graph to learn the account name and its
 * drives. Both providers are asked through one GET helper, which returns failures as values; the
 * command turns them into exceptions. The full token goes into the pending entry, while the
 * caller's result carries the id, account and drives without it.
 */
#include "syncjobs/sign_in.hpp"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <nlohmann/json.hpp>

#include "base/log.hpp"
#include "base/uuid.hpp"
#include "credentials/file_io.hpp"
#include "engines/rclone/engine.hpp"
#include "engines/rclone/sign_in_helpers.hpp"
#include "net/curl_transport.hpp"
#include "net/http.hpp"
#include "syncjobs/run_reporter.hpp"
#include "syncjobs/service.hpp"

namespace quelt::syncjobs {
namespace {

// A provider's answer is a small JSON document; more than this is no answer of theirs.
constexpr std::size_t kMaxReplyBytes = 4 * 1024 * 1024;
// A text of exactly 65536 bytes is still accepted; a longer one is treated like a file that could
// not be read, so none of its values are used.
constexpr std::size_t kMaxSettingsBytes = 64 * 1024;

// The request paths bring their own leading slash, so a base ending in "//" loses both slashes
// here; otherwise the joined URL would hold a doubled one. A text of slashes only ends up empty.
std::string trimmed_base(std::string url) {
  while (url.ends_with('/')) url.pop_back();
  return url;
}

// The first non-empty of the texts, else `fallback`.
std::string first_text(std::initializer_list<std::string> texts, std::string_view fallback) {
  for (const auto& t : texts) {
    if (!t.empty()) return t;
  }
  return std::string(fallback);
}

}  // namespace

CloudDriveServices load_cloud_drive_services(const std::filesystem::path& data_dir) {
  CloudDriveServices services;
  const auto path = data_dir / kCloudDriveSettingsFile;
  std::error_code ec;
  // A missing file is the plain case and gives the defaults without a log line. The error_code
  // overload answers false when the check itself fails, so that case ends here too instead of
  // throwing.
  if (!std::filesystem::exists(path, ec)) return services;
  auto text = credentials::read_whole_file(path);
  // An oversized text becomes an error so that it takes the path of a failed read. The value then
  // stays null, and null, the discarded value of bad JSON and a valid non-object such as an array
  // are all caught by the single is_object test below.
  if (text && text->size() > kMaxSettingsBytes) text = std::unexpected(std::make_error_code(std::errc::file_too_large));
  nlohmann::json value = text ? nlohmann::json::parse(*text, nullptr, false) : nlohmann::json();
  if (!value.is_object()) {
    log::get(log::targets::kSyncjobs)->warn("The cloud-drive settings in {} could not be read; the public services are used.",
                            path.string());
    return services;
  }
  // Each field replaces its default only when it holds a text, so a file that names just one
  // address keeps the public one for the other provider.
  if (const auto graph = engines::json_text_field(value, "/graph_url"); !graph.empty()) services.graph_url = graph;
  if (const auto drive = engines::json_text_field(value, "/drive_api_url"); !drive.empty()) {
    services.drive_api_url = drive;
  }
  if (const auto ca = engines::json_text_field(value, "/ca_file"); !ca.empty()) services.ca_file = ca;
  services.graph_url = trimmed_base(std::move(services.graph_url));
  services.drive_api_url = trimmed_base(std::move(services.drive_api_url));
  return services;
}

// The body is parsed before the status is judged, because the words of a refusal are taken from
// the JSON error document. A body that is not JSON is therefore reported as an unexpected reply
// whatever its status was.
std::expected<nlohmann::json, AppError> request_oauth_token(net::HttpTransport& transport, const std::string& url,
                                                            std::string_view access_token) {
  net::HttpRequest request;
  request.method = net::Method::Get;
  request.url = url;
  request.headers = {{"Authorization", fmt::format("Bearer {}", access_token)}, {"Accept", "application/json"}};
  request.timeouts.total = kProviderRequestLimit;
  request.timeouts.connect = kProviderRequestLimit;
  auto response = transport.send(std::move(request));
  if (!response) {
    return std::unexpected(make_sync_error(fmt::format("Could not reach the service: {}", response.error().message)));
  }
  // A connection that breaks while the body is being read counts as not reaching the service, just
  // like one that never opened.
  auto body = net::read_body(**response, kMaxReplyBytes);
  if (!body)
    return std::unexpected(make_sync_error(fmt::format("Could not reach the service: {}", body.error().message)));
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(*body);
  } catch (const nlohmann::json::exception& e) {
    return std::unexpected(make_sync_error(fmt::format("Unexpected reply from the service: {}", e.what())));
  }
  const int status = (*response)->status();
  if (status < 200 || status > 299) {
    return std::unexpected(make_sync_error(
        fmt::format("The service refused the request: {}",
                    first_text({engines::json_text_field(value, "/error/message")}, "request refused"))));
  }
  return value;
}

std::expected<DriveAccount, AppError> read_drive_account(net::HttpTransport& transport,
                                                         const CloudDriveServices& services, records::Provider provider,
                                                         std::string_view access_token) {
  using engines::json_text_field;
  DriveAccount out;
  if (provider == records::Provider::GoogleDrive) {
    auto about = request_oauth_token(
        transport, services.drive_api_url + "/drive/v3/about?fields=user(displayName,emailAddress)", access_token);
    if (!about) return std::unexpected(std::move(about.error()));
    // The address is preferred over the display name, and the provider's name is the last resort,
    // so the account text is not left empty when the profile gives neither.
    out.account = first_text(
        {json_text_field(*about, "/user/emailAddress"), json_text_field(*about, "/user/displayName")}, "Google Drive");
    // The user's own drive is added without a request of its own, so the list has at least this
    // entry whatever the next answer is.
    out.drives.push_back({"", "My Drive", "my_drive"});
    auto shared = request_oauth_token(
        transport, services.drive_api_url + "/drive/v3/drives?pageSize=100&fields=drives(id,name)", access_token);
    // An error, a missing "drives" or one that is no array just leaves the shared drives out; the
    // sign-in still succeeds.
    if (shared && shared->contains("drives") && (*shared)["drives"].is_array()) {
      for (const auto& d : (*shared)["drives"]) {
        out.drives.push_back({json_text_field(d, "/id"), json_text_field(d, "/name"), "shared_drive"});
      }
    }
    return out;
  }
  auto own = request_oauth_token(transport, services.graph_url + "/v1.0/me/drive", access_token);
  if (!own) return std::unexpected(std::move(own.error()));
  out.account = first_text(
      {json_text_field(*own, "/owner/user/email"), json_text_field(*own, "/owner/user/displayName")}, "OneDrive");
  out.drives.push_back({json_text_field(*own, "/id"), "My files (OneDrive)", json_text_field(*own, "/driveType")});
  auto sites = request_oauth_token(transport, services.graph_url + "/v1.0/me/followedSites?$select=id,displayName",
                                   access_token);
  if (!sites || !sites->contains("value") || !(*sites)["value"].is_array()) return out;
  // The sites are asked one after another, each request with its own limit of 30 seconds. Three
  // followed sites make five requests in all: the own drive, the site list and one per site.
  for (const auto& site : (*sites)["value"]) {
    auto drives = request_oauth_token(transport,
                                      fmt::format("{}/v1.0/sites/{}/drives?$select=id,name,driveType",
                                                  services.graph_url, json_text_field(site, "/id")),
                                      access_token);
    // A site that does not answer is skipped alone, so the drives of the other sites are still
    // offered.
    if (!drives || !drives->contains("value") || !(*drives)["value"].is_array()) continue;
    for (const auto& d : (*drives)["value"]) {
      // The site's name comes first to keep apart libraries that are named alike: "Documents" of
      // the site "Team" is shown as "Team — Documents".
      out.drives.push_back(
          {json_text_field(d, "/id"),
           fmt::format("{} \u2014 {}", json_text_field(site, "/displayName"), json_text_field(d, "/name")),
           "documentLibrary"});
    }
  }
  return out;
}

records::SignInResult sync_sign_in(records::Provider provider, bool read_only, SyncService& service) {
  // Opened before the cancel slot is touched, so a missing engine throws without ending a sign-in
  // that is still waiting.
  const engines::SyncEngine engine = value_or_throw(engines::open_sync_engine(service.data_dir()));
  const bool google = provider == records::Provider::GoogleDrive;

  // A sign-in still waiting ends as cancelled: this one takes the cancel slot.
  service.cancel_sign_in();
  std::stop_source cancel;
  // The stop source given to the service and the token in the engine options share one stop state;
  // that is how a cancel from another thread reaches the waiting engine.
  service.set_sign_in_cancel(cancel);
  engines::EngineCall call{
      {"authorize", google ? "drive" : "onedrive", engines::sign_in_scopes(google, read_only)}, {}, ""};
  engines::EngineRunOptions options;
  options.cancel = cancel.get_token();
  options.time_limit = kAuthorizeTimeLimit;
  auto run = engines::run_sync_engine(engine, call, std::move(options));
  // Cleared before any of the throws below, so a failed or cancelled authorization leaves no stop
  // source behind. The provider requests that follow do not watch it.
  service.clear_sign_in_cancel();
  if (!run) throw std::move(run.error());
  // Tested before the general failure, so that a stopped run gives the cancelled text and not an
  // engine error.
  if (run->cancelled) throw make_sync_error(kSignInCancelledText);
  const auto token = engines::authorize_output_token(run->stdout_text);
  if (!run->success || !token) throw make_sync_error(engines::engine_failure_text(*run, "Signing in"));
  const std::string access_token = value_or_throw(engines::read_access_token(*token));

  const CloudDriveServices services = load_cloud_drive_services(service.data_dir());
  net::CurlTransportOptions transport_options;
  transport_options.ca_file = services.ca_file;
  const auto transport = net::make_curl_transport(std::move(transport_options));
  DriveAccount account = value_or_throw(read_drive_account(*transport, services, provider, access_token));

  // Account and drives are copied into the result here, because the pending entry below takes the
  // originals by move. Swapping the two steps would hand the caller emptied values.
  records::SignInResult result{random_uuid_v4(), provider, account.account, read_only, account.drives};
  // Reached only once the account has been read, so a sign-in that failed earlier leaves no
  // pending entry.
  service.with_pending_sign_ins([&](auto& map) {
    map.insert_or_assign(result.sign_in_id, PendingSignIn{provider, std::move(account.account), read_only, *token,
                                                          std::move(account.drives), unix_now()});
  });
  return result;
}


void sync_cancel_sign_in(SyncService& service) { service.cancel_sign_in(); }

}  // namespace quelt::syncjobs
