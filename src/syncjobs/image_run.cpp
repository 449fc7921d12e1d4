/*
 * Runs a plan's image backup from the first connection to the finished record. `run_image_backup`
 * resolves the destination and the staging folder, then follows one of three paths: OpenStack, the
 * collector, or an SSH session. Each path passes its image sets through `back_up_machine`, which
 * copies, checks and prunes one machine at a time. `ImageRun` carries the shared state: the
 * remotes, the refreshed token, the counts and the failure sentences. A failed machine adds a
 * sentence and the loop goes on, and `finish` turns the sentences and counts into the run's
 * status. Cleanup has to follow the copies, because they read from the folders it removes.
 */
#include "syncjobs/image_run.hpp"

#include <algorithm>
#include <filesystem>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "engines/rclone/engine.hpp"
#include "engines/rclone/run_engine.hpp"
#include "images/kvm.hpp"
#include "images/lvm.hpp"
#include "images/openstack.hpp"
#include "images/server_commands.hpp"
#include "images/ssh/session.hpp"
#include "syncjobs/model.hpp"
#include "syncjobs/remotes.hpp"
#include "syncjobs/run_reporter.hpp"
#include "syncjobs/service.hpp"

namespace quelt::syncjobs {
namespace {

using records::RunRecord;
using records::RunStatus;


// The error is dropped on purpose of the signature: a folder that is missing or cannot be removed
// neither throws nor changes the result of the machine or run.
void remove_quietly(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::remove_all(folder, ec);
}

// Empty parts are skipped together with their separator, so "a", "" and "b" joined by a space give
// "a b" without a doubled space.
std::string joined(const std::vector<std::string>& parts, std::string_view separator) {
  std::string text;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!text.empty()) text += separator;
    text += part;
  }
  return text;
}

// The image step's progress as the run's: a phase with both counts 0 is a new stage.
images::ProgressSink image_progress(const RunReporter& reporter) {
  // The sink holds the reporter by reference and must not outlive it.
  return [&reporter](std::string_view phase, std::uint64_t done, std::uint64_t total) {
    if (done == 0 && total == 0) {
      reporter.set_run_stage(phase);
    } else {
      reporter.report_run_bytes(phase, done, total);
    }
  };
}

// What the run keeps for its whole length.
struct ImageRun {
  ImageRun(RunReporter& run_reporter, engines::SyncEngine sync_engine, ResolvedRemote resolved)
      : reporter(run_reporter), engine(std::move(sync_engine)), destination(std::move(resolved)) {}

  RunReporter& reporter;
  engines::SyncEngine engine;
  ResolvedRemote destination;
  // Set on the SSH path only, once the session is open; for the other platforms it stays empty and
  // `context` uses the destination's settings alone.
  std::optional<engines::RemoteSettings> server_remote;
  // Turned off for SMB and FTPS connections, which makes the check of a set on the server compare
  // sizes only.
  bool server_compares_hashes = true;
  // Holds at most one sentence per machine. `finish` subtracts its size from the machine count, so
  // a second entry for the same machine would make the number of finished machines too low.
  std::vector<std::string> failures;
  std::vector<std::string> warnings;
  std::uint64_t copied_files = 0;
  std::uint64_t copied_bytes = 0;
  // Counts the run folders that `prune` purged, not the single files in them.
  std::uint64_t deleted_files = 0;

  // The engine context of one machine's runs: the server's remote first for a set on the
  // server, then the destination's.
  engines::EngineContext context(bool on_server) {
    engines::EngineContext context;
    context.engine = engine;
    context.cancel = reporter.cancel_token();
    engines::RemoteSettings settings;
    settings.env = destination.section.env;
    settings.config = destination.section.config;
    if (on_server && server_remote) {
      engines::RemoteSettings server;
      server.env = server_remote->env;
      server.config = server_remote->config;
      settings = engines::merge_remote_settings(std::move(server), std::move(settings));
    }
    context.settings = std::move(settings);
    // The context gets its own copy of the sink, so a token refreshed during a run reaches later
    // machines only through `keep_tokens`. It is the only sink added, which is why `keep_tokens`
    // reads the front one.
    if (destination.token_sink) context.sinks.push_back(*destination.token_sink);
    return context;
  }

