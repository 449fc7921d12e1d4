#pragma once
// Records of the collectors paired with this computer: the stored link (a part of the plan
// store), the collector's settings as the interface edits them, the installer's one-line
// report, and the answers of the collector commands. Every record here is written compact with
// every key; only `CollectorLink`, `ConfigView` and `InstallReport` are ever read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/record.hpp"

namespace quelt::records::backup {

/// The plan store holds at most this many collector links (enforced by the store, not the reader).
inline constexpr std::size_t kMaxCollectorLinks = 200;

/// One collector paired with this computer.
struct CollectorLink {
  std::string id;
  std::string name;
  std::string host;
  std::uint16_t port = 0;
  /// SHA-256 of the collector's certificate, lower-case hexadecimal.
  std::string fingerprint;
  std::string os;
  std::string os_name;
  std::string version;
  std::int64_t paired_at = 0;
  /// The SFTP connection the collector was installed through; "" when paired with a code.
  std::string connection_id;
  friend bool operator==(const CollectorLink&, const CollectorLink&) = default;
};
constexpr auto record_layout(std::type_identity<CollectorLink>) {
  using L = CollectorLink;
  return record<L>("CollectorLink", field<&L::id>("id"), field<&L::name>("name"), field<&L::host>("host"),
                   field<&L::port>("port"), field<&L::fingerprint>("fingerprint"), field<&L::os>("os").defaulted(),
                   field<&L::os_name>("os_name").defaulted(), field<&L::version>("version").defaulted(),
                   field<&L::paired_at>("paired_at"), field<&L::connection_id>("connection_id").defaulted());
}

/// The collector's own settings (the "config" argument of `collector_configure` and its answer).
struct ConfigView {
  std::uint16_t port = 0;
  std::string listen;
  std::uint32_t cpu_percent = 0;
  /// The memory limit in units of 1,048,576 bytes, rounded down.
  std::uint64_t memory_mb = 0;
  std::uint32_t min_free_percent = 0;
  std::string work_dir;
  friend bool operator==(const ConfigView&, const ConfigView&) = default;
};
constexpr auto record_layout(std::type_identity<ConfigView>) {
  using C = ConfigView;
  return record<C>("ConfigView", field<&C::port>("port"), field<&C::listen>("listen"),
                   field<&C::cpu_percent>("cpu_percent"), field<&C::memory_mb>("memory_mb"),
                   field<&C::min_free_percent>("min_free_percent"), field<&C::work_dir>("work_dir"));
}

/// One mebibyte: the unit of `ConfigView::memory_mb`.
inline constexpr std::uint64_t kBytesPerMebibyte = 1'048'576;

/// The resource limits a collector reports.
struct CollectorLimits {
  std::uint32_t cpu_percent = 0;
  std::uint64_t memory_bytes = 0;
  std::uint32_t min_free_percent = 0;
  friend bool operator==(const CollectorLimits&, const CollectorLimits&) = default;
};

/// The configuration a collector reports, as far as `ConfigView` shows it.
struct CollectorSettings {
  std::uint32_t port = 0;
  std::string listen;
  std::optional<CollectorLimits> limits;
  std::string work_dir;
  friend bool operator==(const CollectorSettings&, const CollectorSettings&) = default;
};

/// The view of a reported configuration: texts copied, the limits 0 when none are reported,
/// the memory in whole mebibytes, a port above 65535 as 0; every value empty or 0 for none.
ConfigView config_view_of(const std::optional<CollectorSettings>& settings);

/// The report line that the collector's installer prints. Read only.
struct InstallReport {
  std::string version;
  std::string collector_id;
  std::string fingerprint;
  std::uint16_t port = 0;
  std::vector<std::string> notes;
  friend bool operator==(const InstallReport&, const InstallReport&) = default;
};
constexpr auto record_layout(std::type_identity<InstallReport>) {
  using R = InstallReport;
  return record<R>("InstallReport", field<&R::version>("version"), field<&R::collector_id>("collector_id"),
                   field<&R::fingerprint>("fingerprint"), field<&R::port>("port"),
                   field<&R::notes>("notes").defaulted());
}

/// `collector_install`'s text when the installer's output holds no readable report.
inline constexpr std::string_view kNoInstallReportText =
    "The collector was installed, but did not report its certificate.";

/// The report in the installer's standard output: the last line that begins with "{" once its
/// leading white space is dropped, read as a whole `InstallReport`; none when there is no such
/// line or it does not read (earlier lines are never looked at).
std::optional<InstallReport> find_install_report(std::string_view output);

/// One partition of a disk.
struct PartitionView {
  /// 0 stands for the whole disk.
  std::uint32_t number = 0;
  std::uint64_t start = 0;
  std::uint64_t size = 0;
  std::string fs;
  std::string mount;
  std::string label;
  std::uint64_t used = 0;
  /// "clone", "snapshot", "vss", "stable", "header", "raw" or "none".
  std::string method;
  std::string reason;
  /// Each logical volume as "group/volume".
  std::vector<std::string> volumes;
  friend bool operator==(const PartitionView&, const PartitionView&) = default;
};
constexpr auto record_layout(std::type_identity<PartitionView>) {
  using P = PartitionView;
  return record<P>("PartitionView", field<&P::number>("number"), field<&P::start>("start"), field<&P::size>("size"),
                   field<&P::fs>("fs"), field<&P::mount>("mount"), field<&P::label>("label"), field<&P::used>("used"),
                   field<&P::method>("method"), field<&P::reason>("reason"), field<&P::volumes>("volumes"));
}

/// A logical volume as `PartitionView::volumes` lists it: "group/volume".
std::string volume_text(std::string_view group, std::string_view volume);

/// One disk of a server.
struct DiskView {
  std::string id;
  std::string model;
  std::uint64_t size = 0;
  /// The partition-table type; "none" without one.
  std::string table;
  bool supported = false;
  std::string reason;
  std::vector<PartitionView> partitions;
  friend bool operator==(const DiskView&, const DiskView&) = default;
};
constexpr auto record_layout(std::type_identity<DiskView>) {
  using D = DiskView;
  return record<D>("DiskView", field<&D::id>("id"), field<&D::model>("model"), field<&D::size>("size"),
                   field<&D::table>("table"), field<&D::supported>("supported"), field<&D::reason>("reason"),
                   field<&D::partitions>("partitions"));
}

/// What a collector reports about its server (`collector_info`).
struct CollectorInfo {
  std::string collector_id;
  std::string version;
  std::string hostname;
  std::string os;
  std::string os_name;
  std::string arch;
  std::string kernel;
  std::vector<DiskView> disks;
  ConfigView config;
  std::uint64_t work_free = 0;
  std::vector<std::string> problems;
  friend bool operator==(const CollectorInfo&, const CollectorInfo&) = default;
};
constexpr auto record_layout(std::type_identity<CollectorInfo>) {
  using I = CollectorInfo;
  return record<I>("CollectorInfo", field<&I::collector_id>("collector_id"), field<&I::version>("version"),
                   field<&I::hostname>("hostname"), field<&I::os>("os"), field<&I::os_name>("os_name"),
                   field<&I::arch>("arch"), field<&I::kernel>("kernel"), field<&I::disks>("disks"),
                   field<&I::config>("config"), field<&I::work_free>("work_free"), field<&I::problems>("problems"));
}

/// One item of `collector_list`: the link's ten keys, then the names of the plans using it.
struct CollectorEntry {
  CollectorLink link;
  std::vector<std::string> plans;
  friend bool operator==(const CollectorEntry&, const CollectorEntry&) = default;
};
constexpr auto record_layout(std::type_identity<CollectorEntry>) {
  using E = CollectorEntry;
  return record<E>("CollectorEntry", flatten<&E::link>(), field<&E::plans>("plans"));
}

/// The answer of `collector_pair` and `collector_install`.
struct PairOutcome {
  CollectorLink link;
  /// None after an install whose collector did not answer.
  std::optional<CollectorInfo> info;
  /// "" when the collector answered, else the text of that failure.
  std::string warning;
  std::vector<std::string> notes;
  friend bool operator==(const PairOutcome&, const PairOutcome&) = default;
};
constexpr auto record_layout(std::type_identity<PairOutcome>) {
  using P = PairOutcome;
  return record<P>("PairOutcome", field<&P::link>("link"), field<&P::info>("info"), field<&P::warning>("warning"),
                   field<&P::notes>("notes"));
}

/// A collector's check of a job's disks: whether it can take their images, what stops it, the
/// work space they need, and the disks in the form `Disk` (the collector's own message as it
/// answers, `DiskView` as `collector_check` answers the interface).
template <class Disk>
struct CheckOutcome {
  bool ok = false;
  std::vector<std::string> problems;
  std::uint64_t work_needed = 0;
  std::vector<Disk> disks;
  friend bool operator==(const CheckOutcome&, const CheckOutcome&) = default;
};

/// The answer of `collector_check`.
using CollectorCheck = CheckOutcome<DiskView>;
constexpr auto record_layout(std::type_identity<CollectorCheck>) {
  using C = CollectorCheck;
  return record<C>("CollectorCheck", field<&C::ok>("ok"), field<&C::problems>("problems"),
                   field<&C::work_needed>("work_needed"), field<&C::disks>("disks"));
}

/// The one-line install commands (`collector_installers`).
struct CollectorInstallers {
  std::string linux_command;
  std::string windows_command;
  friend bool operator==(const CollectorInstallers&, const CollectorInstallers&) = default;
};
constexpr auto record_layout(std::type_identity<CollectorInstallers>) {
  using C = CollectorInstallers;
  return record<C>("CollectorInstallers", field<&C::linux_command>("linux"), field<&C::windows_command>("windows"));
}

/// The release folder of the collector's builds and installers: the manifest's address (the
/// first update endpoint, trimmed) with its final "latest.json" replaced by "latest/". It must
/// begin with "https://" and what remains before "latest.json" must be at least 8 characters.
std::optional<std::string> collector_release_link(std::string_view manifest_url);

/// File names in the release folder: the signed checksum list of every build and installer, its
/// minisign signature, and the installers.
inline constexpr std::string_view kReleaseSumsName = "collector-SHA256SUMS";
inline constexpr std::string_view kReleaseSumsSignatureName = "collector-SHA256SUMS.minisig";
inline constexpr std::string_view kLinuxInstallerName = "install-collector.sh";
inline constexpr std::string_view kWindowsInstallerName = "install-collector.ps1";

/// The install commands for the release folder of `manifest_url`: each downloads the installer
/// with the checksum list and its signature into a new temporary folder, checks the signature
/// with minisign and the key line `key_line` (Base64), then the installer's checksum, and only
/// then runs it (the Linux one through sudo). None without a release folder, or when the key
/// or the folder's address could change what the shell line does.
std::optional<CollectorInstallers> collector_installers(std::string_view manifest_url, std::string_view key_line);

/// One item of `sync_list_machines`.
struct ImageMachine {
  std::string name;
  std::string detail;
  friend bool operator==(const ImageMachine&, const ImageMachine&) = default;
};
constexpr auto record_layout(std::type_identity<ImageMachine>) {
  return record<ImageMachine>("ImageMachine", field<&ImageMachine::name>("name"),
                              field<&ImageMachine::detail>("detail"));
}

/// A collector disk as a machine to choose: its id, and its size in gigabytes of 10^9 bytes
/// with one decimal and " GB", followed by " · " and the reason when it cannot be imaged.
ImageMachine machine_of_disk(const DiskView& disk);

}  // namespace quelt::records::backup
