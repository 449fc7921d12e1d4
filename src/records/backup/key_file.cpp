/*
 * Builds, writes, reads and checks the JSON key file that carries a backup key. On the way out,
 * `make_key_file` fills the fixed fields and the date, `key_file_text` renders them and
 * `save_key_file` puts the text on disk. On the way in, `open_key_file` reads a bounded number of
 * bytes and hands them to `check_key_file`, which refuses on the first failing check. The codec at
 * the top handles the nested repository part in both directions. The fingerprint function comes
 * from the caller, so no hashing happens here.
 */
#include "records/backup/key_file.hpp"

#include <fmt/format.h>

#include <array>
#include <fstream>

#include "base/atomic_file.hpp"
#include "base/text.hpp"

namespace quelt::records {
namespace {

using backup::KeyFileRepository;

// Used for reading only: `write` below spells out its keys by hand, so a new repository field has
// to be added in both places. Each field is defaulted, which lets a file with a missing key still
// read.
constexpr auto repository_layout() {
  using R = KeyFileRepository;
  return record<R>("KeyFileRepository", field<&R::kind>("kind").defaulted(),
                   field<&R::endpoint>("endpoint").defaulted(), field<&R::bucket>("bucket").defaulted(),
                   field<&R::prefix>("prefix").defaulted(), field<&R::path>("path").defaulted(),
                   field<&R::server>("server").defaulted());
}
constexpr auto kRepositoryLayout = repository_layout();

}  // namespace

void Codec<KeyFileRepository>::read(TextReader& in, KeyFileRepository& out) {
  detail::read_record(in, kRepositoryLayout.view(), &out);
}

void Codec<KeyFileRepository>::read(const Json& in, KeyFileRepository& out) {
  detail::read_record(in, kRepositoryLayout.view(), &out);
}

void Codec<KeyFileRepository>::write(JsonWriter& w, const KeyFileRepository& value) {
  w.begin_object();
  // Leaving out the default kind loses nothing, because a reader fills in the same default when
  // the key is absent.
  if (value.kind != backup::default_repository_kind()) {
    w.key("kind");
    w.string(value.kind);
  }
  w.key("endpoint");
  w.string(value.endpoint);
  w.key("bucket");
  w.string(value.bucket);
  w.key("prefix");
  w.string(value.prefix);
  if (!value.path.empty()) {
    w.key("path");
    w.string(value.path);
  }
  if (!value.server.empty()) {
    w.key("server");
    w.string(value.server);
  }
  w.end_object();
}

}  // namespace quelt::records

namespace quelt::records::backup {
namespace {

constexpr std::string_view kBase64UrlAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr int kSecondsPerMinute = 60;
constexpr int kMinutesPerHour = 60;

int base64url_value(char c) {
  const auto at = kBase64UrlAlphabet.find(c);
  return at == std::string_view::npos ? -1 : static_cast<int>(at);
}

// Strict unpadded URL-safe base64: no padding, nothing outside the alphabet, no length that
// leaves a lone character, and the unused low bits of the last character zero.
std::optional<std::string> base64url_decode(std::string_view text) {
  // Four characters carry three bytes, so a remainder of one character would hold only 6 bits, too
  // few for a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() * 3 / 4);
  // Only the low `bits` bits are still pending. Older bits stay above them until the unsigned
  // shift pushes them out, and the 0xFF mask keeps them from reaching the output.
  std::uint32_t buffer = 0;
  int bits = 0;
  for (const char c : text) {
    const int value = base64url_value(c);
    if (value < 0) return std::nullopt;
    buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
    }
  }
  // A 32-byte key takes 43 characters, which is 258 bits, so 2 bits are left over and the mask is
  // 3. Accepting nonzero leftovers would let several texts decode to the same bytes.
  if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

std::expected<std::string, std::string> read_bounded(const std::filesystem::path& path) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return std::unexpected(std::string(kKeyFileUnopenedText));
  if (size > kMaxKeyFileBytes) return std::unexpected(std::string(kNotAKeyFileText));
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::unexpected(std::string(kKeyFileUnopenedText));
  // The file may have grown since its size was read: never take more than one byte past the limit.
  std::string bytes(kMaxKeyFileBytes + 1, '\0');
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Reaching the end of a file shorter than the buffer sets the fail and end flags, which is the
  // normal case here. Only `bad()` means a real read error, and `gcount()` then gives the true
  // length.
  if (in.bad()) return std::unexpected(std::string(kKeyFileUnopenedText));
  bytes.resize(static_cast<std::size_t>(in.gcount()));
  if (bytes.size() > kMaxKeyFileBytes) return std::unexpected(std::string(kNotAKeyFileText));
  return bytes;
}

}  // namespace

