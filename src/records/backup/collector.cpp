#include "records/backup/collector.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace quelt::records::backup {
namespace {

constexpr std::string_view kManifestName = "latest.json";
constexpr std::string_view kSecureScheme = "https://";
constexpr std::size_t kMinInstallerBaseLength = 8;
constexpr double kBytesPerGigabyte = 1'000'000'000.0;

}  // namespace

ConfigView config_view_of(const std::optional<CollectorSettings>& settings) {
  ConfigView view;
  if (!settings) return view;
  view.port = settings->port <= 0xFFFF ? static_cast<std::uint16_t>(settings->port) : 0;
  view.listen = settings->listen;
  view.work_dir = settings->work_dir;
  if (settings->limits) {
    view.cpu_percent = settings->limits->cpu_percent;
    view.memory_mb = settings->limits->memory_bytes / kBytesPerMebibyte;
    view.min_free_percent = settings->limits->min_free_percent;
  }
  return view;
}

std::optional<InstallReport> find_install_report(std::string_view output) {
  while (!output.empty()) {
    const auto end = output.find('\n');
    std::string_view line = output.substr(0, end);
    output = end == std::string_view::npos ? std::string_view{} : output.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Only the white space at the start is dropped; what follows the object is left to the
    // JSON reader, which allows JSON white space and nothing else.
    const std::string_view trimmed = trim_unicode_whitespace(line);
    if (trimmed.empty() || trimmed.front() != '{') continue;
    const std::string_view rest = line.substr(static_cast<std::size_t>(trimmed.data() - line.data()));
    auto report = read_text<InstallReport>(rest);
    if (!report) return std::nullopt;
    return std::move(*report);
  }
  return std::nullopt;
}

std::string volume_text(std::string_view group, std::string_view volume) { return fmt::format("{}/{}", group, volume); }

std::optional<CollectorInstallers> collector_installers(std::string_view manifest_url) {
  const std::string_view url = trim_unicode_whitespace(manifest_url);
  if (!url.ends_with(kManifestName)) return std::nullopt;
  const std::string_view base = url.substr(0, url.size() - kManifestName.size());
  if (base.size() < kMinInstallerBaseLength || !base.starts_with(kSecureScheme)) return std::nullopt;
  CollectorInstallers installers;
  installers.linux_command = fmt::format("curl -fsSL {}latest/install-collector.sh | sudo sh", base);
  installers.windows_command =
      fmt::format("powershell -ExecutionPolicy Bypass -Command \"irm {}latest/install-collector.ps1 | iex\"", base);
  return installers;
}

ImageMachine machine_of_disk(const DiskView& disk) {
  ImageMachine machine{disk.id, fmt::format("{:.1f} GB", static_cast<double>(disk.size) / kBytesPerGigabyte)};
  if (!disk.supported) machine.detail += fmt::format(" \u00b7 {}", disk.reason);
  return machine;
}

}  // namespace quelt::records::backup
