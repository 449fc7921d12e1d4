#include "shell/window/window_log.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include <spdlog/details/null_mutex.h>
#include <spdlog/sinks/base_sink.h>

namespace quelt::shell::gtk {
namespace {

std::atomic<decltype(window_module::Host::log)> g_host_log{nullptr};

// Hands each finished message to the program, which lays the line out itself.
class HostSink final : public spdlog::sinks::base_sink<spdlog::details::null_mutex> {
 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    const auto log = g_host_log.load();
    if (!log) return;
    log(static_cast<window_module::LogLevel>(msg.level), msg.logger_name.data(), msg.logger_name.size(),
        msg.payload.data(), msg.payload.size());
  }
  void flush_() override {}
};

struct Loggers {
  std::mutex mutex;
  std::shared_ptr<HostSink> sink = std::make_shared<HostSink>();
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> by_target;
};

Loggers& loggers() {
  // Never destroyed: threads of GTK and WebKit may log while static objects are torn down.
  static auto* all = new Loggers;
  return *all;
}

}  // namespace

void connect_window_log(const window_module::Host& host) { g_host_log.store(host.log); }

std::shared_ptr<spdlog::logger> window_logger(std::string_view target) {
  auto& all = loggers();
  std::scoped_lock lock(all.mutex);
  if (const auto found = all.by_target.find(target); found != all.by_target.end()) return found->second;
  auto logger = std::make_shared<spdlog::logger>(std::string(target), all.sink);
  // The program's loggers filter by their own level.
  logger->set_level(spdlog::level::trace);
  all.by_target.emplace(std::string(target), logger);
  return logger;
}

}  // namespace quelt::shell::gtk
