/*
 * Speaks the S3 REST API over HTTP. An operation checks its names, fills a Call with query,
 * headers and body, and turns the answer into a typed result or an S3Failure. The private dispatch
 * addresses, signs and sends a Call and returns a 2xx response with its body unread; exchange
 * builds on it and reads small answers whole. Downloads skip exchange, so that an object streams
 * through ObjectBody at the caller's pace. Presigning signs a link and sends nothing. State of one
 * request lives in its Call, while requests of a client share its configuration, signer, transport
 * and clock.
 */
#include "s3/client.hpp"

#include <array>
#include <charconv>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/logger.h>

#include "base/app_error.hpp"
#include "base/log.hpp"
#include "base/shutdown.hpp"
#include "base/text.hpp"
#include "net/curl_transport.hpp"
#include "net/wrapped_body.hpp"
#include "s3/answers.hpp"
#include "s3/crypto.hpp"
#include "s3/request_limits.hpp"

namespace quelt::s3 {

/// One request of an operation, before it is addressed and signed.
struct S3Client::Call {
  // The operation, bucket and key are borrowed views, so the strings behind them must outlive the
  // Call. The operations here keep it on their own stack, next to the request they were given.
  explicit Call(std::string_view op, net::Method m = net::Method::Get, std::string_view b = {}, std::string_view k = {},
                std::vector<QueryParam> q = {})
      : operation(op), method(m), bucket(b), key(k), query(std::move(q)) {}

  // Names the operation in failures; the operations pass string literals, so it stays readable
  // after the request has been sent.
  std::string_view operation;
  net::Method method = net::Method::Get;
  std::string_view bucket;
  std::string_view key;
  // Query and headers are moved out by dispatch, which makes a Call good for one sending. A second
  // attempt needs a new Call.
  std::vector<QueryParam> query;
  net::Headers headers;
  // Null means a request without a body. The pointer is shared with the HTTP request, so the
  // caller's source can be used without copying its bytes.
  std::shared_ptr<net::BodySource> body;
  /// An answer with status 200 may still carry an <Error> document (copies, completions).
  bool error_in_ok_answer = false;
  /// What was sent, redacted; set by `dispatch`.
  RequestSummary sent;
};

// A 2xx answer read fully into memory, used for XML, JSON and header-only answers. Object
// downloads never pass through it.
struct S3Client::Answer {
  int status = 0;
  net::Headers headers;
  std::string body;
};

namespace {

/// XML answers are small (a listing page of 1,000 keys is about 300 KB); anything far larger is
/// not an answer of the service.
constexpr std::size_t kMaxAnswerBytes = 64 * 1024 * 1024;
// Error documents get a tighter cap than answers, since only a code, a message and a few ids are
// wanted from them.
constexpr std::size_t kMaxErrorBodyBytes = 1024 * 1024;
// Bytes read per step while hashing a body. It also sets how often a stop request is noticed,
// because the token is looked at once per chunk.
constexpr std::size_t kHashChunk = 256 * 1024;
// S3 accepts at most this many keys in one DeleteObjects request.
constexpr std::size_t kMaxDeleteObjects = 1000;
// Signed as the payload hash when a plain HTTP request has no body, so nothing has to be hashed
// for it.
constexpr std::string_view kEmptySha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
// Connection address for localhost names; the URL and the Host header keep the name itself.
constexpr std::string_view kLocalhostAddress = "127.0.0.1";

using std::unexpected;

// An unset value leaves the header out, while a set but empty string still adds the header with an
// empty value. Callers rely on this difference to tell "not given" from "given as empty".
void add(net::Headers& headers, std::string_view name, const std::optional<std::string>& value) {
  if (value) headers.push_back({std::string(name), *value});
}

// Keeps three states apart: unset sends nothing, so the service's default applies, while true and
// false are both spelled out.
void add_bool(net::Headers& headers, std::string_view name, const std::optional<bool>& value) {
  if (value) headers.push_back({std::string(name), *value ? "true" : "false"});
}

// Writes the properties that are stored with an object, for uploads, copies and the start of a
// multipart upload alike. Metadata names are given without their prefix: "color" goes out as
// "x-amz-meta-color". head_from is the reverse, so a field added here usually needs a line there.
void add_attributes(net::Headers& h, const ObjectAttributes& a) {
  add(h, "Content-Type", a.content_type);
  add(h, "Cache-Control", a.cache_control);
  add(h, "Content-Disposition", a.content_disposition);
  add(h, "Content-Encoding", a.content_encoding);
  add(h, "Content-Language", a.content_language);
  add(h, "Expires", a.expires);
  add(h, "x-amz-website-redirect-location", a.website_redirect_location);
  for (const auto& [name, value] : a.metadata) h.push_back({"x-amz-meta-" + name, value});
  add(h, "x-amz-storage-class", a.storage_class);
  add(h, "x-amz-server-side-encryption", a.server_side_encryption);
  add(h, "x-amz-server-side-encryption-aws-kms-key-id", a.sse_kms_key_id);
  add_bool(h, "x-amz-server-side-encryption-bucket-key-enabled", a.bucket_key_enabled);
  add(h, "x-amz-object-lock-mode", a.object_lock_mode);
  add(h, "x-amz-object-lock-retain-until-date", a.object_lock_retain_until_date);
  add(h, "x-amz-object-lock-legal-hold", a.object_lock_legal_hold);
}

void add_grants(net::Headers& h, const GrantHeaders& g) {
  add(h, "x-amz-grant-full-control", g.full_control);
  add(h, "x-amz-grant-read", g.read);
  add(h, "x-amz-grant-read-acp", g.read_acp);
  add(h, "x-amz-grant-write-acp", g.write_acp);
  add(h, "x-amz-grant-write", g.write);
}

// Adds the algorithm, key and digest headers for encryption with a key the caller holds, or
// nothing if there is no key. The prefix picks the role: with
// "x-amz-server-side-encryption-customer" the second name becomes
// "x-amz-server-side-encryption-customer-key", while the copy-source prefix names the key that
// opens the source of a copy. A digest supplied by the caller is sent as it stands.
void add_customer_key(net::Headers& h, const std::optional<CustomerKey>& key, std::string_view prefix) {
  if (!key) return;
  std::string md5 = key->key_md5;
  if (md5.empty()) {
    // The header carries the key in base64; its digest is of the raw key bytes.
    md5 = md5_base64(base64_decode(key->key));
  }
  h.push_back({fmt::format("{}-algorithm", prefix), key->algorithm});
  h.push_back({fmt::format("{}-key", prefix), key->key});
  h.push_back({fmt::format("{}-key-MD5", prefix), md5});
}

// Shared by head_object and get_object, so both apply the same range, preconditions and key. An
// unmet precondition comes back as a status outside 2xx and so ends as a failure, not as an empty
// result.
void add_read_conditions(net::Headers& h, const ObjectReadRequest& r) {
  add(h, "Range", r.range);
  add(h, "If-Match", r.if_match);
  add(h, "If-None-Match", r.if_none_match);
  add(h, "If-Modified-Since", r.if_modified_since);
  add(h, "If-Unmodified-Since", r.if_unmodified_since);
  add_customer_key(h, r.customer_key, "x-amz-server-side-encryption-customer");
}

// The same rule as for headers: unset adds no parameter, and an empty string adds one with an
// empty value.
void add_query(std::vector<QueryParam>& q, std::string_view name, const std::optional<std::string>& value) {
  if (value) q.push_back({std::string(name), *value});
}

// A zero is sent like other numbers; only an unset value leaves the parameter out.
template <class Int>
void add_query_int(std::vector<QueryParam>& q, std::string_view name, const std::optional<Int>& value) {
  if (value) q.push_back({std::string(name), std::to_string(*value)});
}

// Copies the value out, so the result does not depend on the header list staying alive.
std::optional<std::string> header(const net::Headers& h, std::string_view name) {
  if (auto v = net::find_header(h, name)) return std::string(*v);
  return std::nullopt;
}

// Reads a header as a number, and treats one that is not wholly a number as if it were absent.
// "42" gives 42, while "42 bytes", an empty value or a number too large for Int gives nullopt.
template <class Int>
std::optional<Int> int_header(const net::Headers& h, std::string_view name) {
  const auto v = net::find_header(h, name);
  if (!v) return std::nullopt;
  Int out{};
  const auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), out);
  // from_chars stops quietly at the first character that does not fit, so the end position must be
  // compared as well as the error code.
  if (ec != std::errc() || end != v->data() + v->size()) return std::nullopt;
  return out;
}

