#include "engines/process/group_records.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <system_error>
#include <vector>

#include "base/log.hpp"
#include "base/private_dir.hpp"

namespace quelt::engines {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kProcessLogTarget = "quelt_data_lib::engines::process";
/// A record is one short line; anything longer is not one of ours.
constexpr std::size_t kMaxRecordBytes = 256;

std::mutex folder_mutex;
std::optional<fs::path> record_folder;

std::string read_proc_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string text;
  std::getline(in, text);
  return text;
}

const std::string& boot_id() {
  static const std::string id = read_proc_text("/proc/sys/kernel/random/boot_id");
  return id;
}

template <class Int>
std::optional<Int> parse_number(std::string_view text) {
  Int value{};
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The fields of /proc/PID/stat after the command name (which may hold spaces and parentheses):
// the state is the first of them, field 3.
std::vector<std::string_view> stat_fields_after_name(std::string_view stat) {
  std::vector<std::string_view> fields;
  const auto close = stat.rfind(')');
  if (close == std::string_view::npos) return fields;
  stat.remove_prefix(close + 1);
  while (!stat.empty()) {
    while (!stat.empty() && stat.front() == ' ') stat.remove_prefix(1);
    const auto space = stat.find(' ');
    if (!stat.empty()) fields.push_back(stat.substr(0, space));
    if (space == std::string_view::npos) break;
    stat.remove_prefix(space);
  }
  return fields;
}

std::string proc_stat(pid_t pid) { return read_proc_text(fmt::format("/proc/{}/stat", pid)); }

// Field 5 (the process group) of a /proc/PID/stat text.
std::optional<pid_t> group_of_stat(std::string_view stat) {
  const auto fields = stat_fields_after_name(stat);
  if (fields.size() < 3) return std::nullopt;
  return parse_number<pid_t>(fields[2]);
}

// Whether some process of group `pgid` is still there (zombies included), by /proc.
bool group_has_members(pid_t pgid) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto pid = parse_number<pid_t>(entry.path().filename().string());
    if (!pid) continue;
    if (group_of_stat(proc_stat(*pid)) == pgid) return true;
  }
  return false;
}

struct GroupRecord {
  pid_t pgid = 0;
  ProcessIdentity leader;
};

// The record in `path`: a regular file of this user, at most `kMaxRecordBytes`, holding
// "{id} {start ticks} {boot id}" for the id of its name.
std::optional<GroupRecord> read_record(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st{};
  std::array<char, kMaxRecordBytes> buffer{};
  ssize_t n = -1;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
      static_cast<std::size_t>(st.st_size) <= buffer.size()) {
    n = ::read(fd, buffer.data(), buffer.size());
  }
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::istringstream line(std::string(buffer.data(), static_cast<std::size_t>(n)));
  GroupRecord record;
  if (!(line >> record.pgid >> record.leader.start_ticks >> record.leader.boot_id)) return std::nullopt;
  if (path.filename().string() != fmt::format("{}{}", kGroupRecordPrefix, record.pgid)) return std::nullopt;
  return record;
}

// A pidfd of the recorded leader when it is still that process; -1 otherwise. The identity is
// read again once the pidfd is open, so the pidfd cannot belong to a process that took the id
// in between.
int open_recorded_leader(const GroupRecord& record) {
  if (record.pgid <= 1 || record.pgid == ::getpid() || record.pgid == ::getpgrp()) return -1;
  if (process_identity(record.pgid) != record.leader) return -1;
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, record.pgid, 0));
  if (fd < 0) return -1;
  if (process_identity(record.pgid) != record.leader) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether process `pid` carries `marker` ("NAME=value") as an entry of its environment; false
// for a process of another user, whose environment cannot be read.
bool carries_marker(pid_t pid, std::string_view marker) {
  std::ifstream in(fmt::format("/proc/{}/environ", pid), std::ios::binary);
  if (!in) return false;
  std::string block(1, '\0');
  block.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  std::string entry(1, '\0');
  entry.append(marker);
  entry.push_back('\0');
  return block.find(entry) != std::string::npos;
}

