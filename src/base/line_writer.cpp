#include "base/line_writer.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string_view>
#include <thread>

#include <fmt/format.h>

namespace quelt {
namespace {

using namespace std::chrono_literals;

// How long a closing writer waits for its queue to go out, and then for its thread to end.
constexpr auto kCloseDrainWait = 500ms;
constexpr auto kCloseThreadWait = 100ms;

// Writes all of `text`; false when the descriptor failed for good.
bool write_line_bytes(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t written = ::write(fd, text.data(), text.size());
    if (written > 0) {
      text.remove_prefix(static_cast<std::size_t>(written));
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Someone else made the descriptor non-blocking: wait for room as a blocking write would.
      pollfd ready{fd, POLLOUT, 0};
      if (::poll(&ready, 1, -1) < 0 && errno != EINTR) return false;
      continue;
    }
    return false;
  }
  return true;
}

}  // namespace

struct QueuedLineWriter::State {
  int fd;
  std::size_t max_queued_bytes;
  std::mutex mutex;
  std::condition_variable wake;
  std::condition_variable idle;
  std::deque<std::string> first;
  std::deque<std::string> lines;
  std::size_t queued_bytes = 0;
  std::uint64_t dropped_total = 0;
  std::uint64_t dropped_unreported = 0;
  bool writing = false;
  bool broken = false;
  bool stop = false;
  bool finished = false;
  std::thread thread;

  [[nodiscard]] bool nothing_waiting() const {
    return first.empty() && lines.empty() && dropped_unreported == 0 && !writing;
  }

  void run() {
    // A reader that went away makes the write fail with EPIPE rather than end the process.
    sigset_t pipe_signal;
    sigemptyset(&pipe_signal);
    sigaddset(&pipe_signal, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);

    std::unique_lock lock(mutex);
    for (;;) {
      wake.wait(lock, [&] { return stop || !first.empty() || !lines.empty() || dropped_unreported > 0; });
      if (stop) break;
      std::string text;
      if (!first.empty()) {
        text = std::move(first.front());
        first.pop_front();
      } else if (dropped_unreported > 0) {
        text = fmt::format("({} log lines were dropped: the output was not being read)\n", dropped_unreported);
        dropped_unreported = 0;
      } else {
        text = std::move(lines.front());
        lines.pop_front();
        queued_bytes -= text.size();
      }
      writing = true;
      lock.unlock();
      const bool written = write_line_bytes(fd, text);
      lock.lock();
      writing = false;
      if (!written) {
        // Nothing written later could arrive either.
        broken = true;
        dropped_total += lines.size();
        first.clear();
        lines.clear();
        queued_bytes = 0;
        dropped_unreported = 0;
      }
      if (nothing_waiting()) idle.notify_all();
    }
    finished = true;
    idle.notify_all();
  }
};

QueuedLineWriter::QueuedLineWriter(int fd, std::size_t max_queued_bytes) : state_(std::make_shared<State>()) {
  state_->fd = fd;
  state_->max_queued_bytes = max_queued_bytes;
  // The thread keeps the state alive for as long as it runs, also after the writer is gone.
  state_->thread = std::thread([state = state_] { state->run(); });
}

QueuedLineWriter::~QueuedLineWriter() {
  drain(std::chrono::duration_cast<std::chrono::milliseconds>(kCloseDrainWait));
  std::unique_lock lock(state_->mutex);
  state_->stop = true;
  state_->wake.notify_all();
  const bool ended = state_->idle.wait_for(lock, kCloseThreadWait, [&] { return state_->finished; });
  lock.unlock();
  if (ended) {
    state_->thread.join();
  } else {
    state_->thread.detach();
  }
}

void QueuedLineWriter::write(std::string line) {
  std::scoped_lock lock(state_->mutex);
  if (state_->broken) {
    ++state_->dropped_total;
    return;
  }
  state_->queued_bytes += line.size();
  state_->lines.push_back(std::move(line));
  // The oldest lines go first; the newest always stays, however long it is.
  while (state_->queued_bytes > state_->max_queued_bytes && state_->lines.size() > 1) {
    state_->queued_bytes -= state_->lines.front().size();
    state_->lines.pop_front();
    ++state_->dropped_total;
    ++state_->dropped_unreported;
  }
  state_->wake.notify_one();
}

void QueuedLineWriter::write_first(std::string line) {
  std::scoped_lock lock(state_->mutex);
  if (state_->broken) return;
  state_->first.push_back(std::move(line));
  state_->wake.notify_one();
}

bool QueuedLineWriter::drain(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  return state_->idle.wait_for(lock, timeout,
                               [&] { return state_->broken || state_->finished || state_->nothing_waiting(); });
}

std::uint64_t QueuedLineWriter::dropped() const {
  std::scoped_lock lock(state_->mutex);
  return state_->dropped_total;
}

}  // namespace quelt
