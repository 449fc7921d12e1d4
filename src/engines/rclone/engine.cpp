/*
 * Runs rclone as a child process, one call at a time: the configuration goes into a private
 * temporary file, the command line is built around it, and the process layer runs it. Standard
 * error is sifted line by line into a short list of recent errors, which later becomes the failure
 * text. The configuration is read back before its file is deleted at the end of the run. Password
 * obscuring and the filter check are small calls through the same path, and a sweep removes
 * temporary files that earlier runs left behind.
 */
#include "engines/rclone/engine.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <iterator>
#include <random>
#include <system_error>

#include "base/private_dir.hpp"
#include "base/text.hpp"

namespace quelt::engines {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kRandomAlphabet = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
constexpr std::size_t kRandomNameLength = 6;
// Attempts at a fresh temporary name before giving up (a clash is already most unlikely).
constexpr int kTempNameAttempts = 16;

// The generator is per thread, so no lock is needed. Uniqueness does not rest on these letters:
// the exclusive create in `write_private_temp_file` detects a clash.
std::string random_name_part() {
  thread_local std::mt19937 engine{std::random_device{}()};
  std::uniform_int_distribution<std::size_t> pick(0, kRandomAlphabet.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < kRandomNameLength; ++i) out.push_back(kRandomAlphabet[pick(engine)]);
  return out;
}

AppError io_error(int err) { return AppError::from_io(std::error_code(err, std::generic_category())); }

// A write may take only part of the content: of 10 bytes with 4 accepted, the loop goes round with
// the other 6. On false, errno still holds the failed write's error, so the caller must save it
// before another call.
bool write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    content.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// None means the file could not be opened or read; an empty file gives an empty string.
std::optional<std::string> read_small_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return text;
}

// The database tools' option, configuration and password files live here too.
constexpr std::array<std::string_view, 7> kSweptPrefixes = {"run-",    "known-hosts-", "restic-rclone-", "verify-",
                                                             "mysql-",  "mongo-",       "pgpass-"};

}  // namespace

std::optional<fs::path> find_sync_engine_program(const EnvLookup& env, const std::optional<fs::path>& folder) {
  return find_helper_program(kSyncEngineEnvVar, kBundledSyncEngineName, kSystemSyncEngineName, env, folder);
}

std::optional<fs::path> find_sync_engine_program() { return find_sync_engine_program(process_env, program_folder()); }

// Only joins paths. The folders are prepared when a run starts, not here.
SyncEngine sync_engine_at(fs::path program, const fs::path& data_dir) {
  return SyncEngine{std::move(program), data_dir / kSyncRunFolder, data_dir / kSyncCacheFolder};
}

std::expected<SyncEngine, AppError> open_sync_engine(const fs::path& data_dir) {
  auto program = find_sync_engine_program();
  if (!program) return std::unexpected(make_sync_error(kMissingSyncEngineText));
  return sync_engine_at(std::move(*program), data_dir);
}

// ---- temporary files ------------------------------------------------------------------------

TempFile& TempFile::operator=(TempFile&& other) noexcept {
  // `dropped` takes over the old path and deletes that file at the end of the block. The self
  // check matters: without it, assigning an object to itself would delete the file it still needs.
  if (this != &other) {
    TempFile dropped(std::move(*this));
    path_ = std::exchange(other.path_, {});
  }
  return *this;
}

TempFile::~TempFile() {
  if (path_.empty()) return;
  // The error code overload keeps a failed removal from throwing out of the destructor; the
  // failure is ignored.
  std::error_code ec;
  fs::remove(path_, ec);
}

std::expected<TempFile, AppError> write_private_temp_file(const fs::path& folder, std::string_view prefix,
                                                          std::string_view suffix, std::string_view content) {
  // The folder is the program's own (a link in its place is replaced), as every file in it is.
  if (auto prepared = prepare_work_folder(folder); !prepared) return std::unexpected(std::move(prepared.error()));
  for (int attempt = 0; attempt < kTempNameAttempts; ++attempt) {
    fs::path path = folder / fmt::format("{}{}{}", prefix, random_name_part(), suffix);
    // O_EXCL refuses a name that already exists, so no other file is overwritten. Only that clash
    // earns another random name; any other error ends the attempts at once.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(io_error(errno));
    }
    TempFile file(std::move(path));  // removed again on every failure below
    const bool written = write_all(fd, content);
    // Saved before close, which may overwrite errno. A write error takes precedence over a close
    // error.
    const int write_errno = errno;
    if (::close(fd) != 0 && written) return std::unexpected(io_error(errno));
    if (!written) return std::unexpected(io_error(write_errno));
    return file;
  }
  return std::unexpected(io_error(EEXIST));
}