  // A token the engine refreshed during a machine's runs is where later machines start from.
  void keep_tokens(const engines::EngineContext& context) {
    if (!destination.token_sink || context.sinks.empty()) return;
    const std::string& token = context.sinks.front().token;
    if (token == destination.token_sink->token) return;
    // Both places are updated: the config, from which the next context is built, and the sink's
    // token, against which the next refresh is compared.
    destination.section.config =
        engines::set_config_value(destination.section.config, destination.token_sink->remote, "token", token);
    destination.token_sink->token = token;
  }

  // Copies and verifies one image set; the failure is the machine's sentence.
  std::expected<std::uint64_t, std::string> copy_and_verify(const images::MachineImages& set,
                                                            std::string_view run_folder) {
    const bool on_server = std::holds_alternative<images::OnServer>(set.location);
    // "src" is the remote name that `run_image_backup` gives the server's section; the two must
    // stay equal. A local set is read by its plain path instead.
    const std::string source = on_server ? fmt::format("src:{}", std::get<images::OnServer>(set.location).folder)
                                         : std::get<images::Local>(set.location).folder.string();
    auto context = this->context(on_server);
    const std::string phase = fmt::format("Copying {}", set.name);
    reporter.set_run_stage(phase);
    std::uint64_t copied = 0;
    // No time limit is passed here, unlike the listing and purge in `prune`; a long copy ends by
    // itself, by an error or through the cancel token.
    auto copy = engines::run_engine(
        context, image_copy_args(source, run_folder, reporter.target().bandwidth_kib), std::nullopt,
        [&](const records::backup::LogLine& line) {
          if (line.stats) {
            reporter.report_run_progress(records::backup::progress_of_stats(reporter.plan_id(), reporter.run_id(),
                                                                            phase, *line.stats));
          }
          // The count comes from the engine's log text, one line per finished file, so it depends
          // on the INFO level set in `image_copy_args`. A higher level would leave it at 0
          // although the copy works.
          if (line.msg.starts_with("Copied") || line.msg.starts_with("Multi-thread Copied")) ++copied;
        },
        false);
    // Comes before the result is looked at, so a token refreshed during a failed or cancelled copy
    // still reaches the check and the next machines.
    keep_tokens(context);
    if (!copy) return std::unexpected(copy.error().display());
    if (copy->cancelled) return std::unexpected(std::string(kCancelledMessage));
    if (!copy->success) return std::unexpected(engines::engine_failure_text(*copy, "Copying"));

    reporter.set_run_stage("Verifying");
    // With "--one-way" only files missing or different at the destination fail the check; extra
    // files there do not.
    std::vector<std::string> args{"check", source, std::string(run_folder), "--one-way", "--use-json-log",
                                  "--log-level", "NOTICE"};
    // Hashes need both ends. A set on an SMB server is checked by size even when the destination
    // has hashes, while a local set depends on the destination alone, whatever the server can do.
    const bool hashes = destination.compares_hashes && (!on_server || server_compares_hashes);
    if (!hashes) args.emplace_back("--size-only");
    auto check = engines::run_engine(context, std::move(args), std::nullopt, {}, false);
    keep_tokens(context);
    if (!check) return std::unexpected(check.error().display());
    if (check->cancelled) return std::unexpected(std::string(kCancelledMessage));
    if (!check->success) return std::unexpected(engines::engine_failure_text(*check, "Verifying the copy"));
    // Reached only after the check succeeded, so the caller may count the set and prune older runs
    // on this result.
    return copied;
  }

