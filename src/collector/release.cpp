/*
 * Obtains the collector's Linux build for an architecture and hands back its bytes only after they
 * match a checksum list signed with the release key. A build in a local folder comes first, then a
 * cached copy, then a download. On each path the list's signature is verified before a digest is
 * looked up in it, and the build is hashed before it is returned. The helpers report plain
 * reasons, which the callers wrap into messages that name the source.
 */
#include "collector/release.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <array>
#include <system_error>

#include "base/atomic_file.hpp"
#include "base/private_dir.hpp"
#include "base/text.hpp"
#include "credentials/file_io.hpp"
#include "net/http.hpp"
#include "records/backup/collector.hpp"
#include "base/minisign.hpp"

namespace quelt::collector {
namespace {

constexpr std::string_view kBuildPrefix = "quelt-data-collector-linux-";
constexpr std::string_view kUntrustedComment = "untrusted comment:";

// The next white-space-separated word of `text`, which is advanced past it.
std::string_view next_word(std::string_view& text) {
  // '\n' is missing because the caller has already cut the text into lines; '\r' counts as blank,
  // so a list with CRLF line ends reads the same.
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  std::size_t end = 0;
  while (end < text.size() && !blank(text[end])) ++end;
  // Empty when nothing but blanks was left, which the caller takes as a missing column.
  const std::string_view word = text.substr(0, end);
  text.remove_prefix(end);
  return word;
}

// The body of a GET, or the reason it could not be had.
std::expected<std::string, std::string> download_bytes(net::HttpTransport& transport, const std::string& url,
                                                       std::size_t limit) {
  net::HttpRequest request;
  request.method = net::Method::Get;
  request.url = url;
  request.timeouts.connect = kReleaseConnectTimeout;
  request.timeouts.total = kReleaseRequestTimeout;
  auto response = transport.send(std::move(request));
  if (!response) return std::unexpected(response.error().message);
  const int status = (*response)->status();
  // Only 400 to 599 is refused here. A body under another status is returned as it is, and then
  // has to pass the caller's signature or checksum test.
  if (status >= 400 && status <= 599) return std::unexpected(fmt::format("{} answered HTTP status {}", url, status));
  // `limit` is the caller's bound for this kind of file: `kMaxSumsBytes` for the list and its
  // signature, `kMaxBuildBytes` for a build.
  auto body = net::read_body(**response, limit);
  if (!body) return std::unexpected(body.error().message);
  return std::move(*body);
}

AppError download_error(std::string_view release_link, std::string_view reason) {
  return make_sync_error(
      fmt::format("Downloading the collector from {} failed: {}. This computer needs to reach the Quelt Secure Data "
                  "release site; or install the collector on the server with the one-line installer.",
                  release_link, reason));
}

// The release folder's checksum list and its signature, verified.
std::expected<std::string, AppError> release_sums(const BuildSources& sources) {
  // The caller must have checked that `release_link` is set. File names are appended to it
  // directly, so the link has to end with its own separator.
  const std::string& link = *sources.release_link;
  auto sums = download_bytes(*sources.transport, link + std::string(records::backup::kReleaseSumsName), kMaxSumsBytes);
  if (!sums) return std::unexpected(download_error(link, sums.error()));
  auto signature =
      download_bytes(*sources.transport, link + std::string(records::backup::kReleaseSumsSignatureName), kMaxSumsBytes);
  if (!signature) return std::unexpected(download_error(link, signature.error()));
  // The signature covers the bytes as downloaded, so it is verified before the conversion to UTF-8
  // below, which may replace some of them.
  if (auto verified = verify_release_sums(*sums, *signature, sources.pubkey_setting); !verified) {
    return std::unexpected(unsigned_sums_error(link, verified.error()));
  }
  return to_utf8_lossy(*sums);
}

// A local build, checked against the signed list beside it or the release
// folder's.
std::expected<std::string, AppError> checked_local_build(const BuildSources& sources, const std::filesystem::path& path,
                                                         std::string_view name) {
  // The build is read once, and these same bytes are hashed and returned, so a change to the file
  // after this read cannot slip in between the check and the use.
  auto bytes = credentials::read_whole_file(path);
  if (!bytes) return std::unexpected(AppError::from_io(bytes.error()));
  const auto folder = path.parent_path();
  auto sums = credentials::read_whole_file(folder / records::backup::kReleaseSumsName);
  auto signature = credentials::read_whole_file(folder / records::backup::kReleaseSumsSignatureName);
  std::string list;
  // Both files must be readable for the local list to count; with either one absent, the release
  // folder's list is used instead. A local pair whose signature fails ends the call and does not
  // fall back to the download.
  if (sums && signature) {
    if (auto verified = verify_release_sums(*sums, *signature, sources.pubkey_setting); !verified) {
      return std::unexpected(unsigned_sums_error(folder.string(), verified.error()));
    }
    list = to_utf8_lossy(*sums);
  } else if (sources.release_link) {
    auto fetched = release_sums(sources);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    list = std::move(*fetched);
  } else {
    return std::unexpected(make_sync_error(
        fmt::format("The collector build {} cannot be checked: its folder holds no signed checksum list ({} and {}), "
                    "and this copy of Quelt Secure Data has no release link to fetch one. Nothing was installed.",
                    path.string(), records::backup::kReleaseSumsName, records::backup::kReleaseSumsSignatureName)));
  }
  const auto digest = published_checksum(list, name);
  // A build that the list does not name is refused just like one with a different digest. The
  // digests are compared as text, so the list must use the letter case that `append_hex` writes.
  if (!digest || *digest != sha256_hex(*bytes)) {
    return std::unexpected(make_sync_error(fmt::format(
        "The collector build {} does not match the signed checksum list. Nothing was installed.", path.string())));
  }
  return std::move(*bytes);
}

}  // namespace

std::expected<std::string, AppError> collector_arch(std::string_view machine) {
  // Trimming lets raw command output with its line end be passed in. The match is exact, and the
  // aliases are folded into the spelling used in build names: "amd64" becomes "x86_64".
  const std::string_view word = trim_unicode_whitespace(machine);
  if (word == "x86_64" || word == "amd64") return "x86_64";
  if (word == "aarch64" || word == "arm64" || word == "armv8l") return "aarch64";
  return std::unexpected(make_sync_error(
      fmt::format("The collector is made for x86_64 and ARM64 Linux servers; this server is {}.", word)));
}

std::string collector_build_name(std::string_view arch) { return fmt::format("{}{}", kBuildPrefix, arch); }

// Each line is read as a digest, blanks and a file name. The first line with that name wins, and
// lines with fewer than two words are skipped. From "ab12  *tool" the name "tool" yields "ab12",
// since leading '*' marks, which sha256sum writes for binary mode, are dropped.
std::optional<std::string> published_checksum(std::string_view list, std::string_view file_name) {
  while (!list.empty()) {
    const auto end = list.find('\n');
    // Without a further '\n', `end` is npos and this takes all the rest, so an unterminated last
    // line is still read.
    std::string_view line = list.substr(0, end);
    list = end == std::string_view::npos ? std::string_view{} : list.substr(end + 1);
    const std::string_view digest = next_word(line);
    std::string_view name = next_word(line);
    if (digest.empty() || name.empty()) continue;
    while (name.starts_with('*')) name.remove_prefix(1);
    if (name == file_name) return std::string(digest);
  }
  return std::nullopt;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest.data(), &length, EVP_sha256(), nullptr);
  std::string text;
  // SHA-256 fills 32 of the buffer's bytes, so `length` limits the text to 64 hexadecimal
  // characters.
  append_hex(std::string_view(reinterpret_cast<const char*>(digest.data()), length), text);
  return text;
}

