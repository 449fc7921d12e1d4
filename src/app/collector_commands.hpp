#pragma once
// The collector commands whose bodies need the program's update setting (where the collector's
// releases come from): `collector_installers` and `collector_install`. Pure apart from the
// installation itself, which runs as a task and blocks on its server commands.

#include <cstdint>
#include <optional>
#include <string>

#include "records/backup/collector.hpp"

namespace quelt::syncjobs {
class SyncService;
}

namespace quelt::app {

/// `collector_installers`: the collector's one-line installers for the update setting's first
/// manifest address and its key; none without an address.
std::optional<records::backup::CollectorInstallers> collector_installers_command();

/// `collector_install`: `collector::install_collector` with the release of the update setting
/// (its first manifest address, key and extra certificates).
records::backup::PairOutcome collector_install_command(const std::string& connection_id, std::uint16_t port, bool sudo,
                                                       syncjobs::SyncService& service);

}  // namespace quelt::app