  // Removes the machine's oldest complete runs beyond `keep`. A run folder counts only once it
  // holds its checksum file, so a partial copy never pushes a verified run out.
  void prune(std::string_view machine_folder) {
    auto context = this->context(false);
    // Depth 2 with files only gives entries such as "{stamp}/{file}", which is enough to find the
    // checksum file of each run in one listing.
    auto listing = engines::run_engine(context,
                                       {"lsf", "-R", "--max-depth", "2", "--files-only", "--use-json-log",
                                        std::string(machine_folder)},
                                       kImageListingLimit);
    keep_tokens(context);
    // Without a successful listing nothing is removed, and the run's result stays as it is.
    if (!listing || !listing->success) return;
    std::vector<std::string> runs;
    std::string_view rest = listing->stdout_text;
    while (!rest.empty()) {
      const std::size_t end = rest.find('\n');
      const std::string_view entry = trim_unicode_whitespace(rest.substr(0, end));
      // The last line may lack a newline: `substr(0, npos)` then takes all that is left, and the
      // empty rest ends the loop.
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
      const std::size_t slash = entry.find('/');
      // A file directly in the machine folder has no slash and is passed over, as is each file of
      // a run other than its checksum file. A run therefore adds its name once, however many disks
      // it holds.
      if (slash == std::string_view::npos || entry.substr(slash + 1) != images::kChecksumFile) continue;
      runs.emplace_back(entry.substr(0, slash));
    }
    const auto log = log::get(log::targets::kSyncjobs);
    for (const auto& entry : entries_past_newest(std::move(runs), reporter.target().keep)) {
      const std::string path = engines::join_remote_path(machine_folder, entry);
      // Each old run is purged on its own. A failure is only logged, the next folder is still
      // tried, and the run's status does not change.
      auto removed = engines::run_engine(context, {"purge", "--use-json-log", path}, kImagePurgeLimit);
      keep_tokens(context);
      if (!removed) {
        log->warn("Removing {}: {}", path, removed.error().display());
      } else if (removed->success) {
        ++deleted_files;
      } else {
        log->warn("{}", engines::engine_failure_text(*removed, fmt::format("Removing {}", path)));
      }
    }
  }

  RunRecord finish(std::size_t machine_count) {
    // The `min` keeps the unsigned subtraction from wrapping. With 3 machines and 1 failure `done`
    // is 2 and the run ends as a warning; with no machines it is 0 and the run fails with
    // `kNoMachinesText`.
    const std::size_t done = machine_count - std::min(machine_count, failures.size());
    RunRecord record;
    // Must be tested first: a cancelled loop leaves machines unvisited without a failure sentence,
    // and `done` would count them as backed up.
    if (reporter.cancel_requested()) {
      record = reporter.finish_run_with_status(RunStatus::Cancelled, std::string(kImagesCancelled));
    } else if (done > 0) {
      // Only failures lower the status to a warning; the steps' own warnings appear in the message
      // of a completed run.
      record = reporter.finish_run_with_status(
          failures.empty() ? RunStatus::Completed : RunStatus::Warning,
          image_run_message(done, copied_bytes, warnings, deleted_files, reporter.target().keep, failures));
    } else {
      record = reporter.finish_run_with_status(
          RunStatus::Failed, failures.empty() ? std::string(kNoMachinesText) : joined(failures, " "));
    }
    // Filled in for every status, so a cancelled run still reports the sets it copied before the
    // cancel.
    record.copied_files = copied_files;
    record.copied_bytes = copied_bytes;
    record.deleted_files = deleted_files;
    return record;
  }
};

}  // namespace

