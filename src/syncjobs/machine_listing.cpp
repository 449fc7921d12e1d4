/*
 * Lists what an image source offers for backup, either by asking OpenStack's compute API for its
 * servers or by running one listing command over SSH. `sync_list_machines` picks the route by
 * platform, settles the credentials, fetches the reply and passes it to a parser that turns each
 * usable entry into a name and a detail. The parsers keep no state and skip entries they cannot
 * use, so odd output shortens the list, while a failed sign-in, request or command throws.
 */
#include "syncjobs/machine_listing.hpp"

#include <utility>

#include "base/app_error.hpp"
#include "base/text.hpp"
#include "images/openstack.hpp"
#include "images/ssh/session.hpp"
#include "syncjobs/service.hpp"

namespace quelt::syncjobs {
namespace {

// The views point into `text`, so the caller's string must outlive them. A final line break adds
// no empty line: "a\nb\n" gives "a" and "b".
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    lines.push_back(text.substr(0, end));
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// Carriage return counts as a blank, so output with "\r\n" endings leaves no stray character on
// the last word.
std::vector<std::string_view> words_of(std::string_view line) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  for (;;) {
    at = line.find_first_not_of(" \t\r\v\f", at);
    if (at == std::string_view::npos) break;
    const std::size_t end = line.find_first_of(" \t\r\v\f", at);
    words.push_back(line.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end;
  }
  return words;
}

}  // namespace

std::vector<records::backup::ImageMachine> collect_machine_entries(std::string_view output) {
  std::vector<records::backup::ImageMachine> machines;
  bool past_rule = false;
  for (const std::string_view line : lines_of(output)) {
    // The column titles and the rule itself are passed over, because `continue` also runs on the
    // line that sets the flag.
    if (!past_rule) {
      const std::size_t start = line.find_first_not_of(" \t");
      past_rule = start != std::string_view::npos && line.substr(start).starts_with("---");
      continue;
    }
    const auto words = words_of(line);
    // The row " 1 web01 shut off" has four words and gives name "web01" and detail "shut off".
    if (words.size() < 3) continue;
    std::string detail;
    for (std::size_t i = 2; i < words.size(); ++i) {
      if (!detail.empty()) detail += ' ';
      detail += words[i];
    }
    machines.push_back({std::string(words[1]), std::move(detail)});
  }
  return machines;
}

std::vector<records::backup::ImageMachine> collect_listed_lines(std::string_view output) {
  std::vector<records::backup::ImageMachine> volumes;
  for (const std::string_view raw : lines_of(output)) {
    // Trimming removes the indentation `lvs` puts before the group name, which would otherwise
    // become part of the machine's name.
    const std::string_view line = trim_unicode_whitespace(raw);
    std::vector<std::string_view> fields;
    std::string_view rest = line;
    for (;;) {
      const std::size_t bar = rest.find('|');
      // Without a further bar, `substr(0, npos)` takes the whole remainder, so the last field is
      // kept before the loop ends. "vg0|root|20.00g|-wi-a-----" gives "vg0/root" with "20.00g".
      fields.push_back(rest.substr(0, bar));
      if (bar == std::string_view::npos) break;
      rest.remove_prefix(bar + 1);
    }
    if (fields.size() < 4 || fields[3].starts_with('s') || fields[3].starts_with('S')) continue;
    volumes.push_back({std::string(fields[0]) + "/" + std::string(fields[1]), std::string(fields[2])});
  }
  return volumes;
}

std::optional<records::backup::ImageMachine> machine_entry_from_json(const nlohmann::json& server) {
  if (!server.is_object() || !server.contains("name") || !server["name"].is_string()) return std::nullopt;
  records::backup::ImageMachine machine;
  machine.name = server["name"].get<std::string>();
  if (server.contains("status") && server["status"].is_string()) machine.detail = server["status"].get<std::string>();
  return machine;
}

std::vector<records::backup::ImageMachine> sync_list_machines(SyncService& service, const records::ImageSource& source,
                                                      const std::optional<std::string>& secret,
                                                      const std::optional<std::string>& job_id) {
  if (source.platform == records::ImagePlatform::Openstack) {
    // An empty secret counts as none given, so the secret stored for the job can take its place.
    // With neither, the call is refused before any request is made.
    std::optional<std::string> used = secret && !secret->empty() ? secret : std::nullopt;
    if (!used && job_id) used = service.load_source_secret(*job_id);
    if (!used) throw make_sync_error(kEnterCredentialSecret);
    images::OpenStackSession session = value_or_throw(images::openstack_sign_in(source, *used));
    const auto reply = value_or_throw(
        images::openstack_get_json(session, session.compute_url() + "/servers/detail", "Listing the instances"));
    std::vector<records::backup::ImageMachine> machines;
    if (reply.is_object() && reply.contains("servers") && reply["servers"].is_array()) {
      for (const auto& server : reply["servers"]) {
        if (auto machine = machine_entry_from_json(server)) machines.push_back(std::move(*machine));
      }
    }
    return machines;
  }
  if (source.platform == records::ImagePlatform::Collector) throw make_sync_error(kCollectorListingUnavailable);
  records::Connection connection;
  {
    auto guard = service.lock_sync_store();
    connection = *value_or_throw(find_connection(*guard, source.connection_id));
  }
  const auto connection_secret = service.load_connection_secret(source.connection_id);
  images::SshSession session = value_or_throw(images::open_ssh_session(connection, connection_secret, source.sudo));
  const bool kvm = source.platform == records::ImagePlatform::Kvm;
  auto output = kvm ? images::run_server_command(session, "Listing the virtual machines", kListMachinesCommand)
                    : images::run_server_command(session, "Listing the volumes", kListVolumesCommand);
  // The result is not unwrapped until the session is closed, because `value_or_throw` leaves the
  // function when the command failed.
  images::close_ssh_session(std::move(session));
  const std::string text = value_or_throw(std::move(output));
  return kvm ? collect_machine_entries(text) : collect_listed_lines(text);
}

}  // namespace quelt::syncjobs
