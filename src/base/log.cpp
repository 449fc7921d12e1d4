#include "base/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <spdlog/details/fmt_helper.h>
#include <spdlog/details/null_mutex.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/rotating_file_sink.h>

#include "base/app_error.hpp"
#include "base/app_info.hpp"
#include "base/line_writer.hpp"

namespace quelt::log {
namespace {

constexpr std::string_view kPattern = "[%Y-%m-%d][%H:%M:%S][%n][%*] %v";

// Upper-case level names; spdlog's own are lower-case and call warnings "warning".
class LevelNameFlag final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    spdlog::details::fmt_helper::append_string_view(name(msg.level), dest);
  }
  [[nodiscard]] std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }

 private:
  static spdlog::string_view_t name(spdlog::level::level_enum level) {
    switch (level) {
      case spdlog::level::trace: return "TRACE";
      case spdlog::level::debug: return "DEBUG";
      case spdlog::level::info: return "INFO";
      case spdlog::level::warn: return "WARN";
      case spdlog::level::err: return "ERROR";
      case spdlog::level::critical: return "CRITICAL";
      default: return "OFF";
    }
  }
};

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::Error: return spdlog::level::err;
    case Level::Warning: return spdlog::level::warn;
    case Level::Info: return spdlog::level::info;
    case Level::Debug: return spdlog::level::debug;
    case Level::Trace: return spdlog::level::trace;
  }
  return spdlog::level::info;
}

// Standard output's writer: created on first use and never destroyed, since threads may still
// log while static objects are torn down at exit. At exit it is given a moment to write what
// is queued.
QueuedLineWriter& stdout_writer() {
  union Holder {
    Holder() : value(STDOUT_FILENO, kMaxQueuedStdoutBytes) {}
    ~Holder() {}
    QueuedLineWriter value;
  };
  static Holder holder;
  static const bool flushed_at_exit = [] {
    std::atexit([] { holder.value.drain(kStdoutExitWait); });
    return true;
  }();
  (void)flushed_at_exit;
  return holder.value;
}

// Log lines on standard output, queued for its writer: a logging thread never waits for
// whoever reads the output (the dist sink around it already serializes the calls).
class QueuedStdoutSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    stdout_writer().write(std::string(formatted.data(), formatted.size()));
  }
  void flush_() override {}
};

// The log file and the files it rotates into are owner-only: created so before spdlog opens
// them, and narrowed when an earlier version left them wider.
spdlog::file_event_handlers private_log_file_handlers() {
  spdlog::file_event_handlers handlers;
  handlers.before_open = [](const spdlog::filename_t& name) {
    const int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) ::close(fd);
  };
  handlers.after_open = [](const spdlog::filename_t&, std::FILE* file) {
    struct stat info {};
    const int fd = ::fileno(file);
    if (::fstat(fd, &info) == 0 && (info.st_mode & (S_IRWXG | S_IRWXO)) != 0) {
      ::fchmod(fd, info.st_mode & S_IRWXU);
    }
  };
  return handlers;
}

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  formatter->add_flag<LevelNameFlag>('*').set_pattern(std::string(kPattern));
  return formatter;
}

// Our own registry rather than spdlog's global one, so that nothing else in the process can
// drop or replace these loggers.
struct Registry {
  std::mutex mutex;
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  // Before logging starts nothing is even formatted.
  spdlog::level::level_enum level = spdlog::level::off;

  void apply_level(spdlog::level::level_enum new_level) {
    level = new_level;
    for (auto& [name, logger] : loggers) logger->set_level(level);
  }
};

Registry& registry() {
  // Never destroyed: threads and crash handlers may still log while static objects are torn
  // down at exit.
  union Holder {
    Holder() : value() {}
    ~Holder() {}
    Registry value;
  };
  static Holder holder;
  return holder.value;
}

}  // namespace

std::shared_ptr<spdlog::logger> get(std::string_view target) {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  if (auto found = reg.loggers.find(target); found != reg.loggers.end()) return found->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), reg.sink);
  logger->set_level(reg.level);
  // Each line is flushed so that the last lines before a crash are on disk.
  logger->flush_on(spdlog::level::trace);
  reg.loggers.emplace(std::string(target), logger);
  return logger;
}

void start_logging(const LogSettings& settings) {
  std::vector<spdlog::sink_ptr> outputs;
  if (settings.to_stdout) outputs.push_back(std::make_shared<QueuedStdoutSink>());
  if (settings.file) {
    try {
      outputs.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          settings.file->string(), kMaxLogFileBytes, kRotatedLogFiles, false, private_log_file_handlers()));
    } catch (const spdlog::spdlog_ex& e) {
      throw AppError::io(e.what());
    }
  }
  for (auto& output : outputs) output->set_formatter(make_formatter());

  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.sink->set_sinks(std::move(outputs));
  reg.apply_level(to_spdlog(settings.level));
}

void stop_logging() {
  auto& reg = registry();
  std::lock_guard lock(reg.mutex);
  reg.apply_level(spdlog::level::off);
  reg.sink->set_sinks({});
}

void print_line_first(std::string_view line) {
  std::string text(line);
  text += '\n';
  stdout_writer().write_first(std::move(text));
}

bool flush_stdout(std::chrono::milliseconds timeout) { return stdout_writer().drain(timeout); }

std::filesystem::path log_file_path(const std::filesystem::path& log_dir) {
  return log_dir / (std::string(kProductName) + ".log");
}

}  // namespace quelt::log