std::optional<std::filesystem::path> find_collector_build(const std::optional<std::filesystem::path>& binaries_folder,
                                                          const std::optional<std::filesystem::path>& resource_folder,
                                                          std::string_view arch) {
  const std::string name = collector_build_name(arch);
  // The order decides: a build in the binaries folder hides one of the same name in the resource
  // folder.
  for (const auto& folder : {binaries_folder, resource_folder}) {
    if (!folder) continue;
    std::error_code ec;
    const auto path = *folder / name;
    // The `error_code` overload makes a missing or unreadable path count as not found where the
    // other would throw.
    if (std::filesystem::is_regular_file(path, ec)) return path;
  }
  return std::nullopt;
}

std::optional<std::string> release_key_line(std::string_view pubkey_setting) {
  const auto key_file = decode_base64(trim_unicode_whitespace(pubkey_setting));
  // The whole key file must parse first, so a line is handed out only from a key that
  // `verify_release_sums` could use as well.
  if (!key_file || !parse_minisign_key(*key_file)) return std::nullopt;
  std::string_view rest = *key_file;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = trim_unicode_whitespace(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // Returned as an owned string, because `line` points into `key_file`, which ends with this
    // function.
    if (!line.empty() && !line.starts_with(kUntrustedComment)) return std::string(line);
  }
  return std::nullopt;
}