// Absent gives nullopt. A present header is true only if it spells "true" in some mix of cases;
// other text counts as false.
std::optional<bool> bool_header(const net::Headers& h, std::string_view name) {
  const auto v = net::find_header(h, name);
  if (!v) return std::nullopt;
  return ascii_lower(*v) == "true";
}

// Builds the object's description from answer headers alone, which is why it serves both HEAD and
// GET. Missing or unreadable numbers stay unset and do not fail the call. For a ranged GET,
// content_length is the length of the part sent, and the full size stands in content_range.
ObjectHead head_from(const net::Headers& h) {
  ObjectHead head;
  head.etag = header(h, "ETag");
  head.content_length = int_header<std::int64_t>(h, "Content-Length");
  if (auto lm = net::find_header(h, "Last-Modified")) head.last_modified = parse_http_date(*lm);
  head.version_id = header(h, "x-amz-version-id");
  head.delete_marker = bool_header(h, "x-amz-delete-marker");
  head.content_range = header(h, "Content-Range");
  head.accept_ranges = header(h, "Accept-Ranges");
  head.tag_count = int_header<std::int32_t>(h, "x-amz-tagging-count");
  head.parts_count = int_header<std::int32_t>(h, "x-amz-mp-parts-count");
  head.sse_customer_algorithm = header(h, "x-amz-server-side-encryption-customer-algorithm");
  head.sse_customer_key_md5 = header(h, "x-amz-server-side-encryption-customer-key-MD5");
  auto& a = head.attributes;
  a.content_type = header(h, "Content-Type");
  a.cache_control = header(h, "Cache-Control");
  a.content_disposition = header(h, "Content-Disposition");
  a.content_encoding = header(h, "Content-Encoding");
  a.content_language = header(h, "Content-Language");
  a.expires = header(h, "Expires");
  a.website_redirect_location = header(h, "x-amz-website-redirect-location");
  a.storage_class = header(h, "x-amz-storage-class");
  a.server_side_encryption = header(h, "x-amz-server-side-encryption");
  a.sse_kms_key_id = header(h, "x-amz-server-side-encryption-aws-kms-key-id");
  a.bucket_key_enabled = bool_header(h, "x-amz-server-side-encryption-bucket-key-enabled");
  a.object_lock_mode = header(h, "x-amz-object-lock-mode");
  a.object_lock_retain_until_date = header(h, "x-amz-object-lock-retain-until-date");
  a.object_lock_legal_hold = header(h, "x-amz-object-lock-legal-hold");
  constexpr std::string_view kMeta = "x-amz-meta-";
  for (const auto& entry : h) {
    // Header names are case-insensitive, so they are lowered before the prefix test.
    // "X-Amz-Meta-Color: red" becomes metadata["color"] = "red", and a name uploaded with capitals
    // comes back in lower case. If two headers lower to the same name, the later one wins.
    const std::string name = ascii_lower(entry.name);
    if (name.starts_with(kMeta)) a.metadata[name.substr(kMeta.size())] = entry.value;
  }
  // Keeps the full list too, so callers can reach headers that have no field of their own.
  head.headers = h;
  return head;
}

// Sorts transport errors by how far the request got: never formed, not sent, or lost while the
// answer was coming. The return after the switch covers a value that matches none of the cases.
S3FailureKind kind_of(net::HttpErrorKind kind) {
  switch (kind) {
    case net::HttpErrorKind::InvalidRequest:
      return S3FailureKind::ConstructionFailure;
    case net::HttpErrorKind::TimedOut:
      return S3FailureKind::TimedOut;
    case net::HttpErrorKind::SendFailed:
      return S3FailureKind::DispatchFailure;
    case net::HttpErrorKind::ReceiveFailed:
      return S3FailureKind::ResponseError;
    case net::HttpErrorKind::Cancelled:
      return S3FailureKind::Cancelled;
  }
  return S3FailureKind::DispatchFailure;
}

// Wraps a transport error. The request summary is left out by callers that are already reading a
// body, and filled in by dispatch.
S3Failure from_http(std::string_view operation, const net::HttpError& e, std::optional<RequestSummary> request = {}) {
  return {kind_of(e.kind), std::string(operation), {e.message}, std::nullopt, std::move(request)};
}

// Builds the failure for an answer in which the service reports an error. The XML body is read
// first, then status and headers are laid over it, so a request id from the headers replaces one
// from the document.
S3Failure service_failure(std::string_view operation, int status, const net::Headers& headers, std::string_view body,
                          RequestSummary request) {
  // A body that is not an error document, such as a proxy's HTML page, leaves code and message
  // unset; status and header ids are still filled in.
  ServiceError e = parse_error_body(body).value_or(ServiceError{});
  e.http_status = status;
  // A HEAD answer has no body; its 404 is the not-found answer all the same.
  if (!e.code && body.empty() && status == 404) e.code = "NotFound";
  if (auto id = net::find_header(headers, "x-amz-request-id")) e.request_id = std::string(*id);
  if (auto id = net::find_header(headers, "x-amz-id-2")) e.host_id = std::string(*id);
  if (auto region = net::find_header(headers, "x-amz-bucket-region")) e.bucket_region = std::string(*region);
  const auto view = [](const std::optional<std::string>& t) { return t ? std::optional<std::string_view>(*t) : std::nullopt; };
  // The text is made from views into e, so this has to happen before e is moved into the failure
  // below.
  std::vector<std::string> causes{s3_service_error_text(view(e.code), view(e.message))};
  return {S3FailureKind::ServiceError, std::string(operation), std::move(causes), std::move(e), std::move(request)};
}

// For an answer that arrived but cannot be used, which callers see as a ResponseError and not as a
// service error.
S3Failure unreadable(std::string_view operation, std::string cause) {
  return {S3FailureKind::ResponseError, std::string(operation), {std::move(cause)}};
}

