#include "syncjobs/place_ready.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "credentials/endpoints.hpp"
#include "syncjobs/service.hpp"

namespace quelt::syncjobs {

std::expected<void, AppError> check_place_ready(SyncService& service, const records::Place& place, bool destination,
                                                bool encrypted) {
  if (const auto* local = std::get_if<records::LocalPlace>(&place)) {
    std::error_code ec;
    const auto status = std::filesystem::status(local->path, ec);
    if (ec || !std::filesystem::exists(status)) {
      return std::unexpected(make_sync_error(fmt::format("Folder {} does not exist on this computer.", local->path)));
    }
    if (!std::filesystem::is_directory(status)) {
      return std::unexpected(make_sync_error(fmt::format("{} is not a folder.", local->path)));
    }
    return {};
  }
  if (const auto* remote = std::get_if<records::ConnectionPlace>(&place)) {
    auto store = service.lock_sync_store();
    auto connection = find_connection(*store, remote->connection_id);
    if (!connection) return std::unexpected(std::move(connection.error()));
    const auto& kind = (*connection)->kind;
    bool read_only = false;
    bool cloud_drive = false;
    if (const auto* drive = std::get_if<records::OnedriveConnection>(&kind)) {
      cloud_drive = true;
      read_only = drive->read_only;
    } else if (const auto* google = std::get_if<records::GoogleDriveConnection>(&kind)) {
      cloud_drive = true;
      read_only = google->read_only;
    }
    if (cloud_drive && destination && read_only) return std::unexpected(make_sync_error(kReadOnlyDestination));
    if (cloud_drive && encrypted) return std::unexpected(make_sync_error(kCloudDriveEncrypted));
    return {};
  }
  const auto& storage = std::get<records::QueltPlace>(place);
  auto profile = plan_profile(service.host(), storage.profile_id);
  if (!profile) return std::unexpected(std::move(profile.error()));
  return credentials::validate_profile_endpoint(*profile);
}

}  // namespace quelt::syncjobs
