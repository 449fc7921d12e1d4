/*
 * Each command here follows one path: the store gives the link, the secrets give the client
 * identity, a channel pinned to the link's fingerprint carries the call, and the reply is turned
 * into the interface's types. The lower helpers return `std::expected`, and the commands turn a
 * failure into a thrown `AppError`, except where a failed step is meant to be survived, as in
 * `collector_forget`. Links are copied out of the store before the network is used, so what a call
 * reports has to be written back in a separate step.
 */
#include "collector/commands.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>

#include "base/app_error.hpp"
#include "base/environment.hpp"
#include "base/text.hpp"
#include "collector/disk_views.hpp"
#include "collector/errors.hpp"
#include "collector/links.hpp"
#include "collector/pairing.hpp"
#include "collector/release.hpp"
#include "syncjobs/machine_listing.hpp"
#include "syncjobs/service.hpp"
#include "syncjobs/store.hpp"

namespace quelt::collector {
namespace {

using records::backup::CollectorLink;

constexpr std::string_view kAddressText = "Enter the server's address and the collector's port.";
constexpr std::string_view kNoServerDescription = "The collector did not describe the server.";

// Throws when the identity cannot be loaded. `collector_forget` calls `load_client_identity`
// itself, because there a missing identity must not stop the removal.
ClientIdentity identity_of(syncjobs::SyncService& service) {
  return value_or_throw(load_client_identity(service.secrets()));
}

// Suits a command that connects once; `collector_configure` loads the identity itself because it
// needs it again for the second connection.
CollectorClient connected(syncjobs::SyncService& service, const CollectorLink& link) {
  const auto identity = identity_of(service);
  return value_or_throw(connect_to_link(link, identity));
}

bool valid_host(std::string_view host) {
  return !host.empty() && host.size() <= kMaxCollectorHostBytes && !contains_unicode_whitespace(host) &&
         host.find('/') == std::string_view::npos;
}

std::string trimmed(std::string_view text) { return std::string(trim_unicode_whitespace(text)); }

}  // namespace

std::string client_name() { return fmt::format("Quelt Secure Data on {}", computer_host_name()); }

// Returns its failures instead of throwing, which lets `collector_configure` put its own sentence
// around them. `timings` bounds the connection only; Info itself runs under the default unary
// deadline.
std::expected<HostInfo, AppError> read_collector_info(const CollectorLink& link, const ClientIdentity& identity,
                                                      const ChannelTimings& timings) {
  auto client = connect_to_link(link, identity, timings);
  if (!client) return std::unexpected(std::move(client.error()));
  auto info = client->info();
  if (!info) return std::unexpected(collector_status_error("Reading the server", info.error()));
  return std::move(*info);
}

// Reads the wall clock and drops the fraction, so 1000.9 s becomes 1000.
std::int64_t paired_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

CollectorLink link_from_host_info(const HostInfo& info, std::string_view host, std::uint16_t port,
                                  std::string_view fingerprint, std::string_view connection_id) {
  CollectorLink link;
  link.id = info.collector_id;
  const std::string_view name = trim_unicode_whitespace(info.hostname);
  // A host name of blanks alone counts as missing: "  " reported by a collector entered as "srv1"
  // gives the name "srv1".
  link.name = name.empty() ? std::string(host) : std::string(name);
  link.host = trimmed(host);
  link.port = port;
  link.fingerprint = std::string(fingerprint);
  link.os = info.os;
  link.os_name = info.os_name;
  link.version = info.version;
  link.paired_at = paired_now();
  link.connection_id = std::string(connection_id);
  return link;
}

records::backup::CollectorInfo collector_info_view(const HostInfo& info) {
  return {
      .collector_id = info.collector_id,
      .version = info.version,
      .hostname = info.hostname,
      .os = info.os,
      .os_name = info.os_name,
      .arch = info.arch,
      .kernel = info.kernel,
      .disks = clone_disk_list(info.disks),
      .config = records::backup::config_view_of(info.config),
      .work_free = info.work_free,
      .problems = info.problems,
  };
}

ImageRequest build_image_request(const records::ImageSource& source) {
  ImageRequest request;
  request.machines = source.machines;
  request.snapshot_size = trimmed(source.snapshot_size);
  // Entries keep their order and number: " /tmp " is sent as "/tmp", and "  " as an empty entry.
  for (const auto& entry : source.exclude) request.exclude.push_back(trimmed(entry));
  return request;
}

std::expected<Config, AppError> config_from_view(const records::backup::ConfigView& view) {
  // A larger count would wrap round to a small limit, or none at all, in bytes.
  if (view.memory_mb > kMaxMemoryMb) {
    return std::unexpected(
        make_sync_error(fmt::format("Enter the collector's memory limit in MB, at most {}.", kMaxMemoryMb)));
  }
  Config config;
  config.port = view.port;
  config.listen = trimmed(view.listen);
  config.work_dir = trimmed(view.work_dir);
  // The shift multiplies by 1,048,576, so 512 MB becomes 536,870,912 bytes. It must stay the same
  // factor as `kBytesPerMebibyte`, from which the limit checked above is derived; 2^44 MB would
  // shift to 0 in 64 bits.
  config.limits = records::backup::CollectorLimits{
      .cpu_percent = view.cpu_percent,
      .memory_bytes = view.memory_mb << 20,
      .min_free_percent = view.min_free_percent,
  };
  return config;
}

// The typed values are checked before anything is sent. The pairing code then serves twice: its
// fingerprint decides whether the server is accepted, and its secret goes out only on the channel
// opened that way.
records::backup::PairOutcome collector_pair(std::string_view host_typed, std::uint16_t port,
                                            std::string_view code_typed, syncjobs::SyncService& service) {
  const std::string host = trimmed(host_typed);
  if (!valid_host(host) || port == 0) throw make_sync_error(kAddressText);
  const auto identity = identity_of(service);
  const auto code = parse_pairing_code(code_typed);
  if (!code) {
    throw make_sync_error(
        fmt::format("Enter the pairing code as the collector shows it, such as {}.", kSamplePairingCode));
  }
  auto opened = open_collector_channel(host, port, identity, *code);
  if (!opened) {
    const auto& failure = opened.error();
    // Tells a wrong server from an unreachable one. The full fingerprint is shortened to the form
    // the code carries before they are compared. An empty fingerprint means no certificate was
    // shown, and a matching one means the failure lies elsewhere; both fall through to the
    // unreachable text with its reason.
    if (!failure.fingerprint.empty() && short_fingerprint(failure.fingerprint) != code->fingerprint) {
      throw make_sync_error(
          fmt::format("The server at {} does not match this pairing code. Check the address, and use the newest code "
                      "from `quelt-data-collector pair` on that server.",
                      collector_address(host, port)));
    }
    throw collector_unreachable_error(host, port, failure.text);
  }
  auto reply = opened->client.pair(PairRequest{.secret = code->secret, .name = client_name()});
  if (!reply) throw collector_status_error("Pairing", reply.error());
  // An OK reply may still lack the description, and the link's id comes from it, so nothing is
  // stored without it.
  if (!reply->info) throw make_sync_error(kNoServerDescription);
  records::backup::PairOutcome outcome;
  // Stores the fingerprint of the certificate the server showed, not the short one from the code,
  // because later connections use the link's fingerprint as their pin.
  outcome.link = link_from_host_info(*reply->info, host, port, opened->fingerprint, "");
  outcome.info = collector_info_view(*reply->info);
  value_or_throw(save_paired_link(service, outcome.link));
  // The answer shows the link as stored: a collector paired again keeps its
  // first pairing time.
  outcome.link = value_or_throw(load_collector_link(service, outcome.link.id));
  return outcome;
}

void collector_forget(std::string_view id, syncjobs::SyncService& service) {
  const CollectorLink link = value_or_throw(load_collector_link(service, id));
  {
    // This block ends the lock before the collector is contacted, since that can take many
    // seconds. Refusing here also means a collector still used by plans is never asked to forget
    // this program.
    auto store = service.lock_sync_store();
    value_or_throw(store->usable());
    const auto names = syncjobs::plan_names_using_collector(store->data().jobs, link.id);
    if (!names.empty()) {
      throw make_sync_error(fmt::format("Used by {}. Delete or change those plans first.", fmt::join(names, ", ")));
    }
  }
  // The collector is asked to forget this program when it can be; the link goes
  // either way.
  if (auto identity = load_client_identity(service.secrets())) {
    ChannelTimings timings;
    // The limit counts separately for connecting and for the call below, so a slow collector can
    // use it twice.
    timings.connect = kForgetConnectLimit;
    // The request names this program by the fingerprint of its own certificate, not by the
    // collector's. A failed connection or call is dropped, so the removal below still runs.
    if (auto client = connect_to_link(link, *identity, timings)) {
      (void)client->remove_client(ClientRef{.fingerprint = cert_fingerprint(identity->certificate)},
                                  CallOptions{.cancel = {}, .timeout = kForgetConnectLimit});
    }
  }
  {
    auto store = service.lock_sync_store();
    value_or_throw(syncjobs::remove_collector_link(*store, link.id));
  }
  // Sent after the lock is released, and only when the removal succeeded, since a failure above
  // throws.
  service.emit_sync_changed();
}

std::vector<records::backup::CollectorEntry> collector_list(syncjobs::SyncService& service) {
  auto store = service.lock_sync_store();
  value_or_throw(store->usable());
  // Links and plans are read under one lock, so the plan names belong to the same state of the
  // store as the links.
  return syncjobs::collector_entries(store->data().collectors, store->data().jobs);
}

std::vector<records::backup::ImageMachine> collector_machines(syncjobs::SyncService& service,
                                                              std::string_view collector_id) {
  const CollectorLink link = value_or_throw(load_collector_link(service, collector_id));
  const HostInfo info = value_or_throw(read_collector_info(link, identity_of(service)));
  std::vector<records::backup::ImageMachine> machines;
  // The loop runs over a member of a temporary view; binding to that member keeps the whole view
  // alive until the loop ends.
  for (const auto& disk : collector_info_view(info).disks) machines.push_back(records::backup::machine_of_disk(disk));
  return machines;
}

std::vector<records::backup::ImageMachine> list_source_machines(const records::ImageSource& source,
                                                                const std::optional<std::string>& secret,
                                                                const std::optional<std::string>& job_id,
                                                                syncjobs::SyncService& service) {
  // `secret` and `job_id` play no part for a collector, which is reached with the client identity
  // and the link's pin instead.
  if (source.platform == records::ImagePlatform::Collector) return collector_machines(service, source.collector_id);
  return syncjobs::sync_list_machines(service, source, secret, job_id);
}

records::backup::CollectorInfo collector_info(std::string_view id, syncjobs::SyncService& service) {
  const CollectorLink link = value_or_throw(load_collector_link(service, id));
  const auto identity = identity_of(service);
  const HostInfo info = value_or_throw(read_collector_info(link, identity));
  CollectorLink refreshed = link;
  refreshed.os = info.os;
  refreshed.os_name = info.os_name;
  refreshed.version = info.version;
  // Only the three fields set above can differ from the copy, so an unchanged report writes
  // nothing. This save comes before the id change below because `refreshed` still carries the old
  // id, which the link is about to leave.
  if (refreshed != link) value_or_throw(save_paired_link(service, refreshed));
  // An empty reported id is ignored, so the link keeps the id it has. Otherwise the link is looked
  // up by its old id and given the new one.
  if (!info.collector_id.empty() && info.collector_id != link.id) {
    {
      auto store = service.lock_sync_store();
      value_or_throw(syncjobs::update_collector_details(*store, link.id, info.collector_id, info.hostname));
    }
    service.emit_sync_changed();
  }
  return collector_info_view(info);
}

records::backup::CollectorCheck collector_check(const records::ImageSource& source, syncjobs::SyncService& service) {
  const CollectorLink link = value_or_throw(load_collector_link(service, source.collector_id));
  const auto client = connected(service, link);
  auto reply = client.check(build_image_request(source));
  if (!reply) throw collector_status_error("Checking the server", reply.error());
  // The values are matched by position, so their order must follow the fields of `CollectorCheck`.
  return {reply->ok, std::move(reply->problems), reply->work_needed, clone_disk_list(reply->disks)};
}

records::backup::ConfigView collector_configure(std::string_view id, const records::backup::ConfigView& config,
                                                syncjobs::SyncService& service) {
  // Converted first, so a memory limit that is too large fails before the store or the collector
  // is touched.
  const Config wanted = value_or_throw(config_from_view(config));
  const CollectorLink link = value_or_throw(load_collector_link(service, id));
  const auto identity = identity_of(service);
  records::backup::ConfigView view;
  {
    // The block ends the client before the pause and the second connection; `view` is declared
    // outside it to outlive the channel.
    const auto client = value_or_throw(connect_to_link(link, identity));
    auto reply = client.set_config(wanted);
    if (!reply) throw collector_status_error("Changing the settings", reply.error());
    view = records::backup::config_view_of(*reply);
  }
  // The port the collector reports decides, not the one asked for, and 0 counts as no move. With a
  // link on 4000, a report of 4100 stores 4100 and tries it there, while 4000 or 0 returns at
  // once.
  if (view.port != 0 && view.port != link.port) {
    CollectorLink moved = link;
    moved.port = view.port;
    // Stored before the collector is tried there, so later calls use the new
    // port even when this one cannot reach it.
    value_or_throw(save_paired_link(service, moved));
    std::this_thread::sleep_for(kPortMovePause);
    // Only reachability matters here, so the report itself is dropped. When this throws, the
    // settings and the stored port have already changed and stay that way.
    if (auto info = read_collector_info(moved, identity); !info) {
      throw make_sync_error(
          fmt::format("The collector now listens on port {}, but Quelt Secure Data cannot reach it there: {}",
                      view.port, info.error().display()));
    }
  }
  return view;
}

// A missing endpoint or unusable key is an ordinary empty answer here, not an error that ends the
// command.
std::optional<records::backup::CollectorInstallers> collector_installers(const std::optional<std::string>& endpoint,
                                                                         std::string_view pubkey_setting) {
  if (!endpoint) return std::nullopt;
  const auto key_line = release_key_line(pubkey_setting);
  if (!key_line) return std::nullopt;
  return records::backup::collector_installers(*endpoint, *key_line);
}

}  // namespace quelt::collector