// Gives a parser's plain text error the operation name and failure kind that callers of the client
// expect. A good result passes through unchanged.
template <class T>
std::expected<T, S3Failure> parsed(std::string_view operation, std::expected<T, std::string> result) {
  if (!result) return unexpected(unreadable(operation, std::move(result.error())));
  return std::move(*result);
}

// Run by the operations before exchange or dispatch, so a missing name costs no network traffic.
std::expected<void, S3Failure> require_bucket(std::string_view operation, std::string_view bucket) {
  if (bucket.empty()) return unexpected(S3Failure::construction(std::string(operation), "the bucket name is empty"));
  return {};
}

// An empty key matters more than it looks: in S3's REST API the same method without a key
// addresses the bucket. A DELETE meant for an object would then read as DeleteBucket, so every
// operation on an object must pass through here first.
std::expected<void, S3Failure> require_key(std::string_view operation, std::string_view bucket, std::string_view key) {
  if (auto ok = require_bucket(operation, bucket); !ok) return ok;
  if (key.empty()) return unexpected(S3Failure::construction(std::string(operation), "the object key is empty"));
  return {};
}

/// The hex SHA-256 of a body, read once from its start and rewound for sending.
std::expected<std::string, S3Failure> body_sha256(std::string_view operation, net::BodySource* body,
                                                  const std::stop_token& stop) {
  // A request without a body still needs a payload hash in its signature, the one for zero bytes.
  if (!body) return std::string(kEmptySha256);
  // A counting or pacing wrapper is hashed through its plain body: the hash is not the send.
  if (auto* wrapped = dynamic_cast<net::WrappedBody*>(body)) body = &wrapped->plain();
  // The source may have been partly read before; hashing from the middle would give a hash that
  // does not fit what is sent.
  if (!body->rewind()) return unexpected(S3Failure::construction(std::string(operation), "the body cannot be read"));
  Sha256 hash;
  std::string chunk(kHashChunk, '\0');
  for (;;) {
    // Hashing a large body can take long and happens before the transport sees the request, so the
    // stop token has to be watched here too.
    if (stop.stop_requested()) {
      return unexpected(S3Failure(S3FailureKind::Cancelled, std::string(operation), {"the request was cancelled"}));
    }
    auto n = body->read(chunk);
    if (!n) return unexpected(S3Failure::construction(std::string(operation), "the body could not be read: " + n.error()));
    // A read of zero bytes marks the end of the body.
    if (*n == 0) break;
    // Only the first n bytes are fresh; the rest of the chunk still holds data from an earlier
    // read. If the source fills its buffer, a 600 KiB body arrives as 256, 256 and 88 KiB.
    hash.update(std::string_view(chunk.data(), *n));
  }
  // Without this the transport would start at the end and send nothing. A source that can be read
  // just once fails here, before anything is sent.
  if (!body->rewind()) {
    return unexpected(S3Failure::construction(std::string(operation), "the body cannot be read a second time"));
  }
  return to_hex(hash.finish());
}

// Holds any text in memory as a request body, not just XML: put_bucket_policy sends its JSON
// through it.
std::shared_ptr<net::BodySource> xml_body(std::string text) { return std::make_shared<net::MemoryBody>(std::move(text)); }

}  // namespace

// ---- ObjectBody ------------------------------------------------------------------------------

ObjectBody::ObjectBody(std::unique_ptr<net::HttpResponse> response, std::string operation)
    : response_(std::move(response)), operation_(std::move(operation)) {}

// Returns the number of bytes placed in the buffer, with 0 for the end. A body without a response,
// such as a default one, reads as empty and not as an error.
std::expected<std::size_t, S3Failure> ObjectBody::read(std::span<char> buffer) {
  if (!response_) return 0;
  auto n = response_->read(buffer);
  if (!n) {
    auto failure = from_http(operation_, n.error());
    // The answer has already begun, so a failure now cannot mean that the request was not
    // delivered. It is relabelled as a ResponseError with the same causes.
    if (failure.kind() == S3FailureKind::DispatchFailure) {
      failure = S3Failure(S3FailureKind::ResponseError, operation_, failure.causes());
    }
    return unexpected(std::move(failure));
  }
  return *n;
}

// Collects what is still unread, so bytes taken earlier through read are not in the result. On
// failure the part gathered so far is dropped.
std::expected<std::string, S3Failure> ObjectBody::read_all(std::size_t limit) {
  std::string out;
  std::array<char, 64 * 1024> chunk{};
  for (;;) {
    auto n = read(chunk);
    if (!n) return unexpected(std::move(n.error()));
    if (*n == 0) return out;
    // Checked before appending, so the result never grows past the limit; an object of exactly
    // that size is accepted. With a limit of 100, 60 bytes followed by 50 more fail, as 110 is
    // over it.
    if (out.size() + *n > limit) return unexpected(unreadable(operation_, "the object is larger than the limit"));
    out.append(chunk.data(), *n);
  }
}

// ---- The client ------------------------------------------------------------------------------

std::shared_ptr<net::HttpTransport> default_transport() {
  // One transport serves all clients that were not given their own. call_once makes simultaneous
  // first callers wait for a single construction, and if that throws, the next caller tries again.
  static std::once_flag once;
  static std::shared_ptr<net::HttpTransport> transport;
  // The program's shutdown ends every exchange in flight, whoever started it.
  std::call_once(once, [] {
    net::CurlTransportOptions options;
    options.stop = shutdown_token();
    transport = net::make_curl_transport(std::move(options));
  });
  return transport;
}

// Fails only on an endpoint URL that cannot be parsed; nothing is sent, so wrong credentials or an
// unreachable host show up at the first operation. A null transport or clock selects the shared
// default, and passing one's own lets a test fix the time used in signatures.
std::expected<std::shared_ptr<S3Client>, S3Failure> S3Client::create(ClientConfig config,
                                                                     std::shared_ptr<net::HttpTransport> transport,
                                                                     std::shared_ptr<const Clock> clock) {
  auto endpoint = parse_endpoint_url(config.endpoint);
  if (!endpoint) return unexpected(S3Failure::construction("CreateClient", endpoint.error()));
  if (!transport) transport = default_transport();
  if (!clock) clock = system_clock();
  return std::make_shared<S3Client>(std::move(config), std::move(*endpoint), std::move(transport), std::move(clock));
}

// The signer is built from config_, because the parameter has been moved from by then. Members are
// initialised in the order the class declares them, so config_ must stay declared ahead of
// signer_.
S3Client::S3Client(ClientConfig config, Endpoint endpoint, std::shared_ptr<net::HttpTransport> transport,
                   std::shared_ptr<const Clock> clock)
    : config_(std::move(config)),
      endpoint_(std::move(endpoint)),
      signer_(config_.credentials, config_.region),
      transport_(std::move(transport)),
      clock_(std::move(clock)),
      log_(log::get("quelt_data_lib::s3")) {}

