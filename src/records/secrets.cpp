/*
 * Turns the text of the fallback secrets file into entries and back, handing failures to the
 * caller as error text.
 */
#include "records/secrets.hpp"

#include <algorithm>

namespace quelt::records {

std::expected<SecretsData, std::string> read_secrets_file(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  // `all_of` is true for an empty range, so a zero-length file also takes this path.
  if (std::all_of(text.begin(), text.end(), blank)) return SecretsData{};
  auto data = read_text<SecretsData>(text);
  if (!data) return std::unexpected(std::string(kSecretsParseError) + data.error());
  return data;
}

std::expected<std::string, std::string> write_secrets_file(const SecretsData& data) { return write_pretty(data); }

}  // namespace quelt::records
