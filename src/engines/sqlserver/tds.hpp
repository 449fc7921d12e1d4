#pragma once
// Our own client of SQL Server's TDS protocol (version 7.4), as much of it as the backups need:
// the pre-login with its encryption choice, TLS inside the pre-login packets (the server's
// certificate trusted as it is, or checked against the trusted roots and the host name), the
// LOGIN7 with a SQL Server login, one routing redirect, plain SQL batches, and the token stream
// of their answers (rows of the first result set as texts, errors and informational messages,
// DONE tokens). The instance port of a named instance is asked of the SQL Server Browser (the
// SQL Server Resolution Protocol over UDP). No TDS library: Debian's FreeTDS would bring a C
// library with configuration files of its own for the few messages the backups need.
//
// Locks: none; a `TdsClient` is used by one thread at a time and closes its socket when dropped.
// Threads: every call blocks the calling thread until its deadline; the waits look at the
// cancel signal at least every `kTdsPollSlice`.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::engines {

/// The waits of the client look at the cancel signal this often.
inline constexpr std::chrono::milliseconds kTdsPollSlice{100};
/// The TDS packet size the client asks for and sends with.
inline constexpr std::size_t kTdsPacketSize = 4096;
/// The SQL Server Browser's UDP port.
inline constexpr std::uint16_t kSqlBrowserPort = 1434;
/// The most bytes one answer may take (rows beyond what the backups ask for are refused).
inline constexpr std::size_t kMaxTdsAnswerBytes = 64 * 1024 * 1024;

/// The encryption values of the pre-login message.
enum class TdsEncryption : std::uint8_t { Off = 0, On = 1, NotSupported = 2, Required = 3 };

/// How one connection is made.
struct TdsConfig {
  std::string host;
  /// A named instance, whose port the SQL Server Browser tells; none: `port`.
  std::optional<std::string> instance;
  std::uint16_t port = 1433;
  /// The Browser's UDP port (1434; tests use their own).
  std::uint16_t browser_port = kSqlBrowserPort;
  std::string database = "master";
  std::string application = "Quelt Secure Data";
  TdsEncryption encryption = TdsEncryption::NotSupported;
  /// Whether the certificate is taken as it is; otherwise it is checked against `ca_file` and
  /// the host name.
  bool trust_certificate = true;
  std::filesystem::path ca_file;
  std::string user;
  std::string password;
};

/// A failure of the client.
struct TdsError {
  enum class Kind { Io, Tls, Server, Protocol, TimedOut, Cancelled };
  Kind kind = Kind::Io;
  std::string message;
  /// The server's error number (`Server` only).
  std::int32_t number = 0;
  /// Every error message of the answer (`Server` only), with their numbers.
  std::vector<std::pair<std::int32_t, std::string>> errors;
};

/// Rows of a result set, each a list of column texts (NULL and non-text columns are "").
using TdsRows = std::vector<std::vector<std::string>>;

class TdsClient {
 public:
  /// Resolves the host (and the instance's port through the Browser), connects over TCP to the
  /// addresses in turn (no Nagle), makes the pre-login, TLS as the encryption asks, and the login;
  /// a routing answer is followed once. Everything by `deadline`.
  static std::expected<TdsClient, TdsError> open(const TdsConfig& config,
                                                 std::chrono::steady_clock::time_point deadline,
                                                 std::stop_token cancel = {});

  TdsClient(TdsClient&&) noexcept;
  TdsClient& operator=(TdsClient&&) noexcept;
  TdsClient(const TdsClient&) = delete;
  TdsClient& operator=(const TdsClient&) = delete;
  ~TdsClient();

  /// Sends `statement` as one SQL batch and reads its whole answer: the rows of its first result
  /// set, or the server's errors (`Server`, the first error's number and text).
  std::expected<TdsRows, TdsError> run(std::string_view statement, std::chrono::steady_clock::time_point deadline,
                                       std::stop_token cancel = {});

  /// Whether the connection is encrypted after the login.
  [[nodiscard]] bool encrypted() const noexcept;

  /// The socket, TLS session and packet state of a connection (tds.cpp only).
  struct State;

 private:
  explicit TdsClient(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

/// The TCP port of `instance` on `host` as the SQL Server Browser answers it.
std::expected<std::uint16_t, TdsError> browse_instance_port(const std::string& host, std::uint16_t browser_port,
                                                            std::string_view instance,
                                                            std::chrono::steady_clock::time_point deadline,
                                                            std::stop_token cancel = {});

/// The LOGIN7 form of a password: each UTF-16 byte's halves swapped, then XOR 0xA5.
std::string tds_obscure_password(std::u16string_view password);
/// UTF-8 to UTF-16 and back (bad sequences become U+FFFD).
std::u16string utf8_to_utf16(std::string_view text);
std::string utf16le_to_utf8(std::string_view bytes);

}  // namespace quelt::engines