// Sends one Call and returns the response of a 2xx status with its body still unread, so the
// caller must read it. Everything else becomes a failure, including a 304 after If-None-Match,
// which arrives as a ServiceError with http_status 304. The call's query and headers are used up
// on the way.
std::expected<std::unique_ptr<net::HttpResponse>, S3Failure> S3Client::dispatch(Call& call,
                                                                               const CallOptions& options) const {
  // S3 wants the length of an upload up front, so a source that cannot tell its size is turned
  // away before signing.
  if (call.body && !call.body->size()) {
    return unexpected(S3Failure::construction(std::string(call.operation), "the body size must be known"));
  }
  // Must come before the next statement, which moves call.query away.
  const Target target = make_target(endpoint_, config_.path_style, call.bucket, call.key, call.query);
  SigningRequest signing{net::method_name(call.method), target.path, std::move(call.query), std::move(call.headers)};
  // Signature Version 4 requires the Host header to be signed, so it joins the list before
  // signing. It has to be the same host that the URL names.
  signing.headers.insert(signing.headers.begin(), {"Host", target.host_header});
  // Over HTTPS the connection protects the body, so a fixed marker takes the place of its hash and
  // the body is read just once. Over plain HTTP the signature itself has to cover the content, at
  // the price of reading the body twice.
  if (endpoint_.https()) {
    signing.payload_hash = std::string(kUnsignedPayload);
  } else {
    auto hash = body_sha256(call.operation, call.body.get(), options.stop);
    if (!hash) return unexpected(std::move(hash.error()));
    signing.payload_hash = std::move(*hash);
  }
  // The last step that may see new headers: one added or changed afterwards would not be covered
  // by the signature, and a changed signed header makes the service refuse the request.
  signer_.sign(signing, clock_->now());

  net::HttpRequest request;
  request.method = call.method;
  request.url = target.url;
  // The list that was signed is the list that is sent.
  request.headers = std::move(signing.headers);
  request.body = call.body;
  request.timeouts = net::with_default_limits(options.timeouts, default_request_limits());
  request.stop = options.stop;
  // Points the connection at the loopback address without a name lookup. URL and Host header keep
  // the name, so the signature still fits: with port 9000, the target's host on port 9000 is
  // reached at 127.0.0.1.
  if (is_localhost_name(target.host)) {
    request.connect_to.push_back({target.host, endpoint_.port, std::string(kLocalhostAddress)});
  }
  // Taken before the request is moved into send. It ends up in log lines and failures, so the URL
  // and headers go through redaction first.
  RequestSummary summary{std::string(net::method_name(call.method)), redact_url(request.url),
                         redact_headers(request.headers)};
  // A copy stays in the call because exchange may still find an error inside a 2xx answer, after
  // this method has returned.
  call.sent = summary;

  auto response = transport_->send(std::move(request));
  if (!response) {
    log_->debug("{} {} failed: {}", summary.method, summary.url, response.error().message);
    return unexpected(from_http(call.operation, response.error(), std::move(summary)));
  }
  const int status = (*response)->status();
  log_->debug("{} {} -> {}", summary.method, summary.url, status);
  if (status >= 200 && status < 300) return std::move(*response);

  // An error answer: its small XML body says which.
  auto body = net::read_body(**response, kMaxErrorBodyBytes);
  // If the error body cannot be read, the failure is still built from status and headers; the
  // reading error itself is not reported.
  return unexpected(service_failure(call.operation, status, (*response)->headers(), body ? *body : std::string(),
                                    std::move(summary)));
}

// Sends a Call and reads the whole answer into memory, for operations whose answers are small. The
// body is read even by operations that ignore it, so a connection lost midway is reported as a
// failure.
std::expected<S3Client::Answer, S3Failure> S3Client::exchange(Call& call, const CallOptions& options) const {
  const std::string_view operation = call.operation;
  const bool error_in_ok = call.error_in_ok_answer;
  auto response = dispatch(call, options);
  if (!response) return unexpected(std::move(response.error()));
  Answer answer;
  answer.status = (*response)->status();
  answer.headers = (*response)->headers();
  auto body = net::read_body(**response, kMaxAnswerBytes);
  if (!body) {
    auto failure = from_http(operation, body.error());
    // As with a streamed object, the status has arrived by now, so the failure belongs to the
    // response and not to the sending.
    if (failure.kind() == S3FailureKind::DispatchFailure) {
      failure = S3Failure(S3FailureKind::ResponseError, std::string(operation), failure.causes());
    }
    return unexpected(std::move(failure));
  }
  answer.body = std::move(*body);
  // S3 can send status 200 before a long copy or completion has finished and report trouble only
  // in the body. Such an answer becomes a ServiceError that carries http_status 200, so callers
  // should look at the kind and not at the status.
  if (error_in_ok && parse_error_body(answer.body)) {
    return unexpected(service_failure(operation, answer.status, answer.headers, answer.body, call.sent));
  }
  return answer;
}

// ---- Buckets ---------------------------------------------------------------------------------

std::expected<ListBucketsResult, S3Failure> S3Client::list_buckets(const CallOptions& options) const {
  return list_buckets(ListBucketsRequest{}, options);
}

// Addresses the service and not a bucket, so there is no name to check. It returns one page; the
// caller asks for the next with the continuation token.
std::expected<ListBucketsResult, S3Failure> S3Client::list_buckets(const ListBucketsRequest& r,
                                                                   const CallOptions& options) const {
  Call call{"ListBuckets"};
  add_query(call.query, "continuation-token", r.continuation_token);
  add_query_int(call.query, "max-buckets", r.max_buckets);
  auto answer = exchange(call, options);
  if (!answer) return unexpected(std::move(answer.error()));
  return parsed(call.operation, parse_list_buckets(answer->body));
}

std::expected<CreateBucketResult, S3Failure> S3Client::create_bucket(const CreateBucketRequest& r,
                                                                     const CallOptions& options) const {
  Call call{"CreateBucket", net::Method::Put, r.bucket};
  if (auto ok = require_bucket(call.operation, r.bucket); !ok) return unexpected(std::move(ok.error()));
  add(call.headers, "x-amz-acl", r.acl);
  add_bool(call.headers, "x-amz-bucket-object-lock-enabled", r.object_lock_enabled);
  // Without a location constraint the PUT has no body at all, and the service chooses its default
  // region.
  if (r.location_constraint) call.body = xml_body(create_bucket_body(*r.location_constraint));
  auto answer = exchange(call, options);
  if (!answer) return unexpected(std::move(answer.error()));
  return CreateBucketResult{header(answer->headers, "Location")};
}

std::expected<void, S3Failure> S3Client::delete_bucket(const std::string& bucket, const CallOptions& options) const {
  Call call{"DeleteBucket", net::Method::Delete, bucket};
  // A void operation can return the check's result directly, as the types match. Operations with a
  // result must wrap the error again.
  if (auto ok = require_bucket(call.operation, bucket); !ok) return ok;
  auto answer = exchange(call, options);
  if (!answer) return unexpected(std::move(answer.error()));
  return {};
}

// A HEAD answer has no body, so a missing bucket is recognised by its status and reported with the
// code "NotFound". On a failure the region, if the service sent it, is found in the ServiceError.
std::expected<HeadBucketResult, S3Failure> S3Client::head_bucket(const std::string& bucket,
                                                                 const CallOptions& options) const {
  Call call{"HeadBucket", net::Method::Head, bucket};
  if (auto ok = require_bucket(call.operation, bucket); !ok) return unexpected(std::move(ok.error()));
  auto answer = exchange(call, options);
  if (!answer) return unexpected(std::move(answer.error()));
  return HeadBucketResult{header(answer->headers, "x-amz-bucket-region")};
}

