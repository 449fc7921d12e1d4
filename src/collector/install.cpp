/*
 * Turns a saved SFTP connection into a paired collector, with install_collector driving the steps
 * in order. The output of one server command feeds the next: uname picks the build, the copy
 * command prints the folder, install_in works inside that folder, and the installer's report
 * supplies the port and fingerprint used to reach the collector. Server steps return their errors
 * as values, so that clean-up and closing the session come before the throw. The link is saved
 * last, whether or not the collector answered.
 */
#include "collector/install.hpp"

#include <chrono>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "base/environment.hpp"
#include "base/text.hpp"
#include "collector/commands.hpp"
#include "collector/identity.hpp"
#include "collector/links.hpp"
#include "collector/release.hpp"
#include "images/ssh/session.hpp"
#include "net/curl_transport.hpp"
#include "syncjobs/service.hpp"

namespace quelt::collector {
namespace {

using records::backup::CollectorLink;
using records::backup::InstallReport;

// The build arrives on standard input and cat writes it to the file. The umask keeps the copy
// unreadable to other accounts from the moment it is created, and the && chain prints the folder
// only when every earlier step worked. That printed path is what server_folder_of parses, so
// nothing else may be echoed after it.
constexpr std::string_view kCopyBuildCommand =
    "umask 077; d=$(mktemp -d /tmp/quelt-data-collector.XXXXXX) && cat > "
    "\"$d/quelt-data-collector\" && chmod 700 "
    "\"$d/quelt-data-collector\" && echo \"$d\"";

// The views returned point into the caller's text, which must outlive them. Trimming at the top of
// the loop leaves a word at the front, so the inner scan advances at least one byte and the loop
// ends. "Linux x86_64\n" gives "Linux" and "x86_64"; blank text gives an empty list.
std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  while (true) {
    text = trim_unicode_whitespace(text);
    if (text.empty()) return words;
    std::size_t end = 0;
    while (end < text.size() && !contains_unicode_whitespace(text.substr(end, 1))) ++end;
    words.push_back(text.substr(0, end));
    text.remove_prefix(end);
  }
}

// A command that ended without an exit status counts as failed, not as zero.
bool exited_zero(const images::SshCommandOutput& output) { return output.exit_status && *output.exit_status == 0; }

AppError failure_of(std::string_view label, const images::SshCommandOutput& output) {
  std::optional<std::int64_t> code;
  if (output.exit_status) code = *output.exit_status;
  return make_sync_error(images::server_command_failure_text(label, output.stderr_text, code));
}

// The steps that run once the server's folder exists: the certificate, then the
// installer and its report.
std::expected<InstallReport, AppError> install_in(images::SshSession& session, const std::string& folder,
                                                  const ClientIdentity& identity, std::uint16_t port) {
  const std::string trust = folder + "/trust.pem";
  // The certificate travels as standard input, so only the quoted path becomes part of the command
  // line. The private key stays on this side.
  auto copied = images::run_ssh_command(session, "cat > " + images::shell_quote(trust),
                                        pem_encode(kCertificateLabel, identity.certificate), kCopyTrustLimit);
  if (!copied) return std::unexpected(std::move(copied.error()));
  if (!exited_zero(*copied))
    return std::unexpected(failure_of("Copying Quelt Secure Data's certificate to the server", *copied));

  const std::string line = fmt::format("{} install --json --port {} --trust {} --name {}",
                                       images::shell_quote(folder + "/quelt-data-collector"), port,
                                       images::shell_quote(trust), images::shell_quote(client_name()));
  // with_sudo decides both the command line and what is fed to its standard input, so the two have
  // to be passed on together.
  const auto wrapped = images::with_sudo(session, line);
  auto installed = images::run_ssh_command(session, wrapped.command, wrapped.stdin_text, kInstallerLimit);
  if (!installed) return std::unexpected(std::move(installed.error()));
  if (!exited_zero(*installed)) return std::unexpected(failure_of("Installing the collector", *installed));
  // An exit status of zero is not enough: without a report there is no port or fingerprint to pair
  // with, so that is an error too.
  auto report = records::backup::find_install_report(to_utf8_lossy(installed->stdout_bytes));
  if (!report) return std::unexpected(make_sync_error(records::backup::kNoInstallReportText));
  return std::move(*report);
}

BuildSources build_sources(syncjobs::SyncService& service, const ReleaseSetting& release,
                           const std::optional<std::string>& release_link) {
  BuildSources sources;
  if (auto binaries = process_env(kCollectorBinariesVariable)) sources.binaries_folder = std::move(*binaries);
  sources.resource_folder = service.collector_dir();
  sources.cache_folder = service.data_dir() / syncjobs::kCollectorFolder;
  sources.release_link = release_link;
  sources.pubkey_setting = release.pubkey;
  // The release downloads set their own time limits per request.
  net::CurlTransportOptions transport;
  transport.ca_file = release.ca_file;
  sources.transport = net::make_curl_transport(std::move(transport));
  return sources;
}

}  // namespace

std::expected<std::string, AppError> server_arch_of_uname(std::string_view output) {
  // The words are views into this local copy, so it has to live until the function returns.
  const std::string text = to_utf8_lossy(output);
  const auto words = words_of(text);
  if (words.empty() || words[0] != "Linux") {
    return std::unexpected(
        make_sync_error(fmt::format("Over SSH, the collector installs on Linux servers (this "
                                    "one is {}). On Windows Server, run the installer in "
                                    "PowerShell, then pair with the code it shows.",
                                    words.empty() ? std::string_view("unknown") : words[0])));
  }
  return collector_arch(words.size() > 1 ? words[1] : std::string_view{});
}

