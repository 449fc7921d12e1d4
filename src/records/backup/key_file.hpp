#pragma once
// The key file of an encrypted backup: a small pretty JSON file that carries the backup key off
// the computer and opens the backup again elsewhere. `open_key_file` and `check_key_file` make
// every check of its content; the record readers only read JSON. The key's fingerprint is the
// backup engines' (engines/restic/keys.hpp), handed in by the caller. No text made here ever
// holds the key: every failure is one fixed message.

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "records/record.hpp"

namespace quelt::records::backup {

/// "format" of every key file.
inline constexpr std::string_view kKeyFileFormat = "quelt-data-backup-key";
/// The only layout version this program reads and writes.
inline constexpr std::uint32_t kKeyFileVersion = 1;
/// A larger file is refused before it is read.
inline constexpr std::size_t kMaxKeyFileBytes = 65'536;
/// A backup key: this many random bytes, written as unpadded URL-safe base64.
inline constexpr std::size_t kBackupKeyBytes = 32;
/// The note every written key file carries for whoever finds it.
inline constexpr std::string_view kKeyFileNote =
    "Decryption key of an Quelt Secure Data encrypted backup. Open it in Quelt Secure Data (Backup & recovery > "
    "Restore > Import key file) to restore. Keep it offline and safe: anyone with this file and access to the bucket "
    "can read the backup, and without it the backup cannot be opened.";

/// The failure texts of reading a key file.
inline constexpr std::string_view kKeyFileUnopenedText = "The key file could not be opened.";
inline constexpr std::string_view kNotAKeyFileText = "This is not a Quelt Secure Data key file.";
inline constexpr std::string_view kNewerKeyFileText =
    "This key file was made by a newer version of Quelt Secure Data. Update the app.";
inline constexpr std::string_view kDamagedKeyFileText =
    "The key file is damaged: its key does not match its fingerprint.";
inline constexpr std::string_view kKeyFileWithoutBucketText = "The key file does not name a bucket.";

/// The kind of repository a key file names when it leaves "kind" out.
std::string default_repository_kind();

/// Where the backup was when its key file was made.
struct KeyFileRepository {
  /// "storage" (a bucket), "local" (a folder here) or "server" (a folder of a saved connection).
  std::string kind = default_repository_kind();
  std::string endpoint;
  std::string bucket;
  std::string prefix;
  std::string path;
  /// For "server": the connection's name and its kind label, "name (SFTP)".
  std::string server;
  friend bool operator==(const KeyFileRepository&, const KeyFileRepository&) = default;
};

}  // namespace quelt::records::backup

namespace quelt::records {

/// "kind" is left out when it is "storage", "path" and "server" when they are empty; on read
/// every key may be absent.
template <>
struct Codec<backup::KeyFileRepository> {
  static void read(TextReader& in, backup::KeyFileRepository& out);
  static void read(const Json& in, backup::KeyFileRepository& out);
  static void write(JsonWriter& w, const backup::KeyFileRepository& value);
};

}  // namespace quelt::records

namespace quelt::records::backup {

/// The content of a key file. Holds the backup key: never log it or put it into a message.
struct KeyFile {
  std::string format;
  std::uint32_t version = 0;
  std::string name;
  KeyFileRepository repository;
  std::string key;
  std::string fingerprint;
  /// Local time of writing, RFC 3339 with whole seconds and the local offset ("Z" for zero).
  std::string created_at;
  std::string note;
  friend bool operator==(const KeyFile&, const KeyFile&) = default;
};
constexpr auto record_layout(std::type_identity<KeyFile>) {
  using K = KeyFile;
  return record<K>("KeyFile", field<&K::format>("format"), field<&K::version>("version"), field<&K::name>("name"),
                   field<&K::repository>("repository"), field<&K::key>("key"), field<&K::fingerprint>("fingerprint"),
                   field<&K::created_at>("created_at"), field<&K::note>("note").defaulted());
}

/// What `backup_read_key_file` shows of a key file: everything but the key.
struct KeyFileSummary {
  std::string name;
  std::string kind;
  std::string endpoint;
  std::string bucket;
  std::string prefix;
  std::string path;
  std::string server;
  std::string fingerprint;
  std::string created_at;
  friend bool operator==(const KeyFileSummary&, const KeyFileSummary&) = default;
};
constexpr auto record_layout(std::type_identity<KeyFileSummary>) {
  using S = KeyFileSummary;
  return record<S>("KeyFileSummary", field<&S::name>("name"), field<&S::kind>("kind"), field<&S::endpoint>("endpoint"),
                   field<&S::bucket>("bucket"), field<&S::prefix>("prefix"), field<&S::path>("path"),
                   field<&S::server>("server"), field<&S::fingerprint>("fingerprint"),
                   field<&S::created_at>("created_at"));
}

/// The summary of an accepted key file.
KeyFileSummary summary_of(const KeyFile& file);

/// Computes the fingerprint of a key text (the engines' `key_fingerprint`).
using KeyFingerprint = std::string (*)(std::string_view key);

/// Reads and checks the key file at `path`: size (at most 65,536 bytes), UTF-8, then
/// `check_key_file`. Answers the file or the message of the first failing check. Changes nothing.
std::expected<KeyFile, std::string> open_key_file(const std::filesystem::path& path, KeyFingerprint fingerprint);

/// Checks key-file text: leading U+FEFF removed, one JSON `KeyFile`, "format", "version", the
/// key against its fingerprint (as `fingerprint` computes it), the repository's kind and bucket.
/// Answers the unchanged file or the message of the first failing check.
std::expected<KeyFile, std::string> check_key_file(std::string_view text, KeyFingerprint fingerprint);

/// The key file for a backup with the key's `fingerprint`, dated now in local time, with the
/// fixed note.
KeyFile make_key_file(std::string name, KeyFileRepository repository, std::string key, std::string fingerprint);
/// The same, dated `now` (the local offset in force at that moment).
KeyFile make_key_file(std::string name, KeyFileRepository repository, std::string key, std::string fingerprint,
                      std::time_t now);

/// `now` as local RFC 3339 text with whole seconds: "2025-03-01T09:15:30+01:00", "...Z" at UTC.
std::string local_rfc3339(std::time_t now);

/// The pretty text of the file followed by one line feed.
std::string key_file_text(const KeyFile& file);

/// Writes the key file to `path`, replacing it, owner-only (0600) and atomically. Throws
/// `AppError` (IoError) with the system's text, which names the path but never the key.
void save_key_file(const std::filesystem::path& path, const KeyFile& file);

}  // namespace quelt::records::backup