std::expected<GetBucketLocationResult, S3Failure> S3Client::get_bucket_location(const std::string& bucket,
                                                                                const CallOptions& options) const {
  // The parameter with an empty value selects the bucket's subresource. Without it, a GET on the
  // bucket would be a listing; the other bucket settings below are addressed in the same way.
  Call call{"GetBucketLocation", net::Method::Get, bucket, {}, {{"location", ""}}};
  if (auto ok = require_bucket(call.operation, bucket); !ok) return unexpected(std::move(ok.error()));
  auto answer = exchange(call, options);
  if (!answer) return unexpected(std::move(answer.error()));
  return parsed(call.operation, parse_bucket_location(answer->body));
}

std::expected<GetBucketVersioningResult, S3Failure> S3Client::get_bucket_versioning(const std::string& bucket,
                                                                                    const CallOptions& options) const {
  Call call{"GetBucketVersioning", net::Method::Get, bucket, {}, {{"versioning", ""}}};
  if (auto ok = require_bucket(call.operation, bucket); !ok) return unexpected(std::move(ok.error()));
  auto answer = exchange(call, options);
  if (!answer) return unexpected(std::move(answer.error()));
  return parsed(call.operation, parse_bucket_versioning(answer->body));
}

// The status is escaped for XML but not compared with a list of values. S3 knows "Enabled" and
// "Suspended" and answers others with an error.
std::expected<void, S3Failure> S3Client::put_bucket_versioning(const std::string& bucket, const std::string& status,
                                                               const CallOptions& options) const {
  Call call{"PutBucketVersioning", net::Method::Put, bucket, {}, {{"versioning", ""}}};
  if (auto ok = require_bucket(call.operation, bucket); !ok) return ok;
  const std::string body =
      R"(<?xml version="1.0" encoding="UTF-8"?><VersioningConfiguration xmlns="http://s3.amazonaws.com/doc/2006-03-01/"><Status>)" +
      xml_escape(status) + "</Status></VersioningConfiguration>";
  // The digest must be of the very bytes that are sent, so it is taken from the finished document.
  call.headers.push_back({"Content-MD5", md5_base64(body)});
  call.body = xml_body(body);
  auto answer = exchange(call, options);
  if (!answer) return unexpected(std::move(answer.error()));
  return {};
}

std::expected<GetObjectLockConfigurationResult, S3Failure> S3Client::get_object_lock_configuration(
    const std::string& bucket, const CallOptions& options) const {
  Call call{"GetObjectLockConfiguration", net::Method::Get, bucket, {}, {{"object-lock", ""}}};
  if (auto ok = require_bucket(call.operation, bucket); !ok) return unexpected(std::move(ok.error()));
  auto answer = exchange(call, options);
  if (!answer) return unexpected(std::move(answer.error()));
  return parsed(call.operation, parse_object_lock_configuration(answer->body));
}

// Returns the policy's JSON as the service sent it, without parsing. A bucket that has no policy
// gives a ServiceError from S3, not an empty string.
std::expected<std::string, S3Failure> S3Client::get_bucket_policy(const std::string& bucket,
                                                                  const CallOptions& options) const {
  Call call{"GetBucketPolicy", net::Method::Get, bucket, {}, {{"policy", ""}}};
  if (auto ok = require_bucket(call.operation, bucket); !ok) return unexpected(std::move(ok.error()));
  auto answer = exchange(call, options);
  if (!answer) return unexpected(std::move(answer.error()));
  // The move is needed because a member of the answer is returned; without it the text would be
  // copied.
  return std::move(answer->body);
}

std::expected<void, S3Failure> S3Client::put_bucket_policy(const std::string& bucket, const std::string& policy,
                                                           const CallOptions& options) const {
  Call call{"PutBucketPolicy", net::Method::Put, bucket, {}, {{"policy", ""}}};
  if (auto ok = require_bucket(call.operation, bucket); !ok) return ok;
  call.headers.push_back({"Content-Type", "application/json"});
  // The policy goes out byte for byte as given; judging whether it is valid is left to the
  // service.
  call.body = xml_body(policy);
  auto answer = exchange(call, options);
  if (!answer) return unexpected(std::move(answer.error()));
  return {};
}

std::expected<void, S3Failure> S3Client::delete_bucket_policy(const std::string& bucket,
                                                              const CallOptions& options) const {
  // The policy parameter is all that separates this request from DeleteBucket, which uses the same
  // method and address.
  Call call{"DeleteBucketPolicy", net::Method::Delete, bucket, {}, {{"policy", ""}}};
  if (auto ok = require_bucket(call.operation, bucket); !ok) return ok;
  auto answer = exchange(call, options);
  if (!answer) return unexpected(std::move(answer.error()));
  return {};
}

// ---- Listing ---------------------------------------------------------------------------------

std::expected<ListObjectsV2Result, S3Failure> S3Client::list_objects_v2(const ListObjectsV2Request& r,
                                                                        const CallOptions& options) const {
  // list-type=2 selects the second version of the listing, whose answer has a different form from
  // the first. The result is one page, and the caller passes its token back to go on.
  Call call{"ListObjectsV2", net::Method::Get, r.bucket, {}, {{"list-type", "2"}}};
  if (auto ok = require_bucket(call.operation, r.bucket); !ok) return unexpected(std::move(ok.error()));
  add_query(call.query, "prefix", r.prefix);
  add_query(call.query, "delimiter", r.delimiter);
  add_query(call.query, "continuation-token", r.continuation_token);
  add_query_int(call.query, "max-keys", r.max_keys);
  add_query(call.query, "start-after", r.start_after);
  if (r.fetch_owner) call.query.push_back({"fetch-owner", *r.fetch_owner ? "true" : "false"});
  add_query(call.query, "encoding-type", r.encoding_type);
  auto answer = exchange(call, options);
  if (!answer) return unexpected(std::move(answer.error()));
  return parsed(call.operation, parse_list_objects_v2(answer->body));
}

std::expected<ListObjectVersionsResult, S3Failure> S3Client::list_object_versions(const ListObjectVersionsRequest& r,
                                                                                  const CallOptions& options) const {
  // Pages continue from a pair of markers, since one key can have more versions than fit on a
  // page. S3 takes a version marker only together with a key marker.
  Call call{"ListObjectVersions", net::Method::Get, r.bucket, {}, {{"versions", ""}}};
  if (auto ok = require_bucket(call.operation, r.bucket); !ok) return unexpected(std::move(ok.error()));
  add_query(call.query, "prefix", r.prefix);
  add_query(call.query, "delimiter", r.delimiter);
  add_query(call.query, "key-marker", r.key_marker);
  add_query(call.query, "version-id-marker", r.version_id_marker);
  add_query_int(call.query, "max-keys", r.max_keys);
  auto answer = exchange(call, options);
  if (!answer) return unexpected(std::move(answer.error()));
  return parsed(call.operation, parse_list_object_versions(answer->body));
}

