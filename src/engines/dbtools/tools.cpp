#include "engines/dbtools/tools.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"

namespace quelt::engines {
namespace {

namespace fs = std::filesystem;
using records::DbEngine;


// The verdicts of the bundled tools probed so far, for the life of the process.
struct ProbeCache {
  std::mutex mutex;
  std::map<fs::path, bool> verdicts;
};

ProbeCache& probe_cache() {
  static ProbeCache cache;
  return cache;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Natural order of two path components: digit runs by their number, the rest as text.
int compare_component(std::string_view a, std::string_view b) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < a.size() && j < b.size()) {
    if (is_digit(a[i]) && is_digit(b[j])) {
      std::size_t ie = i;
      std::size_t je = j;
      while (ie < a.size() && is_digit(a[ie])) ++ie;
      while (je < b.size() && is_digit(b[je])) ++je;
      std::string_view da = a.substr(i, ie - i);
      std::string_view db = b.substr(j, je - j);
      while (da.size() > 1 && da.front() == '0') da.remove_prefix(1);
      while (db.size() > 1 && db.front() == '0') db.remove_prefix(1);
      if (da.size() != db.size()) return da.size() < db.size() ? -1 : 1;
      if (const int c = da.compare(db); c != 0) return c < 0 ? -1 : 1;
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j]) return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
    ++i;
    ++j;
  }
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

bool newer_folder(const fs::path& a, const fs::path& b) {
  auto ia = a.begin();
  auto ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    if (const int c = compare_component(ia->string(), ib->string()); c != 0) return c > 0;
  }
  return ia != a.end() && ib == b.end();
}

}  // namespace

std::string_view engine_label(DbEngine engine) noexcept {
  switch (engine) {
    case DbEngine::Postgres:
      return "PostgreSQL";
    case DbEngine::Mysql:
      return "MySQL / MariaDB";
    case DbEngine::Sqlserver:
      return "SQL Server";
    case DbEngine::Mongodb:
      return "MongoDB";
  }
  return "";
}

std::string_view engine_folder_name(DbEngine engine) noexcept {
  switch (engine) {
    case DbEngine::Postgres:
      return "postgresql";
    case DbEngine::Mysql:
      return "mysql";
    case DbEngine::Mongodb:
      return "mongodb";
    case DbEngine::Sqlserver:
      break;
  }
  return "";
}

std::string_view engine_tool(DbEngine engine, bool query_tool) noexcept {
  switch (engine) {
    case DbEngine::Postgres:
      return query_tool ? "psql" : "pg_dump";
    case DbEngine::Mysql:
      return "mysqldump";
    case DbEngine::Mongodb:
      return "mongodump";
    case DbEngine::Sqlserver:
      break;
  }
  return "";
}

std::string tool_file_name(std::string_view tool) { return std::string(tool); }

bool is_file_here(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

std::vector<fs::path> tool_candidates(const fs::path& folder, std::string_view folder_name, std::string_view tool) {
  const std::string file = tool_file_name(tool);
  return {folder / "bin" / file, folder / folder_name / "bin" / file, folder / folder_name / file};
}

std::vector<std::string> tool_install_patterns(std::string_view folder_name) {
  if (folder_name == "postgresql") return {"/usr/lib/postgresql/*/bin", "/usr/pgsql-*/bin"};
  if (folder_name == "mysql") return {"/opt/mysql/*/bin", "/opt/mariadb/*/bin"};
  if (folder_name == "mongodb") return {"/opt/mongodb/tools/*/bin"};
  return {};
}

std::vector<fs::path> matching_folders(std::string_view pattern) {
  std::vector<fs::path> found;
  const fs::path whole(pattern);
  fs::path base;
  fs::path rest;
  std::string wildcard;
  bool seen = false;
  for (const auto& part : whole) {
    const std::string text = part.string();
    if (!seen && text.find('*') != std::string::npos) {
      wildcard = text;
      seen = true;
    } else if (!seen) {
      base /= part;
    } else {
      rest /= part;
    }
  }
  if (!seen) return found;
  const auto star = wildcard.find('*');
  const std::string_view before = std::string_view(wildcard).substr(0, star);
  const std::string_view after = std::string_view(wildcard).substr(star + 1);
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(base, ec)) {
    const std::string name = entry.path().filename().string();
    if (name.size() < before.size() + after.size() || !name.starts_with(before) || !name.ends_with(after)) continue;
    fs::path folder = rest.empty() ? entry.path() : entry.path() / rest;
    std::error_code type_ec;
    if (fs::is_directory(folder, type_ec)) found.push_back(std::move(folder));
  }
  std::ranges::sort(found, newer_folder);
  return found;
}

std::optional<fs::path> find_tool_in_tools_folders(const std::optional<fs::path>& tools_folder,
                                                   std::string_view folder_name, std::string_view tool,
                                                   const ToolSearchPlaces& places) {
  std::vector<fs::path> folders;
  if (const auto named = places.env(kDbToolsEnvVar); named && !named->empty()) folders.emplace_back(*named);
  if (tools_folder) folders.push_back(*tools_folder);
  for (const auto& folder : folders) {
    for (const auto& candidate : tool_candidates(folder, folder_name, tool)) {
      if (!is_file_here(candidate)) continue;
      if (tool_starts(candidate)) return candidate;
      break;  // the other candidates of this folder are not looked at
    }
  }
  return std::nullopt;
}

