/*
 * Checks a plan's places at two moments: on save, one place at a time through the service, and
 * before a run, from the plan and its target alone. Results come back as an expected whose error
 * is the first rule that failed, so callers pass it on unchanged. The save and the run share one
 * test for source and destination lying apart, so both refuse with the same text.
 */
#include "syncjobs/place_ready.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "credentials/endpoints.hpp"
#include "syncjobs/model.hpp"
#include "syncjobs/service.hpp"

namespace quelt::syncjobs {

std::expected<void, AppError> check_place_ready(SyncService& service, const records::Place& place, bool destination,
                                                bool encrypted) {
  if (const auto* local = std::get_if<records::LocalPlace>(&place)) {
    std::error_code ec;
    const auto status = std::filesystem::status(local->path, ec);
    // A lookup error gives the same message as a missing folder. The status follows links, so a
    // link to a folder passes.
    if (ec || !std::filesystem::exists(status)) {
      return std::unexpected(make_sync_error(fmt::format("Folder {} does not exist on this computer.", local->path)));
    }
    if (!std::filesystem::is_directory(status)) {
      return std::unexpected(make_sync_error(fmt::format("{} is not a folder.", local->path)));
    }
    return {};
  }
  if (const auto* remote = std::get_if<records::ConnectionPlace>(&place)) {
    // The connection is read through a pointer into the store, so the lock stays held to the end
    // of this branch.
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
    // For a read-only cloud drive as an encrypted destination, the sign-in message wins over the
    // encryption one.
    if (cloud_drive && destination && read_only) return std::unexpected(make_sync_error(kReadOnlyDestination));
    if (cloud_drive && encrypted) return std::unexpected(make_sync_error(kCloudDriveEncrypted));
    return {};
  }
  const auto& storage = std::get<records::QueltPlace>(place);
  auto profile = plan_profile(service.host(), storage.profile_id);
  if (!profile) return std::unexpected(std::move(profile.error()));
  return credentials::validate_profile_endpoint(*profile);
}

namespace {

// The index counts from 0 and the message from 1, so index 0 is reported as destination 1. A
// source without a place, such as a database, passes.
std::expected<void, AppError> check_apart(const records::PlanSpec& plan, std::size_t index) {
  const auto source = clone_place(plan.source);
  if (source && records::places_overlap_resolved(*source, plan.targets[index].destination)) {
    return std::unexpected(make_sync_error(destination_in_source_text(index + 1)));
  }
  return {};
}

}  // namespace

std::expected<void, AppError> check_places_apart(const records::PlanSpec& plan) {
  for (std::size_t i = 0; i < plan.targets.size(); ++i) {
    if (auto apart = check_apart(plan, i); !apart) return apart;
  }
  return {};
}

std::expected<void, AppError> check_run_places(const records::PlanSpec& plan, const records::Target& target) {
  const auto at = std::ranges::find_if(plan.targets, [&](const records::Target& t) { return t.id == target.id; });
  const auto index = static_cast<std::size_t>(at - plan.targets.begin());
  if (const auto source = clone_place(plan.source)) {
    if (auto checked = records::check_place(*source, "to back up"); !checked) return checked;
  }
  if (auto checked = records::check_place(target.destination, fmt::format("for destination {}", index + 1));
      !checked) {
    return checked;
  }
  // Without a match the index equals the number of targets, and check_apart would read past the
  // end of the list.
  if (at == plan.targets.end()) return {};
  return check_apart(plan, index);
}

}  // namespace quelt::syncjobs