// ---- Objects ---------------------------------------------------------------------------------

std::expected<ObjectHead, S3Failure> S3Client::head_object(const HeadObjectRequest& r, const CallOptions& options) const {
  // Works through exchange although nothing but headers is used, as the body of a HEAD answer is
  // empty. A missing object therefore shows the code "NotFound", where a GET would bring the code
  // from the error document.
  Call call{"HeadObject", net::Method::Head, r.bucket, r.key};
  if (auto ok = require_key(call.operation, r.bucket, r.key); !ok) return unexpected(std::move(ok.error()));
  add_query(call.query, "versionId", r.version_id);
  add_query_int(call.query, "partNumber", r.part_number);
  add_read_conditions(call.headers, r);
  auto answer = exchange(call, options);
  if (!answer) return unexpected(std::move(answer.error()));
  return head_from(answer->headers);
}

std::expected<GetObjectResult, S3Failure> S3Client::get_object(const GetObjectRequest& r,
                                                               const CallOptions& options) const {
  Call call{"GetObject", net::Method::Get, r.bucket, r.key};
  if (auto ok = require_key(call.operation, r.bucket, r.key); !ok) return unexpected(std::move(ok.error()));
  add_query(call.query, "versionId", r.version_id);
  add_query_int(call.query, "partNumber", r.part_number);
  // These ask the service to replace headers of its answer, so the head returned below shows the
  // overriding values and not those stored with the object.
  add_query(call.query, "response-cache-control", r.overrides.cache_control);
  add_query(call.query, "response-content-disposition", r.overrides.content_disposition);
  add_query(call.query, "response-content-encoding", r.overrides.content_encoding);
  add_query(call.query, "response-content-language", r.overrides.content_language);
  add_query(call.query, "response-content-type", r.overrides.content_type);
  add_query(call.query, "response-expires", r.overrides.expires);
  add_read_conditions(call.headers, r);
  // Calls dispatch and not exchange, so the object is neither held in memory nor bound by the cap
  // on answers. Success means only that the headers have come; the transfer can still fail in
  // ObjectBody::read.
  auto response = dispatch(call, options);
  if (!response) return unexpected(std::move(response.error()));
  GetObjectResult result;
  // Headers are read first, because the next line gives the response away to the body.
  result.head = head_from((*response)->headers());
  result.body = ObjectBody(std::move(*response), "GetObject");
  return result;
}

// Stores the body as one object. With If-None-Match set to "*", S3 writes only if the key does not
// exist yet. Content-MD5 is sent only if the caller supplies it, unlike the XML requests, which
// compute their own.
std::expected<PutObjectResult, S3Failure> S3Client::put_object(const PutObjectRequest& r,
                                                               const CallOptions& options) const {
  Call call{"PutObject", net::Method::Put, r.bucket, r.key};
  if (auto ok = require_key(call.operation, r.bucket, r.key); !ok) return unexpected(std::move(ok.error()));
  add_attributes(call.headers, r.attributes);
  add(call.headers, "x-amz-tagging", r.tagging);
  add(call.headers, "x-amz-acl", r.acl);
  add_grants(call.headers, r.grants);
  add(call.headers, "If-Match", r.if_match);
  add(call.headers, "If-None-Match", r.if_none_match);
  add(call.headers, "Content-MD5", r.content_md5);
  add_customer_key(call.headers, r.customer_key, "x-amz-server-side-encryption-customer");
  // No body means an empty object, so a source of zero bytes stands in and the request still
  // states its length.
  call.body = r.body ? r.body : std::make_shared<net::MemoryBody>(std::string());
  auto answer = exchange(call, options);
  if (!answer) return unexpected(std::move(answer.error()));
  return PutObjectResult{header(answer->headers, "ETag"), header(answer->headers, "x-amz-version-id")};
}

std::expected<CopyObjectResult, S3Failure> S3Client::copy_object(const CopyObjectRequest& r,
                                                                 const CallOptions& options) const {
  Call call{"CopyObject", net::Method::Put, r.bucket, r.key};
  // Set so that exchange looks for an error document even under status 200; otherwise a failed
  // copy could be handed to the result parser.
  call.error_in_ok_answer = true;
  if (auto ok = require_key(call.operation, r.bucket, r.key); !ok) return unexpected(std::move(ok.error()));
  if (r.copy_source.empty()) return unexpected(S3Failure::construction("CopyObject", "the copy source is empty"));
  // This header makes the PUT a copy; without it, the same request would store a new object under
  // the key. The value goes out as the caller wrote it, and S3 expects it URL-encoded.
  call.headers.push_back({"x-amz-copy-source", r.copy_source});
  add(call.headers, "x-amz-copy-source-if-match", r.copy_source_if_match);
  add(call.headers, "x-amz-copy-source-if-none-match", r.copy_source_if_none_match);
  add(call.headers, "If-Match", r.if_match);
  add(call.headers, "If-None-Match", r.if_none_match);
  // By default S3 copies the source's metadata and ignores what the request carries. The
  // attributes below replace it only when the directive says "REPLACE".
  add(call.headers, "x-amz-metadata-directive", r.metadata_directive);
  add(call.headers, "x-amz-tagging-directive", r.tagging_directive);
  add_attributes(call.headers, r.attributes);
  add(call.headers, "x-amz-tagging", r.tagging);
  add(call.headers, "x-amz-acl", r.acl);
  add_grants(call.headers, r.grants);
  add_customer_key(call.headers, r.customer_key, "x-amz-server-side-encryption-customer");
  // Two separate keys may be in play: the one above encrypts the new object, and this one opens
  // the source.
  add_customer_key(call.headers, r.copy_source_customer_key, "x-amz-copy-source-server-side-encryption-customer");
  auto answer = exchange(call, options);
  if (!answer) return unexpected(std::move(answer.error()));
  auto result = parsed(call.operation, parse_copy_result(answer->body));
  if (!result) return result;
  // Version ids travel in headers, while ETag and date come from the XML, so the result is put
  // together from both.
  result->version_id = header(answer->headers, "x-amz-version-id");
  result->copy_source_version_id = header(answer->headers, "x-amz-copy-source-version-id");
  return result;
}

std::expected<DeleteObjectResult, S3Failure> S3Client::delete_object(const DeleteObjectRequest& r,
                                                                     const CallOptions& options) const {
  Call call{"DeleteObject", net::Method::Delete, r.bucket, r.key};
  if (auto ok = require_key(call.operation, r.bucket, r.key); !ok) return unexpected(std::move(ok.error()));
  // On a versioned bucket this decides what is lost: without an id S3 adds a delete marker and
  // keeps the data, and with one it removes that version for good.
  add_query(call.query, "versionId", r.version_id);
  add(call.headers, "If-Match", r.if_match);
  add_bool(call.headers, "x-amz-bypass-governance-retention", r.bypass_governance_retention);
  auto answer = exchange(call, options);
  if (!answer) return unexpected(std::move(answer.error()));
  return DeleteObjectResult{bool_header(answer->headers, "x-amz-delete-marker"),
                            header(answer->headers, "x-amz-version-id")};
}

