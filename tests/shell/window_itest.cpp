// The real main window under a virtual X server and a private session bus, from the window
// module as the program loads it: neither the module nor the view exists while the window is
// hidden; once shown, the page loads from a loopback server, a link to another origin leaves
// the view, F1 reaches the guide item, a close
// request with a tray hides the window and the program goes on, a close while quitting ends the
// event loop.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.hpp"

extern char** environ;

namespace {

constexpr auto kRunLimit = std::chrono::seconds(90);
constexpr std::size_t kMaxRequestBytes = 64 * 1024;

bool servers_required() {
  const char* v = std::getenv("QUELT_REQUIRE_SERVERS");
  return v && std::string_view(v) == "1";
}

#ifdef QUELT_WINDOW_SMOKE
bool on_path(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// A file descriptor that closes itself.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// A tiny HTTP/1.1 server on 127.0.0.1: answers every request from a fixed function and records
// the request targets.
class LoopbackServer {
 public:
  using Answer = std::function<std::string(const std::string& target)>;

  explicit LoopbackServer(Answer answer) : answer_(std::move(answer)) {
    listener_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 16) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    socklen_t len = sizeof addr;
    ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackServer() {
    stop_ = true;
    ::shutdown(listener_.get(), SHUT_RDWR);
    thread_.join();
  }

  int port() const { return port_; }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> targets() const {
    std::scoped_lock lock(mutex_);
    return targets_;
  }
  int count(const std::string& target) const {
    const auto all = targets();
    return static_cast<int>(std::count(all.begin(), all.end(), target));
  }

 private:
  void serve() {
    while (!stop_) {
      Fd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (client.get() < 0) continue;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < kMaxRequestBytes) {
        pollfd p{client.get(), POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        const auto n = ::recv(client.get(), buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      const auto first_space = request.find(' ');
      const auto second_space = request.find(' ', first_space + 1);
      if (first_space == std::string::npos || second_space == std::string::npos) continue;
      const std::string target = request.substr(first_space + 1, second_space - first_space - 1);
      {
        std::scoped_lock lock(mutex_);
        targets_.push_back(target);
      }
      const std::string body = answer_(target);
      const std::string response = "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\n"
                                   "Cache-Control: no-store\r\nConnection: close\r\nContent-Length: " +
                                   std::to_string(body.size()) + "\r\n\r\n" + body;
      ::send(client.get(), response.data(), response.size(), MSG_NOSIGNAL);
    }
  }

  Answer answer_;
  Fd listener_;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> targets_;
  std::thread thread_;
};

struct RunResult {
  int exit_code = -1;
  bool timed_out = false;
  std::string output;
};

// Runs `args` in a process group of its own with standard output and error captured; the whole
// group is killed when it outlives `limit`.
RunResult run_captured(const std::vector<std::string>& args, std::chrono::seconds limit) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  Fd read_end(pipe_fds[0]);
  Fd write_end(pipe_fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, write_end.get(), STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);

  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (spawned != 0) throw std::runtime_error("cannot start " + args[0]);
  write_end.reset();

  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timed_out = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    pollfd p{read_end.get(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    const auto n = ::read(read_end.get(), buf, sizeof buf);
    if (n <= 0) break;
    result.output.append(buf, static_cast<std::size_t>(n));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Whatever the wrappers left behind in the group goes too.
  ::kill(-pid, SIGKILL);
  result.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// The "event ..." lines of the smoke program, in order, without the prefix.
std::vector<std::string> events_of(const std::string& output) {
  std::vector<std::string> events;
  std::stringstream lines(output);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("event ")) events.push_back(line.substr(6));
  }
  return events;
}

std::ptrdiff_t index_of(const std::vector<std::string>& events, const std::string& prefix) {
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].starts_with(prefix)) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

int occurrences(const std::string& text, const std::string& needle) {
  int n = 0;
  for (auto pos = text.find(needle); pos != std::string::npos; pos = text.find(needle, pos + 1)) ++n;
  return n;
}

#endif  // QUELT_WINDOW_SMOKE

TEST(WindowSmoke, PageLoadsLinksLeaveF1OpensGuideCloseHidesThenQuits) {
#ifndef QUELT_WINDOW_SMOKE
  if (servers_required()) FAIL() << "this build has no desktop window (GTK 3 / WebKitGTK 4.1 not found)";
  GTEST_SKIP() << "this build has no desktop window (GTK 3 / WebKitGTK 4.1 not found)";
#else
  for (const char* tool : {"dbus-run-session", "xvfb-run", "Xvfb"}) {
    if (!on_path(tool)) {
      if (servers_required()) FAIL() << tool << " is missing (scripts/setup installs it)";
      GTEST_SKIP() << tool << " is missing; run scripts/setup to test the window";
    }
  }

  LoopbackServer foreign([](const std::string&) { return std::string("<!doctype html><p>elsewhere</p>"); });
  const std::string away = foreign.origin() + "/away?signature=s";
  const std::string page = "<!doctype html><title>smoke</title><body><p>page</p>"
                           "<iframe src=\"" + foreign.origin() + "/frame\"></iframe><script>"
                           "fetch('/loaded').then(() => setTimeout(() => { location.href = '" + away + "'; }, 200));"
                           "</script></body>";
  LoopbackServer own([&](const std::string& target) { return target.starts_with("/?") ? page : std::string("ok"); });
  const std::string page_url = own.origin() + "/?token=0123abcd";

  quelt::testing::TempDir web_dir;
  const auto result = run_captured({"dbus-run-session", "--", "xvfb-run", "-a", "-s", "-screen 0 1280x1024x24",
                                    QUELT_WINDOW_SMOKE, page_url, web_dir.path().string()},
                                   kRunLimit);
  SCOPED_TRACE(result.output);
  if (std::getenv("QUELT_SHOW_WINDOW_OUTPUT")) std::fputs(result.output.c_str(), stdout);
  ASSERT_FALSE(result.timed_out);
  const auto events = events_of(result.output);
  ASSERT_EQ(index_of(events, "no-ui"), -1);
  EXPECT_EQ(index_of(events, "watchdog"), -1);
  EXPECT_EQ(result.exit_code, 0);

  // Created hidden, then shown; the page came from our server, and its script ran.
  ASSERT_GE(index_of(events, "created visible=0"), 0);
  // Until it was shown the window had no web view: the module was not loaded, nothing loaded,
  // no web process started.
  const auto hidden = index_of(events, "hidden children=0 module=0 url=<none>");
  ASSERT_GE(hidden, 0);
  EXPECT_LT(hidden, index_of(events, "loaded "));
  EXPECT_GE(index_of(events, "shown children=some module=1"), 0);
  EXPECT_GE(index_of(events, "loaded " + page_url + " visible=1"), 0);
  // The stopped navigation is no second page.
  EXPECT_EQ(occurrences(result.output, "event loaded "), 1);
  EXPECT_EQ(own.count("/?token=0123abcd"), 1) << "the page was loaded again";
  EXPECT_EQ(own.count("/loaded"), 1);

  // A frame may show another origin; the page itself may not, and the link goes to the desktop.
  EXPECT_EQ(foreign.count("/frame"), 1);
  EXPECT_GE(index_of(events, "external " + away), 0);
  EXPECT_EQ(index_of(events, "external " + foreign.origin() + "/frame"), -1);

  // F1 on the focused window is the guide item.
  const auto guide = index_of(events, "menu help-guide");
  ASSERT_GE(guide, 0) << "F1 did not reach the guide item";

  EXPECT_GE(index_of(events, "clipboard quelt clipboard \xe2\x9c\x93"), 0);
  // No notification service on the private bus: both fail, one warning says so.
  EXPECT_EQ(occurrences(result.output, "event notify failed"), 2);
  EXPECT_EQ(occurrences(result.output, "Notifications unavailable: "), 1);

  // Dialogs dismissed with Escape answer once each, as cancelled.
  EXPECT_EQ(occurrences(result.output, "event file-dialog chosen=0"), 1);
  EXPECT_EQ(occurrences(result.output, "event message-dialog yes=0"), 1);
  // The page's file dialog through the channel's shell service: the typed path is the answer.
  if (on_path("xdotool")) {
    const nlohmann::json picked = nlohmann::json::array({(web_dir.path() / "pick-me.txt").string()});
    EXPECT_EQ(occurrences(result.output, "event shell-dialog ok=1 " + picked.dump()), 1);
  } else {
    EXPECT_EQ(occurrences(result.output, "event shell-dialog ok=1 null"), 1);
  }

  // With a tray the close hides the window and the loop goes on; shown again, the same page.
  const auto closed_to_tray = index_of(events, "after-close visible=0 open=1 hidden_to_tray=1");
  ASSERT_GT(closed_to_tray, guide);
  EXPECT_GT(index_of(events, "presented visible=1 same_page=1"), closed_to_tray);
  // Quitting lets the close through and the loop ends with it.
  EXPECT_GE(index_of(events, "loop-ended code=0 open=0 found=0"), 0);
  // The channel's token never reaches the log.
  EXPECT_EQ(occurrences(result.output, "0123abcd"), occurrences(result.output, "event loaded "));
#endif
}

}  // namespace
