#pragma once
// The release manifest `latest.json`: the newest release's version, notes, publication time and
// one package (address and minisign signature) per update target; and the comparison of
// semantic versions that says whether it is newer than the running program.

#include <compare>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quelt::update {

/// A semantic version: MAJOR.MINOR.PATCH, an optional "-" pre-release and "+" build part; a
/// leading "v" is accepted. Ordered by the precedence rules of semantic versioning (the build
/// part plays no role).
struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> prerelease;

  std::strong_ordering operator<=>(const Version& other) const;
  bool operator==(const Version& other) const { return (*this <=> other) == 0; }
};

std::optional<Version> parse_version(std::string_view text);

struct ReleasePackage {
  /// The package's https address.
  std::string url;
  /// The minisign signature file's text, Base64 as the manifest carries it.
  std::string signature;
};

struct Manifest {
  std::string version;
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::map<std::string, ReleasePackage> platforms;
};

/// The largest manifest read.
inline constexpr std::size_t kMaxManifestBytes = 1024 * 1024;

/// Reads the manifest. Refused: text that is not a JSON object, a missing or invalid `version`,
/// `notes` or `pub_date` that are not text, `platforms` that is not an object of objects with
/// `url` and `signature` texts. The error is a sentence for the user.
std::expected<Manifest, std::string> parse_manifest(std::string_view text);

}  // namespace quelt::update