std::expected<DeleteObjectsResult, S3Failure> S3Client::delete_objects(const DeleteObjectsRequest& r,
                                                                       const CallOptions& options) const {
  Call call{"DeleteObjects", net::Method::Post, r.bucket, {}, {{"delete", ""}}};
  if (auto ok = require_bucket(call.operation, r.bucket); !ok) return unexpected(std::move(ok.error()));
  // Larger batches are not split here: 1,000 objects pass and 1,001 fail before sending, so the
  // caller has to divide them.
  if (r.objects.empty() || r.objects.size() > kMaxDeleteObjects) {
    return unexpected(S3Failure::construction("DeleteObjects", "a batch delete names 1 to 1,000 objects"));
  }
  std::string body = delete_objects_body(r);
  // Taken while the text is still here; it is moved into the request body further down.
  call.headers.push_back({"Content-MD5", md5_base64(body)});
  call.headers.push_back({"Content-Type", "application/xml"});
  add_bool(call.headers, "x-amz-bypass-governance-retention", r.bypass_governance_retention);
  call.body = xml_body(std::move(body));
  auto answer = exchange(call, options);
  if (!answer) return unexpected(std::move(answer.error()));
  // S3 lists keys it could not delete inside a 200 answer, so a successful call does not mean that
  // every object is gone. Callers have to look at the errors in the result.
  return parsed(call.operation, parse_delete_objects(answer->body));
}

// ---- ACLs and tags ---------------------------------------------------------------------------

std::expected<GetObjectAclResult, S3Failure> S3Client::get_object_acl(const ObjectAclRequest& r,
                                                                      const CallOptions& options) const {
  Call call{"GetObjectAcl", net::Method::Get, r.bucket, r.key, {{"acl", ""}}};
  if (auto ok = require_key(call.operation, r.bucket, r.key); !ok) return unexpected(std::move(ok.error()));
  add_query(call.query, "versionId", r.version_id);
  auto answer = exchange(call, options);
  if (!answer) return unexpected(std::move(answer.error()));
  return parsed(call.operation, parse_object_acl(answer->body));
}

std::expected<void, S3Failure> S3Client::put_object_acl(const PutObjectAclRequest& r, const CallOptions& options) const {
  // The acl parameter keeps this PUT from being an upload: without it, the request would overwrite
  // the object with an empty one. The new rights travel in headers, so there is no body.
  Call call{"PutObjectAcl", net::Method::Put, r.bucket, r.key, {{"acl", ""}}};
  if (auto ok = require_key(call.operation, r.bucket, r.key); !ok) return ok;
  add_query(call.query, "versionId", r.version_id);
  add(call.headers, "x-amz-acl", r.acl);
  add_grants(call.headers, r.grants);
  auto answer = exchange(call, options);
  if (!answer) return unexpected(std::move(answer.error()));
  return {};
}

std::expected<GetObjectTaggingResult, S3Failure> S3Client::get_object_tagging(const GetObjectTaggingRequest& r,
                                                                              const CallOptions& options) const {
  Call call{"GetObjectTagging", net::Method::Get, r.bucket, r.key, {{"tagging", ""}}};
  if (auto ok = require_key(call.operation, r.bucket, r.key); !ok) return unexpected(std::move(ok.error()));
  add_query(call.query, "versionId", r.version_id);
  auto answer = exchange(call, options);
  if (!answer) return unexpected(std::move(answer.error()));
  auto result = parsed(call.operation, parse_tagging(answer->body));
  // The version comes from a header and is added only if the tags were read; a parsing failure
  // passes through untouched.
  if (result) result->version_id = header(answer->headers, "x-amz-version-id");
  return result;
}

std::expected<void, S3Failure> S3Client::put_object_tagging(const PutObjectTaggingRequest& r,
                                                            const CallOptions& options) const {
  Call call{"PutObjectTagging", net::Method::Put, r.bucket, r.key, {{"tagging", ""}}};
  if (auto ok = require_key(call.operation, r.bucket, r.key); !ok) return ok;
  add_query(call.query, "versionId", r.version_id);
  // S3 replaces the object's whole tag set with this one, so tags missing from the request are
  // removed. To add one tag, read the existing ones first.
  std::string body = tagging_body(r.tags);
  call.headers.push_back({"Content-MD5", md5_base64(body)});
  call.body = xml_body(std::move(body));
  auto answer = exchange(call, options);
  if (!answer) return unexpected(std::move(answer.error()));
  return {};
}

// ---- Multipart -------------------------------------------------------------------------------

std::expected<CreateMultipartUploadResult, S3Failure> S3Client::create_multipart_upload(
    const CreateMultipartUploadRequest& r, const CallOptions& options) const {
  Call call{"CreateMultipartUpload", net::Method::Post, r.bucket, r.key, {{"uploads", ""}}};
  if (auto ok = require_key(call.operation, r.bucket, r.key); !ok) return unexpected(std::move(ok.error()));
  // Attributes, tags and rights of the finished object are fixed here, since neither the parts nor
  // the completion send them.
  add_attributes(call.headers, r.attributes);
  add(call.headers, "x-amz-tagging", r.tagging);
  add(call.headers, "x-amz-acl", r.acl);
  add_grants(call.headers, r.grants);
  add_customer_key(call.headers, r.customer_key, "x-amz-server-side-encryption-customer");
  auto answer = exchange(call, options);
  if (!answer) return unexpected(std::move(answer.error()));
  return parsed(call.operation, parse_create_multipart(answer->body));
}

// Sends one part of an upload begun by create_multipart_upload. The ETag returned has to be kept,
// because the completion names each part by number and ETag. Sending a part number again replaces
// the earlier part.
std::expected<UploadPartResult, S3Failure> S3Client::upload_part(const UploadPartRequest& r,
                                                                 const CallOptions& options) const {
  Call call{"UploadPart", net::Method::Put, r.bucket, r.key,
            {{"partNumber", std::to_string(r.part_number)}, {"uploadId", r.upload_id}}};
  if (auto ok = require_key(call.operation, r.bucket, r.key); !ok) return unexpected(std::move(ok.error()));
  add(call.headers, "Content-MD5", r.content_md5);
  // S3 does not keep the customer's key, so the one given at the start of the upload has to come
  // with each part.
  add_customer_key(call.headers, r.customer_key, "x-amz-server-side-encryption-customer");
  call.body = r.body ? r.body : std::make_shared<net::MemoryBody>(std::string());
  auto answer = exchange(call, options);
  if (!answer) return unexpected(std::move(answer.error()));
  return UploadPartResult{header(answer->headers, "ETag")};
}