std::string default_repository_kind() { return "storage"; }

KeyFileSummary summary_of(const KeyFile& file) {
  const auto& r = file.repository;
  // The values are matched by position and nearly all are strings, so a swapped pair would still
  // compile. Keep this order equal to the member order of `KeyFileSummary`.
  return KeyFileSummary{file.name, r.kind,   r.endpoint,       r.bucket,       r.prefix,
                        r.path,    r.server, file.fingerprint, file.created_at};
}

std::expected<KeyFile, std::string> open_key_file(const std::filesystem::path& path, KeyFingerprint fingerprint) {
  auto bytes = read_bounded(path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!is_valid_utf8(*bytes)) return std::unexpected(std::string(kNotAKeyFileText));
  return check_key_file(*bytes, fingerprint);
}

std::expected<KeyFile, std::string> check_key_file(std::string_view text, KeyFingerprint fingerprint) {
  while (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  // The reader's own text is dropped: it could quote a piece of the key.
  auto file = read_text<KeyFile>(text);
  if (!file || file->format != kKeyFileFormat) return std::unexpected(std::string(kNotAKeyFileText));
  // The version is tested before the key, so a file of another version gets the update message
  // instead of being called damaged.
  if (file->version != kKeyFileVersion) return std::unexpected(std::string(kNewerKeyFileText));
  const std::string_view key = trim_unicode_whitespace(file->key);
  const auto decoded = base64url_decode(key);
  // The order matters: `decoded` must hold a value before its size is read, and the fingerprint is
  // computed only for a key of the right length. It is taken over the trimmed key text, not the
  // decoded bytes, while the returned file keeps the key as it was written.
  if (!decoded || decoded->size() != kBackupKeyBytes || fingerprint(key) != file->fingerprint) {
    return std::unexpected(std::string(kDamagedKeyFileText));
  }
  // Only a storage repository needs a bucket. A kind that is not known here is answered as coming
  // from a newer version.
  const auto& kind = file->repository.kind;
  if (kind == "local" || kind == "server") return std::move(*file);
  if (kind == default_repository_kind()) {
    if (file->repository.bucket.empty()) return std::unexpected(std::string(kKeyFileWithoutBucketText));
    return std::move(*file);
  }
  return std::unexpected(std::string(kNewerKeyFileText));
}

std::string local_rfc3339(std::time_t now) {
  std::tm local{};
  localtime_r(&now, &local);
  std::array<char, 32> date{};
  std::strftime(date.data(), date.size(), "%Y-%m-%dT%H:%M:%S", &local);
  // `tm_gmtoff` counts seconds east of UTC, so 3600 becomes 60 minutes and prints as "+01:00".
  const long offset_minutes = local.tm_gmtoff / kSecondsPerMinute;
  if (offset_minutes == 0) return fmt::format("{}Z", date.data());
  // The sign is taken off first because division and remainder of a negative number would both be
  // negative. An offset of -210 minutes gives 210, then 3 and 30, printed as "-03:30".
  const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  return fmt::format("{}{}{:02}:{:02}", date.data(), offset_minutes < 0 ? '-' : '+', magnitude / kMinutesPerHour,
                     magnitude % kMinutesPerHour);
}

KeyFile make_key_file(std::string name, KeyFileRepository repository, std::string key, std::string fingerprint,
                      std::time_t now) {
  KeyFile file;
  file.format = std::string(kKeyFileFormat);
  file.version = kKeyFileVersion;
  file.name = std::move(name);
  file.repository = std::move(repository);
  // The fingerprint is stored as given and not compared with the key; a mismatched pair is refused
  // only when the file is read back.
  file.fingerprint = std::move(fingerprint);
  file.key = std::move(key);
  file.created_at = local_rfc3339(now);
  file.note = std::string(kKeyFileNote);
  return file;
}

KeyFile make_key_file(std::string name, KeyFileRepository repository, std::string key, std::string fingerprint) {
  return make_key_file(std::move(name), std::move(repository), std::move(key), std::move(fingerprint),
                       std::time(nullptr));
}

std::string key_file_text(const KeyFile& file) {
  auto text = write_pretty(file);
  // Only a text that is not UTF-8 fails to write, and the message names the key, not its value.
  if (!text) throw_unwritable(text.error());
  text->push_back('\n');
  return std::move(*text);
}

void save_key_file(const std::filesystem::path& path, const KeyFile& file) {
  // The whole text is built before the write begins, so a file that cannot be rendered throws
  // while `path` is still untouched.
  write_file_atomic(path, key_file_text(file));
}

}  // namespace quelt::records::backup
