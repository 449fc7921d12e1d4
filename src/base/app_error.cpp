/*
 * Builds the program's errors and their user-visible wording from one table that gives each kind a
 * name and a prefix. The constructor joins prefix and text once, and the display, page and
 * `what()` forms all read that stored result, while the debug form uses the kind's name instead.
 * ACL failures are recognised by searching their text for known phrases. The remaining helpers
 * word particular failures or settle missing and out-of-range values for their callers.
 */
#include "base/app_error.hpp"

#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/text.hpp"

namespace quelt {
namespace {

struct KindInfo {
  std::string_view name;
  std::string_view prefix;
};

// Indexed by the numeric value of `AppError::Kind`, so the rows must follow the enum's order:
// `IoError` is 7 and finds the eighth row, "IO error: ". A new kind needs its row at the same
// position.
constexpr std::array<KindInfo, 12> kKinds{{
    {"ProfileNotFound", "Profile not found: "},
    {"ProfileExists", "Profile already exists: "},
    {"InvalidCredentials", "Invalid credentials: "},
    {"ConnectionFailed", "Connection failed: "},
    {"S3Error", "S3 error: "},
    {"AccessDenied", "Access Denied: "},
    {"KeychainError", "Keychain error: "},
    {"IoError", "IO error: "},
    {"SerializationError", "Serialization error: "},
    {"ConfigError", "Configuration error: "},
    {"InvalidContent", "Invalid content: "},
    {"Sync", ""},
}};

// The index is not checked, so `kind` must be one of the declared enumerators.
const KindInfo& info(AppError::Kind kind) noexcept { return kKinds[static_cast<std::size_t>(kind)]; }

constexpr std::string_view kAclUnsupportedMessage =
    "ACL permissions are not supported for this bucket or provider. The bucket may use Object Ownership with ACLs "
    "disabled.";
constexpr std::string_view kAclAccessDeniedMessage =
    "Your credentials do not allow viewing or changing ACL permissions for this object.";

// Phrases must be written in lower case, since they are compared with text that has already been
// folded.
constexpr std::array<std::string_view, 10> kAclUnsupportedPhrases{
    "accesscontrollistnotsupported", "acl is not supported", "acls are not supported",
    "bucket does not allow acls",    "the bucket does not allow acls", "notimplemented",
    "not implemented",               "methodnotallowed",     "method not allowed",
    "xnotimplemented"};
// The space in " 403" keeps the digits from matching at the end of a longer number such as 1403.
constexpr std::array<std::string_view, 5> kAclDeniedPhrases{"accessdenied", "access denied", "forbidden",
                                                            "status code: 403", " 403"};

template <std::size_t N>
bool contains_any(std::string_view haystack, const std::array<std::string_view, N>& phrases) {
  for (auto phrase : phrases) {
    if (haystack.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

// `display_` reads the member `text_`, because the parameter has been moved from by then. This
// relies on `text_` being declared before `display_` in the class.
AppError::AppError(Kind kind, std::string text)
    : kind_(kind), text_(std::move(text)), display_(std::string(info(kind).prefix) + text_) {}

AppError AppError::from_io(const std::error_code& ec) { return io(ec.message()); }

// Takes the message of the error code rather than `what()`, which may also carry the paths
// involved.
AppError AppError::from_io(const std::filesystem::filesystem_error& e) { return io(e.code().message()); }

AppError AppError::from_json(const std::exception& e) { return serialization(e.what()); }

// Dumping the text as JSON adds the quotes and escapes inner quotes and line breaks, so the result
// stays on one line.
std::string AppError::debug() const { return fmt::format("{}({})", info(kind_).name, nlohmann::json(text_).dump()); }

nlohmann::json AppError::to_interface() const { return nlohmann::json(display_); }

std::string_view display_prefix(AppError::Kind kind) noexcept { return info(kind).prefix; }

std::string_view kind_name(AppError::Kind kind) noexcept { return info(kind).name; }

AppError make_sync_error(std::string_view text) { return {AppError::Kind::Sync, std::string(text)}; }

std::optional<AclErrorClass> classify_acl_error(std::string_view error_text) {
  const std::string folded = ascii_lower(error_text);
  // Tested first because a text can match both groups: "NotImplemented, status code: 403" must
  // come out as unsupported.
  if (contains_any(folded, kAclUnsupportedPhrases)) {
    return AclErrorClass{"unsupported", std::string(kAclUnsupportedMessage)};
  }
  if (contains_any(folded, kAclDeniedPhrases)) {
    return AclErrorClass{"access_denied", std::string(kAclAccessDeniedMessage)};
  }
  return std::nullopt;
}

AppError acl_text_to_app_error(std::string_view described) {
  if (auto cls = classify_acl_error(described)) return AppError::s3(std::move(cls->message));
  return AppError::s3(std::string(described));
}

std::string s3_service_error_text(std::optional<std::string_view> code, std::optional<std::string_view> message) {
  // An empty string counts as missing, so an empty code with the message "Slow down" gives
  // "S3Error: Slow down".
  const std::string_view c = code && !code->empty() ? *code : std::string_view("S3Error");
  const std::string_view m = message && !message->empty() ? *message : std::string_view("Request failed");
  return fmt::format("{}: {}", c, m);
}

const std::filesystem::path& require_download_destination(const std::optional<std::filesystem::path>& destination) {
  // An empty path is refused like a missing one. The reference returned below points into the
  // caller's optional, which must outlive its use.
  if (!destination || destination->empty()) {
    throw AppError::io("Missing download destination. Queue the download again.");
  }
  return *destination;
}

AppError retry_download_error(std::string_view error) {
  return AppError::s3(fmt::format("Retry download failed: {}", error));
}

AppError not_utf8_text_error() {
  return AppError::invalid_content("This object is not readable as UTF-8 text. Download it to inspect locally.");
}

std::uint64_t checked_object_size(std::int64_t size, std::string_view bucket, std::string_view key) {
  // Checked before the cast, which would turn -1 into 18446744073709551615; zero is a valid size.
  if (size < 0) {
    throw AppError::s3(fmt::format("S3 returned an invalid negative size for s3://{}/{}", bucket, key));
  }
  return static_cast<std::uint64_t>(size);
}

AppError missing_backup_key_error() {
  return make_sync_error(
      "The key of this encrypted backup is not on this computer. Import its key file under Restore.");
}

AppError private_key_open_error(std::string_view path, std::string_view error) {
  return make_sync_error(fmt::format("The private key {} could not be opened: {}", path, error));
}

AppError remote_write_error(std::string_view error) { return make_sync_error(fmt::format("Could not write: {}", error)); }

std::string for_example_suffix(const std::optional<std::string>& sample) {
  if (!sample) return {};
  return fmt::format(" (for example {})", *sample);
}

// A field that is set but empty is returned as it is; only an unset one becomes "name".
std::string default_sort_field(const std::optional<std::string>& field) { return field ? *field : "name"; }

std::optional<std::string> region_if_different(const std::optional<std::string>& detected,
                                               const std::optional<std::string>& configured) {
  // With "eu-west-1" detected and nothing configured the answer is "eu-west-1"; with nothing
  // detected it is none, whatever is configured.
  if (detected && (!configured || *configured != *detected)) return detected;
  return std::nullopt;
}

bool text_differs_if_set(const std::optional<std::string>& value, const std::optional<std::string>& stored) {
  if (!value) return false;
  // A set but empty `value` still differs from a missing `stored`.
  return !stored || *stored != *value;
}

}  // namespace quelt