std::expected<UploadPartCopyResult, S3Failure> S3Client::upload_part_copy(const UploadPartCopyRequest& r,
                                                                          const CallOptions& options) const {
  Call call{"UploadPartCopy", net::Method::Put, r.bucket, r.key,
            {{"partNumber", std::to_string(r.part_number)}, {"uploadId", r.upload_id}}};
  call.error_in_ok_answer = true;
  if (auto ok = require_key(call.operation, r.bucket, r.key); !ok) return unexpected(std::move(ok.error()));
  call.headers.push_back({"x-amz-copy-source", r.copy_source});
  // Takes only a slice of the source, with both ends included: "bytes=0-5242879" is the first 5
  // MiB. If unset, the whole source becomes the part.
  add(call.headers, "x-amz-copy-source-range", r.copy_source_range);
  add(call.headers, "x-amz-copy-source-if-match", r.copy_source_if_match);
  auto answer = exchange(call, options);
  if (!answer) return unexpected(std::move(answer.error()));
  auto copied = parsed(call.operation, parse_copy_result(answer->body));
  if (!copied) return unexpected(std::move(copied.error()));
  // The parser is shared with copy_object; a part has no version of its own, so only ETag and date
  // are kept.
  return UploadPartCopyResult{copied->etag, copied->last_modified};
}

// Returns one page of the parts received so far, which lets an interrupted upload go on without
// sending them again. The marker is the last part number already seen.
std::expected<ListPartsResult, S3Failure> S3Client::list_parts(const ListPartsRequest& r,
                                                               const CallOptions& options) const {
  Call call{"ListParts", net::Method::Get, r.bucket, r.key, {{"uploadId", r.upload_id}}};
  if (auto ok = require_key(call.operation, r.bucket, r.key); !ok) return unexpected(std::move(ok.error()));
  add_query_int(call.query, "max-parts", r.max_parts);
  add_query(call.query, "part-number-marker", r.part_number_marker);
  auto answer = exchange(call, options);
  if (!answer) return unexpected(std::move(answer.error()));
  return parsed(call.operation, parse_list_parts(answer->body));
}

std::expected<ListMultipartUploadsResult, S3Failure> S3Client::list_multipart_uploads(
    const ListMultipartUploadsRequest& r, const CallOptions& options) const {
  Call call{"ListMultipartUploads", net::Method::Get, r.bucket, {}, {{"uploads", ""}}};
  if (auto ok = require_bucket(call.operation, r.bucket); !ok) return unexpected(std::move(ok.error()));
  add_query(call.query, "prefix", r.prefix);
  add_query(call.query, "delimiter", r.delimiter);
  add_query(call.query, "key-marker", r.key_marker);
  // Several uploads may be open for one key, so the upload id marker continues within the key that
  // key-marker names.
  add_query(call.query, "upload-id-marker", r.upload_id_marker);
  add_query_int(call.query, "max-uploads", r.max_uploads);
  auto answer = exchange(call, options);
  if (!answer) return unexpected(std::move(answer.error()));
  return parsed(call.operation, parse_list_multipart_uploads(answer->body));
}

std::expected<CompleteMultipartUploadResult, S3Failure> S3Client::complete_multipart_upload(
    const CompleteMultipartUploadRequest& r, const CallOptions& options) const {
  Call call{"CompleteMultipartUpload", net::Method::Post, r.bucket, r.key, {{"uploadId", r.upload_id}}};
  // Joining large parts can take minutes, and S3 may answer 200 before it is done. Without this
  // flag a failed completion would not be recognised as a service error.
  call.error_in_ok_answer = true;
  if (auto ok = require_key(call.operation, r.bucket, r.key); !ok) return unexpected(std::move(ok.error()));
  // The conditions are tested when the object comes into being, so a key written by someone else
  // during the upload is noticed here.
  add(call.headers, "If-Match", r.if_match);
  add(call.headers, "If-None-Match", r.if_none_match);
  call.headers.push_back({"Content-Type", "application/xml"});
  call.body = xml_body(complete_multipart_body(r));
  auto answer = exchange(call, options);
  if (!answer) return unexpected(std::move(answer.error()));
  auto result = parsed(call.operation, parse_complete_multipart(answer->body));
  // As with copies, the version id is in a header and not in the document.
  if (result) result->version_id = header(answer->headers, "x-amz-version-id");
  return result;
}

std::expected<void, S3Failure> S3Client::abort_multipart_upload(const AbortMultipartUploadRequest& r,
                                                                const CallOptions& options) const {
  // The upload id limits this DELETE to the unfinished upload; without the parameter, the same
  // request would delete the object under that key.
  Call call{"AbortMultipartUpload", net::Method::Delete, r.bucket, r.key, {{"uploadId", r.upload_id}}};
  if (auto ok = require_key(call.operation, r.bucket, r.key); !ok) return ok;
  auto answer = exchange(call, options);
  if (!answer) return unexpected(std::move(answer.error()));
  return {};
}

// ---- Presigning ------------------------------------------------------------------------------

std::expected<std::string, S3Failure> S3Client::presign_get_object(const PresignGetObjectRequest& r) const {
  // The link stands for a plain GetObject, so failures carry that name. No request is made, and a
  // link to a missing object is built without complaint.
  constexpr std::string_view kOperation = "GetObject";
  if (auto ok = require_key(kOperation, r.bucket, r.key); !ok) return unexpected(std::move(ok.error()));
  // Negative times are refused with the same message; zero and the limit itself pass. One week is
  // 7 * 86,400 = 604,800 seconds.
  if (r.expires_in < std::chrono::seconds(0) || r.expires_in > kMaxPresignExpiry) {
    return unexpected(S3Failure::construction(std::string(kOperation),
                                              "a presigned link is valid for at most one week (604800 seconds)"));
  }
  std::vector<QueryParam> query;
  // Overrides and version must be in the query before signing: they are covered by the signature,
  // so nobody can alter them in the finished link.
  add_query(query, "versionId", r.version_id);
  add_query(query, "response-cache-control", r.overrides.cache_control);
  add_query(query, "response-content-disposition", r.overrides.content_disposition);
  add_query(query, "response-content-encoding", r.overrides.content_encoding);
  add_query(query, "response-content-language", r.overrides.content_language);
  add_query(query, "response-content-type", r.overrides.content_type);
  add_query(query, "response-expires", r.overrides.expires);
  // Built without a query, since the link's parameters are complete only after signing and are
  // appended at the end.
  const Target target = make_target(endpoint_, config_.path_style, r.bucket, r.key, {});
  // Browsers resolve dot segments before they send a request, so a path like "a/../b" would ask
  // for "b" and no longer match the signature. An empty link_path says that no lasting form
  // exists.
  if (target.link_path.empty()) {
    return unexpected(
        S3Failure::construction(std::string(kOperation), "the key has no form a browser opens unchanged"));
  }
  // Host is the only header signed, because whoever opens the link sends it anyway. Another signed
  // header would have to be repeated by the browser, which a plain link cannot ask for.
  SigningRequest signing{"GET", target.path, std::move(query), {{"host", target.host_header}}};
  // Adds its parameters to signing.query, so the query may be encoded only after this call.
  signer_.presign(signing, clock_->now(), r.expires_in);
  // Signed for the key's own path; sent in the form a browser does not shorten.
  return fmt::format("{}://{}{}?{}", endpoint_.scheme, target.host_header, target.link_path,
                     encode_query(signing.query));
}

// Makes the same test as presign_get_object, so a caller can decide beforehand whether to offer a
// link. It does not check for empty names or the expiry time, so presigning can still fail after a
// true.
bool S3Client::can_link(std::string_view bucket, std::string_view key) const {
  return !make_target(endpoint_, config_.path_style, bucket, key, {}).link_path.empty();
}

}  // namespace quelt::s3
