#pragma once
// The messages of the collector's gRPC service "zivadozid.collector.v1.Collector" and its ten
// RPCs. Each message is a plain record with its wire layout (collector/wire.hpp): the field
// numbers, names and types the collector's definition gives them. `encode` and `decode` work
// for every message either way (the program encodes requests and decodes replies; the tests'
// stand-ins do the opposite). Strings and bytes are owned buffers, repeated fields lists in wire
// order, the optional messages (`HostInfo::config`, `Config::limits`, `PairReply::info`)
// present or absent.
//
// The collector's `Config` and `Limits` are the records `CollectorSettings` and `CollectorLimits`
// (records/backup/collector.hpp), from which `config_view_of` makes the interface's view.
//
// No state, no locks, no threads.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "collector/wire.hpp"
#include "records/backup/collector.hpp"

namespace quelt::records::backup {

// The layouts live beside the records so that argument-dependent lookup finds them.
constexpr auto message_layout(std::type_identity<CollectorLimits>) {
  using L = CollectorLimits;
  using namespace quelt::collector::wire;
  return message<L>("Limits", uint32_field<&L::cpu_percent>(1, "cpu_percent"),
                    uint64_field<&L::memory_bytes>(2, "memory_bytes"),
                    uint32_field<&L::min_free_percent>(3, "min_free_percent"));
}
constexpr auto message_layout(std::type_identity<CollectorSettings>) {
  using C = CollectorSettings;
  using namespace quelt::collector::wire;
  return message<C>("Config", uint32_field<&C::port>(1, "port"), string_field<&C::listen>(2, "listen"),
                    message_field<&C::limits>(3, "limits"), string_field<&C::work_dir>(4, "work_dir"));
}

}  // namespace quelt::records::backup

