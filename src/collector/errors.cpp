#include "collector/errors.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace quelt::collector {

AppError collector_status_error(std::string_view what, const Status& status) {
  const std::string_view message = trim_unicode_whitespace(status.message);
  switch (status.code) {
    case StatusCode::InvalidArgument:
    case StatusCode::NotFound:
    case StatusCode::PermissionDenied:
    case StatusCode::ResourceExhausted:
    case StatusCode::FailedPrecondition:
    case StatusCode::Unauthenticated:
      // The collector words its refusals for the user.
      if (!message.empty()) return make_sync_error(message);
      return make_sync_error(fmt::format("{} was refused.", what));
    case StatusCode::Cancelled:
      return make_sync_error("Cancelled.");
    case StatusCode::Unavailable:
      return make_sync_error(fmt::format("{}: the collector stopped answering ({}).", what, message));
    default:
      return make_sync_error(fmt::format("{} failed: {}", what, message));
  }
}

AppError collector_unreachable_error(std::string_view host, std::uint16_t port, std::string_view reason) {
  return make_sync_error(fmt::format(
      "Quelt Secure Data cannot reach the collector at {} ({}). Check that it runs on the server "
      "(quelt-data-collector status) and that TCP port {} is open to this computer in the server's firewall or "
      "the cloud security group.",
      collector_address(host, port), reason, port));
}

std::string collector_address(std::string_view host, std::uint16_t port) {
  std::string_view bare = trim_unicode_whitespace(host);
  while (bare.starts_with('[')) bare.remove_prefix(1);
  while (bare.ends_with(']')) bare.remove_suffix(1);
  if (bare.find(':') != std::string_view::npos) return fmt::format("[{}]:{}", bare, port);
  return fmt::format("{}:{}", bare, port);
}

std::string innermost_error_text(const std::exception& error) {
  const auto* nested = dynamic_cast<const std::nested_exception*>(&error);
  if (!nested || !nested->nested_ptr()) return error.what();
  try {
    nested->rethrow_nested();
  } catch (const std::exception& source) {
    // The source lives only inside this handler, so its own sources are looked at from here.
    return innermost_error_text(source);
  } catch (...) {
    // A source that is no exception has no text; the last one that had one stands.
  }
  return error.what();
}

records::backup::DiskView clone_disk(const Disk& disk) {
  records::backup::DiskView view;
  view.id = disk.id;
  view.model = disk.model;
  view.size = disk.size;
  view.table = disk.table;
  view.supported = disk.supported;
  view.reason = disk.reason;
  view.partitions = partition_views(disk.partitions);
  return view;
}

std::vector<records::backup::DiskView> clone_disk_list(const std::vector<Disk>& disks) {
  std::vector<records::backup::DiskView> views;
  views.reserve(disks.size());
  for (const Disk& disk : disks) views.push_back(clone_disk(disk));
  return views;
}

std::vector<records::backup::PartitionView> partition_views(const std::vector<Partition>& partitions) {
  std::vector<records::backup::PartitionView> views;
  views.reserve(partitions.size());
  for (const Partition& partition : partitions) {
    records::backup::PartitionView view;
    view.number = partition.number;
    view.start = partition.start;
    view.size = partition.size;
    view.used = partition.used;
    view.fs = partition.fs;
    view.mount = partition.mount;
    view.label = partition.label;
    view.method = partition.method;
    view.reason = partition.reason;
    for (const LogicalVolume& volume : partition.volumes) {
      view.volumes.push_back(records::backup::volume_text(volume.group, volume.name));
    }
    views.push_back(std::move(view));
  }
  return views;
}

}  // namespace quelt::collector