// The "run-" prefix is one of the swept ones, so a configuration left by a killed program goes at
// the next sweep.
std::expected<TempFile, AppError> write_engine_config(const SyncEngine& engine, std::string_view text) {
  return write_private_temp_file(engine.run_folder, "run-", ".conf", text);
}

// Goes by name prefix alone and cannot tell a leftover from a file in use, so it must not run
// while an engine is working in this folder. Group records ("group-") match no swept prefix and
// stay for `end_recorded_groups`.
std::size_t sweep_sync_run_folder(const fs::path& data_dir) {
  const fs::path folder = data_dir / kSyncRunFolder;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(folder, ec))) return 0;
  (void)tighten_private_folder(folder);
  std::size_t removed = 0;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    const std::string name = entry.path().filename().string();
    const bool ours = std::ranges::any_of(kSweptPrefixes, [&](std::string_view p) { return name.starts_with(p); });
    if (!ours) continue;
    std::error_code type_ec;
    const auto status = entry.symlink_status(type_ec);
    // Directories are left alone. A link is removed itself, not what it points to.
    if (type_ec || !(fs::is_regular_file(status) || fs::is_symlink(status))) continue;
    std::error_code remove_ec;
    if (fs::remove(entry.path(), remove_ec)) ++removed;
  }
  return removed;
}

// ---- the command ------------------------------------------------------------------------------

std::vector<EnvPrefixRule> sync_engine_env_rules() {
  // The engine's S3 library reads "AWS_*" whatever the remote says (a CA bundle of the user's
  // surroundings made every run into a plain-http endpoint fail); remotes carry their own settings.
  return {EnvPrefixRule{"RCLONE_", false}, EnvPrefixRule{"AWS_", false}};
}