bool leader_exited(int pid_fd) {
  pollfd p{pid_fd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

}  // namespace

void record_groups_in(std::optional<fs::path> folder) {
  std::scoped_lock lock(folder_mutex);
  record_folder = std::move(folder);
}

std::optional<fs::path> group_record_folder() {
  std::scoped_lock lock(folder_mutex);
  return record_folder;
}

std::string group_marker_entry(const fs::path& folder) {
  return fmt::format("{}={}", kGroupMarkerVariable, folder.lexically_normal().string());
}

std::optional<ProcessIdentity> process_identity(pid_t pid) {
  const std::string stat = proc_stat(pid);
  const auto fields = stat_fields_after_name(stat);
  // Field 22, the start time, is the 20th after the name.
  if (fields.size() < 20) return std::nullopt;
  const auto ticks = parse_number<std::uint64_t>(fields[19]);
  if (!ticks) return std::nullopt;
  return ProcessIdentity{*ticks, boot_id()};
}

std::optional<fs::path> write_group_record(pid_t leader) {
  const auto folder = group_record_folder();
  if (!folder) return std::nullopt;
  const auto identity = process_identity(leader);
  if (!identity || identity->boot_id.empty()) {
    log::get(kProcessLogTarget)->warn("The process group of a helper could not be recorded: its start time is unknown");
    return std::nullopt;
  }
  // The folder is the program's own (a link planted in its place is replaced) before a record
  // goes into it.
  if (auto prepared = prepare_work_folder(*folder); !prepared) {
    log::get(kProcessLogTarget)->warn("The process group of a helper could not be recorded: {}", prepared.error().display());
    return std::nullopt;
  }
  fs::path path = *folder / fmt::format("{}{}", kGroupRecordPrefix, leader);
  const std::string line = fmt::format("{} {} {}\n", leader, identity->start_ticks, identity->boot_id);
  // An older record of the same id can only be a stale one (the id is in use by this leader).
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  bool written = fd >= 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  const int error = errno;
  if (fd >= 0 && ::close(fd) != 0) written = false;
  if (!written) {
    log::get(kProcessLogTarget)->warn("The process group of a helper could not be recorded: {}", std::strerror(error));
    std::error_code ec;
    if (fd >= 0) fs::remove(path, ec);
    return std::nullopt;
  }
  return path;
}

void remove_group_record(const fs::path& record) {
  std::error_code ec;
  fs::remove(record, ec);
}

std::size_t end_recorded_groups(const fs::path& folder, std::chrono::milliseconds grace) {
  std::error_code ec;
  std::vector<fs::path> records;
  // Each group ended, with a pidfd of one of its processes: while that process lives (or is an
  // unreaped zombie), the group's id cannot name another group.
  struct Live {
    pid_t pgid;
    int pid_fd;
  };
  std::vector<Live> live;
  const auto ending = [&](pid_t pgid) { return std::ranges::any_of(live, [&](const Live& l) { return l.pgid == pgid; }); };
  if (fs::is_directory(fs::symlink_status(folder, ec))) {
    for (const auto& entry : fs::directory_iterator(folder, ec)) {
      if (!entry.path().filename().string().starts_with(kGroupRecordPrefix)) continue;
      records.push_back(entry.path());
      const auto record = read_record(entry.path());
      if (!record || ending(record->pgid)) continue;
      const int pid_fd = open_recorded_leader(*record);
      if (pid_fd < 0) continue;
      ::kill(-record->pgid, SIGTERM);
      live.push_back({record->pgid, pid_fd});
    }
  }
  // The helpers that carry the folder's marker, recorded or not. The marker is read again once
  // the pidfd is open, so the pidfd cannot belong to a process that took the id in between.
  const std::string marker = group_marker_entry(folder);
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const auto pid = parse_number<pid_t>(entry.path().filename().string());
    if (!pid || *pid == ::getpid() || !carries_marker(*pid, marker)) continue;
    const auto pgid = group_of_stat(proc_stat(*pid));
    if (!pgid || *pgid <= 1 || *pgid == ::getpgrp() || ending(*pgid)) continue;
    const int pid_fd = static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0));
    if (pid_fd < 0) continue;
    if (!carries_marker(*pid, marker) || group_of_stat(proc_stat(*pid)) != pgid) {
      ::close(pid_fd);
      continue;
    }
    ::kill(-*pgid, SIGTERM);
    live.push_back({*pgid, pid_fd});
  }

  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::ranges::any_of(live, [](const Live& l) { return !leader_exited(l.pid_fd); }) &&
         std::chrono::steady_clock::now() < deadline) {
    std::vector<pollfd> polls;
    for (const Live& l : live) {
      if (!leader_exited(l.pid_fd)) polls.push_back({l.pid_fd, POLLIN, 0});
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    ::poll(polls.data(), polls.size(), static_cast<int>(std::max<long long>(left, 0)));
  }
  for (const Live& l : live) {
    // A living process keeps the id its group's; once it is gone, the members left keep it (an id
    // cannot come round again within the grace), so only a group with members is signalled.
    if (!leader_exited(l.pid_fd) || group_has_members(l.pgid)) ::kill(-l.pgid, SIGKILL);
    ::close(l.pid_fd);
  }
  for (const auto& record : records) remove_group_record(record);
  if (!live.empty()) {
    log::get(kProcessLogTarget)->info("Ended {} helper process group(s) left running by an earlier stop", live.size());
  }
  return live.size();
}

}  // namespace quelt::engines