std::vector<std::string> image_copy_args(std::string_view source, std::string_view run_folder,
                                         std::uint32_t bandwidth_kib) {
  // `copy_and_verify` reads both the statistics and the "Copied" lines from this log, so the JSON
  // format and the two INFO levels belong together.
  std::vector<std::string> args{"copy",
                                std::string(source),
                                std::string(run_folder),
                                "--use-json-log",
                                "--log-level",
                                "INFO",
                                "--stats",
                                "2s",
                                "--stats-log-level",
                                "INFO",
                                "--retries",
                                "3",
                                "--low-level-retries",
                                "10",
                                "--no-traverse"};
  // 0 means no limit and adds no argument; 512 adds "--bwlimit" and "512k".
  if (bandwidth_kib > 0) {
    args.emplace_back("--bwlimit");
    args.push_back(fmt::format("{}k", bandwidth_kib));
  }
  return args;
}

std::vector<std::string> entries_past_newest(std::vector<std::string> entries, std::uint32_t keep) {
  // Only run folders count: a folder of the user's own beside them is never removed, nor does it
  // push a run out by sorting after the stamps.
  std::vector<std::string> names;
  for (auto& entry : entries) {
    // A view into `entry`, so nothing is copied until the name is accepted as a run stamp.
    std::string_view name = trim_unicode_whitespace(entry);
    while (name.ends_with('/')) name.remove_suffix(1);
    if (is_image_stamp_name(name)) names.emplace_back(name);
  }
  // Text order stands for age here, so the stamp format must sort by time. The sort also has to
  // come before `unique`, which drops only neighbouring duplicates.
  std::ranges::sort(names);
  // A stamp given twice would otherwise take two of the kept places and push out a run too early.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  if (names.size() <= keep) return {};
  // The check above rules out a wrap. Of 5 stamps with `keep` 3, the first 2 remain, which are the
  // oldest; with `keep` 0 all are returned.
  names.resize(names.size() - keep);
  return names;
}

std::string image_run_message(std::size_t done, std::uint64_t bytes, const std::vector<std::string>& warnings,
                              std::uint64_t deleted, std::uint32_t keep, const std::vector<std::string>& failures) {
  std::vector<std::string> parts;
  // `done` counts machines and `bytes` is the sum of the sizes the image steps gave, not what the
  // engine reported as transferred.
  parts.push_back(fmt::format("Packed and copied {} image set(s) ({}). Verified.", done, format_size(bytes)));
  parts.insert(parts.end(), warnings.begin(), warnings.end());
  if (deleted > 0) {
    parts.push_back(fmt::format("Removed {} older run(s), keeping the newest {} of each machine.", deleted, keep));
  }
  if (!failures.empty()) parts.push_back(fmt::format("Not backed up: {}", joined(failures, " ")));
  return joined(parts, " ");
}

