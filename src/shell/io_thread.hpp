#pragma once
// The one thread that runs the command channel, event delivery and the single-instance socket.

#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace quelt::shell {

/// An io_context with its own thread, running from construction until `stop`. Work on it runs
/// one handler at a time, so the channel's objects need no locks among themselves.
class IoThread {
 public:
  IoThread();
  /// Stops the thread (see `stop`).
  ~IoThread();
  IoThread(const IoThread&) = delete;
  IoThread& operator=(const IoThread&) = delete;

  boost::asio::io_context& context() { return io_; }

  /// Ends the loop and waits for the thread; work still queued is dropped. Idempotent; must not
  /// be called from the io thread itself.
  void stop();

 private:
  void run();

  boost::asio::io_context io_{1};
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::thread thread_;
};

}  // namespace quelt::shell
