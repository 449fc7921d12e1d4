#pragma once
// What the cloud-drive sign-in needs around the engine's "authorize": the scope text it is given,
// the token found in its output, the access token inside the token, text fields of the
// providers' JSON replies and the answer's JSON text. Pure functions.

#include <expected>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/app_error.hpp"
#include "records/backup/connections.hpp"

namespace quelt::engines {

inline constexpr std::string_view kNoAccessTokenText = "The sign-in did not return an access token.";

/// The third argument of "authorize": the compact JSON object {"scope": "drive" or
/// "drive.readonly"} for Google Drive, {"access_scopes": the OneDrive scopes} for OneDrive, in
/// unpadded URL-safe base64.
std::string sign_in_scopes(bool google_drive, bool read_only);

/// The token JSON text in the output of "authorize": the trimmed text between the first "--->"
/// and the first "<---" (the start or end of the output when a marker is missing) when it is a
/// JSON object with "access_token"; else that text as base64 (either alphabet, "=" ignored) of an
/// object whose "token" is a text beginning with "{" or an object (then written compactly).
std::optional<std::string> authorize_output_token(std::string_view output);

/// The "access_token" text of a token, or `Sync` `kNoAccessTokenText`.
std::expected<std::string, AppError> read_access_token(std::string_view token);

/// The text at a JSON pointer ("" the value itself); "" when nothing or no text is there.
std::string json_text_field(const nlohmann::json& value, std::string_view pointer);

/// The answer's JSON text; the writer's error as `SerializationError`.
std::expected<std::string, AppError> serialize_sign_in(records::SignInResult result);

}  // namespace quelt::engines
