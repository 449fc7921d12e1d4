#include "app/command_table.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/app_config.hpp"
#include "app/desktop_shell.hpp"
#include "app/log_file_info.hpp"
#include "app/services_fwd.hpp"
#include "collector/commands.hpp"
#include "collector/install.hpp"
#include "commands/bucket_management.hpp"
#include "commands/buckets.hpp"
#include "commands/copy.hpp"
#include "commands/csv_export.hpp"
#include "commands/folder_sync_commands.hpp"
#include "commands/folder_transfers.hpp"
#include "commands/object_versions.hpp"
#include "commands/objects.hpp"
#include "commands/operations.hpp"
#include "commands/permissions.hpp"
#include "commands/profile_copy.hpp"
#include "commands/profiles.hpp"
#include "commands/public_urls.hpp"
#include "commands/destinations.hpp"
#include "commands/quick_upload_commands.hpp"
#include "commands/transfer_ops.hpp"
#include "commands/transfer_queue.hpp"
#include "commands/url_imports.hpp"
#include "credentials/endpoints.hpp"
#include "desktop/desktop_integration.hpp"
#include "credentials/profile_manager.hpp"
#include "records/command_arguments.hpp"
#include "records/profile.hpp"
#include "records/update_settings.hpp"
#include "records/backup/plan.hpp"
#include "records/backup/repositories.hpp"
#include "s3/client_manager.hpp"
#include "syncjobs/bucket_protection.hpp"
#include "syncjobs/connection_commands.hpp"
#include "syncjobs/dumps.hpp"
#include "syncjobs/engine_status.hpp"
#include "syncjobs/machine_listing.hpp"
#include "syncjobs/plan_commands.hpp"
#include "syncjobs/repository_commands.hpp"
#include "syncjobs/reports.hpp"
#include "syncjobs/restore.hpp"
#include "syncjobs/service.hpp"
#include "syncjobs/snapshot_restore.hpp"
#include "syncjobs/sign_in.hpp"
#include "update/update_source.hpp"
#include "update/updates.hpp"