// The caller's arguments follow the two options, so `args` begins with the rclone command:
// "--config X --cache-dir Y version".
ProcessSpec rclone_command(const SyncEngine& engine, const fs::path& config_file, std::vector<std::string> args,
                           std::vector<std::pair<std::string, std::string>> env) {
  ProcessSpec spec;
  spec.program = engine.program;
  spec.args = {"--config", config_file.string(), "--cache-dir", engine.cache_folder.string()};
  spec.args.insert(spec.args.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  spec.env.remove = sync_engine_env_rules();
  spec.env.add = std::move(env);
  return spec;
}

// ---- error lines ------------------------------------------------------------------------------

std::string engine_error_text(std::string_view line) {
  // The order of the markers decides, not their place in the line. "ERROR : a.txt: Failed to copy"
  // gives "a.txt: Failed to copy", because "ERROR : " is tried first.
  constexpr std::array<std::string_view, 3> kMarkers = {"ERROR : ", "CRITICAL: ", "Failed to "};
  for (const std::string_view marker : kMarkers) {
    const auto at = line.find(marker);
    if (at == std::string_view::npos) continue;
    std::string_view text = line.substr(at);
    // "Failed to " is part of the message itself, so it stays.
    if (marker != "Failed to ") text.remove_prefix(marker.size());
    return std::string(trim_unicode_whitespace(text));
  }
  return std::string(line);
}

// A JSON log line is kept as `engine_error_line` gives it; a plain line also loses its level
// marker. Text that starts with a brace but does not parse is treated as plain.
std::optional<std::string> kept_error_text(std::string_view line) {
  const std::string_view trimmed = trim_unicode_whitespace(line);
  if (trimmed.starts_with("{") && records::backup::parse_engine_log_line(trimmed)) {
    return records::backup::engine_error_line(trimmed);
  }
  auto plain = records::backup::engine_error_line(trimmed);
  if (!plain) return std::nullopt;
  return engine_error_text(*plain);
}

// Drops the oldest line once the list is full, so the back is always the newest, which
// `engine_failure_text` relies on.
void keep_recent_line(std::vector<std::string>& recent, std::string line) {
  if (line.empty()) return;
  if (recent.size() >= records::backup::kMaxKeptErrorLines) recent.erase(recent.begin());
  recent.push_back(std::move(line));
}

std::string engine_failure_text(const EngineRun& run, std::string_view what) {
  if (!run.recent_errors.empty()) return fmt::format("{} failed: {}", what, run.recent_errors.back());
  return fmt::format("{} failed (rclone exit code {}).", what,
                     run.exit_code ? std::to_string(*run.exit_code) : std::string("unknown"));
}

// Replaces character by character, so "\r\n" becomes two spaces and the length stays the same.
std::string flatten_line_breaks(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

// Changes ASCII letters only, whatever the locale: "src" and "access_key_id" give
// "RCLONE_CONFIG_SRC_ACCESS_KEY_ID".
std::string rclone_env_key(std::string_view remote, std::string_view key) {
  std::string out = fmt::format("RCLONE_CONFIG_{}_{}", remote, key);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// ---- one run ----------------------------------------------------------------------------------

std::expected<EngineRun, AppError> run_sync_engine(const SyncEngine& engine, const EngineCall& call,
                                                   EngineRunOptions options) {
  // `config` must live until the file has been read back below; its destructor deletes the file on
  // every way out.
  auto config = write_engine_config(engine, call.config);
  if (!config) return std::unexpected(std::move(config.error()));
  if (auto cache = prepare_work_folder(engine.cache_folder); !cache) return std::unexpected(std::move(cache.error()));

  const ProcessSpec spec = rclone_command(engine, config->path(), call.args, call.env);
  EngineRun run;
  RunOptions process_options;
  process_options.stdin_bytes = options.stdin_text ? std::move(options.stdin_text) : std::string();
  process_options.stop = options.cancel;
  if (options.time_limit) process_options.time_limit = *options.time_limit;
  process_options.stdout_handling = options.collect_stdout ? OutputHandling::collect() : OutputHandling::discard();
  // The callback holds references to `run` and `options`, so both must outlive `run_process`, and
  // `options` must not be moved away as a whole before it.
  process_options.stderr_handling = OutputHandling::lines([&run, &options](std::string_view line) {
    const std::string_view trimmed = trim_unicode_whitespace(line);
    // A structured line reaches the observer whatever its level, but only error levels are kept. A
    // line that does not parse never reaches the observer.
    if (auto log = records::backup::parse_engine_log_line(trimmed)) {
      if (records::backup::is_error_level(log->level)) {
        if (auto kept = records::backup::engine_error_line(trimmed))
          keep_recent_line(run.recent_errors, std::move(*kept));
      }
      if (options.observe_line) options.observe_line(*log);
      return;
    }
    if (auto kept = kept_error_text(trimmed)) keep_recent_line(run.recent_errors, std::move(*kept));
  });

  auto outcome = run_process(spec, std::move(process_options));
  if (!outcome) {
    if (outcome.error().kind == ProcessError::Kind::Start) {
      return std::unexpected(make_sync_error(
          fmt::format("Could not start the sync engine ({}): {}", engine.program.string(), outcome.error().message)));
    }
    return std::unexpected(AppError::io(outcome.error().message));
  }
  run.stdout_text = std::move(outcome->stdout_text);
  // rclone may rewrite its configuration during a run, for instance with a refreshed token, so the
  // caller gets the text as the run left it.
  run.config_after = read_small_file(config->path());
  // Added after the engine's own lines, so a timeout is what the failure text reports.
  if (outcome->timed_out) keep_recent_line(run.recent_errors, std::string(kTimedOutLine));
  if (outcome->exit_code) run.exit_code = static_cast<std::int32_t>(*outcome->exit_code);
  run.cancelled = outcome->cancelled;
  run.timed_out = outcome->timed_out;
  // A missing exit code does not equal 0 and so counts as failure. An unsuccessful run is still
  // returned as a value; the error side is for runs that could not be prepared or carried through.
  run.success = run.exit_code == 0 && !run.cancelled && !run.timed_out;
  return run;
}

std::expected<std::string, AppError> rclone_obscure(const SyncEngine& engine, std::string_view password) {
  EngineCall call;
  // "-" makes rclone read the password from standard input, which keeps it out of the process's
  // argument list.
  call.args = {"obscure", "-"};
  EngineRunOptions options;
  options.stdin_text = std::string(password);
  options.time_limit = kObscureTimeLimit;
  auto run = run_sync_engine(engine, call, std::move(options));
  if (!run) return std::unexpected(std::move(run.error()));
  const std::string text(trim_unicode_whitespace(to_utf8_lossy(run->stdout_text)));
  // Empty output counts as failure even with exit code 0.
  if (run->success && !text.empty()) return text;
  return std::unexpected(make_sync_error(engine_failure_text(*run, "Preparing the saved password")));
}

// None does not prove the filters are good: it also covers a run that could not be made or that
// failed for some other reason.
std::optional<std::string> unreadable_filters(const SyncEngine& engine, const std::vector<std::string>& filter_args) {
  // Every command reads the filter flags before it does anything; "version" then only prints.
  EngineCall call;
  call.args = {"version"};
  call.args.insert(call.args.end(), filter_args.begin(), filter_args.end());
  EngineRunOptions options;
  options.time_limit = kVersionTimeLimit;
  auto run = run_sync_engine(engine, call, std::move(options));
  if (!run || run->success) return std::nullopt;
  // Searches from the newest line back and answers only what follows the marker text.
  for (auto line = run->recent_errors.rbegin(); line != run->recent_errors.rend(); ++line) {
    const auto at = line->find(kFilterLoadFailure);
    if (at != std::string::npos) return std::string(trim_unicode_whitespace(line->substr(at + kFilterLoadFailure.size())));
  }
  return std::nullopt;
}

}  // namespace quelt::engines