namespace {

// One machine's image set, and then its copy, check and pruning.
void back_up_machine(ImageRun& run, const std::string& machine, const std::string& stamp,
                     std::expected<images::MachineImages, images::StepFailure> set, bool& snapshot_left) {
  if (!set) {
    // Once set it stays set: one machine whose snapshot is left keeps the server's work folder,
    // even if later machines succeed.
    snapshot_left = snapshot_left || set.error().snapshot_left;
    run.failures.push_back(fmt::format("{}: {}", machine, set.error().message));
    return;
  }
  run.warnings.insert(run.warnings.end(), set->warnings.begin(), set->warnings.end());
  const std::string machine_folder = engines::join_remote_path(run.destination.path, set->name);
  const std::string run_folder = engines::join_remote_path(machine_folder, stamp);
  auto copied = run.copy_and_verify(*set, run_folder);
  // Comes after the copy and its check, which both read the folder, and before their result is
  // tested, so a failed copy does not leave its images in staging while the next machine is
  // imaged. Sets on the server stay until the work folder is removed.
  if (const auto* local = std::get_if<images::Local>(&set->location)) remove_quietly(local->folder);
  if (!copied) {
    run.failures.push_back(fmt::format("{}: {}", machine, copied.error()));
    return;
  }
  run.copied_files += *copied;
  run.copied_bytes += set->bytes;
  // Only a copied and checked set gets here; after a failure the machine's older runs stay
  // untouched.
  run.prune(machine_folder);
}

// Removes the staging folder, and the plan's own once no other target of it has one.
void remove_staging(const std::filesystem::path& staging) {
  remove_quietly(staging);
  std::error_code ec;
  // `remove` deletes only an empty folder, so the plan's folder stays while another target still
  // has something in it; that error is dropped. Calling the function again for the same path does
  // no harm, which the end of each run relies on.
  std::filesystem::remove(staging.parent_path(), ec);
}

// The OpenStack instances: one sign-in for the run, each instance's image downloaded here.
RunRecord run_openstack_images(ImageRun& run, const records::ImageSource& source,
                               const std::filesystem::path& staging, const std::string& stamp) {
  RunReporter& reporter = run.reporter;
  const auto secret = reporter.service().load_source_secret(reporter.plan_id());
  if (!secret) return reporter.finish_run_with_error(kMissingCredentialSecret);
  reporter.set_run_stage("Connecting");
  auto session = images::openstack_sign_in(source, *secret, reporter.cancel_token());
  if (!session) return reporter.finish_run_with_error(session.error().display());
  const auto progress = image_progress(reporter);
  // Needed for the call only; this path has no server work folder whose removal would depend on
  // it.
  bool snapshot_left = false;
  for (const auto& machine : source.machines) {
    if (reporter.cancel_requested()) break;
    // The snapshot is an argument, so the image is complete in staging before `back_up_machine`
    // starts the copy. A failed snapshot arrives there as the machine's failure.
    back_up_machine(run, machine, stamp,
                    images::openstack_snapshot(*session, machine, staging, reporter.cancel_token(), progress,
                                               reporter.started_at()),
                    snapshot_left);
  }
  remove_staging(staging);
  return run.finish(source.machines.size());
}

// The collector's server: one machine, the paired collector, whose step images the disks the
// source lists.
RunRecord run_collector_images(ImageRun& run, const records::ImageSource& source,
                               const std::filesystem::path& staging, const std::string& stamp) {
  RunReporter& reporter = run.reporter;
  SyncService& service = reporter.service();
  std::optional<records::backup::CollectorLink> link;
  {
    auto store = service.lock_sync_store();
    auto found = find_collector_link(*store, source.collector_id);
    if (!found) return reporter.finish_run_with_error(found.error().display());
    // Copies the link itself, so it stays valid after the store is unlocked; the lock ends with
    // this block, before the long image step.
    link = **found;
  }
  // `run_image_backup` has already tested that this hook is set; calling an empty one would throw.
  auto step = service.host().collector_images(service);
  if (!step) return reporter.finish_run_with_error(step.error().display());
  if (!reporter.cancel_requested()) {
    auto images = (*step)(*link, source, staging, image_progress(reporter), reporter.cancel_token());
    // The step answers one error for the whole collector. It is turned into a step failure with no
    // snapshot left, so that it takes the same path as a failed machine.
    std::expected<images::MachineImages, images::StepFailure> set =
        images ? std::expected<images::MachineImages, images::StepFailure>(std::move(*images))
               : std::unexpected(images::StepFailure{images.error().display(), false});
    bool snapshot_left = false;
    back_up_machine(run, link->name, stamp, std::move(set), snapshot_left);
  }
  remove_staging(staging);
  // The collector counts as one machine however many disks the source lists.
  return run.finish(1);
}

}  // namespace

