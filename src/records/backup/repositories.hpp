#pragma once
// Encrypted backups known on this computer (`Repository`) and the central-report settings
// (`Reporting`), both kept in the plan store, with the answers that list or return them. The
// store's limits and uniqueness rules are kept by the code that adds records, not the reader.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "records/backup/places.hpp"
#include "records/record.hpp"

namespace quelt::records {

/// The plan store holds at most this many encrypted backups.
inline constexpr std::size_t kMaxRepositories = 200;

/// One encrypted backup; its key is in the credential store under "backup-key-" and the id.
struct Repository {
  std::string id;
  std::string name;
  /// Read through the untagged fallback (a bare `QueltPlace` of older files is a storage
  /// place); always written tagged.
  SavedPlace place;
  /// "XXXX-XXXX-XXXX" of upper-case hexadecimal digits.
  std::string fingerprint;
  std::int64_t created_at = 0;
  std::optional<std::int64_t> key_saved_at;
  bool imported = false;
  friend bool operator==(const Repository&, const Repository&) = default;
};
constexpr auto record_layout(std::type_identity<Repository>) {
  using R = Repository;
  return record<R>("Repository", field<&R::id>("id"), field<&R::name>("name"), field<&R::place>("place"),
                   field<&R::fingerprint>("fingerprint"), field<&R::created_at>("created_at"),
                   field<&R::key_saved_at>("key_saved_at").defaulted(), field<&R::imported>("imported").defaulted());
}

/// This computer's report settings and the outcome of its last report; every key defaulted.
struct Reporting {
  /// Written bare, not tagged; none: central reports are off.
  std::optional<QueltPlace> place;
  std::string machine_id;
  /// "" means the host name.
  std::string machine_name;
  std::optional<std::int64_t> last_published_at;
  std::optional<std::string> last_error;
  friend bool operator==(const Reporting&, const Reporting&) = default;
};
constexpr auto record_layout(std::type_identity<Reporting>) {
  using R = Reporting;
  return record<R>("Reporting", field<&R::place>("place").defaulted(), field<&R::machine_id>("machine_id").defaulted(),
                   field<&R::machine_name>("machine_name").defaulted(),
                   field<&R::last_published_at>("last_published_at").defaulted(),
                   field<&R::last_error>("last_error").defaulted());
}

/// One item of the repository list: the repository's keys, whether its key is stored, and the
/// names of the plans that write to it.
struct RepositorySummary {
  Repository repository;
  bool has_key = false;
  std::vector<std::string> plans;
  friend bool operator==(const RepositorySummary&, const RepositorySummary&) = default;
};
constexpr auto record_layout(std::type_identity<RepositorySummary>) {
  using S = RepositorySummary;
  return record<S>("RepositorySummary", flatten<&S::repository>(), field<&S::has_key>("has_key"),
                   field<&S::plans>("plans"));
}

/// The answer of the backup settings: the stored reporting and this computer's host name.
struct BackupSettings {
  Reporting reporting;
  std::string host_name;
  friend bool operator==(const BackupSettings&, const BackupSettings&) = default;
};
constexpr auto record_layout(std::type_identity<BackupSettings>) {
  using B = BackupSettings;
  return record<B>("BackupSettings", field<&B::reporting>("reporting"), field<&B::host_name>("host_name"));
}

}  // namespace quelt::records
