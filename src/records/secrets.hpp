#pragma once
// `SecretsData`, the whole of `secrets.json`: the credential store's fallback file, one member
// per entry kept there (entry name → secret text), pretty-printed. The credential store owns
// the file; it reads it afresh for every operation and writes it whole.

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>

#include "records/record.hpp"

namespace quelt::records {

/// The file's name in the data folder.
inline constexpr std::string_view kSecretsFile = "secrets.json";
/// The start of the error of a file that cannot be read as `SecretsData`.
inline constexpr std::string_view kSecretsParseError = "Failed to parse fallback secrets store: ";

/// The entries of the fallback store. For a profile the entry name is `secret_entry_name`.
struct SecretsData {
  std::map<std::string, std::string> secrets;
  friend bool operator==(const SecretsData&, const SecretsData&) = default;
};
constexpr auto record_layout(std::type_identity<SecretsData>) {
  return record<SecretsData>("SecretsData", field<&SecretsData::secrets>("secrets").defaulted());
}

/// Reads the file's whole content: empty or white space only is no entries; otherwise a
/// `SecretsData`, or the error "Failed to parse fallback secrets store: " and the reader's text
/// (the store reports it as a serialization error).
std::expected<SecretsData, std::string> read_secrets_file(std::string_view text);

/// The file's content: pretty, no line feed at the end.
std::expected<std::string, std::string> write_secrets_file(const SecretsData& data);

}  // namespace quelt::records