namespace quelt::app {
namespace {

using Json = nlohmann::json;
using S = std::string;
using Strings = std::vector<std::string>;
using StringMap = std::map<std::string, std::string>;

// The collector's one-line installers for the update setting (its manifest address and key).
std::optional<records::backup::CollectorInstallers> collector_installers() {
  const auto source = update::program_update_source({{std::string(kUpdaterEndpoint)}, std::string(kUpdaterPubkey)});
  std::optional<std::string> endpoint;
  if (!source.config.endpoints.empty()) endpoint = source.config.endpoints.front();
  return collector::collector_installers(endpoint, source.config.pubkey);
}

// Where `collector_install` takes the collector's release from: the update setting.
collector::ReleaseSetting collector_release() {
  const auto source = update::program_update_source({{std::string(kUpdaterEndpoint)}, std::string(kUpdaterPubkey)});
  collector::ReleaseSetting release{.endpoint = std::nullopt, .pubkey = source.config.pubkey, .ca_file = source.ca_file};
  if (!source.config.endpoints.empty()) release.endpoint = source.config.endpoints.front();
  return release;
}

}  // namespace

std::vector<CommandEntry> command_table() {
  // One line per command: name, mode, then the parameters in the body's order (arguments by their
  // camelCase key, then the injected application handle and services).
  return {
      // Logging
      command<Mode::InvokeThread>("get_log_file_info", [](AppHandle& app) { return get_log_file_info(app); }, app_handle),

      // Self-update
      command<Mode::Task>("update_busy", update::update_busy, service<update::Updates>("state")),
      command<Mode::Task>("update_check", update::update_check, service<update::Updates>("state")),
      command<Mode::InvokeThread>("update_dismiss_installed", update::update_dismiss_installed, service<update::Updates>("state")),
      command<Mode::Task>("update_install", update::update_install, service<update::Updates>("state")),
      command<Mode::InvokeThread>("update_install_when_idle", update::update_install_when_idle, arg<bool>("enabled"), service<update::Updates>("state")),
      command<Mode::InvokeThread>("update_save_settings", update::update_save_settings, arg<records::UpdateSettings>("settings"), service<update::Updates>("state")),
      command<Mode::InvokeThread>("update_status", update::update_status, service<update::Updates>("state")),

      // Interface language
      command<Mode::InvokeThread>("get_system_language", get_system_language),
      command<Mode::Task>("set_ui_language", set_ui_language, arg<S>("language"), app_handle),

      // Desktop integration and start at login
      command<Mode::Task>("get_desktop_integration", desktop::get_desktop_integration, service<desktop::Desktop>("state")),
      command<Mode::Task>("set_desktop_integration", desktop::set_desktop_integration, arg<bool>("contextMenu"), arg<bool>("startAtLogin"), service<desktop::Desktop>("state")),

      // CSV export
      command<Mode::InvokeThread>("docs_save_csv", commands::save_csv_text, arg<S>("path"), arg<S>("text")),

      // Profiles, endpoints and buckets
      command<Mode::Task>("add_profile", [](records::Profile profile, const std::shared_ptr<credentials::ProfileManager>& state) { return commands::add_profile(std::move(profile), *state); }, arg<records::Profile>("profile"), service<credentials::ProfileManager>("state")),
      command<Mode::Task>("check_aws_environment", [] { commands::check_aws_environment(); }),
      command<Mode::Task>("create_bucket", [](const S& bucket_name, const S& region, const S& expected_profile_id, const std::shared_ptr<credentials::ProfileManager>& profile_state, const std::shared_ptr<s3::S3ClientManager>& s3_state) { commands::create_bucket(bucket_name, region, expected_profile_id, *profile_state, *s3_state); }, arg<S>("bucketName"), arg<S>("region"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("delete_bucket", [](const S& bucket_name, const std::optional<S>& bucket_region, const S& confirmation, const S& expected_profile_id, const std::shared_ptr<credentials::ProfileManager>& profile_state, const std::shared_ptr<s3::S3ClientManager>& s3_state) { commands::delete_bucket(bucket_name, bucket_region, confirmation, expected_profile_id, *profile_state, *s3_state); }, arg<S>("bucketName"), arg<std::optional<S>>("bucketRegion"), arg<S>("confirmation"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("delete_profile", [](const S& id, const std::shared_ptr<credentials::ProfileManager>& state) { commands::delete_profile(id, *state); }, arg<S>("id"), service<credentials::ProfileManager>("state")),
      command<Mode::Task>("discover_local_profiles", [] { commands::discover_local_profiles(); }),
      command<Mode::Task>("get_active_profile", [](const std::shared_ptr<credentials::ProfileManager>& state) { return commands::get_active_profile(*state); }, service<credentials::ProfileManager>("state")),
      command<Mode::Task>("get_bucket_policy", [](const S& bucket_name, const std::optional<S>& bucket_region, const S& expected_profile_id, const std::shared_ptr<credentials::ProfileManager>& profile_state) { return commands::get_bucket_policy(bucket_name, bucket_region, expected_profile_id, *profile_state); }, arg<S>("bucketName"), arg<std::optional<S>>("bucketRegion"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState")),
      command<Mode::Task>("get_bucket_region", [](const S& bucket_name, const std::shared_ptr<credentials::ProfileManager>& profile_state, const std::shared_ptr<s3::S3ClientManager>& s3_state) { return commands::get_bucket_region(bucket_name, *profile_state, *s3_state); }, arg<S>("bucketName"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::InvokeThread>("get_endpoint_policy", [] { return credentials::build_endpoint_policy(); }),
      command<Mode::Task>("get_profile", [](const S& id, const std::shared_ptr<credentials::ProfileManager>& state) { return commands::get_profile(id, *state); }, arg<S>("id"), service<credentials::ProfileManager>("state")),
      command<Mode::Task>("list_buckets", [](const std::shared_ptr<credentials::ProfileManager>& profile_state, const std::shared_ptr<s3::S3ClientManager>& s3_state) { return commands::list_buckets(*profile_state, *s3_state); }, service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("list_buckets_with_regions", [](const std::shared_ptr<credentials::ProfileManager>& profile_state, const std::shared_ptr<s3::S3ClientManager>& s3_state) { return commands::list_buckets_with_regions(*profile_state, *s3_state); }, service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("list_locked_profiles", [](const std::shared_ptr<credentials::ProfileManager>& state) { return commands::list_locked_profiles(*state); }, service<credentials::ProfileManager>("state")),
      command<Mode::Task>("list_profiles", [](const std::shared_ptr<credentials::ProfileManager>& state) { return commands::list_profiles(*state); }, service<credentials::ProfileManager>("state")),
      command<Mode::Task>("login_sso", [](const S& profile_name) { commands::login_sso(profile_name); }, arg<S>("profileName")),
      command<Mode::Task>("put_bucket_policy", [](const S& bucket_name, const std::optional<S>& bucket_region, const std::optional<S>& policy, const std::optional<S>& expected_policy, const S& expected_profile_id, const std::shared_ptr<credentials::ProfileManager>& profile_state) { commands::put_bucket_policy(bucket_name, bucket_region, policy, expected_policy, expected_profile_id, *profile_state); }, arg<S>("bucketName"), arg<std::optional<S>>("bucketRegion"), arg<std::optional<S>>("policy"), arg<std::optional<S>>("expectedPolicy"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState")),
      command<Mode::Task>("refresh_s3_client", [](const std::shared_ptr<s3::S3ClientManager>& s3_state) { commands::refresh_s3_client(*s3_state); }, service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("set_active_profile", [](const S& id, const std::shared_ptr<credentials::ProfileManager>& state) { commands::set_active_profile(id, *state); }, arg<S>("id"), service<credentials::ProfileManager>("state")),
      command<Mode::Task>("test_connection", [](records::Profile profile, const std::shared_ptr<credentials::ProfileManager>& state) { return commands::test_connection(std::move(profile), *state); }, arg<records::Profile>("profile"), service<credentials::ProfileManager>("state")),
      command<Mode::Task>("update_profile", [](const S& id, records::Profile profile, const std::shared_ptr<credentials::ProfileManager>& state) { return commands::update_profile(id, std::move(profile), *state); }, arg<S>("id"), arg<records::Profile>("profile"), service<credentials::ProfileManager>("state")),

      // Object operations
      command<Mode::Task>("copy_between_profiles", commands::copy_between_profiles, arg<std::vector<records::CopyItem>>("items"), arg<S>("destinationBucket"), arg<S>("destinationRegion"), arg<S>("destinationPrefix"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State"), service<transfer::TransferManager>("transferState"), app_handle),
      command<Mode::Task>("copy_object", [](S sourceBucket, std::optional<S> sourceRegion, S sourceKey, S destinationBucket, std::optional<S> destinationRegion, S destinationKey, std::optional<S> expectedProfileId, std::shared_ptr<credentials::ProfileManager> profiles, std::shared_ptr<s3::S3ClientManager> s3) { value_or_throw(commands::copy_object({std::move(sourceBucket), std::move(sourceRegion), std::move(sourceKey), std::move(destinationBucket), std::move(destinationRegion), std::move(destinationKey)}, commands::guarded_active_profile(*profiles, std::move(expectedProfileId)), *s3)); }, arg<S>("sourceBucket"), arg<std::optional<S>>("sourceRegion"), arg<S>("sourceKey"), arg<S>("destinationBucket"), arg<std::optional<S>>("destinationRegion"), arg<S>("destinationKey"), arg<std::optional<S>>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("delete_object", [](S bucketName, std::optional<S> bucketRegion, S key, S expectedProfileId, std::shared_ptr<credentials::ProfileManager> profiles, std::shared_ptr<s3::S3ClientManager> s3) { auto profile = credentials::guard_active_profile(*profiles, expectedProfileId); value_or_throw(commands::delete_object(bucketName, bucketRegion, key, profile, *s3)); }, arg<S>("bucketName"), arg<std::optional<S>>("bucketRegion"), arg<S>("key"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("delete_objects", [](S bucketName, std::optional<S> bucketRegion, Strings keys, S expectedProfileId, std::shared_ptr<credentials::ProfileManager> profiles, std::shared_ptr<s3::S3ClientManager> s3) { auto profile = credentials::guard_active_profile(*profiles, expectedProfileId); value_or_throw(commands::delete_objects(bucketName, bucketRegion, keys, profile, *s3)); }, arg<S>("bucketName"), arg<std::optional<S>>("bucketRegion"), arg<Strings>("keys"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("get_object", commands::get_object, arg<S>("bucketName"), arg<std::optional<S>>("bucketRegion"), arg<S>("key"), arg<S>("localPath"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("get_object_content", [](const S& bucket_name, const std::optional<S>& bucket_region, const S& key, std::optional<std::uint64_t> max_bytes, const S& expected_profile_id, const std::shared_ptr<credentials::ProfileManager>& profile_state, const std::shared_ptr<s3::S3ClientManager>& s3_state) { return commands::get_object_content_command(bucket_name, bucket_region, key, max_bytes, expected_profile_id, *profile_state, *s3_state); }, arg<S>("bucketName"), arg<std::optional<S>>("bucketRegion"), arg<S>("key"), arg<std::optional<std::uint64_t>>("maxBytes"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("get_object_metadata", [](S bucketName, std::optional<S> bucketRegion, S key, S expectedProfileId, std::shared_ptr<credentials::ProfileManager> profiles, std::shared_ptr<s3::S3ClientManager> s3) { auto profile = credentials::guard_active_profile(*profiles, expectedProfileId); return value_or_throw(commands::get_object_metadata(bucketName, bucketRegion, key, profile, *s3)); }, arg<S>("bucketName"), arg<std::optional<S>>("bucketRegion"), arg<S>("key"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("get_object_permissions", commands::get_object_permissions, arg<S>("bucketName"), arg<std::optional<S>>("bucketRegion"), arg<S>("key"), arg<bool>("isFolder"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("get_presigned_url", [](const S& bucket_name, const std::optional<S>& bucket_region, const S& key, std::uint64_t expires_in, const S& expected_profile_id, const std::shared_ptr<credentials::ProfileManager>& profile_state, const std::shared_ptr<s3::S3ClientManager>& s3_state) { return commands::get_presigned_url_command(bucket_name, bucket_region, key, expires_in, expected_profile_id, *profile_state, *s3_state); }, arg<S>("bucketName"), arg<std::optional<S>>("bucketRegion"), arg<S>("key"), arg<std::uint64_t>("expiresIn"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("list_object_versions", commands::list_object_versions, arg<S>("bucket"), arg<S>("region"), arg<S>("key"), arg<std::optional<records::Cursor>>("cursor"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("list_objects", [](const S& bucket_name, const std::optional<S>& bucket_region, const std::optional<S>& prefix, const std::optional<S>& delimiter, const std::optional<S>& continuation_token, std::optional<std::int32_t> max_keys, std::optional<bool> bypass_cache, const std::optional<S>& sort_field, const std::optional<S>& sort_direction, const S& expected_profile_id, const std::shared_ptr<credentials::ProfileManager>& profile_state, const std::shared_ptr<s3::S3ClientManager>& s3_state) { return commands::list_objects_command({bucket_name, bucket_region, prefix, delimiter, continuation_token, max_keys, bypass_cache, sort_field, sort_direction}, expected_profile_id, *profile_state, *s3_state); }, arg<S>("bucketName"), arg<std::optional<S>>("bucketRegion"), arg<std::optional<S>>("prefix"), arg<std::optional<S>>("delimiter"), arg<std::optional<S>>("continuationToken"), arg<std::optional<std::int32_t>>("maxKeys"), arg<std::optional<bool>>("bypassCache"), arg<std::optional<S>>("sortField"), arg<std::optional<S>>("sortDirection"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("move_object", [](S sourceBucket, std::optional<S> sourceRegion, S sourceKey, S destinationBucket, std::optional<S> destinationRegion, S destinationKey, std::optional<S> expectedProfileId, std::shared_ptr<credentials::ProfileManager> profiles, std::shared_ptr<s3::S3ClientManager> s3) { value_or_throw(commands::move_object({std::move(sourceBucket), std::move(sourceRegion), std::move(sourceKey), std::move(destinationBucket), std::move(destinationRegion), std::move(destinationKey)}, commands::guarded_active_profile(*profiles, std::move(expectedProfileId)), *s3)); }, arg<S>("sourceBucket"), arg<std::optional<S>>("sourceRegion"), arg<S>("sourceKey"), arg<S>("destinationBucket"), arg<std::optional<S>>("destinationRegion"), arg<S>("destinationKey"), arg<std::optional<S>>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("put_object", commands::put_object, arg<S>("bucketName"), arg<std::optional<S>>("bucketRegion"), arg<S>("key"), arg<std::optional<S>>("localPath"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("put_object_content", [](const S& bucket_name, const std::optional<S>& bucket_region, const S& key, const S& content, const S& expected_etag, const S& expected_profile_id, const std::shared_ptr<credentials::ProfileManager>& profile_state, const std::shared_ptr<s3::S3ClientManager>& s3_state) { return commands::put_object_content_command(bucket_name, bucket_region, key, content, expected_etag, expected_profile_id, *profile_state, *s3_state); }, arg<S>("bucketName"), arg<std::optional<S>>("bucketRegion"), arg<S>("key"), arg<S>("content"), arg<S>("expectedEtag"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("restore_object_version", commands::restore_object_version, arg<S>("bucket"), arg<S>("region"), arg<S>("key"), arg<S>("versionId"), arg<S>("expectedCurrentVersion"), arg<bool>("confirmed"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State"), service<transfer::TransferManager>("transferState"), app_handle),
      command<Mode::Task>("search_objects", [](const S& bucket_name, const std::optional<S>& bucket_region, const std::optional<S>& prefix, const S& query, const S& expected_profile_id, const std::shared_ptr<credentials::ProfileManager>& profile_state, const std::shared_ptr<s3::S3ClientManager>& s3_state) { return commands::search_objects_command({bucket_name, bucket_region, prefix, query}, expected_profile_id, *profile_state, *s3_state); }, arg<S>("bucketName"), arg<std::optional<S>>("bucketRegion"), arg<std::optional<S>>("prefix"), arg<S>("query"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("set_object_content_type", [](S bucketName, std::optional<S> bucketRegion, S key, S contentType, S expectedProfileId, std::shared_ptr<credentials::ProfileManager> profiles, std::shared_ptr<s3::S3ClientManager> s3) { value_or_throw(commands::set_object_content_type(bucketName, bucketRegion, key, contentType, commands::guarded_active_profile(*profiles, std::move(expectedProfileId)), *s3)); }, arg<S>("bucketName"), arg<std::optional<S>>("bucketRegion"), arg<S>("key"), arg<S>("contentType"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("set_object_permissions", commands::set_object_permissions, arg<S>("bucketName"), arg<std::optional<S>>("bucketRegion"), arg<S>("key"), arg<bool>("isFolder"), arg<S>("cannedAcl"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),

      // Transfer queue, public links, URL import, folder sync, quick upload and pins
      command<Mode::Task>("cancel_quick_upload", commands::cancel_quick_upload, arg<S>("requestId"), service<transfer::QuickUpload>("state")),
      command<Mode::Task>("cancel_transfer", commands::cancel_transfer, arg<S>("jobId"), service<transfer::TransferManager>("transferState")),
      command<Mode::Task>("check_public_url", commands::check_public_url, arg<S>("bucket"), arg<std::optional<S>>("region"), arg<S>("key"), arg<std::optional<S>>("urlOverride"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState")),
      command<Mode::Task>("clear_completed_transfers", commands::clear_completed_transfers, service<transfer::TransferManager>("transferState")),
      command<Mode::Task>("get_public_urls", commands::get_public_urls, arg<S>("bucket"), arg<std::optional<S>>("region"), arg<Strings>("keys"), arg<std::optional<StringMap>>("overrides"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState")),
      command<Mode::Task>("list_destination_buckets", commands::list_destination_buckets, arg<S>("profileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("list_destination_folders", commands::list_destination_folders, arg<S>("profileId"), arg<S>("bucket"), arg<S>("prefix"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("list_pinned_destinations", commands::list_pinned_destinations, service<transfer::QuickUpload>("state")),
      command<Mode::Task>("list_quick_upload_requests", commands::list_quick_upload_requests, service<transfer::QuickUpload>("state")),
      command<Mode::Task>("list_transfers", commands::list_transfers, service<transfer::TransferManager>("transferState")),
      command<Mode::Task>("pin_destination", commands::pin_destination, arg<S>("profileId"), arg<S>("bucket"), arg<S>("prefix"), app_handle, service<credentials::ProfileManager>("profileState"), service<transfer::QuickUpload>("state")),
      command<Mode::Task>("preview_folder_sync", commands::preview_folder_sync, arg<S>("localPath"), arg<S>("bucketName"), arg<std::optional<S>>("bucketRegion"), arg<S>("prefix"), arg<S>("expectedProfileId"), arg<std::optional<records::SyncOptions>>("options"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State"), service<transfer::SyncPlans>("syncPlans")),
      command<Mode::Task>("queue_download", commands::queue_download, arg<S>("bucketName"), arg<std::optional<S>>("bucketRegion"), arg<S>("key"), arg<S>("localPath"), arg<std::uint64_t>("totalBytes"), arg<std::optional<bool>>("overwrite"), arg<S>("expectedProfileId"), app_handle, service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State"), service<transfer::TransferManager>("transferState")),
      command<Mode::Task>("queue_folder_download", commands::queue_folder_download, arg<S>("bucketName"), arg<std::optional<S>>("bucketRegion"), arg<S>("prefix"), arg<S>("localPath"), arg<S>("expectedProfileId"), app_handle, service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State"), service<transfer::TransferManager>("transferState")),
      command<Mode::Task>("queue_folder_upload", commands::queue_folder_upload, arg<S>("bucketName"), arg<std::optional<S>>("bucketRegion"), arg<S>("prefix"), arg<S>("localPath"), arg<S>("expectedProfileId"), app_handle, service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State"), service<transfer::TransferManager>("transferState")),
      command<Mode::Task>("queue_upload", commands::queue_upload, arg<S>("bucketName"), arg<std::optional<S>>("bucketRegion"), arg<S>("key"), arg<S>("localPath"), arg<std::uint64_t>("totalBytes"), arg<S>("expectedProfileId"), app_handle, service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State"), service<transfer::TransferManager>("transferState")),
      command<Mode::Task>("queue_url_imports", commands::queue_url_imports, arg<S>("bucket"), arg<std::optional<S>>("region"), arg<S>("prefix"), arg<std::vector<records::ImportEntry>>("entries"), arg<S>("expectedProfileId"), app_handle, service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State"), service<transfer::TransferManager>("transferState")),
      command<Mode::Task>("remove_transfer", commands::remove_transfer, arg<S>("jobId"), service<transfer::TransferManager>("transferState")),
      command<Mode::Task>("retry_transfer", commands::retry_transfer, arg<S>("jobId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State"), service<transfer::TransferManager>("transferState")),
      command<Mode::Task>("set_transfer_bandwidth", commands::set_transfer_bandwidth, arg<std::uint64_t>("bytesPerSecond"), service<transfer::TransferManager>("transferState")),
      command<Mode::Task>("set_transfer_concurrency", commands::set_transfer_concurrency, arg<std::uint32_t>("maxConcurrency"), service<transfer::TransferManager>("transferState")),
      command<Mode::Task>("set_transfer_part_concurrency", commands::set_transfer_part_concurrency, arg<std::uint32_t>("parts"), service<transfer::TransferManager>("transferState")),
      command<Mode::Task>("start_folder_sync", commands::start_folder_sync, arg<S>("planId"), arg<bool>("replaceExisting"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State"), service<transfer::TransferManager>("transferState"), service<transfer::SyncPlans>("syncPlans"), app_handle),
      command<Mode::Task>("submit_quick_upload", commands::submit_quick_upload, arg<S>("requestId"), arg<S>("profileId"), arg<S>("bucket"), arg<S>("prefix"), arg<bool>("pin"), app_handle, service<transfer::QuickUpload>("state")),
      command<Mode::Task>("unpin_destination", commands::unpin_destination, arg<S>("id"), app_handle, service<transfer::QuickUpload>("state")),

      // Backup plans, connections, encrypted backups and reports
      command<Mode::Task>("backup_forget_repository", [](const S& id, AppHandle&, const std::shared_ptr<syncjobs::SyncService>& state) { syncjobs::backup_forget_repository(*state, id); }, backup_arg<S>("id"), app_handle, service<syncjobs::SyncService>("state")),
      command<Mode::Task>("backup_get_settings", [](const std::shared_ptr<syncjobs::SyncService>& state) { return syncjobs::backup_get_settings(*state); }, service<syncjobs::SyncService>("state")),
      command<Mode::Task>("backup_import_key_file", [](const S& path, const records::Place& place, AppHandle&, const std::shared_ptr<syncjobs::SyncService>& state) { return syncjobs::backup_import_key_file(*state, path, place); }, backup_arg<S>("path"), backup_arg<records::Place>("place"), app_handle, service<syncjobs::SyncService>("state")),
      command<Mode::Task>("backup_list_repositories", [](const std::shared_ptr<syncjobs::SyncService>& state) { return syncjobs::backup_list_repositories(*state); }, service<syncjobs::SyncService>("state")),
      command<Mode::Task>("backup_list_snapshots", [](const S& repository_id, AppHandle&, const std::shared_ptr<syncjobs::SyncService>& state) { return syncjobs::backup_list_snapshots(*state, repository_id); }, backup_arg<S>("repositoryId"), app_handle, service<syncjobs::SyncService>("state")),
      command<Mode::InvokeThread>("backup_read_key_file", [](const S& path) { return syncjobs::backup_read_key_file(path); }, backup_arg<S>("path")),
      command<Mode::Task>("backup_restore_snapshot", [](const records::backup::SnapshotRestoreRequest& request, AppHandle&, const std::shared_ptr<syncjobs::SyncService>& state) { return syncjobs::backup_restore_snapshot(request, state); }, backup_arg<records::backup::SnapshotRestoreRequest>("request"), app_handle, service<syncjobs::SyncService>("state")),
      command<Mode::Task>("backup_save_key_file", [](const S& repository_id, const S& path, AppHandle&, const std::shared_ptr<syncjobs::SyncService>& state) { syncjobs::backup_save_key_file(*state, repository_id, path); }, backup_arg<S>("repositoryId"), backup_arg<S>("path"), app_handle, service<syncjobs::SyncService>("state")),
      command<Mode::Task>("backup_save_reporting", [](const std::optional<records::QueltPlace>& place, const S& machine_name, AppHandle&, const std::shared_ptr<syncjobs::SyncService>& state) { return syncjobs::backup_save_reporting(place, machine_name, *state); }, backup_arg<std::optional<records::QueltPlace>>("place"), backup_arg<S>("machineName"), app_handle, service<syncjobs::SyncService>("state")),
      command<Mode::Task>("reports_list_machines", [](AppHandle&, const std::shared_ptr<syncjobs::SyncService>& state) { return syncjobs::reports_list_machines(*state); }, app_handle, service<syncjobs::SyncService>("state")),
      command<Mode::Task>("reports_publish_now", [](AppHandle&, const std::shared_ptr<syncjobs::SyncService>& state) { return syncjobs::reports_publish_now(*state); }, app_handle, service<syncjobs::SyncService>("state")),
      command<Mode::Task>("sync_approve_blocked", [](const S& id, const S& target_id, AppHandle&, const std::shared_ptr<syncjobs::SyncService>& state) { return syncjobs::sync_approve_blocked(id, target_id, state); }, backup_arg<S>("id"), backup_arg<S>("targetId"), app_handle, service<syncjobs::SyncService>("state")),
      command<Mode::Task>("sync_bucket_protection", [](const S& profile_id, const S& bucket, const std::shared_ptr<credentials::ProfileManager>& profile_state, const std::shared_ptr<s3::S3ClientManager>& s3_state) { return syncjobs::sync_bucket_protection(profile_id, bucket, *profile_state, *s3_state); }, backup_arg<S>("profileId"), backup_arg<S>("bucket"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::InvokeThread>("sync_cancel_run", [](const S& id, const std::shared_ptr<syncjobs::SyncService>& state) { syncjobs::sync_cancel_run(id, *state); }, backup_arg<S>("id"), service<syncjobs::SyncService>("state")),
      command<Mode::InvokeThread>("sync_cancel_sign_in", [](const std::shared_ptr<syncjobs::SyncService>& state) { state->cancel_sign_in(); }, service<syncjobs::SyncService>("state")),
      command<Mode::Task>("sync_check_database", [](const records::DatabaseSource& source, const std::optional<S>& secret, const std::optional<S>& job_id, const std::shared_ptr<syncjobs::SyncService>& state) { return syncjobs::sync_check_database(*state, source, secret, job_id); }, backup_arg<records::DatabaseSource>("source"), backup_arg<std::optional<S>>("secret"), backup_arg<std::optional<S>>("jobId"), service<syncjobs::SyncService>("state")),
      command<Mode::Task>("sync_delete_connection", [](const S& id, AppHandle&, const std::shared_ptr<syncjobs::SyncService>& state) { syncjobs::sync_delete_connection(*state, id); }, backup_arg<S>("id"), app_handle, service<syncjobs::SyncService>("state")),
      command<Mode::Task>("sync_delete_job", [](const S& id, AppHandle&, const std::shared_ptr<syncjobs::SyncService>& state) { syncjobs::sync_delete_job(id, *state); }, backup_arg<S>("id"), app_handle, service<syncjobs::SyncService>("state")),
      command<Mode::Task>("sync_engine_status", [](const std::shared_ptr<syncjobs::SyncService>& state) { return syncjobs::sync_engine_status(*state); }, service<syncjobs::SyncService>("state")),
      command<Mode::Task>("sync_list_connections", [](const std::shared_ptr<syncjobs::SyncService>& state) { return syncjobs::sync_list_connections(*state); }, service<syncjobs::SyncService>("state")),
      command<Mode::Task>("sync_list_folders", [](const S& connection_id, const S& path, const std::shared_ptr<syncjobs::SyncService>& state) { return syncjobs::sync_list_folders(*state, connection_id, path); }, backup_arg<S>("connectionId"), backup_arg<S>("path"), service<syncjobs::SyncService>("state")),
      command<Mode::Task>("sync_list_history", [](const std::optional<S>& job_id, const std::shared_ptr<syncjobs::SyncService>& state) { return syncjobs::sync_list_history(job_id, *state); }, backup_arg<std::optional<S>>("jobId"), service<syncjobs::SyncService>("state")),
      command<Mode::Task>("sync_list_jobs", [](const std::shared_ptr<syncjobs::SyncService>& state) { return syncjobs::sync_list_jobs(*state); }, service<syncjobs::SyncService>("state")),
      command<Mode::Task>("sync_list_machines", [](const records::ImageSource& source, const std::optional<S>& secret, const std::optional<S>& job_id, const std::shared_ptr<syncjobs::SyncService>& state) {
        // A collector's disks come over its channel, which lives above the backup service.
        if (source.platform == records::ImagePlatform::Collector) return collector::collector_machines(*state, source.collector_id);
        return syncjobs::sync_list_machines(*state, source, secret, job_id); }, backup_arg<records::ImageSource>("source"), backup_arg<std::optional<S>>("secret"), backup_arg<std::optional<S>>("jobId"), service<syncjobs::SyncService>("state")),
      command<Mode::Task>("sync_restore", [](const records::backup::RestoreRequest& request, AppHandle&, const std::shared_ptr<syncjobs::SyncService>& state) { return syncjobs::sync_restore(request, state); }, backup_arg<records::backup::RestoreRequest>("request"), app_handle, service<syncjobs::SyncService>("state")),
      command<Mode::Task>("sync_run_job", [](const S& id, const std::optional<S>& target_id, AppHandle&, const std::shared_ptr<syncjobs::SyncService>& state) { return syncjobs::sync_run_job(id, target_id, state); }, backup_arg<S>("id"), backup_arg<std::optional<S>>("targetId"), app_handle, service<syncjobs::SyncService>("state")),
      command<Mode::Task>("sync_save_connection", [](const records::ConnectionInput& input, AppHandle&, const std::shared_ptr<syncjobs::SyncService>& state) { return syncjobs::sync_save_connection(*state, input); }, backup_arg<records::ConnectionInput>("input"), app_handle, service<syncjobs::SyncService>("state")),
      command<Mode::Task>("sync_save_job", [](const std::optional<S>& id, records::PlanSpec spec, const std::optional<S>& source_secret, AppHandle&, const std::shared_ptr<syncjobs::SyncService>& state) { return syncjobs::sync_save_job(id, std::move(spec), source_secret, *state); }, backup_arg<std::optional<S>>("id"), backup_arg<records::PlanSpec>("spec"), backup_arg<std::optional<S>>("sourceSecret"), app_handle, service<syncjobs::SyncService>("state")),
      command<Mode::Task>("sync_set_job_enabled", [](const S& id, bool enabled, AppHandle&, const std::shared_ptr<syncjobs::SyncService>& state) { syncjobs::sync_set_job_enabled(id, enabled, *state); }, backup_arg<S>("id"), backup_arg<bool>("enabled"), app_handle, service<syncjobs::SyncService>("state")),
      command<Mode::Task>("sync_sign_in", [](records::Provider provider, bool read_only, const std::shared_ptr<syncjobs::SyncService>& state) { return syncjobs::sync_sign_in(*state, provider, read_only); }, backup_arg<records::Provider>("provider"), backup_arg<bool>("readOnly"), service<syncjobs::SyncService>("state")),
      command<Mode::Task>("sync_test_connection", [](const records::ConnectionInput& input, const std::shared_ptr<syncjobs::SyncService>& state) { return syncjobs::sync_test_connection(*state, input); }, backup_arg<records::ConnectionInput>("input"), service<syncjobs::SyncService>("state")),

      // Server images and the collector
      command<Mode::Task>("collector_check", [](const records::ImageSource& source, const std::shared_ptr<syncjobs::SyncService>& state) { return collector::collector_check(*state, source); }, backup_arg<records::ImageSource>("source"), service<syncjobs::SyncService>("state")),
      command<Mode::Task>("collector_configure", [](const S& id, const records::backup::ConfigView& config, AppHandle&, const std::shared_ptr<syncjobs::SyncService>& state) { return collector::collector_configure(*state, id, config); }, backup_arg<S>("id"), backup_arg<records::backup::ConfigView>("config"), app_handle, service<syncjobs::SyncService>("state")),
      command<Mode::Task>("collector_forget", [](const S& id, AppHandle&, const std::shared_ptr<syncjobs::SyncService>& state) { collector::collector_forget(*state, id); }, backup_arg<S>("id"), app_handle, service<syncjobs::SyncService>("state")),
      command<Mode::Task>("collector_info", [](const S& id, AppHandle&, const std::shared_ptr<syncjobs::SyncService>& state) { return collector::collector_info(*state, id); }, backup_arg<S>("id"), app_handle, service<syncjobs::SyncService>("state")),
      command<Mode::Task>("collector_install", [](const S& connection_id, std::uint16_t port, bool sudo, AppHandle&, const std::shared_ptr<syncjobs::SyncService>& state) { return collector::install_collector(*state, collector_release(), connection_id, port, sudo); }, backup_arg<S>("connectionId"), backup_arg<std::uint16_t>("port"), backup_arg<bool>("sudo"), app_handle, service<syncjobs::SyncService>("state")),
      command<Mode::InvokeThread>("collector_installers", [](AppHandle&) { return collector_installers(); }, app_handle),
      command<Mode::Task>("collector_list", [](const std::shared_ptr<syncjobs::SyncService>& state) { return collector::collector_list(*state); }, service<syncjobs::SyncService>("state")),
      command<Mode::Task>("collector_pair", [](const S& host, std::uint16_t port, const S& code, AppHandle&, const std::shared_ptr<syncjobs::SyncService>& state) { return collector::collector_pair(*state, host, port, code); }, backup_arg<S>("host"), backup_arg<std::uint16_t>("port"), backup_arg<S>("code"), app_handle, service<syncjobs::SyncService>("state")),
  };
}

}  // namespace quelt::app
