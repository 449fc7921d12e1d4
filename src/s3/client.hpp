#pragma once
// The S3 client: one endpoint, one region, one set of credentials. It knows nothing of
// profiles; callers build one per profile and region and share it (it is thread-safe and its
// connections are reused). Every operation answers `std::expected<Result, S3Failure>`.

#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>

#include "net/http.hpp"
#include "s3/clock.hpp"
#include "s3/endpoint.hpp"
#include "s3/failure.hpp"
#include "s3/signer.hpp"
#include "s3/types.hpp"

namespace spdlog {
class logger;
}

namespace quelt::s3 {

/// What a client is built from.
struct ClientConfig {
  /// "http(s)://host[:port]"; a trailing "/" is allowed.
  std::string endpoint;
  /// The region requests are signed for, used exactly as given.
  std::string region;
  /// Path style ("host/bucket/key") when true, else virtual-hosted ("bucket.host/key").
  bool path_style = true;
  Credentials credentials;
};

/// The HTTP transport that clients share unless given another: libcurl, made on first use, and
/// ending every exchange when the program's shutdown is requested (`shutdown_token`).
std::shared_ptr<net::HttpTransport> default_transport();

/// The body of a GetObject answer, read piece by piece. Dropping it early abandons the rest.
class ObjectBody {
 public:
  ObjectBody() = default;
  ObjectBody(std::unique_ptr<net::HttpResponse> response, std::string operation);
  /// The next bytes into `buffer`; 0 at the end of the object.
  std::expected<std::size_t, S3Failure> read(std::span<char> buffer);
  /// The rest of the body in memory; more than `limit` bytes fails with `ResponseError`.
  std::expected<std::string, S3Failure> read_all(std::size_t limit);

 private:
  std::unique_ptr<net::HttpResponse> response_;
  std::string operation_;
};

struct GetObjectResult {
  ObjectHead head;
  ObjectBody body;
};

class S3Client {
 public:
  /// A client for `config`; fails with `ConstructionFailure` when the endpoint is unusable.
  /// Without a transport the shared `default_transport` is used; without a clock the system's.
  static std::expected<std::shared_ptr<S3Client>, S3Failure> create(ClientConfig config,
                                                                    std::shared_ptr<net::HttpTransport> transport = nullptr,
                                                                    std::shared_ptr<const Clock> clock = nullptr);

  [[nodiscard]] const ClientConfig& config() const noexcept { return config_; }
  [[nodiscard]] const Endpoint& endpoint() const noexcept { return endpoint_; }

  // Buckets
  /// The first (often the only) page of the bucket list.
  std::expected<ListBucketsResult, S3Failure> list_buckets(const CallOptions& options = {}) const;
  std::expected<ListBucketsResult, S3Failure> list_buckets(const ListBucketsRequest& request,
                                                           const CallOptions& options = {}) const;
  std::expected<CreateBucketResult, S3Failure> create_bucket(const CreateBucketRequest& request,
                                                             const CallOptions& options = {}) const;
  std::expected<void, S3Failure> delete_bucket(const std::string& bucket, const CallOptions& options = {}) const;
  std::expected<HeadBucketResult, S3Failure> head_bucket(const std::string& bucket, const CallOptions& options = {}) const;
  std::expected<GetBucketLocationResult, S3Failure> get_bucket_location(const std::string& bucket,
                                                                        const CallOptions& options = {}) const;
  std::expected<GetBucketVersioningResult, S3Failure> get_bucket_versioning(const std::string& bucket,
                                                                            const CallOptions& options = {}) const;
  /// Sets the versioning status: "Enabled" or "Suspended".
  std::expected<void, S3Failure> put_bucket_versioning(const std::string& bucket, const std::string& status,
                                                       const CallOptions& options = {}) const;
  std::expected<GetObjectLockConfigurationResult, S3Failure> get_object_lock_configuration(
      const std::string& bucket, const CallOptions& options = {}) const;
  /// The policy document exactly as the service sent it.
  std::expected<std::string, S3Failure> get_bucket_policy(const std::string& bucket, const CallOptions& options = {}) const;
  std::expected<void, S3Failure> put_bucket_policy(const std::string& bucket, const std::string& policy,
                                                   const CallOptions& options = {}) const;
  std::expected<void, S3Failure> delete_bucket_policy(const std::string& bucket, const CallOptions& options = {}) const;

