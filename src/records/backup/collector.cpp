/*
 * Turns what collectors and their installers report into records for the interface, and builds the
 * commands that install a collector. The functions keep no state between calls.
 * `collector_installers` takes its folder from `collector_release_link` and gives no command at
 * all unless both the folder's address and the key pass a character check.
 */
#include "records/backup/collector.hpp"

#include <algorithm>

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
  // The cast alone would keep only the low 16 bits and show 65537 as port 1.
  view.port = settings->port <= 0xFFFF ? static_cast<std::uint16_t>(settings->port) : 0;
  view.listen = settings->listen;
  view.work_dir = settings->work_dir;
  if (settings->limits) {
    view.cpu_percent = settings->limits->cpu_percent;
    // Whole-number division: 1,572,864 bytes, one and a half mebibytes, shows as 1.
    view.memory_mb = settings->limits->memory_bytes / kBytesPerMebibyte;
    view.min_free_percent = settings->limits->min_free_percent;
  }
  return view;
}

std::optional<InstallReport> find_install_report(std::string_view output) {
  // From the last line backwards: installers print log lines before and after the report.
  while (true) {
    const auto feed = output.rfind('\n');
    std::string_view line = feed == std::string_view::npos ? output : output.substr(feed + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Only the white space at the start is dropped; what follows the object is left to the
    // JSON reader, which allows JSON white space and nothing else.
    const std::string_view trimmed = trim_unicode_whitespace(line);
    if (!trimmed.empty() && trimmed.front() == '{') {
      // `trimmed` points into `line`, so the distance between their starts is the number of
      // leading bytes dropped. For a line of two blanks, "{}" and a blank that is 2, and `rest`
      // keeps the blank at the end.
      const std::string_view rest = line.substr(static_cast<std::size_t>(trimmed.data() - line.data()));
      auto report = read_text<InstallReport>(rest);
      if (!report) return std::nullopt;
      return std::move(*report);
    }
    if (feed == std::string_view::npos) return std::nullopt;
    // Drops the examined line together with its line feed. Output that ends in a line feed gives
    // an empty line first, which is passed over, and then the last printed one.
    output = output.substr(0, feed);
  }
}

std::string volume_text(std::string_view group, std::string_view volume) { return fmt::format("{}/{}", group, volume); }

std::optional<std::string> collector_release_link(std::string_view manifest_url) {
  const std::string_view url = trim_unicode_whitespace(manifest_url);
  if (!url.ends_with(kManifestName)) return std::nullopt;
  const std::string_view base = url.substr(0, url.size() - kManifestName.size());
  if (base.size() < kMinInstallerBaseLength || !base.starts_with(kSecureScheme)) return std::nullopt;
  // The final "/" is required, because `collector_installers` puts file names straight after this
  // text.
  return fmt::format("{}latest/", base);
}

std::optional<CollectorInstallers> collector_installers(std::string_view manifest_url, std::string_view key_line) {
  const auto release = collector_release_link(manifest_url);
  if (!release) return std::nullopt;
  // The key is put into a shell line: it must be plain Base64 and nothing else.
  const bool key_ok = !key_line.empty() && std::ranges::all_of(key_line, [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
           c == '=';
  });
  // The release address is ours (the embedded update setting), but it lands in a shell line too.
  const bool url_ok = std::ranges::none_of(*release, [](char c) {
    // The comparison with a blank also refuses line feeds and other control characters. Without
    // the cast, bytes from 0x80 up would be negative where `char` is signed and would be refused
    // too.
    return c == '\'' || c == '"' || c == '`' || c == '$' || c == '\\' || static_cast<unsigned char>(c) <= ' ';
  });
  if (!key_ok || !url_ok) return std::nullopt;
  CollectorInstallers installers;
  // Joined by "&&", so a failed step keeps `sudo sh` from running. The signature vouches for the
  // checksum list, and the list for the installer. The list names other builds that are not
  // downloaded, hence `--ignore-missing`.
  installers.linux_command = fmt::format(
      "d=$(mktemp -d) && cd \"$d\" && curl -fsSL -O {0}{1} -O {0}{2} -O {0}{3} && minisign -Vm {2} -P {4} && "
      "sha256sum --ignore-missing -c {2} && sudo sh {1}",
      *release, kLinuxInstallerName, kReleaseSumsName, kReleaseSumsSignatureName, key_line);
  // In PowerShell ";" goes on after a failure, so both checks need an `exit 1` of their own.
  // Doubled braces come out of `fmt::format` as single ones. The pattern wants the hash, a blank,
  // then a blank or "*" before the file name, the two forms `sha256sum` writes.
  installers.windows_command = fmt::format(
      "powershell -ExecutionPolicy Bypass -Command \"$d=New-Item -ItemType Directory -Path (Join-Path $env:TEMP "
      "([guid]::NewGuid())); Set-Location $d; foreach($f in '{1}','{2}','{3}')"
      "{{Invoke-WebRequest -UseBasicParsing -Uri ('{0}'+$f) -OutFile $f}}; minisign -Vm {2} -P {4}; "
      "if($LASTEXITCODE -ne 0){{exit 1}}; $h=(Get-FileHash {1} -Algorithm SHA256).Hash.ToLower(); "
      "if(-not (Select-String -Path {2} -Pattern ('^'+$h+' [ *]{1}$') -Quiet)){{exit 1}}; & .\\{1}\"",
      *release, kWindowsInstallerName, kReleaseSumsName, kReleaseSumsSignatureName, key_line);
  return installers;
}

ImageMachine machine_of_disk(const DiskView& disk) {
  // Decimal gigabytes, not the binary units of `memory_mb`: 1,500,000,000 bytes gives "1.5 GB".
  ImageMachine machine{disk.id, fmt::format("{:.1f} GB", static_cast<double>(disk.size) / kBytesPerGigabyte)};
  if (!disk.supported) machine.detail += fmt::format(" \u00b7 {}", disk.reason);
  return machine;
}

}  // namespace quelt::records::backup
