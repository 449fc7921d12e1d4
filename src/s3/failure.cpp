/*
 * Carries a failed S3 request from where it fails to the messages built from it. An `S3Failure`
 * holds the kind, the operation, the causes and, where available, the service's answer and a
 * summary of the request. `error_text` gives the short form and `detailed_text` the full dump. The
 * dump prints the request summary as stored, so the URL and headers must go through `redact_url`
 * and `redact_headers` before the failure is constructed.
 */
#include "s3/failure.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/app_error.hpp"
#include "base/text.hpp"

namespace quelt::s3 {
namespace {

constexpr std::string_view kRedacted = "** redacted **";

// Names in both lists must be in lower case, because they are compared with lowered input; an
// entry with a capital would never match.
constexpr std::array<std::string_view, 5> kSecretHeaders{
    "authorization", "x-amz-security-token", "x-amz-server-side-encryption-customer-key",
    "x-amz-copy-source-server-side-encryption-customer-key", "proxy-authorization"};
constexpr std::array<std::string_view, 3> kSecretParams{"x-amz-credential", "x-amz-signature",
                                                        "x-amz-security-token"};

template <std::size_t N>
bool one_of(std::string_view lowered, const std::array<std::string_view, N>& names) {
  return std::find(names.begin(), names.end(), lowered) != names.end();
}

// JSON quoting escapes quotes and line breaks in the service's text and keeps an absent value
// (none) distinct from the text "none". Invalid UTF-8 is replaced, since the default handler would
// throw while an error is being reported.
std::string quoted(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) : "none";
}

}  // namespace

std::string_view failure_kind_text(S3FailureKind kind) noexcept {
  switch (kind) {
    case S3FailureKind::ConstructionFailure:
      return "failed to construct request";
    case S3FailureKind::TimedOut:
      return "request has timed out";
    case S3FailureKind::DispatchFailure:
      return "dispatch failure";
    case S3FailureKind::ResponseError:
      return "response error";
    case S3FailureKind::ServiceError:
      return "service error";
    case S3FailureKind::Cancelled:
      return "request was cancelled";
  }
  // Reached only by a value outside the enumeration; the switch has no default, so compilers can
  // warn about a kind added without a text.
  return "dispatch failure";
}

// Copies everything up to the "?" and then goes through the parameters in order.
// "h/k?X-Amz-Signature=ab&a=1" becomes "h/k?X-Amz-Signature=** redacted **&a=1": the name keeps
// its spelling and only the value is replaced.
std::string redact_url(std::string_view url) {
  const auto q = url.find('?');
  if (q == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, q + 1));
  std::string_view rest = url.substr(q + 1);
  bool first = true;
  while (!rest.empty() || first) {
    const auto amp = rest.find('&');
    const std::string_view pair = rest.substr(0, amp);
    rest = amp == std::string_view::npos ? std::string_view() : rest.substr(amp + 1);
    if (!first) out.push_back('&');
    first = false;
    const auto eq = pair.find('=');
    const std::string_view name = pair.substr(0, eq);
    // A parameter without "=" has no value to hide and is copied whole.
    if (eq != std::string_view::npos && one_of(ascii_lower(name), kSecretParams)) {
      out.append(name);
      out.push_back('=');
      out.append(kRedacted);
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
  }
  return out;
}

// Works on a copy, so the headers passed in keep their real values and can still be sent.
net::Headers redact_headers(const net::Headers& headers) {
  net::Headers out = headers;
  for (auto& h : out) {
    if (one_of(ascii_lower(h.name), kSecretHeaders)) h.value = std::string(kRedacted);
  }
  return out;
}

S3Failure::S3Failure(S3FailureKind kind, std::string operation, std::vector<std::string> causes,
                     std::optional<ServiceError> service, std::optional<RequestSummary> request)
    : kind_(kind),
      operation_(std::move(operation)),
      causes_(std::move(causes)),
      service_(std::move(service)),
      request_(std::move(request)) {}

S3Failure S3Failure::construction(std::string operation, std::string cause) {
  return {S3FailureKind::ConstructionFailure, std::move(operation), {std::move(cause)}};
}

std::optional<int> S3Failure::http_status() const noexcept {
  if (!service_) return std::nullopt;
  return service_->http_status;
}

// The view points into this failure and must not outlive it. An empty code sent by the service is
// returned as empty text, not as none.
std::optional<std::string_view> S3Failure::code() const noexcept {
  if (!service_ || !service_->code) return std::nullopt;
  return std::string_view(*service_->code);
}

std::string S3Failure::error_text() const {
  if (!service_) return std::string(kind_text());
  // The views borrow from `service_` just for the call below.
  const auto as_view = [](const std::optional<std::string>& t) {
    return t ? std::optional<std::string_view>(*t) : std::nullopt;
  };
  return s3_service_error_text(as_view(service_->code), as_view(service_->message));
}

// Without a service answer or request, a GetObject failure with cause "x" reads "response error: x
// (S3Failure { kind: response error, operation: GetObject })".
std::string S3Failure::detailed_text() const {
  std::string out(kind_text());
  for (const auto& cause : causes_) {
    out += ": ";
    out += cause;
  }
  out += fmt::format(" (S3Failure {{ kind: {}, operation: {}", kind_text(), operation_);
  if (service_) {
    out += fmt::format(", status: {}, code: {}, message: {}, request_id: {}, host_id: {}, bucket_region: {}",
                       service_->http_status, quoted(service_->code), quoted(service_->message),
                       quoted(service_->request_id), quoted(service_->host_id), quoted(service_->bucket_region));
  }
  if (request_) {
    out += fmt::format(", request: {} {}, headers: {{", request_->method, request_->url);
    bool first = true;
    for (const auto& h : request_->headers) {
      out += fmt::format("{}{}: {}", first ? " " : ", ", h.name, h.value);
      first = false;
    }
    // `first` is still true when there were no headers, which gives "{}" instead of "{ }".
    out += first ? "}" : " }";
  }
  out += " })";
  return out;
}

}  // namespace quelt::s3
