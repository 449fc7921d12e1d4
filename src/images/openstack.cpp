/*
 * Backs up an OpenStack instance by having Nova make a temporary image of it, downloading that
 * image from Glance and deleting it again. Sign-in must come first: it trades an application
 * credential for a token and reads the compute and image endpoints from the catalog in the same
 * reply. Credential, token, its end time, endpoints and transport stay in one shared state, and
 * every later request goes through a single sender that adds the token and renews it there. A
 * snapshot then runs in a fixed order: find the instance, create the image, poll until it is
 * active, stream it to disk, write the checksums. Once the image id is known, the deletion follows
 * whether the later steps gave a result or an error. Raw images pass through a packing thread into
 * qcow2, while other formats are written as received.
 */
#include "images/openstack.hpp"

#include <strings.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/text.hpp"
#include "images/packing_thread.hpp"
#include "images/server_commands.hpp"
#include "net/curl_transport.hpp"
#include "net/http.hpp"
#include "net/web_url.hpp"

namespace quelt::images {

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::json;

// Given when an active image has no positive size or carries a block_device_mapping. Nova leaves
// such an image for instances that boot from a volume: the data sits in a volume snapshot, so
// Glance has no bytes to download.
constexpr std::string_view kVolumeBacked =
    "This instance boots from a volume: Nova made a volume snapshot, not an image to download. Back up the volume "
    "with Cinder instead.";
constexpr std::string_view kAlwaysVerified =
    "Certificates of OpenStack are always checked. Edit the plan: give the CA file of the identity service, or the "
    "SHA-256 fingerprint of its certificate.";
constexpr std::string_view kHttpsOnly = "The identity address must start with https://.";
constexpr std::string_view kOpenstackCancelled = "Cancelled.";
// Counted in code points, not bytes, so cutting a long error reply never splits a character.
constexpr std::size_t kErrorDetailChars = 200;
constexpr std::size_t kChunkBytes = 1024 * 1024;

// Removes every repetition of the tail, not just one: "a///" without "/" gives "a". The check for
// an empty tail is needed because every string ends with "", and the loop would then never finish.
std::string without_trailing(std::string text, std::string_view tail) {
  while (!tail.empty() && text.ends_with(tail)) text.resize(text.size() - tail.size());
  return text;
}

// Guards header values taken from a reply. Control characters, line breaks among them, and bytes
// above 126 make the test fail; a tab passes only when `tabs` is set. An empty text passes, so
// callers that need content must check for it themselves.
bool is_visible_ascii(std::string_view text, bool tabs) {
  return std::ranges::all_of(text, [tabs](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return (byte >= 32 && byte <= 126) || (tabs && c == '\t');
  });
}

// RFC 3986's unreserved characters stay, every other byte is %XX.
std::string percent_encode(std::string_view text) {
  std::string out;
  for (const char c : text) {
    // The cast comes first because std::isalnum is undefined for negative values, which a plain
    // char can hold for bytes above 127.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte) != 0 || c == '-' || c == '.' || c == '_' || c == '~') {
      out += c;
    } else {
      // Two uppercase hex digits for each byte: "^" becomes "%5E", and a character of two UTF-8
      // bytes becomes two such groups.
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

// Keystone's "expires_at" ("2026-12-16T10:00:00.000000Z", an offset in place of "Z" allowed).
std::optional<std::chrono::system_clock::time_point> parse_expiry(std::string_view text) {
  std::tm tm{};
  int offset_sign = 0, offset_hours = 0, offset_minutes = 0;
  // strptime needs a terminated string, which a string_view does not promise. `rest` points into
  // this copy, so the copy must live until the offset has been read.
  const std::string copy(text);
  const char* rest = ::strptime(copy.c_str(), "%Y-%m-%dT%H:%M:%S", &tm);
  if (rest == nullptr) return std::nullopt;
  // Fractions of a second are skipped, not rounded, so the result is at most one second early.
  if (*rest == '.') {
    ++rest;
    while (std::isdigit(static_cast<unsigned char>(*rest)) != 0) ++rest;
  }
  if (*rest == '+' || *rest == '-') {
    offset_sign = *rest == '+' ? 1 : -1;
    // Both parts and the colon are required: "+02:00" is read, while "+0200" stops after the hours
    // and gives no time at all.
    if (std::sscanf(rest + 1, "%2d:%2d", &offset_hours, &offset_minutes) != 2) return std::nullopt;
  } else if (*rest != 'Z' && *rest != '\0') {
    return std::nullopt;
  }
  // The clock time is read as UTC and the offset taken off it: 10:00:00 with "+02:00" gives 10:00
  // - 7200 s = 08:00 UTC, and with "-02:00" it gives 12:00 UTC. "Z" or no zone leaves the sign at
  // 0, so nothing is subtracted.
  const std::time_t seconds = ::timegm(&tm) - offset_sign * (offset_hours * 3600 + offset_minutes * 60);
  return std::chrono::system_clock::from_time_t(seconds);
}

// Shared by sign-in, calls and downloads. No limit for a whole transfer is set here, only for
// connecting, for the wait for a response and for silence, so a large image may take as long as
// bytes keep coming.
net::Timeouts request_limits() {
  net::Timeouts limits;
  limits.connect = kOpenStackConnectLimit;
  limits.response = kOpenStackIdleLimit;
  limits.idle = kOpenStackIdleLimit;
  return limits;
}

// Sleeps for `pause` unless the cancel signal comes first; false when it came.
bool pause_unless_cancelled(std::stop_token cancel, std::chrono::milliseconds pause) {
  std::mutex mutex;
  std::condition_variable_any woken;
  std::unique_lock lock(mutex);
  // The predicate is always false, so only the end of the pause or a stop request ends the wait;
  // spurious wake-ups go back to sleep. The mutex guards no data, it is there because the wait
  // needs a lock.
  woken.wait_for(lock, cancel, pause, [] { return false; });
  return !cancel.stop_requested();
}

// Cancelling gives the same bare text wherever it strikes, without the "failed" prefix, so a
// cancelled step does not read like a network fault.
std::string http_failure(std::string_view what, const net::HttpError& error) {
  if (error.kind == net::HttpErrorKind::Cancelled) return std::string(kOpenstackCancelled);
  return fmt::format("{} failed: {}", what, error.message);
}

}  // namespace

// Everything a signed-in session needs for later calls. It sits behind a unique_ptr, so moving a
// session moves only the pointer and leaves no second copy of the secret or token in the old
// object.
struct OpenStackSession::State {
  std::shared_ptr<net::HttpTransport> transport;
  std::string tokens_url;
  std::string credential_id;
  // Kept after sign-in, because a renewal sends the credential again.
  std::string secret;
  std::string token;
  // Empty when the reply gave no readable end time. The token is then not renewed ahead of time,
  // and only an answer of 401 triggers a renewal.
  std::optional<std::chrono::system_clock::time_point> expires_at;
  std::string compute_url;
  // Held without a trailing "/v2", since the image requests add "/v2/images" themselves.
  std::string image_url;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  // The secret and the current token are wiped here; a token replaced earlier is wiped at its
  // renewal.
  ~State() {
    wipe_secret(secret);
    wipe_secret(token);
  }
};

// Defined here, like the moves and the destructor, because the unique_ptr can only destroy State
// where that type is complete.
OpenStackSession::OpenStackSession(std::unique_ptr<State> state) : state_(std::move(state)) {}
OpenStackSession::OpenStackSession(OpenStackSession&&) noexcept = default;
OpenStackSession& OpenStackSession::operator=(OpenStackSession&&) noexcept = default;
OpenStackSession::~OpenStackSession() = default;
const std::string& OpenStackSession::compute_url() const noexcept { return state_->compute_url; }
const std::string& OpenStackSession::image_url() const noexcept { return state_->image_url; }

namespace {

// Asks the identity service for a token with the session's credential; fills in the token and
// its end and answers the reply's JSON (the catalog is read from it at the first sign-in).
std::expected<Json, AppError> request_token(OpenStackSession::State& state, std::stop_token cancel) {
  const Json body = {{"auth",
                      {{"identity",
                        {{"methods", Json::array({"application_credential"})},
                         {"application_credential", {{"id", state.credential_id}, {"secret", state.secret}}}}}}}};
  std::string text = body.dump();
  net::HttpRequest request;
  request.method = net::Method::Post;
  request.url = state.tokens_url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::make_shared<net::MemoryBody>(text);
  // The serialized body holds the secret in plain form, so this string is wiped as soon as the
  // request body is made.
  wipe_secret(text);
  request.timeouts = request_limits();
  request.stop = cancel;
  auto response = state.transport->send(std::move(request));
  if (!response) {
    if (response.error().kind == net::HttpErrorKind::Cancelled) return std::unexpected(make_sync_error(kOpenstackCancelled));
    return std::unexpected(make_sync_error(fmt::format("Could not reach the identity service: {}", response.error().message)));
  }
  // A header that is missing, empty or holds unprintable bytes counts as no token. That is
  // reported only after the status check, so a refused sign-in shows the service's own error
  // instead.
  std::optional<std::string> token;
  if (const auto header = net::find_header((*response)->headers(), "X-Subject-Token");
      header && !header->empty() && is_visible_ascii(*header, true)) {
    token = std::string(*header);
  }
  auto reply = net::read_body(**response, kMaxOpenStackReply);
  // The body is read before the status is judged, because the error text quotes it.
  if (!reply) return std::unexpected(make_sync_error(reply.error().message));
  const int status = (*response)->status();
  if (status < 200 || status > 299) return std::unexpected(openstack_error_text("Signing in to OpenStack", status, *reply));
  if (!token) return std::unexpected(make_sync_error("OpenStack returned no token."));
  Json parsed;
  try {
    parsed = Json::parse(*reply);
  } catch (const std::exception& e) {
    return std::unexpected(AppError::from_json(e));
  }
  // The session changes only from here on, after status, header and JSON have all passed. A
  // renewal that fails earlier leaves the old token and its end time in place.
  wipe_secret(state.token);
  state.token = std::move(*token);
  // Cleared first, so a reply without a usable "expires_at" cannot leave the old token's end time
  // attached to the new token.
  state.expires_at.reset();
  // The lookup on a non-const object adds a null "token" when the key is missing. The object test
  // then fails, and the catalog lookup at sign-in finds nothing under it either.
  if (const auto* expires = parsed.is_object() ? &parsed["token"] : nullptr;
      expires && expires->is_object() && expires->contains("expires_at") && (*expires)["expires_at"].is_string()) {
    state.expires_at = parse_expiry((*expires)["expires_at"].get<std::string>());
  }
  return parsed;
}

// Why an authorized request did not give a response: the request itself, or the renewal of
// the token before it.
struct SendFailure {
  std::optional<net::HttpError> http;
  std::optional<AppError> sign_in;

  // Exactly one of the two members is set by the sender, which is why `http` is read without a
  // check when `sign_in` is empty. A sign-in error already names its own step, so `what` is used
  // only for the request's failure.
  [[nodiscard]] AppError error(std::string_view what) const {
    return sign_in ? *sign_in : make_sync_error(http_failure(what, *http));
  }
  [[nodiscard]] std::string detail() const { return sign_in ? sign_in->display() : http->message; }
};

using RequestMaker = std::function<net::HttpRequest()>;

// Sends a request with the session's token: renewed first when it is about to end, and once
// more after an answer of 401 (the request then goes again with the new token).
std::expected<std::unique_ptr<net::HttpResponse>, SendFailure> send_authorized(OpenStackSession::State& state,
                                                                               const RequestMaker& make,
                                                                               std::stop_token cancel) {
  // Renewing before the request spares it an answer of 401. Without a known end time this is
  // skipped, and the loop below deals with a refused token.
  if (state.expires_at && std::chrono::system_clock::now() + kTokenRenewalMargin >= *state.expires_at) {
    if (auto renewed = request_token(state, cancel); !renewed) return std::unexpected(SendFailure{{}, renewed.error()});
  }
  for (int attempt = 0;; ++attempt) {
    // Built anew for each attempt, because sending consumes the request. The maker must therefore
    // give an equal request when called twice, and the token is read here so the second attempt
    // carries the new one.
    net::HttpRequest request = make();
    request.headers.push_back({"X-Auth-Token", state.token});
    request.timeouts = request_limits();
    auto response = state.transport->send(std::move(request));
    if (!response) return std::unexpected(SendFailure{response.error(), {}});
    // Other statuses, errors included, go back to the caller as a response. A second 401 does too:
    // with the first attempt at 0 and the second at 1, there are never more than two sends.
    if ((*response)->status() != 401 || attempt > 0) return std::move(*response);
    // Lets go of the refused response before the renewal uses the same transport.
    response->reset();
    if (auto renewed = request_token(state, cancel); !renewed) return std::unexpected(SendFailure{{}, renewed.error()});
  }
}

std::expected<std::string, AppError> read_reply(net::HttpResponse& response) {
  auto body = net::read_body(response, kMaxOpenStackReply);
  if (!body) return std::unexpected(make_sync_error(body.error().message));
  return std::move(*body);
}

std::expected<Json, AppError> parse_reply(const std::string& text) {
  try {
    return Json::parse(text);
  } catch (const std::exception& e) {
    return std::unexpected(AppError::from_json(e));
  }
}

// The trust of the session's transport: the system's store, the source's CA file, or the
// identity host pinned by its certificate's fingerprint.
std::expected<net::CurlTransportOptions, AppError> trust_of(const records::ImageSource& source, const net::WebUrl& url) {
  net::CurlTransportOptions options;
  const std::string_view ca_file = trim_unicode_whitespace(source.tls_ca_file);
  const std::string_view fingerprint = trim_unicode_whitespace(source.tls_fingerprint);
  if (!fingerprint.empty()) {
    // Checked before anything is sent, so a mistyped fingerprint is reported as such and not as a
    // failed connection.
    if (!is_sha256_fingerprint(fingerprint)) {
      return std::unexpected(make_sync_error("The certificate fingerprint must be 64 hexadecimal digits (SHA-256)."));
    }
    options.pinned.push_back({url.bare_host(), std::string(fingerprint)});
  }
  if (!ca_file.empty()) {
    // Opened only to test that it can be read, so a wrong path gives a message that names the
    // file. The stream itself is not used further.
    std::ifstream readable{std::filesystem::path(ca_file)};
    if (!readable) return std::unexpected(make_sync_error(fmt::format("The CA file {} cannot be read.", ca_file)));
    options.ca_file = std::filesystem::path(ca_file);
  }
  // The insecure flag is refused only when it stands alone. With a fingerprint or a CA file given,
  // that check applies and the flag has no effect here.
  if (source.tls_insecure && fingerprint.empty() && ca_file.empty()) return std::unexpected(make_sync_error(kAlwaysVerified));
  return options;
}

// Turns a catalog lookup into an address that may receive the token. A missing endpoint gives the
// text in `missing`; one that does not parse or is not https is refused, since each later request
// to it would carry the token in a header.
std::expected<std::string, AppError> https_endpoint(std::optional<std::string> url, std::string_view missing,
                                                    std::string_view service) {
  if (!url) return std::unexpected(make_sync_error(missing));
  const auto parsed = net::parse_web_url(*url);
  if (!parsed || parsed->scheme != "https") {
    return std::unexpected(make_sync_error(fmt::format(
        "The OpenStack catalog lists the {} endpoint without https ({}); the token is sent over https only.", service,
        *url)));
  }
  return std::move(*url);
}

}  // namespace

std::expected<OpenStackSession, AppError> openstack_sign_in(const records::ImageSource& source,
                                                            const std::string& secret, std::stop_token cancel) {
  auto state = std::make_unique<OpenStackSession::State>();
  state->tokens_url = identity_tokens_url(source.auth_url);
  // The scheme is checked before the secret is put into the state, so an identity address with
  // plain http ends the sign-in without a request.
  const auto url = net::parse_web_url(state->tokens_url);
  if (!url || url->scheme != "https") return std::unexpected(make_sync_error(kHttpsOnly));
  auto trust = trust_of(source, *url);
  if (!trust) return std::unexpected(std::move(trust.error()));
  try {
    // This one transport serves the identity, compute and image services for the life of the
    // session. Its exceptions are turned into errors here, as callers expect a result and not a
    // throw.
    state->transport = net::make_curl_transport(std::move(*trust));
  } catch (const std::exception& e) {
    return std::unexpected(make_sync_error(e.what()));
  }
  state->credential_id = std::string(trim_unicode_whitespace(source.credential_id));
  state->secret = secret;
  auto reply = request_token(*state, cancel);
  if (!reply) return std::unexpected(std::move(reply.error()));
  // Stays null when the reply is no object or has no catalog. The JSON null then stands in for it,
  // which the endpoint search answers with nothing, so the user gets the message about a missing
  // endpoint.
  const Json* catalog = nullptr;
  static const Json kNull;
  if (reply->is_object()) {
    const auto pointer = Json::json_pointer("/token/catalog");
    if (reply->contains(pointer)) catalog = &(*reply)[pointer];
  }
  const std::string_view region = trim_unicode_whitespace(source.region);
  auto compute = https_endpoint(find_catalog_endpoint(catalog ? *catalog : kNull, "compute", region),
                                "The OpenStack catalog has no compute (Nova) endpoint for this region.", "compute");
  if (!compute) return std::unexpected(std::move(compute.error()));
  auto image = https_endpoint(find_catalog_endpoint(catalog ? *catalog : kNull, "image", region),
                              "The OpenStack catalog has no image (Glance) endpoint for this region.", "image");
  if (!image) return std::unexpected(std::move(image.error()));
  state->compute_url = std::move(*compute);
  // Some catalogs list the image service with its version and some without. Trailing slashes are
  // already gone from the found endpoint, so an address ending in "/v2/" is shortened correctly
  // too.
  state->image_url = without_trailing(std::move(*image), "/v2");
  return OpenStackSession(std::move(state));
}

// A GET whose reply must be JSON. The body is read in full, up to the reply limit, before the
// status is looked at, so a failure can quote the service's message.
std::expected<nlohmann::json, AppError> openstack_get_json(OpenStackSession& session, std::string_view url,
                                                           std::string_view what, std::stop_token cancel) {
  auto response = send_authorized(
      session.state(),
      [&] {
        net::HttpRequest request;
        request.url = std::string(url);
        request.stop = cancel;
        return request;
      },
      cancel);
  if (!response) return std::unexpected(response.error().error(what));
  auto body = read_reply(**response);
  if (!body) return std::unexpected(std::move(body.error()));
  const int status = (*response)->status();
  if (status < 200 || status > 299) return std::unexpected(openstack_error_text(what, status, *body));
  return parse_reply(*body);
}

namespace {

struct Instance {
  std::string id;
  std::string name;
};

// An entry shaped like an id is fetched directly; anything else is searched by name and must match
// exactly one instance. Several matches are an error and not a choice, as the wrong machine could
// otherwise be backed up.
std::expected<Instance, AppError> find_instance(OpenStackSession& session, std::string_view entry,
                                                std::stop_token cancel) {
  if (is_instance_id(entry)) {
    auto reply = openstack_get_json(session, fmt::format("{}/servers/{}", session.compute_url(), entry),
                                    "Finding the instance", cancel);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // The id serves as the name until the reply gives a better one, so a reply without a name
    // still leaves something to call the folder and image.
    Instance found{std::string(entry), std::string(entry)};
    const auto pointer = Json::json_pointer("/server/name");
    if (reply->is_object() && reply->contains(pointer) && (*reply)[pointer].is_string()) {
      found.name = (*reply)[pointer].get<std::string>();
    }
    return found;
  }
  auto reply = openstack_get_json(
      session, fmt::format("{}/servers?name={}", session.compute_url(), percent_encode(exact_name_pattern(entry))),
      "Finding the instance", cancel);
  if (!reply) return std::unexpected(std::move(reply.error()));
  static const Json kNoServers = Json::array();
  const Json& servers = reply->is_object() && reply->contains("servers") ? (*reply)["servers"] : kNoServers;
  // The server's filter only narrows the list; the exact, case-sensitive comparison here decides.
  const auto candidates = matching_server_entry(servers, entry);
  if (candidates.empty()) return std::unexpected(make_sync_error(fmt::format("No instance named {} was found.", entry)));
  if (candidates.size() > 1) {
    return std::unexpected(make_sync_error(
        fmt::format("{} instances are named {}. Use the instance ID instead.", candidates.size(), entry)));
  }
  // The id goes into the next addresses: a UUID only.
  if (!is_uuid_form(candidates.front().first)) {
    return std::unexpected(make_sync_error(fmt::format("Nova gave {} an id that is not a UUID.", entry)));
  }
  return Instance{candidates.front().first, candidates.front().second};
}

// Asks Nova for an image of the instance; answers the image's id.
std::expected<std::string, AppError> create_image(OpenStackSession& session, const Instance& instance,
                                                  const std::string& image_name, std::stop_token cancel) {
  std::string body;
  try {
    // Made once, outside the request maker, so a second attempt after 401 sends the same bytes.
    // Serializing throws on a name that is not valid UTF-8, hence the catch.
    body = Json{{"createImage", {{"name", image_name}, {"metadata", {{"quelt_data", "backup"}}}}}}.dump();
  } catch (const std::exception& e) {
    return std::unexpected(AppError::from_json(e));
  }
  const std::string url = fmt::format("{}/servers/{}/action", session.compute_url(), instance.id);
  // The cancel signal passed to the sender reaches only a token renewal. That is harmless for the
  // image, since a renewal runs either before the request or after Nova refused it with 401.
  auto response = send_authorized(
      session.state(),
      [&] {
        net::HttpRequest request;
        request.method = net::Method::Post;
        request.url = url;
        request.headers = {{"Content-Type", "application/json"},
                           {"OpenStack-API-Version", "compute 2.45"},
                           {"X-OpenStack-Nova-API-Version", "2.45"}};
        request.body = std::make_shared<net::MemoryBody>(body);
        // Not stopped by the cancel signal: once sent, Nova may make the image, and only its
        // answer says which one to delete.
        return request;
      },
      cancel);
  if (!response) return std::unexpected(response.error().error("Taking a snapshot"));
  auto reply = read_reply(**response);
  if (!reply) return std::unexpected(std::move(reply.error()));
  const int status = (*response)->status();
  if (status < 200 || status > 299) return std::unexpected(openstack_error_text("Taking a snapshot", status, *reply));
  std::optional<std::string> image_id;
  // Parsing without exceptions: a body that is empty or not JSON gives a discarded value, which is
  // no object, and the Location header is tried next.
  const Json parsed = Json::parse(*reply, nullptr, false);
  if (parsed.is_object() && parsed.contains("image_id") && parsed["image_id"].is_string()) {
    image_id = parsed["image_id"].get<std::string>();
  } else if (const auto location = net::find_header((*response)->headers(), "Location");
             location && is_visible_ascii(*location, false)) {
    // Takes what follows the last "/". With no "/" in the text, rfind gives npos, and npos + 1
    // wraps to 0, so the whole value is taken.
    image_id = std::string(location->substr(location->rfind('/') + 1));
  }
  if (!image_id || image_id->empty()) return std::unexpected(make_sync_error("Nova did not say which image it made."));
  // The id goes into the addresses of the wait, the download and the deletion: a UUID only.
  if (!is_uuid_form(*image_id)) {
    return std::unexpected(make_sync_error(
        "Nova answered an image id that is not a UUID, so the image was neither downloaded nor deleted."));
  }
  return *image_id;
}

struct ReadyImage {
  std::uint64_t size = 0;
  std::string disk_format;
};

// Polls Glance until the image is active, has failed, the limit passes or the run is cancelled. At
// least one reading is always made, and an image found active is returned even if the deadline has
// just passed.
std::expected<ReadyImage, AppError> wait_for_image(OpenStackSession& session, const std::string& image_id,
                                                   std::stop_token cancel, const SnapshotWait& wait) {
  const auto deadline = Clock::now() + wait.limit;
  const std::string url = fmt::format("{}/v2/images/{}", session.image_url(), image_id);
  for (;;) {
    auto reply = openstack_get_json(session, url, "Reading the snapshot", cancel);
    if (!reply) return std::unexpected(std::move(reply.error()));
    // A missing or odd status becomes an empty text, which matches neither the ready nor the
    // failed states and so leads to another poll.
    const std::string status =
        reply->is_object() && reply->contains("status") && (*reply)["status"].is_string()
            ? (*reply)["status"].get<std::string>()
            : std::string();
    if (status == "active") {
      // A non-empty status was read, so the reply is known to be an object here. A missing size
      // becomes null and fails both number tests.
      const Json& size = reply->contains("size") ? (*reply)["size"] : Json();
      const bool has_size = (size.is_number_unsigned() && size.get<std::uint64_t>() > 0) ||
                            (size.is_number_integer() && size.get<std::int64_t>() > 0);
      if (!has_size || reply->contains("block_device_mapping")) return std::unexpected(make_sync_error(kVolumeBacked));
      ReadyImage ready;
      ready.size = size.get<std::uint64_t>();
      ready.disk_format = reply->contains("disk_format") && (*reply)["disk_format"].is_string()
                              ? (*reply)["disk_format"].get<std::string>()
                              : std::string("raw");
      return ready;
    }
    if (status == "killed" || status == "deleted" || status == "deactivated" || status == "pending_delete") {
      return std::unexpected(make_sync_error(fmt::format("The snapshot failed in OpenStack ({}).", status)));
    }
    if (cancel.stop_requested()) return std::unexpected(make_sync_error(kOpenstackCancelled));
    if (Clock::now() >= deadline) return std::unexpected(make_sync_error("The snapshot was not ready after 6 hours."));
    if (!pause_unless_cancelled(cancel, wait.poll)) return std::unexpected(make_sync_error(kOpenstackCancelled));
  }
}

// Where the downloaded bytes go: the packer (raw images) or the file as it is.
class DownloadSink {
 public:
  DownloadSink(const std::filesystem::path& file, std::uint64_t size, bool pack) {
    if (pack) {
      packer_.emplace(file, size);
    } else {
      out_.open(file, std::ios::binary | std::ios::trunc);
      out_.rdbuf()->pubsetbuf(buffer_.data(), static_cast<std::streamsize>(buffer_.size()));
    }
  }
  // A packer counts as opened at once; its own problems come out later, through a refused piece or
  // when it is finished.
  [[nodiscard]] bool opened() const { return packer_ || out_.is_open(); }
  // False when the bytes could not be taken.
  bool take(std::string_view piece) {
    if (packer_) return packer_->send(piece);
    out_.write(piece.data(), static_cast<std::streamsize>(piece.size()));
    return static_cast<bool>(out_);
  }
  PackingThread* packer() { return packer_ ? &*packer_ : nullptr; }
  // For the plain file only. Checking after the close matters, because buffered bytes may reach
  // the disk only then and a full disk would show up no earlier.
  bool flush() {
    out_.flush();
    out_.close();
    return !out_.fail();
  }

 private:
  // Declared before the stream so that it is destroyed after it: the stream may still write from
  // this buffer while closing.
  std::array<char, kDownloadBufferBytes> buffer_{};
  std::ofstream out_;
  std::optional<PackingThread> packer_;
};

std::expected<void, AppError> download_image(OpenStackSession& session, const std::string& image_id,
                                             const ReadyImage& image, const std::filesystem::path& file,
                                             std::string_view safe_name, std::stop_token cancel,
                                             const ProgressSink& progress) {
  auto response = send_authorized(
      session.state(),
      [&] {
        net::HttpRequest request;
        request.url = fmt::format("{}/v2/images/{}/file", session.image_url(), image_id);
        request.stop = cancel;
        return request;
      },
      cancel);
  if (!response) return std::unexpected(response.error().error("Downloading the image"));
  // Judged before the folder and file are created, so an error reply is never saved as an image.
  if (const int status = (*response)->status(); status < 200 || status > 299) {
    auto body = net::read_body(**response, kMaxOpenStackReply);
    return std::unexpected(openstack_error_text("Downloading the image", status, body ? *body : std::string()));
  }
  std::error_code ec;
  std::filesystem::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected(AppError::from_io(ec));
  const bool raw = image.disk_format == "raw";
  DownloadSink sink(file, image.size, raw);
  if (!sink.opened()) return std::unexpected(AppError::from_io(std::error_code(errno, std::generic_category())));

  const std::string phase = fmt::format("Downloading {}", safe_name);
  std::optional<AppError> failure;
  std::uint64_t received = 0;
  auto last_report = Clock::now();
  std::string chunk(kChunkBytes, '\0');
  for (;;) {
    auto got = (*response)->read(chunk);
    if (!got) {
      failure = make_sync_error(http_failure("Downloading the image", got.error()));
      break;
    }
    // A read of 0 bytes is the end of the body. Whether it came too soon is decided after the
    // loop, by comparing the count with the size Glance gave.
    if (*got == 0) break;
    if (cancel.stop_requested()) {
      failure = make_sync_error(kOpenstackCancelled);
      break;
    }
    // Only the first `*got` bytes belong to this read; the rest of the reused chunk may still hold
    // older data.
    if (!sink.take(std::string_view(chunk).substr(0, *got))) {
      if (!raw) failure = AppError::from_io(std::error_code(errno ? errno : EIO, std::generic_category()));
      break;  // the packer stopped: its own error says why
    }
    received += *got;
    if (Clock::now() - last_report >= kStreamReportInterval) {
      report(progress, phase, received, image.size);
      last_report = Clock::now();
    }
  }
  const auto stopped_early = [&] {
    return make_sync_error(fmt::format("The download stopped after {} of {} bytes.", received, image.size));
  };
  if (!raw) {
    // The file is flushed and closed even after a failed read, but a flush error is reported only
    // when nothing went wrong before it, so the first cause is kept.
    if (!sink.flush() && !failure) failure = AppError::from_io(std::error_code(EIO, std::generic_category()));
    if (failure) return std::unexpected(std::move(*failure));
    if (received != image.size) return std::unexpected(stopped_early());
    return {};
  }
  // Called after a failed or cancelled read as well, before any return of the raw path.
  const auto packed = sink.packer()->finish();
  if (packed.breakdown) return std::unexpected(make_sync_error(*packed.breakdown));
  if (failure) return std::unexpected(std::move(*failure));
  // A short body would otherwise be packed as a disk whose end reads as zeros.
  if (received != image.size) return std::unexpected(stopped_early());
  if (!packed.result) {
    return std::unexpected(make_sync_error(fmt::format("Packing the image failed: {}", packed.result.error().message)));
  }
  return {};
}

// Removes the temporary image; never stopped by the cancel signal, and never a failure of the
// step (a leftover image is logged).
void delete_image(OpenStackSession& session, const std::string& image_id) {
  // The empty stop token covers a renewal inside the sender too, so a run that was cancelled after
  // the token ran out can still sign in again and delete.
  auto response = send_authorized(
      session.state(),
      [&] {
        net::HttpRequest request;
        request.method = net::Method::Delete;
        request.url = fmt::format("{}/v2/images/{}", session.image_url(), image_id);
        return request;
      },
      {});
  const auto log = log::get(log::targets::kImages);
  if (!response) {
    log->warn("The temporary OpenStack image {} was not deleted: {}", image_id, response.error().detail());
    return;
  }
  (void)net::read_body(**response, kMaxOpenStackReply);
  if (const int status = (*response)->status(); status < 200 || status > 299) {
    log->warn("The temporary OpenStack image {} was not deleted ({})", image_id, status);
  }
}

}  // namespace

std::expected<MachineImages, StepFailure> openstack_snapshot(OpenStackSession& session, std::string_view machine,
                                                             const std::filesystem::path& staging,
                                                             std::stop_token cancel, const ProgressSink& progress,
                                                             std::int64_t started_at, const SnapshotWait& wait) {
  // Inner steps report an AppError; this turns it into the failure type of a step.
  const auto fail = [](AppError error) { return std::unexpected(StepFailure{error.display(), false}); };
  const std::string entry(trim_unicode_whitespace(machine));
  auto instance = find_instance(session, entry, cancel);
  if (!instance) return fail(std::move(instance.error()));
  // The cleaned name is used for the folder, the file and the image; messages to the user keep the
  // instance's own name.
  const std::string safe_name = slash_free_name(instance->name);
  report(progress, fmt::format("Snapshot of {}", instance->name), 0, 0);
  const std::string image_name = fmt::format("quelt-data-{}-{}", safe_name, compact_utc_stamp(started_at));
  auto image_id = create_image(session, *instance, image_name, cancel);
  if (!image_id) return fail(std::move(image_id.error()));

  // From here on the image exists in OpenStack: it is deleted whatever happens next.
  auto result = [&]() -> std::expected<MachineImages, AppError> {
    report(progress, fmt::format("Waiting for the snapshot of {}", instance->name), 0, 0);
    auto ready = wait_for_image(session, *image_id, cancel, wait);
    if (!ready) return std::unexpected(std::move(ready.error()));
    const std::filesystem::path folder = staging / safe_name;
    std::error_code ec;
    // Clears what an earlier run may have left under this name, so that old files do not lie
    // beside the new image. The download creates the folder again.
    std::filesystem::remove_all(folder, ec);
    const bool packs = ready->disk_format == "raw";
    // Raw becomes "qcow2" because it is packed on the way, and a qcow2 image keeps its format.
    // Another format, "vmdk" for example, gives its own extension, cleaned first because the text
    // comes from the server.
    const std::string extension = packs || ready->disk_format == "qcow2" ? std::string("qcow2")
                                                                         : safe_file_name(ready->disk_format);
    const std::filesystem::path file = folder / fmt::format("{}.{}", safe_name, extension);
    if (auto downloaded = download_image(session, *image_id, *ready, file, safe_name, cancel, progress); !downloaded) {
      return std::unexpected(std::move(downloaded.error()));
    }
    // Must follow the download, since the sums are taken from the finished file in the folder.
    if (auto sums = write_sha256sums(folder); !sums) return std::unexpected(std::move(sums.error()));
    MachineImages images;
    images.name = safe_name;
    if (packs) images.warnings.push_back(fmt::format("{}: the raw snapshot was packed as compressed qcow2.", instance->name));
    images.location = Local{folder};
    const auto length = std::filesystem::file_size(file, ec);
    // The size on disk, which for a packed image differs from the size Glance reported. If it
    // cannot be read, 0 is given and the backup still counts as good.
    images.bytes = ec ? 0 : length;
    return images;
  }();
  // Each return of the lambda above leads here, and the result is looked at only afterwards, so an
  // error in waiting or downloading does not skip the deletion.
  delete_image(session, *image_id);
  if (!result) return fail(std::move(result.error()));
  return std::move(*result);
}

// Accepts the identity address with or without its version and with trailing slashes: a path of
// "/identity/" and one of "/identity/v3" both end as "/identity/v3/auth/tokens".
std::string identity_tokens_url(std::string_view auth_url) {
  std::string base = without_trailing(std::string(trim_unicode_whitespace(auth_url)), "/");
  return base.ends_with("/v3") ? base + "/auth/tokens" : base + "/v3/auth/tokens";
}

// Gives the first public endpoint of the wanted type, without trailing slashes. An empty region
// accepts any; otherwise the region must equal either "region_id" or "region". A catalog that is
// no array, or has no match, gives nothing.
std::optional<std::string> find_catalog_endpoint(const nlohmann::json& catalog, std::string_view type,
                                                 std::string_view region) {
  if (!catalog.is_array()) return std::nullopt;
  const auto text_is = [](const Json& object, std::string_view key, std::string_view wanted) {
    const auto found = object.find(key);
    return found != object.end() && found->is_string() && found->get_ref<const std::string&>() == wanted;
  };
  for (const auto& service : catalog) {
    if (!service.is_object() || !text_is(service, "type", type)) continue;
    const auto endpoints = service.find("endpoints");
    if (endpoints == service.end() || !endpoints->is_array()) continue;
    for (const auto& endpoint : *endpoints) {
      if (!endpoint.is_object() || !text_is(endpoint, "interface", "public")) continue;
      if (!region.empty() && !text_is(endpoint, "region_id", region) && !text_is(endpoint, "region", region)) {
        continue;
      }
      const auto url = endpoint.find("url");
      if (url != endpoint.end() && url->is_string()) return without_trailing(url->get<std::string>(), "/");
      // The first endpoint that fits decides for its service. If it has no text address, the
      // search moves on to the next service of the same type.
      break;
    }
  }
  return std::nullopt;
}

AppError openstack_error_text(std::string_view what, int status, std::string_view body) {
  // Bytes that are not valid UTF-8 are replaced first, because the reply may come from a proxy in
  // any encoding and its text ends up in the message.
  const std::string text = to_utf8_lossy(body);
  std::optional<std::string> detail;
  const Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_object()) {
    // nlohmann's objects iterate their keys in sorted order.
    for (const auto& [key, value] : parsed.items()) {
      // Nova wraps its errors in an object named after the fault, such as {"itemNotFound":
      // {"message": "..."}}, and Keystone uses "error", so any member with a text message is
      // accepted. A message at the top level is the next choice, then the start of the raw reply.
      if (value.is_object() && value.contains("message") && value["message"].is_string()) {
        detail = value["message"].get<std::string>();
        break;
      }
    }
    if (!detail && parsed.contains("message") && parsed["message"].is_string()) detail = parsed["message"].get<std::string>();
  }
  if (!detail) {
    const std::u32string points = utf8_code_points(text);
    std::string cut;
    for (std::size_t i = 0; i < std::min(points.size(), kErrorDetailChars); ++i) append_utf8(cut, points[i]);
    detail = std::move(cut);
  }
  return make_sync_error(fmt::format("{} failed ({}): {}", what, status, *detail));
}

// Colons are skipped wherever they stand, so both the plain 64 digits and the common form of 32
// pairs with 31 colons, 95 characters in all, are accepted. Any other character, a space included,
// is refused.
bool is_sha256_fingerprint(std::string_view text) {
  std::size_t digits = 0;
  for (const char c : text) {
    if (c == ':') continue;
    if (hex_digit_value(c) < 0) return false;
    ++digits;
  }
  return digits == 64;
}

// Decides between lookup by id and by name, and does not check where the dashes stand. An instance
// whose name is 36 hex digits and dashes is therefore looked up as an id. These characters need no
// encoding in an address.
bool is_instance_id(std::string_view text) {
  return text.size() == 36 && std::ranges::all_of(text, [](char c) { return c == '-' || hex_digit_value(c) >= 0; });
}

bool is_uuid_form(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // The dashes of the 8-4-4-4-12 form: 8 digits put the first at index 8, and each group of 4
    // puts the next one 5 further, at 13, 18 and 23.
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? text[i] != '-' : hex_digit_value(text[i]) < 0) return false;
  }
  return true;
}

