#pragma once
// The one failure type of every S3 operation, its texts, and the redaction of what was sent.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http.hpp"

namespace quelt::s3 {

/// Why a request failed, in the order a request can fail.
enum class S3FailureKind {
  ConstructionFailure,  // the request could not be built (nothing was sent)
  TimedOut,             // a time limit of the caller passed
  DispatchFailure,      // the request could not be sent, or no response arrived
  ResponseError,        // a response arrived but could not be read or understood
  ServiceError,         // the service answered with an error
  Cancelled,            // the caller's stop signal ended the request
};

/// The one-phrase name of a kind: "failed to construct request", "request has timed out",
/// "dispatch failure", "response error", "service error" or "request was cancelled".
std::string_view failure_kind_text(S3FailureKind kind) noexcept;

/// An error answer of the service. Every text is as the service sent it; an element that was
/// absent is none (RGW sends an empty Message, which stays an empty text).
struct ServiceError {
  int http_status = 0;
  std::optional<std::string> code;
  std::optional<std::string> message;
  std::optional<std::string> request_id;
  std::optional<std::string> host_id;
  /// The x-amz-bucket-region header, when the service sent one.
  std::optional<std::string> bucket_region;
};

/// What was sent, with every secret replaced by "** redacted **": the Authorization,
/// X-Amz-Security-Token and SSE-C key headers, and the X-Amz-Credential, X-Amz-Signature and
/// X-Amz-Security-Token query parameters.
struct RequestSummary {
  std::string method;
  std::string url;
  net::Headers headers;
};

/// The redacted copy of a URL's query parameters.
std::string redact_url(std::string_view url);
/// The headers with secret values replaced.
net::Headers redact_headers(const net::Headers& headers);

/// A failed S3 operation.
class S3Failure {
 public:
  S3Failure(S3FailureKind kind, std::string operation, std::vector<std::string> causes,
            std::optional<ServiceError> service = std::nullopt, std::optional<RequestSummary> request = std::nullopt);

  /// A request that could not be built; nothing was sent.
  static S3Failure construction(std::string operation, std::string cause);

  [[nodiscard]] S3FailureKind kind() const noexcept { return kind_; }
  /// The operation's name, e.g. "GetObject".
  [[nodiscard]] const std::string& operation() const noexcept { return operation_; }
  /// The underlying causes, outermost first; none holds a secret.
  [[nodiscard]] const std::vector<std::string>& causes() const noexcept { return causes_; }
  /// The service's error answer; set only for `ServiceError`.
  [[nodiscard]] const ServiceError* service() const noexcept { return service_ ? &*service_ : nullptr; }
  [[nodiscard]] const std::optional<RequestSummary>& request() const noexcept { return request_; }

  [[nodiscard]] bool is_service_error() const noexcept { return kind_ == S3FailureKind::ServiceError; }
  /// The HTTP status of an error answer.
  [[nodiscard]] std::optional<int> http_status() const noexcept;
  /// The error code of an error answer, when it carried one.
  [[nodiscard]] std::optional<std::string_view> code() const noexcept;

  /// The kind's one phrase (see `failure_kind_text`): the short display of the failure.
  [[nodiscard]] std::string_view kind_text() const noexcept { return failure_kind_text(kind_); }
  /// For an error answer "{code}: {message}" ("S3Error" and "Request failed" standing in for
  /// a missing or empty code and message); otherwise the kind's phrase.
  [[nodiscard]] std::string error_text() const;
  /// The kind's phrase, ": " and each cause, then " (" and a structured dump of the failure
  /// with its redacted request, then ")". Holds no secret.
  [[nodiscard]] std::string detailed_text() const;

 private:
  S3FailureKind kind_;
  std::string operation_;
  std::vector<std::string> causes_;
  std::optional<ServiceError> service_;
  std::optional<RequestSummary> request_;
};

}  // namespace quelt::s3
