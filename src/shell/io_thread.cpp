#include "shell/io_thread.hpp"

#include "base/log.hpp"

namespace quelt::shell {

IoThread::IoThread() : work_(boost::asio::make_work_guard(io_)), thread_([this] { run(); }) {}

IoThread::~IoThread() { stop(); }

void IoThread::run() {
  for (;;) {
    try {
      io_.run();
      return;
    } catch (const std::exception& e) {
      // One failing handler must not end the channel for every page.
      log::get("quelt_data_lib::shell")->error("A handler of the channel failed: {}", e.what());
    }
  }
}

void IoThread::stop() {
  work_.reset();
  io_.stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace quelt::shell