records::RunRecord run_image_backup(RunReporter& reporter) {
  // The plan must hold an image source; `std::get` throws for any other kind.
  const auto& source = std::get<records::ImageSource>(reporter.plan().spec.source);
  SyncService& service = reporter.service();
  if (source.platform == records::ImagePlatform::Collector && !service.host().collector_images) {
    return reporter.finish_run_with_error(kCollectorImagesUnavailable);
  }
  auto engine = engines::open_sync_engine(service.data_dir());
  if (!engine) return reporter.finish_run_with_status(RunStatus::Failed, engine.error().display());
  auto destination =
      resolve_destination_remote(service, *engine, "dst", reporter.target().destination, /*destination=*/true);
  if (!destination) return reporter.finish_run_with_status(RunStatus::Failed, destination.error().display());
  auto prepared = service.prepare_staging_folder(reporter.plan_id(), reporter.target_id());
  if (!prepared) return reporter.finish_run_with_error(prepared.error().display());
  const std::filesystem::path staging = std::move(*prepared);
  // The staging folder goes on every way out of the run, also the early ones below.
  struct RemovedAtEnd {
    // Holds a reference, so `staging` has to be declared before the guard: locals are destroyed in
    // reverse order, and the path is still there when the guard uses it.
    const std::filesystem::path& folder;
    ~RemovedAtEnd() { remove_staging(folder); }
  } removed_at_end{staging};
  // Taken from the run's start, not from each copy, so all machines of one run share the same
  // folder name.
  const std::string stamp = compact_utc_stamp(reporter.started_at());

  ImageRun run(reporter, *engine, std::move(*destination));
  if (source.platform == records::ImagePlatform::Openstack) return run_openstack_images(run, source, staging, stamp);
  if (source.platform == records::ImagePlatform::Collector) return run_collector_images(run, source, staging, stamp);
  // The connection is copied under the store's lock; nothing else happens under it.
  std::optional<records::Connection> connection;
  {
    auto store = service.lock_sync_store();
    auto found = find_connection(*store, source.connection_id);
    if (!found) return reporter.finish_run_with_error(found.error().display());
    connection = **found;
  }
  const auto secret = service.load_connection_secret(source.connection_id);
  reporter.set_run_stage("Connecting");
  auto session = images::open_ssh_session(*connection, secret, source.sudo);
  if (!session) return reporter.finish_run_with_error(session.error().display());
  auto server_remote = engines::connection_remote_section("src", *engine, connection->kind, secret);
  if (!server_remote) {
    // From here on the session is closed by hand, so an early return added below has to close it
    // as well.
    images::close_ssh_session(std::move(*session));
    return reporter.finish_run_with_error(server_remote.error().display());
  }
  run.server_remote = std::move(*server_remote);
  run.server_compares_hashes = !std::holds_alternative<records::SmbConnection>(connection->kind) &&
                               !std::holds_alternative<records::FtpsConnection>(connection->kind);

  const std::string server_folder = images::server_work_folder(source, reporter.run_id());
  const auto progress = image_progress(reporter);
  bool snapshot_left = false;
  for (const auto& machine : source.machines) {
    if (reporter.cancel_requested()) break;
    // The chosen step runs first and hands over its finished set. Both steps get the server's work
    // folder, but only the LVM step also gets the local staging folder.
    back_up_machine(run, machine, stamp,
                    source.platform == records::ImagePlatform::Kvm
                        ? images::back_up_kvm_machine(*session, machine, server_folder, reporter.run_id(),
                                                      reporter.cancel_token(), progress)
                        : images::back_up_lvm_volume(*session, source, machine, server_folder, staging,
                                                     reporter.run_id(), reporter.cancel_token(), progress),
                    snapshot_left);
  }

  // The work folder goes unless a virtual machine still writes to overlays in it.
  if (server_folder.find(images::kWorkFolderMarker) != std::string::npos && !snapshot_left) {
    // `rm -rf` runs only on a path that contains the work folder marker, and the path is quoted
    // for the shell. No cancel token is passed, so the folder also goes after a cancel.
    auto removed =
        images::run_server_command(*session, "Cleaning up", fmt::format("rm -rf {}", images::shell_quote(server_folder)));
    if (!removed) log::get(log::targets::kImages)->warn("{}", removed.error().display());
  }
  // Has to follow the removal above, which still runs its command over this session.
  images::close_ssh_session(std::move(*session));
  remove_staging(staging);
  return run.finish(source.machines.size());
}

}  // namespace quelt::syncjobs
