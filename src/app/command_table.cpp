/*
 * Lists the commands the page can call and ties each name to the function that carries it out. An
 * entry also fixes how the command runs and where each parameter comes from: the page's arguments,
 * the application handle or a registered service. The table holds no state and no decisions, so a
 * command's checks and errors belong to its body. Names are independent of the functions behind
 * them: "get_endpoint_policy" runs credentials::build_endpoint_policy, and "sync_list_machines"
 * runs a function of the collector folder.
 */
#include "app/command_table.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/collector_commands.hpp"
#include "app/desktop_shell.hpp"
#include "app/log_file_info.hpp"
#include "app/services_fwd.hpp"
#include "collector/commands.hpp"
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
#include "update/updates.hpp"

namespace quelt::app {
namespace {

using S = std::string;
using Strings = std::vector<std::string>;
using StringMap = std::map<std::string, std::string>;

}  // namespace

// Parameter order is what binds an entry to its body. Neighbours of the same type need special
// care: in "create_bucket", bucketName and region are both strings, so swapping them would still
// compile. The handle's place varies too: last in "copy_between_profiles", before the services in
// "queue_upload". Argument keys are not uniform, as "get_object" reads bucketName and
// "list_object_versions" reads bucket. Service labels repeat across types, so "state" means
// Updates in one entry and SyncService in another. The braced list copies its elements into the
// vector, so CommandEntry must stay copyable.
std::vector<CommandEntry> command_table() {
  // One line per command: name, mode, the body (a named function of the folder the command
  // belongs to, its guard included), then the parameters in the body's order (arguments by their
  // camelCase key, then the injected application handle and services). No logic here.
  return {
      // Logging
      command<Mode::InvokeThread>("get_log_file_info", get_log_file_info, app_handle),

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
      command<Mode::Task>("add_profile", commands::add_profile, arg<records::Profile>("profile"), service<credentials::ProfileManager>("state")),
      command<Mode::Task>("check_aws_environment", commands::check_aws_environment),
      command<Mode::Task>("create_bucket", commands::create_bucket, arg<S>("bucketName"), arg<S>("region"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("delete_bucket", commands::delete_bucket, arg<S>("bucketName"), arg<std::optional<S>>("bucketRegion"), arg<S>("confirmation"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("delete_profile", commands::delete_profile, arg<S>("id"), service<credentials::ProfileManager>("state")),
      command<Mode::Task>("discover_local_profiles", commands::discover_local_profiles),
      command<Mode::Task>("get_active_profile", commands::get_active_profile, service<credentials::ProfileManager>("state")),
      command<Mode::Task>("get_bucket_policy", commands::get_bucket_policy, arg<S>("bucketName"), arg<std::optional<S>>("bucketRegion"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState")),
      command<Mode::Task>("get_bucket_region", commands::get_bucket_region, arg<S>("bucketName"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::InvokeThread>("get_endpoint_policy", credentials::build_endpoint_policy),
      command<Mode::Task>("get_profile", commands::get_profile, arg<S>("id"), service<credentials::ProfileManager>("state")),
      command<Mode::Task>("list_buckets", commands::list_buckets, service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("list_buckets_with_regions", commands::list_buckets_with_regions, service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("list_locked_profiles", commands::list_locked_profiles, service<credentials::ProfileManager>("state")),
      command<Mode::Task>("list_profiles", commands::list_profiles, service<credentials::ProfileManager>("state")),
      command<Mode::Task>("login_sso", commands::login_sso, arg<S>("profileName")),
      command<Mode::Task>("put_bucket_policy", commands::put_bucket_policy, arg<S>("bucketName"), arg<std::optional<S>>("bucketRegion"), arg<std::optional<S>>("policy"), arg<std::optional<S>>("expectedPolicy"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState")),
      command<Mode::Task>("refresh_s3_client", commands::refresh_s3_client, service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("set_active_profile", commands::set_active_profile, arg<S>("id"), service<credentials::ProfileManager>("state")),
      command<Mode::Task>("test_connection", commands::test_connection_command, arg<records::Profile>("profile"), service<credentials::ProfileManager>("state")),
      command<Mode::Task>("update_profile", commands::update_profile, arg<S>("id"), arg<records::Profile>("profile"), service<credentials::ProfileManager>("state")),

      // Object operations
      command<Mode::Task>("copy_between_profiles", commands::copy_between_profiles, arg<std::vector<records::CopyItem>>("items"), arg<S>("destinationBucket"), arg<S>("destinationRegion"), arg<S>("destinationPrefix"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State"), service<transfer::TransferManager>("transferState"), app_handle),
      command<Mode::Task>("copy_object", commands::copy_object_command, arg<S>("sourceBucket"), arg<std::optional<S>>("sourceRegion"), arg<S>("sourceKey"), arg<S>("destinationBucket"), arg<std::optional<S>>("destinationRegion"), arg<S>("destinationKey"), arg<std::optional<S>>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("delete_object", commands::delete_object_command, arg<S>("bucketName"), arg<std::optional<S>>("bucketRegion"), arg<S>("key"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("delete_objects", commands::delete_objects_command, arg<S>("bucketName"), arg<std::optional<S>>("bucketRegion"), arg<Strings>("keys"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("get_object", commands::get_object, arg<S>("bucketName"), arg<std::optional<S>>("bucketRegion"), arg<S>("key"), arg<S>("localPath"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("get_object_content", commands::get_object_content_command, arg<S>("bucketName"), arg<std::optional<S>>("bucketRegion"), arg<S>("key"), arg<std::optional<std::uint64_t>>("maxBytes"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("get_object_metadata", commands::get_object_metadata_command, arg<S>("bucketName"), arg<std::optional<S>>("bucketRegion"), arg<S>("key"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("get_object_permissions", commands::get_object_permissions, arg<S>("bucketName"), arg<std::optional<S>>("bucketRegion"), arg<S>("key"), arg<bool>("isFolder"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("get_presigned_url", commands::get_presigned_url_command, arg<S>("bucketName"), arg<std::optional<S>>("bucketRegion"), arg<S>("key"), arg<std::uint64_t>("expiresIn"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("list_object_versions", commands::list_object_versions, arg<S>("bucket"), arg<S>("region"), arg<S>("key"), arg<std::optional<records::Cursor>>("cursor"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("list_objects", commands::list_objects_command, arg<S>("bucketName"), arg<std::optional<S>>("bucketRegion"), arg<std::optional<S>>("prefix"), arg<std::optional<S>>("delimiter"), arg<std::optional<S>>("continuationToken"), arg<std::optional<std::int32_t>>("maxKeys"), arg<std::optional<bool>>("bypassCache"), arg<std::optional<S>>("sortField"), arg<std::optional<S>>("sortDirection"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("move_object", commands::move_object_command, arg<S>("sourceBucket"), arg<std::optional<S>>("sourceRegion"), arg<S>("sourceKey"), arg<S>("destinationBucket"), arg<std::optional<S>>("destinationRegion"), arg<S>("destinationKey"), arg<std::optional<S>>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("put_object", commands::put_object, arg<S>("bucketName"), arg<std::optional<S>>("bucketRegion"), arg<S>("key"), arg<std::optional<S>>("localPath"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("put_object_content", commands::put_object_content_command, arg<S>("bucketName"), arg<std::optional<S>>("bucketRegion"), arg<S>("key"), arg<S>("content"), arg<S>("expectedEtag"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("restore_object_version", commands::restore_object_version, arg<S>("bucket"), arg<S>("region"), arg<S>("key"), arg<S>("versionId"), arg<S>("expectedCurrentVersion"), arg<bool>("confirmed"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State"), service<transfer::TransferManager>("transferState"), app_handle),
      command<Mode::Task>("search_objects", commands::search_objects_command, arg<S>("bucketName"), arg<std::optional<S>>("bucketRegion"), arg<std::optional<S>>("prefix"), arg<S>("query"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::Task>("set_object_content_type", commands::set_object_content_type_command, arg<S>("bucketName"), arg<std::optional<S>>("bucketRegion"), arg<S>("key"), arg<S>("contentType"), arg<S>("expectedProfileId"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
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
      command<Mode::Task>("backup_forget_repository", syncjobs::backup_forget_repository, backup_arg<S>("id"), service<syncjobs::SyncService>("state")),
      command<Mode::Task>("backup_get_settings", syncjobs::backup_get_settings, service<syncjobs::SyncService>("state")),
      command<Mode::Task>("backup_import_key_file", syncjobs::backup_import_key_file, backup_arg<S>("path"), backup_arg<records::Place>("place"), service<syncjobs::SyncService>("state")),
      command<Mode::Task>("backup_list_repositories", syncjobs::backup_list_repositories, service<syncjobs::SyncService>("state")),
      command<Mode::Task>("backup_list_snapshots", syncjobs::backup_list_snapshots, backup_arg<S>("repositoryId"), service<syncjobs::SyncService>("state")),
      command<Mode::InvokeThread>("backup_read_key_file", syncjobs::backup_read_key_file, backup_arg<S>("path")),
      command<Mode::Task>("backup_restore_snapshot", syncjobs::backup_restore_snapshot, backup_arg<records::backup::SnapshotRestoreRequest>("request"), service<syncjobs::SyncService>("state")),
      command<Mode::Task>("backup_save_key_file", syncjobs::backup_save_key_file, backup_arg<S>("repositoryId"), backup_arg<S>("path"), service<syncjobs::SyncService>("state")),
      command<Mode::Task>("backup_save_reporting", syncjobs::backup_save_reporting, backup_arg<std::optional<records::QueltPlace>>("place"), backup_arg<S>("machineName"), service<syncjobs::SyncService>("state")),
      command<Mode::Task>("reports_list_machines", syncjobs::reports_list_machines, service<syncjobs::SyncService>("state")),
      command<Mode::Task>("reports_publish_now", syncjobs::reports_publish_now, service<syncjobs::SyncService>("state")),
      command<Mode::Task>("sync_approve_blocked", syncjobs::sync_approve_blocked, backup_arg<S>("id"), backup_arg<S>("targetId"), service<syncjobs::SyncService>("state")),
      command<Mode::Task>("sync_bucket_protection", syncjobs::sync_bucket_protection, backup_arg<S>("profileId"), backup_arg<S>("bucket"), service<credentials::ProfileManager>("profileState"), service<s3::S3ClientManager>("s3State")),
      command<Mode::InvokeThread>("sync_cancel_run", syncjobs::sync_cancel_run, backup_arg<S>("id"), service<syncjobs::SyncService>("state")),
      command<Mode::InvokeThread>("sync_cancel_sign_in", syncjobs::sync_cancel_sign_in, service<syncjobs::SyncService>("state")),
      command<Mode::Task>("sync_check_database", syncjobs::sync_check_database, backup_arg<records::DatabaseSource>("source"), backup_arg<std::optional<S>>("secret"), backup_arg<std::optional<S>>("jobId"), service<syncjobs::SyncService>("state")),
      command<Mode::Task>("sync_delete_connection", syncjobs::sync_delete_connection, backup_arg<S>("id"), service<syncjobs::SyncService>("state")),
      command<Mode::Task>("sync_delete_job", syncjobs::sync_delete_job, backup_arg<S>("id"), service<syncjobs::SyncService>("state")),
      command<Mode::Task>("sync_engine_status", syncjobs::sync_engine_status, service<syncjobs::SyncService>("state")),
      command<Mode::Task>("sync_list_connections", syncjobs::sync_list_connections, service<syncjobs::SyncService>("state")),
      command<Mode::Task>("sync_list_folders", syncjobs::sync_list_folders, backup_arg<S>("connectionId"), backup_arg<S>("path"), service<syncjobs::SyncService>("state")),
      command<Mode::Task>("sync_list_history", syncjobs::sync_list_history, backup_arg<std::optional<S>>("jobId"), service<syncjobs::SyncService>("state")),
      command<Mode::Task>("sync_list_jobs", syncjobs::sync_list_jobs, service<syncjobs::SyncService>("state")),
      command<Mode::Task>("sync_list_machines", collector::list_source_machines, backup_arg<records::ImageSource>("source"), backup_arg<std::optional<S>>("secret"), backup_arg<std::optional<S>>("jobId"), service<syncjobs::SyncService>("state")),
      command<Mode::Task>("sync_restore", syncjobs::sync_restore, backup_arg<records::backup::RestoreRequest>("request"), service<syncjobs::SyncService>("state")),
      command<Mode::Task>("sync_run_job", syncjobs::sync_run_job, backup_arg<S>("id"), backup_arg<std::optional<S>>("targetId"), service<syncjobs::SyncService>("state")),
      command<Mode::Task>("sync_save_connection", syncjobs::sync_save_connection, backup_arg<records::ConnectionInput>("input"), service<syncjobs::SyncService>("state")),
      command<Mode::Task>("sync_save_job", syncjobs::sync_save_job, backup_arg<std::optional<S>>("id"), backup_arg<records::PlanSpec>("spec"), backup_arg<std::optional<S>>("sourceSecret"), service<syncjobs::SyncService>("state")),
      command<Mode::Task>("sync_set_job_enabled", syncjobs::sync_set_job_enabled, backup_arg<S>("id"), backup_arg<bool>("enabled"), service<syncjobs::SyncService>("state")),
      command<Mode::Task>("sync_sign_in", syncjobs::sync_sign_in, backup_arg<records::Provider>("provider"), backup_arg<bool>("readOnly"), service<syncjobs::SyncService>("state")),
      command<Mode::Task>("sync_test_connection", syncjobs::sync_test_connection, backup_arg<records::ConnectionInput>("input"), service<syncjobs::SyncService>("state")),

      // Server images and the collector
      command<Mode::Task>("collector_check", collector::collector_check, backup_arg<records::ImageSource>("source"), service<syncjobs::SyncService>("state")),
      command<Mode::Task>("collector_configure", collector::collector_configure, backup_arg<S>("id"), backup_arg<records::backup::ConfigView>("config"), service<syncjobs::SyncService>("state")),
      command<Mode::Task>("collector_forget", collector::collector_forget, backup_arg<S>("id"), service<syncjobs::SyncService>("state")),
      command<Mode::Task>("collector_info", collector::collector_info, backup_arg<S>("id"), service<syncjobs::SyncService>("state")),
      command<Mode::Task>("collector_install", collector_install_command, backup_arg<S>("connectionId"), backup_arg<std::uint16_t>("port"), backup_arg<bool>("sudo"), service<syncjobs::SyncService>("state")),
      command<Mode::InvokeThread>("collector_installers", collector_installers_command),
      command<Mode::Task>("collector_list", collector::collector_list, service<syncjobs::SyncService>("state")),
      command<Mode::Task>("collector_pair", collector::collector_pair, backup_arg<S>("host"), backup_arg<std::uint16_t>("port"), backup_arg<S>("code"), service<syncjobs::SyncService>("state")),
  };
}

}  // namespace quelt::app
