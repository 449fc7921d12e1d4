/*
 * Adapts the program's update setting to what the collector functions need, so that collector
 * releases come from the same source as program updates. Both commands read the setting afresh
 * through one helper and pass the result on: one to describe the installers, the other to run the
 * installation over a connection. Nothing is cached between calls, so a changed setting counts
 * from the next command on.
 */
#include "app/collector_commands.hpp"

#include "app/app_config.hpp"
#include "collector/commands.hpp"
#include "collector/install.hpp"
#include "update/update_source.hpp"

namespace quelt::app {
namespace {

// Where the collector's release comes from: the update setting.
collector::ReleaseSetting collector_release_of_update_setting() {
  // Hands in the built-in endpoint and key; the code below uses only the source that comes back,
  // not these constants directly.
  const auto source = update::program_update_source({{std::string(kUpdaterEndpoint)}, std::string(kUpdaterPubkey)});
  // The address starts out absent while the key and the certificate file are always carried over,
  // so a release without an address is a valid result that callers must expect.
  collector::ReleaseSetting release{.endpoint = std::nullopt, .pubkey = source.config.pubkey, .ca_file = source.ca_file};
  // Only the first address counts: with two endpoints A and B the release gets A, and B is
  // ignored. The check is needed because front() on an empty vector is undefined behaviour.
  if (!source.config.endpoints.empty()) release.endpoint = source.config.endpoints.front();
  return release;
}

}  // namespace

std::optional<records::backup::CollectorInstallers> collector_installers_command() {
  const auto release = collector_release_of_update_setting();
  // Passes the address on even when it is absent; the certificate file of the release is not used
  // for the installers.
  return collector::collector_installers(release.endpoint, release.pubkey);
}

records::backup::PairOutcome collector_install_command(const std::string& connection_id, std::uint16_t port, bool sudo,
                                                       syncjobs::SyncService& service) {
  // The setting is read when the installation starts, and that one release is handed over whole,
  // including the certificate file. Note the changed order: the service comes first here but last
  // in the command's own parameters, where the command table injects it.
  return collector::install_collector(service, collector_release_of_update_setting(), connection_id, port, sudo);
}

}  // namespace quelt::app
