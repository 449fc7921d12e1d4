/*
 * Turns release manifest text into a Manifest, and parses and orders semantic versions.
 * parse_manifest checks step by step and stops at the first failure, so a caller gets either a
 * complete manifest or one sentence saying why not. It uses parse_version only to validate: the
 * manifest keeps the version as text, and a comparison has to parse it again. The ordering relies
 * on the parser having refused leading zeros in numeric parts.
 */
#include "update/manifest.hpp"

#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace quelt::update {
namespace {

// A numeric part without leading zeros.
std::optional<std::uint64_t> number_part(std::string_view text) {
  // "0" passes, while "" and "01" are refused.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars reports a value beyond 64 bits as an error, and stops early at a foreign character,
  // so "1x" fails on the end check.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

bool is_identifier(std::string_view text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
    if (!ok) return false;
  }
  return true;
}

bool all_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  while (true) {
    const auto end = text.find(separator);
    // Yields at least one part, and keeps empty ones: "a..b" gives "a", "" and "b". Callers depend
    // on this to refuse stray separators, since an empty part is neither an identifier nor a
    // number.
    parts.push_back(text.substr(0, end));
    if (end == std::string_view::npos) return parts;
    text = text.substr(end + 1);
  }
}

std::optional<std::string> optional_text(const nlohmann::json& object, std::string_view key, bool& valid) {
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return std::nullopt;
  if (!it->is_string()) {
    // The flag is only ever cleared here, so one flag can collect the result of several calls. An
    // absent key or a JSON null is no error and leaves it alone.
    valid = false;
    return std::nullopt;
  }
  return it->get<std::string>();
}

}  // namespace

std::strong_ordering Version::operator<=>(const Version& other) const {
  if (auto c = major <=> other.major; c != 0) return c;
  if (auto c = minor <=> other.minor; c != 0) return c;
  if (auto c = patch <=> other.patch; c != 0) return c;
  // A version with a pre-release part comes before the same version without one.
  if (prerelease.empty() != other.prerelease.empty()) {
    return prerelease.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  }
  // The first differing identifier decides. Numbers compare by value, a number sorts before a
  // word, and words compare by character: 1.0.0-2 < 1.0.0-10 < 1.0.0-beta.
  for (std::size_t i = 0; i < prerelease.size() && i < other.prerelease.size(); ++i) {
    const auto& a = prerelease[i];
    const auto& b = other.prerelease[i];
    const bool a_number = all_digits(a);
    const bool b_number = all_digits(b);
    if (a_number && b_number) {
      // Comparing the digits as text avoids a conversion: "9" is shorter than "10" and so smaller,
      // and at equal length text order is numeric order.
      if (auto c = a.size() <=> b.size(); c != 0) return c;  // no leading zeros: longer is larger
      if (auto c = a.compare(b) <=> 0; c != 0) return c;
    } else if (a_number != b_number) {
      return a_number ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a.compare(b) <=> 0; c != 0) {
      return c;
    }
  }
  // With all shared identifiers equal, the longer list is the later version: 1.0.0-rc <
  // 1.0.0-rc.1.
  return prerelease.size() <=> other.prerelease.size();
}

std::optional<Version> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  // The build part must come off before the search for "-", because it may contain hyphens itself.
  // "v1.2.3-rc.1+b-5" loses "v" and "+b-5", then splits at the first hyphen into the core "1.2.3"
  // and the identifiers "rc" and "1".
  if (const auto plus = text.find('+'); plus != std::string_view::npos) {
    for (const auto part : split(text.substr(plus + 1), '.')) {
      if (!is_identifier(part)) return std::nullopt;
    }
    text = text.substr(0, plus);
  }
  Version version;
  if (const auto dash = text.find('-'); dash != std::string_view::npos) {
    for (const auto part : split(text.substr(dash + 1), '.')) {
      // Numeric identifiers go through number_part for its refusal of leading zeros, which the
      // comparison by length in operator<=> needs. Words such as "0a" are not affected.
      if (!is_identifier(part) || (all_digits(part) && !number_part(part))) return std::nullopt;
      version.prerelease.emplace_back(part);
    }
    text = text.substr(0, dash);
  }
  const auto core = split(text, '.');
  if (core.size() != 3) return std::nullopt;
  const auto major = number_part(core[0]);
  const auto minor = number_part(core[1]);
  const auto patch = number_part(core[2]);
  if (!major || !minor || !patch) return std::nullopt;
  version.major = *major;
  version.minor = *minor;
  version.patch = *patch;
  return version;
}

std::expected<Manifest, std::string> parse_manifest(std::string_view text) {
  const auto invalid = [](std::string_view why) {
    return std::unexpected(fmt::format("The update feed is not a valid release manifest: {}.", why));
  };
  if (text.size() > kMaxManifestBytes) return invalid("it is too large");
  // With exceptions turned off, malformed text comes back as a discarded value, which the next
  // line turns into an error.
  const auto json = nlohmann::json::parse(text, nullptr, false);
  if (json.is_discarded() || !json.is_object()) return invalid("it is not a JSON object");
  Manifest manifest;
  const auto version = json.find("version");
  if (version == json.end() || !version->is_string()) return invalid("it names no version");
  manifest.version = version->get<std::string>();
  if (!parse_version(manifest.version)) return invalid(fmt::format("\"{}\" is not a version", manifest.version));
  bool valid = true;
  manifest.notes = optional_text(json, "notes", valid);
  manifest.pub_date = optional_text(json, "pub_date", valid);
  if (!valid) return invalid("its notes or publication date are not text");
  const auto platforms = json.find("platforms");
  if (platforms == json.end() || !platforms->is_object()) return invalid("it lists no platforms");
  for (const auto& [target, entry] : platforms->items()) {
    const auto url = entry.is_object() ? entry.find("url") : entry.end();
    const auto signature = entry.is_object() ? entry.find("signature") : entry.end();
    // One incomplete entry refuses the whole manifest, even when it belongs to a target other than
    // the running one. An empty platforms object passes.
    if (!entry.is_object() || url == entry.end() || !url->is_string() || signature == entry.end() ||
        !signature->is_string()) {
      return invalid(fmt::format("the package of {} has no address or signature", target));
    }
    manifest.platforms[target] = {url->get<std::string>(), signature->get<std::string>()};
  }
  return manifest;
}

}  // namespace quelt::update