std::expected<void, std::string> verify_release_sums(std::string_view sums, std::string_view signature,
                                                     std::string_view pubkey_setting) {
  // The setting holds the whole minisign key file in Base64, not just its key line, so it is
  // decoded here before it is parsed.
  const auto key_file = decode_base64(trim_unicode_whitespace(pubkey_setting));
  if (!key_file) return std::unexpected("the release key setting is not Base64");
  const auto key = parse_minisign_key(*key_file);
  if (!key) return std::unexpected(key.error());
  const auto parsed = parse_minisign_signature(signature);
  if (!parsed) return std::unexpected(parsed.error());
  return verify_minisign(*key, *parsed, sums);
}

AppError unsigned_sums_error(std::string_view where, std::string_view reason) {
  return make_sync_error(
      fmt::format("The collector's checksum list from {} is not signed with the Quelt Secure Data release key ({}). "
                  "Nothing was installed.",
                  where, reason));
}

std::expected<std::string, AppError> obtain_collector_build(const BuildSources& sources, std::string_view arch) {
  const std::string name = collector_build_name(arch);
  // A local build settles the call either way: if its check fails, that error is returned and no
  // download is tried.
  if (const auto local = find_collector_build(sources.binaries_folder, sources.resource_folder, arch)) {
    return checked_local_build(sources, *local, name);
  }
  if (!sources.release_link) {
    return std::unexpected(
        make_sync_error("This copy of Quelt Secure Data has no release link to download the collector from. Install it "
                        "on the server with the one-line installer, then pair with the code it shows."));
  }
  const std::string& link = *sources.release_link;
  // The list is fetched anew on each call that gets here, even when the build is cached, so a
  // cached build is used only while the current list still names its digest.
  auto list = release_sums(sources);
  if (!list) return std::unexpected(std::move(list.error()));
  const auto digest = published_checksum(*list, name);
  if (!digest) return std::unexpected(download_error(link, fmt::format("{} is not in the published checksums", name)));

  const auto cached_path = sources.cache_folder / name;
  // The cached file is hashed again on each use. An absent, damaged or outdated copy simply leads
  // to the download below.
  if (auto cached = credentials::read_whole_file(cached_path); cached && sha256_hex(*cached) == *digest) {
    return std::move(*cached);
  }
  auto bytes = download_bytes(*sources.transport, link + name, kMaxBuildBytes);
  if (!bytes) return std::unexpected(download_error(link, bytes.error()));
  if (sha256_hex(*bytes) != *digest) {
    return std::unexpected(make_sync_error(
        "The downloaded collector is damaged (its checksum differs from the published one); try again."));
  }
  // The cache only saves a later download; a failure to keep it is no failure
  // of the install.
  try {
    // Reached only with bytes that matched the digest, so a download that failed the check never
    // replaces the cached file. The results are ignored and exceptions swallowed, since the build
    // is already in memory.
    if (prepare_work_folder(sources.cache_folder)) write_file_atomic(cached_path, *bytes);
  } catch (...) {
  }
  return std::move(*bytes);
}

}  // namespace quelt::collector
