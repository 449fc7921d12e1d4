#pragma once
// The copy step as its tests run it: a folder of the test with a data folder (the engine's
// "sync-run"), a plan of one target built up by the test, the request filled as the plan run
// fills it, the progress it published, and the content of a folder tree by SHA-256 so that a
// test can say what changed at a destination and what did not.
//
// The engine is Debian's rclone; `wrap_engine` puts a script in front of it that records each
// call's arguments and can answer one command in its place, to see what the step does with an
// answer the real engine gives only by accident (a mismatch after copying, a failed check).

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <stop_token>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engines/rclone/engine.hpp"
#include "s3/crypto.hpp"
#include "support/temp_dir.hpp"
#include "syncjobs/copy_step.hpp"

namespace quelt::testing {

namespace fs = std::filesystem;

/// The SHA-256 of `bytes` in lower-case hexadecimal.
inline std::string sha256_hex(std::string_view bytes) {
  std::string hex;
  for (const auto byte : s3::sha256(bytes)) hex += fmt::format("{:02x}", static_cast<unsigned>(byte));
  return hex;
}

/// Relative path to the SHA-256 (hex) of every regular file below `root`; `skip_archive` leaves
/// ".quelt-archive" out.
inline std::map<std::string, std::string> tree_hashes(const fs::path& root, bool skip_archive = true) {
  std::map<std::string, std::string> out;
  if (!fs::exists(root)) return out;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (!entry.is_regular_file()) continue;
    const auto relative = fs::relative(entry.path(), root).generic_string();
    if (skip_archive && relative.starts_with(".quelt-archive/")) continue;
    out.emplace(relative, sha256_hex(read_text(entry.path())));
  }
  return out;
}

/// `count` pseudo-random bytes from `seed`.
inline std::string random_bytes(std::size_t count, std::uint64_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(count, '\0');
  for (auto& c : out) c = static_cast<char>(gen());
  return out;
}

inline unsigned file_mode(const fs::path& p) {
  struct stat st {};
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

class CopyStepFixture : public ::testing::Test {
 protected:
  CopyStepFixture() {
    fs::create_directories(source_dir());
    fs::create_directories(destination_dir());
    engine_program_ = "/usr/bin/rclone";
    plan_.id = "plan-1";
    plan_.spec.name = "Documents";
    plan_.spec.source = records::LocalSource{source_dir().string()};
    target_.id = "target-1";
    target_.destination = records::LocalPlace{destination_dir().string()};
    target_.schedule = records::ManualSchedule{};
  }

  fs::path source_dir() const { return dir_ / "source"; }
  fs::path destination_dir() const { return dir_ / "destination"; }
  fs::path data_dir() const { return dir_ / "data"; }
  fs::path run_folder() const { return data_dir() / "sync-run"; }

  /// Puts a script before the engine: it appends its arguments (one per line, then "--") to
  /// "calls.log" and, for a call whose arguments hold `command`, runs `answer` instead. Each call
  /// appends its lines in one write, so that calls running at once do not mix theirs.
  void wrap_engine(const std::string& command = "", const std::string& answer = "") {
    const fs::path script = dir_ / "engine.sh";
    std::string body = "#!/bin/sh\n";
    body += fmt::format("call=''\nfor a in \"$@\"; do call=\"$call$a\n\"; done\nprintf '%s--\\n' \"$call\" >> '{}'\n",
                        calls_log().string());
    if (!command.empty()) {
      body += fmt::format("for a in \"$@\"; do if [ \"$a\" = '{}' ]; then\n{}\nfi; done\n", command, answer);
    }
    body += "exec /usr/bin/rclone \"$@\"\n";
    write_text(script, body);
    fs::permissions(script, fs::perms::owner_all);
    engine_program_ = script;
  }
  fs::path calls_log() const { return dir_ / "calls.log"; }
  /// The arguments of each call the wrapper saw.
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    if (!fs::exists(calls_log())) return out;
    std::vector<std::string> current;
    std::string text = read_text(calls_log());
    std::size_t start = 0;
    while (start < text.size()) {
      const auto end = text.find('\n', start);
      std::string line = text.substr(start, end - start);
      start = end == std::string::npos ? text.size() : end + 1;
      if (line == "--") {
        out.push_back(std::move(current));
        current.clear();
      } else {
        current.push_back(std::move(line));
      }
    }
    return out;
  }
  /// The call whose engine command (the first argument after the engine's own options) is `verb`.
  std::vector<std::vector<std::string>> calls_of(const std::string& verb) const {
    std::vector<std::vector<std::string>> out;
    for (auto& call : calls()) {
      // "--config FILE --cache-dir DIR VERB ..."
      if (call.size() > 4 && call[4] == verb) out.push_back(call);
    }
    return out;
  }

  syncjobs::CopyStepRequest request(std::int64_t started_at = 1'740'802'500) {
    syncjobs::CopyStepRequest r;
    r.run_id = "run-" + std::to_string(++runs_);
    r.source_path = source_path_.empty() ? source_dir().string() : source_path_;
    r.destination_path = destination_path_.empty() ? destination_dir().string() : destination_path_;
    plan_.spec.targets = {target_};
    r.plan = plan_;
    r.target = target_;
    r.started_at = started_at;
    r.trigger = records::RunTrigger::Manual;
    r.engine.engine = engines::sync_engine_at(engine_program_, data_dir());
    r.engine.settings = remote_settings_ ? remote_settings_() : engines::RemoteSettings{};
    r.engine.cancel = cancel_.get_token();
    r.progress = [this](const records::backup::SyncProgress& p) {
      std::scoped_lock lock(progress_mutex_);
      progress_.push_back(p);
    };
    return r;
  }

  records::RunRecord run(std::int64_t started_at = 1'740'802'500) {
    return syncjobs::run_copy_step(request(started_at));
  }

  std::vector<std::string> phases() {
    std::scoped_lock lock(progress_mutex_);
    std::vector<std::string> out;
    for (const auto& p : progress_) {
      if (out.empty() || out.back() != p.phase) out.push_back(p.phase);
    }
    return out;
  }

  void source_file(const std::string& relative, const std::string& content) {
    write_text(source_dir() / relative, content);
  }
  void destination_file(const std::string& relative, const std::string& content) {
    write_text(destination_dir() / relative, content);
  }

  TempDir dir_;
  fs::path engine_program_;
  records::StoredPlan plan_;
  records::Target target_;
  std::string source_path_;
  std::string destination_path_;
  std::function<engines::RemoteSettings()> remote_settings_;
  std::stop_source cancel_;
  std::mutex progress_mutex_;
  std::vector<records::backup::SyncProgress> progress_;
  int runs_ = 0;
};

}  // namespace quelt::testing
