#pragma once
// The one error type of the command layer and the texts every user-visible failure uses.

#include <cerrno>
#include <cstdint>
#include <exception>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include <nlohmann/json_fwd.hpp>

namespace quelt {

/// errno as an error code; read right after the call that set it.
inline std::error_code errno_code() noexcept { return {errno, std::generic_category()}; }

/// The system's text for an errno value.
inline std::string errno_text(int error) { return std::generic_category().message(error); }

/// An error a command ends with. Each kind carries one text and displays it behind a fixed
/// prefix; `Sync` carries a whole ready sentence and displays it alone. Thrown by command
/// bodies and turned into the page's message at one place, the dispatcher.
class AppError : public std::exception {
 public:
  /// The kinds in their fixed tag order (0 to 11).
  enum class Kind : std::uint8_t {
    ProfileNotFound,
    ProfileExists,
    InvalidCredentials,
    ConnectionFailed,
    S3Error,
    AccessDenied,
    KeychainError,
    IoError,
    SerializationError,
    ConfigError,
    InvalidContent,
    Sync,
  };

  AppError(Kind kind, std::string text);

  static AppError profile_not_found(std::string text) { return {Kind::ProfileNotFound, std::move(text)}; }
  static AppError profile_exists(std::string text) { return {Kind::ProfileExists, std::move(text)}; }
  static AppError invalid_credentials(std::string text) { return {Kind::InvalidCredentials, std::move(text)}; }
  static AppError connection_failed(std::string text) { return {Kind::ConnectionFailed, std::move(text)}; }
  static AppError s3(std::string text) { return {Kind::S3Error, std::move(text)}; }
  static AppError access_denied(std::string text) { return {Kind::AccessDenied, std::move(text)}; }
  static AppError keychain(std::string text) { return {Kind::KeychainError, std::move(text)}; }
  static AppError io(std::string text) { return {Kind::IoError, std::move(text)}; }
  static AppError serialization(std::string text) { return {Kind::SerializationError, std::move(text)}; }
  static AppError config(std::string text) { return {Kind::ConfigError, std::move(text)}; }
  static AppError invalid_content(std::string text) { return {Kind::InvalidContent, std::move(text)}; }

  /// An operating-system or file-system failure: `IoError` with the system's own text.
  static AppError from_io(const std::error_code& ec);
  static AppError from_io(const std::filesystem::filesystem_error& e);
  /// A JSON reader or writer failure: `SerializationError` with the reader's text.
  static AppError from_json(const std::exception& e);

  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  [[nodiscard]] const std::string& text() const noexcept { return text_; }
  /// Prefix and text, e.g. "IO error: Missing storage directory". Never fails.
  [[nodiscard]] const std::string& display() const noexcept { return display_; }
  /// Kind name with the quoted text, e.g. `IoError("disk full")`, for logs of developers.
  [[nodiscard]] std::string debug() const;
  /// The page's form of the error: a JSON string holding the display text.
  [[nodiscard]] nlohmann::json to_interface() const;

  const char* what() const noexcept override { return display_.c_str(); }

  friend bool operator==(const AppError& a, const AppError& b) noexcept {
    return a.kind_ == b.kind_ && a.text_ == b.text_;
  }

 private:
  Kind kind_;
  std::string text_;
  std::string display_;
};

/// The prefix a kind displays before its text ("" for `Sync`).
std::string_view display_prefix(AppError::Kind kind) noexcept;
/// The kind's name as written in code, e.g. "ProfileNotFound".
std::string_view kind_name(AppError::Kind kind) noexcept;

/// A ready sentence that the user reads as it stands.
AppError make_sync_error(std::string_view text);

// ---- ACL failures -------------------------------------------------------------------------

/// What an ACL failure means to the user: `kind` is "unsupported" or "access_denied".
struct AclErrorClass {
  std::string kind;
  std::string message;
  friend bool operator==(const AclErrorClass&, const AclErrorClass&) = default;
};

/// Maps the text of an ACL failure to one of the two fixed sentences; none when neither group
/// of phrases occurs in it (ASCII case ignored; the unsupported group wins over access denied).
std::optional<AclErrorClass> classify_acl_error(std::string_view error_text);

/// `S3Error` for an ACL failure that has already been described as text: the classified
/// sentence when the text is recognised, the text itself otherwise.
AppError acl_text_to_app_error(std::string_view described);

// ---- S3 error answers ----------------------------------------------------------------------

/// "{code}: {message}" of a service error answer; a missing or empty code reads "S3Error",
/// a missing or empty message "Request failed".
std::string s3_service_error_text(std::optional<std::string_view> code, std::optional<std::string_view> message);

// ---- Shared constructors and small conversions ----------------------------------------------

/// A failure shown to the page as exactly its text, with no kind prefix (some commands answer
/// plain sentences rather than an `AppError`).
class PlainError : public std::exception {
 public:
  explicit PlainError(std::string text) : text_(std::move(text)) {}
  [[nodiscard]] const char* what() const noexcept override { return text_.c_str(); }
  [[nodiscard]] const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

/// The value of a library call, or its error thrown for the dispatcher (the way command bodies
/// end with a failure).
template <class T>
T value_or_throw(std::expected<T, AppError> outcome) {
  if (!outcome) throw std::move(outcome.error());
  return std::move(*outcome);
}
inline void value_or_throw(std::expected<void, AppError> outcome) {
  if (!outcome) throw std::move(outcome.error());
}

/// `ProfileNotFound` "No active profile" when no profile is active.
template <class Profile>
const Profile& require_active_profile(const std::optional<Profile>& active) {
  if (!active) throw AppError::profile_not_found("No active profile");
  return *active;
}

/// The destination of a queued download, or `IoError` when the job has none.
const std::filesystem::path& require_download_destination(const std::optional<std::filesystem::path>& destination);
/// `S3Error` "Retry download failed: {error}".
AppError retry_download_error(std::string_view error);
/// `InvalidContent` for object content that is not UTF-8 text.
AppError not_utf8_text_error();
/// The size the service reported, or `S3Error` when it is negative.
std::uint64_t checked_object_size(std::int64_t size, std::string_view bucket, std::string_view key);
/// `Sync`: the key of an encrypted backup is not in the credential store.
AppError missing_backup_key_error();
/// `Sync`: an SSH private key file could not be opened.
AppError private_key_open_error(std::string_view path, std::string_view error);
/// `Sync`: a write to a remote command failed.
AppError remote_write_error(std::string_view error);
/// " (for example {sample})", or "" without a sample.
std::string for_example_suffix(const std::optional<std::string>& sample);
/// The sort field of an object listing: the given one, else "name".
std::string default_sort_field(const std::optional<std::string>& field);
/// The detected region when it is set and the configured one is missing or different.
std::optional<std::string> region_if_different(const std::optional<std::string>& detected,
                                               const std::optional<std::string>& configured);
/// False when `value` is not set; otherwise whether `stored` is missing or differs.
bool text_differs_if_set(const std::optional<std::string>& value, const std::optional<std::string>& stored);

}  // namespace quelt
