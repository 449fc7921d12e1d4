#pragma once
// `PendingSignIn`: a finished cloud-drive sign-in kept in memory until a connection is saved with
// it (inserted by the sign-in, read by a connection test, taken out by a connection save). Owned by
// the cloud-drive sign-in; this minimal form holds what the service must keep, and the sign-in
// completes it with whatever else it needs. The service only stores the records, in a map by
// sign-in id behind a mutex of its own (`SyncService::with_pending_sign_ins`).

#include <cstdint>
#include <string>
#include <vector>

#include "records/backup/connections.hpp"

namespace quelt::syncjobs {

struct PendingSignIn {
  records::Provider provider = records::Provider::Onedrive;
  std::string account;
  bool read_only = false;
  /// The sign-in's token (JSON text); never logged, never stored outside the credential store.
  std::string token;
  std::vector<records::DriveEntry> drives;
  /// Unix seconds of the sign-in.
  std::int64_t created_at = 0;
};

}  // namespace quelt::syncjobs
