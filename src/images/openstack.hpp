#pragma once
// OpenStack image snapshots: the sign-in to the identity service (Keystone v3, application
// credentials) with the compute (Nova) and image (Glance) endpoints of its catalog, the
// authenticated JSON requests, and the snapshot of one instance (found by name or id, an image
// made by Nova, waited for, downloaded into the run's staging folder, raw images packed as
// compressed qcow2 while they arrive, `SHA256SUMS` written, the image deleted again).
//
// Trust: every address is https. Certificates are verified against the system's store and the
// source's CA file; a source may instead pin the identity host's certificate by its SHA-256
// fingerprint. Verification is never switched off. The token is renewed before it expires and
// whenever a request answers 401, so a long wait and the final deletion still work.
//
// An `OpenStackSession` owns its HTTP transport (one per run), the token and, for renewals, the
// credential secret, both in memory only and the secret wiped when it ends. Locks: none; one run
// uses it from its own thread, one request at a time. A raw download also runs a packing thread
// (images/packing_thread.hpp) fed through the bounded queue.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/app_error.hpp"
#include "images/results.hpp"
#include "records/backup/sources.hpp"

namespace quelt::net {
class HttpTransport;
}

namespace quelt::images {

/// Connecting to an OpenStack service; a request that moves no byte for this long fails.
inline constexpr std::chrono::seconds kOpenStackConnectLimit{30};
inline constexpr std::chrono::seconds kOpenStackIdleLimit{300};
/// A token is renewed this long before the time the identity service gave for its end.
inline constexpr std::chrono::seconds kTokenRenewalMargin{60};
/// Replies read into memory (JSON) at most.
inline constexpr std::size_t kMaxOpenStackReply = 16 * 1024 * 1024;
/// The download's write buffer of images kept as they come.
inline constexpr std::size_t kDownloadBufferBytes = 8192;

/// How the wait for a snapshot paces itself: the pause between two polls and the longest wait.
struct SnapshotWait {
  std::chrono::milliseconds poll{std::chrono::seconds(10)};
  std::chrono::seconds limit{std::chrono::hours(6)};
};

class OpenStackSession {
 public:
  struct State;
  explicit OpenStackSession(std::unique_ptr<State> state);
  OpenStackSession(OpenStackSession&&) noexcept;
  OpenStackSession& operator=(OpenStackSession&&) noexcept;
  ~OpenStackSession();

  /// The public compute endpoint of the catalog, without a trailing "/".
  [[nodiscard]] const std::string& compute_url() const noexcept;
  /// The public image endpoint, without a trailing "/" or "/v2".
  [[nodiscard]] const std::string& image_url() const noexcept;
  [[nodiscard]] State& state() noexcept { return *state_; }

 private:
  std::unique_ptr<State> state_;
};

/// Signs in with the source's application credential and `secret`; the failure is the sentence
/// to show ("Could not reach the identity service: ...", "Signing in to OpenStack failed
/// ({status}): ...", "OpenStack returned no token.", the catalog's missing endpoints, an address
/// that is not https, a source that asks to accept any certificate).
std::expected<OpenStackSession, AppError> openstack_sign_in(const records::ImageSource& source,
                                                            const std::string& secret, std::stop_token cancel = {});

/// GET of a JSON reply with the session's token ("{what} failed: ...", "{what} failed
/// ({status}): ...", a `SerializationError` for a reply that is not JSON).
std::expected<nlohmann::json, AppError> openstack_get_json(OpenStackSession& session, std::string_view url,
                                                           std::string_view what, std::stop_token cancel = {});

/// One instance's image set in "{staging}/{safe name}" (`Local`); the temporary image is
/// deleted in OpenStack whatever the step gave once Nova made it.
std::expected<MachineImages, StepFailure> openstack_snapshot(OpenStackSession& session, std::string_view entry,
                                                             const std::filesystem::path& staging,
                                                             std::stop_token cancel, const ProgressSink& progress,
                                                             std::int64_t started_at, const SnapshotWait& wait = {});

/// The token address of an identity address: trimmed, trailing "/" removed, then "/auth/tokens"
/// after "/v3", else "/v3/auth/tokens".
std::string identity_tokens_url(std::string_view auth_url);
/// The URL of the first public endpoint of `type` in the catalog (in `region` when not empty:
/// "region_id", else "region"), without trailing "/".
std::optional<std::string> find_catalog_endpoint(const nlohmann::json& catalog, std::string_view type,
                                                 std::string_view region);
/// "{what} failed ({status}): {detail}" with the reply's "message" (of the first member object,
/// members in key order, else its own), else its first 200 characters.
AppError openstack_error_text(std::string_view what, int status, std::string_view body);
/// 64 hexadecimal digits, colons between the pairs allowed: a certificate's SHA-256.
bool is_sha256_fingerprint(std::string_view text);
/// 36 characters, each a hexadecimal digit or "-".
bool is_instance_id(std::string_view text);
/// The UUID form: 8-4-4-4-12 hexadecimal digits, either case.
bool is_uuid_form(std::string_view text);
/// "^", the name with \ . ^ $ | ? * + ( ) [ ] { } escaped by a backslash, "$": Nova's name
/// filter for exactly that name.
std::string exact_name_pattern(std::string_view name);
/// The (id, name) of each entry of a "servers" array whose text "name" equals `name` and that
/// has a text "id".
std::vector<std::pair<std::string, std::string>> matching_server_entry(const nlohmann::json& servers,
                                                                       std::string_view name);

}  // namespace quelt::images
