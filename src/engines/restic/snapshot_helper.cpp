/*
 * Turns a repository target and its password into a `ResticEnv`, runs restic with it and reduces
 * the outcome to an `EngineRun`. `restic_environment` lets one helper for each kind of target fill
 * in the address, options and variables; `restic_command` puts a call's arguments behind those
 * options, and `run_restic` starts the process and sorts its output while it runs. Error lines
 * pass through `restic_error_line` for wording and `legacy_exit_code` for the code, and
 * `restic_failure_text` later builds the message from both. The one state that calls change in a
 * `ResticEnv` is the list of sign-ins behind `tokens`, which its copies share.
 */
#include "engines/restic/snapshot_helper.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "base/private_dir.hpp"
#include "base/text.hpp"
#include "credentials/endpoints.hpp"
#include "engines/process/program_lookup.hpp"
#include "records/backup/helper_output.hpp"

namespace quelt::engines {
namespace {

namespace fs = std::filesystem;

// Stands in when the profile names no region, so that restic's option and the AWS variable still
// agree on one.
constexpr std::string_view kDefaultRegion = "us-east-1";

// The result is a view into `text`, whose owner must outlive it. A text of slashes alone becomes
// empty, which `add_storage` takes as "no prefix".
std::string_view trim_slashes(std::string_view text, bool leading, bool trailing) {
  while (leading && text.starts_with('/')) text.remove_prefix(1);
  while (trailing && text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// Both refusals come before the first write to `out`, so a failed call leaves it as it was.
std::expected<void, AppError> add_storage(ResticEnv& out, const StorageRepository& target) {
  auto endpoint = credentials::endpoint_for_sync_engine(target.profile);
  if (!endpoint) return std::unexpected(std::move(endpoint.error()));
  // Only the custom endpoint type is read for keys here; a profile of another type gets the same
  // message as one with an empty secret.
  const auto* custom = std::get_if<records::credential::CustomEndpoint>(&target.profile.credential_type);
  if (custom == nullptr || custom->secret_access_key.empty()) {
    return std::unexpected(make_sync_error(fmt::format(
        "The secret key of profile \"{}\" is missing. Edit the profile and enter it again.", target.profile.name)));
  }
  const std::string region = target.profile.region.value_or(std::string(kDefaultRegion));
  const std::string_view base = trim_slashes(*endpoint, false, true);
  const std::string_view prefix = trim_slashes(target.place.prefix, true, true);
  // With base B, bucket "data" and prefix "/a/b/" this gives "s3:B/data/a/b"; with prefix "/" it
  // gives "s3:B/data", without a slash at the end.
  out.repository = prefix.empty() ? fmt::format("s3:{}/{}", base, target.place.bucket)
                                  : fmt::format("s3:{}/{}/{}", base, target.place.bucket, prefix);
  // Only a `path_style` equal to false asks for bucket names in the host name; otherwise the
  // bucket stays in the path.
  out.options = {"-o", fmt::format("s3.region={}", region), "-o",
                 fmt::format("s3.bucket-lookup={}", target.profile.path_style == false ? "dns" : "path")};
  out.env.emplace_back("AWS_ACCESS_KEY_ID", custom->access_key_id);
  // The secret goes into the variables and not into `options`, because a command line can be read
  // in the system's process list.
  out.env.emplace_back("AWS_SECRET_ACCESS_KEY", custom->secret_access_key.reveal());
  out.env.emplace_back("AWS_DEFAULT_REGION", region);
  return {};
}

// Takes the target by value because its variables, files and sinks are moved into `out`. The
// configuration file is written first, so a failure there adds nothing to `out`.
std::expected<void, AppError> add_remote(ResticEnv& out, const fs::path& data_dir, RemoteRepository target) {
  auto config = write_private_temp_file(data_dir / kSyncRunFolder, "restic-rclone-", ".conf", target.settings.config);
  if (!config) return std::unexpected(std::move(config.error()));
  // Copied now because `config` is moved into `keep` below, while the variable and the token
  // record still need the path.
  const fs::path config_path = config->path();
  out.env.insert(out.env.end(), std::make_move_iterator(target.settings.env.begin()),
                 std::make_move_iterator(target.settings.env.end()));
  out.env.emplace_back("RCLONE_CONFIG", config_path.string());
  for (auto& file : target.settings.keep) out.keep.push_back(std::make_shared<TempFile>(std::move(file)));
  out.keep.push_back(std::make_shared<TempFile>(std::move(*config)));
  out.options = {"-o", fmt::format("rclone.program={}", target.rclone_program.string()), "-o",
                 fmt::format("rclone.args={}", kRcloneServeArgs)};
  // Only leading slashes go: remote "dst" with path "/backups/x" becomes "rclone:dst:backups/x".
  out.repository = fmt::format("rclone:{}:{}", target.remote, trim_slashes(target.path, true, false));
  // Without sinks `tokens` stays null, and `run_restic` then skips reading the file back.
  if (!target.sinks.empty()) {
    out.tokens = std::make_shared<RemoteTokens>(RemoteTokens{config_path, std::move(target.sinks)});
  }
  return {};
}

// An empty file gives an empty text; none means that the file could not be opened or that reading
// broke off.
std::optional<std::string> read_config_back(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// The sync engine rewrites its configuration file when it refreshes a cloud drive's sign-in; the
// new sign-in goes to its saver, and stays in the file for the next call.
void save_refreshed_tokens(RemoteTokens& tokens) {
  const auto text = read_config_back(tokens.config_file);
  // An unreadable file leaves the known sign-ins as they are and does not change the result of the
  // restic call.
  if (!text) return;
  for (auto& sink : tokens.sinks) {
    auto fresh = refreshed_token(*text, sink.remote, sink.token);
    if (!fresh) continue;
    // Remembered even without a saver, so that the next call looks for a change against this
    // sign-in and not the older one.
    sink.token = *fresh;
    if (sink.save) sink.save(*fresh);
  }
}

// Both arguments must already be in lower case; nothing is converted here.
bool contains_lower(std::string_view lower, std::string_view needle) { return lower.find(needle) != lower.npos; }

}  // namespace

std::optional<fs::path> find_restic(const EnvLookup& env, const std::optional<fs::path>& folder) {
  return find_helper_program(kSnapshotEngineEnvVar, kBundledSnapshotEngineName, kSystemSnapshotEngineName, env,
                             folder);
}

std::optional<fs::path> find_restic() { return find_restic(process_env, program_folder()); }

std::expected<fs::path, AppError> find_encrypted_backup_engine() {
  auto program = find_restic();
  if (!program) return std::unexpected(make_sync_error(kMissingSnapshotEngineText));
  return std::move(*program);
}

std::expected<ResticEnv, AppError> restic_environment(const fs::path& program, const fs::path& data_dir,
                                                      RepositoryTarget target, std::string_view password) {
  ResticEnv out;
  out.program = program;
  out.cache_dir = data_dir / kBackupCacheFolder;
  std::expected<void, AppError> added;
  // Collects what differs between the kinds, so that the common variables can be put in front of
  // the kind's own when the two are joined below.
  ResticEnv kind;
  if (auto* storage = std::get_if<StorageRepository>(&target)) {
    added = add_storage(kind, *storage);
  } else if (auto* local = std::get_if<LocalRepository>(&target)) {
    kind.repository = local->path;
  } else {
    // The two other kinds are ruled out by now, so this `std::get` cannot throw.
    added = add_remote(kind, data_dir, std::move(std::get<RemoteRepository>(target)));
  }
  if (!added) return std::unexpected(std::move(added.error()));
  out.repository = std::move(kind.repository);
  out.options = std::move(kind.options);
  out.keep = std::move(kind.keep);
  out.tokens = std::move(kind.tokens);
  // Needs `out.repository` to be set already. The address travels as a variable, which is why
  // `restic_command` adds no repository argument.
  out.env = {{"RESTIC_REPOSITORY", out.repository},
             {"RESTIC_PASSWORD", std::string(password)},
             {"RESTIC_CACHE_DIR", out.cache_dir.string()},
             {"RESTIC_PROGRESS_FPS", std::string(kResticProgressFps)}};
  out.env.insert(out.env.end(), std::make_move_iterator(kind.env.begin()), std::make_move_iterator(kind.env.end()));
  return out;
}

// Whole prefixes are removed, not single names, so that a leftover such as AWS_SESSION_TOKEN in
// the user's shell cannot mix with the profile's keys.
std::vector<EnvPrefixRule> snapshot_engine_env_rules() {
  return {EnvPrefixRule{"RESTIC_", false}, EnvPrefixRule{"AWS_", false}, EnvPrefixRule{"RCLONE_", false}};
}

ProcessSpec restic_command(const ResticEnv& env, std::vector<std::string> args) {
  ProcessSpec spec;
  spec.program = env.program;
  // Copied, not moved, since the same `ResticEnv` serves further calls. For a bucket, "snapshots"
  // "--json" becomes "-o" "s3.region=..." "-o" "s3.bucket-lookup=..." "snapshots" "--json".
  spec.args = env.options;
  spec.args.insert(spec.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  spec.env.remove = snapshot_engine_env_rules();
  spec.env.add = env.env;
  // With no input to read, a question from restic meets the end of input and does not wait for an
  // answer.
  spec.pipe_stdin = false;
  return spec;
}

std::optional<std::string> restic_error_line(std::string_view line) {
  const std::string_view trimmed = trim_unicode_whitespace(line);
  if (trimmed.empty()) return std::nullopt;
  if (trimmed.starts_with('{')) {
    // Parsing without exceptions gives a discarded value for broken JSON; that is no object, so
    // the next line drops it.
    const auto value = nlohmann::json::parse(trimmed, nullptr, false);
    if (!value.is_object() || value.value("message_type", nlohmann::json()) != "error") return std::nullopt;
    const auto message = value.value(nlohmann::json::json_pointer("/error/message"), nlohmann::json());
    const std::string text = message.is_string() ? message.get<std::string>() : std::string("error");
    const auto item = value.value("item", nlohmann::json());
    // Item "/d/a" with "permission denied" gives "/d/a: permission denied"; "open /d/a: permission
    // denied" already names the item and stays unchanged.
    if (item.is_string() && !item.get<std::string>().empty() && text.find(item.get<std::string>()) == text.npos) {
      return fmt::format("{}: {}", item.get<std::string>(), text);
    }
    return text;
  }
  // The lowered copy serves only the tests; the text handed back keeps restic's own spelling.
  const std::string lower = ascii_lower(trimmed);
  if (!(lower.starts_with("fatal:") || lower.starts_with("error") || contains_lower(lower, "failed") ||
        contains_lower(lower, "wrong password"))) {
    return std::nullopt;
  }
  // "Fatal: Fatal: x" becomes "x", each round dropping the seven characters of the prefix. "FATAL:
  // x" passes the test above but keeps its prefix.
  std::string_view text = trimmed;
  while (text.starts_with("Fatal: ")) text.remove_prefix(7);
  while (text.starts_with("fatal: ")) text.remove_prefix(7);
  return std::string(text);
}

// Judges one line by itself; `run_restic` asks again for each error line until one gives a code,
// and that first code stays.
std::optional<int> legacy_exit_code(std::string_view line) {
  const std::string lower = ascii_lower(trim_unicode_whitespace(line));
  if (contains_lower(lower, "wrong password or no key found")) return kResticWrongPassword;
  if (contains_lower(lower, "repository is already locked")) return kResticLocked;
  // "unable to open config file: {the backend's not-found answer}": local folders say "no such
  // file or directory", buckets "The specified key does not exist.", the sync engine "<config/>
  // does not exist". Other failures to read the file (an unreachable server) say something else.
  if (contains_lower(lower, "unable to open config file") &&
      (contains_lower(lower, "no such file or directory") || contains_lower(lower, "does not exist"))) {
    return kResticNoRepository;
  }
  return std::nullopt;
}

std::expected<EngineRun, AppError> run_restic(const ResticEnv& env, ResticCall call) {
  if (auto cache = prepare_work_folder(env.cache_dir); !cache) return std::unexpected(std::move(cache.error()));

  // The handlers below hold references to these locals and to `call`, which works because
  // `run_process` returns only after the process has ended.
  EngineRun run;
  std::optional<int> legacy_code;
  RunOptions options;
  options.stop = call.cancel;
  if (call.time_limit) options.time_limit = *call.time_limit;
  const bool capture = call.capture;
  options.stdout_handling = OutputHandling::lines([&run, &call, capture](std::string_view line) {
    // The size is tested before the append, so the last line kept may carry the text past the
    // limit. Later lines are dropped from the text but still reach `on_json`.
    if (capture && run.stdout_text.size() < kMaxSnapshotHelperOutput) {
      run.stdout_text.append(line);
      run.stdout_text.push_back('\n');
    }
    const std::string_view trimmed = trim_unicode_whitespace(line);
    if (!call.on_json || !trimmed.starts_with('{')) return;
    const auto value = nlohmann::json::parse(trimmed, nullptr, false);
    if (!value.is_discarded()) call.on_json(value);
  });
  // The error lines are kept on the process layer's error thread; `run` is read only after the
  // process ended and that thread was joined.
  std::vector<std::string> errors;
  options.stderr_handling = OutputHandling::lines([&errors, &legacy_code, &call](std::string_view line) {
    if (call.on_error_line) call.on_error_line(line);
    if (!legacy_code) legacy_code = legacy_exit_code(line);
    if (auto kept = restic_error_line(line)) keep_recent_line(errors, std::move(*kept));
  });

  // Moving `call.args` away is fine while the handlers refer to `call`, as they use only its
  // callbacks.
  auto outcome = run_process(restic_command(env, std::move(call.args)), std::move(options));
  // Comes before the outcome is looked at, so that a sign-in refreshed during a failed or
  // timed-out call is saved too.
  if (env.tokens) save_refreshed_tokens(*env.tokens);
  if (!outcome) {
    if (outcome.error().kind == ProcessError::Kind::Start) {
      return std::unexpected(make_sync_error(fmt::format("Could not start the encrypted backup engine ({}): {}",
                                                         env.program.string(), outcome.error().message)));
    }
    return std::unexpected(AppError::io(outcome.error().message));
  }
  run.recent_errors = std::move(errors);
  // Must be added last: `restic_failure_text` quotes the last entry, so a timeout is named ahead
  // of earlier errors.
  if (outcome->timed_out) run.recent_errors.emplace_back(kTimedOutLine);
  if (outcome->exit_code) run.exit_code = static_cast<std::int32_t>(*outcome->exit_code);
  // restic 0.14 ends these with exit code 1; later versions give the code itself.
  if (run.exit_code == 1 && legacy_code) run.exit_code = *legacy_code;
  run.cancelled = outcome->cancelled;
  run.timed_out = outcome->timed_out;
  // A run that was cancelled or timed out is no success even with exit code 0, and neither is one
  // without a code. `kResticPartialSnapshot` (3) also counts as not successful, so a caller that
  // accepts it must look at `exit_code`.
  run.success = run.exit_code == 0 && !run.cancelled && !run.timed_out;
  return run;
}

std::string restic_failure_text(const EngineRun& run, std::string_view what) {
  if (run.exit_code == kResticLocked) {
    return fmt::format("{} failed: the encrypted backup is in use by another computer or run. Try again later.", what);
  }
  if (run.exit_code == kResticWrongPassword) {
    return fmt::format("{} failed: the key does not open this encrypted backup.", what);
  }
  // A missing repository (10) has no wording of its own and is told by restic's last error text.
  if (!run.recent_errors.empty()) return fmt::format("{} failed: {}", what, run.recent_errors.back());
  return fmt::format("{} failed (exit code {}).", what,
                     run.exit_code ? std::to_string(*run.exit_code) : std::string("unknown"));
}

}  // namespace quelt::engines
