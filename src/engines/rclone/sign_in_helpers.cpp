/*
 * Writes the scope request for the engine's "authorize" and gets the token back out of what it
 * prints. `authorize_output_token` accepts the token as plain JSON or wrapped in base64 and
 * returns JSON text, the form `read_access_token` takes. Only the plain form is checked for
 * "access_token" there, so `read_access_token` can still fail on an unwrapped one. Malformed JSON
 * ends as an empty result or an error value, not as an exception.
 */
#include "engines/rclone/sign_in_helpers.hpp"

#include <nlohmann/json.hpp>

#include "base/text.hpp"
#include "engines/rclone/remote_settings.hpp"
#include "records/record.hpp"
#include "s3/crypto.hpp"

namespace quelt::engines {
namespace {

// Either alphabet; none on any other character; bits left over at the end are dropped.
std::optional<std::string> base64_either_decode(std::string_view text) {
  while (text.ends_with('=')) text.remove_suffix(1);
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (const char c : text) {
    // Stays -1 for a character of neither alphabet, a line break inside the text included, and the
    // whole decoding then fails.
    int v = -1;
    if (c >= 'A' && c <= 'Z')
      v = c - 'A';
    else if (c >= 'a' && c <= 'z')
      v = c - 'a' + 26;
    else if (c >= '0' && c <= '9')
      v = c - '0' + 52;
    else if (c == '+' || c == '-')
      v = 62;
    else if (c == '/' || c == '_')
      v = 63;
    if (v < 0) return std::nullopt;
    // Old bits may run off the top of `buffer`, but they were already written out. "TWE" holds 19,
    // 22 and 4: after 12 bits "M" is written and 4 bits wait, after 6 more "a" is written and the
    // last 2 are dropped.
    buffer = (buffer << 6) | static_cast<unsigned>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  return out;
}

std::optional<nlohmann::json> parse_json(std::string_view text) {
  // With `false` the parser returns a discarded value instead of throwing.
  auto value = nlohmann::json::parse(text, nullptr, false);
  if (value.is_discarded()) return std::nullopt;
  return value;
}

}  // namespace

std::string sign_in_scopes(bool google_drive, bool read_only) {
  nlohmann::json request = nlohmann::json::object();
  if (google_drive) {
    request["scope"] = read_only ? kGoogleDriveReadOnlyScope : kGoogleDriveScope;
  } else {
    request["access_scopes"] = read_only ? kOnedriveReadOnlyScopes : kOnedriveScopes;
  }
  return s3::base64url_unpadded(request.dump());
}

std::optional<std::string> authorize_output_token(std::string_view output) {
  const auto open = output.find("--->");
  const std::size_t start = open == std::string_view::npos ? 0 : open + 4;
  const auto close = output.find("<---");
  const std::size_t end = close == std::string_view::npos ? output.size() : close;
  // Both markers are searched from the beginning, so the closing one can stand before the opening
  // one; the subtraction below would then wrap around.
  if (end < start) return std::nullopt;
  const std::string_view text = trim_unicode_whitespace(output.substr(start, end - start));
  // No base64 alphabet has "{", so the first character decides the form. Text that begins with it
  // but fails the check is not tried as base64.
  if (text.starts_with('{')) {
    const auto value = parse_json(text);
    // Returns the text as printed, not written anew, so fields and spacing stay as they came.
    if (value && value->is_object() && value->contains("access_token")) return std::string(text);
    return std::nullopt;
  }
  const auto decoded = base64_either_decode(text);
  if (!decoded) return std::nullopt;
  const auto blob = parse_json(*decoded);
  if (!blob || !blob->is_object() || !blob->contains("token")) return std::nullopt;
  const auto& token = (*blob)["token"];
  // Of a token held as text only the first character is checked; whether it parses shows in
  // `read_access_token`.
  if (token.is_string() && token.get_ref<const std::string&>().starts_with('{')) return token.get<std::string>();
  if (token.is_object()) return token.dump();
  return std::nullopt;
}

std::expected<std::string, AppError> read_access_token(std::string_view token) {
  const auto value = parse_json(token);
  if (!value || !value->is_object()) return std::unexpected(make_sync_error(kNoAccessTokenText));
  const auto it = value->find("access_token");
  if (it == value->end() || !it->is_string()) return std::unexpected(make_sync_error(kNoAccessTokenText));
  return it->get<std::string>();
}

std::string json_text_field(const nlohmann::json& value, std::string_view pointer) {
  // The pointer's constructor throws on such text, so it is turned away first. The `catch` below
  // is still needed for a bad escape such as "/a~2".
  if (!pointer.empty() && !pointer.starts_with('/')) return {};
  try {
    const nlohmann::json::json_pointer at{std::string(pointer)};
    if (!value.contains(at)) return {};
    const auto& found = value.at(at);
    return found.is_string() ? found.get<std::string>() : std::string();
  } catch (const nlohmann::json::exception&) {
    return {};
  }
}

std::expected<std::string, AppError> serialize_sign_in(records::SignInResult result) {
  const records::SignInResult consumed = std::move(result);
  auto text = records::write_compact(consumed);
  if (!text) return std::unexpected(AppError::serialization(text.error()));
  return std::move(*text);
}

}  // namespace quelt::engines