  // Listing
  std::expected<ListObjectsV2Result, S3Failure> list_objects_v2(const ListObjectsV2Request& request,
                                                                const CallOptions& options = {}) const;
  std::expected<ListObjectVersionsResult, S3Failure> list_object_versions(const ListObjectVersionsRequest& request,
                                                                          const CallOptions& options = {}) const;

  // Objects
  std::expected<ObjectHead, S3Failure> head_object(const HeadObjectRequest& request, const CallOptions& options = {}) const;
  /// The head of the answer at once; the body streams from `GetObjectResult::body`. With a
  /// response time limit in `options`, it covers the head only; the idle limit covers each read.
  std::expected<GetObjectResult, S3Failure> get_object(const GetObjectRequest& request,
                                                       const CallOptions& options = {}) const;
  /// The body is streamed; over plain HTTP it is read twice (once for its SHA-256).
  std::expected<PutObjectResult, S3Failure> put_object(const PutObjectRequest& request,
                                                       const CallOptions& options = {}) const;
  std::expected<CopyObjectResult, S3Failure> copy_object(const CopyObjectRequest& request,
                                                         const CallOptions& options = {}) const;
  std::expected<DeleteObjectResult, S3Failure> delete_object(const DeleteObjectRequest& request,
                                                             const CallOptions& options = {}) const;
  /// At most 1,000 objects per request (the service's limit).
  std::expected<DeleteObjectsResult, S3Failure> delete_objects(const DeleteObjectsRequest& request,
                                                               const CallOptions& options = {}) const;

  // ACLs and tags
  std::expected<GetObjectAclResult, S3Failure> get_object_acl(const ObjectAclRequest& request,
                                                              const CallOptions& options = {}) const;
  std::expected<void, S3Failure> put_object_acl(const PutObjectAclRequest& request, const CallOptions& options = {}) const;
  std::expected<GetObjectTaggingResult, S3Failure> get_object_tagging(const GetObjectTaggingRequest& request,
                                                                      const CallOptions& options = {}) const;
  std::expected<void, S3Failure> put_object_tagging(const PutObjectTaggingRequest& request,
                                                    const CallOptions& options = {}) const;

  // Multipart
  std::expected<CreateMultipartUploadResult, S3Failure> create_multipart_upload(
      const CreateMultipartUploadRequest& request, const CallOptions& options = {}) const;
  std::expected<UploadPartResult, S3Failure> upload_part(const UploadPartRequest& request,
                                                         const CallOptions& options = {}) const;
  std::expected<UploadPartCopyResult, S3Failure> upload_part_copy(const UploadPartCopyRequest& request,
                                                                  const CallOptions& options = {}) const;
  std::expected<ListPartsResult, S3Failure> list_parts(const ListPartsRequest& request,
                                                       const CallOptions& options = {}) const;
  std::expected<ListMultipartUploadsResult, S3Failure> list_multipart_uploads(const ListMultipartUploadsRequest& request,
                                                                              const CallOptions& options = {}) const;
  std::expected<CompleteMultipartUploadResult, S3Failure> complete_multipart_upload(
      const CompleteMultipartUploadRequest& request, const CallOptions& options = {}) const;
  std::expected<void, S3Failure> abort_multipart_upload(const AbortMultipartUploadRequest& request,
                                                        const CallOptions& options = {}) const;

  /// A GetObject link signed in its query, valid for `expires_in` from now (at most one week:
  /// longer fails with `ConstructionFailure`). Made locally; nothing is sent. A key with a dot
  /// segment gets the path a browser keeps (`link_path`); one that has none fails with
  /// `ConstructionFailure` (check first with `can_link`).
  std::expected<std::string, S3Failure> presign_get_object(const PresignGetObjectRequest& request) const;
  /// Whether this client can make a link to `key` that a browser opens unchanged (false only for
  /// a key that is "." or "..", addressed virtual-hosted style).
  [[nodiscard]] bool can_link(std::string_view bucket, std::string_view key) const;

  S3Client(ClientConfig config, Endpoint endpoint, std::shared_ptr<net::HttpTransport> transport,
           std::shared_ptr<const Clock> clock);

  struct Call;

 private:
  struct Answer;
  std::expected<std::unique_ptr<net::HttpResponse>, S3Failure> dispatch(Call& call, const CallOptions& options) const;
  std::expected<Answer, S3Failure> exchange(Call& call, const CallOptions& options) const;

  ClientConfig config_;
  Endpoint endpoint_;
  Signer signer_;
  std::shared_ptr<net::HttpTransport> transport_;
  std::shared_ptr<const Clock> clock_;
  std::shared_ptr<spdlog::logger> log_;
};

}  // namespace quelt::s3