std::optional<std::string> server_folder_of(std::string_view output) {
  const std::string text = to_utf8_lossy(output);
  std::string_view line = trim_unicode_whitespace(text);
  // Text printed ahead of the path, such as a login greeting, is skipped:
  // "Hello\n/tmp/quelt-data-collector.Ab12Cd\n" yields the path alone. The prefix test matters
  // because the result is later handed to rm -rf.
  if (const auto feed = line.rfind('\n'); feed != std::string_view::npos) line.remove_prefix(feed + 1);
  if (!line.starts_with(kServerFolderPrefix)) return std::nullopt;
  return std::string(line);
}

records::backup::PairOutcome install_collector(syncjobs::SyncService& service, const ReleaseSetting& release,
                                               std::string_view connection_id, std::uint16_t port, bool sudo) {
  // Only the lower bound needs a test, since the type cannot hold more than 65535: 1023 is
  // refused, 1024 passes.
  if (port < kMinCollectorPort) throw make_sync_error("Choose a port from 1024 to 65535.");
  records::Connection connection;
  {
    auto store = service.lock_sync_store();
    // Copied while the store is locked, so the lock can go before the slow server work starts;
    // sftp below points into this copy.
    connection = *value_or_throw(syncjobs::find_connection(*store, connection_id));
  }
  const auto* sftp = std::get_if<records::SftpConnection>(&connection.kind);
  if (!sftp) throw make_sync_error(images::kChooseSftpConnection);
  const std::string host(trim_unicode_whitespace(sftp->host));
  // Loaded before the session opens, so an unreadable identity fails without touching the server.
  const auto identity = value_or_throw(load_client_identity(service.secrets()));

  auto session =
      value_or_throw(images::open_ssh_session(connection, service.load_connection_secret(connection.id), sudo));
  std::optional<std::string> release_link;
  if (release.endpoint) release_link = records::backup::collector_release_link(*release.endpoint);

  // Every step on the server runs with the session open; the folder, once made,
  // is removed and the session closed before any outcome leaves.
  std::optional<std::string> folder;
  auto installed = [&]() -> std::expected<InstallReport, AppError> {
    auto uname = images::run_ssh_command(session, "uname -sm", std::nullopt, kUnameLimit);
    if (!uname) return std::unexpected(std::move(uname.error()));
    auto arch = server_arch_of_uname(uname->stdout_bytes);
    if (!arch) return std::unexpected(std::move(arch.error()));

    // Checked against the signed list before a byte is sent.
    auto build = obtain_collector_build(build_sources(service, release, release_link), *arch);
    if (!build) return std::unexpected(std::move(build.error()));

    auto copied = images::run_ssh_command(session, kCopyBuildCommand, std::move(*build), kCopyBuildLimit);
    if (!copied) return std::unexpected(std::move(copied.error()));
    if (!exited_zero(*copied)) return std::unexpected(failure_of("Copying the collector to the server", *copied));
    // Set outside the lambda's own scope, so the clean-up below sees the folder even when
    // install_in fails.
    folder = server_folder_of(copied->stdout_bytes);
    if (!folder) return std::unexpected(make_sync_error("Copying the collector to the server failed."));
    return install_in(session, *folder, identity, port);
  }();
  // The result is dropped on purpose: a failed removal must not hide the installation's own
  // outcome.
  if (folder) {
    (void)images::run_ssh_command(session, "rm -rf " + images::shell_quote(*folder), std::nullopt, kCleanUpLimit);
  }
  images::close_ssh_session(std::move(session));
  // Throws the stored error only now; moving this above the removal or the close would skip them
  // on failure.
  const InstallReport report = value_or_throw(std::move(installed));

  CollectorLink provisional;
  provisional.name = host;
  provisional.host = host;
  // The port comes from the installer's report, not from the argument.
  provisional.port = report.port;
  provisional.fingerprint = report.fingerprint;
  provisional.os = "linux";
  provisional.version = report.version;
  provisional.connection_id = connection.id;
  std::optional<HostInfo> info;
  std::string warning;
  // Stops at the first answer. With five attempts and a two-second pause before all but the first,
  // the pauses add up to at most 8 seconds. A warning from an earlier attempt is discarded if a
  // later one succeeds.
  for (int attempt = 0; attempt < kReachAttempts && !info; ++attempt) {
    if (attempt > 0) std::this_thread::sleep_for(kReachPause);
    auto read = read_collector_info(provisional, identity);
    if (read) {
      info = std::move(*read);
    } else {
      warning = read.error().display();
    }
  }

  records::backup::PairOutcome outcome;
  if (info) {
    outcome.link = link_from_host_info(*info, host, report.port, report.fingerprint, connection.id);
    outcome.info = collector_info_view(*info);
  } else {
    // The installer has already succeeded, so an unreachable collector is still stored. Its id is
    // then the first 32 characters of the fingerprint, and its name that of the connection instead
    // of the host.
    outcome.link = provisional;
    outcome.link.id = report.fingerprint.substr(0, 32);
    outcome.link.name = connection.name;
    outcome.link.paired_at = paired_now();
    outcome.warning = std::move(warning);
  }
  outcome.notes = report.notes;
  value_or_throw(save_paired_link(service, outcome.link));
  return outcome;
}

}  // namespace quelt::collector