namespace quelt::collector {

/// The protobuf package and the service.
inline constexpr std::string_view kProtoPackage = "zivadozid.collector.v1";
inline constexpr std::string_view kServiceName = "zivadozid.collector.v1.Collector";
/// The largest encoded message either way, request or reply: 8 MiB.
inline constexpr std::size_t kMaxMessageBytes = 8 * 1024 * 1024;

/// The collector's resource limits (`Limits`).
using Limits = records::backup::CollectorLimits;
/// The collector's settings (`Config`): read in `HostInfo`, sent and answered by SetConfig.
using Config = records::backup::CollectorSettings;

/// The empty request of Info; it encodes to zero bytes.
struct Empty {
  friend bool operator==(const Empty&, const Empty&) = default;
};
constexpr auto message_layout(std::type_identity<Empty>) { return wire::message<Empty>("Empty"); }

/// One logical volume inside a partition.
struct LogicalVolume {
  std::string group;
  std::string name;
  std::uint64_t size = 0;
  std::string fs;
  std::string mount;
  friend bool operator==(const LogicalVolume&, const LogicalVolume&) = default;
};
constexpr auto message_layout(std::type_identity<LogicalVolume>) {
  using V = LogicalVolume;
  using namespace wire;
  return message<V>("LogicalVolume", string_field<&V::group>(1, "group"), string_field<&V::name>(2, "name"),
                    uint64_field<&V::size>(3, "size"), string_field<&V::fs>(4, "fs"),
                    string_field<&V::mount>(5, "mount"));
}

/// One partition of a disk.
struct Partition {
  std::uint32_t number = 0;
  std::uint64_t start = 0;
  std::uint64_t size = 0;
  std::string fs;
  std::string mount;
  std::string uuid;
  std::string label;
  std::uint64_t used = 0;
  std::string method;
  std::vector<LogicalVolume> volumes;
  std::string reason;
  friend bool operator==(const Partition&, const Partition&) = default;
};
constexpr auto message_layout(std::type_identity<Partition>) {
  using P = Partition;
  using namespace wire;
  return message<P>("Partition", uint32_field<&P::number>(1, "number"), uint64_field<&P::start>(2, "start"),
                    uint64_field<&P::size>(3, "size"), string_field<&P::fs>(4, "fs"),
                    string_field<&P::mount>(5, "mount"), string_field<&P::uuid>(6, "uuid"),
                    string_field<&P::label>(7, "label"), uint64_field<&P::used>(8, "used"),
                    string_field<&P::method>(9, "method"), repeated_message_field<&P::volumes>(10, "volumes"),
                    string_field<&P::reason>(11, "reason"));
}

/// One disk of the server.
struct Disk {
  std::string id;
  std::string model;
  /// Bytes.
  std::uint64_t size = 0;
  /// The partition-table type.
  std::string table;
  std::vector<Partition> partitions;
  bool supported = false;
  std::string reason;
  friend bool operator==(const Disk&, const Disk&) = default;
};
constexpr auto message_layout(std::type_identity<Disk>) {
  using D = Disk;
  using namespace wire;
  return message<D>("Disk", string_field<&D::id>(1, "id"), string_field<&D::model>(2, "model"),
                    uint64_field<&D::size>(3, "size"), string_field<&D::table>(4, "table"),
                    repeated_message_field<&D::partitions>(5, "partitions"), bool_field<&D::supported>(6, "supported"),
                    string_field<&D::reason>(7, "reason"));
}

/// What the collector reports about itself and its server (the answer of Info).
struct HostInfo {
  std::string collector_id;
  std::string version;
  std::string hostname;
  std::string os;
  std::string os_name;
  std::string arch;
  std::string kernel;
  std::vector<Disk> disks;
  std::optional<Config> config;
  std::uint64_t work_free = 0;
  std::vector<std::string> problems;
  std::uint32_t protocol = 0;
  friend bool operator==(const HostInfo&, const HostInfo&) = default;
};
constexpr auto message_layout(std::type_identity<HostInfo>) {
  using H = HostInfo;
  using namespace wire;
  return message<H>("HostInfo", string_field<&H::collector_id>(1, "collector_id"),
                    string_field<&H::version>(2, "version"), string_field<&H::hostname>(3, "hostname"),
                    string_field<&H::os>(4, "os"), string_field<&H::os_name>(5, "os_name"),
                    string_field<&H::arch>(6, "arch"), string_field<&H::kernel>(7, "kernel"),
                    repeated_message_field<&H::disks>(8, "disks"), message_field<&H::config>(9, "config"),
                    uint64_field<&H::work_free>(10, "work_free"), repeated_string_field<&H::problems>(11, "problems"),
                    uint32_field<&H::protocol>(12, "protocol"));
}

/// The answer of Check: the check record with the collector's own disks.
using CheckReply = records::backup::CheckOutcome<Disk>;
constexpr auto message_layout(std::type_identity<CheckReply>) {
  using C = CheckReply;
  using namespace wire;
  return message<C>("CheckReply", bool_field<&C::ok>(1, "ok"), repeated_string_field<&C::problems>(2, "problems"),
                    uint64_field<&C::work_needed>(3, "work_needed"), repeated_message_field<&C::disks>(4, "disks"));
}

/// One disk image of a job.
struct DiskImage {
  std::string disk_id;
  /// Bytes of the disk.
  std::uint64_t size = 0;
  std::uint64_t data = 0;
  friend bool operator==(const DiskImage&, const DiskImage&) = default;
};
constexpr auto message_layout(std::type_identity<DiskImage>) {
  using D = DiskImage;
  using namespace wire;
  return message<D>("DiskImage", string_field<&D::disk_id>(1, "disk_id"), uint64_field<&D::size>(2, "size"),
                    uint64_field<&D::data>(3, "data"));
}

/// An image job on the collector (the answer of StartImage, Finish and Cancel, and each message
/// of the Watch stream).
struct Job {
  std::string id;
  std::string state;
  std::string phase;
  std::uint64_t done = 0;
  std::uint64_t total = 0;
  std::string error;
  std::vector<DiskImage> disks;
  std::vector<std::string> notes;
  std::uint64_t started_at = 0;
  friend bool operator==(const Job&, const Job&) = default;
};
constexpr auto message_layout(std::type_identity<Job>) {
  using J = Job;
  using namespace wire;
  return message<J>("Job", string_field<&J::id>(1, "id"), string_field<&J::state>(2, "state"),
                    string_field<&J::phase>(3, "phase"), uint64_field<&J::done>(4, "done"),
                    uint64_field<&J::total>(5, "total"), string_field<&J::error>(6, "error"),
                    repeated_message_field<&J::disks>(7, "disks"), repeated_string_field<&J::notes>(8, "notes"),
                    uint64_field<&J::started_at>(9, "started_at"));
}

/// One message of the ReadDisk stream: `data` from `offset` on, then `zeros` zero bytes.
struct DiskChunk {
  std::uint64_t offset = 0;
  /// Raw disk content (never checked as text).
  std::string data;
  std::uint64_t zeros = 0;
  friend bool operator==(const DiskChunk&, const DiskChunk&) = default;
};
constexpr auto message_layout(std::type_identity<DiskChunk>) {
  using C = DiskChunk;
  using namespace wire;
  return message<C>("DiskChunk", uint64_field<&C::offset>(1, "offset"), bytes_field<&C::data>(2, "data"),
                    uint64_field<&C::zeros>(3, "zeros"));
}

/// One client the collector trusts.
struct Client {
  std::string fingerprint;
  std::string name;
  std::uint64_t paired_at = 0;
  friend bool operator==(const Client&, const Client&) = default;
};
constexpr auto message_layout(std::type_identity<Client>) {
  using C = Client;
  using namespace wire;
  return message<C>("Client", string_field<&C::fingerprint>(1, "fingerprint"), string_field<&C::name>(2, "name"),
                    uint64_field<&C::paired_at>(3, "paired_at"));
}

/// The answer of RemoveClient.
struct ClientList {
  std::vector<Client> clients;
  friend bool operator==(const ClientList&, const ClientList&) = default;
};
constexpr auto message_layout(std::type_identity<ClientList>) {
  return wire::message<ClientList>("ClientList", wire::repeated_message_field<&ClientList::clients>(1, "clients"));
}

/// The answer of Pair.
struct PairReply {
  std::optional<HostInfo> info;
  friend bool operator==(const PairReply&, const PairReply&) = default;
};
constexpr auto message_layout(std::type_identity<PairReply>) {
  return wire::message<PairReply>("PairReply", wire::message_field<&PairReply::info>(1, "info"));
}

/// The request of Pair: the secret half of the pairing code and the name the collector keeps
/// for this program.
struct PairRequest {
  std::string secret;
  std::string name;
  friend bool operator==(const PairRequest&, const PairRequest&) = default;
};
constexpr auto message_layout(std::type_identity<PairRequest>) {
  using P = PairRequest;
  using namespace wire;
  return message<P>("PairRequest", string_field<&P::secret>(1, "secret"), string_field<&P::name>(2, "name"));
}

/// The request of Check and StartImage.
struct ImageRequest {
  std::vector<std::string> machines;
  std::string snapshot_size;
  std::vector<std::string> exclude;
  friend bool operator==(const ImageRequest&, const ImageRequest&) = default;
};
constexpr auto message_layout(std::type_identity<ImageRequest>) {
  using I = ImageRequest;
  using namespace wire;
  return message<I>("ImageRequest", repeated_string_field<&I::machines>(1, "machines"),
                    string_field<&I::snapshot_size>(2, "snapshot_size"),
                    repeated_string_field<&I::exclude>(3, "exclude"));
}

/// The request of Watch, Finish and Cancel: the `id` of a `Job`.
struct JobRef {
  std::string job_id;
  friend bool operator==(const JobRef&, const JobRef&) = default;
};
constexpr auto message_layout(std::type_identity<JobRef>) {
  return wire::message<JobRef>("JobRef", wire::string_field<&JobRef::job_id>(1, "job_id"));
}

/// The request of ReadDisk: a job and the `disk_id` of one of its disk images.
struct DiskRef {
  std::string job_id;
  std::string disk_id;
  friend bool operator==(const DiskRef&, const DiskRef&) = default;
};
constexpr auto message_layout(std::type_identity<DiskRef>) {
  using D = DiskRef;
  using namespace wire;
  return message<D>("DiskRef", string_field<&D::job_id>(1, "job_id"), string_field<&D::disk_id>(2, "disk_id"));
}

/// The request of RemoveClient: the fingerprint of this program's client certificate.
struct ClientRef {
  std::string fingerprint;
  friend bool operator==(const ClientRef&, const ClientRef&) = default;
};
constexpr auto message_layout(std::type_identity<ClientRef>) {
  return wire::message<ClientRef>("ClientRef", wire::string_field<&ClientRef::fingerprint>(1, "fingerprint"));
}

// ---- the RPCs --------------------------------------------------------------------------------

/// The methods of the service that the program calls.
enum class Rpc : std::uint8_t {
  Pair,
  Info,
  SetConfig,
  Check,
  StartImage,
  ReadDisk,
  Watch,
  Finish,
  Cancel,
  RemoveClient,
};

/// Every RPC, in the order above.
inline constexpr Rpc kRpcs[] = {Rpc::Pair,     Rpc::Info,  Rpc::SetConfig, Rpc::Check,  Rpc::StartImage,
                                Rpc::ReadDisk, Rpc::Watch, Rpc::Finish,    Rpc::Cancel, Rpc::RemoveClient};

/// The method name ("Pair", "Info", ...).
std::string_view rpc_method_name(Rpc rpc) noexcept;
/// The HTTP/2 path: "/zivadozid.collector.v1.Collector/" followed by the method name.
std::string rpc_path(Rpc rpc);

/// The request and reply types of each RPC, and whether the reply is a server stream.
template <Rpc R>
struct RpcTraits;
template <class Req, class Rep, bool Streaming>
struct RpcShape {
  using Request = Req;
  using Reply = Rep;
  static constexpr bool server_streaming = Streaming;
};
template <>
struct RpcTraits<Rpc::Pair> : RpcShape<PairRequest, PairReply, false> {};
template <>
struct RpcTraits<Rpc::Info> : RpcShape<Empty, HostInfo, false> {};
template <>
struct RpcTraits<Rpc::SetConfig> : RpcShape<Config, Config, false> {};
template <>
struct RpcTraits<Rpc::Check> : RpcShape<ImageRequest, CheckReply, false> {};
template <>
struct RpcTraits<Rpc::StartImage> : RpcShape<ImageRequest, Job, false> {};
template <>
struct RpcTraits<Rpc::ReadDisk> : RpcShape<DiskRef, DiskChunk, true> {};
template <>
struct RpcTraits<Rpc::Watch> : RpcShape<JobRef, Job, true> {};
template <>
struct RpcTraits<Rpc::Finish> : RpcShape<JobRef, Job, false> {};
template <>
struct RpcTraits<Rpc::Cancel> : RpcShape<JobRef, Job, false> {};
template <>
struct RpcTraits<Rpc::RemoveClient> : RpcShape<ClientRef, ClientList, false> {};

/// Whether the RPC answers with a stream of messages.
bool rpc_is_server_streaming(Rpc rpc) noexcept;

}  // namespace quelt::collector
