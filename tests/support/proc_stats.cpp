/*
 * Reads process facts from the text files under /proc. Memory, I/O and CPU figures come from one
 * process's files, while the group, command line and tree searches walk all numeric folders there.
 * Processes may end during such a walk, so its helpers treat a vanished file as empty text and
 * skip that process instead of throwing.
 */
#include "support/proc_stats.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quelt::testing {

namespace {

// `field` includes the colon. `stol` skips the blanks and stops at the unit, so "VmRSS:   5120 kB"
// gives 5120; without such a line the answer is -1.
long status_kib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  }
  return -1;
}

}  // namespace

long resident_kib(pid_t pid) { return status_kib(pid, "VmRSS:"); }

long peak_resident_kib(pid_t pid) { return status_kib(pid, "VmHWM:"); }

IoCounters io_counters(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  if (!io) throw std::runtime_error("no /proc io for process " + std::to_string(pid));
  IoCounters counters;
  for (std::string line; std::getline(io, line);) {
    if (line.starts_with("wchar:")) counters.wchar = std::stoull(line.substr(6));
    // The match is at the start of the line, so "cancelled_write_bytes:" is not taken for this
    // counter.
    if (line.starts_with("write_bytes:")) counters.write_bytes = std::stoull(line.substr(12));
  }
  return counters;
}

std::chrono::duration<double> cpu_time(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The last ')' is searched because the command name may itself hold brackets.
  const auto name_end = text.rfind(')');
  if (name_end == std::string::npos) throw std::runtime_error("no /proc stat for process " + std::to_string(pid));
  // The fields after the command name (which may hold blanks) start with field 3, the state;
  // utime and stime are fields 14 and 15.
  std::istringstream rest(text.substr(name_end + 2));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  // `fields[0]` is field 3, so fields 14 and 15 sit at 11 and 12. With 100 ticks a second, 200 +
  // 50 ticks make 2.5 s.
  const double ticks = static_cast<double>(std::stoull(fields.at(11)) + std::stoull(fields.at(12)));
  return std::chrono::duration<double>(ticks / static_cast<double>(::sysconf(_SC_CLK_TCK)));
}

namespace {

// The whole of a /proc file; a process that ends meanwhile gives what was read (never throws, as
// a stream's read of a vanished process does).
std::string read_whole(const std::filesystem::path& file) {
  std::string out;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buffer[4096];
  // Read until the end because /proc files do not tell their size beforehand.
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

// Field 3 (state) and field 5 (pgrp) of /proc/PID/stat; false when the process is gone.
bool read_state_and_group(const std::filesystem::path& stat_file, char& state, long& pgrp) {
  const std::string text = read_whole(stat_file);
  const auto name_end = text.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= text.size()) return false;
  // From "42 (a b) S 1 42" this leaves "S 1 42": state S, parent 1, group 42.
  std::istringstream rest(text.substr(name_end + 2));
  long ppid = 0;
  rest >> state >> ppid >> pgrp;
  return static_cast<bool>(rest);
}

// Field 4 (ppid) of /proc/PID/stat of a live process; false when it is gone or a zombie.
bool read_live_parent(const std::filesystem::path& stat_file, long& ppid) {
  const std::string text = read_whole(stat_file);
  const auto name_end = text.rfind(')');
  if (name_end == std::string::npos || name_end + 2 >= text.size()) return false;
  std::istringstream rest(text.substr(name_end + 2));
  char state = 0;
  rest >> state >> ppid;
  return static_cast<bool>(rest) && state != 'Z' && state != 'X';
}

template <class F>
void for_each_process(F&& f) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names are processes; entries such as "self" or "meminfo" are passed over.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    f(static_cast<pid_t>(std::stol(name)), entry.path());
  }
}

}  // namespace

// Each round builds a fresh list, so the result shows the last look only. With a `settle` of 0
// there is exactly one look.
std::vector<pid_t> live_group_members(pid_t pgid, std::chrono::milliseconds settle) {
  const auto until = std::chrono::steady_clock::now() + settle;
  for (;;) {
    std::vector<pid_t> out;
    for_each_process([&](pid_t pid, const std::filesystem::path& dir) {
      char state = 0;
      long pgrp = 0;
      // A zombie keeps its group until its parent reaps it, so counting it could hold the wait up
      // for the whole of `settle`.
      if (read_state_and_group(dir / "stat", state, pgrp) && pgrp == pgid && state != 'Z' && state != 'X') {
        out.push_back(pid);
      }
    });
    if (out.empty() || std::chrono::steady_clock::now() >= until) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// The caller is not left out: a test whose own command line holds `text` finds itself. As
// arguments are joined by NUL, "--port 0" does not match the two arguments "--port" and "0".
std::vector<pid_t> processes_with_cmdline_containing(std::string_view text) {
  std::vector<pid_t> out;
  for_each_process([&](pid_t pid, const std::filesystem::path& dir) {
    if (read_whole(dir / "cmdline").find(text) != std::string::npos) {
      out.push_back(pid);
    }
  });
  return out;
}

// Takes one snapshot of the parent links and then follows it from `root`, which is listed even
// when it has ended. A process whose parent has died is given a new parent and so drops out of the
// tree.
std::vector<pid_t> process_tree(pid_t root) {
  std::multimap<long, pid_t> children;
  for_each_process([&](pid_t pid, const std::filesystem::path& dir) {
    long ppid = 0;
    if (read_live_parent(dir / "stat", ppid)) children.emplace(ppid, pid);
  });
  std::vector<pid_t> out{root};
  // `out` grows while it is walked, hence the index instead of an iterator. If 10 started 11 and
  // 12, and 11 started 13, the 13 comes after both children.
  for (std::size_t i = 0; i < out.size(); ++i) {
    const auto [begin, end] = children.equal_range(out[i]);
    for (auto it = begin; it != end; ++it) out.push_back(it->second);
  }
  return out;
}

std::string proc_text(pid_t pid, std::string_view file) {
  return read_whole(std::filesystem::path("/proc") / std::to_string(pid) / file);
}

}  // namespace quelt::testing
