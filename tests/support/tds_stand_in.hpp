#pragma once
// A stand-in for SQL Server on a loopback port, speaking just enough TDS for the tests (SQL
// Server has no Debian package): it answers each pre-login with "encryption not supported" (or
// never, when silent), refuses every login with error 18456 or accepts it with a LOGINACK, and
// answers SQL batches with what the test's function returns (rows, errors, DONE tokens), or never.
// It records the encryption each pre-login offered and every statement it was sent.
//
// Threads: one of its own accepts and serves the connections one after another; the records are
// read under their mutex. The destructor ends every connection and joins the thread.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quelt::testing {

class TdsStandIn {
 public:
  /// The answer to one SQL batch: its token stream, or none at all (`hang`: the connection stays
  /// open and silent until the client leaves).
  struct Answer {
    std::string tokens;
    bool hang = false;
  };
  struct Options {
    bool silent = false;
    bool accept_login = false;
    std::function<Answer(const std::string& statement)> batches;
  };

  explicit TdsStandIn(Options options);
  ~TdsStandIn();
  TdsStandIn(const TdsStandIn&) = delete;
  TdsStandIn& operator=(const TdsStandIn&) = delete;

  [[nodiscard]] std::uint16_t port() const { return port_; }
  std::vector<int> offered();
  std::vector<std::string> statements();

  /// An ERROR token of `number` with `text`.
  static std::string error_token(std::int32_t number, std::string_view text);
  /// A DONE token, with its error bit when `error`.
  static std::string done_token(bool error = false);
  /// A result set of NVARCHAR columns, its rows, and its DONE.
  static std::string rows_tokens(const std::vector<std::string>& columns,
                                 const std::vector<std::vector<std::string>>& rows);

 private:
  void serve();
  void serve_client(int client);

  Options options_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<int> offered_;
  std::vector<std::string> statements_;
  std::vector<int> clients_;
  std::thread thread_;
};

}  // namespace quelt::testing