// Builds a pattern that matches this name and nothing longer: each special character gets a
// backslash, and the anchors keep "web" from also finding "web-2".
std::string exact_name_pattern(std::string_view name) {
  constexpr std::string_view kSpecial = "\\.^$|?*+()[]{}";
  std::string pattern = "^";
  for (const char c : name) {
    if (kSpecial.find(c) != std::string_view::npos) pattern += '\\';
    pattern += c;
  }
  pattern += '$';
  return pattern;
}

// Gives the id and name of each server whose name is equal to the wanted one, in the order of the
// reply. Entries without a text id or name are skipped, and all matches are kept so the caller can
// tell a duplicate name from a single hit.
std::vector<std::pair<std::string, std::string>> matching_server_entry(const nlohmann::json& servers,
                                                                       std::string_view name) {
  std::vector<std::pair<std::string, std::string>> found;
  if (!servers.is_array()) return found;
  for (const auto& server : servers) {
    if (!server.is_object()) continue;
    const auto id = server.find("id");
    const auto server_name = server.find("name");
    if (id == server.end() || !id->is_string() || server_name == server.end() || !server_name->is_string()) continue;
    if (server_name->get_ref<const std::string&>() != name) continue;
    found.emplace_back(id->get<std::string>(), server_name->get<std::string>());
  }
  return found;
}

}  // namespace quelt::images
