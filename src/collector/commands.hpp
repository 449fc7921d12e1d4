#pragma once
// The collector commands of the backup page: pairing by code and forgetting a
// paired collector, the list of paired collectors, a collector's report about
// its server (which refreshes the stored link and follows a reinstalled
// collector to its new id), the check of an image source, a change of the
// collector's settings (following it to a new port) and the one-line
// installers. Each command opens its own channel to the collector and closes it
// before it answers; a failure is an `AppError` thrown to end the command, its
// text shown as it stands.
//
// Locks: only the sync service's store mutex, taken for the short reads and
// changes of the store and never held across a call to a collector. Threads:
// every command runs as a task of the runtime and blocks on its calls;
// `collector_installers` is pure.

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/app_error.hpp"
#include "collector/channel.hpp"
#include "collector/identity.hpp"
#include "collector/messages.hpp"
#include "records/backup/collector.hpp"
#include "records/backup/sources.hpp"

namespace quelt::syncjobs {
class SyncService;
}

namespace quelt::collector {

/// How long `collector_forget` waits for the collector before it removes the
/// link anyway.
inline constexpr std::chrono::seconds kForgetConnectLimit{20};
/// How long `collector_configure` lets a collector move to its new port before
/// trying it there.
inline constexpr std::chrono::milliseconds kPortMovePause{1500};
/// The longest server address `collector_pair` takes, in bytes.
inline constexpr std::size_t kMaxCollectorHostBytes = 255;
/// The sample code of the pairing-code message.
inline constexpr std::string_view kSamplePairingCode = "7K3M-Q9TR-4FXD-2WNB";

/// The client name a collector shows for this computer: "Quelt Secure Data on
/// {host name}".
std::string client_name();

/// The `HostInfo` of the collector of `link`: the channel pinned to the link's
/// fingerprint, then Info. Failures: the channel's texts, or "Reading the
/// server" in the words of a failed call.
std::expected<HostInfo, AppError> read_collector_info(const records::backup::CollectorLink& link,
                                                      const ClientIdentity& identity,
                                                      const ChannelTimings& timings = {});

/// The disks of the paired collector `collector_id` as machines to choose (`machine_of_disk`, in
/// the collector's order, none left out): the link found and copied under the store's lock, then
/// Info over the pinned channel. Throws `AppError`: the store's error, "This server (Quelt Secure
/// Data Collector) is no longer paired. Pair it again.", the identity's and the call's texts.
std::vector<records::backup::ImageMachine> collector_machines(syncjobs::SyncService& service,
                                                              std::string_view collector_id);

/// The command `sync_list_machines`: a collector's disks (`collector_machines`; its channel lives
/// above the backup service), any other source's machines from `syncjobs::sync_list_machines`.
std::vector<records::backup::ImageMachine> list_source_machines(const records::ImageSource& source,
                                                                const std::optional<std::string>& secret,
                                                                const std::optional<std::string>& job_id,
                                                                syncjobs::SyncService& service);

/// The time a link is paired at, in Unix seconds.
std::int64_t paired_now();

/// A new link from what the collector reported: its id, its host name (trimmed;
/// the host as entered when blank), the trimmed host, the port, the
/// fingerprint, its os, os name and version, the connection id and now as
/// `paired_at`.
records::backup::CollectorLink link_from_host_info(const HostInfo& info, std::string_view host, std::uint16_t port,
                                                   std::string_view fingerprint, std::string_view connection_id);

/// The interface's view of a `HostInfo` (the protocol number left out).
records::backup::CollectorInfo collector_info_view(const HostInfo& info);

/// The request of Check and StartImage: the machines as stored, the snapshot
/// size and each exclusion trimmed (an exclusion that becomes empty is kept).
ImageRequest build_image_request(const records::ImageSource& source);

/// The largest memory limit, in MB, whose byte count fits 64 bits.
inline constexpr std::uint64_t kMaxMemoryMb = UINT64_MAX / records::backup::kBytesPerMebibyte;

/// The `Config` a `ConfigView` asks for: texts trimmed, limits always present,
/// the memory in bytes. The collector judges the values; only a memory limit
/// whose byte count does not fit 64 bits is refused here, with a sentence.
std::expected<Config, AppError> config_from_view(const records::backup::ConfigView& view);

// ---- the commands
// ----------------------------------------------------------------------------

/// Pairs with the collector at `host`:`port` by its pairing code and stores the
/// link.
records::backup::PairOutcome collector_pair(std::string_view host, std::uint16_t port, std::string_view code,
                                            syncjobs::SyncService& service);

/// Asks the collector `id` to forget this program (within 20 s, failures
/// ignored), then removes its link. Refused while plans use it.
void collector_forget(std::string_view id, syncjobs::SyncService& service);

/// The paired collectors, with the names of the plans that use each.
std::vector<records::backup::CollectorEntry> collector_list(syncjobs::SyncService& service);

/// What the collector `id` reports; refreshes the stored os, os name and
/// version, and moves the link and its plans to a new collector id.
records::backup::CollectorInfo collector_info(std::string_view id, syncjobs::SyncService& service);

/// Whether the collector of `source` can image what the source asks for. A
/// reply with `ok` false is an answer.
records::backup::CollectorCheck collector_check(const records::ImageSource& source, syncjobs::SyncService& service);

/// Changes the collector's settings and answers those it reports; a new port is
/// stored first, then the collector is tried there after `pause`.
records::backup::ConfigView collector_configure(std::string_view id, const records::backup::ConfigView& config,
                                                syncjobs::SyncService& service);

/// The one-line installers for the update manifest `endpoint` and the minisign
/// key of the update setting `pubkey_setting` (Base64 of the key file); none
/// when either is missing or unusable.
std::optional<records::backup::CollectorInstallers> collector_installers(const std::optional<std::string>& endpoint,
                                                                         std::string_view pubkey_setting);

}  // namespace quelt::collector