std::optional<fs::path> search_tool_folders(std::string_view folder_name, std::string_view tool,
                                            const ToolSearchPlaces& places) {
  const std::string file = tool_file_name(tool);
  if (const auto path = places.env("PATH")) {
    std::string_view rest = *path;
    for (;;) {
      const auto colon = rest.find(':');
      if (const std::string_view folder = rest.substr(0, colon); !folder.empty()) {
        fs::path candidate = fs::path(folder) / file;
        if (is_file_here(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const auto& pattern : places.install_patterns(folder_name)) {
    for (const auto& folder : matching_folders(pattern)) {
      fs::path candidate = folder / file;
      if (is_file_here(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

std::expected<fs::path, AppError> find_database_tool(DbEngine engine, const std::optional<fs::path>& tools_folder,
                                                     bool query_tool, const ToolSearchPlaces& places) {
  if (engine == DbEngine::Sqlserver) return std::unexpected(make_sync_error(kSqlServerNeedsNoTool));
  const std::string_view folder_name = engine_folder_name(engine);
  const std::string_view tool = engine_tool(engine, query_tool);
  if (auto found = find_tool_in_tools_folders(tools_folder, folder_name, tool, places)) return std::move(*found);
  if (auto found = search_tool_folders(folder_name, tool, places)) return std::move(*found);
  const std::string_view label = engine_label(engine);
  if (tools_folder && std::ranges::any_of(tool_candidates(*tools_folder, folder_name, tool),
                                          [](const fs::path& p) { return is_file_here(p); })) {
    return std::unexpected(make_sync_error(fmt::format(
        "The {} that comes with Quelt Secure Data cannot start on this computer. Install the {} client tools here, "
        "or update the system.",
        tool, label)));
  }
  return std::unexpected(make_sync_error(fmt::format(
      "{} ({}) was not found. Reinstall Quelt Secure Data, or install the {} client tools on this computer.", tool,
      label, label)));
}

bool tool_starts(const fs::path& tool) {
  ProbeCache& cache = probe_cache();
  {
    std::scoped_lock lock(cache.mutex);
    if (const auto found = cache.verdicts.find(tool); found != cache.verdicts.end()) return found->second;
  }
  ProcessSpec spec = database_tool_command(tool);
  spec.args = {"--version"};
  RunOptions options;
  options.time_limit = kToolProbeLimit;
  auto outcome = run_process(spec, std::move(options));
  const bool works = outcome && outcome->exit_code == 0 && !outcome->timed_out;
  if (!works) log::get(log::targets::kDumps)->warn("{} does not start on this computer", tool.string());
  std::scoped_lock lock(cache.mutex);
  cache.verdicts.insert_or_assign(tool, works);
  return works;
}

std::vector<EnvPrefixRule> database_tool_env_rules() {
  return {EnvPrefixRule{"PG", true}, EnvPrefixRule{"MYSQL", true}, EnvPrefixRule{"SQLCMD", true},
          EnvPrefixRule{"MONGO", true}};
}

ProcessSpec database_tool_command(const fs::path& program) {
  ProcessSpec spec;
  spec.program = program;
  spec.env.remove = database_tool_env_rules();
  spec.pipe_stdin = false;
  spec.pipe_stdout = true;
  spec.pipe_stderr = true;
  return spec;
}

std::optional<std::string> version_word(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\r')) ++i;
    std::size_t end = i;
    while (end < text.size() && text[end] != ' ' && text[end] != '\t' && text[end] != '\n' && text[end] != '\r') ++end;
    std::string_view word = text.substr(i, end - i);
    i = end;
    while (word.starts_with('v') || word.starts_with('V')) word.remove_prefix(1);
    if (word.empty() || !is_digit(word.front()) || word.find('.') == std::string_view::npos) continue;
    while (word.ends_with(',') || word.ends_with(';')) word.remove_suffix(1);
    return std::string(word);
  }
  return std::nullopt;
}

namespace {

// "--version" of a tool under the version limit, both outputs collected; none when it did not
// start or ran out of time.
std::optional<ProcessOutcome> ask_version(const fs::path& tool) {
  ProcessSpec spec = database_tool_command(tool);
  spec.args = {"--version"};
  RunOptions options;
  options.stdout_handling = OutputHandling::collect();
  options.stderr_handling = OutputHandling::collect();
  options.time_limit = kToolVersionLimit;
  auto outcome = run_process(spec, std::move(options));
  if (!outcome || outcome->timed_out) return std::nullopt;
  return std::move(*outcome);
}

}  // namespace

std::string probe_tool_version(const fs::path& tool) {
  const std::string stem = tool.stem().string();
  const auto outcome = ask_version(tool);
  if (!outcome) return stem;
  const std::string text = to_utf8_lossy(outcome->stdout_text) + to_utf8_lossy(outcome->stderr_text);
  const auto version = version_word(text);
  return version ? fmt::format("{} {}", stem, *version) : stem;
}

bool tool_is_mariadb(const fs::path& tool) {
  const auto outcome = ask_version(tool);
  return outcome && to_utf8_lossy(outcome->stdout_text).find("MariaDB") != std::string::npos;
}

}  // namespace quelt::engines
